// The lane vectors below live in registers inside inlined kernels and never
// cross a call, so the vector ABI's change with AVX does not apply.
#if defined(__GNUC__) && ! defined(__clang__)
 #pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "ConsoleEq.h"
#include "FastMathBlock.h"
#include "FastMathLanes.h"
#include "LaneDispatch.h"
#include "SvfDesign.h"
#include "SidePairs.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>

namespace
{
    constexpr double highPassStepsHz[] { 0.0, 30.0, 50.0, 80.0, 120.0 };
    constexpr double highPassOffHz = 21.0;      // at or below this no high-pass runs
    constexpr double highPassQ = 0.707;         // damping 1 / 0.707
    constexpr double shelfQ = 0.55;
    constexpr double bellQ = 0.7;

    // Colour: the sum of the band gains (plus a little for a running
    // high-pass) above this switches the saturation in.
    constexpr double colourThresholdDb = 0.5;
    constexpr double highPassColourDb = 0.3;
    constexpr double colourRangeDb = 24.0;
    constexpr double colourMaxExtraDrive = 0.12;
    constexpr double rightColourBiasWeight = -0.85;

    /** The band smoothers, in the order they step. */
    constexpr OnePoleSmoother ConsoleEq::* bandSmoothers[] { &ConsoleEq::lowHz, &ConsoleEq::lowGainDb,
                                                              &ConsoleEq::midHz, &ConsoleEq::midGainDb,
                                                              &ConsoleEq::highHz, &ConsoleEq::highGainDb };

    /** True when a step would leave the smoother's value as it is: then no
        later step moves it either. A one-pole comes to rest like this a few
        hundred steps of its last bit short of its target. */
    bool isAtRest (const OnePoleSmoother& s) noexcept
    {
        return s.current + (s.target - s.current) * s.coefficient == s.current;
    }

    /** Sets the smoother on its target once it is within a billionth of it
        (of the target, or absolute below 1): the step changes a band's gain
        by far less than a float's resolution. */
    void landNearTarget (OnePoleSmoother& s) noexcept
    {
        if (std::abs (s.target - s.current) <= 1.0e-9 * std::max (1.0, std::abs (s.target)))
            s.current = s.target;
    }

    void copyCoefficients (const SvfFilter& from, SvfFilter& to) noexcept
    {
        to.type = from.type;
        to.a1 = from.a1;
        to.a2 = from.a2;
        to.a3 = from.a3;
        to.m0 = from.m0;
        to.m1 = from.m1;
        to.m2 = from.m2;
    }

    /** Left and right of a pair always share their design: the left filter
        is designed and its coefficients copied, and nothing is recomputed
        while the inputs stay exactly the same (nor the frequency's tangent
        while only the gain moves). */
    void designPair (SvfFilter& left, SvfFilter& right, ConsoleEq::DesignInputs& inputs,
                     SvfType type, double frequencyHz, double q, double gainDb) noexcept
    {
        if (inputs.frequencyHz == frequencyHz && inputs.gainDb == gainDb)
            return;

        if (! (inputs.frequencyHz == frequencyHz))
            inputs.prewarped = left.prewarp (frequencyHz);

        left.designPrewarped (type, inputs.prewarped, q, gainDb);
        copyCoefficients (left, right);
        inputs.frequencyHz = frequencyHz;
        inputs.gainDb = gainDb;
    }
}

double ConsoleEq::highPassHzForChoice (double choiceValue) noexcept
{
    if (! std::isfinite (choiceValue))
        return 0.0;

    const double index = juce::jlimit (0.0, 4.0, std::nearbyint (choiceValue));
    return highPassStepsHz[(int) index];
}

void ConsoleEq::prepare (double newSampleRate, int /*maxBlock*/) noexcept
{
    wet.coefficient = onePoleCoefficient (newSampleRate, 0.01);
    wet.current = wet.target = bypassed ? 0.0 : 1.0;

    sampleRate = newSampleRate;

    for (auto& filter : filters)
    {
        filter.sampleRate = newSampleRate;
        filter.reset();
    }

    for (auto& filter : previousHpf)
    {
        filter.sampleRate = newSampleRate;
        filter.reset();
    }

    for (auto* design : { &highPassDesign, &previousHighPassDesign, &lowShelfDesign, &midBellDesign, &highShelfDesign })
        *design = DesignInputs {};

    for (auto& blocker : dc)
        blocker.prepare (newSampleRate);

    const auto glide = onePoleCoefficient (newSampleRate, 0.03);
    const auto gainGlide = onePoleCoefficient (newSampleRate, 0.02);

    lowHz.coefficient = midHz.coefficient = highHz.coefficient = colourAmount.coefficient = glide;
    lowGainDb.coefficient = midGainDb.coefficient = highGainDb.coefficient = gainGlide;

    for (auto* band : { &lowHz, &lowGainDb, &midHz, &midGainDb, &highHz, &highGainDb })
        band->current = band->target;

    colourAmount.current = colourAmount.target = 0.0;
    bandFrequenciesStartAtTargets = true;

    hpfCrossfade = 1.0f;
    previousHpfActive = false;
    hpfCrossfadeStep = (float) (1.0 / (0.02 * newSampleRate));
}

void ConsoleEq::applyUnitCharacter (const BusCharacter& t) noexcept
{
    lowFrequencyScale = t.t0;
    midFrequencyScale = t.t1;
    highFrequencyScale = t.t2;
    gainScale = t.t3;
    colourBias = t.t5;
}

