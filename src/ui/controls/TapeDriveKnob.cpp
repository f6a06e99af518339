/*
 * Draws the tape panel's drive knob with the shared console knob routine and gives it the console
 * value box that passes the wheel on. The knob installs its own look when built and removes it in
 * its destructor.
 */
#include "TapeDriveKnob.h"

#include "VintageLookAndFeel.h"

void TapeDriveLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float pos,
                                             float startAngle, float endAngle, juce::Slider&)
{
    const auto cx = (float) x + (float) width * 0.5f;
    const auto cy = (float) y + (float) height * 0.5f;
    // Example: a 60 × 70 slider area gives R = 25.
    const auto R = (float) juce::jmin (width, height) * 0.5f - 5.0f;

    VintageLookAndFeel::drawKnob (g, cx, cy, R, startAngle + pos * (endAngle - startAngle), startAngle, endAngle,
                                  false, false);
}

juce::Label* TapeDriveLookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    return VintageLookAndFeel::wheelPassingValueBox (std::unique_ptr<juce::Label> (LookAndFeel_V4::createSliderTextBox (slider)));
}

TapeDriveKnob::TapeDriveKnob()
{
    setLookAndFeel (&look);
    setTextBoxStyle (juce::Slider::TextBoxBelow, false, 44, 13);
    setMouseDragSensitivity (500);
}

TapeDriveKnob::~TapeDriveKnob()
{
    // The look goes after the knob has let go of it.
    setLookAndFeel (nullptr);
}
