#pragma once

#include "DspBuildingBlocks.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

/** The four transfer curves of the channel preamp; the index of the
    `preampMode` choice parameter. */
struct PreampMode
{
    enum : int32_t
    {
        Clean = 0,
        Warm = 1,
        Hot = 2,
        Valve = 3
    };
};

/** The channel preamp: the main colour stage of a strip, right after the
    input trim. Its drive follows the level of the block that reaches it, and
    a mode change crossfades over 50 ms.

    Audio thread only; prepared while audio is stopped. */
struct PreampStage
{
    double sampleRate = 44100.0;
    double referenceRateRatio = 1.0;    // 44100 / sampleRate
    int32_t mode = PreampMode::Clean;
    OnePoleSmoother drive;              // 0..100
    OnePoleSmoother trim;               // linear gain
    double warmMemory[2] {};            // slow follower of the Warm curve, per side
    DcBlocker dc[2];                    // per side
    int32_t previousMode = PreampMode::Clean;
    double crossfade = 1.0;             // 1 = no mode crossfade in progress
    double crossfadeStep = 0.0;

    /** A quality switch the engine sets to 0 at every preparation. Nothing
        else writes it and the curves do not read it. */
    int32_t quality = 0;

    /** Drive glides over 20 ms and trim over 10 ms; their values are not
        snapped, so the first block fades the trim in from where it stood. */
    void prepare (double newSampleRate) noexcept;

    /** Clears the Warm memory and the DC blockers and ends any crossfade. */
    void reset() noexcept;

    /** Trim target 10^(dB/20), dB kept within -18..+18. */
    void setTrimDb (double trimDb) noexcept;

    /** Runs every channel of the buffer in place through the curve of
        `mode` (crossfading from `previousMode` while `crossfade` < 1), with
        one drive and one trim step per sample. Every curve but Clean is taken
        through the DC blocker. Channel 0 uses the first state of each pair,
        every other channel the second. A non-finite input sample is stored
        as 0 and leaves the states untouched; a result outside the float
        range is stored as 0.

        Warm and Hot have a small-signal gain of A / tanh (A) and
        u / tanh (min (4, u)) (about 1.313 with no drive); Valve has
        m / (1 - exp (-m)) for positive and 1.2 times that for negative input
        (about 1.582 with no drive). */
    void process (juce::AudioBuffer<float>& buffer) noexcept;

    /** The most preamps processGroup() takes at once. */
    static constexpr int maxGroup = 8;

    /** Runs `count` preamps (1..maxGroup) over a buffer each (one or two
        channels, as process() takes them): each ends bit for bit as
        process() would leave it and its buffer run alone. The preamps and
        their buffers' channels are all distinct. With AVX2 the preamps'
        sides step side by side in vector lanes; a preamp in a mode
        crossfade, with more than two channels or a length other than the
        rest's, and every preamp on processors without AVX2, runs alone. */
    static void processGroup (PreampStage* const* stages, juce::AudioBuffer<float>* const* buffers, int count) noexcept;

private:
    /** True when a two-channel buffer brings the same samples on both sides
        and the two sides' states are the same: the second side would then
        compute exactly what the first does, so it is run once and copied. */
    bool sidesAreTwins (float* const* channels, int numChannels, int numSamples) const noexcept;

    /** After a run of the first side only: the second side's samples and
        states become the first's. */
    void copyFirstSide (float* const* channels, int numSamples) noexcept;

    /** Clean with no crossfade: the trim and the DC blocker, whose share of
        the output is `dcShare`; one or two sides. */
    void processSettledClean (float* const* channels, int sidesToRun, int numSamples, double dcShare) noexcept;

    /** Every mode and crossfade, a pass of samples at a time. */
    void processInPasses (float* const* channels, int numChannels, int sidesToRun, int numSamples,
                          double dcShare, double previousDcShare) noexcept;
};