void ConsoleEq::setParameters (double newHpfHz, double newLowHz, double lowDb,
                               double newMidHz, double midDb, double newHighHz, double highDb) noexcept
{
    if (std::isfinite (newHpfHz) && std::abs (newHpfHz - hpfHz) > 0.5)
    {
        // The running high-pass, coefficients and state, carries on as the
        // one being faded out; the new one starts from rest.
        previousHpf[0] = filters[0];
        previousHpf[1] = filters[1];
        previousHighPassDesign = highPassDesign;
        previousHpfActive = hpfHz > highPassOffHz;
        previousHpfHz = hpfHz;
        hpfHz = newHpfHz;

        if (newHpfHz > highPassOffHz)
        {
            filters[0].reset();
            filters[1].reset();
        }

        hpfCrossfade = 0.0f;
    }

    lowHz.setTarget (newLowHz);
    lowGainDb.setTarget (lowDb);
    midHz.setTarget (newMidHz);
    midGainDb.setTarget (midDb);
    highHz.setTarget (newHighHz);
    highGainDb.setTarget (highDb);
}

void ConsoleEq::setBypassed (bool shouldBeBypassed) noexcept
{
    bypassed = shouldBeBypassed;
    wet.setTarget (shouldBeBypassed ? 0.0 : 1.0);
}

void ConsoleEq::reset() noexcept
{
    for (auto& filter : filters)
        filter.reset();

    for (auto& blocker : dc)
        blocker.x1 = blocker.y1 = 0.0;
}

void ConsoleEq::designBands() noexcept
{
    designPair (filters[2], filters[3], lowShelfDesign, SvfType::LowShelf,
                lowHz.current * lowFrequencyScale, shelfQ, lowGainDb.current * gainScale);
    designPair (filters[4], filters[5], midBellDesign, SvfType::Bell,
                midHz.current * midFrequencyScale, bellQ, midGainDb.current * gainScale);
    designPair (filters[6], filters[7], highShelfDesign, SvfType::HighShelf,
                highHz.current * highFrequencyScale, shelfQ, highGainDb.current * gainScale);
}

void ConsoleEq::process (juce::AudioBuffer<float>& buffer, int numSamples, const Settings& settings) noexcept
{
    setParameters (settings.hpfHz, settings.lowHz, settings.lowGainDb, settings.midHz, settings.midGainDb,
                   settings.highHz, settings.highGainDb);
    setBypassed (settings.bypassed);
    process (buffer, numSamples);
}

void ConsoleEq::process (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    const int numChannels = juce::jmin (2, buffer.getNumChannels());
    const int n = juce::jmin (numSamples, buffer.getNumSamples());

    if (numChannels < 1 || n < 1)
        return;

    float* channels[2] { buffer.getWritePointer (0), numChannels > 1 ? buffer.getWritePointer (1) : nullptr };

    runBands (channels, numChannels, n, beginBlock());
    applyColour (channels, numChannels, n);
}

ConsoleEq::BlockPlan ConsoleEq::beginBlock() noexcept
{
    if (bandFrequenciesStartAtTargets)
    {
        for (auto* band : { &lowHz, &midHz, &highHz })
            band->current = band->target;

        bandFrequenciesStartAtTargets = false;
    }

    BlockPlan plan;
    plan.highPassOn = hpfHz > highPassOffHz;
    plan.crossfading = hpfCrossfade < 1.0f;
    plan.useOld = plan.crossfading && previousHpfActive;

    // The high-pass frequencies only change between blocks.
    if (plan.highPassOn)
        designPair (filters[0], filters[1], highPassDesign, SvfType::HighPass, hpfHz, highPassQ, 0.0);

    if (plan.useOld)
        designPair (previousHpf[0], previousHpf[1], previousHighPassDesign, SvfType::HighPass,
                    previousHpfHz, highPassQ, 0.0);

    // A band value within a billionth of its target lands on it: left alone,
    // a one-pole bound for 0 dB would crawl on through ever smaller numbers
    // for some fifteen seconds, and the bands with it.
    for (auto member : bandSmoothers)
        landNearTarget (this->*member);

    // Smoothers that a step no longer moves stay where they are for the
    // whole block: the bands are designed once instead of checked per sample.
    plan.bandsAtRest = std::all_of (std::begin (bandSmoothers), std::end (bandSmoothers),
                                    [this] (auto member) { return isAtRest (this->*member); });

    if (plan.bandsAtRest)
        designBands();

    return plan;
}

void ConsoleEq::runBands (float* const* channels, int numChannels, int n, const BlockPlan& plan) noexcept
{
    const bool highPassOn = plan.highPassOn;
    const bool crossfading = plan.crossfading;
    const bool useOld = plan.useOld;
    const bool bandsAtRest = plan.bandsAtRest;

    // Settled stereo with no high-pass fade: the two sides side by side in
    // the lanes of pairs, each lane the one-side arithmetic below.
    if (bandsAtRest && numChannels == 2 && ! crossfading)
    {
        using SidePairs::Pair;
        SidePairs::SvfPair highPass { filters[0], filters[1] }, lowShelf { filters[2], filters[3] },
                           midBell { filters[4], filters[5] }, highShelf { filters[6], filters[7] };

        for (int i = 0; i < n; ++i)
        {
            const double w = (double) (float) wet.getNextValue();
            const Pair dry { channels[0][i], channels[1][i] };
            Pair x = dry;

            if (highPassOn)
                x = highPass.processSample (x);

            x = lowShelf.processSample (x);
            x = midBell.processSample (x);
            x = highShelf.processSample (x);

            const Pair y = (1.0 - w) * dry + w * x;
            channels[0][i] = (float) y[0];
            channels[1][i] = (float) y[1];
        }

        for (auto* pair : { &highPass, &lowShelf, &midBell, &highShelf })
            pair->store();

        return;
    }

    for (int i = 0; i < n; ++i)
    {
        if (! bandsAtRest)
        {
            for (auto member : bandSmoothers)
                (this->*member).getNextValue();

            designBands();
        }

        const double fade = hpfCrossfade;
        const double w = (double) (float) wet.getNextValue();

        for (int side = 0; side < numChannels; ++side)
        {
            // The dry signal is read here, before the sample is overwritten,
            // so the bypass needs no copy of the block.
            const double dry = channels[side][i];
            double x = dry;

            if (! crossfading)
            {
                if (highPassOn)
                    x = filters[side].processSample (x);
            }
            else
            {
                const double fresh = highPassOn ? filters[side].processSample (x) : x;
                const double old = useOld ? previousHpf[side].processSample (x) : x;
                x = (1.0 - fade) * old + fade * fresh;
            }

            x = filters[2 + side].processSample (x);
            x = filters[4 + side].processSample (x);
            x = filters[6 + side].processSample (x);

            channels[side][i] = (float) ((1.0 - w) * dry + w * x);
        }

        if (hpfCrossfade < 1.0f)
            hpfCrossfade = std::min (1.0f, hpfCrossfade + hpfCrossfadeStep);
    }
}

