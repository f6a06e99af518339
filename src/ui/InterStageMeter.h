#pragma once

#include "MeterClock.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** A small segmented bar meter (one or two bars, -60..+6 dB) for trim, fader
    and bus levels. The owner writes `target`; every 33 ms the meters' shared
    clock moves the shown level and repaints only visible moves while showing. */
class InterStageMeter : public juce::Component,
                        private MeterClock::Client
{
public:
    explicit InterStageMeter (bool stereo);
    ~InterStageMeter() override;

    const bool stereo;

    /** Level to approach per bar in dB, clamped by the owner to -60..+6. */
    float target[2] { -60.0f, -60.0f };

    /** Shown level per bar. */
    float level[2] { -60.0f, -60.0f };

    float getLastPaintedLevel (int bar) const noexcept { return lastPainted[bar & 1]; }

    /** One tick, asking its own window whether it is on screen. */
    void timerCallback();
    void paint (juce::Graphics&) override;

private:
    void meterTick (bool showing) override;
    const juce::Component& meterComponent() const override { return *this; }

    void paintBar (juce::Graphics&, juce::Rectangle<float> bar, float levelDb, bool horizontal) const;

    float lastPainted[2] { -60.0f, -60.0f };
    juce::SharedResourcePointer<MeterClock> clock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InterStageMeter)
};
