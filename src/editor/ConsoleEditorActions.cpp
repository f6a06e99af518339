// Editor-wide actions: mute, solo and arm everything, pair links, the focus,
// the meter mode, the channel count, the side panels, and the editor's own
// wheel, scroll-bar, key and fault-label handling.

#include "ConsoleEditor.h"

#include "engine/ParameterIds.h"
#include "engine/DiagnosticsEvents.h"

namespace
{
    void setParameterIfPresent (const ConsoleSurface& surface, const juce::String& id, bool on)
    {
        if (auto* parameter = surface.parameter (id))
        {
            parameter->setValue (on ? 1.0f : 0.0f);
            parameter->sendValueChangedMessageToListeners (on ? 1.0f : 0.0f);
        }
    }
}

// Logs the toggle as GLOBAL_TOGGLE with 0 as its second argument (solo logs 1, arm logs 2), then
// writes the 45 mute ids: 32 channels, 8 buses, both aux returns and the master. Any id whose lane
// has a value at the current transport time is skipped, so an automated mute keeps following its
// lane; with only channel 3's mute automated, 44 of the 45 are written.
void ConsoleEditor::setAllMute (bool on)
{
    surface.logEvent (GLOBAL_TOGGLE, 0, on ? 1 : 0, 0.0f);

    juce::StringArray ids;

    for (int i = 0; i < 32; ++i)
        ids.add (ParameterIds::channel (i) + "mute");

    for (int j = 0; j < 8; ++j)
        ids.add (ParameterIds::bus (j) + "mute");

    ids.add ("aux1_mute");
    ids.add ("aux2_mute");
    ids.add ("master_mute");

    const auto automation = surface.automation();
    const AutomationSurface::ApplyingScope applying (automation);
    // The time is read once, so every lookup below is made against the same instant.
    const auto t = surface.transport().timeSeconds;

    for (const auto& id : ids)
    {
        // Each lookup holds the store's lock, the parameter write does not
        // (its listeners take it again).
        float value = 0.0f;

        // Only whether a value exists matters here; the value it fills in is not used.
        if (! automation.automatedValueAt (id, t, value))
            setParameterIfPresent (surface, id, on);
    }
}

// Writes all 32 channel and 8 bus solos under the same applying scope as mute, with no automation
// check, and leaves the aux returns and master alone.
void ConsoleEditor::setAllSolo (bool on)
{
    surface.logEvent (GLOBAL_TOGGLE, 1, on ? 1 : 0, 0.0f);
    const AutomationSurface::ApplyingScope applying (surface.automation());

    for (int i = 0; i < 32; ++i)
        setParameterIfPresent (surface, ParameterIds::channel (i) + "solo", on);

    for (int j = 0; j < 8; ++j)
        setParameterIfPresent (surface, ParameterIds::bus (j) + "solo", on);
}

void ConsoleEditor::toggleBusesToTape()
{
    const auto& tape = surface.model().tapeSystem;
    // Turns the bus-to-tape routing off only when tape is enabled and in routing mode 2, and on in
    // every other state; the result is then committed to the base mix.
    surface.setBusToTape (! (tape.enabled && tape.routingMode == 2));
    commitBaseMix (false, {});
}

// Arms or disarms every channel and bus in the automation store and on its strip in the same loop,
// so the two never disagree; all 32 channels are set whatever the enabled channel count.
void ConsoleEditor::setAllArmed (bool on)
{
    surface.logEvent (GLOBAL_TOGGLE, 2, on ? 1 : 0, 0.0f);
    auto automation = surface.automation();

    for (int i = 0; i < 32; ++i)
    {
        automation.setChannelArmed (i, on);
        channelStrips[(size_t) i].setArmed (on);
    }

    for (int j = 0; j < 8; ++j)
    {
        automation.setBusArmed (j, on);
        busSection.strips[(size_t) j].setArmed (on);
    }
}

void ConsoleEditor::toggleChannelPairLink (int channel)
{
    // Two channels share a pair: channel 5 gives pair 2. Because -1 / 2 truncates to 0, the check
    // on channel itself is what keeps negative channels out.
    const int pair = channel / 2;

    if (channel >= 0 && pair >= 0 && pair < 16)
    {
        const auto& model = surface.model();
        // A pair counts as linked if either link flag is set, so a full-linked pair is unlinked
        // here rather than relinked.
        surface.setPairLinked (pair, ! (model.stereoLink[pair] || model.stereoFullLink[pair]));
    }

    // The refresh, repaint and base-mix commit run even when the channel was out of range.
    refreshLinkedPairs();
    repaint();
    commitBaseMix (false, {});
}

