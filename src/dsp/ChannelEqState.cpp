// The group's lanes are four-wide vectors of doubles, returned only by
// functions of this file that the AVX2 and the baseline kernels each inline:
// how such a vector would be passed in a call (which differs with and
// without AVX) never matters here.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "ChannelEqState.h"
#include "FastMathBlock.h"
#include "FastMathLanes.h"
#include "LaneDispatch.h"
#include "SidePairs.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>

void ChannelEqState::reset() noexcept
{
    hpfLeft.reset();
    hpfRight.reset();

    for (auto& section : sections)
    {
        section.z1 = section.z2 = 0.0;

        for (auto& delta : section.deltaCoefficients)
            delta = 0.0;
    }

    for (auto* smoother : { &hpfHz, &lowGainDb, &midGainDb, &highGainDb, &lowHz, &midHz, &highHz, &colourAmount })
        smoother->current = smoother->target;

    coefficientsInitialised = false;
    lastDesignValid = false;
}

void ChannelEqState::prepare (double newSampleRate) noexcept
{
    const auto coefficient = onePoleCoefficient (newSampleRate, 0.03);

    for (auto* smoother : { &hpfHz, &lowGainDb, &midGainDb, &highGainDb, &lowHz, &midHz, &highHz, &colourAmount })
        smoother->coefficient = coefficient;

    for (auto* filter : { &hpfLeft, &hpfRight })
    {
        filter->sampleRate = newSampleRate;
        filter->reset();
    }

    hpfHz.current = hpfHz.target = 10.0;
}

//==============================================================================
namespace
{
    constexpr double pi = 3.14159265358979323846;

    constexpr double hpfStepsHz[] { 10.0, 30.0, 50.0, 80.0, 120.0 };
    constexpr double lowStepsHz[] { 35.0, 60.0, 100.0, 220.0, 350.0 };
    constexpr double midStepsHz[] { 700.0, 1500.0, 3000.0, 6000.0, 8000.0 };
    constexpr double highStepsHz[] { 8000.0, 10000.0, 12000.0, 16000.0 };

    constexpr double hpfDamping = 1.4142271248762552;   // 1 / 0.7071
    constexpr int bandSubBlock = 64;

    template <std::size_t N>
    int clampedStep (int step, const double (&)[N]) noexcept
    {
        return std::clamp (step, 0, (int) N - 1);
    }

    int roundedStep (float value) noexcept
    {
        if (! std::isfinite (value))
            return 0;

        // Halves go to the even step (the default rounding mode).
        return (int) std::nearbyint (std::clamp (value, -1000.0f, 1000.0f));
    }

    struct BandDesign
    {
        double c[5];   // b0, b1, b2, a1, a2

        bool isFinite() const noexcept
        {
            for (auto v : c)
                if (! std::isfinite (v))
                    return false;

            return true;
        }
    };

    /** sqrt of the linear gain, the gain itself in single precision. */
    double shelfAmplitude (double gainDb) noexcept
    {
        return std::sqrt ((double) juce::Decibels::decibelsToGain ((float) gainDb));
    }

    /** The band's angular frequency: at least 2 Hz and at most 0.49 of the
        rate, so a step above the Nyquist frequency of a low rate still
        designs a stable filter. */
    double bandOmega (double frequencyHz, double sampleRate) noexcept
    {
        return 2.0 * pi * std::max (2.0, std::min (frequencyHz, 0.49 * sampleRate)) / sampleRate;
    }

    using BandAngle = ChannelEqState::BandAngle;

    /** The angle of a band at `frequencyHz`: its sine and cosine are worked
        out again only when the angle differs from the one `kept` holds. */
    BandAngle bandAngle (double frequencyHz, double sampleRate, BandAngle& kept) noexcept
    {
        const double w = bandOmega (frequencyHz, sampleRate);

        if (! (w == kept.w))
            kept = { w, std::sin (w), std::cos (w) };

        return kept;
    }

    /** Peaking bell; alpha = sin (w) * alphaScale sets its width. */
    BandDesign designBell (double gainDb, const BandAngle& angle, double alphaScale) noexcept
    {
        const double A = shelfAmplitude (gainDb);
        const double alpha = std::max (0.0, angle.sine * alphaScale);
        const double q = std::max (0.0, alpha / A);
        const double a0 = 1.0 + q;
        const double b1 = -2.0 * angle.cosine / a0;

        return { { (1.0 + alpha * A) / a0, b1, (1.0 - alpha * A) / a0, b1, (1.0 - q) / a0 } };
    }

    /** High shelf of slope 1. */
    BandDesign designHighShelf (double gainDb, const BandAngle& angle) noexcept
    {
        const double A = shelfAmplitude (gainDb);
        const double s = std::sqrt (A) * angle.sine / 0.7071;
        const double c = angle.cosine;
        const double a0 = (A + 1.0) - (A - 1.0) * c + s;

        return { { A * ((A + 1.0) + (A - 1.0) * c + s) / a0,
                   -2.0 * A * ((A - 1.0) + (A + 1.0) * c) / a0,
                   A * ((A + 1.0) + (A - 1.0) * c - s) / a0,
                   2.0 * ((A - 1.0) - (A + 1.0) * c) / a0,
                   ((A + 1.0) - (A - 1.0) * c - s) / a0 } };
    }

    double* currentCoefficient (BiquadSection& section, int index) noexcept
    {
        double* current[] { &section.b0, &section.b1, &section.b2, &section.a1, &section.a2 };
        return current[index];
    }

    /** Makes `design` the section's target: at once, or in `length` equal
        per-sample steps from where the coefficients stand. */
    void retarget (BiquadSection& section, const BandDesign& design, bool jump, int length) noexcept
    {
        for (int k = 0; k < 5; ++k)
        {
            auto& current = *currentCoefficient (section, k);
            section.targetCoefficients[k] = design.c[k];

            if (jump)
            {
                current = design.c[k];
                section.deltaCoefficients[k] = 0.0;
            }
            else
            {
                section.deltaCoefficients[k] = (design.c[k] - current) / length;
            }
        }
    }

    inline double runSection (BiquadSection& s, double x) noexcept
    {
        const double y = s.b0 * x + s.z1;
        s.z1 = s.b1 * x - s.a1 * y + s.z2;
        s.z2 = s.b2 * x - s.a2 * y;
        return y;
    }

    inline double runGlidingSection (BiquadSection& s, double x) noexcept
    {
        s.b0 += s.deltaCoefficients[0];
        s.b1 += s.deltaCoefficients[1];
        s.b2 += s.deltaCoefficients[2];
        s.a1 += s.deltaCoefficients[3];
        s.a2 += s.deltaCoefficients[4];
        return runSection (s, x);
    }

    /** Low, mid and high section of one side, each output kept to single
        precision like the analogue chain's float buffer between stages. */
    template <bool gliding>
    inline float runBands (BiquadSection& low, BiquadSection& mid, BiquadSection& high, double x) noexcept
    {
        if constexpr (gliding)
        {
            x = (float) runGlidingSection (low, x);
            x = (float) runGlidingSection (mid, x);
            return (float) runGlidingSection (high, x);
        }
        else
        {
            x = (float) runSection (low, x);
            x = (float) runSection (mid, x);
            return (float) runSection (high, x);
        }
    }

    /** A settled section that has carried nothing but its own input since
        its states were cleared: a 0 dB band (b0 = 1, b1 = a1, b2 = a2) with
        both states at exactly 0. It gives out its input unchanged and its
        states stay at 0, so running it can be skipped. */
    bool isTransparent (const BiquadSection& s) noexcept
    {
        return s.b0 == 1.0 && s.b1 == s.a1 && s.b2 == s.a2 && s.z1 == 0.0 && s.z2 == 0.0
            && s.deltaCoefficients[0] == 0.0 && s.deltaCoefficients[1] == 0.0 && s.deltaCoefficients[2] == 0.0
            && s.deltaCoefficients[3] == 0.0 && s.deltaCoefficients[4] == 0.0;
    }

    using SidePairs::Pair;
    using SidePairs::singlePrecision;