ConsoleEq::ColourPlan ConsoleEq::planColour() noexcept
{
    // How hard the EQ is set, from the gains the smoothers reached.
    const double setting = std::abs (lowGainDb.current) + std::abs (midGainDb.current) + std::abs (highGainDb.current)
                         + (hpfHz > highPassOffHz ? highPassColourDb : 0.0);
    const double target = setting > colourThresholdDb ? 1.0 : 0.0;
    colourAmount.setTarget (target);

    ColourPlan plan {};
    plan.runs = std::abs (colourAmount.current - target) > 1e-8 || colourAmount.current >= 1e-6;

    if (plan.runs)
    {
        const double depth = juce::jlimit (0.0, 1.0, (setting - colourThresholdDb) / colourRangeDb);
        plan.drive = 1.0 + colourMaxExtraDrive * depth;
        const double curveAtOne = std::tanh (std::min (2.5, plan.drive));
        plan.norm = curveAtOne > 1e-12 ? 1.0 / curveAtOne : 1.0;
        plan.bias[0] = depth * colourBias;
        plan.bias[1] = rightColourBiasWeight * depth * colourBias;
    }

    return plan;
}

void ConsoleEq::applyColour (float* const* channels, int numChannels, int numSamples) noexcept
{
    const auto plan = planColour();

    if (plan.runs)
    {
        const double drive = plan.drive;
        const double norm = plan.norm;

        // The curve's arguments depend only on the input: a chunk of them is
        // worked out, the curve evaluated over it in SIMD lanes, and the mix
        // and the DC blockers (the recursions) run after.
        constexpr int chunk = 128;
        double curve[2][chunk];
        double amount[chunk];

        for (int start = 0; start < numSamples; start += chunk)
        {
            const int m = std::min (chunk, numSamples - start);

            for (int j = 0; j < m; ++j)
                amount[j] = colourAmount.getNextValue();

            for (int side = 0; side < numChannels; ++side)
            {
                const float* x = channels[side] + start;

                for (int j = 0; j < m; ++j)
                    curve[side][j] = ((double) x[j] + plan.bias[side]) * drive;

                FastMathBlock::tanh (curve[side], curve[side], m);
            }

            for (int j = 0; j < m; ++j)
            {
                const double a = amount[j];

                for (int side = 0; side < numChannels; ++side)
                {
                    const double x = channels[side][start + j];
                    const double y = curve[side][j] * norm * a + x * (1.0 - a);
                    channels[side][start + j] = (float) dc[side].processSample (y);
                }
            }
        }
    }
    else
    {
        for (int side = 0; side < numChannels; ++side)
            for (int i = 0; i < numSamples; ++i)
                channels[side][i] = (float) dc[side].processSample (channels[side][i]);
    }
}

//==============================================================================
/*  A group of EQs side by side: every side of every EQ is one lane (EQ k's
    left in lane 2k, its right in lane 2k + 1), the states are held lane by
    lane in arrays and a sub-block's samples in rows of one sample of every
    lane. Each lane runs the very operations of the one-EQ code in the same
    order (no fused multiply-add), and what one EQ leaves out (a high-pass
    switched off, bands it ran alone, a colour stage that is out) is selected
    away lane by lane, so every lane ends with that side's bits while the
    CPU works up to sixteen independent chains at a time.
*/
namespace
{
    constexpr int maxLanes = 2 * ConsoleEq::maxGroup;
    constexpr int laneRows = 64;      // samples of a sub-block
    constexpr int sections = 4;       // high-pass, low shelf, mid bell, high shelf

    /** Four lanes, the width of the vectors the kernels are written in (the
        baseline build runs each as two halves). */
    using Vec = double __attribute__ ((vector_size (32)));
    using FloatVec = float __attribute__ ((vector_size (16)));
    constexpr int vecWidth = 4;

    ZORV_LANE_INLINE Vec load (const double* p) noexcept      { Vec v; __builtin_memcpy (&v, p, sizeof v); return v; }
    ZORV_LANE_INLINE void store (double* p, Vec v) noexcept   { __builtin_memcpy (p, &v, sizeof v); }

    ZORV_LANE_INLINE Vec singlePrecision (Vec x) noexcept
    {
        return __builtin_convertvector (__builtin_convertvector (x, FloatVec), Vec);
    }

