#pragma once

#include "DspBuildingBlocks.h"

#include <cstdint>

/** One second-order section whose coefficients move linearly towards a new
    design, one increment per sample (transposed direct form II). */
struct BiquadSection
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;   // current, a0 normalised to 1
    double z1 = 0.0, z2 = 0.0;
    double targetCoefficients[5] { 1.0, 0.0, 0.0, 0.0, 0.0 };   // b0, b1, b2, a1, a2
    double deltaCoefficients[5] {};                             // per-sample increments, same order
};

/** State of one channel's EQ: the always-on high-pass, the low and mid bells
    and the high shelf (left and right), their smoothers, and the colour
    amount. The strip core runs it inline with the settings of its parameter
    channel; the engine keeps the colour DC blockers and bias beside it.

    Audio thread only; prepared while audio is stopped. */
struct ChannelEqState
{
    SvfFilter hpfLeft;
    SvfFilter hpfRight;
    OnePoleSmoother hpfHz;
    BiquadSection sections[6];          // low L, low R, mid L, mid R, high L, high R
    int32_t appliedHpfStep = -1;        // -1: the next block is the first after preparation
    OnePoleSmoother lowGainDb;
    OnePoleSmoother midGainDb;
    OnePoleSmoother highGainDb;
    OnePoleSmoother lowHz;
    OnePoleSmoother midHz;
    OnePoleSmoother highHz;
    bool coefficientsInitialised = false;
    double lastDesign[6] {};            // low, mid, high gain; low, mid, high frequency
    bool lastDesignValid = false;
    OnePoleSmoother colourAmount;       // wet share of the colour stage, 0..1

    /** Clears the filter and section states and deltas, snaps every smoother
        to its target and forgets the last design. */
    void reset() noexcept;

    /** 30 ms smoothing for every value, the high-pass at the new rate with
        cleared states, and its frequency standing at 10 Hz. */
    void prepare (double newSampleRate) noexcept;
};