    /** A band's left and right sections (transposed direct form II) side by
        side: runSection() in lanes. */
    struct SectionPair
    {
        BiquadSection& left;
        BiquadSection& right;
        Pair b0 { left.b0, right.b0 }, b1 { left.b1, right.b1 }, b2 { left.b2, right.b2 };
        Pair a1 { left.a1, right.a1 }, a2 { left.a2, right.a2 };
        Pair z1 { left.z1, right.z1 }, z2 { left.z2, right.z2 };
        Pair db0 { left.deltaCoefficients[0], right.deltaCoefficients[0] };
        Pair db1 { left.deltaCoefficients[1], right.deltaCoefficients[1] };
        Pair db2 { left.deltaCoefficients[2], right.deltaCoefficients[2] };
        Pair da1 { left.deltaCoefficients[3], right.deltaCoefficients[3] };
        Pair da2 { left.deltaCoefficients[4], right.deltaCoefficients[4] };

        template <bool gliding>
        Pair run (Pair x) noexcept
        {
            if constexpr (gliding)
            {
                b0 += db0;
                b1 += db1;
                b2 += db2;
                a1 += da1;
                a2 += da2;
            }

            const Pair y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }

        void store() noexcept
        {
            left.b0 = b0[0];  right.b0 = b0[1];
            left.b1 = b1[0];  right.b1 = b1[1];
            left.b2 = b2[0];  right.b2 = b2[1];
            left.a1 = a1[0];  right.a1 = a1[1];
            left.a2 = a2[0];  right.a2 = a2[1];
            left.z1 = z1[0];  right.z1 = z1[1];
            left.z2 = z2[0];  right.z2 = z2[1];
        }
    };

    /** Both sides of one sub-block through the high-pass and the bands, the
        sections named in `skipMask` (bit 0 low, 1 mid, 2 high) left out;
        each section's output kept to single precision as runBands() does. */
    template <int skipMask, bool gliding>
    void runBandPairs (BiquadSection (&sections)[6], SvfFilter& hpfLeft, SvfFilter& hpfRight,
                       float* l, float* r, int m) noexcept
    {
        SidePairs::SvfPair hpf { hpfLeft, hpfRight };
        SectionPair low { sections[0], sections[1] };
        SectionPair mid { sections[2], sections[3] };
        SectionPair high { sections[4], sections[5] };

        for (int i = 0; i < m; ++i)
        {
            Pair x = singlePrecision (hpf.processSample (Pair { l[i], r[i] }));

            if constexpr ((skipMask & 1) == 0) x = singlePrecision (low.run<gliding> (x));
            if constexpr ((skipMask & 2) == 0) x = singlePrecision (mid.run<gliding> (x));
            if constexpr ((skipMask & 4) == 0) x = singlePrecision (high.run<gliding> (x));

            l[i] = (float) x[0];
            r[i] = (float) x[1];
        }

        hpf.store();

        for (auto* band : { &low, &mid, &high })
            band->store();
    }

    /** The settled bands of one sub-block, with the sections named in
        `skipMask` (bit 0 low, 1 mid, 2 high) left out; the right side is
        left alone when `twin` is set. */
    template <int skipMask>
    void runSettledBands (BiquadSection (&sections)[6], SvfFilter& hpfLeft, SvfFilter& hpfRight,
                          float* l, float* r, int m, bool twin) noexcept
    {
        if (! twin)
        {
            runBandPairs<skipMask, false> (sections, hpfLeft, hpfRight, l, r, m);
            return;
        }

        const auto run = [&sections] (int side, double x) noexcept
        {
            if constexpr ((skipMask & 1) == 0) x = (float) runSection (sections[side], x);
            if constexpr ((skipMask & 2) == 0) x = (float) runSection (sections[2 + side], x);
            if constexpr ((skipMask & 4) == 0) x = (float) runSection (sections[4 + side], x);
            return (float) x;
        };

        for (int i = 0; i < m; ++i)
            l[i] = run (0, (float) hpfLeft.processSample (l[i]));
    }

    void stepSmoother (OnePoleSmoother& smoother, int count) noexcept
    {
        // A settled smoother would not move: skip the loop.
        if (smoother.current == smoother.target)
            return;

        // A one-pole comes to rest a few hundred steps of its last bit short
        // of its target, where the step rounds away: once a step leaves the
        // value as it was, every later one does too.
        for (int i = 0; i < count; ++i)
        {
            const double before = smoother.current;

            if (smoother.getNextValue() == before)
                return;
        }
    }

    /** How hard the colour saturator is driven by a given set of gains. */
    struct ColourShape
    {
        double drive, bias, bite, norm;

        ColourShape (double lowDb, double midDb, double highDb, bool hpfStepped, double colourBias) noexcept
        {
            const double d = std::clamp ((std::abs (midDb) + 1.3 * std::abs (lowDb) + 0.7 * std::abs (highDb)) / 36.0
                                             + (hpfStepped ? 0.1 : 0.0),
                                         0.0, 1.0);
            drive = 1.0 + 0.18 * d;
            bias = d * colourBias;
            bite = 1.0 + std::clamp (0.7 * std::abs (highDb) * 0.008, 0.0, 0.1);

            const double t = std::tanh (std::min (3.0, drive));
            norm = t > 1.0e-12 ? 1.0 / t : 1.0;
        }
    };

    /** What a block decides before any sample is run. */
    struct BlockPlan
    {
        int hpfStep;
        bool colourRuns;
        bool twin;
        double startGainsDb[3];   // low, mid, high, where their glide stands
    };

    /** Sets the EQ's targets from the block's settings and decides what
        the block runs. */
    BlockPlan planBlock (ChannelEqState& eq, const ChannelEqSettings& settings, const float* left, const float* right,
                         int n, const DcBlocker (&colourDcBlockers)[2]) noexcept
    {
        // Targets. Steps move the frequencies; the first block after preparation
        // starts on them, later ones glide over 30 ms like the gains always do.
        const int hpfStep = clampedStep (settings.hpfStep, hpfStepsHz);

        eq.lowGainDb.setTarget (settings.lowGainDb);
        eq.midGainDb.setTarget (settings.midGainDb);
        eq.highGainDb.setTarget (settings.highGainDb);

        eq.hpfHz.setTarget (hpfStepsHz[hpfStep]);
        eq.lowHz.setTarget (lowStepsHz[clampedStep (settings.lowFrequencyStep, lowStepsHz)]);
        eq.midHz.setTarget (midStepsHz[clampedStep (settings.midFrequencyStep, midStepsHz)]);
        eq.highHz.setTarget (highStepsHz[clampedStep (settings.highFrequencyStep, highStepsHz)]);

        if (eq.appliedHpfStep < 0)
            for (auto* smoother : { &eq.hpfHz, &eq.lowHz, &eq.midHz, &eq.highHz })
                smoother->current = smoother->target;

        eq.appliedHpfStep = hpfStep;

        // Colour: in the path while any band is set or the high-pass stepped up.
        const bool colourIn = hpfStep != 0 || std::abs (eq.lowGainDb.target) >= 0.05
                           || std::abs (eq.midGainDb.target) >= 0.05 || std::abs (eq.highGainDb.target) >= 0.05;
        eq.colourAmount.setTarget (colourIn ? 1.0 : 0.0);
        const bool colourRuns = std::abs (eq.colourAmount.current - eq.colourAmount.target) > 1.0e-8
                             || eq.colourAmount.current >= 1.0e-6;

        // A mono strip brings the same samples on both sides. While the colour
        // (the only stage that treats the sides differently) is out and every
        // state of the right side is the left's, the right side would compute
        // exactly what the left does: the left is run alone and copied.
        const bool twin = ! colourRuns && eq.sidesInStep (colourDcBlockers)
                       && std::memcmp (left, right, sizeof (float) * (std::size_t) n) == 0;

        return { hpfStep, colourRuns, twin, { eq.lowGainDb.current, eq.midGainDb.current, eq.highGainDb.current } };
    }

