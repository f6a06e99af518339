#pragma once

#include "ConsoleUnitCharacter.h"
#include "MasterDynamicsBase.h"

#include <cstdint>

/** The master's valve-style compressor: no ratio control, the ratio grows
    with the level over threshold and with the drive; a 10 dB soft knee on a
    mean-square detector, stepped attack and release (or a two-speed automatic
    release), an optional side-chain high-pass, valve colour, make-up, a
    wet/dry mix and a bypass crossfaded over 10 ms.

    Audio thread only; prepared while audio is stopped. `gainReductionDb` is
    read by the editor's meter refresh as a plain float. */
struct VariMuCompressor : MasterDynamicsBase
{
    VariMuCompressor() noexcept : MasterDynamicsBase (0.999) {}

    bool sideChainActive = false;
    double meanSquare[2] {};
    double detectorCoeff = 0.0;         // retention factor
    double reductionDb = 0.0;           // <= 0
    double reductionAverageDb = 0.0;
    double attackCoeff = 0.0;           // retention factors exp (-1 / (t sampleRate))
    double releaseCoeff = 0.0;
    double autoFastCoeff = 0.0;
    double autoSlowCoeff = 0.0;
    int32_t releaseIndex = 5;           // 5 = Auto
    double thresholdOffsetDb = 0.0;
    double timeScale = 1.0;
    double colour = 0.0;
    SvfFilter sideChainHpf[2];
    DcBlocker dc[2];
    OnePoleSmoother thresholdDb;
    OnePoleSmoother drive;              // 0..10
    OnePoleSmoother makeupDb;
    OnePoleSmoother mix;                // 0..1
    juce::AudioBuffer<float> mixCopy;   // the stage input, for the wet/dry mix
    float gainReductionDb = 0.0f;

    /** Sizes both copies (allocates), sets the rate and the detector and
        smoothing times, clears the detector and reduction states and snaps
        the smoothers. Message thread, audio stopped. */
    void prepare (double newSampleRate, int maxBlock);

    /** Threshold offset, time scale and colour from the master's tolerances. */
    void applyUnitCharacter (const BusCharacter& master) noexcept;

    /** Once per block, from the master compressor's parameters. */
    void setParameters (double newThresholdDb, double newDrive, int attackIndex, int newReleaseIndex,
                        double newMakeupDb, double mixPercent, int sideChainHpfIndex) noexcept;

    /** Clears the detector, reduction and filter states and the reported
        gain reduction. */
    void reset() noexcept;

    /** Compresses the first `numSamples` samples (at most the buffer's length)
        of the first one or two channels in place; one channel is treated as
        mono. Sets `gainReductionDb` to the block's deepest gain change (0 while
        bypassed), then crossfades against the dry input for the bypass. The stage runs while
        bypassed, so leaving bypass finds a settled detector. Samples that are
        not finite are taken as 0. Never allocates: a block longer than the
        prepared size is worked through in pieces. */
    void process (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;

    /** The same over the whole buffer: for a caller that passes a view of
        the block's own length. */
    void process (juce::AudioBuffer<float>& buffer) noexcept { process (buffer, buffer.getNumSamples()); }

private:
    void processPiece (float* left, float* right, int numSamples, double& deepestReductionDb) noexcept;
};
