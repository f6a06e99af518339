// Construction and wiring of the console editor.

#include "ConsoleEditor.h"

#include "platform/Platform.h"

void ConsoleEditor::registerFactory()
{
    ConsoleSurface::setEditorFactory ([] (ConsoleProcessor& engine) -> juce::AudioProcessorEditor*
    {
        return new ConsoleEditor (engine);
    });
}

// Hands the wheel to the parent with the event converted into the parent's coordinates, so the
// parent's wheel handling sees positions in its own space. Without a parent the wheel is dropped,
// because juce::Viewport's own wheel scrolling is never called.
void WheelPassthroughViewport::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (auto* parent = getParentComponent())
        parent->mouseWheelMove (e.getEventRelativeTo (parent), wheel);
}

juce::String ConsoleEditor::watermarkText (uint64_t consoleSerial, uint64_t tapeSerial)
{
    // Both serials go through the same toHexSerial call, so the two fields always have the same
    // format; the separators around "Tape:" are not spaced the same way.
    return "Analogue desk model  |  S/N: " + toHexSerial (consoleSerial) + " | Tape: " + toHexSerial (tapeSerial);
}

juce::String ConsoleEditor::unitWatermark() const
{
    // Reads the serials as they are now. In this file it is read once, when the header is wired,
    // so the label keeps those values unless something else rewrites it.
    const auto units = surface.unitSerials();
    return watermarkText (units.console, units.tape);
}

//==============================================================================
ConsoleEditor::ConsoleEditor (ConsoleProcessor& engine)
    : juce::AudioProcessorEditor (ConsoleSurface (engine).audioProcessor()), processor (engine),
      automationSection (createAutomationPanel (ConsoleSurface (engine))),
      tapePanel (createTapePanel (engine)),
      arrangementStrip (createArrangementStrip (ConsoleSurface (engine)))
{
    // The member look-and-feel also becomes the process-wide default. Components created outside
    // the editor's tree (other windows, menus) then draw with it while the editor lives.
    setLookAndFeel (&lookAndFeel);
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    tooltipWindow.setName ("tooltip");

    // Windows hidden before they are painted: where the platform can cloak
    // them, the plug-in and help windows use this on closing.
    ClosableWindow::peerCloakHook = [] (juce::ComponentPeer* peer, bool cloak)
    {
        // The hook is a static on ClosableWindow, so it reaches every closable window. It captures
        // nothing, so it stays callable after this editor is gone. Null peers are skipped.
        if (peer != nullptr)
            Platform::setWindowCloaked (peer, cloak);
    };

    // Only the default size and the limits are set here. Fitting to the display waits for
    // fitWindowOnFirstShow, which needs the editor showing.
    setSize (defaultWidth, defaultHeight);
    setResizable (true, true);
    applyResizeLimits();

    // Keyboard focus lets key presses, the space bar among them, reach keyPressed. focusEditorSoon
    // and globalFocusChanged take the focus back later.
    setWantsKeyboardFocus (true);
    // Opaque tells JUCE that paint covers every pixel, so nothing behind the editor is painted.
    // paint must therefore fill its whole area.
    setOpaque (true);

    // The second stage runs from the message queue, after the constructor has returned. The
    // SafePointer turns the posted call into a no-op if the editor was deleted before the message
    // was handled.
    juce::Component::SafePointer<ConsoleEditor> safe (this);
    juce::MessageManager::callAsync ([safe]
    {
        if (safe != nullptr)
            safe->buildAndWireUi();
    });
}