    /** The high-pass designed for the block at its glided frequency. */
    void designHighPass (ChannelEqState& eq) noexcept
    {
        const double sampleRate = eq.hpfLeft.sampleRate;
        const double f = std::max (std::min (eq.hpfHz.current, 0.49 * sampleRate), 10.0);
        const double g = std::tan (pi * f / sampleRate);

        for (auto* filter : { &eq.hpfLeft, &eq.hpfRight })
        {
            filter->type = (int32_t) SvfType::HighPass;
            filter->a1 = 1.0 / (1.0 + g * (g + hpfDamping));
            filter->a2 = g * filter->a1;
            filter->a3 = g * filter->a2;
            filter->m0 = 1.0;
            filter->m1 = -hpfDamping;
            filter->m2 = -1.0;
        }
    }

    /** The bands of a sub-block of `m` samples from where the smoothed
        values stand (low, mid, high gain; low, mid, high frequency):
        redesigned only when one moved. True when the coefficients step
        across the sub-block. */
    bool redesignBands (ChannelEqState& eq, const double (&values)[6], int m) noexcept
    {
        auto& sections = eq.sections;
        const double sampleRate = eq.hpfLeft.sampleRate;

        if (eq.lastDesignValid && std::equal (std::begin (values), std::end (values), std::begin (eq.lastDesign)))
        {
            for (auto& section : sections)
                std::fill (std::begin (section.deltaCoefficients), std::end (section.deltaCoefficients), 0.0);

            return false;
        }

        const bool jump = ! eq.coefficientsInitialised || m < 2;
        auto& angles = eq.bandAngles;
        const BandDesign designs[3] { designBell (values[0], bandAngle (values[3], sampleRate, angles[0]), 1.0 / 1.5),
                                      designBell (values[1], bandAngle (values[4], sampleRate, angles[1]), 0.5),
                                      designHighShelf (values[2], bandAngle (values[5], sampleRate, angles[2])) };

        for (int band = 0; band < 3; ++band)
        {
            // A gain far below the parameter range can make a bell
            // non-finite: such a band keeps its previous design.
            if (! designs[band].isFinite())
            {
                for (int side = 0; side < 2; ++side)
                    std::fill (std::begin (sections[band * 2 + side].deltaCoefficients),
                               std::end (sections[band * 2 + side].deltaCoefficients), 0.0);
                continue;
            }

            // The two sides of a band stand on the same coefficients (unless
            // a side was ever set alone): the right then takes the left's
            // steps, which its own division would give bit for bit.
            auto& left = sections[band * 2];
            auto& right = sections[band * 2 + 1];
            const double leftCurrent[5] { left.b0, left.b1, left.b2, left.a1, left.a2 };
            const double rightCurrent[5] { right.b0, right.b1, right.b2, right.a1, right.a2 };
            const bool sidesAlike = std::memcmp (leftCurrent, rightCurrent, sizeof (leftCurrent)) == 0;

            retarget (left, designs[band], jump, m);

            if (sidesAlike)
            {
                right.b0 = left.b0;  right.b1 = left.b1;  right.b2 = left.b2;  right.a1 = left.a1;  right.a2 = left.a2;
                std::copy (std::begin (left.targetCoefficients), std::end (left.targetCoefficients), std::begin (right.targetCoefficients));
                std::copy (std::begin (left.deltaCoefficients), std::end (left.deltaCoefficients), std::begin (right.deltaCoefficients));
            }
            else
            {
                retarget (right, designs[band], jump, m);
            }
        }

        std::copy (std::begin (values), std::end (values), std::begin (eq.lastDesign));
        eq.coefficientsInitialised = true;
        eq.lastDesignValid = true;
        return ! jump;
    }

    /** Which sections a settled sub-block leaves out (bit 0 low, 1 mid,
        2 high): those transparent on both sides. */
    int transparentSections (const ChannelEqState& eq) noexcept
    {
        const auto& s = eq.sections;
        return (isTransparent (s[0]) && isTransparent (s[1]) ? 1 : 0)
             | (isTransparent (s[2]) && isTransparent (s[3]) ? 2 : 0)
             | (isTransparent (s[4]) && isTransparent (s[5]) ? 4 : 0);
    }

    /** A twin block ran the left side alone: the right side takes its
        samples and every state from it. */
    void copyLeftToRight (ChannelEqState& eq, const float* left, float* right, int n,
                          DcBlocker (&colourDcBlockers)[2]) noexcept
    {
        std::memcpy (right, left, sizeof (float) * (std::size_t) n);
        eq.hpfRight.ic1 = eq.hpfLeft.ic1;
        eq.hpfRight.ic2 = eq.hpfLeft.ic2;

        // Coefficients too: a gliding left side stepped them alone.
        for (int band = 0; band < 3; ++band)
            eq.sections[band * 2 + 1] = eq.sections[band * 2];

        colourDcBlockers[1] = colourDcBlockers[0];
    }
}

//==============================================================================
/*  A group of EQs side by side: every side of every EQ is one lane (EQ k's
    left in lane 2k, its right in lane 2k + 1), the states are held lane by
    lane in arrays, and a sub-block's samples in rows of one sample of every
    lane. Each lane runs the very operations of the one-EQ code in the same
    order (no fused multiply-add), sections and steps that one EQ leaves out
    are selected away lane by lane, so every lane ends with that side's bits
    while the CPU works up to 16 independent chains at a time.
*/
namespace
{
    constexpr int maxLanes = 2 * ChannelEqState::maxGroup;

    /** Vectors of VW doubles, of VW floats, and the masks the doubles'
        comparisons give. */
    template <int VW>
    struct VectorsOf
    {
        typedef double V __attribute__ ((vector_size (VW * sizeof (double))));
        typedef float F __attribute__ ((vector_size (VW * sizeof (float))));
        typedef long long M __attribute__ ((vector_size (VW * sizeof (double))));
    };

    /** Smoothers stepped as stepSmoother() steps each: none that stands on
        its target, and none after the step that left it where it was.
        8 * groups of them in vectors of VW, held in registers over the
        steps; the arrays are filled up to whole groups of eight (zeros past
        the last: they stand on their target). */
    template <int groups, int VW>
    ZORV_LANE_INLINE void stepSmootherLanes (double* __restrict current, const double* __restrict target,
                                             const double* __restrict coefficient, int count) noexcept
    {
        using V = typename VectorsOf<VW>::V;
        using M = typename VectorsOf<VW>::M;
        constexpr int C = 8 * groups / VW;
        V values[C], targets[C], coefficients[C];
        M stopped[C];

        for (int c = 0; c < C; ++c)
        {
            __builtin_memcpy (&values[c], current + c * VW, sizeof (V));
            __builtin_memcpy (&targets[c], target + c * VW, sizeof (V));
            __builtin_memcpy (&coefficients[c], coefficient + c * VW, sizeof (V));
            stopped[c] = values[c] == targets[c];
        }

        const auto allStopped = [&stopped]
        {
            M all = stopped[0];

            for (int c = 1; c < C; ++c)
                all &= stopped[c];

            for (int j = 0; j < VW; ++j)
                if (all[j] == 0)
                    return false;

            return true;
        };

        if (! allStopped())
        {
            for (int i = 0; i < count; ++i)
            {
               #pragma GCC unroll 24
                for (int c = 0; c < C; ++c)
                {
                    const V before = values[c];
                    const V next = before + (targets[c] - before) * coefficients[c];
                    values[c] = stopped[c] ? before : next;
                    stopped[c] |= next == before;
                }

                // Every smoother at rest (a settled one comes to rest in its
                // first step): the remaining steps would change nothing.
                if ((i == 0 || (i & 15) == 15) && allStopped())
                    break;
            }
        }

        for (int c = 0; c < C; ++c)
            __builtin_memcpy (current + c * VW, &values[c], sizeof (V));
    }

