/*
 * Shows a toggle button whose label follows its toggle state. The constructor makes clicks flip
 * the state and sets the off and on colours; each paint sets the label to match the state before
 * the base class draws it.
 */
#include "BypassButton.h"

#include "ConsoleColours.h"

BypassButton::BypassButton()
    : juce::TextButton ("ON")
{
    setClickingTogglesState (true);
    setColour (juce::TextButton::buttonColourId, ConsoleColours::control);
    setColour (juce::TextButton::buttonOnColourId, ConsoleColours::red);
    setColour (juce::TextButton::textColourOffId, ConsoleColours::gold);
    setColour (juce::TextButton::textColourOnId, ConsoleColours::textBright);
}

void BypassButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const juce::String wanted (getToggleState() ? "OFF" : "ON");

    if (getButtonText() != wanted)
        setButtonText (wanted);

    juce::TextButton::paintButton (g, highlighted, down);
}
