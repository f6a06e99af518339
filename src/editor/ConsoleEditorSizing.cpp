// Layout, paint, sizing against the display, strip-image warm-up and
// teardown of the console editor.

#include "ConsoleEditor.h"


ConsoleEditor::~ConsoleEditor()
{
    // Timer and delayed calls stop first, so that no tick or queued strip warm-up runs while
    // members are being torn down; the warm-up chain captures this editor.
    stopTimer();
    delayedCalls.cancelAll();
    juce::Desktop::getInstance().removeFocusChangeListener (this);

    for (auto* bar : { &stripVScrollBar, &stripHScrollBar, &masterScrollBar })
        bar->removeListener (this);

    faultLabel.removeMouseListener (this);

    // Plug-in windows and the scan overlay go before the children they were shown for.
    pluginWindows.closeAll();
    scanControl.hideOverlay();

    // Nothing may keep drawing with this editor's look once it is gone.
    setLookAndFeel (nullptr);

    // The default look-and-feel is reset only when it points at this editor's member, which dies
    // with the editor; a default set elsewhere is left alone.
    if (&juce::LookAndFeel::getDefaultLookAndFeel() == &lookAndFeel)
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);

    // The strips hold attachments to the engine's parameters: they go with
    // their containers while the engine still exists.
    stripContainer.removeAllChildren();
}

//==============================================================================
ConsoleEditorLayoutInput ConsoleEditor::layoutInput() const
{
    // The slide widths passed in are the current, possibly mid-slide widths, not the targets; the
    // channel count is clamped to 1..32 by the layout.
    ConsoleEditorLayoutInput in;
    in.width = getWidth();
    in.height = getHeight();
    in.arrangementHeight = arrangementStripHeight();
    in.busPanelWidth = busPanelWidth;
    in.auxPanelWidth = auxPanelWidth;
    in.autoPanelWidth = autoPanelWidth;
    in.tapePanelWidth = tapePanelWidth;
    in.channelCount = surface.model().enabledChannels;
    return in;
}

int ConsoleEditor::arrangementStripHeight() const
{
    // For example, a preferred height of 20 becomes 62 and one of 500 becomes 400.
    return clampArrangementHeight (preferredArrangementHeight());
}

void ConsoleEditor::resized()
{
    // Until the second construction stage has run, no layout is applied; setScaleFactor and the
    // timer check the same flag.
    if (! secondStageDone)
        return;

    applyLayout (layOutConsoleEditor (layoutInput()));
}

void ConsoleEditor::showScrollRange (juce::ScrollBar& bar, double contentSize, double viewStart, double viewSize)
{
    // A bar shows only while the content is longer than the view. For example, a 1220-pixel
    // container in a 900-pixel view shows limits 0..1220 and a 900-pixel thumb at viewStart; a
    // 1300-pixel view hides the bar. Notifications are suppressed so that setting the range does
    // not call back into this editor's scroll-bar listener and move the viewport.
    if (viewSize < contentSize)
    {
        bar.setRangeLimits (0.0, contentSize, juce::dontSendNotification);
        bar.setCurrentRange (viewStart, viewSize, juce::dontSendNotification);
        bar.setVisible (true);
    }
    else
    {
        bar.setVisible (false);
    }
}

