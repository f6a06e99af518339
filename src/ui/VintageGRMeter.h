#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A horizontal gain-reduction meter with a 0..20 dB scale (bus compressor,
    master vari-mu and limiter). The owner writes `target` as a positive
    number of dB; the meter's 33 ms timer moves the shown value. */
class VintageGRMeter : public juce::Component,
                       private juce::Timer
{
public:
    VintageGRMeter();
    ~VintageGRMeter() override;

    /** Gain reduction to approach in dB (positive), clamped by the owner to 0..20. */
    float target = 0.0f;

    /** Shown gain reduction. */
    float value = 0.0f;

    float getLastPaintedValue() const noexcept { return lastPainted; }

    /** "0.0 dB" below 0.05 dB of reduction, else "-7.3 dB". */
    static juce::String readoutText (float reductionDb);

    void timerCallback() override;
    void paint (juce::Graphics&) override;

private:
    float lastPainted = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VintageGRMeter)
};
