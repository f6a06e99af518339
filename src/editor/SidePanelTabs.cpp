/*
 * Paints the vertical side-panel tabs and runs the red flash for a refused press. flash() loads
 * flashCount and starts the timer, each tick counts it down and repaints, and paint() asks the
 * virtual fillColour and textColour for the current look. The AUTO and TAPE tabs show their lamps
 * only while no flash runs, and otherwise fall back to the base colours.
 */
#include "SidePanelTabs.h"

#include "ui/controls/ConsoleColours.h"

namespace
{
    const juce::Colour flashRed { 0xFFC73232 };
    const juce::Colour tapeBrown { 0xFF8B4513 };
    const juce::Colour autoGreen { 0xFF2A6E2A };
    constexpr juce::uint8 lampAlpha = 166;
}

SidePanelTab::SidePanelTab (juce::String letters, int maximumLines)
    : text (std::move (letters)), lines (maximumLines)
{
}

void SidePanelTab::flash()
{
    flashCount = flashSteps;
    startTimer (flashIntervalMs);
    repaint();
}

juce::Colour SidePanelTab::fillColour() const
{
    // Odd counts draw alpha 217 and even counts 140, so the red alternates bright and dim on each
    // 33 ms step.
    if (flashCount > 0)
        return flashRed.withAlpha ((juce::uint8) ((flashCount % 2) != 0 ? 217 : 140));

    return ConsoleColours::control.brighter (0.1f);
}

juce::Colour SidePanelTab::textColour() const
{
    return ConsoleColours::gold;
}

juce::Colour AutoTabButton::fillColour() const
{
    // The recording lamp is tested first, so it wins over the AUTO ON lamp when both are set.
    if (flashCount <= 0 && recordingLamp)
        return flashRed.withAlpha (lampAlpha);

    if (flashCount <= 0 && autoOnLamp)
        return autoGreen.withAlpha (lampAlpha);

    return SidePanelTab::fillColour();
}

juce::Colour TapeTabButton::fillColour() const
{
    if (flashCount <= 0 && tapeRunningLamp)
        return tapeBrown.withAlpha (lampAlpha);

    return SidePanelTab::fillColour();
}

juce::Colour TapeTabButton::textColour() const
{
    return tapeRunningLamp ? juce::Colour (0xFFFFD700) : SidePanelTab::textColour();
}

void SidePanelTab::mouseDown (const juce::MouseEvent&)
{
    if (onClick)
        onClick();
}

void SidePanelTab::timerCallback()
{
    // The tick that takes the count to 0 repaints in the normal colour, and the tick after that
    // stops the timer.
    if (flashCount > 0)
    {
        --flashCount;
        repaint();
        return;
    }

    stopTimer();
}

void SidePanelTab::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth(), h = (float) getHeight();

    g.setColour (fillColour());
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 4.0f);

    g.setColour (ConsoleColours::outline.withAlpha ((juce::uint8) 153));
    // The half-pixel inset keeps the 1-pixel stroke inside the bounds, and jmax stops the size
    // going negative on a tab under 1 pixel.
    g.drawRoundedRectangle (0.5f, 0.5f, juce::jmax (0.0f, w - 1.0f), juce::jmax (0.0f, h - 1.0f), 4.0f, 1.0f);

    g.setColour (textColour());
    g.setFont (juce::Font (9.0f, juce::Font::bold));
    g.drawFittedText (text, 2, 2, juce::jmax (0, getWidth() - 4),
                      juce::jmax (0, getHeight() - 4), juce::Justification::centred, lines);
}