    template <int VW>
    ZORV_LANE_INLINE void stepSmootherGroups (double* current, const double* target, const double* coefficient,
                                              int lanes, int count) noexcept
    {
        switch ((lanes + 7) / 8)
        {
            case 1:  stepSmootherLanes<1, VW> (current, target, coefficient, count); break;
            case 2:  stepSmootherLanes<2, VW> (current, target, coefficient, count); break;
            case 3:  stepSmootherLanes<3, VW> (current, target, coefficient, count); break;
            case 4:  stepSmootherLanes<4, VW> (current, target, coefficient, count); break;
            case 5:  stepSmootherLanes<5, VW> (current, target, coefficient, count); break;
            default: stepSmootherLanes<6, VW> (current, target, coefficient, count); break;
        }
    }

    /** `lanes` smoothers (at most 6 * maxGroup) stepped `count` times in
        the vectors of the lanes in use; the arrays hold zeros up to the
        next multiple of eight. */
    void stepSmoothersInLanes (double* current, const double* target, const double* coefficient, int lanes, int count) noexcept
    {
        LaneDispatch::byVectorWidth ([&] (auto width) ZORV_LANE_KERNEL
        {
            stepSmootherGroups<decltype (width)::value> (current, target, coefficient, lanes, count);
        });
    }

    /** stepSmoothersInLanes() over the smoothers a step still moves: those
        that stand (their first step would leave them as they are, and so
        would every later one) are left out of the lanes. */
    void stepSmoothers (double* current, const double* target, const double* coefficient, int lanes, int count) noexcept
    {
        constexpr int most = 6 * ChannelEqState::maxGroup;
        jassert (lanes <= most);
        int moving[most];
        int movingCount = 0;

        for (int j = 0; j < lanes; ++j)
            if (current[j] + (target[j] - current[j]) * coefficient[j] != current[j])
                moving[movingCount++] = j;

        if (movingCount == 0)
            return;

        if (movingCount == lanes)
        {
            stepSmoothersInLanes (current, target, coefficient, lanes, count);
            return;
        }

        double c[most] {}, t[most] {}, k[most] {};

        for (int i = 0; i < movingCount; ++i)
        {
            c[i] = current[moving[i]];
            t[i] = target[moving[i]];
            k[i] = coefficient[moving[i]];
        }

        stepSmoothersInLanes (c, t, k, movingCount, count);

        for (int i = 0; i < movingCount; ++i)
            current[moving[i]] = c[i];
    }

    /** One band's sections lane by lane. */
    struct SectionLanes
    {
        double b0[maxLanes], b1[maxLanes], b2[maxLanes], a1[maxLanes], a2[maxLanes];
        double z1[maxLanes], z2[maxLanes];
        double d0[maxLanes], d1[maxLanes], d2[maxLanes], d3[maxLanes], d4[maxLanes];
        double runs[maxLanes];   // 0 where the section is left out: its input passes, its states stay
    };

    /** The high-pass and the three bands of every lane. */
    struct BandLanes
    {
        double a1[maxLanes], a2[maxLanes], a3[maxLanes], m0[maxLanes], m1[maxLanes], m2[maxLanes];
        double ic1[maxLanes], ic2[maxLanes];
        SectionLanes section[3];
        double glides[maxLanes];   // 0 where the coefficients hold still
    };

    /** How a sub-block's lanes treat the coefficients and the sections: the
        same in every lane (the usual case: one path, no per-lane selects),
        or lane by lane. */
    enum class Glide { none, all, some };

    /** The colour stage's wet share, its shape's straight line across the
        block, and the DC blocker, lane by lane. */
    struct ColourLanes
    {
        double wet[maxLanes], wetTarget[maxLanes], wetCoefficient[maxLanes];
        double colours[maxLanes];   // 0 where the colour is out: only the DC blocker runs
        double rightSide[maxLanes];
        double fromDrive[maxLanes], toDrive[maxLanes], fromShift[maxLanes], toShift[maxLanes];
        double fromBite[maxLanes], toBite[maxLanes], fromNorm[maxLanes], toNorm[maxLanes];
        double x1[maxLanes], y1[maxLanes], R[maxLanes];
    };

    /** `W` lanes (4, 8 or 16: a sub-block's rows are W doubles apart) in
        vectors of VW doubles, the width of the copy that runs them (2 on
        the baseline, 4 with AVX2, 8 with AVX-512). The recursions' states
        are held in these vectors across a sub-block's rows, where the
        compiler can keep them in registers; the arithmetic of every lane
        is the one-EQ code's, in its order. */
    template <int W, int VW>
    struct GroupLanes
    {
        static constexpr int C = W / VW;   // vectors a row takes
        static_assert (C * VW == W);

        using V = typename VectorsOf<VW>::V;
        using F = typename VectorsOf<VW>::F;
        using M = typename VectorsOf<VW>::M;

        static ZORV_LANE_INLINE V load (const double* p) noexcept          { V v; __builtin_memcpy (&v, p, sizeof v); return v; }
        static ZORV_LANE_INLINE void store (double* p, const V& v) noexcept { __builtin_memcpy (p, &v, sizeof v); }

        /** Each lane rounded to single precision and widened back. */
        static ZORV_LANE_INLINE V singlePrecision (const V& x) noexcept
        {
            const F f = __builtin_convertvector (x, F);

            // Widened element by element: GCC makes that one conversion, where
            // converting the float vector back in one piece takes it in halves.
            if constexpr (VW == 8)
                return V { f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7] };
            else if constexpr (VW == 4)
                return V { f[0], f[1], f[2], f[3] };
            else
                return __builtin_convertvector (f, V);
        }

        /** One band's sections in registers: runSection() (and
            runGlidingSection() where the lane glides), kept to single
            precision, or the input where the lane leaves the section out
            (`mixed`: some lanes do). */
        template <Glide glide, bool mixed>
        struct Section
        {
            V b0[C], b1[C], b2[C], a1[C], a2[C], z1[C], z2[C];

            ZORV_LANE_INLINE explicit Section (const SectionLanes& s) noexcept
            {
                for (int c = 0; c < C; ++c)
                {
                    const int o = c * VW;
                    b0[c] = load (s.b0 + o);  b1[c] = load (s.b1 + o);  b2[c] = load (s.b2 + o);
                    a1[c] = load (s.a1 + o);  a2[c] = load (s.a2 + o);
                    z1[c] = load (s.z1 + o);  z2[c] = load (s.z2 + o);
                }
            }

            ZORV_LANE_INLINE V run (const SectionLanes& s, const double* glides, int c, const V& x) noexcept
            {
                const int o = c * VW;
                const V zero {};

                if constexpr (glide == Glide::all)
                {
                    b0[c] += load (s.d0 + o);
                    b1[c] += load (s.d1 + o);
                    b2[c] += load (s.d2 + o);
                    a1[c] += load (s.d3 + o);
                    a2[c] += load (s.d4 + o);
                }
                else if constexpr (glide == Glide::some)
                {
                    const M g = load (glides + o) != zero;
                    b0[c] = g ? b0[c] + load (s.d0 + o) : b0[c];
                    b1[c] = g ? b1[c] + load (s.d1 + o) : b1[c];
                    b2[c] = g ? b2[c] + load (s.d2 + o) : b2[c];
                    a1[c] = g ? a1[c] + load (s.d3 + o) : a1[c];
                    a2[c] = g ? a2[c] + load (s.d4 + o) : a2[c];
                }

                const V y = b0[c] * x + z1[c];
                const V nextZ1 = b1[c] * x - a1[c] * y + z2[c];
                const V nextZ2 = b2[c] * x - a2[c] * y;

                if constexpr (mixed)
                {
                    const M runs = load (s.runs + o) != zero;
                    z1[c] = runs ? nextZ1 : z1[c];
                    z2[c] = runs ? nextZ2 : z2[c];
                    return runs ? singlePrecision (y) : x;
                }
                else
                {
                    z1[c] = nextZ1;
                    z2[c] = nextZ2;
                    return singlePrecision (y);
                }
            }

            ZORV_LANE_INLINE void storeTo (SectionLanes& s) const noexcept
            {
                for (int c = 0; c < C; ++c)
                {
                    const int o = c * VW;

                    if constexpr (glide != Glide::none)
                    {
                        store (s.b0 + o, b0[c]);  store (s.b1 + o, b1[c]);  store (s.b2 + o, b2[c]);
                        store (s.a1 + o, a1[c]);  store (s.a2 + o, a2[c]);
                    }

                    store (s.z1 + o, z1[c]);
                    store (s.z2 + o, z2[c]);
                }
            }
        };