void ConsoleEditor::buildAndWireUi()
{
    // The flag is set before any wiring, so a second call, whether posted or re-entrant, returns
    // at once and nothing is wired twice.
    if (secondStageDone)
        return;

    secondStageDone = true;

    // The native handle is kept in an atomic so that it can be read off the message thread. If the
    // editor has no peer yet, the handle is simply not stored.
    if (auto* peer = getTopLevelComponent()->getPeer())
        consoleWindowHandle.store (peer->getNativeHandle());

    // 66 ms gives about 15 ticks a second (1000 / 66 ≈ 15.2), in line with refreshRateHz starting
    // at 15.
    startTimer (66);

    focusEditorSoon();
    // The desktop keeps this listener as a raw pointer, so it must be removed before the editor is
    // destroyed.
    juce::Desktop::getInstance().addFocusChangeListener (this);

    wireHeader();
    wireFocusPanel();

    // false: the viewport does not own the container, which is a member. Its own scroll bars are
    // hidden because the editor's three ScrollBar members drive the scrolling through
    // scrollBarMoved.
    stripViewport.setViewedComponent (&stripContainer, false);
    stripViewport.setScrollBarsShown (false, false, false, false);
    addAndMakeVisible (stripViewport);

    // All three bars start with range limits 0 to 1 and report to the editor. masterScrollBar is
    // only made visible further down, with the master viewport.
    for (auto* bar : { &stripVScrollBar, &stripHScrollBar, &masterScrollBar })
    {
        bar->setRangeLimits (0.0, 1.0);
        bar->addListener (this);
        bar->setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xFF5C4E3E));
        bar->setColour (juce::ScrollBar::trackColourId, ConsoleColours::well);
    }

    addAndMakeVisible (stripVScrollBar);
    addAndMakeVisible (stripHScrollBar);

    wireChannelStrips();
    wireBusSection();

    busTab.onClick = [this] { toggleBusPanel(); };
    auxTab.onClick = [this] { toggleAuxPanel(); };
    autoTab.onClick = [this] { toggleAutomationPanel(); };
    tapeTab.onClick = [this] { toggleTapePanel(); };

    // The casts give the initializer list one common element type, since the four tabs are
    // different classes.
    for (SidePanelTab* tab : { (SidePanelTab*) &busTab, (SidePanelTab*) &auxTab, (SidePanelTab*) &autoTab, (SidePanelTab*) &tapeTab })
        addAndMakeVisible (tab);

    wireMasterAndAux();
    wirePlugins();
    wirePanels();

    masterViewport.setViewedComponent (&masterSection, false);
    masterViewport.setScrollBarsShown (false, false, false, false);
    addAndMakeVisible (masterViewport);
    addAndMakeVisible (masterScrollBar);

    // The side panels are added hidden; the toggle functions show them. busSection was added
    // hidden in the same way in wireBusSection.
    addChildComponent (auxSection);
    addChildComponent (*automationSection);
    addChildComponent (*tapePanel);

    // The focus starts on channel 1.
    focusKind = FocusKind::channel;
    focusIndex = 0;

    // Exactly one channel strip is marked selected (index 0), and every bus strip and the master
    // are cleared, which matches focusKind and focusIndex above.
    for (auto& strip : channelStrips)
        strip.selected = strip.getChannelIndex() == 0;

    for (auto& strip : busSection.strips)
        strip.selected = false;

    busSection.repaint();
    masterSection.selected = false;
    focusPanel.showStrip (FocusPanelComponent::channel, 0);

    // The slot count is copied only if the panel really shows channel 0 after showStrip, so that
    // the mirror and strip 0 agree.
    if (focusPanel.getShownKind() == FocusPanelComponent::channel && focusPanel.getShownIndex() == 0)
        focusPanel.channelStrip.setVisibleInsertSlotCount (channelStrips[0].getVisibleInsertSlotCount());

    refreshFocusPanelQuietly();

    // This replaces the "8 Ch" placeholder with the live count; for example, 16 enabled channels
    // give "16 Ch".
    channelCountButton.setButtonText (juce::String (surface.model().enabledChannels) + " Ch");

    // This must run after wireFocusPanel and wireBusSection: it sets focusPanel.busStrip.onBusOut
    // and copies it into the bus strips, which already exist.
    wireSessionArrangementAndRender();

    // This lays out again now that every child exists; the resized call made by setSize in the
    // constructor ran before any of them were added.
    resized();
    repaint();

    // This does nothing unless the editor is showing and has a width. In this file it is called
    // only here, so an editor not yet shown is not fitted by this call.
    fitWindowOnFirstShow();

    // `this` is captured raw. The callback is only reached while delayedCalls, a member, still
    // exists.
    delayedCalls.callAfterDelay (3000, [this] { warmStripImage (0); });

    // The window shows itself through this, without waiting for its fallback.
    if (onFirstShow)
        onFirstShow();
}

