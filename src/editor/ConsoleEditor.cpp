#include "ConsoleEditor.h"

#include "../engine/ConsoleProcessor.h"

void ConsoleEditor::registerFactory()
{
    ConsoleProcessor::editorFactory = [] (ConsoleProcessor& engine) -> juce::AudioProcessorEditor*
    {
        return new ConsoleEditor (engine);
    };
}

ConsoleEditor::ConsoleEditor (ConsoleProcessor& e)
    : juce::AudioProcessorEditor (e), engine (e)
{
    setOpaque (true);
    setSize (defaultWidth, defaultHeight);

    juce::Component::SafePointer<ConsoleEditor> safe (this);
    juce::MessageManager::callAsync ([safe]
    {
        if (safe != nullptr)
            safe->buildAndWireUi();
    });
}

ConsoleEditor::~ConsoleEditor() = default;

void ConsoleEditor::buildAndWireUi()
{
    if (wired)
        return;

    wired = true;
    resized();

    if (onFirstShow)
        onFirstShow();
}

void ConsoleEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF1A1A1A));

    auto area = getLocalBounds();
    g.setColour (juce::Colour (0xFFC8C0A8));
    g.setFont (juce::Font (34.0f, juce::Font::bold));
    g.drawText (engine.getName(), area.removeFromTop (area.getHeight() / 2 + 20), juce::Justification::centredBottom);

    g.setColour (juce::Colour (0xFFA3814B));
    g.setFont (juce::Font (15.0f));
    g.drawText ("Console serial " + juce::String::toHexString ((juce::int64) engine.consoleUnit.serial)
                                        .toUpperCase().paddedLeft ('0', 16),
                area.removeFromTop (30), juce::Justification::centred);
}

void ConsoleEditor::resized()
{
}