        /** The high-pass and the bands over `m` rows, in place; the sections
            in `skipMask` (bit 0 low, 1 mid, 2 high) are left out of every
            lane, the others run in every lane unless `mixed`. */
        template <int skipMask, Glide glide, bool mixed>
        static ZORV_LANE_INLINE void bands (BandLanes& __restrict s, double* __restrict rows, int m) noexcept
        {
            V ic1[C], ic2[C];

            for (int c = 0; c < C; ++c)
            {
                ic1[c] = load (s.ic1 + c * VW);
                ic2[c] = load (s.ic2 + c * VW);
            }

            Section<glide, mixed> low (s.section[0]), mid (s.section[1]), high (s.section[2]);

            for (int i = 0; i < m; ++i)
            {
                double* row = rows + i * W;

               #pragma GCC unroll 8
                for (int c = 0; c < C; ++c)
                {
                    const int o = c * VW;

                    // SvfFilter::step(), written out (it takes its vectors by value).
                    const V in = load (row + o);
                    const V a2 = load (s.a2 + o);
                    const V d = in - ic2[c];
                    const V bp = load (s.a1 + o) * ic1[c] + a2 * d;
                    const V lp = ic2[c] + a2 * ic1[c] + load (s.a3 + o) * d;
                    const V y = load (s.m0 + o) * in + load (s.m1 + o) * bp + load (s.m2 + o) * lp;
                    ic1[c] = 2.0 * bp - ic1[c];
                    ic2[c] = 2.0 * lp - ic2[c];

                    V x = singlePrecision (y);

                    if constexpr ((skipMask & 1) == 0) x = low.run (s.section[0], s.glides, c, x);
                    if constexpr ((skipMask & 2) == 0) x = mid.run (s.section[1], s.glides, c, x);
                    if constexpr ((skipMask & 4) == 0) x = high.run (s.section[2], s.glides, c, x);

                    store (row + o, x);
                }
            }

            for (int c = 0; c < C; ++c)
            {
                store (s.ic1 + c * VW, ic1[c]);
                store (s.ic2 + c * VW, ic2[c]);
            }

            if constexpr ((skipMask & 1) == 0) low.storeTo (s.section[0]);
            if constexpr ((skipMask & 2) == 0) mid.storeTo (s.section[1]);
            if constexpr ((skipMask & 4) == 0) high.storeTo (s.section[2]);
        }

        /** The saturator's arguments of `m` rows (block samples from `start`
            on). */
        static ZORV_LANE_INLINE void colourArguments (const ColourLanes& __restrict k, const double* __restrict rows,
                                                      double* __restrict curve, int start, int m, double length) noexcept
        {
            const V zero {};

            for (int i = 0; i < m; ++i)
            {
                const double t = (start + i) / length;

               #pragma GCC unroll 8
                for (int c = 0; c < C; ++c)
                {
                    const int o = c * VW;
                    const V fromDrive = load (k.fromDrive + o), fromShift = load (k.fromShift + o), fromBite = load (k.fromBite + o);
                    const V drive = fromDrive + (load (k.toDrive + o) - fromDrive) * t;
                    const V shift = fromShift + (load (k.toShift + o) - fromShift) * t;
                    const V bite = fromBite + (load (k.toBite + o) - fromBite) * t;
                    const V x = load (rows + i * W + o);
                    const V shifted = load (k.rightSide + o) != zero ? x - 0.8 * shift : x + shift;
                    store (curve + i * W + o, shifted * drive * bite);
                }
            }
        }