void ConsoleEditor::wireHeader()
{
    scanPluginsButton.onClick = [this] { scanControl.chooseScanFolder(); };
    helpButton.onClick = [this] { showHelpWindow(); };
    resetEngineButton.onClick = [this] { surface.resetEngine(); };
    channelCountButton.onClick = [this] { cycleChannelCount(); };

    scanPluginsButton.setColour (juce::TextButton::buttonColourId, ConsoleColours::green);

    for (auto* button : { &helpButton, &resetEngineButton, &channelCountButton })
        button->setColour (juce::TextButton::buttonColourId, juce::Colour (0xFF444444));

    channelCountButton.setColour (juce::TextButton::textColourOffId, ConsoleColours::gold);

    for (auto* button : { &scanPluginsButton, &helpButton, &resetEngineButton, &channelCountButton })
        addAndMakeVisible (button);

    // The fault label starts empty and hidden, since it is added with addChildComponent;
    // refreshFaultLabel fills it in and shows it.
    faultLabel.setText ({}, juce::dontSendNotification);
    faultLabel.setFont (juce::Font (11.0f, juce::Font::bold));
    faultLabel.setColour (juce::Label::textColourId, juce::Colour (0xFFFFDD00));
    faultLabel.setColour (juce::Label::backgroundColourId, juce::Colour (0xFFCC2200));
    faultLabel.setJustificationType (juce::Justification::centred);
    // The label takes clicks itself, not through its children. The editor registers as its mouse
    // listener, so those clicks reach the editor's mouse handlers.
    faultLabel.setInterceptsMouseClicks (true, false);
    faultLabel.addMouseListener (this, false);
    addChildComponent (faultLabel);

    // The placeholder text is set here, but wireSessionArrangementAndRender hides the label again
    // later in the same stage.
    dawInputsLabel.setText ("DAW Ins: --", juce::dontSendNotification);
    dawInputsLabel.setFont (juce::Font (10.0f));
    dawInputsLabel.setColour (juce::Label::textColourId, ConsoleColours::textDim);
    dawInputsLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (dawInputsLabel);

    watermarkLabel.setText (unitWatermark(),
                            juce::dontSendNotification);
    watermarkLabel.setFont (juce::Font (9.0f));
    watermarkLabel.setColour (juce::Label::textColourId, ConsoleColours::textDim);
    watermarkLabel.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (watermarkLabel);
}

