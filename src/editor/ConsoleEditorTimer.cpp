// The console editor's refresh: everything the engine decides reaches the
// interface here, on the message thread, 15 (or 10) times a second.

#include "ConsoleEditor.h"

#include "platform/TimerCost.h"

namespace
{
    float grMeterDb (float gainReductionDb) noexcept
    {
        return juce::jlimit (0.0f, 20.0f, std::abs (gainReductionDb));
    }
}

void ConsoleEditor::timerCallback()
{
    const TimerCost::Scope cost (TimerCost::Timer::editorRefresh);

    if (! secondStageDone)
        return;

    updateSlotMarkers();

    // A session loaded at start-up is the console before any step of the
    // arrangement looks at it.
    takeStartupSessionLoaded();

    if (! takeInsertParameterEdit())
        return;   // automation drives what the plug-in moved: the rest waits a tick

    takeInsertsChanged();
    takeStripResync();
    fitWindowOnFirstShow();

    // An offline render runs the play head on its own thread, faster than
    // real time, and applies the parameter updates itself: nothing here may
    // follow it or apply them then.
    const bool rendering = isRendering();

    if (! rendering)
    {
        drainParameterUpdates();
        followTapeReturnPans();
        recallSectionWhileStopped();
    }

    showChannelCount();
    followLoopRange();

    // The render's own moves of the desk (each section's, then the desk put
    // back) are no edit of the recalled section's.
    if (! rendering)
    {
        followSections();
        writeAutomatedRoutes();
        commitBaseWhileUnstored();
        markRecalledSectionModified();
    }

    refreshStoreButton();
    takeSpaceBarPress();

    const bool thirdTick = (++tickCount % 3) == 0;

    updateRefreshRate();

    // The render also owns the desk's routes, links and tape settings: it
    // writes each section's from its own thread and puts the desk back when
    // it ends. The strips show it again on the first third tick after.
    if (! rendering)
        followTapeChannelMode();

    if (thirdTick && ! rendering)
        refreshEveryThirdTick();

    // A file whose whole length was found after its attach (an MP3 file's
    // scan) is drawn over its whole length.
    if (surface.fileLengthRevision() != overviewFileLengths)
        rebuildArrangementOverview();

    slideSidePanels();
    feedMeters (visibleChannelRange(), thirdTick && ! rendering);
    followScrollBars();

    const auto transport = surface.transport();
    const auto length = transport.sessionLengthSeconds;
    setArrangementPlayhead (length > 0.0 ? juce::jlimit (0.0, 1.0, transport.timeSeconds / length) : 0.0);
}

//==============================================================================
void ConsoleEditor::updateSlotMarkers()
{
    if (++markerTickCount < 4)
        return;

    markerTickCount = 0;
    const int revision = surface.automation().revision();
    const int focusKey = (int) focusKind * 1000 + focusIndex;

    if (revision == markerRevision && focusKey == markerFocusKey)
        return;

    markerRevision = revision;
    markerFocusKey = focusKey;

    juce::StringArray all, locked;
    surface.automation().collectInsertSlotPrefixes (all, locked);

    const auto inserts = surface.inserts();

    const auto markerOf = [&] (const juce::String& prefix)
    {
        return locked.contains (prefix) ? 2 : all.contains (prefix) ? 1 : 0;
    };

    const auto shown = [this] (int kind, int index)
    {
        return focusPanel.getShownKind() == kind && focusPanel.getShownIndex() == index;
    };

    for (int c = 0; c < 32; ++c)
        for (int s = 0; s < 8; ++s)
        {
            const int marker = markerOf (inserts.prefix (InsertLocationType::channel, c, s));
            channelStrips[(size_t) c].setInsertSlotMarker (s, marker);

            if (shown (FocusPanelComponent::channel, c))
                focusPanel.channelStrip.setInsertSlotMarker (s, marker);
        }

    for (int b = 0; b < 8; ++b)
        for (int s = 0; s < 4; ++s)
        {
            const int marker = markerOf (inserts.prefix (InsertLocationType::bus, b, s));
            busSection.strips[(size_t) b].setInsertSlotMarker (s, marker);

            if (shown (FocusPanelComponent::bus, b))
                focusPanel.busStrip.setInsertSlotMarker (s, marker);
        }

    for (int a = 0; a < 2; ++a)
        for (int s = 0; s < 4; ++s)
        {
            const int marker = markerOf (inserts.prefix (InsertLocationType::auxReturn, a, s));
            auxSection.returns[a].setInsertSlotMarker (s, marker);

            if (shown (FocusPanelComponent::auxReturn, a) && focusPanel.getReturnStrip() != nullptr)
                focusPanel.getReturnStrip()->setInsertSlotMarker (s, marker);
        }

    for (int s = 0; s < 4; ++s)
    {
        const int marker = markerOf (inserts.prefix (InsertLocationType::master, 0, s));
        masterSection.setInsertSlotMarker (s, marker);

        if (focusPanel.getShownKind() == FocusPanelComponent::master)
            focusPanel.masterStrip.setInsertSlotMarker (s, marker);
    }
}

