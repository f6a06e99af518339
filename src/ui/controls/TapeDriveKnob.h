#pragma once

#include "VintageRotarySlider.h"

/** The look of the tape panel's drive knobs: the console knob centred in the
    whole slider area (no margin), its pointer free to leave the arc, without
    the automation ring or the hub sheen. */
class TapeDriveLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;

    /** The console knobs' value box, which hands the wheel on to the panel. */
    juce::Label* createSliderTextBox (juce::Slider&) override;
};

/** One input-drive knob of the tape panel. Presses behave as on every
    console knob (a drag starts after 3 px, a click changes nothing, a double
    click returns to the double-click value); the text box below is editable
    (44 x 13 px) and the full range takes 500 px of drag. The panel sets the
    range and the value/text rules. */
class TapeDriveKnob : public VintageRotarySlider
{
public:
    TapeDriveKnob();
    ~TapeDriveKnob() override;

private:
    TapeDriveLookAndFeel look;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TapeDriveKnob)
};