void ConsoleEditor::wireFocusPanel()
{
    focusPanel.setProcessor (processor);

    using Kind = InsertLocationType;
    // Each slot click or menu request from the panel is sent to slotMenus with its location kind.
    // The master has a single strip, so its index is always 0.
    focusPanel.onChannelSlotClicked = [this] (int c, int k) { slotMenus.handleSlotClick (Kind::channel, c, k); };
    focusPanel.onChannelSlotMenu = [this] (int c, int k) { slotMenus.showSlotMenu (Kind::channel, c, k); };
    focusPanel.onBusSlotClicked = [this] (int b, int k) { slotMenus.handleSlotClick (Kind::bus, b, k); };
    focusPanel.onBusSlotMenu = [this] (int b, int k) { slotMenus.showSlotMenu (Kind::bus, b, k); };
    focusPanel.onMasterSlotClicked = [this] (int k) { slotMenus.handleSlotClick (Kind::master, 0, k); };
    focusPanel.onMasterSlotMenu = [this] (int k) { slotMenus.showSlotMenu (Kind::master, 0, k); };
    focusPanel.onAuxSlotClicked = [this] (int a, int k) { slotMenus.handleSlotClick (Kind::auxReturn, a, k); };
    focusPanel.onAuxSlotMenu = [this] (int a, int k) { slotMenus.showSlotMenu (Kind::auxReturn, a, k); };
    focusPanel.onChannelColourClicked = [this] (int c)
    {
        // Colour menus opened from the panel are anchored at the panel's screen bounds. Those
        // opened from a strip are anchored at that strip instead.
        colourMenus.showChannelColourMenu (c, focusPanel.getScreenBounds());
    };
    focusPanel.onBusColourClicked = [this] (int b)
    {
        colourMenus.showBusColourMenu (b, focusPanel.getScreenBounds());
    };
    focusPanel.onInsertMove = [this] (InsertLocationType st, int ss, int sk, InsertLocationType dt, int ds, int dk, bool copy)
    {
        dropInsert (st, ss, sk, dt, ds, dk, copy);
    };
    focusPanel.onTouch = [this] (const juce::String& id, bool begins) { handleParameterEdited (id, begins); };
    focusPanel.onMuteAll = [this] (bool on) { setAllMute (on); };
    focusPanel.onSoloAll = [this] (bool on) { setAllSolo (on); };
    focusPanel.onArmAll = [this] (bool on) { setAllArmed (on); };
    // A route change commits the base mix without force and with no edited parameter ID.
    focusPanel.onRouteChanged = [this] { commitBaseMix (false, {}); };
    focusPanel.onTapeButton = [this] { toggleBusesToTape(); };
    focusPanel.onChannelInsertLinkToggled = [this] (int c) { toggleChannelPairLink (c); };

    // The panel's own link button: no base commit of its own.
    focusPanel.onChannelStereoLinkChanged = [this] (int pair, bool on) { handleStereoLinkSet (pair, on); };
    focusPanel.onChannelSlotCountChanged = [this] (int c, int n)
    {
        // Indexes outside 0..31 are ignored before the 32-element array is indexed. The mirror in
        // the other direction is onVisibleSlotCountChanged in wireChannelStrips.
        if (c >= 0 && c < 32)
            channelStrips[(size_t) c].setVisibleInsertSlotCount (n);
    };

    focusPanel.masterStrip.setOnMeterClicked ([this] { toggleMeterMode(); });

    colourMenus.surface = surface;
    colourMenus.parent = this;
    colourMenus.focusChannel = [this] (int c) { selectChannelFocus (c); };
    colourMenus.focusBus = [this] (int b) { selectBusFocus (b); };
    // After a colour change, the linked pairs, the bus section and the focus panel are all re-read
    // from the engine, then the editor repaints.
    colourMenus.onColourChanged = [this]
    {
        refreshLinkedPairs();
        busSection.refreshFromProcessor (surface.model());
        focusPanel.refreshFromProcessor();
        repaint();
    };

    addAndMakeVisible (focusPanel);
}

void ConsoleEditor::wireChannelStrips()
{
    // All 32 strips are bound and wired, whatever the enabled channel count is.
    for (int c = 0; c < 32; ++c)
    {
        auto& strip = channelStrips[(size_t) c];
        strip.bindToProcessor (c, processor);

        strip.onStripClicked = [this] (int channel) { selectChannelFocus (channel); };
        strip.onInsertSlotClicked = [this] (int channel, int k) { slotMenus.handleSlotClick (InsertLocationType::channel, channel, k); };
        strip.onInsertSlotMenu = [this] (int channel, int k) { slotMenus.showSlotMenu (InsertLocationType::channel, channel, k); };
        strip.onInsertMove = [this] (InsertLocationType st, int ss, int sk, InsertLocationType dt, int ds, int dk, bool copy)
        {
            dropInsert (st, ss, sk, dt, ds, dk, copy);
        };
        strip.onColourClicked = [this] (int channel)
        {
            colourMenus.showChannelColourMenu (channel, channelStrips[(size_t) channel].getScreenBounds());
        };
        strip.onInsertLinkToggled = [this] (int channel) { toggleChannelPairLink (channel); };
        strip.onRouteChanged = [this] { commitBaseMix (false, {}); };
        // Unlike the focus panel's link button, a strip's link change also commits the base mix.
        strip.onStereoLinkChanged = [this] (int pair, bool on)
        {
            handleStereoLinkSet (pair, on);
            commitBaseMix (false, {});
        };
        strip.onVisibleSlotCountChanged = [this] (int channel, int count)
        {
            // The new count is mirrored into the focus panel only while the panel shows this same
            // channel.
            if (focusPanel.getShownKind() == FocusPanelComponent::channel && focusPanel.getShownIndex() == channel)
                focusPanel.channelStrip.setVisibleInsertSlotCount (count);
        };
        strip.onTouch = [this] (const juce::String& id, bool begins) { handleParameterEdited (id, begins); };
        strip.onMuteAll = [this] (bool on) { setAllMute (on); };
        strip.onSoloAll = [this] (bool on) { setAllSolo (on); };
        strip.onArmAll = [this] (bool on) { setAllArmed (on); };

        // The strips are children of stripContainer, not of the editor, so they move when the
        // viewport scrolls.
        stripContainer.addAndMakeVisible (strip);
    }
}