//==============================================================================
void ConsoleEditor::selectChannelFocus (int channel)
{
    focusKind = FocusKind::channel;
    focusIndex = channel;

    for (auto& strip : channelStrips)
    {
        // Only strips whose selection actually changes are repainted, not all 32.
        const bool selected = strip.getChannelIndex() == channel;

        if (strip.selected != selected)
        {
            strip.selected = selected;
            strip.repaint();
        }
    }

    for (auto& strip : busSection.strips)
        strip.selected = false;

    busSection.repaint();
    masterSection.selected = false;
    masterSection.repaint();

    focusPanel.showStrip (FocusPanelComponent::channel, channel);

    // The insert slot count is copied only when the panel really shows this channel and the index
    // is within the 32 strips, which guards the channelStrips lookup.
    if (focusPanel.getShownKind() == FocusPanelComponent::channel && focusPanel.getShownIndex() == channel
        && channel >= 0 && channel < 32)
        focusPanel.channelStrip.setVisibleInsertSlotCount (channelStrips[(size_t) channel].getVisibleInsertSlotCount());

    refreshFocusPanelQuietly();
    repaint();
}

void ConsoleEditor::selectBusFocus (int bus)
{
    focusKind = FocusKind::bus;
    focusIndex = bus;

    for (auto& strip : channelStrips)
        strip.selected = false;

    // The bus section sets its own strips' selection here, in place of the clearing loop the other
    // focus methods run.
    busSection.setSelectedBus (bus);
    masterSection.selected = false;
    focusPanel.showStrip (FocusPanelComponent::bus, bus);
    repaint();
}

void ConsoleEditor::selectAuxFocus (int aux)
{
    focusKind = FocusKind::aux;
    focusIndex = aux;

    for (auto& strip : channelStrips)
        strip.selected = false;

    for (auto& strip : busSection.strips)
        strip.selected = false;

    busSection.repaint();
    masterSection.selected = false;
    focusPanel.showStrip (FocusPanelComponent::auxReturn, aux);
    repaint();
}

void ConsoleEditor::selectMasterFocus()
{
    focusKind = FocusKind::master;
    // The master has no index, so focus is recorded as -1.
    focusIndex = -1;

    for (auto& strip : channelStrips)
        strip.selected = false;

    for (auto& strip : busSection.strips)
        strip.selected = false;

    busSection.repaint();
    masterSection.selected = true;
    focusPanel.showStrip (FocusPanelComponent::master, -1);
    repaint();
}

void ConsoleEditor::refreshFocusPanelQuietly()
{
    // The panel refresh runs inside the applying scope, as the bulk writes above do.
    const AutomationSurface::ApplyingScope applying (surface.automation());
    focusPanel.refreshFromProcessor();
}

void ConsoleEditor::toggleMeterMode()
{
    surface.toggleVuMode();
}

//==============================================================================
int ConsoleEditor::nextChannelCount (int liveCount) noexcept
{
    // Cycles 8, 16, 24, 32, then back to 8. Counts between steps go to the next step up: 10 gives
    // 24, 20 gives 32, and anything from 25 up gives 8. Zero or negative gives 16.
    return liveCount <= 8 ? 16 : liveCount <= 16 ? 24 : liveCount < 25 ? 32 : 8;
}

void ConsoleEditor::cycleChannelCount()
{
    const int oldCount = surface.model().enabledChannels;
    const int newCount = nextChannelCount (oldCount);
    // Logs the new count before the old one.
    surface.logEvent (CHANNEL_COUNT, newCount, oldCount, 0.0f);

    // No tick may see a count half applied.
    stopTimer();

    // The count is applied later on the message thread; the safe pointer drops the call if the
    // editor has been deleted by then. The timer stays stopped until applyChannelCount restarts
    // it.
    juce::Component::SafePointer<ConsoleEditor> safe (this);
    juce::MessageManager::callAsync ([safe, newCount, oldCount]
    {
        if (safe != nullptr)
            safe->applyChannelCount (newCount, oldCount);
    });
}

