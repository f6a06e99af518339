/*
 * Builds and drives the enlarged focus view: the channel, bus and master strips live hidden inside
 * a scrolling content component, and an aux-return strip is created on demand for the index asked
 * for. showStrip records the kind and index, hides every strip, binds and shows the requested one,
 * then calls resized so the content height suits that strip. refreshFromProcessor and
 * refreshAutomationIndicators later push engine state into whichever strip is shown. Strip
 * callbacks are rewired to the panel's own std::function members, and nothing can be shown until
 * setProcessor has been called.
 */
#include "FocusPanelComponent.h"

#include "ui/controls/ConsoleColours.h"

#include "console/ConsoleSurface.h"

FocusPanelComponent::FocusPanelComponent()
{
    setOpaque (true);
    // Passing false means the viewport does not delete content; content is a member and outlives
    // the viewport's use of it.
    viewport.setViewedComponent (&content, false);
    viewport.setScrollBarsShown (true, false);
    viewport.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xFF4A4E5C));
    viewport.getVerticalScrollBar().setColour (juce::ScrollBar::trackColourId, juce::Colour (0xFF161618));
    addAndMakeVisible (viewport);

    // Added hidden; showStrip makes at most one of them visible at a time.
    for (auto* strip : std::initializer_list<juce::Component*> { &channelStrip, &busStrip, &masterStrip })
        content.addChildComponent (strip);

    channelStrip.enableFocusLayout();
    busStrip.enableFocusLayout();
    masterStrip.enableFocusLayout();

    // whileShown reads shownKind when the callback fires, not when it is wired, so an event from a
    // strip that has since lost the focus is dropped.
    const auto whileShown = [this] (int kind) { return shownKind == kind; };

    channelStrip.onInsertSlotClicked = [this, whileShown] (int c, int k) { if (whileShown (channel) && onChannelSlotClicked) onChannelSlotClicked (c, k); };
    channelStrip.onInsertSlotMenu = [this, whileShown] (int c, int k) { if (whileShown (channel) && onChannelSlotMenu) onChannelSlotMenu (c, k); };
    channelStrip.onColourClicked = [this, whileShown] (int c) { if (whileShown (channel) && onChannelColourClicked) onChannelColourClicked (c); };
    channelStrip.onInsertLinkToggled = [this, whileShown] (int c) { if (whileShown (channel) && onChannelInsertLinkToggled) onChannelInsertLinkToggled (c); };
    channelStrip.onStereoLinkChanged = [this, whileShown] (int p, bool on) { if (whileShown (channel) && onChannelStereoLinkChanged) onChannelStereoLinkChanged (p, on); };
    channelStrip.onVisibleSlotCountChanged = [this, whileShown] (int c, int n) { if (whileShown (channel) && onChannelSlotCountChanged) onChannelSlotCountChanged (c, n); };
    // The bus and master insert-slot callbacks skip the whileShown check and always forward.
    busStrip.onInsertSlotClicked = [this] (int b, int k) { if (onBusSlotClicked) onBusSlotClicked (b, k); };
    busStrip.onInsertSlotMenu = [this] (int b, int k) { if (onBusSlotMenu) onBusSlotMenu (b, k); };
    busStrip.onColourClicked = [this, whileShown] (int b) { if (whileShown (bus) && onBusColourClicked) onBusColourClicked (b); };
    busStrip.onTapeButton = [this, whileShown] { if (whileShown (bus) && onTapeButton) onTapeButton(); };
    masterStrip.onInsertSlotClicked = [this] (int, int k) { if (onMasterSlotClicked) onMasterSlotClicked (k); };
    masterStrip.onInsertSlotMenu = [this] (int, int k) { if (onMasterSlotMenu) onMasterSlotMenu (k); };

    // Wires touch, insert moves, mute/solo/arm-all and route changes on every strip to the panel's
    // callbacks.
    for (auto* strip : std::initializer_list<StripComponentBase*> { &channelStrip, &busStrip, &masterStrip })
        forwardCommon (*strip);

    // These must come after forwardCommon, which would otherwise set them again; with them
    // cleared, solo-all and arm-all from the master strip do nothing here.
    masterStrip.onSoloAll = nullptr;
    masterStrip.onArmAll = nullptr;
}