void ConsoleEditor::applyLayout (const ConsoleEditorLayout& layout)
{
    scanPluginsButton.setBounds (layout.scanPluginsButton);
    resetEngineButton.setBounds (layout.resetEngineButton);
    channelCountButton.setBounds (layout.channelCountButton);
    dawInputsLabel.setBounds (layout.dawInputsLabel);
    wordmarkX = layout.wordmarkX;
    wordmarkBounds = layout.wordmark;
    faultLabel.setBounds (layout.faultLabel);
    helpButton.setBounds (layout.helpButton);
    sessionControls.setBounds (layout.sessionControls);
    renderButton.setBounds (layout.renderButton);

    focusPanel.setVisible (layout.focusPanelVisible);
    focusPanel.setBounds (layout.focusPanel);
    stripVScrollBar.setBounds (layout.stripVScrollBar);

    masterScrollBar.setBounds (layout.masterScrollBar);
    masterViewport.setBounds (layout.masterViewport);
    masterSection.setSize (layout.masterSectionSize.x, layout.masterSectionSize.y);
    showScrollRange (masterScrollBar, layout.masterSectionSize.y, masterViewport.getViewPositionY(),
                     masterViewport.getViewHeight());

    // A panel whose slide width is 0 is hidden with empty bounds, whatever rectangle the layout
    // gave it.
    const auto placePanel = [] (juce::Component& panel, juce::Rectangle<int> bounds, int slideWidth)
    {
        panel.setVisible (slideWidth > 0);
        panel.setBounds (slideWidth > 0 ? bounds : juce::Rectangle<int>());
    };

    placePanel (*tapePanel, layout.tapePanel, tapePanelWidth);
    placePanel (busSection, layout.busPanel, busPanelWidth);
    placePanel (auxSection, layout.auxPanel, auxPanelWidth);
    placePanel (*automationSection, layout.autoPanel, autoPanelWidth);

    busTab.setBounds (layout.busTab);
    auxTab.setBounds (layout.auxTab);
    autoTab.setBounds (layout.autoTab);
    tapeTab.setBounds (layout.tapeTab);

    // The tabs are raised after the panels are placed, so that a sliding panel never covers them;
    // false keeps keyboard focus where it is.
    for (SidePanelTab* tab : { (SidePanelTab*) &busTab, (SidePanelTab*) &auxTab, (SidePanelTab*) &autoTab, (SidePanelTab*) &tapeTab })
        tab->toFront (false);

    stripHScrollBar.setBounds (layout.stripHScrollBar);
    stripViewport.setBounds (layout.stripViewport);
    stripContainer.setSize (layout.stripContainerSize.x, layout.stripContainerSize.y);

    // All 32 strips are visited, so that the strips past shownChannels are hidden when the channel
    // count drops; hidden strips keep their old bounds.
    for (int i = 0; i < 32; ++i)
    {
        auto& strip = channelStrips[(size_t) i];
        auto& button = fileButtons[(size_t) i];
        const bool shown = i < layout.shownChannels;

        strip.setVisible (shown);
        button.setVisible (shown);

        if (! shown)
            continue;

        // A file button found outside the strip container is moved into it before it gets
        // container coordinates.
        if (button.getParentComponent() != &stripContainer)
            stripContainer.addAndMakeVisible (button);

        button.setBounds (layout.fileButton (i));
        strip.setBounds (layout.channelStrip (i));
    }

    // After the container is resized, the old view position may lie past its end. For example,
    // with 8 strips the container is 864 pixels wide; with a 700-pixel view the largest x is 164,
    // so an old x of 400 becomes 164. A container narrower than the view gives 0.
    const auto maxX = juce::jmax (0, stripContainer.getWidth() - stripViewport.getViewWidth());
    const auto maxY = juce::jmax (0, stripContainer.getHeight() - stripViewport.getViewHeight());
    stripViewport.setViewPosition (juce::jlimit (0, maxX, stripViewport.getViewPositionX()),
                                   juce::jlimit (0, maxY, stripViewport.getViewPositionY()));

    // This runs after the strips have bounds, because it copies each visible even strip's pan row
    // top to its fully linked odd partner.
    refreshLinkedPairs();

    // The bars are set only after the view position has been clamped, so their thumbs match what
    // is shown.
    showScrollRange (stripVScrollBar, stripContainer.getHeight(), stripViewport.getViewPositionY(), stripViewport.getViewHeight());
    showScrollRange (stripHScrollBar, stripContainer.getWidth(), stripViewport.getViewPositionX(), stripViewport.getViewWidth());

    transportBar.setBounds (layout.transportBar);
    arrangementStrip->setBounds (layout.arrangementStrip);

    audioSettingsButton.setBounds (layout.audioSettingsButton);

    watermarkLabel.setVisible (layout.watermarkVisible);

    if (layout.watermarkVisible)
    {
        watermarkLabel.setBounds (layout.watermark);
        watermarkLabel.toFront (false);
    }

    // Only a visible overlay is stretched over the window; it is raised and takes focus.
    if (auto* overlay = scanControl.getOverlay(); overlay != nullptr && overlay->isVisible())
    {
        overlay->setBounds (layout.overlay);
        overlay->toFront (true);
    }
}