void ConsoleEditor::applyChannelCount (int newCount, int oldCount)
{
    auto automation = surface.automation();
    // All-armed is judged over the old count only; a channel index above 31 makes it false. With
    // an old count of 0 the loop is empty, so it stays true.
    bool allArmed = true;

    for (int i = 0; i < oldCount; ++i)
        allArmed = allArmed && i <= 31 && automation.channelArmed (i);

    surface.setEnabledChannelCount (newCount);
    channelCountButton.setButtonText (juce::String (newCount) + " Ch");

    // When every old channel was armed, the channels that are added are armed too: going from 8 to
    // 16 arms 8 to 15. When the count shrinks, the loop body never runs.
    if (allArmed)
    {
        for (int j = juce::jmax (0, oldCount); j < newCount && j <= 31; ++j)
        {
            automation.setChannelArmed (j, true);
            channelStrips[(size_t) j].setArmed (true);
        }
    }

    // A focused channel that is no longer shown moves to the last one shown: at 8 channels, focus
    // on channel 20 becomes channel 7.
    if (focusKind == FocusKind::channel && focusIndex >= newCount)
        selectChannelFocus (newCount - 1);

    resized();
    repaint();

    // The timer restarts only for a positive rate, for example 30 Hz gives 1000 / 30 = 33 ms.
    if (refreshRateHz > 0)
        startTimer (1000 / refreshRateHz);
}

//==============================================================================
bool ConsoleEditor::mayOpen (SidePanel panel) const noexcept
{
    // Bus, aux and tape exclude one another. Automation is blocked only by tape, so automation and
    // bus can be open together. A value outside the four cases gives false.
    switch (panel)
    {
        case SidePanel::bus:        return ! (auxPanelOpen || tapePanelOpen);
        case SidePanel::aux:        return ! (busPanelOpen || tapePanelOpen);
        case SidePanel::automation: return ! tapePanelOpen;
        case SidePanel::tape:       return ! (busPanelOpen || auxPanelOpen || autoPanelOpen);
    }

    return false;
}

namespace
{
    // Closing is always allowed. Opening needs the panel's permission, and a refused open flashes
    // the tab instead. The tab is repainted either way.
    void togglePanel (bool& open, bool allowed, SidePanelTab& tab)
    {
        if (open || allowed)
            open = ! open;
        else
            tab.flash();

        tab.repaint();
    }
}

void ConsoleEditor::toggleBusPanel()        { togglePanel (busPanelOpen, mayOpen (SidePanel::bus), busTab); }
void ConsoleEditor::toggleAuxPanel()        { togglePanel (auxPanelOpen, mayOpen (SidePanel::aux), auxTab); }
void ConsoleEditor::toggleAutomationPanel() { togglePanel (autoPanelOpen, mayOpen (SidePanel::automation), autoTab); }
void ConsoleEditor::toggleTapePanel()       { togglePanel (tapePanelOpen, mayOpen (SidePanel::tape), tapeTab); }

//==============================================================================
int ConsoleEditor::takeWholePixels (float& remainder, float deltaPixels) noexcept
{
    // Fractions carry between wheel events: 0.3 then 0.3 gives 0 pixels (remainder 0.3), then
    // round(0.6) = 1 with a remainder of -0.4.
    remainder += deltaPixels;
    const auto whole = (int) std::lround (remainder);   // halves away from zero
    remainder -= (float) whole;
    return whole;
}

void ConsoleEditor::wheelScroll (juce::Viewport& viewport, juce::ScrollBar& bar, float& remainder, float delta, bool vertical)
{
    // The delta goes into the remainder before the null check, so it is kept even when there is no
    // content to move.
    const int move = takeWholePixels (remainder, delta);
    auto* content = viewport.getViewedComponent();

    if (content == nullptr)
        return;

    if (vertical)
    {
        const int maxY = juce::jmax (0, content->getHeight() - viewport.getViewHeight());
        const int y = juce::jlimit (0, maxY, viewport.getViewPositionY() + move);
        viewport.setViewPosition (viewport.getViewPositionX(), y);
        // The bar is updated without notification, so scrollBarMoved does not set the view
        // position a second time.
        bar.setCurrentRange (bar.getRangeLimit().constrainRange ({ (double) y, (double) (y + viewport.getViewHeight()) }),
                             juce::dontSendNotification);
    }
    else
    {
        const int maxX = juce::jmax (0, content->getWidth() - viewport.getViewWidth());
        const int x = juce::jlimit (0, maxX, viewport.getViewPositionX() + move);
        viewport.setViewPosition (x, viewport.getViewPositionY());
        bar.setCurrentRange (bar.getRangeLimit().constrainRange ({ (double) x, (double) (x + viewport.getViewWidth()) }),
                             juce::dontSendNotification);
    }
}