FocusPanelComponent::~FocusPanelComponent()
{
    returnStrip.reset();
}

void FocusPanelComponent::forwardCommon (StripComponentBase& strip)
{
    // Each lambda tests the panel's callback when it fires, so the editor may assign the callbacks
    // at any time after construction.
    strip.onTouch = [this] (const juce::String& id, bool started) { if (onTouch) onTouch (id, started); };
    strip.onInsertMove = [this] (InsertLocationType st, int ss, int sk, InsertLocationType dt, int ds, int dk, bool copy)
    {
        if (onInsertMove) onInsertMove (st, ss, sk, dt, ds, dk, copy);
    };
    strip.onMuteAll = [this] (bool on) { if (onMuteAll) onMuteAll (on); };
    strip.onSoloAll = [this] (bool on) { if (onSoloAll) onSoloAll (on); };
    strip.onArmAll = [this] (bool on) { if (onArmAll) onArmAll (on); };
    strip.onRouteChanged = [this] { if (onRouteChanged) onRouteChanged(); };
}

void FocusPanelComponent::setProcessor (ConsoleProcessor& engine)
{
    processor = &engine;
    // The lambda holds the engine by reference, so the engine must outlive the master strip's
    // meter callback; each click wraps it in a new ConsoleSurface to toggle VU mode.
    masterStrip.setOnMeterClicked ([&engine] { ConsoleSurface (engine).toggleVuMode(); });
}

void FocusPanelComponent::showStrip (int kind, int index)
{
    // Kind and index are recorded even when nothing can be shown, so a later refresh knows the
    // request.
    shownKind = kind;
    shownIndex = index;
    channelStrip.setVisible (false);
    busStrip.setVisible (false);
    masterStrip.setVisible (false);

    if (returnStrip != nullptr)
        returnStrip->setVisible (false);

    // Without a processor every strip stays hidden and the panel only repaints.
    if (processor == nullptr)
    {
        repaint();
        return;
    }

    // A negative index or kind none falls through every branch, leaving the panel empty; showStrip
    // (channel, -1) shows nothing.
    if (kind == channel && index >= 0)
    {
        channelStrip.bindToProcessor (index, *processor);
        // std::exchange clears the selection flag and returns its old value, so the strip repaints
        // only if it had been drawn selected; the focused copy never shows a selection.
        if (std::exchange (channelStrip.selected, false))
            channelStrip.repaint();
        channelStrip.setVisible (true);
        // Refreshing at once fills the strip with current values rather than waiting for the next
        // refresh call.
        refreshFromProcessor();
    }
    else if (kind == bus && index >= 0)
    {
        busStrip.bindToProcessor (index, *processor);
        if (std::exchange (busStrip.selected, false))
            busStrip.repaint();
        busStrip.setVisible (true);
        refreshFromProcessor();
    }
    else if (kind == auxReturn && index >= 0)
    {
        // The return strip is rebuilt only when the index changes; asking again for the same
        // return reuses it.
        if (returnStrip == nullptr || returnIndexBuilt != index)
        {
            // Any touch of the old strip still ends: its end holds its own callback.
            returnStrip.reset();
            returnIndexBuilt = index;
            returnStrip = std::make_unique<AuxReturnStripComponent> (index);
            content.addChildComponent (*returnStrip);
            returnStrip->onInsertSlotClicked = [this] (int r, int k) { if (onAuxSlotClicked) onAuxSlotClicked (r, k); };
            returnStrip->onInsertSlotMenu = [this] (int r, int k) { if (onAuxSlotMenu) onAuxSlotMenu (r, k); };
            forwardCommon (*returnStrip);
            returnStrip->onSoloAll = nullptr;
            returnStrip->onArmAll = nullptr;
        }

        // Binding and slot refresh run on every show, whether the strip is new or reused.
        returnStrip->bindToProcessor (*processor);
        returnStrip->refreshInsertSlots();
        returnStrip->setVisible (true);
    }
    else if (kind == master)
    {
        masterStrip.bindToProcessor (*processor);
        if (std::exchange (masterStrip.selected, false))
            masterStrip.repaint();
        masterStrip.setVisible (true);
    }

    // resized must follow the visibility changes, since it picks the content height from whichever
    // strip is visible.
    resized();
    repaint();
}