void ConsoleEditor::markChannelStripsInView()
{
    // What automation and the sections move on strips scrolled out of view
    // waits there until they come back. While a pass plays its automation,
    // the strips in view take it on every second tick, five times a second,
    // as they take everything else on every third: a strip full of moving
    // knobs is what the refresh spends most of its time painting.
    const auto visible = visibleChannelRange();
    automationFollowTicks = automationPlaying ? automationFollowTicks + 1 : 0;
    const bool restingTick = automationPlaying && (automationFollowTicks & 1) == 0;

    for (int c = 0; c < 32; ++c)
        channelStrips[(size_t) c].setInView (visible.contains (c) && ! restingTick);

    // The focus panel's copy of a strip is a strip full of moving knobs too.
    focusPanel.channelStrip.setInView (! restingTick);
    focusPanel.busStrip.setInView (! restingTick);
    focusPanel.masterStrip.setInView (! restingTick);
}

void ConsoleEditor::drainParameterUpdates()
{
    // The drain gives a moving knob several values a tick, and a strip back
    // in view the value it was held at too: every strip holds them back
    // while the queue is drained, then each strip in view shows the last of
    // them once.
    const auto holdBack = [] (StripComponentBase& strip) { strip.setInView (false); };

    for (auto& strip : channelStrips)
        holdBack (strip);

    holdBack (focusPanel.channelStrip);
    holdBack (focusPanel.busStrip);
    holdBack (focusPanel.masterStrip);

    surface.applyQueuedParameterUpdates();
    markChannelStripsInView();
}

void ConsoleEditor::followTapeReturnPans()
{
    surface.followTapeReturnPans();
}

void ConsoleEditor::showChannelCount()
{
    const int count = surface.model().enabledChannels;

    if (count == shownChannelCount)
        return;

    shownChannelCount = count;
    channelCountButton.setButtonText (juce::String (count) + " Ch");
    resized();
    repaint();
}

void ConsoleEditor::writeAutomatedRoutes()
{
    surface.followRouteAutomation (surface.transport().timeSeconds);
}

void ConsoleEditor::takeSpaceBarPress()
{
    if (spacePressedFlag.exchange (false))
        toggleTransport();
}

void ConsoleEditor::updateRefreshRate()
{
    // Windows of channel and aux-return plug-ins slow the refresh, leaving
    // time to their editors; bus and master windows do not. So does a pass
    // playing its automation: the controls it moves follow ten times a
    // second (the sound follows in the block, whatever the rate), and
    // repainting a strip full of moving controls is most of what the tick
    // costs.
    int visibleWindows = 0;
    const auto countVisible = [&] (InsertLocationType kind, int strips, int slots)
    {
        for (int strip = 0; strip < strips; ++strip)
            for (int slot = 0; slot < slots; ++slot)
                if (auto* window = pluginWindows.windowAt (kind, strip, slot); window != nullptr && window->isVisible())
                    ++visibleWindows;
    };

    countVisible (InsertLocationType::channel, 32, 8);
    countVisible (InsertLocationType::auxReturn, 2, 4);

    automationPlaying = surface.transport().playing && surface.automation().anyPassAutoOn();
    const int rate = visibleWindows > 0 || automationPlaying ? 10 : 15;

    if (rate == refreshRateHz)
        return;

    refreshRateHz = rate;
    startTimer (1000 / rate);
}