    /** The group's states and settings lane by lane. Lanes past the group's
        sides stay zero; lanes whose part is left out compute what nobody
        reads back. */
    struct GroupLanes
    {
        double a1[sections][maxLanes], a2[sections][maxLanes], a3[sections][maxLanes];
        double m0[sections][maxLanes], m1[sections][maxLanes], m2[sections][maxLanes];
        double ic1[sections][maxLanes], ic2[sections][maxLanes];
        double highPass[maxLanes];      // nonzero where the high-pass runs
        double bands[maxLanes];         // nonzero where the bands run here (not already alone)
        double wet[maxLanes], wetTarget[maxLanes], wetCoefficient[maxLanes];
        double colour[maxLanes];        // nonzero where the colour runs: else only the DC blocker
        double amount[maxLanes], amountTarget[maxLanes], amountCoefficient[maxLanes];
        double drive[maxLanes], norm[maxLanes], bias[maxLanes];
        double x1[maxLanes], y1[maxLanes], R[maxLanes];
    };

    /** One row (one sample of every lane) through the bands and the bypass
        mix, in place: runBands()' arithmetic on the coefficients the lanes
        hold now. Lanes whose bands do not run here keep their input. */
    ZORV_LANE_INLINE void runBandsOfRow (GroupLanes& g, double* row, int lanes) noexcept
    {
        const Vec zero {};

        for (int o = 0; o < lanes; o += vecWidth)
        {
            const Vec dry = load (row + o);
            Vec x = dry;

            for (int f = 0; f < sections; ++f)
            {
                Vec ic1 = load (g.ic1[f] + o), ic2 = load (g.ic2[f] + o);
                const Vec y = SvfFilter::step (x, ic1, ic2, load (g.a1[f] + o), load (g.a2[f] + o),
                                               load (g.a3[f] + o), load (g.m0[f] + o), load (g.m1[f] + o),
                                               load (g.m2[f] + o));
                store (g.ic1[f] + o, ic1);
                store (g.ic2[f] + o, ic2);
                x = f == 0 ? (load (g.highPass + o) != zero ? y : x) : y;
            }

            const Vec before = load (g.wet + o);
            const Vec next = before + (load (g.wetTarget + o) - before) * load (g.wetCoefficient + o);
            store (g.wet + o, next);
            const Vec w = singlePrecision (next);
            const Vec y = singlePrecision ((1.0 - w) * dry + w * x);
            store (row + o, load (g.bands + o) != zero ? y : dry);
        }
    }

    /** One sub-block of `m` rows of `lanes` samples, in place: the bands and
        the bypass mix (runBands()' settled arithmetic), then the colour and
        the DC blockers (applyColour()'s). */
    struct GroupKernel
    {
        GroupLanes& g;
        double* rows;
        double* curve;
        int m, lanes;
        bool anyBands, anyColour;

        ZORV_LANE_INLINE void runBands() noexcept
        {
            for (int i = 0; i < m; ++i)
                runBandsOfRow (g, rows + i * lanes, lanes);
        }

        ZORV_LANE_INLINE void runCurveArguments() noexcept
        {
            for (int i = 0; i < m; ++i)
                for (int o = 0; o < lanes; o += vecWidth)
                    store (curve + i * lanes + o, (load (rows + i * lanes + o) + load (g.bias + o)) * load (g.drive + o));
        }

        ZORV_LANE_INLINE void runMix() noexcept
        {
            const Vec zero {};

            for (int i = 0; i < m; ++i)
            {
                double* row = rows + i * lanes;

                for (int o = 0; o < lanes; o += vecWidth)
                {
                    Vec x = load (row + o);

                    if (anyColour)
                    {
                        const Vec before = load (g.amount + o);
                        const Vec a = before + (load (g.amountTarget + o) - before) * load (g.amountCoefficient + o);
                        store (g.amount + o, a);
                        const Vec mixed = load (curve + i * lanes + o) * load (g.norm + o) * a + x * (1.0 - a);
                        x = load (g.colour + o) != zero ? mixed : x;
                    }

                    const Vec y = x - load (g.x1 + o) + load (g.R + o) * load (g.y1 + o);
                    store (g.x1 + o, x);
                    store (g.y1 + o, y);
                    store (row + o, singlePrecision (y));
                }
            }
        }

        ZORV_LANE_INLINE void run() noexcept
        {
            if (anyBands)
                runBands();

            if (anyColour)
            {
                runCurveArguments();
                FastMathBlock::tanh (curve, curve, m * lanes);
            }

            runMix();
        }
    };

    /** The band designs of gliding EQs side by side, EQ u in column u: the
        six band smoothers (in bandSmoothers' order) and the inputs each band
        pair was last designed from. The rows ahead: each band's gain per
        EQ, the design's inputs and whether the row designs it anew. */
    struct GlideDesigns
    {
        static constexpr int bands = 3;
        static constexpr int rowsAhead = 8;
        static constexpr int columns = ConsoleEq::maxGroup;

        double current[6][columns], target[6][columns], coefficient[6][columns];
        double frequencyScale[bands][columns], gainScale[columns];
        double designedHz[bands][columns], designedDb[bands][columns];
        double prewarped[bands][columns];
        double designed[bands][columns];                // nonzero where the pair was designed anew

        double rowDb[bands][rowsAhead][columns];
        double rowPrewarped[bands][rowsAhead][columns], rowSqrtGain[bands][rowsAhead][columns];
        double rowDesigns[bands][rowsAhead][columns];   // nonzero where the row designs the pair anew
        bool rowDesignsAny[bands][rowsAhead];
        double amplitudes[rowsAhead * columns];
    };

    constexpr SvfType bandTypes[GlideDesigns::bands] { SvfType::LowShelf, SvfType::Bell, SvfType::HighShelf };
    constexpr double bandQs[GlideDesigns::bands] { shelfQ, bellQ, shelfQ };