void ConsoleEditor::wireBusSection()
{
    for (int b = 0; b < 8; ++b)
        busSection.strips[(size_t) b].bindToProcessor (b, processor);

    busSection.onBusClicked = [this] (int bus) { selectBusFocus (bus); };
    busSection.onColourClicked = [this] (int bus)
    {
        // The bus index is clamped before the 8-element array is indexed; for example, 9 anchors
        // the menu at strip 7.
        colourMenus.showBusColourMenu (bus, busSection.strips[(size_t) juce::jlimit (0, 7, bus)].getScreenBounds());
    };

    for (auto& strip : busSection.strips)
    {
        strip.onTouch = [this] (const juce::String& id, bool begins) { handleParameterEdited (id, begins); };
        strip.onRouteChanged = [this] { commitBaseMix (false, {}); };
    }

    // The bus section stays hidden until the BUS panel is opened.
    addChildComponent (busSection);

    busSection.onInsertSlotClicked = [this] (int b, int k) { slotMenus.handleSlotClick (InsertLocationType::bus, b, k); };
    busSection.onInsertSlotMenu = [this] (int b, int k) { slotMenus.showSlotMenu (InsertLocationType::bus, b, k); };
    busSection.onInsertMove = [this] (InsertLocationType st, int ss, int sk, InsertLocationType dt, int ds, int dk, bool copy)
    {
        dropInsert (st, ss, sk, dt, ds, dk, copy);
    };
    busSection.onTapeButton = [this] { toggleBusesToTape(); };
    busSection.onMuteAll = [this] (bool on) { setAllMute (on); };
    busSection.onSoloAll = [this] (bool on) { setAllSolo (on); };
    busSection.onArmAll = [this] (bool on) { setAllArmed (on); };
}

void ConsoleEditor::wireMasterAndAux()
{
    masterSection.bindToProcessor (processor);
    masterSection.onTouch = [this] (const juce::String& id, bool begins) { handleParameterEdited (id, begins); };

    for (auto& aux : auxSection.returns)
    {
        aux.bindToProcessor (processor);
        // Each aux return's slot labels are read once, right after it is bound.
        aux.refreshInsertSlots();
    }

    auxSection.onTouch = [this] (const juce::String& id, bool begins) { handleParameterEdited (id, begins); };
    auxSection.onInsertSlotClicked = [this] (int a, int k) { slotMenus.handleSlotClick (InsertLocationType::auxReturn, a, k); };
    auxSection.onInsertSlotMenu = [this] (int a, int k) { slotMenus.showSlotMenu (InsertLocationType::auxReturn, a, k); };
    auxSection.onStripClicked = [this] (int aux) { selectAuxFocus (aux); };
    auxSection.onMuteAll = [this] (bool on) { setAllMute (on); };
    auxSection.onInsertMove = [this] (InsertLocationType st, int ss, int sk, InsertLocationType dt, int ds, int dk, bool copy)
    {
        dropInsert (st, ss, sk, dt, ds, dk, copy);
    };

    // The master has a single strip, so the strip index the callback passes is ignored.
    masterSection.onStripClicked = [this] (int) { selectMasterFocus(); };
    masterSection.onInsertSlotClicked = [this] (int, int k) { slotMenus.handleSlotClick (InsertLocationType::master, 0, k); };
    masterSection.onInsertSlotMenu = [this] (int, int k) { slotMenus.showSlotMenu (InsertLocationType::master, 0, k); };
    // The master, like the aux section, is wired for mute-all only; solo-all and arm-all are not
    // connected here.
    masterSection.onMuteAll = [this] (bool on) { setAllMute (on); };
    masterSection.setOnMeterClicked ([this] { toggleMeterMode(); });
    masterSection.onInsertMove = [this] (InsertLocationType st, int ss, int sk, InsertLocationType dt, int ds, int dk, bool copy)
    {
        dropInsert (st, ss, sk, dt, ds, dk, copy);
    };
}