//==============================================================================
void ConsoleEditor::paint (juce::Graphics& g)
{
    const int W = getWidth();
    g.fillAll (ConsoleColours::panel);

    // The header band fills the 36 pixels above the body top, with a one-pixel line at its bottom
    // row.
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xFF444444), 0.0f, 0.0f,
                                             juce::Colour (0xFF333333), 0.0f, 36.0f, false));
    g.fillRect (0, 0, W, 36);

    if (W > 0)
    {
        g.setColour (ConsoleColours::outline.withAlpha ((juce::uint8) 153));
        g.fillRect (0, 35, W, 1);
    }

    if (wordmarkBounds.isEmpty())
        return;

    const int x0 = wordmarkBounds.getX();
    const juce::String name ("Zorv Console");
    g.setFont (juce::Font (20.0f, juce::Font::bold));
    g.setColour (ConsoleColours::gold);
    // The first letter gets a 12-pixel box and the rest a 120-pixel box, which together make the
    // 132-pixel wordmark width.
    g.drawText (name.substring (0, 1), x0, 0, 12, 36, juce::Justification::centredRight);
    g.setColour (ConsoleColours::textBright);
    g.drawText (name.substring (1), x0 + 12, 0, 120, 36, juce::Justification::centredLeft);
}

//==============================================================================
namespace
{
    // Returns the display holding the editor's screen bounds, otherwise the primary display, or
    // null when none is known.
    const juce::Displays::Display* displayOf (const juce::Component& c)
    {
        const auto& displays = juce::Desktop::getInstance().getDisplays();

        if (displays.displays.isEmpty())
            return nullptr;

        if (auto* d = displays.getDisplayForRect (c.getScreenBounds()))
            return d;

        return displays.getPrimaryDisplay();
    }

    /** On-screen size over own size per axis: the display's scale where a
        size is 0, 1 where that is not positive either. */
    juce::Point<double> screenRatio (const juce::Component& c, const juce::Displays::Display& display)
    {
        // For example, an editor 1000 pixels wide with screen bounds 1500 wide gives 1.5; a zero
        // width falls back to the display's scale.
        const auto screen = c.getScreenBounds();
        const auto fallback = display.scale > 0.0 ? display.scale : 1.0;
        const auto rx = c.getWidth() > 0 && screen.getWidth() > 0 ? (double) screen.getWidth() / c.getWidth() : fallback;
        const auto ry = c.getHeight() > 0 && screen.getHeight() > 0 ? (double) screen.getHeight() / c.getHeight() : fallback;
        return { rx > 0.0 ? rx : 1.0, ry > 0.0 ? ry : 1.0 };
    }
}

float ConsoleEditor::clampScaleToDisplay (float scale, const juce::Displays::Display* display)
{
    if (display == nullptr)
        return scale;

    const auto area = display->userArea;
    // The scale is capped so that a 960×720 editor fits in 95% of the user area, with a floor of
    // 0.5. For example, a 1920×1080 area caps at min(1.9, 1.425), so a requested 2.0 becomes
    // 1.425.
    return juce::jmax (0.5f, juce::jmin (scale, 0.95f * (float) area.getWidth() / 960.0f,
                                         0.95f * (float) area.getHeight() / 720.0f));
}

juce::Point<int> ConsoleEditor::minimumSizeFor (juce::Rectangle<int> userArea)
{
    // 90% of the area, held to 480..960 by 360..720. For example, 1280×800 gives 1152×720, held to
    // 960×720.
    return { juce::jlimit (480, 960, (int) (0.9 * userArea.getWidth())),
             juce::jlimit (360, 720, (int) (0.9 * userArea.getHeight())) };
}