    constexpr ConsoleEq::DesignInputs ConsoleEq::* bandDesigns[GlideDesigns::bands] { &ConsoleEq::lowShelfDesign,
                                                                                        &ConsoleEq::midBellDesign,
                                                                                        &ConsoleEq::highShelfDesign };

    ZORV_LANE_INLINE Vec sqrtOfLanes (Vec x) noexcept
    {
       #if ZORV_HAS_AVX2_PATH
        // Both halves through the SSE2 square root (any x86-64 has it): the
        // correctly rounded root of each lane, as std::sqrt gives it.
        using Half = double __attribute__ ((vector_size (16)));
        const Half low = __builtin_ia32_sqrtpd (Half { x[0], x[1] });
        const Half high = __builtin_ia32_sqrtpd (Half { x[2], x[3] });
        return Vec { low[0], low[1], high[0], high[1] };
       #else
        Vec y;

        for (int j = 0; j < vecWidth; ++j)
            y[j] = std::sqrt (x[j]);

        return y;
       #endif
    }

    /** Four EQs' values (EQ u in element u) spread over the lanes of their
        sides: EQs 0 and 1 in `low`, 2 and 3 in `high`. */
    template <typename V>
    ZORV_LANE_INLINE void toSideLanes (V v, V& low, V& high) noexcept
    {
        low = __builtin_shufflevector (v, v, 0, 0, 1, 1);
        high = __builtin_shufflevector (v, v, 2, 2, 3, 3);
    }

    using Mask = decltype (Vec {} == Vec {});

    /** Whether any lane of the mask is set: its halves folded onto one
        another first, so that only two elements leave the vector. */
    ZORV_LANE_INLINE bool anyLane (Mask m) noexcept
    {
        const auto folded = __builtin_shufflevector (m, m, 0, 1) | __builtin_shufflevector (m, m, 2, 3);
        return (folded[0] | folded[1]) != 0;
    }

    /** Whether every lane of the mask is set. */
    ZORV_LANE_INLINE bool allLanes (Mask m) noexcept
    {
        const auto folded = __builtin_shufflevector (m, m, 0, 1) & __builtin_shufflevector (m, m, 2, 3);
        return (folded[0] & folded[1]) != 0;
    }

    /** Four EQs' values (EQ u in element u) into the eight lanes of their
        sides from `to` on. */
    ZORV_LANE_INLINE void putSideLanes (double* to, Vec value) noexcept
    {
        Vec side[2];
        toSideLanes (value, side[0], side[1]);
        store (to, side[0]);
        store (to + vecWidth, side[1]);
    }

    /** Four EQs' values (EQ u in element u) into the eight lanes of their
        sides from `to` on, where `use` (side lanes as toSideLanes() spreads
        them) is set; the other lanes keep theirs. A helper of the kernels
        like every function here that takes a vector: always inlined, since
        an out-of-line call built for the baseline would get a wide kernel's
        vector in another register layout. */
    ZORV_LANE_INLINE void takeSideLanes (double* to, const Mask (&use)[2], Vec value) noexcept
    {
        Vec side[2];
        toSideLanes (value, side[0], side[1]);

        for (int h = 0; h < 2; ++h)
            store (to + h * vecWidth, use[h] ? side[h] : load (to + h * vecWidth));
    }

    /** SvfDesign::coefficientsFor() for one response and q, four EQs at a
        time (EQ c + j in element j): every element the scalar arithmetic in
        its order. The sides of the EQs where `designs` is set and the design
        is finite take it (from lane 2c on); the others keep theirs. */
    template <SvfType type>
    ZORV_LANE_INLINE void designLanes (GroupLanes& lanesOf, int f, int c, double q, Vec g, Vec A, Vec designs) noexcept
    {
        const double Q = q > 18.0 ? 18.0 : (q < 0.1 ? 0.1 : q);
        const double k = 1.0 / Q;
        const Vec zero {}, one = zero + 1.0;

        Vec G = g, damping = zero + k, n0 = one, n1 = zero, n2 = zero;

        if constexpr (type == SvfType::Bell)
        {
            damping = 1.0 / (Q * A);
            n1 = damping * (A * A - 1.0);
        }
        else if constexpr (type == SvfType::LowShelf)
        {
            G = g * sqrtOfLanes (A);
            n1 = k * (A - 1.0);
            n2 = A * A - 1.0;
        }
        else
        {
            static_assert (type == SvfType::HighShelf);
            G = g / sqrtOfLanes (A);
            n0 = A * A;
            n1 = k * (1.0 - A) * A;
            n2 = 1.0 - A * A;
        }

        const Vec c1 = 1.0 / (1.0 + G * (G + damping));
        const Vec c2 = G * c1;
        const Vec c3 = G * c2;

        // x - x is 0 exactly for a finite x and not a number otherwise.
        const auto finite = (c1 - c1 == zero) & (c2 - c2 == zero) & (c3 - c3 == zero)
                          & (n0 - n0 == zero) & (n1 - n1 == zero) & (n2 - n2 == zero);
        const Mask take = (designs != zero) & finite;
        const int o = 2 * c;

        // Usually all four EQs glide on together: their sides take the
        // design without a blend.
        if (allLanes (take))
        {
            putSideLanes (lanesOf.a1[f] + o, c1);
            putSideLanes (lanesOf.a2[f] + o, c2);
            putSideLanes (lanesOf.a3[f] + o, c3);
            putSideLanes (lanesOf.m0[f] + o, n0);
            putSideLanes (lanesOf.m1[f] + o, n1);
            putSideLanes (lanesOf.m2[f] + o, n2);
            return;
        }

        Mask use[2];
        toSideLanes (take, use[0], use[1]);

        takeSideLanes (lanesOf.a1[f] + o, use, c1);
        takeSideLanes (lanesOf.a2[f] + o, use, c2);
        takeSideLanes (lanesOf.a3[f] + o, use, c3);
        takeSideLanes (lanesOf.m0[f] + o, use, n0);
        takeSideLanes (lanesOf.m1[f] + o, use, n1);
        takeSideLanes (lanesOf.m2[f] + o, use, n2);
    }