void FocusPanelComponent::refreshFromProcessor()
{
    if (processor == nullptr)
        return;

    const ConsoleSurface engine (*processor);
    const auto meters = engine.meters();

    if (shownKind == channel && shownIndex >= 0)
    {
        // Indices are clamped to the model's arrays, but the armed state is shown only for an
        // in-range index: shownIndex 40 reads channel 31 yet shows the strip unarmed.
        const int c = juce::jlimit (0, 31, shownIndex);
        const auto& model = engine.model();
        // Channels pair up by halving: channels 4 and 5 share pair 2, linked if either link flag
        // is set.
        const bool pairLinked = model.stereoLink[c / 2] || model.stereoFullLink[c / 2];
        channelStrip.refreshFromProcessor (model.channels[c], pairLinked);   // its insert slots too
        channelStrip.setArmed (shownIndex <= 31 && engine.automation().channelArmed (c));
        // Only the left peak feeds the channel strip's meter.
        channelStrip.setMeterLevel ((float) meters.channelPeakL[c]);
        channelStrip.setTrimMeterLevel ((float) meters.channelTrimPeak[c]);
    }
    else if (shownKind == bus && shownIndex >= 0)
    {
        const int b = juce::jlimit (0, 7, shownIndex);
        busStrip.refreshFromProcessor (engine.model().buses[b]);
        busStrip.setArmed (shownIndex <= 7 && engine.automation().busArmed (b));
        busStrip.setMeterLevels ((float) meters.busPeakL[b], (float) meters.busPeakR[b]);
        busStrip.refreshInsertSlots();
    }
    else if (shownKind == auxReturn && returnStrip != nullptr)
    {
        // The meter index comes from the built return strip, clamped to 0..1.
        const int r = juce::jlimit (0, 1, returnIndexBuilt);
        returnStrip->refreshInsertSlots();
        returnStrip->refreshArmButton();
        returnStrip->setMeterLevels ((float) meters.auxPeakL[r], (float) meters.auxPeakR[r]);
    }
    else if (shownKind == master)
    {
        const bool rms = engine.vuRmsMode();
        // In RMS mode the strip is told 1 and given RMS levels; otherwise 0 and peak levels.
        masterStrip.setMeterRmsMode (rms ? 1 : 0);
        masterStrip.setMeterLevels (rms ? (float) meters.masterRmsL : (float) meters.masterPeakL,
                                    rms ? (float) meters.masterRmsR : (float) meters.masterPeakR);
        masterStrip.refreshInsertSlots();
        masterStrip.setArmed (engine.automation().masterArmed());
    }
}

void FocusPanelComponent::refreshAutomationIndicators (const AutomationSurface& store)
{
    // An aux return has no branch here, so its indicators are left untouched.
    if (shownKind == channel && shownIndex >= 0)
        channelStrip.refreshAutomationIndicators (store);
    else if (shownKind == bus && shownIndex >= 0)
        busStrip.refreshAutomationIndicators (store);
    else if (shownKind == master)
        masterStrip.refreshAutomationIndicators (store);
}

void FocusPanelComponent::paint (juce::Graphics& g)
{
    g.fillAll (ConsoleColours::control.darker (0.15f));
}

void FocusPanelComponent::resized()
{
    viewport.setBounds (getLocalBounds());
    // The content takes the viewport's visible width, so with the horizontal bar off at
    // construction the strips never scroll sideways.
    const int width = viewport.getMaximumVisibleWidth();
    int height = viewport.getMaximumVisibleHeight();

    // Each strip kind has a fixed content height; with none visible, the content just fills the
    // viewport's visible height.
    if (channelStrip.isVisible()) height = 1300;
    else if (busStrip.isVisible()) height = 1350;
    else if (returnStrip != nullptr && returnStrip->isVisible()) height = 900;
    else if (masterStrip.isVisible()) height = 1700;

    content.setSize (width, height);

    // Hidden strips are sized too, so one shown later already has its bounds.
    for (auto* strip : std::initializer_list<juce::Component*> { &channelStrip, &busStrip, &masterStrip })
        strip->setBounds (0, 0, width, height);

    if (returnStrip != nullptr)
        returnStrip->setBounds (0, 0, width, height);
}
