#pragma once

#include "MeterClock.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

/** A horizontal gain-reduction meter with a 0..20 dB scale (bus compressor,
    master vari-mu and limiter). The owner writes `target` as a positive
    number of dB; the meters' shared 33 ms clock moves the shown value and,
    while showing, repaints a move past 0.3 dB and its coming to rest. */
class VintageGRMeter : public juce::Component,
                       private MeterClock::Client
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

    /** Where the scale and the readout go at a size. The readout shares the
        row of the scale labels at its right end; a label whose text would
        meet the widest readout ("-20.0 dB") is left out (its tick stays), so
        the two never collide whatever the reduction shown. */
    struct ScaleLayout
    {
        struct Label
        {
            int value = 0;
            bool major = false;
            bool shown = false;
            juce::Rectangle<float> box, text;   // the drawing box and the text's own extent
        };

        float barWidth = 0.0f, barHeight = 0.0f, tickTop = 0.0f;
        juce::Rectangle<float> readout;         // the readout's box, text right-aligned in it
        juce::Rectangle<float> readoutText;     // the widest readout's extent
        std::vector<Label> labels;
    };

    static ScaleLayout scaleLayout (float width, float height);

    /** One tick of the meters' clock, asking its own window whether it is on screen. */
    void timerCallback();
    void paint (juce::Graphics&) override;

private:
    void meterTick (bool showing) override;
    const juce::Component& meterComponent() const override { return *this; }

    float lastPainted = 0.0f;
    juce::SharedResourcePointer<MeterClock> clock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VintageGRMeter)
};
