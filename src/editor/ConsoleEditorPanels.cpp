// The side panels and the footer strip the editor places: made here, in one
// place, and told about the editor's state through the few calls below.

#include "ConsoleEditor.h"


std::unique_ptr<AutomationPanel> ConsoleEditor::createAutomationPanel (const ConsoleSurface& engine)
{
    auto panel = std::make_unique<AutomationSectionComponent>();
    panel->setAutomation (engine.automation());
    return panel;
}

std::unique_ptr<TapePanel> ConsoleEditor::createTapePanel (ConsoleProcessor& engine)
{
    return std::make_unique<TapeMachinePanelComponent> (engine);
}

std::unique_ptr<ArrangementStripPanel> ConsoleEditor::createArrangementStrip (const ConsoleSurface& engine)
{
    auto strip = std::make_unique<ArrangementStrip>();
    strip->setArrangement (engine.arrangement());
    return strip;
}

int ConsoleEditor::preferredArrangementHeight() const
{
    return arrangementStrip->preferredHeight;
}

void ConsoleEditor::wirePanels()
{
    tapePanel->onChange = [this] { commitBaseMix (false, {}); };
    automationSection->onPassesChanged = [this] { onAutomationPassesChanged(); };

    auto& strip = *arrangementStrip;
    strip.onSeek = [this] (double position) { arrangementController.seekToPosition (position); };
    strip.onSectionSelected = [this] (int index) { arrangementController.selectSection (index); };
    strip.onStore = [this] { arrangementController.storeCurrentSection(); };
    strip.onClear = [this] { arrangementController.clearCurrentSection(); };
    strip.onAddDivider = [this] { arrangementController.addDividerAtPlayhead(); };
    strip.onLoopModeChanged = [this] (int mode) { arrangementController.setArrangementLoopMode (mode); };
    strip.onHeightChanged = [this] (int) { resized(); };

    arrangementController.onArrangementChanged = [this]
    {
        arrangementStrip->updateLockButton();
        arrangementStrip->repaint();
    };
    // A section's text is applied at every section the play head enters:
    // the strips follow it, and the whole console is repainted, only when
    // it moved what they show of the desk (their controls repaint on their
    // own, and every third tick refreshes the strips in view anyway).
    arrangementController.onConsoleStateApplied = [this] (bool deskChanged)
    {
        if (! deskChanged)
            return;

        refreshLinkedPairs();
        repaint();
    };
}

void ConsoleEditor::refreshAutomationPanel()
{
    automationSection->channelCount = surface.model().enabledChannels;
    automationSection->updateStatus();
}

void ConsoleEditor::onAutomationPassesChanged()
{
    refreshAutomationIndicators();
}

void ConsoleEditor::tapePanelFullyOpenChanged()
{
    tapePanel->fullyOpen = tapePanelFullyOpen;
    tapePanel->resized();
    tapePanel->repaint();
}

void ConsoleEditor::setArrangementPlayhead (double fraction)
{
    auto& strip = *arrangementStrip;
    const int oldX = strip.xOfPosition (strip.playhead);
    strip.playhead = fraction;
    const int newX = strip.xOfPosition (fraction);

    // Only the columns the play head leaves and enters are drawn again.
    if (newX != oldX)
    {
        strip.repaint (juce::jmin (oldX, newX) - 2, 0, std::abs (newX - oldX) + 5, strip.getHeight());
    }
}

void ConsoleEditor::refreshStoreButton()
{
    auto& strip = *arrangementStrip;
    const int state = arrangementController.storeButtonState();

    if (state != strip.storeButtonState)
    {
        strip.storeButtonState = state;
        strip.storeButton.setEnabled (state != 0);
        const juce::Colour colours[] { juce::Colour (0xFF1A1A1A), juce::Colour (0xFFA3814B), juce::Colour (0xFF363636) };
        strip.storeButton.setColour (juce::TextButton::buttonColourId, colours[juce::jlimit (0, 2, state)]);
        strip.storeButton.setColour (juce::TextButton::textColourOffId,
                                     state == 0 ? juce::Colour (0xFF8A8878) : juce::Colour (0xFFC8C0A8));
        strip.storeButton.repaint();
    }

    strip.updateLockButton();
}
