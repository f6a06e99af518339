// The side panels and the footer strip the editor places: made here, in one
// place, and told about the editor's state through the few calls below.

#include "ConsoleEditor.h"

#include "../engine/ConsoleProcessor.h"

namespace
{
    /** A titled panel that holds a place in the layout. */
    class PanelPlaceholder : public juce::Component
    {
    public:
        explicit PanelPlaceholder (const juce::String& title)
        {
            setName (title);
            setOpaque (true);
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (ConsoleColours::panel);
            g.setColour (ConsoleColours::outline);
            g.drawRect (getLocalBounds());
            g.setColour (ConsoleColours::gold);
            g.setFont (juce::Font (13.0f, juce::Font::bold));
            g.drawText (getName(), getLocalBounds().removeFromTop (30), juce::Justification::centred);
        }
    };
}

std::unique_ptr<AutomationPanel> ConsoleEditor::createAutomationPanel (ConsoleProcessor&)
{
    return std::make_unique<PanelPlaceholder> ("AUTOMATION");
}

std::unique_ptr<TapePanel> ConsoleEditor::createTapePanel (ConsoleProcessor& engine)
{
    return std::make_unique<TapeMachinePanelComponent> (engine);
}

std::unique_ptr<ArrangementStripPanel> ConsoleEditor::createArrangementStrip (ConsoleProcessor&)
{
    return std::make_unique<PanelPlaceholder> ("ARRANGEMENT");
}

int ConsoleEditor::preferredArrangementHeight() const
{
    return ConsoleEditorLayout::minimumArrangementHeight;
}

void ConsoleEditor::wirePanels()
{
    tapePanel->onChange = [this] { commitBaseMix (false, {}); };
    arrangementController.onArrangementChanged = [this] { arrangementStrip->repaint(); };
    arrangementController.onConsoleStateApplied = [this]
    {
        refreshLinkedPairs();
        repaint();
    };
}

void ConsoleEditor::refreshAutomationPanel()
{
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

void ConsoleEditor::setArrangementPlayhead (double)
{
    arrangementStrip->repaint();
}

void ConsoleEditor::refreshStoreButton()
{
}