    /** Gliding EQs side by side: per sample, every EQ's smoothers step and
        its bands are designed as designBands() would (a pair only when its
        inputs changed, the tangent only when its frequency did), then the
        row runs through the lanes. The smoothers and tangents of a few rows
        are worked out ahead (the library's tangent, as the one-EQ code),
        their square-root amplitudes in the lanes (FastMathBlock::exp, the
        bits of sqrtGainOf()), and the designs' arithmetic then runs in the
        lanes row by row. */
    struct GlideKernel
    {
        GroupLanes& g;
        GlideDesigns& d;
        ConsoleEq* const* eqs;
        int units;
        double* rows;
        int m, lanes;

        /** The next `count` rows' smoother steps, and the inputs of every
            design they make. */
        ZORV_LANE_INLINE void planRows (int count) noexcept
        {
            for (int b = 0; b < GlideDesigns::bands; ++b)
                std::fill (d.rowDesignsAny[b], d.rowDesignsAny[b] + count, false);

            for (int c = 0; c < units; c += vecWidth)
            {
                Vec current[6], target[6], coefficient[6];

                for (int s = 0; s < 6; ++s)
                {
                    current[s] = load (d.current[s] + c);
                    target[s] = load (d.target[s] + c);
                    coefficient[s] = load (d.coefficient[s] + c);
                }

                for (int i = 0; i < count; ++i)
                {
                    for (int s = 0; s < 6; ++s)
                        current[s] = current[s] + (target[s] - current[s]) * coefficient[s];

                    for (int b = 0; b < GlideDesigns::bands; ++b)
                        planDesign (b, c, i, current[2 * b], current[2 * b + 1]);
                }

                for (int s = 0; s < 6; ++s)
                    store (d.current[s] + c, current[s]);
            }

            // The square-root amplitudes of every row of a band that is
            // designed anew, in the lanes (rows that design nothing ignore
            // theirs).
            for (int b = 0; b < GlideDesigns::bands; ++b)
            {
                if (std::none_of (d.rowDesignsAny[b], d.rowDesignsAny[b] + count, [] (bool any) { return any; }))
                    continue;

                double* amplitudes = d.amplitudes;

                for (int i = 0; i < count; ++i)
                    for (int u = 0; u < units; ++u)
                        amplitudes[i * units + u] = d.rowDb[b][i][u] * SvfDesign::dbToSqrtGain;

                FastMathBlock::exp (amplitudes, amplitudes, count * units);

                for (int i = 0; i < count; ++i)
                    for (int u = 0; u < units; ++u)
                        d.rowSqrtGain[b][i][u] = amplitudes[i * units + u];
            }
        }

        /** Row i's design of band b for the EQs c to c + 3 (designPair()'s
            choices, four at a time): a pair is designed anew when its
            frequency or gain changed, its tangent worked out anew when its
            frequency did. The padding columns past the EQs stay at zero
            and design nothing. */
        ZORV_LANE_INLINE void planDesign (int b, int c, int i, Vec frequency, Vec gain) noexcept
        {
            const Vec zero {}, one = zero + 1.0;
            const Vec hz = frequency * load (d.frequencyScale[b] + c);
            const Vec db = gain * load (d.gainScale + c);
            const Vec designedHz = load (d.designedHz[b] + c), designedDb = load (d.designedDb[b] + c);
            const Mask retunes = designedHz != hz;
            const Mask designs = retunes | (designedDb != db);
            Vec prewarped = load (d.prewarped[b] + c);

            if (anyLane (designs))
            {
                if (anyLane (retunes))
                    for (int j = 0; j < vecWidth && c + j < units; ++j)
                        if (retunes[j] != 0)
                            prewarped[j] = eqs[c + j]->filters[2 + 2 * b].prewarp (hz[j]);

                store (d.designed[b] + c, designs ? one : load (d.designed[b] + c));
                d.rowDesignsAny[b][i] = true;
                store (d.designedHz[b] + c, designs ? hz : designedHz);
                store (d.designedDb[b] + c, designs ? db : designedDb);
                store (d.prewarped[b] + c, prewarped);
            }

            store (d.rowDb[b][i] + c, db);
            store (d.rowPrewarped[b][i] + c, prewarped);
            store (d.rowDesigns[b][i] + c, designs ? one : zero);
        }

        template <int b>
        ZORV_LANE_INLINE void designBand (int i) noexcept
        {
            if (! d.rowDesignsAny[b][i])
                return;

            for (int c = 0; c < units; c += vecWidth)
                designLanes<bandTypes[b]> (g, b + 1, c, bandQs[b], load (d.rowPrewarped[b][i] + c),
                                           load (d.rowSqrtGain[b][i] + c), load (d.rowDesigns[b][i] + c));
        }

        ZORV_LANE_INLINE void run() noexcept
        {
            for (int first = 0; first < m; first += GlideDesigns::rowsAhead)
            {
                const int count = std::min (GlideDesigns::rowsAhead, m - first);
                planRows (count);

                for (int i = 0; i < count; ++i)
                {
                    designBand<0> (i);
                    designBand<1> (i);
                    designBand<2> (i);
                    runBandsOfRow (g, rows + (first + i) * lanes, lanes);
                }
            }
        }
    };

    template <typename Kernel>
    void runKernel (Kernel& k) noexcept
    {
        LaneDispatch::run ([&] () ZORV_LANE_KERNEL { k.run(); });
    }