        /** The colour's wet share and mix (where it runs) and the DC blocker
            over `m` rows, in place; `curve` holds the saturator's output. */
        template <bool anyColours>
        static ZORV_LANE_INLINE void mix (ColourLanes& __restrict k, double* __restrict rows, const double* __restrict curve,
                                          int start, int m, double length) noexcept
        {
            const V zero {};
            V wet[C], x1[C], y1[C];

            for (int c = 0; c < C; ++c)
            {
                wet[c] = load (k.wet + c * VW);
                x1[c] = load (k.x1 + c * VW);
                y1[c] = load (k.y1 + c * VW);
            }

            for (int i = 0; i < m; ++i)
            {
                const double t = (start + i) / length;

               #pragma GCC unroll 8
                for (int c = 0; c < C; ++c)
                {
                    const int o = c * VW;
                    V x = load (rows + i * W + o);

                    if constexpr (anyColours)
                    {
                        const V fromNorm = load (k.fromNorm + o);
                        const V norm = fromNorm + (load (k.toNorm + o) - fromNorm) * t;
                        const V share = wet[c];
                        const V w = share + (load (k.wetTarget + o) - share) * load (k.wetCoefficient + o);
                        wet[c] = w;
                        const V mixed = load (curve + i * W + o) * norm * w + x * (1.0 - w);
                        x = load (k.colours + o) != zero ? mixed : x;
                    }

                    const V y = x - x1[c] + load (k.R + o) * y1[c];
                    x1[c] = x;
                    y1[c] = y;
                    store (rows + i * W + o, y);
                }
            }

            for (int c = 0; c < C; ++c)
            {
                if constexpr (anyColours)
                    store (k.wet + c * VW, wet[c]);

                store (k.x1 + c * VW, x1[c]);
                store (k.y1 + c * VW, y1[c]);
            }
        }
    };

    typedef float Floats4 __attribute__ ((vector_size (4 * sizeof (float))));
    typedef double Doubles4 __attribute__ ((vector_size (4 * sizeof (double))));
    typedef double Doubles2 __attribute__ ((vector_size (2 * sizeof (double))));

    /** The `count` EQs' samples `start` to `start + m` into rows of `W`
        lanes (EQ k's left in lane 2k, its right in lane 2k + 1), widened:
        four samples of both sides at a time, interleaved so that a row
        takes an EQ's pair in one store. */
    template <int W>
    ZORV_LANE_INLINE void samplesToRows (float* const* left, float* const* right, int count, int start, int m,
                                         double* __restrict rows) noexcept
    {
        const int whole = m & ~3;

        for (int k = 0; k < count; ++k)
        {
            const float* l = left[k] + start;
            const float* r = right[k] + start;
            double* to = rows + 2 * k;

            for (int i = 0; i < whole; i += 4)
            {
                Floats4 a, b;
                __builtin_memcpy (&a, l + i, sizeof a);
                __builtin_memcpy (&b, r + i, sizeof b);
                const Floats4 first = __builtin_shufflevector (a, b, 0, 4, 1, 5);
                const Floats4 second = __builtin_shufflevector (a, b, 2, 6, 3, 7);
                const Doubles2 pairs[4] { __builtin_convertvector (__builtin_shufflevector (first, first, 0, 1), Doubles2),
                                          __builtin_convertvector (__builtin_shufflevector (first, first, 2, 3), Doubles2),
                                          __builtin_convertvector (__builtin_shufflevector (second, second, 0, 1), Doubles2),
                                          __builtin_convertvector (__builtin_shufflevector (second, second, 2, 3), Doubles2) };

                for (int j = 0; j < 4; ++j)
                    __builtin_memcpy (to + (i + j) * W, &pairs[j], sizeof pairs[j]);
            }

            for (int i = whole; i < m; ++i)
            {
                to[i * W] = l[i];
                to[i * W + 1] = r[i];
            }
        }
    }

    /** The rows' lanes of the `count` EQs back to their samples, rounded to
        single precision: samplesToRows() the other way. */
    template <int W>
    ZORV_LANE_INLINE void rowsToSamples (const double* __restrict rows, int count, int start, int m,
                                         float* const* left, float* const* right) noexcept
    {
        const int whole = m & ~3;

        for (int k = 0; k < count; ++k)
        {
            float* l = left[k] + start;
            float* r = right[k] + start;
            const double* from = rows + 2 * k;

            for (int i = 0; i < whole; i += 4)
            {
                Doubles2 pairs[4];

                for (int j = 0; j < 4; ++j)
                    __builtin_memcpy (&pairs[j], from + (i + j) * W, sizeof pairs[j]);

                const Floats4 a = __builtin_convertvector (__builtin_shufflevector (pairs[0], pairs[1], 0, 1, 2, 3), Floats4);
                const Floats4 b = __builtin_convertvector (__builtin_shufflevector (pairs[2], pairs[3], 0, 1, 2, 3), Floats4);
                const Floats4 lefts = __builtin_shufflevector (a, b, 0, 2, 4, 6);
                const Floats4 rights = __builtin_shufflevector (a, b, 1, 3, 5, 7);
                __builtin_memcpy (l + i, &lefts, sizeof lefts);
                __builtin_memcpy (r + i, &rights, sizeof rights);
            }

            for (int i = whole; i < m; ++i)
            {
                l[i] = (float) from[i * W];
                r[i] = (float) from[i * W + 1];
            }
        }
    }

    /** One sub-block of the group in its rows: bands, colour, DC blockers. */
    struct GroupKernel
    {
        BandLanes& bands;
        ColourLanes& colour;
        float* const* left;   // the group's samples, `count` EQs
        float* const* right;
        int count;
        double* rows;
        double* curve;
        int skipMask, start, m, lanes;   // skipMask: the sections every lane leaves out; lanes: 4, 8 or 16
        Glide glide;
        bool mixedSections;              // some lanes leave out a section others run
        bool anyColours;
        double length;

        template <int W, int VW>
        ZORV_LANE_INLINE void runBands() noexcept
        {
            using L = GroupLanes<W, VW>;

            // Lanes that differ take the selects; a sub-block whose lanes all
            // glide or all run the same sections runs without them.
            if (glide == Glide::some)      { L::template bands<0, Glide::some, true> (bands, rows, m); return; }
            if (mixedSections)             { glide == Glide::all ? L::template bands<0, Glide::all, true> (bands, rows, m)
                                                                 : L::template bands<0, Glide::none, true> (bands, rows, m); return; }
            if (glide == Glide::all)       { L::template bands<0, Glide::all, false> (bands, rows, m); return; }

            switch (skipMask)
            {
                case 0: L::template bands<0, Glide::none, false> (bands, rows, m); break;
                case 1: L::template bands<1, Glide::none, false> (bands, rows, m); break;
                case 2: L::template bands<2, Glide::none, false> (bands, rows, m); break;
                case 3: L::template bands<3, Glide::none, false> (bands, rows, m); break;
                case 4: L::template bands<4, Glide::none, false> (bands, rows, m); break;
                case 5: L::template bands<5, Glide::none, false> (bands, rows, m); break;
                case 6: L::template bands<6, Glide::none, false> (bands, rows, m); break;
                default: L::template bands<7, Glide::none, false> (bands, rows, m); break;
            }
        }

        template <int W, int VW>
        ZORV_LANE_INLINE void runLanes() noexcept
        {
            using L = GroupLanes<W, VW>;
            samplesToRows<W> (left, right, count, start, m, rows);
            runBands<W, VW>();

            if (anyColours)
            {
                L::colourArguments (colour, rows, curve, start, m, length);
                FastMathBlock::tanh (curve, curve, m * W);
                L::template mix<true> (colour, rows, curve, start, m, length);
            }
            else
            {
                L::template mix<false> (colour, rows, curve, start, m, length);
            }

            rowsToSamples<W> (rows, count, start, m, left, right);
        }

        /** The sub-block in vectors of VW lanes. */
        template <int VW>
        ZORV_LANE_INLINE void run() noexcept
        {
            if (lanes <= 4)
                runLanes<4, std::min (VW, 4)>();
            else if (lanes <= 8)
                runLanes<8, VW>();
            else
                runLanes<16, VW>();
        }
    };

    /** The kernel in the copy for the lanes in use: eight-wide vectors
        with AVX-512, four-wide with AVX2, two-wide on the baseline. */
    void runGroupKernel (GroupKernel& k) noexcept
    {
        LaneDispatch::byVectorWidth ([&k] (auto width) ZORV_LANE_KERNEL { k.run<decltype (width)::value>(); });
    }

    OnePoleSmoother ChannelEqState::* const bandSmoothers[6] {
        &ChannelEqState::lowGainDb, &ChannelEqState::midGainDb, &ChannelEqState::highGainDb,
        &ChannelEqState::lowHz, &ChannelEqState::midHz, &ChannelEqState::highHz
    };
}

//==============================================================================
ChannelEqSettings ChannelEqSettings::fromParameterValues (float hpf, float lowFrequency, float lowGain,
                                                          float midFrequency, float midGain,
                                                          float highFrequency, float highGain) noexcept
{
    const auto gain = [] (float v) { return std::isfinite (v) ? (double) v : 0.0; };

    ChannelEqSettings s;
    s.hpfStep = roundedStep (hpf);
    s.lowFrequencyStep = roundedStep (lowFrequency);
    s.lowGainDb = gain (lowGain);
    s.midFrequencyStep = roundedStep (midFrequency);
    s.midGainDb = gain (midGain);
    s.highFrequencyStep = roundedStep (highFrequency);
    s.highGainDb = gain (highGain);
    return s;
}

//==============================================================================
void ChannelEqState::process (float* left, float* right, int numSamples, const ChannelEqSettings& settings,
                              DcBlocker (&colourDcBlockers)[2], double colourBias) noexcept
{
    if (numSamples <= 0)
        return;

    const int n = numSamples;
    const BlockPlan plan = planBlock (*this, settings, left, right, n, colourDcBlockers);
    const int hpfStep = plan.hpfStep;
    const bool colourRuns = plan.colourRuns;
    const bool twin = plan.twin;

    // High-pass, designed once for the block at its glided frequency.
    stepSmoother (hpfHz, n);
    designHighPass (*this);

    // Bands, redesigned per sub-block and only when a smoothed value moved.
    auto& lowL = sections[0];
    auto& midL = sections[2];
    auto& highL = sections[4];

    for (int start = 0; start < n; start += bandSubBlock)
    {
        const int m = std::min (bandSubBlock, n - start);

        for (auto* smoother : { &lowGainDb, &midGainDb, &highGainDb, &lowHz, &midHz, &highHz })
            stepSmoother (*smoother, m);

        const double values[6] { lowGainDb.current, midGainDb.current, highGainDb.current,
                                 lowHz.current, midHz.current, highHz.current };
        const bool gliding = redesignBands (*this, values, m);

        float* l = left + start;
        float* r = right + start;

        if (gliding && ! twin)
        {
            runBandPairs<0, true> (sections, hpfLeft, hpfRight, l, r, m);
        }
        else if (gliding)
        {
            for (int i = 0; i < m; ++i)
                l[i] = runBands<true> (lowL, midL, highL, (float) hpfLeft.processSample (l[i]));
        }
        else
        {
            switch (transparentSections (*this))
            {
                case 0: runSettledBands<0> (sections, hpfLeft, hpfRight, l, r, m, twin); break;
                case 1: runSettledBands<1> (sections, hpfLeft, hpfRight, l, r, m, twin); break;
                case 2: runSettledBands<2> (sections, hpfLeft, hpfRight, l, r, m, twin); break;
                case 3: runSettledBands<3> (sections, hpfLeft, hpfRight, l, r, m, twin); break;
                case 4: runSettledBands<4> (sections, hpfLeft, hpfRight, l, r, m, twin); break;
                case 5: runSettledBands<5> (sections, hpfLeft, hpfRight, l, r, m, twin); break;
                case 6: runSettledBands<6> (sections, hpfLeft, hpfRight, l, r, m, twin); break;
                default: runSettledBands<7> (sections, hpfLeft, hpfRight, l, r, m, twin); break;
            }
        }
    }

    // Colour: a biased tanh that grows with how hard the bands are set, faded
    // in and out over 30 ms, then the DC blockers.
    auto& dcLeft = colourDcBlockers[0];
    auto& dcRight = colourDcBlockers[1];

    if (colourRuns)
    {
        const double bias = std::isfinite (colourBias) ? colourBias : 0.0;
        const ColourShape from (plan.startGainsDb[0], plan.startGainsDb[1], plan.startGainsDb[2], hpfStep != 0, bias);
        const ColourShape to (lowGainDb.current, midGainDb.current, highGainDb.current, hpfStep != 0, bias);
        const double length = (double) std::max (1, n);

        // The saturator's arguments depend only on the input and the shape's
        // straight line across the block: they are worked out a chunk at a
        // time, the curve is evaluated over the chunk in SIMD lanes, and the
        // mix and the DC blockers (the only recursions) follow.
        constexpr int chunk = 128;
        double curve[2 * chunk];     // left's arguments, then right's; the curve in place
        double wetShare[chunk];

        for (int start = 0; start < n; start += chunk)
        {
            const int m = std::min (chunk, n - start);

            for (int j = 0; j < m; ++j)
            {
                const int i = start + j;
                const double t = i / length;
                const double drive = from.drive + (to.drive - from.drive) * t;
                const double shift = from.bias + (to.bias - from.bias) * t;
                const double bite = from.bite + (to.bite - from.bite) * t;
                wetShare[j] = colourAmount.getNextValue();

                curve[j] = ((double) left[i] + shift) * drive * bite;
                curve[chunk + j] = ((double) right[i] - 0.8 * shift) * drive * bite;
            }

            FastMathBlock::tanh (curve, curve, m);
            FastMathBlock::tanh (curve + chunk, curve + chunk, m);

            for (int j = 0; j < m; ++j)
            {
                const int i = start + j;
                const double t = i / length;
                const double norm = from.norm + (to.norm - from.norm) * t;
                const double w = wetShare[j];

                const double l = left[i];
                const double r = right[i];
                const double wetL = curve[j] * norm;
                const double wetR = curve[chunk + j] * norm;

                left[i] = (float) dcLeft.processSample (wetL * w + l * (1.0 - w));
                right[i] = (float) dcRight.processSample (wetR * w + r * (1.0 - w));
            }
        }
    }
    else if (twin)
    {
        for (int i = 0; i < n; ++i)
            left[i] = (float) dcLeft.processSample (left[i]);

        copyLeftToRight (*this, left, right, n, colourDcBlockers);
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            left[i] = (float) dcLeft.processSample (left[i]);
            right[i] = (float) dcRight.processSample (right[i]);
        }
    }
}