juce::Point<int> ConsoleEditor::fittedSize (juce::Point<int> current, juce::Point<int> screenTopLeft,
                                            juce::Rectangle<int> userArea)
{
    // Shrinks the size so that a 6-pixel margin is left at the user area's right and bottom edges,
    // but never below 480×360, even when the area is smaller.
    return { juce::jmax (480, juce::jmin (current.x, userArea.getRight() - screenTopLeft.x - 6)),
             juce::jmax (360, juce::jmin (current.y, userArea.getBottom() - screenTopLeft.y - 6)) };
}

void ConsoleEditor::setScaleFactor (float newScale)
{
    const auto scale = clampScaleToDisplay (newScale, displayOf (*this));
    juce::AudioProcessorEditor::setScaleFactor (scale);

    // After a scale change the layout is redone and windowFitted is cleared.
    if (secondStageDone)
    {
        resized();
        windowFitted = false;
    }
}

void ConsoleEditor::applyResizeLimits()
{
    // Used when no display is known.
    juce::Point<int> minimum { 960, 720 };

    if (auto* display = displayOf (*this))
    {
        const auto ratio = screenRatio (*this, *display);
        const auto area = display->userArea;
        // The user area is converted to editor units before the minimum is taken. For example,
        // 2560×1440 at a ratio of 2 gives 1280×720, so the minimum is 960×648.
        minimum = minimumSizeFor ({ (int) (area.getWidth() / ratio.x), (int) (area.getHeight() / ratio.y) });
    }

    // The editor never installs a constrainer of its own: the framework's
    // default one takes the limits, and the corner resizer stays attached.
    setResizable (true, true);
    setResizeLimits (juce::jmax (0, minimum.x), juce::jmax (0, minimum.y),
                     juce::jmax (minimum.x, 2560), juce::jmax (minimum.y, 2000));
}

void ConsoleEditor::fitToDisplay()
{
    auto* display = displayOf (*this);

    if (display == nullptr)
        return;

    const auto ratio = screenRatio (*this, *display);
    const auto screen = getScreenPosition();
    const auto area = display->userArea;
    // This is the room from the editor's top-left corner to the user area's bottom-right corner,
    // in editor units, so fittedSize gets a zero origin and its 6-pixel margin is in editor units
    // too.
    const juce::Rectangle<int> areaInEditorUnits { 0, 0, (int) ((area.getRight() - screen.x) / ratio.x),
                                                   (int) ((area.getBottom() - screen.y) / ratio.y) };
    const auto size = fittedSize ({ getWidth(), getHeight() }, {}, areaInEditorUnits);

    // setSize is called only when the size changes, so an already fitting window gets no extra
    // resized pass.
    if (size.x != getWidth() || size.y != getHeight())
        setSize (size.x, size.y);
}

//==============================================================================
void ConsoleEditor::warmStripImage (int stripIndex)
{
    // The warm-up walks strips 0..31 one at a time; index 32 or any out-of-range index ends the
    // chain.
    if (stripIndex < 0 || stripIndex >= 32)
        return;

    auto& strip = channelStrips[(size_t) stripIndex];

    // A strip with no size is skipped, but the chain still moves on to the next strip.
    if (strip.getWidth() > 0 && strip.getHeight() > 0)
    {
        auto scale = 1.0f;

        if (auto* peer = getPeer())
            if (peer->getPlatformScaleFactor() > 0.0)
                scale = (float) peer->getPlatformScaleFactor();

        // The throwaway image matches the platform scale. For example, a 108-pixel strip at 1.5
        // gives 162 pixels.
        juce::Image image (juce::Image::RGB, juce::roundToInt ((float) strip.getWidth() * scale),
                           juce::roundToInt ((float) strip.getHeight() * scale), true, juce::NativeImageType());
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        strip.paintEntireComponent (g, true);
    }

    // The next strip is queued 30 ms later on delayedCalls, which the destructor cancels.
    delayedCalls.callAfterDelay (30, [this, stripIndex] { warmStripImage (stripIndex + 1); });
}
