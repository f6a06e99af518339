#pragma once

#include "DspBuildingBlocks.h"

#include <cstdint>
#include <limits>

/** The settings of one channel EQ for a block, read by the caller from the
    parameters of the strip's parameter channel. Steps are 0-based indices
    into the stepped frequency tables (kept within the table when used);
    gains are in dB as the parameters hold them. */
struct ChannelEqSettings
{
    int hpfStep = 0;              // 10 ("Off"), 30, 50, 80, 120 Hz
    int lowFrequencyStep = 0;     // 35, 60, 100, 220, 350 Hz
    double lowGainDb = 0.0;
    int midFrequencyStep = 0;     // 700, 1500, 3000, 6000, 8000 Hz
    double midGainDb = 0.0;
    int highFrequencyStep = 0;    // 8, 10, 12, 16 kHz
    double highGainDb = 0.0;

    /** Settings from the raw parameter values: choice values are rounded to
        the nearest step (halves to even), a non-finite value counts as 0. */
    static ChannelEqSettings fromParameterValues (float hpf, float lowFrequency, float lowGain,
                                                  float midFrequency, float midGain,
                                                  float highFrequency, float highGain) noexcept;
};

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
    amount. The strip core runs it once per block with the settings of its
    parameter channel; the engine keeps the colour DC blockers and bias
    beside it.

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

    /** A band's angle (radians per sample) with its sine and cosine, kept
        from its last design: a design at the same angle (only the gain
        moved) takes them instead of working them out again. */
    struct BandAngle
    {
        double w = std::numeric_limits<double>::quiet_NaN();
        double sine = 0.0, cosine = 0.0;
    };

    BandAngle bandAngles[3];            // low, mid, high

    /** Clears the filter and section states and deltas, snaps every smoother
        to its target and forgets the last design. */
    void reset() noexcept;

    /** 30 ms smoothing for every value, the high-pass at the new rate with
        cleared states, and its frequency standing at 10 Hz. */
    void prepare (double newSampleRate) noexcept;

    /** Runs one block of the two sides in place: the high-pass (designed once
        per block from its gliding frequency), the three bands (redesigned per
        64-sample sub-block, and only when a smoothed value moved, with the
        coefficients stepping linearly between designs), then the colour
        saturator and the two DC blockers.

        The colour stage is in the path while the high-pass is stepped up from
        "Off" or any gain is 0.05 dB or more away from 0; it fades over 30 ms
        and then raises the small-signal level by drive * bite / tanh (drive)
        (at least 1 / tanh (1), about +2.4 dB). Otherwise the signal only
        passes the DC blockers. `colourBias` pushes the left side up and the
        right side down by 0.8 of it, so the two sides saturate differently.

        The first block while appliedHpfStep is -1 (the owner sets it after
        prepare()) starts at the set frequencies; gains always glide over
        30 ms. Uses the rate given to prepare(). `left` and `right` are two
        distinct channels of numSamples each. Audio thread; no allocation. */
    void process (float* left, float* right, int numSamples, const ChannelEqSettings& settings,
                  DcBlocker (&colourDcBlockers)[2], double colourBias) noexcept;

    /** The most EQs processGroup() takes at once. */
    static constexpr int maxGroup = 8;

    /** Runs `count` EQs (1..maxGroup) over a block each, every one on its own
        two sides with its own settings, colour DC blockers and bias: each
        ends bit for bit as process() would leave it and its samples run
        alone. The EQs, their sides and their blockers are all distinct.

        Every side of every EQ is one SIMD lane of the high-pass, the band
        sections and their coefficient steps, the smoothers, the colour's
        mix and the DC blockers, so up to 16 of their sample-to-sample chains
        overlap (in AVX-512's or AVX2's vectors where the processor has
        them, chosen at run time). Uses
        about 25 kB of stack; no allocation. */
    static void processGroup (ChannelEqState* const* states, float* const* left, float* const* right,
                              const ChannelEqSettings* settings, DcBlocker (* const* colourDcBlockers)[2],
                              const double* colourBias, int count, int numSamples) noexcept;

    /** True while the right side's filter states are bit for bit the left's. */
    bool sidesInStep (const DcBlocker (&colourDcBlockers)[2]) const noexcept;
};
