#pragma once

#include "DspBuildingBlocks.h"

/** The single-knob opto compressor of a channel strip: a stereo peak
    detector, fast and slow gain-reduction followers blended 70/30, a light
    colour that grows with the reduction, and make-up of half the reduction.

    The strip core steps it inline, sample by sample. Audio thread only;
    prepared while audio is stopped. */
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
};
