#pragma once

#include "ConsoleUnitCharacter.h"
#include "MasterDynamicsBase.h"

#include <cstdint>

/** The master's peak limiter: a peak detector with 1 ms hold, a ratio that
    rises steeply over the first 6 dB, diode-like colour, and an output that
    leans into a soft ceiling instead of clipping; a bypass crossfaded over
    10 ms.

    Audio thread only; prepared while audio is stopped. `gainReductionDb` is
    read by the editor's meter refresh as a plain float. */
struct DiodeLimiter : MasterDynamicsBase
{
    DiodeLimiter() noexcept : MasterDynamicsBase (0.9998) {}

    double envelope = 0.0;              // linear peak with hold
    int32_t holdCounter = 0;
    int32_t holdSamples = 48;
    double reductionDb = 0.0;           // <= 0
    double reductionAverageDb = 0.0;
    double meanSquare[2] {};            // of the limited output, per side
    double attackCoeff = 0.0;           // 1 - exp form, 0.1 ms
    double autoFastCoeff = 0.0;         // retention factors, ln 9 form
    double autoSlowCoeff = 0.0;
    double releaseCoeff = 0.0;
    double outputPowerCoeff = 0.0;      // 1 - exp form, 200 ms
    int32_t releaseIndex = 3;           // 0 Fast, 1 Medium, 2 Slow, 3 Auto
    double thresholdOffsetDb = 0.0;
    double bias = 0.0;
    double timeScale = 1.0;
    DcBlocker dc[2];
    OnePoleSmoother thresholdDb;
    OnePoleSmoother ceilingDb;
    float gainReductionDb = 0.0f;

    /** Sizes the dry copy (allocates), sets the rate, detector and smoothing
        times and the 1 ms hold, snaps the smoothers, then updates the release
        times and resets. Message thread, audio stopped. */
    void prepare (double newSampleRate, int maxBlock);

    /** Threshold offset, bias and time scale from the master's tolerances. */
    void applyUnitCharacter (const BusCharacter& master) noexcept;

    /** Once per block, from the master limiter's parameters: the threshold
        glides to `newThresholdDb` plus the unit's offset, the ceiling to
        `newCeilingDb`; `releaseIndex` takes `newReleaseIndex` clamped to 0..3
        (3 = Auto), then the release times are updated. */
    void setParameters (double newThresholdDb, double newCeilingDb, int newReleaseIndex) noexcept;

    /** Release retention factors from `releaseIndex` and `timeScale`. */
    void updateTimeConstants() noexcept;

    /** Clears the DC blockers, the envelope and hold, the reduction values,
        the output power and the reported gain reduction. */
    void reset() noexcept;

    /** Limits the first `numSamples` samples (at most the buffer's length) of
        the first one or two channels in place; one channel is treated as
        mono. Sets `gainReductionDb` to the block's deepest gain change (0 while
        bypassed), then crossfades against the dry input for the bypass. Whatever the level
        going in, the processed output stays within the ceiling. The stage
        runs while bypassed. Samples that are not finite are taken as 0. Never
        allocates: a block longer than the prepared size is worked through in
        pieces. */
    void process (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;

    /** The same over the whole buffer: for a caller that passes a view of
        the block's own length. */
    void process (juce::AudioBuffer<float>& buffer) noexcept { process (buffer, buffer.getNumSamples()); }

private:
    double releaseCoefficient() const noexcept;
    void processPiece (float* left, float* right, int numSamples, double& deepestReductionDb) noexcept;
};