void ConsoleEditor::wirePlugins()
{
    scanControl.scanButton = &scanPluginsButton;
    scanControl.onPluginsRestored = [this] { refreshInsertSlotViews(); };

    // Each plug-in window that opens gets a space-bar listener, so the transport can be toggled
    // from that window too.
    pluginWindows.onWindowOpened = [this] (ClosableWindow& window) { listenForSpaceBar (window); };

    slotMenus.loadPicked = [this] (InsertLocationType kind, int strip, int slot, const juce::PluginDescription& description)
    {
        insertLoader.pick (kind, strip, slot, description);
    };
    slotMenus.withLockedAutomationCheck = [this] (const juce::String& prefix, std::function<void()> continuation)
    {
        automationGate.withCheck (prefix, std::move (continuation));
    };
    // After a Clear, every slot view is refreshed, whatever location was cleared.
    slotMenus.refreshAfterClear = [this] (InsertLocationType, int, int) { refreshInsertSlotViews(); };

    insertDrops.confirmLockedAutomationRemoval = [this] (const juce::StringArray& prefixes, std::function<void()> continuation)
    {
        automationGate.confirm (prefixes, std::move (continuation));
    };
    insertDrops.onDropFinished = [this] { repaint(); };

    // The loader goes with the editor, so this never runs after it closed.
    insertLoader.onLoadFinished = [this] (const InsertLoader::Load&, bool) { refreshInsertSlotViews(); };
}

void ConsoleEditor::refreshInsertSlotViews()
{
    // Only channel strips inside visibleChannelRange have their slots refreshed here, while every
    // bus, master and aux strip is refreshed.
    refreshVisibleStrips (visibleChannelRange());
    refreshBusMasterAuxSlots();

    refreshFocusPanelQuietly();
    repaint();
}

void ConsoleEditor::refreshBusMasterAuxSlots()
{
    for (auto& strip : busSection.strips)
        strip.refreshInsertSlots();

    masterSection.refreshInsertSlots();

    for (auto& aux : auxSection.returns)
        aux.refreshInsertSlots();
}

