#pragma once

#include "ConsoleUnitCharacter.h"
#include "DspBuildingBlocks.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <limits>

/** The EQ of a group bus and of the master: a stepped high-pass (off, 30, 50,
    80, 120 Hz), a low shelf, a mid bell and a high shelf, redesigned every
    sample from smoothed settings while they glide (a glide lands on its
    target once within a billionth of it) and scaled by the unit's
    tolerances. A
    high-pass step crossfades over 20 ms, a bypass over 10 ms against the dry
    signal; the colour stage and its DC blockers always run after the bypass,
    so a bypassed EQ still colours the sound while any band gain is set.

    The colour stage is normalised by 1 / tanh (drive): while it is switched
    in, quiet signals come out 2.4 to 2.8 dB louder than they went in.

    Processes the first two channels of a buffer (one as mono). No latency,
    no allocation while processing. Audio thread only; prepared while audio
    is stopped. */
struct ConsoleEq
{
    /** What the block reads from a bus's (or the master's) parameters. The
        defaults are the parameters' defaults. */
    struct Settings
    {
        double hpfHz = 0.0;          // see highPassHzForChoice(); 21 Hz or less is off
        double lowHz = 100.0;
        double lowGainDb = 0.0;
        double midHz = 1000.0;
        double midGainDb = 0.0;
        double highHz = 8000.0;
        double highGainDb = 0.0;
        bool bypassed = true;
    };

    /** Frequency of the "eq_hpf" choice value: rounded to the nearest index
        (ties to even), clamped to 0..4, giving 0 (off), 30, 50, 80 or 120 Hz.
        A value that is not a number gives 0. */
    static double highPassHzForChoice (double choiceValue) noexcept;

    bool bypassed = false;
    OnePoleSmoother wet;                // 1 = EQ output, 0 = dry signal
    double sampleRate = 44100.0;
    SvfFilter filters[8];               // HPF L/R, low shelf L/R, mid bell L/R, high shelf L/R
    DcBlocker dc[2];
    OnePoleSmoother lowHz;
    OnePoleSmoother lowGainDb;
    OnePoleSmoother midHz;
    OnePoleSmoother midGainDb;
    OnePoleSmoother highHz;
    OnePoleSmoother highGainDb;
    OnePoleSmoother colourAmount;
    double hpfHz = 0.0;                 // 0 = off; 21 Hz or less applies no high-pass
    double previousHpfHz = 0.0;
    bool previousHpfActive = false;
    SvfFilter previousHpf[2];           // the high-passes being faded out
    float hpfCrossfade = 1.0f;
    float hpfCrossfadeStep = 0.0f;
    double lowFrequencyScale = 1.0;
    double midFrequencyScale = 1.0;
    double highFrequencyScale = 1.0;
    double gainScale = 1.0;
    double colourBias = 0.0;
    bool bandFrequenciesStartAtTargets = false;   // set by prepare(), used by the first block

    /** The inputs the coefficients of a left/right filter pair were last
        designed from. The pair is designed again only when these change, so
        settled settings cost no redesign; NaN means "not designed". */
    struct DesignInputs
    {
        double frequencyHz = std::numeric_limits<double>::quiet_NaN();
        double gainDb = std::numeric_limits<double>::quiet_NaN();
        double prewarped = 0.0;    // SvfFilter::prewarp (frequencyHz), kept while only the gain moves
    };

    DesignInputs highPassDesign, previousHighPassDesign, lowShelfDesign, midBellDesign, highShelfDesign;

    /** Sets the rate of every filter and clears their states, the smoothing
        times, and snaps the band smoothers; the bypass crossfade comes to
        rest (0 when bypassed, else 1). The first block after it starts the
        band frequencies at the values it is given (no sweep up from where
        they stood); the gains glide in. `maxBlock` is accepted for symmetry
        with the other stages: the EQ needs no block-sized memory. Message
        thread, audio stopped. */
    void prepare (double newSampleRate, int maxBlock) noexcept;

    /** Takes the frequency scales, gain scale and colour bias of a bus's (or
        the master's) tolerances. */
    void applyUnitCharacter (const BusCharacter& t) noexcept;

    /** Once per block: high-pass frequency (0 = off) and the three bands. A
        high-pass change of more than 0.5 Hz starts a 20 ms crossfade from
        the old filter to the new one; a non-finite value is ignored. */
    void setParameters (double newHpfHz, double newLowHz, double lowDb,
                        double newMidHz, double midDb, double newHighHz, double highDb) noexcept;

    void setBypassed (bool shouldBeBypassed) noexcept;

    /** Clears the states of the eight filters and the two DC blockers. */
    void reset() noexcept;

    /** Processes the first `numSamples` samples (at most the buffer's
        length) of the first two channels in place. */
    void process (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;

    /** One block as the console runs it: setParameters() and setBypassed()
        from `settings`, then process(). */
    void process (juce::AudioBuffer<float>& buffer, int numSamples, const Settings& settings) noexcept;

    /** The most EQs processGroup() takes at once. */
    static constexpr int maxGroup = 8;

    /** Runs `count` EQs (1..maxGroup) over a block each, every one on its own
        buffer with its own settings, as the console runs them: each ends bit
        for bit as process (buffer, numSamples, settings) would leave it and
        its buffer run alone. The EQs and their buffers' channels are all
        distinct. */
    static void processGroup (ConsoleEq* const* eqs, juce::AudioBuffer<float>* const* buffers,
                              const Settings* settings, int count, int numSamples) noexcept;

private:
    /** What a block decides before its first sample. */
    struct BlockPlan
    {
        bool highPassOn, crossfading, useOld, bandsAtRest;
    };

    /** The colour stage's setting for a block, from the gains the smoothers
        reached; `runs` is false while it is out (only the DC blockers run). */
    struct ColourPlan
    {
        bool runs;
        double drive, norm, bias[2];
    };

    BlockPlan beginBlock() noexcept;
    void runBands (float* const* channels, int numChannels, int numSamples, const BlockPlan& plan) noexcept;
    ColourPlan planColour() noexcept;
    void designBands() noexcept;
    void applyColour (float* const* channels, int numChannels, int numSamples) noexcept;
};
