#pragma once

#include "ConsoleUnitCharacter.h"
#include "DspBuildingBlocks.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

/** The bus compressor: feed-forward, stereo-linked, on a peak detector in dB,
    with stepped ratio, attack and release (or a program-dependent automatic
    release), a 6 dB soft knee, an optional side-chain high-pass, make-up, a
    wet/dry mix and a bypass crossfaded over 10 ms. A threshold of 0 dB means
    off.

    Processes the first two channels of a buffer (one as mono). Audio thread
    only; prepared while audio is stopped. `gainReductionDb` is read by the
    editor's meter refresh as a plain float. */
struct VcaCompressor
{
    float gainReductionDb = 0.0f;       // deepest gain change of the last block, for the meter
    double sampleRate = 44100.0;
    double referenceRateRatio = 1.0;    // 44100 / sampleRate
    bool bypassed = false;
    OnePoleSmoother wet;                // 1 = compressed path
    juce::AudioBuffer<float> dryCopy;
    SvfFilter sideChainHpf[2];
    int32_t sideChainHpfIndex = 0;      // 0 off, 1 60 Hz, 2 90 Hz, 3 150 Hz, 4 300 Hz
    DcBlocker dc[2];
    OnePoleSmoother thresholdDb;
    OnePoleSmoother makeupDb;
    OnePoleSmoother mix;                // 0..1
    double detectorDb = 0.0;
    double releaseBlend = 0.0;          // 0..1
    double previousReductionDb = 0.0;
    double ratio = 2.0;
    double attackMs = 1.0;
    double releaseSeconds = 0.6;
    bool autoRelease = true;
    double attackCoeff = 0.0;
    double releaseCoeff = 0.0;
    double autoFastCoeff = 0.0;
    double autoSlowCoeff = 0.0;
    double blendRiseCoeff = 0.0;
    double blendFallCoeff = 0.0;
    double timeScale = 1.0;
    double thresholdOffsetDb = 0.0;
    double colourBias = 0.0;
    double slowBias[2] {};

    /** Sizes the dry copy (allocates), sets the rate, clears the detector
        and filter states and snaps the smoothers. Message thread, audio
        stopped. */
    void prepare (double newSampleRate, int maxBlock);

    /** Time scale, threshold offset and colour bias from a bus's tolerances. */
    void applyUnitCharacter (const BusCharacter& t) noexcept;

    /** Once per block, from the bus's parameters (indices into the stepped
        ratio, attack, release and side-chain tables). */
    void setParameters (double newThresholdDb, int ratioIndex, int attackIndex, int releaseIndex,
                        double newMakeupDb, double mixPercent, int newSideChainHpfIndex) noexcept;

    /** Recomputes the detector coefficients from the rate, the attack and
        release settings and the unit's time scale (a fixed release keeps its
        coefficient while the release is on Auto). */
    void updateTimeConstants() noexcept;

    /** Sets `bypassed` and points the bypass crossfade at the dry (0) or the
        compressed (1) signal; the crossfade glides over 10 ms. */
    void setBypassed (bool shouldBeBypassed) noexcept;

    /** Reset Engine: the detector and the gain state (the last reduction and
        the reported gain reduction) back to rest. The release blend, the
        slow bias, the side-chain filters and the output DC blockers keep
        their state. */
    void reset() noexcept;

    /** Every state back to rest, as after preparation: what reset() clears,
        the release blend, the slow bias, the side-chain filters and the
        output DC blockers. */
    void clearState() noexcept;

    /** Compresses the first one or two channels in place (one channel is
        treated as mono) and sets `gainReductionDb` to the block's deepest
        gain change. The compressor runs while bypassed, so leaving bypass
        crossfades into a settled detector. Never allocates: a block longer
        than the prepared size is worked through in pieces. */
    void process (juce::AudioBuffer<float>& buffer) noexcept;

    /** The most compressors processGroup() takes at once. */
    static constexpr int maxGroup = 8;

    /** Runs `count` compressors (1..maxGroup) over a buffer each, with the
        settings each already holds: each ends bit for bit as process() would
        leave it and its buffer run alone. The compressors and their buffers'
        channels are all distinct. */
    static void processGroup (VcaCompressor* const* units, juce::AudioBuffer<float>* const* buffers, int count) noexcept;

private:
    void designSideChain() noexcept;
    void processPiece (float* left, float* right, int numSamples, double& deepestReductionDb) noexcept;
    void processRun (float* const* io, const float* const* dry, int channels, int numSamples,
                     double& shapedMakeup, double& makeupGain, double& deepestReductionDb) noexcept;

    // The passes of one run, in processRun's order, inlined into it (its
    // arrays stay its own, so the compiler keeps the members in registers).

    /** The side-chain filters and the key, in dB; `levels` is scratch (the
        key, then its log10). */
    inline void measureKeyDb (const float* const* io, int channels, int n, double* keyDb, double* levels) noexcept;

    /** The detector, the static curve and the automatic release: the gain
        change of each sample, in dB; the deepest so far lowered to it. */
    inline void followKey (const double* keyDb, const double* thresholds, int n, double* changeDb,
                    double& deepestReductionDb) noexcept;

    /** The make-up's gain for each sample, worked out again only when its
        smoothed control moves from `shapedMakeup`. */
    static inline void makeupGainsFor (const double* makeups, bool makeupSettled, int n, double& shapedMakeup,
                                double& makeupGain, double* makeupGains) noexcept;

    /** Each side times the reduction's gain, with a light saturation that
        grows with it, into `sides`. */
    inline void reduceAndColour (const float* const* io, int channels, int n, const double* changeDb,
                          double* const* sides) const noexcept;

    /** The slow bias, the DC blockers and the wet/dry mix, back into io. */
    inline void mixSides (float* const* io, int channels, int n, const double* changeDb, const double* const* sides,
                   const double* makeupGains, const double* wetShares) noexcept;

    /** Bypass: the crossfade between the dry copy and the compressed signal. */
    inline void crossfadeBypass (float* const* io, const float* const* dry, int channels, int n) noexcept;
};
