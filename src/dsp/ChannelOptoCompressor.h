#pragma once

#include "DspBuildingBlocks.h"

/** The single-knob opto compressor of a channel strip: a stereo peak
    detector, fast and slow gain-reduction followers blended 70/30, a light
    colour that grows with the reduction, and make-up of half the reduction.

    The strip core runs it once per block on the two sides of its work
    buffer. Audio thread only; prepared while audio is stopped. */
struct ChannelOptoCompressor
{
    double sampleRate = 44100.0;
    double idleDecay = 0.9999;          // per-sample decay of the states while the knob is off
    double detector = 0.0;              // stereo peak follower, linear
    double fastReductionDb = 0.0;       // >= 0
    double slowReductionDb = 0.0;       // >= 0
    double reductionDb = 0.0;           // smoothed gain change applied, <= 0
    double fastAttackCoeff = 0.0;
    double slowAttackCoeff = 0.0;
    double fastReleaseCoeff = 0.0;
    double slowReleaseCoeff = 0.0;
    double detectorCoeff = 0.0;
    double colourBias = 0.0;            // unit character: 2.5 x channel tolerance c1
    double thresholdOffsetDb = 0.0;     // unit character: 0.8 x channel tolerance c0
    DcBlocker dcLeft;
    DcBlocker dcRight;
    OnePoleSmoother amount;             // the knob, 0..1

    /** Time constants for the rate, the knob snapped to its target, the
        detector, followers and DC blockers cleared. The unit character is
        left for the owner to set. */
    void prepare (double newSampleRate) noexcept;

    /** Clears the detector, the three reduction values and the DC blockers. */
    void reset() noexcept;

    /** Compresses one block of the two sides in place.

        `knobValue` is the compressor knob (the channel's `comp` value), kept
        within 0..1 and glided to over 20 ms; a non-finite value leaves the
        knob where it was heading. The threshold falls from -6 dBFS at 0 to
        -38 dBFS at 1, the ratio grows with the overshoot and the knob up to
        20:1, the reduction is held to 30 dB and half of it, scaled by the
        knob, comes back as make-up of at most 12 dB. While the knob is below
        0.001 the stage only DC-blocks and its followers decay.

        Allocates nothing; call with the same two sides every block. */
    void process (float* left, float* right, int numSamples, double knobValue) noexcept;

    /** The most compressors processGroup() takes at once. */
    static constexpr int maxGroup = 8;

    /** Runs `count` compressors (1..maxGroup) over a block each, every one on
        its own two sides with its own knob value: each ends bit for bit as
        process() would leave it and its samples run alone. The compressors
        and their sides are all distinct; one without both sides is left
        alone, as process() leaves it. A count above maxGroup runs as
        several groups.

        The units run side by side, one SIMD lane each, so that their
        per-sample recursions (knob, detector, followers, DC blockers) step
        together rather than one chain after another. Allocates nothing. */
    static void processGroup (ChannelOptoCompressor* const* units, float* const* left, float* const* right,
                              const double* knobValues, int count, int numSamples) noexcept;

private:
    void processRun (float* left, float* right, int numSamples, double& thresholdAmount, double& threshold) noexcept;

    // The passes of one run, in processRun's order, inlined into it (its
    // arrays stay its own, so the compiler keeps the members in registers).

    /** The peak detector over the run into `level` (idle samples decay
        it); the count of working samples, and whether one of them moved
        the knob from `thresholdAmount`. */
    inline int detectPeaks (const float* left, const float* right, const double* knob, double* level, int n,
                     double thresholdAmount, bool& thresholdMoves) noexcept;

    /** A run without a working sample: the followers decay. */
    inline void decayIdleFollowers (int n) noexcept;

    /** The threshold of each sample: one for a settled knob, one a sample
        while it moves; `thresholdAmount` and `threshold` follow the knob. */
    inline void thresholdsFor (const double* knob, int n, bool knobSettled, bool thresholdMoves, double* thresholds,
                        double& thresholdAmount, double& threshold) const noexcept;

    /** How far the detector stands over the threshold, in dB, in place of
        `level` (0 where it does not); whether it stands over anywhere. */
    static inline bool overshootsOver (const double* knob, const double* thresholds, double* level, int n) noexcept;

    /** The three reduction followers: the reduction applied, into `reduction`. */
    inline void followReduction (const double* knob, const double* level, bool anyOvershoot, double* reduction, int n) noexcept;

    /** The reduction's gain, the colour, the DC blockers and the make-up,
        back into the sides. */
    inline void applyReduction (float* left, float* right, const double* knob, const double* reduction,
                         const double* makeUpDb, const double* gains, int n) noexcept;

    template <typename Sample>
    void dcBlock (Sample* left, Sample* right, int numSamples) noexcept;
};