void ConsoleEditor::followTapeChannelMode()
{
    const auto& tape = surface.model().tapeSystem;
    const bool channelMode = tape.enabled && tape.routingMode == 1;

    if (channelMode == tapeChannelModeShown)
        return;

    tapeChannelModeShown = channelMode;

    for (int c = 16; c < 32; ++c)
    {
        auto& strip = channelStrips[(size_t) c];
        strip.refreshFromProcessor (surface.model().channels[c], surface.model().stereoLink[c / 2]);
        strip.repaint();
        fileButtons[(size_t) c].refreshLabel();
    }
}

juce::Range<int> ConsoleEditor::visibleChannelRange() const
{
    const auto view = stripViewport.getViewArea();
    const int first = juce::jmax (0, view.getX() / ConsoleEditorLayout::stripWidth);
    const int last = juce::jmin (view.getRight() / ConsoleEditorLayout::stripWidth, surface.model().enabledChannels - 1);
    return { first, juce::jmax (first, last + 1) };
}

void ConsoleEditor::refreshEveryThirdTick()
{
    const auto& model = surface.model();
    const auto automation = surface.automation();

    dawInputsLabel.setText ("DAW Ins: " + juce::String (surface.inputChannelCount()), juce::dontSendNotification);

    bool tapeLamp = false;

    if (surface.tapeRunning())
        for (bool active : model.tapeSystem.trackActive)
            tapeLamp = tapeLamp || active;

    if (tapeLamp != tapeTab.tapeRunningLamp)
    {
        tapeTab.tapeRunningLamp = tapeLamp;
        tapeTab.repaint();
    }

    // Channel mode: the tape returns carry their sources' names and links.
    if (surface.mirrorTapeReturns())
        refreshLinkedPairs();

    const auto visible = visibleChannelRange();
    refreshVisibleStrips (visible);
    refreshArmButtons (visible);

    const bool recording = automation.anyPassRecording();
    const bool autoOn = automation.anyPassAutoOn();

    if (recording || autoOn)
    {
        for (int c = visible.getStart(); c < visible.getEnd(); ++c)
            channelStrips[(size_t) c].refreshAutomationIndicators (automation);

        for (auto& strip : busSection.strips)
            strip.refreshAutomationIndicators (automation);

        masterSection.refreshAutomationIndicators (automation);
        focusPanel.refreshAutomationIndicators (automation);
        auxSection.refreshAutomationIndicators (automation);
    }

    refreshAutomationPanel();
    autoTab.recordingLamp = recording;
    autoTab.autoOnLamp = autoOn;
    autoTab.repaint();

    busSection.refreshFromProcessor (model);

    refreshBusMasterAuxSlots();

    refreshFaultLabel();
    refreshDeviceNotice();
}

void ConsoleEditor::refreshDeviceNotice()
{
    audioSettingsButton.refreshDeviceState();

    // While no device is open the footer says so, in place of the serials;
    // so it names a file that cannot keep up with playback.
    const bool missing = audioSettingsButton.deviceMissing();
    const auto slowFiles = slowFileNotice.update (surface, juce::Time::getMillisecondCounter());
    const bool warning = missing || slowFiles.isNotEmpty();
    const auto text = missing ? AudioSettingsButton::noDeviceNotice()
                    : warning ? slowFiles
                              : unitWatermark();

    if (watermarkLabel.getText() != text)
    {
        watermarkLabel.setText (text, juce::dontSendNotification);
        watermarkLabel.setTooltip (warning ? text : juce::String());   // a long one is cut short in the footer
        watermarkLabel.setColour (juce::Label::textColourId, warning ? ConsoleColours::red.brighter (0.4f) : ConsoleColours::textDim);
    }
}

void ConsoleEditor::refreshVisibleStrips (juce::Range<int> visible)
{
    const auto& model = surface.model();

    for (int c = visible.getStart(); c < visible.getEnd(); ++c)
    {
        auto& strip = channelStrips[(size_t) c];
        strip.refreshFromProcessor (model.channels[c], model.stereoLink[c / 2]);   // its insert slots too
    }
}

