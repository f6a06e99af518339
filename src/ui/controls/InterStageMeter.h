#pragma once

#include "MeterClock.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** A small segmented bar meter (one or two bars, -60..+6 dB) for trim, fader
    and bus levels. The owner writes `target`; every 33 ms the meters' shared
    clock moves the shown level and, while showing, repaints a move past
    0.4 dB, or its coming to rest at the target, that changes the segments
    on screen. */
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

    /** Repaints the meter asked for since it was made. A move past the
        threshold that leaves every bar with the segments already on screen
        asks for none: the picture would be the same. */
    int getRepaintRequests() const noexcept { return repaintRequests; }

    /** Segments a bar of `length` px shows at `levelDb`: 2 px long on a 3 px
        pitch from the bar's start, as far as the level's share of -60..+6 dB
        reaches. */
    static int segmentCount (float length, float levelDb) noexcept;

    /** One tick, asking its own window whether it is on screen. */
    void timerCallback();
    void paint (juce::Graphics&) override;

private:
    void meterTick (bool showing) override;
    const juce::Component& meterComponent() const override { return *this; }

    struct Bars
    {
        juce::Rectangle<float> area[2];
        int count;
        bool horizontal;
    };

    /** Where the bars lie in the component at its current size. */
    Bars barAreas() const;
    int segmentsShownBy (const Bars&, int bar) const noexcept;
    void paintBar (juce::Graphics&, juce::Rectangle<float> bar, float levelDb, bool horizontal) const;

    float lastPainted[2] { -60.0f, -60.0f };

    // Segments per bar that the last paint of the whole meter drew; -1 when
    // unknown (never painted whole, or painted at another size since).
    int paintedSegments[2] { -1, -1 };
    juce::Point<int> paintedSize;
    int repaintRequests = 0;
    juce::SharedResourcePointer<MeterClock> clock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InterStageMeter)
};
