#include "ChannelEqState.h"
#include "FastMathBlock.h"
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

    /** Peaking bell; alpha = sin (w) * alphaScale sets its width. */
    BandDesign designBell (double gainDb, double frequencyHz, double sampleRate, double alphaScale) noexcept
    {
        const double A = shelfAmplitude (gainDb);
        const double w = bandOmega (frequencyHz, sampleRate);
        const double alpha = std::max (0.0, std::sin (w) * alphaScale);
        const double q = std::max (0.0, alpha / A);
        const double a0 = 1.0 + q;
        const double b1 = -2.0 * std::cos (w) / a0;

        return { { (1.0 + alpha * A) / a0, b1, (1.0 - alpha * A) / a0, b1, (1.0 - q) / a0 } };
    }

    /** High shelf of slope 1. */
    BandDesign designHighShelf (double gainDb, double frequencyHz, double sampleRate) noexcept
    {
        const double A = shelfAmplitude (gainDb);
        const double w = bandOmega (frequencyHz, sampleRate);
        const double s = std::sqrt (A) * std::sin (w) / 0.7071;
        const double c = std::cos (w);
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
    const double sampleRate = hpfLeft.sampleRate;

    // Targets. Steps move the frequencies; the first block after preparation
    // starts on them, later ones glide over 30 ms like the gains always do.
    const int hpfStep = clampedStep (settings.hpfStep, hpfStepsHz);

    lowGainDb.setTarget (settings.lowGainDb);
    midGainDb.setTarget (settings.midGainDb);
    highGainDb.setTarget (settings.highGainDb);

    hpfHz.setTarget (hpfStepsHz[hpfStep]);
    lowHz.setTarget (lowStepsHz[clampedStep (settings.lowFrequencyStep, lowStepsHz)]);
    midHz.setTarget (midStepsHz[clampedStep (settings.midFrequencyStep, midStepsHz)]);
    highHz.setTarget (highStepsHz[clampedStep (settings.highFrequencyStep, highStepsHz)]);

    if (appliedHpfStep < 0)
        for (auto* smoother : { &hpfHz, &lowHz, &midHz, &highHz })
            smoother->current = smoother->target;

    appliedHpfStep = hpfStep;

    // Colour: in the path while any band is set or the high-pass stepped up.
    const bool colourIn = hpfStep != 0 || std::abs (lowGainDb.target) >= 0.05
                       || std::abs (midGainDb.target) >= 0.05 || std::abs (highGainDb.target) >= 0.05;
    colourAmount.setTarget (colourIn ? 1.0 : 0.0);
    const bool colourRuns = std::abs (colourAmount.current - colourAmount.target) > 1.0e-8 || colourAmount.current >= 1.0e-6;

    // A mono strip brings the same samples on both sides. While the colour
    // (the only stage that treats the sides differently) is out and every
    // state of the right side is the left's, the right side would compute
    // exactly what the left does: the left is run alone and copied.
    const bool twin = ! colourRuns && sidesInStep (colourDcBlockers)
                   && std::memcmp (left, right, sizeof (float) * (std::size_t) n) == 0;

    const double startLowDb = lowGainDb.current;
    const double startMidDb = midGainDb.current;
    const double startHighDb = highGainDb.current;

    // High-pass, designed once for the block at its glided frequency.
    stepSmoother (hpfHz, n);
    {
        const double f = std::max (std::min (hpfHz.current, 0.49 * sampleRate), 10.0);
        const double g = std::tan (pi * f / sampleRate);

        for (auto* filter : { &hpfLeft, &hpfRight })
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

    // Bands, redesigned per sub-block and only when a smoothed value moved.
    auto& lowL = sections[0];
    auto& lowR = sections[1];
    auto& midL = sections[2];
    auto& midR = sections[3];
    auto& highL = sections[4];
    auto& highR = sections[5];

    for (int start = 0; start < n; start += bandSubBlock)
    {
        const int m = std::min (bandSubBlock, n - start);

        for (auto* smoother : { &lowGainDb, &midGainDb, &highGainDb, &lowHz, &midHz, &highHz })
            stepSmoother (*smoother, m);

        const double values[6] { lowGainDb.current, midGainDb.current, highGainDb.current,
                                 lowHz.current, midHz.current, highHz.current };

        const bool unchanged = lastDesignValid && std::equal (std::begin (values), std::end (values), std::begin (lastDesign));
        bool gliding = false;

        if (unchanged)
        {
            for (auto& section : sections)
                std::fill (std::begin (section.deltaCoefficients), std::end (section.deltaCoefficients), 0.0);
        }
        else
        {
            const bool jump = ! coefficientsInitialised || m < 2;
            const BandDesign designs[3] { designBell (values[0], values[3], sampleRate, 1.0 / 1.5),
                                          designBell (values[1], values[4], sampleRate, 0.5),
                                          designHighShelf (values[2], values[5], sampleRate) };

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

                retarget (sections[band * 2], designs[band], jump, m);
                retarget (sections[band * 2 + 1], designs[band], jump, m);
            }

            std::copy (std::begin (values), std::end (values), std::begin (lastDesign));
            coefficientsInitialised = true;
            lastDesignValid = true;
            gliding = ! jump;
        }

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
            const int skipMask = (isTransparent (lowL) && isTransparent (lowR) ? 1 : 0)
                               | (isTransparent (midL) && isTransparent (midR) ? 2 : 0)
                               | (isTransparent (highL) && isTransparent (highR) ? 4 : 0);

            switch (skipMask)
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
        const ColourShape from (startLowDb, startMidDb, startHighDb, hpfStep != 0, bias);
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

        std::memcpy (right, left, sizeof (float) * (std::size_t) n);
        hpfRight.ic1 = hpfLeft.ic1;
        hpfRight.ic2 = hpfLeft.ic2;

        // Coefficients too: a gliding left side stepped them alone.
        for (int band = 0; band < 3; ++band)
            sections[band * 2 + 1] = sections[band * 2];

        dcRight = dcLeft;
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

void ChannelEqState::processGroup (ChannelEqState* const* states, float* const* left, float* const* right,
                                   const ChannelEqSettings* settings, DcBlocker (* const* colourDcBlockers)[2],
                                   const double* colourBias, int count, int numSamples) noexcept
{
    for (int k = 0; k < count; ++k)
        states[k]->process (left[k], right[k], numSamples, settings[k], *colourDcBlockers[k], colourBias[k]);
}