void ConsoleEditor::refreshArmButtons (juce::Range<int> visible)
{
    const auto automation = surface.automation();

    for (int c = visible.getStart(); c < visible.getEnd(); ++c)
        channelStrips[(size_t) c].setArmed (automation.channelArmed (c));

    for (int b = 0; b < 8; ++b)
        busSection.strips[(size_t) b].setArmed (automation.busArmed (b));

    masterSection.setArmed (automation.masterArmed());

    for (auto& aux : auxSection.returns)
        aux.refreshArmButton();
}

juce::String ConsoleEditor::faultText (int& faultCount) const
{
    faultCount = 0;
    juce::String first;

    const auto inserts = surface.inserts();

    const auto note = [&] (InsertLocationType kind, int strip, int s, const juce::String& where)
    {
        const auto* slot = inserts.slot (kind, strip, s);

        if (slot == nullptr || ! slot->faulted)
            return;

        if (faultCount++ == 0)
            first = where + (slot->name.isNotEmpty() ? " (" + slot->name + ")" : juce::String());
    };

    const int enabled = juce::jlimit (0, 32, (int) surface.model().enabledChannels);

    for (int c = 0; c < enabled; ++c)
        for (int s = 0; s < 8; ++s)
            note (InsertLocationType::channel, c, s, "Ch" + juce::String (c + 1) + " Slot " + juce::String (s + 1));

    for (int b = 0; b < 8; ++b)
        for (int s = 0; s < 4; ++s)
            note (InsertLocationType::bus, b, s, "Bus" + juce::String (b + 1) + " Slot " + juce::String (s + 1));

    for (int a = 0; a < 2; ++a)
        for (int s = 0; s < 4; ++s)
            note (InsertLocationType::auxReturn, a, s, "Aux" + juce::String (a + 1) + " Slot " + juce::String (s + 1));

    for (int s = 0; s < 4; ++s)
        note (InsertLocationType::master, 0, s, "Master Slot " + juce::String (s + 1));

    if (faultCount == 1)
        return "FAULT: " + first + "  [click to reset]";

    if (faultCount > 1)
        return "FAULT: " + juce::String (faultCount) + " plugins faulted  [click to reset]";

    return {};
}

void ConsoleEditor::refreshFaultLabel()
{
    if (! surface.hasInsertFault())
    {
        faultLabel.setVisible (false);
        return;
    }

    int count = 0;
    faultLabel.setText (faultText (count), juce::dontSendNotification);
    faultLabel.setVisible (count > 0);
}

void ConsoleEditor::slideSidePanels()
{
    bool changed = false;

    const auto slide = [&changed] (int& width, bool open, int target)
    {
        const int goal = open ? target : 0;
        const int next = width < goal ? juce::jmin (goal, width + panelSlideStep)
                                      : juce::jmax (goal, width - panelSlideStep);
        changed = changed || next != width;
        width = next;
    };

    slide (busPanelWidth, busPanelOpen, busPanelTarget);
    slide (auxPanelWidth, auxPanelOpen, auxPanelTarget);
    slide (autoPanelWidth, autoPanelOpen, autoPanelTarget);
    slide (tapePanelWidth, tapePanelOpen, tapePanelTarget);

    const bool fullyOpen = tapePanelOpen && tapePanelWidth == tapePanelTarget;

    if (fullyOpen != tapePanelFullyOpen)
    {
        tapePanelFullyOpen = fullyOpen;
        tapePanelFullyOpenChanged();
    }

    if (changed)
        resized();
}

