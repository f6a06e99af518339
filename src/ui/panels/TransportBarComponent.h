#pragma once

#include "console/ConsoleSurface.h"
#include "ui/controls/MeterBallistics.h"
#include "ui/controls/MeterClock.h"
#include "ui/controls/VintageLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

/** The texts of the transport readouts and the moves of its buttons, as
    pure functions of the transport's values. */
namespace TransportText
{
    /** "mm:ss.t": the position rounded to tenths first, then split into
        minutes and seconds (59.96 s reads "01:00.0"). Negative times read 0. */
    juce::String formatPosition (double seconds);

    /** "/ mm:ss" of a session length, truncated to whole seconds. */
    juce::String formatLength (double seconds);

    /** The tempo typed into the BPM field, under the typed-value rule of
        every control (ControlValueFormats::typedValue) over 20..999: text
        that is no number reads 0 and so 20, infinities give the ends, and
        "nan" keeps `currentBpm`. */
    double parseTempo (const juce::String& text, double currentBpm);

    /** A tempo with one decimal ("95.0"). */
    juce::String formatTempo (double bpm);
}

namespace TransportMoves
{
    /** Where stop leaves the transport: the start of the section under the
        position. sectionStarts are the sections' start times in seconds in
        order (one entry or none: no dividers); without sections, or for a
        length of 0, it is 0. */
    double stopTarget (double position, double length, const std::vector<double>& sectionStarts);

    /** Where previous-section goes: the start of the current section when
        the position lies more than 0.15 s after it, else the start of the
        section before, else 0. */
    double previousSectionTarget (double position, double length, const std::vector<double>& sectionStarts);

    /** Five seconds on, bounded by the session length when there is one. */
    double forwardTarget (double position, double length);

    /** The position play starts from: 0 within 0.05 s of the session end, the
        loop start within 0.05 s of a valid loop's end, else the position. */
    double playStartPosition (double position, double length, bool looping, double loopStart, double loopEnd);
}

/** Draws the transport buttons' symbols as paths, since no installed font
    has them; every other text is drawn as usual. */
class TransportSymbolLookAndFeel : public VintageLookAndFeel
{
public:
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;

    /** The symbol path of a transport button's text, fitted to the area; an
        empty path for any other text. */
    static juce::Path symbolPath (const juce::String& text, juce::Rectangle<float> area);
};

/** The strip at the bottom of the console window that runs the engine's
    transport: return to zero, previous section, stop, play/pause, forward
    5 s, the position and length readouts and the tempo. */
class TransportBarComponent : public juce::Component,
                              private MeterClock::Client
{
public:
    TransportBarComponent();
    ~TransportBarComponent() override;

    /** Starts playback from where the start rules put it. */
    void startPlayback();

    /** Refreshes the readouts and the play button from the transport: what
        every second tick of the meters' clock does (refreshIntervalMs), so
        the bar wakes the message thread together with the meters. */
    void timerCallback();
    void resized() override;
    void paint (juce::Graphics&) override;

    void onReturnToZeroClicked();
    void onPreviousSectionClicked();
    void onStopClicked();
    void onPlayClicked();
    void onForwardClicked();
    void onBpmEdited();

    static const juce::String returnToZeroText, previousSectionText, stopText, playText, pauseText, forwardText;
    static constexpr int ticksPerRefresh = 2;
    static constexpr int refreshIntervalMs = ticksPerRefresh * MeterBallistics::tickMs;

    juce::TextButton returnToZeroButton { returnToZeroText }, previousSectionButton { previousSectionText },
                     stopButton { stopText }, playButton { playText }, forwardButton { forwardText };
    juce::Label timeLabel, lengthLabel, bpmLabel, bpmCaptionLabel;

    /** The engine whose transport it runs; none until the editor wires it. */
    ConsoleSurface surface;

    /** Whether the transport can run now (an audio device plays the
        engine); unset, it always can. While it cannot, play does not start
        it and the play button never shows pause. */
    std::function<bool()> transportCanRun;

    /** The section start times in seconds for a session length, in order;
        the editor wires it to the arrangement. Unset or empty: no sections. */
    std::function<std::vector<double> (double sessionLength)> sectionStarts;

private:
    std::vector<double> currentSectionStarts (double length) const;
    bool canRun() const { return transportCanRun == nullptr || transportCanRun(); }

    void meterTick (bool showing) override;
    const juce::Component& meterComponent() const override { return *this; }

    TransportSymbolLookAndFeel look;
    bool wasPlaying = false;
    juce::SharedResourcePointer<MeterClock> clock;
    int ticksSinceRefresh = 0;

    // What the readouts were last written from: a number that has not moved
    // is not formatted again.
    double shownLength = -1.0, shownBpm = -1.0;
    juce::String shownBpmText;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TransportBarComponent)
};
