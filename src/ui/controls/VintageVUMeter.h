#pragma once

#include "MeterClock.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** A vertical level meter (-60..+6 dB) with a caption, a Peak/RMS legend, a
    numeric readout and a red peak lamp; used in pairs on the master section
    and the aux returns. The owner writes `target` (and sets `peakLampTicks`
    to 24 whenever it writes a target above -0.1 dB). */
class VintageVUMeter : public juce::Component,
                       private MeterClock::Client
{
public:
    VintageVUMeter();
    ~VintageVUMeter() override;

    /** Called on every press on the meter. */
    std::function<void()> onClick;

    /** Caption drawn at the top, for example a channel letter. */
    juce::String label;

    /** The desk-wide meter mode is RMS: slower ballistics and the legend "RMS". */
    bool rmsMode = false;

    /** Level to approach in dB, clamped by the owner to -60..+6. */
    float target = -60.0f;

    /** Remaining ticks of the lit peak lamp. */
    int peakLampTicks = 0;

    /** Shown level. */
    float level = -60.0f;

    float getLastPaintedLevel() const noexcept { return lastPaintedLevel; }
    bool getLastPaintedLamp() const noexcept { return lastPaintedLamp; }

    /** "-inf" at -59 dB or less, else the level with one decimal. */
    static juce::String readoutText (float levelDb);

    /** The row along the bottom of a meter of the given size where the
        readout is drawn: inside the housing's outline, 12 px high at most. */
    static juce::Rectangle<float> readoutArea (float width, float height);

    /** The readout's 8 pt font for `text`, narrowed as far as needed for the
        whole text to fit `areaWidth`: a narrow meter never cuts a value. */
    static juce::Font readoutFont (const juce::String& text, float areaWidth);

    /** One tick of the meters' clock, asking its own window whether it is on screen. */
    void timerCallback();
    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;

private:
    void meterTick (bool showing) override;
    const juce::Component& meterComponent() const override { return *this; }

    float lastPaintedLevel = -60.0f;
    bool lastPaintedLamp = false;
    juce::SharedResourcePointer<MeterClock> clock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VintageVUMeter)
};