void ConsoleEditor::wireSessionArrangementAndRender()
{
    // The "DAW Ins" label set in wireHeader is hidden here.
    dawInputsLabel.setVisible (false);

    transportBar.surface = surface;
    // The transport may run only while the audio settings button does not report a missing device.
    transportBar.transportCanRun = [this] { return ! audioSettingsButton.deviceMissing(); };
    transportBar.sectionStarts = [this] (double length)
    {
        std::vector<double> starts;
        const auto bounds = surface.arrangement().sectionBounds();

        // Each section bound except the last is scaled by the length. For example, bounds {0, 0.5,
        // 1} with length 8 give {0, 4}. Writing `i + 1 < size` keeps an empty list from wrapping
        // the unsigned count.
        for (size_t i = 0; i + 1 < bounds.size(); ++i)
            starts.push_back (bounds[i] * length);

        return starts;
    };
    addAndMakeVisible (transportBar);

    audioSettingsButton.engine = surface;
    addAndMakeVisible (audioSettingsButton);

    addAndMakeVisible (*arrangementStrip);
    // The loop range is pushed only after the arrangement strip has been added.
    pushLoopRange();

    for (int c = 0; c < 32; ++c)
    {
        auto& button = fileButtons[(size_t) c];
        button.processor = &processor;
        button.channel = c;
        button.refreshLabel();
        // c is captured by value, so each button reports its own channel.
        button.onFileLoaded = [this, c] { onChannelFileLoaded (c); };
        button.onDirectOut = [this] (int channel) { renderButton.flows.requestDirectOutRender (channel); };
    }

    focusPanel.busStrip.onBusOut = [this] (int bus) { renderButton.flows.requestBusOutRender (bus); };

    for (auto& strip : busSection.strips)
        strip.onBusOut = focusPanel.busStrip.onBusOut;

    sessionControls.processor = &processor;
    sessionControls.onSessionLoadStarted = [this] { showSessionLoadOverlay(); };
    sessionControls.onSessionLoadFinished = [this] { refreshFromProcessor(); };
    sessionControls.onSessionSaveStarted = [this] { showSessionSaveOverlay(); };
    sessionControls.onSessionSaveFinished = [this] { hideSessionSaveOverlay(); };
    addAndMakeVisible (sessionControls);

    renderButton.flows.processor = &processor;
    renderButton.flows.owner = this;
    renderButton.flows.onFilesLocated = [this] { refreshFromProcessor(); };
    addAndMakeVisible (renderButton);
}

void ConsoleEditor::fitWindowOnFirstShow()
{
    // The fit is attempted only once the editor is showing with a width. windowFitted is set only
    // past this check, so an early call leaves room for a later one.
    if (windowFitted || ! isShowing() || getWidth() <= 0)
        return;

    windowFitted = true;
    applyResizeLimits();

    if (auto* window = dynamic_cast<juce::ResizableWindow*> (getTopLevelComponent()))
    {
        // A resizable top-level window is fitted only when it is not full screen and its
        // "zorvMaximised" property is not true. Any other top-level component is always fitted.
        if (! window->isFullScreen() && ! (bool) window->getProperties().getWithDefault ("zorvMaximised", false))
            fitToDisplay();
    }
    else
    {
        fitToDisplay();
    }

    // The layout is run again after the size may have changed.
    resized();
}

//==============================================================================
void ConsoleEditor::onChannelFileLoaded (int channel)
{
    // Channels outside 0..31 are ignored before the 32-element button array is indexed.
    if (channel < 0 || channel >= 32)
        return;

    fileButtons[(size_t) channel].refreshLabel();
    // channel ^ 1 is the other member of its even/odd pair (4 ↔ 5, 7 ↔ 6), and its label is
    // refreshed as well.
    fileButtons[(size_t) (channel ^ 1)].refreshLabel();
    rebuildArrangementOverview();
    repaint();
    focusEditorSoon();
}

void ConsoleEditor::focusEditorSoon()
{
    juce::Component::SafePointer<ConsoleEditor> safe (this);
    // The focus is grabbed only if the editor still exists and is showing when the posted call
    // runs.
    juce::MessageManager::callAsync ([safe] { if (safe != nullptr && safe->isShowing()) safe->grabKeyboardFocus(); });
}

void ConsoleEditor::handleStereoLinkSet (int pair, bool on)
{
    // The full link is always sent, but the pair flag only for pairs 0..15. For example, pair 16
    // gets the full-link call alone.
    surface.setStereoFullLink (pair, on);

    if (pair >= 0 && pair < 16)
    {
        surface.setPairLinked (pair, on);
    }

    refreshLinkedPairs();
    repaint();
}

void ConsoleEditor::handleParameterEdited (const juce::String& parameterId, bool gestureBegins)
{
    // Every gesture from the strips, the panels and the master is forwarded here, unchanged, to
    // the arrangement controller.
    arrangementController.parameterGesture (parameterId, gestureBegins);
}
