#pragma once

#include "DspBuildingBlocks.h"

#include <juce_audio_basics/juce_audio_basics.h>

/** Headroom of the input transformer of each summing strip: more headroom
    drives the stage less. */
constexpr float busInputHeadroom = 3.0f;
constexpr float auxReturnInputHeadroom = 4.0f;
constexpr float masterInputHeadroom = 4.5f;

/** The level-dependent input transformer at the head of a summing strip (a
    group bus, an aux return, the master after its summing amplifier).

    A peak envelope of max (|L|, |R|) follows the signal with `attackCoeff`
    while it rises and `releaseCoeff` while it falls (one-pole coefficients,
    2 ms and 80 ms in the console). Up to an envelope of -18 dBFS the stage
    has unity small-signal gain; above it the tanh drive grows by 2 / headroom
    per 12 dB (drive 2 at 0 dBFS with headroom 3). The per-unit `bias` offsets
    the left side up and the right side down, more as the drive grows; the
    peaks are squeezed, the DC blockers remove the offsets, and every output
    sample is kept within [-2, 2].

    Processes the first `numSamples` samples (at most the buffer's length) of
    channel 0 and, when the buffer has one, channel 1 in place; a mono buffer
    uses only `dcLeft`. `envelope` carries the follower from block to block.
    A sample that is not finite is taken as silence, so it cannot lock the
    envelope or the DC blockers on NaN. No latency, no allocation. Audio
    thread only. */
void processInputStage (juce::AudioBuffer<float>& buffer, int numSamples, double& envelope,
                        double attackCoeff, double releaseCoeff, float headroom,
                        DcBlocker& dcLeft, DcBlocker& dcRight, double bias) noexcept;

/** One summing strip's input stage as processInputStageGroup() takes it. */
struct InputStageUnit
{
    juce::AudioBuffer<float>* buffer = nullptr;
    double* envelope = nullptr;
    DcBlocker* dcLeft = nullptr;
    DcBlocker* dcRight = nullptr;
    double bias = 0.0;
};

/** The most strips processInputStageGroup() takes at once. */
constexpr int maxInputStageGroup = 8;

/** Runs the input stages of `count` strips (1..maxInputStageGroup) of one
    kind (the same coefficients and headroom) over a block, their followers
    and DC blockers side by side: each strip ends bit for bit as
    processInputStage() would leave it and its buffer run alone. The strips'
    buffers, envelopes and blockers are all distinct. */
void processInputStageGroup (const InputStageUnit* units, int count, int numSamples,
                             double attackCoeff, double releaseCoeff, float headroom) noexcept;