bool ChannelEqState::sidesInStep (const DcBlocker (&colourDcBlockers)[2]) const noexcept
{
    const auto same = [] (const auto& a, const auto& b) { return std::memcmp (&a, &b, sizeof (a)) == 0; };

    if (! (same (hpfLeft.ic1, hpfRight.ic1) && same (hpfLeft.ic2, hpfRight.ic2)
           && same (colourDcBlockers[0], colourDcBlockers[1])))
        return false;

    for (int band = 0; band < 3; ++band)
    {
        const auto& l = sections[band * 2];
        const auto& r = sections[band * 2 + 1];

        if (! (same (l.z1, r.z1) && same (l.z2, r.z2)))
            return false;
    }

    return true;
}

namespace
{
    /** The most sub-blocks of a block whose band values the colour's look
        ahead keeps for the bands. */
    constexpr int maxSubBlocksAhead = 16;

    /** The group's high-pass frequencies glide side by side over the block;
        each EQ then designs its own. */
    void glideHighPasses (ChannelEqState* const* states, int count, int n) noexcept
    {
        constexpr int maxGroup = ChannelEqState::maxGroup;
        double current[maxGroup] {}, target[maxGroup] {}, coefficient[maxGroup] {};

        for (int k = 0; k < count; ++k)
        {
            current[k] = states[k]->hpfHz.current;
            target[k] = states[k]->hpfHz.target;
            coefficient[k] = states[k]->hpfHz.coefficient;
        }

        stepSmoothers (current, target, coefficient, count, n);

        for (int k = 0; k < count; ++k)
        {
            states[k]->hpfHz.current = current[k];
            designHighPass (*states[k]);
        }
    }

    /** Each EQ's high-pass coefficients and colour state into its two lanes
        (2k its left side, 2k + 1 its right). */
    void loadGroupLanes (ChannelEqState* const* states, DcBlocker (* const* colourDcBlockers)[2], const BlockPlan* plans,
                         int count, BandLanes& bands, ColourLanes& colour) noexcept
    {
        for (int k = 0; k < count; ++k)
        {
            auto& eq = *states[k];
            auto& dc = *colourDcBlockers[k];
            const auto& plan = plans[k];

            for (int side = 0; side < 2; ++side)
            {
                const int j = 2 * k + side;
                const auto& hpf = side == 0 ? eq.hpfLeft : eq.hpfRight;
                bands.a1[j] = hpf.a1;
                bands.a2[j] = hpf.a2;
                bands.a3[j] = hpf.a3;
                bands.m0[j] = hpf.m0;
                bands.m1[j] = hpf.m1;
                bands.m2[j] = hpf.m2;

                colour.rightSide[j] = side;
                colour.x1[j] = dc[side].x1;
                colour.y1[j] = dc[side].y1;
                colour.R[j] = dc[side].R;
                colour.colours[j] = plan.colourRuns ? 1.0 : 0.0;
                colour.wet[j] = eq.colourAmount.current;
                colour.wetTarget[j] = eq.colourAmount.target;
                colour.wetCoefficient[j] = eq.colourAmount.coefficient;
            }
        }
    }

    /** The colour's shape runs from the gains at the block's start to where
        their glides end it: the band smoothers (EQ k's six from 6k on) are
        stepped ahead on copies, sub-block by sub-block as they will be.
        When `keptAhead`, the values each sub-block ends on are kept in
        `ahead` for the bands. */
    void shapeColours (const BlockPlan* plans, const double* colourBias, int count, int n, const double* current,
                       const double* target, const double* coefficient, bool keptAhead,
                       double (&ahead)[maxSubBlocksAhead][6 * ChannelEqState::maxGroup], ColourLanes& colour) noexcept
    {
        constexpr int maxGroup = ChannelEqState::maxGroup;
        double endGains[3 * maxGroup] {};

        if (keptAhead)
        {
            double stepped[6 * maxGroup] {};
            std::copy (current, current + 6 * count, stepped);

            for (int start = 0; start < n; start += bandSubBlock)
            {
                stepSmoothers (stepped, target, coefficient, 6 * count, std::min (bandSubBlock, n - start));
                std::copy (stepped, stepped + 6 * count, ahead[start / bandSubBlock]);
            }

            for (int k = 0; k < count; ++k)
                for (int v = 0; v < 3; ++v)
                    endGains[3 * k + v] = stepped[6 * k + v];
        }
        else
        {
            double gainTargets[3 * maxGroup] {}, gainCoefficients[3 * maxGroup] {};

            for (int k = 0; k < count; ++k)
                for (int v = 0; v < 3; ++v)
                {
                    endGains[3 * k + v] = current[6 * k + v];
                    gainTargets[3 * k + v] = target[6 * k + v];
                    gainCoefficients[3 * k + v] = coefficient[6 * k + v];
                }

            for (int start = 0; start < n; start += bandSubBlock)
                stepSmoothers (endGains, gainTargets, gainCoefficients, 3 * count, std::min (bandSubBlock, n - start));
        }

        for (int k = 0; k < count; ++k)
        {
            if (! plans[k].colourRuns)
                continue;

            const auto& plan = plans[k];
            const double bias = std::isfinite (colourBias[k]) ? colourBias[k] : 0.0;
            const ColourShape from (plan.startGainsDb[0], plan.startGainsDb[1], plan.startGainsDb[2], plan.hpfStep != 0, bias);
            const ColourShape to (endGains[3 * k], endGains[3 * k + 1], endGains[3 * k + 2], plan.hpfStep != 0, bias);

            for (int j = 2 * k; j < 2 * k + 2; ++j)
            {
                colour.fromDrive[j] = from.drive;
                colour.toDrive[j] = to.drive;
                colour.fromShift[j] = from.bias;
                colour.toShift[j] = to.bias;
                colour.fromBite[j] = from.bite;
                colour.toBite[j] = to.bite;
                colour.fromNorm[j] = from.norm;
                colour.toNorm[j] = to.norm;
            }
        }
    }