void ConsoleEditor::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const auto position = e.getEventRelativeTo (this).getPosition();
    // Non-smooth wheels take larger steps. deltaY is negated so that a positive deltaY moves the
    // view toward the top.
    const float step = wheel.isSmooth ? 250.0f : 900.0f;

    // The master area is tested first. Positions outside both viewports go to the base class.
    if (masterViewport.getBounds().contains (position))
    {
        wheelScroll (masterViewport, masterScrollBar, masterScrollRemainderY, -step * wheel.deltaY, true);
        return;
    }

    if (stripViewport.getBounds().contains (position))
    {
        // In the strip area, shift scrolls vertically. Otherwise the strips scroll sideways, and a
        // plain vertical wheel feeds the sideways move through deltaX - deltaY.
        if (e.mods.isShiftDown())
            wheelScroll (stripViewport, stripVScrollBar, stripScrollRemainderY, -step * wheel.deltaY, true);
        else
            wheelScroll (stripViewport, stripHScrollBar, stripScrollRemainderX, step * (wheel.deltaX - wheel.deltaY), false);

        return;
    }

    juce::Component::mouseWheelMove (e, wheel);
}

void ConsoleEditor::scrollBarMoved (juce::ScrollBar* bar, double newRangeStart)
{
    // The master bar only moves its view vertically, with x fixed at 0.
    const int s = juce::roundToInt (newRangeStart);

    if (bar == &stripVScrollBar)
        stripViewport.setViewPosition (stripViewport.getViewPositionX(), s);
    else if (bar == &stripHScrollBar)
        stripViewport.setViewPosition (s, stripViewport.getViewPositionY());
    else if (bar == &masterScrollBar)
        masterViewport.setViewPosition (0, s);
}

void ConsoleEditor::toggleTransport()
{
    if (surface.transport().playing)
        surface.stopTransport();
    else
        transportBar.startPlayback();
}

bool ConsoleEditor::keyPressed (const juce::KeyPress& key)
{
    // Keys other than a plain space bar return false, so they stay free for other handlers.
    if (! isPlainSpaceBar (key))
        return false;

    toggleTransport();
    return true;
}

void ConsoleEditor::globalFocusChanged (juce::Component* focusedComponent)
{
    // Only while this window is the active one: a focus lost to another
    // application stays lost.
    if (focusedComponent == nullptr && isShowing())
        if (auto* peer = getPeer(); peer != nullptr && peer->isFocused())
            grabKeyboardFocus();
}

void ConsoleEditor::listenForSpaceBar (juce::Component& window)
{
    // Removing before adding means repeated calls leave a single registration.
    window.removeKeyListener (&spaceBarListener);
    window.addKeyListener (&spaceBarListener);
}

void ConsoleEditor::mouseDown (const juce::MouseEvent& e)
{
    // Only a click on the fault label counts. That click resets the engine and hides the label.
    if (e.eventComponent != &faultLabel)
        return;

    surface.resetEngine();
    faultLabel.setVisible (false);
}

void ConsoleEditor::showHelpWindow()
{
    helpWindow.showHelpWindow (this);

    // The help window may not exist after the call. When it does, the space bar is hooked there
    // too, so the transport toggles while help has focus.
    if (auto* window = helpWindow.getWindow())
        listenForSpaceBar (*window);
}

void ConsoleEditor::dropInsert (InsertLocationType sourceKind, int sourceStrip, int sourceSlot,
                                InsertLocationType destinationKind, int destinationStrip, int destinationSlot, bool copy)
{
    // Folded onto linked pairs, logged, checked against locked automation,
    // then the windows close and the engine copies or moves.
    insertDrops.dropInsert (sourceKind, sourceStrip, sourceSlot, destinationKind, destinationStrip, destinationSlot, copy);
}
