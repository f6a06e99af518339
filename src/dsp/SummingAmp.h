#pragma once

#include "ConsoleUnitCharacter.h"
#include "DspBuildingBlocks.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

/** The always-on amplifier through which the buses and aux returns reach the
    master. No controls: its drive, level-dependent gain and noise floor grow
    with the number of sources that carry signal; it adds a 70 Hz bell, a
    "fullness" term and a 24 kHz low-pass.

    Signal path per sample: normalised tanh drive (with the unit's bias,
    left up and right down), bell, fullness, low-pass, a gentle gain
    reduction that follows the summed power of both sides, the noise floor,
    and a DC blocker per side. No latency.

    The owner sets `activeSources` before each block: the buses and aux
    returns whose block held a sample above 1e-6 in magnitude (values below
    1 count as 1). Audio thread only; prepared while audio is stopped. */
struct SummingAmp
{
    double sampleRate = 44100.0;
    int32_t activeSources = 1;          // set per block, at least 1
    double noiseScale = 3.2e-5;
    SvfFilter bell[2];                  // left, right
    SvfFilter lowPass[2];
    double fullnessEnvelope[2] {};
    double fullnessCoeff = 0.0;         // 5 ms
    double level = 0.0;
    double levelAttackCoeff = 0.0;      // 0.3 ms
    double levelReleaseCoeff = 0.0;     // 80 ms
    Xoshiro256 noise;
    DcBlocker dc[2];
    double noiseTolerance = 1.0;        // master t7
    double bias = 0.0;                  // master t5
    double driveOffset = 0.0;           // master t4

    /** Rate, filter designs and time constants; the noise generator restarts
        from its fixed state; then reset. The unit character is applied by
        the owner afterwards. */
    void prepare (double newSampleRate) noexcept;

    /** Bell frequency (70 Hz scaled by (t0 - 1) * 0.15 + 1), noise tolerance
        (t7), bias (t5) and drive offset (t4) from the master's tolerances.
        A value that is not finite leaves its setting as it was. */
    void applyUnitCharacter (const BusCharacter& master) noexcept;

    /** Clears the four filters, both DC blockers, the level and both
        envelopes. */
    void reset() noexcept;

    /** Processes the first `numSamples` samples (at most the buffer's
        length) of channel 0 and, when present, channel 1 in place. A
        one-channel buffer feeds both sides and only channel 0 is written.
        The noise generator draws two values per processed sample whatever
        the input, so splitting a block does not change the output. A sample
        that is not finite is taken as silence, so it cannot leave the
        filters, envelopes or DC blockers on NaN. No allocation. */
    void process (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;

    /** Processes the whole buffer: for a caller that passes a view of
        exactly the block's length. */
    void process (juce::AudioBuffer<float>& buffer) noexcept { process (buffer, buffer.getNumSamples()); }
};