    /** A sub-block's bands: each EQ redesigned for the band values it
        reaches (EQ k's six from 6k on), its filter states and sections into
        its lanes. Narrows `skipMask` to the sections every EQ leaves out and
        `runMask` to those every EQ runs; the count of EQs that glide. */
    int loadSubBlockBands (ChannelEqState* const* states, const double* current, int count, int m, BandLanes& bands,
                           int& skipMask, int& runMask) noexcept
    {
        int glidingEqs = 0;

        for (int k = 0; k < count; ++k)
        {
            auto& eq = *states[k];
            const double values[6] { current[6 * k], current[6 * k + 1], current[6 * k + 2],
                                     current[6 * k + 3], current[6 * k + 4], current[6 * k + 5] };
            const bool glides = redesignBands (eq, values, m);
            const int skips = glides ? 0 : transparentSections (eq);
            glidingEqs += glides ? 1 : 0;
            skipMask &= skips;
            runMask &= 7 & ~skips;

            for (int side = 0; side < 2; ++side)
            {
                const int j = 2 * k + side;
                const auto& hpf = side == 0 ? eq.hpfLeft : eq.hpfRight;
                bands.ic1[j] = hpf.ic1;
                bands.ic2[j] = hpf.ic2;
                bands.glides[j] = glides ? 1.0 : 0.0;

                for (int band = 0; band < 3; ++band)
                {
                    const auto& from = eq.sections[band * 2 + side];
                    auto& to = bands.section[band];
                    to.b0[j] = from.b0;
                    to.b1[j] = from.b1;
                    to.b2[j] = from.b2;
                    to.a1[j] = from.a1;
                    to.a2[j] = from.a2;
                    to.z1[j] = from.z1;
                    to.z2[j] = from.z2;
                    to.d0[j] = from.deltaCoefficients[0];
                    to.d1[j] = from.deltaCoefficients[1];
                    to.d2[j] = from.deltaCoefficients[2];
                    to.d3[j] = from.deltaCoefficients[3];
                    to.d4[j] = from.deltaCoefficients[4];
                    to.runs[j] = (skips & (1 << band)) != 0 ? 0.0 : 1.0;
                }
            }
        }

        return glidingEqs;
    }

    /** The filter states and sections the kernel left in the lanes, back
        to their EQs. */
    void storeSubBlockBands (ChannelEqState* const* states, int count, const BandLanes& bands) noexcept
    {
        for (int k = 0; k < count; ++k)
        {
            auto& eq = *states[k];

            for (int side = 0; side < 2; ++side)
            {
                const int j = 2 * k + side;
                auto& hpf = side == 0 ? eq.hpfLeft : eq.hpfRight;
                hpf.ic1 = bands.ic1[j];
                hpf.ic2 = bands.ic2[j];

                for (int band = 0; band < 3; ++band)
                {
                    auto& to = eq.sections[band * 2 + side];
                    const auto& from = bands.section[band];
                    to.b0 = from.b0[j];
                    to.b1 = from.b1[j];
                    to.b2 = from.b2[j];
                    to.a1 = from.a1[j];
                    to.a2 = from.a2[j];
                    to.z1 = from.z1[j];
                    to.z2 = from.z2[j];
                }
            }
        }
    }

    /** The block's end: each EQ's band smoothers, colour amount and colour
        DC blockers from the lanes, and the right side a copy of the left
        where the EQ ran its left side only. */
    void finishGroupBlock (ChannelEqState* const* states, DcBlocker (* const* colourDcBlockers)[2], const BlockPlan* plans,
                           const double* current, const ColourLanes& colour, float* const* left, float* const* right,
                           int count, int n) noexcept
    {
        for (int k = 0; k < count; ++k)
        {
            auto& eq = *states[k];
            auto& dc = *colourDcBlockers[k];

            for (int v = 0; v < 6; ++v)
                (eq.*bandSmoothers[v]).current = current[6 * k + v];

            if (plans[k].colourRuns)
                eq.colourAmount.current = colour.wet[2 * k];

            for (int side = 0; side < 2; ++side)
            {
                dc[side].x1 = colour.x1[2 * k + side];
                dc[side].y1 = colour.y1[2 * k + side];
            }

            if (plans[k].twin)
                copyLeftToRight (eq, left[k], right[k], n, dc);
        }
    }
}

void ChannelEqState::processGroup (ChannelEqState* const* states, float* const* left, float* const* right,
                                   const ChannelEqSettings* settings, DcBlocker (* const* colourDcBlockers)[2],
                                   const double* colourBias, int count, int numSamples) noexcept
{
    if (numSamples <= 0 || count <= 0)
        return;

    if (count > maxGroup)
    {
        for (int first = 0; first < count; first += maxGroup)
            processGroup (states + first, left + first, right + first, settings + first, colourDcBlockers + first,
                          colourBias + first, std::min (maxGroup, count - first), numSamples);
        return;
    }

    const int n = numSamples;
    // Rows of 4, 8 or 16 lanes (the kernel's widths); the lanes past the
    // group idle on zeros.
    const int lanes = 2 * count <= 4 ? 4 : (2 * count <= 8 ? 8 : 16);

    BlockPlan plans[maxGroup];
    bool anyColours = false;

    for (int k = 0; k < count; ++k)
    {
        plans[k] = planBlock (*states[k], settings[k], left[k], right[k], n, *colourDcBlockers[k]);
        anyColours = anyColours || plans[k].colourRuns;
    }

    glideHighPasses (states, count, n);

    // The band smoothers, held here over the block: EQ k's six from 6k on.
    double current[6 * maxGroup] {}, target[6 * maxGroup] {}, coefficient[6 * maxGroup] {};

    for (int k = 0; k < count; ++k)
        for (int v = 0; v < 6; ++v)
        {
            const auto& smoother = states[k]->*bandSmoothers[v];
            current[6 * k + v] = smoother.current;
            target[6 * k + v] = smoother.target;
            coefficient[6 * k + v] = smoother.coefficient;
        }

    BandLanes bands {};
    ColourLanes colour {};
    loadGroupLanes (states, colourDcBlockers, plans, count, bands, colour);

    double ahead[maxSubBlocksAhead][6 * maxGroup];
    const bool keptAhead = anyColours && (n + bandSubBlock - 1) / bandSubBlock <= maxSubBlocksAhead;

    if (anyColours)
        shapeColours (plans, colourBias, count, n, current, target, coefficient, keptAhead, ahead, colour);

    double rows[bandSubBlock * maxLanes];
    double curve[bandSubBlock * maxLanes];

    for (int start = 0; start < n; start += bandSubBlock)
    {
        const int m = std::min (bandSubBlock, n - start);

        if (keptAhead)
            std::copy (ahead[start / bandSubBlock], ahead[start / bandSubBlock] + 6 * count, current);
        else
            stepSmoothers (current, target, coefficient, 6 * count, m);

        int skipMask = 7, runMask = 7;   // sections every EQ leaves out, sections every EQ runs
        const int glidingEqs = loadSubBlockBands (states, current, count, m, bands, skipMask, runMask);

        for (int j = 2 * count; j < lanes; ++j)
            for (int i = 0; i < m; ++i)
                rows[i * lanes + j] = 0.0;

        const Glide glide = glidingEqs == 0 ? Glide::none : (glidingEqs == count ? Glide::all : Glide::some);
        GroupKernel kernel { bands, colour, left, right, count, rows, curve, skipMask, start, m, lanes, glide,
                             (skipMask | runMask) != 7, anyColours, (double) std::max (1, n) };
        runGroupKernel (kernel);
        storeSubBlockBands (states, count, bands);
    }

    finishGroupBlock (states, colourDcBlockers, plans, current, colour, left, right, count, n);
}