    /** Rows [start, start + m) of the first `sideCount` lanes from their
        sides (the padding lanes read 0), `lanes` doubles a row. */
    void gatherRows (double* rows, float* (*sides)[2], int sideCount, int lanes, int start, int m) noexcept
    {
        for (int lane = 0; lane < lanes; ++lane)
        {
            const float* x = lane < sideCount ? sides[lane / 2][lane % 2] + start : nullptr;

            for (int i = 0; i < m; ++i)
                rows[i * lanes + lane] = x != nullptr ? x[i] : 0.0;
        }
    }

    void scatterRows (const double* rows, float* (*sides)[2], int sideCount, int lanes, int start, int m) noexcept
    {
        for (int lane = 0; lane < sideCount; ++lane)
        {
            float* y = sides[lane / 2][lane % 2] + start;

            for (int i = 0; i < m; ++i)
                y[i] = (float) rows[i * lanes + lane];
        }
    }

    /** The lanes 2u and 2u + 1 of a group take one EQ's band filters, their
        states and the bypass mix's smoother. */
    void loadBandLanes (GroupLanes& g, const ConsoleEq& eq, int u, bool highPassOn, bool bandsHere) noexcept
    {
        for (int side = 0; side < 2; ++side)
        {
            const int lane = 2 * u + side;

            for (int f = 0; f < sections; ++f)
            {
                const auto& filter = eq.filters[2 * f + side];
                g.a1[f][lane] = filter.a1;
                g.a2[f][lane] = filter.a2;
                g.a3[f][lane] = filter.a3;
                g.m0[f][lane] = filter.m0;
                g.m1[f][lane] = filter.m1;
                g.m2[f][lane] = filter.m2;
                g.ic1[f][lane] = filter.ic1;
                g.ic2[f][lane] = filter.ic2;
            }

            g.highPass[lane] = highPassOn ? 1.0 : 0.0;
            g.bands[lane] = bandsHere ? 1.0 : 0.0;
            g.wet[lane] = eq.wet.current;
            g.wetTarget[lane] = eq.wet.target;
            g.wetCoefficient[lane] = eq.wet.coefficient;
        }
    }

    /** What the lanes 2u and 2u + 1 leave in an EQ whose bands ran there: the
        filter states (a high-pass that is off keeps its own) and the bypass
        mix's smoother. */
    void storeBandStates (const GroupLanes& g, ConsoleEq& eq, int u) noexcept
    {
        for (int side = 0; side < 2; ++side)
        {
            const int lane = 2 * u + side;

            for (int f = g.highPass[lane] != 0.0 ? 0 : 1; f < sections; ++f)
            {
                eq.filters[2 * f + side].ic1 = g.ic1[f][lane];
                eq.filters[2 * f + side].ic2 = g.ic2[f][lane];
            }
        }

        eq.wet.current = g.wet[2 * u];
    }

    /** The bands of `count` gliding stereo EQs (no high-pass fade) over a
        block, side by side; each ends bit for bit as its runBands() would
        leave it. */
    void runGlidingBands (ConsoleEq* const* eqs, float* (*sides)[2], const bool* highPassOn,
                          int count, int n) noexcept
    {
        GroupLanes g {};
        GlideDesigns d {};

        for (int u = 0; u < count; ++u)
        {
            const auto& eq = *eqs[u];
            loadBandLanes (g, eq, u, highPassOn[u], true);

            for (int s = 0; s < 6; ++s)
            {
                const auto& smoother = eq.*bandSmoothers[s];
                d.current[s][u] = smoother.current;
                d.target[s][u] = smoother.target;
                d.coefficient[s][u] = smoother.coefficient;
            }

            d.frequencyScale[0][u] = eq.lowFrequencyScale;
            d.frequencyScale[1][u] = eq.midFrequencyScale;
            d.frequencyScale[2][u] = eq.highFrequencyScale;
            d.gainScale[u] = eq.gainScale;

            for (int b = 0; b < GlideDesigns::bands; ++b)
            {
                const auto& inputs = eq.*bandDesigns[b];
                d.designedHz[b][u] = inputs.frequencyHz;
                d.designedDb[b][u] = inputs.gainDb;
                d.prewarped[b][u] = inputs.prewarped;
            }
        }

        const int lanes = (2 * count + vecWidth - 1) / vecWidth * vecWidth;
        double rows[laneRows * maxLanes];
        GlideKernel kernel { g, d, eqs, count, rows, 0, lanes };

        for (int start = 0; start < n; start += laneRows)
        {
            const int m = std::min (laneRows, n - start);
            kernel.m = m;
            gatherRows (rows, sides, 2 * count, lanes, start, m);
            runKernel (kernel);
            scatterRows (rows, sides, 2 * count, lanes, start, m);
        }

        for (int u = 0; u < count; ++u)
        {
            auto& eq = *eqs[u];
            storeBandStates (g, eq, u);

            for (int s = 0; s < 6; ++s)
                (eq.*bandSmoothers[s]).current = d.current[s][u];

            for (int b = 0; b < GlideDesigns::bands; ++b)
            {
                auto& inputs = eq.*bandDesigns[b];
                inputs.frequencyHz = d.designedHz[b][u];
                inputs.gainDb = d.designedDb[b][u];
                inputs.prewarped = d.prewarped[b][u];

                for (int side = 0; side < 2; ++side)
                {
                    auto& filter = eq.filters[2 + 2 * b + side];
                    const int lane = 2 * u + side;
                    filter.a1 = g.a1[b + 1][lane];
                    filter.a2 = g.a2[b + 1][lane];
                    filter.a3 = g.a3[b + 1][lane];
                    filter.m0 = g.m0[b + 1][lane];
                    filter.m1 = g.m1[b + 1][lane];
                    filter.m2 = g.m2[b + 1][lane];

                    if (d.designed[b][u] != 0.0)
                        filter.type = (int32_t) bandTypes[b];
                }
            }
        }
    }
}