void ConsoleEditor::feedMeters (juce::Range<int> visible, bool thirdTick)
{
    const auto meters = surface.meters();

    for (int c = visible.getStart(); c < visible.getEnd(); ++c)
    {
        channelStrips[(size_t) c].setMeterLevel (meters.channelPeakL[c]);
        channelStrips[(size_t) c].setTrimMeterLevel (meters.channelTrimPeak[c]);
    }

    const bool rms = surface.vuRmsMode();
    const auto feedMaster = [&] (MasterSectionComponent& master)
    {
        master.setMeterRmsMode (rms ? 1 : 0);
        master.setMeterLevels (rms ? meters.masterRmsL : meters.masterPeakL, rms ? meters.masterRmsR : meters.masterPeakR);
        master.compGrMeter.target = grMeterDb (meters.masterCompGainReductionDb);
        master.limiterGrMeter.target = grMeterDb (meters.limiterGainReductionDb);
    };

    if (thirdTick)
    {
        focusPanel.refreshFromProcessor();
    }
    else
    {
        const int index = focusPanel.getShownIndex();

        switch (focusPanel.getShownKind())
        {
            case FocusPanelComponent::channel:
                if (index >= 0 && index < 32)
                {
                    focusPanel.channelStrip.setMeterLevel (meters.channelPeakL[index]);
                    focusPanel.channelStrip.setTrimMeterLevel (meters.channelTrimPeak[index]);
                }
                break;

            case FocusPanelComponent::bus:
                if (index >= 0)
                {
                    focusPanel.busStrip.setMeterLevels (index < 8 ? (float) meters.busPeakL[index] : -60.0f,
                                                        index < 8 ? (float) meters.busPeakR[index] : -60.0f);
                    focusPanel.busStrip.grMeter.target = index < 8 ? grMeterDb (meters.busCompGainReductionDb[index]) : 0.0f;
                }
                break;

            case FocusPanelComponent::auxReturn:
                if (auto* strip = focusPanel.getReturnStrip(); strip != nullptr && index >= 0 && index < 2)
                    strip->setMeterLevels (meters.auxPeakL[index], meters.auxPeakR[index]);
                break;

            case FocusPanelComponent::master:
                feedMaster (focusPanel.masterStrip);
                break;

            default:
                break;
        }
    }

    feedMaster (masterSection);

    for (int a = 0; a < 2; ++a)
        auxSection.returns[a].setMeterLevels (meters.auxPeakL[a], meters.auxPeakR[a]);

    for (int b = 0; b < 8; ++b)
    {
        auto& strip = busSection.strips[(size_t) b];
        strip.setMeterLevels (juce::jlimit (-60.0f, 6.0f, (float) meters.busPeakL[b]),
                              juce::jlimit (-60.0f, 6.0f, (float) meters.busPeakR[b]));
        strip.grMeter.target = grMeterDb (meters.busCompGainReductionDb[b]);
    }
}

void ConsoleEditor::followScrollBars()
{
    const auto follow = [] (juce::ScrollBar& bar, int content, int start, int size)
    {
        if (content > size && bar.isVisible())
        {
            const juce::Range<double> range ((double) start, (double) (start + size));
            const auto limited = bar.getRangeLimit().constrainRange (range);

            if (bar.getCurrentRange() != limited)
                bar.setCurrentRange (limited, juce::sendNotificationAsync);
        }
    };

    follow (stripVScrollBar, stripContainer.getHeight(), stripViewport.getViewPositionY(), stripViewport.getViewHeight());
    follow (stripHScrollBar, stripContainer.getWidth(), stripViewport.getViewPositionX(), stripViewport.getViewWidth());
    follow (masterScrollBar, masterSection.getHeight(), masterViewport.getViewPositionY(), masterViewport.getViewHeight());
}

//==============================================================================
void ConsoleEditor::refreshLinkedPairs()
{
    const auto& model = surface.model();

    for (int p = 0; p < 16; ++p)
    {
        auto& even = channelStrips[(size_t) (2 * p)];
        auto& odd = channelStrips[(size_t) (2 * p + 1)];
        even.refreshFromProcessor (model.channels[2 * p], model.stereoLink[p]);
        odd.refreshFromProcessor (model.channels[2 * p + 1], model.stereoLink[p]);

        if (model.stereoFullLink[p] && even.isVisible() && odd.coveredPanRowTop != even.getPanRowTop())
        {
            odd.coveredPanRowTop = even.getPanRowTop();
            odd.resized();
        }
    }
}

void ConsoleEditor::refreshAutomationIndicators()
{
    const auto automation = surface.automation();

    for (auto& strip : channelStrips)
        strip.refreshAutomationIndicators (automation);

    for (auto& strip : busSection.strips)
        strip.refreshAutomationIndicators (automation);

    masterSection.refreshAutomationIndicators (automation);

    if (focusPanel.getShownKind() != FocusPanelComponent::auxReturn)
        focusPanel.refreshAutomationIndicators (automation);

    for (auto& aux : auxSection.returns)
        aux.refreshAutomationIndicators (automation);
}
