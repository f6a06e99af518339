#pragma once

#include "ConsoleUnitCharacter.h"
#include "DspBuildingBlocks.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

/** The always-on amplifier through which the buses and aux returns reach the
    master. No controls: its drive, level-dependent gain and noise floor grow
    with the number of sources that carry signal; it adds a 70 Hz bell, a
    "fullness" term and a 24 kHz low-pass.

    Processes channel 0 and, when present, channel 1 (a one-channel buffer is
    both inputs and only channel 0 is written). Audio thread only; prepared
    while audio is stopped. */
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

    /** Bell frequency, noise tolerance, bias and drive offset from the
        master's tolerances. */
    void applyUnitCharacter (const BusCharacter& master) noexcept;

    /** Clears the four filters, both DC blockers, the level and both
        envelopes. */
    void reset() noexcept;

    void process (juce::AudioBuffer<float>& buffer) noexcept;
};