void ConsoleEq::processGroup (ConsoleEq* const* eqs, juce::AudioBuffer<float>* const* buffers,
                              const Settings* settings, int count, int numSamples) noexcept
{
    // Stereo EQs with the whole block in their buffers run in the lanes;
    // anything else runs alone. A settled EQ runs its bands in the lanes
    // with the others; the EQs whose bands glide run theirs side by side
    // first (they are designed sample by sample; one alone runs them in
    // its own loop), one whose high-pass fades
    // runs its bands alone; all of them then join the lanes for the colour
    // and the DC blockers.
    if (count > maxGroup)
    {
        processGroup (eqs, buffers, settings, maxGroup, numSamples);
        processGroup (eqs + maxGroup, buffers + maxGroup, settings + maxGroup, count - maxGroup, numSamples);
        return;
    }

    // One EQ (the master's) gains nothing from lanes that are mostly
    // padding: it runs its own block.
    if (count == 1)
    {
        eqs[0]->process (*buffers[0], numSamples, settings[0]);
        return;
    }

    ConsoleEq* members[maxGroup];
    float* sides[maxGroup][2];
    bool highPassOn[maxGroup], bandsHere[maxGroup], colourHere[maxGroup];
    ConsoleEq* gliding[maxGroup];
    float* glidingSides[maxGroup][2];
    bool glidingHighPass[maxGroup];
    BlockPlan glidingPlan[maxGroup];
    int units = 0, glides = 0;
    const int n = numSamples;

    for (int k = 0; k < count; ++k)
    {
        auto& eq = *eqs[k];
        auto& buffer = *buffers[k];
        const auto& s = settings[k];

        if (n < 1 || buffer.getNumChannels() < 2 || buffer.getNumSamples() < n)
        {
            eq.process (buffer, numSamples, s);
            continue;
        }

        eq.setParameters (s.hpfHz, s.lowHz, s.lowGainDb, s.midHz, s.midGainDb, s.highHz, s.highGainDb);
        eq.setBypassed (s.bypassed);

        float* const channels[2] { buffer.getWritePointer (0), buffer.getWritePointer (1) };
        const auto plan = eq.beginBlock();
        const bool bands = plan.bandsAtRest && ! plan.crossfading;

        if (! bands && plan.crossfading)
        {
            eq.runBands (channels, 2, n, plan);
        }
        else if (! bands)
        {
            const int v = glides++;
            gliding[v] = &eq;
            glidingSides[v][0] = channels[0];
            glidingSides[v][1] = channels[1];
            glidingHighPass[v] = plan.highPassOn;
            glidingPlan[v] = plan;
        }

        const int u = units++;
        members[u] = &eq;
        sides[u][0] = channels[0];
        sides[u][1] = channels[1];
        highPassOn[u] = plan.highPassOn;
        bandsHere[u] = bands;
    }

    // One EQ gliding alone (the master's, or a bus's while the others
    // rest) runs its bands faster in its own loop than in lanes that are
    // mostly padding.
    if (glides == 1)
        gliding[0]->runBands (glidingSides[0], 2, n, glidingPlan[0]);
    else if (glides > 0)
        runGlidingBands (gliding, glidingSides, glidingHighPass, glides, n);

    if (units == 0)
        return;

    GroupLanes g {};

    for (int u = 0; u < units; ++u)
    {
        auto& eq = *members[u];
        const auto colour = eq.planColour();
        colourHere[u] = colour.runs;
        loadBandLanes (g, eq, u, highPassOn[u], bandsHere[u]);

        for (int side = 0; side < 2; ++side)
        {
            const int lane = 2 * u + side;
            g.colour[lane] = colour.runs ? 1.0 : 0.0;
            g.amount[lane] = eq.colourAmount.current;
            g.amountTarget[lane] = eq.colourAmount.target;
            g.amountCoefficient[lane] = eq.colourAmount.coefficient;
            g.drive[lane] = colour.drive;
            g.norm[lane] = colour.norm;
            g.bias[lane] = colour.bias[side];
            g.x1[lane] = eq.dc[side].x1;
            g.y1[lane] = eq.dc[side].y1;
            g.R[lane] = eq.dc[side].R;
        }
    }

    const int lanes = (2 * units + vecWidth - 1) / vecWidth * vecWidth;
    double rows[laneRows * maxLanes];
    double curve[laneRows * maxLanes];
    GroupKernel kernel { g, rows, curve, 0, lanes,
                         std::any_of (bandsHere, bandsHere + units, [] (bool b) { return b; }),
                         std::any_of (colourHere, colourHere + units, [] (bool b) { return b; }) };

    for (int start = 0; start < n; start += laneRows)
    {
        const int m = std::min (laneRows, n - start);
        kernel.m = m;
        gatherRows (rows, sides, 2 * units, lanes, start, m);
        runKernel (kernel);
        scatterRows (rows, sides, 2 * units, lanes, start, m);
    }

    for (int u = 0; u < units; ++u)
    {
        auto& eq = *members[u];

        if (bandsHere[u])
            storeBandStates (g, eq, u);

        for (int side = 0; side < 2; ++side)
        {
            eq.dc[side].x1 = g.x1[2 * u + side];
            eq.dc[side].y1 = g.y1[2 * u + side];
        }

        if (colourHere[u])
            eq.colourAmount.current = g.amount[2 * u];
    }
}
