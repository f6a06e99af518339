#include "ConsoleEq.h"
#include "FastMathBlock.h"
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

    if (bandFrequenciesStartAtTargets)
    {
        for (auto* band : { &lowHz, &midHz, &highHz })
            band->current = band->target;

        bandFrequenciesStartAtTargets = false;
    }

    const bool highPassOn = hpfHz > highPassOffHz;
    const bool crossfading = hpfCrossfade < 1.0f;
    const bool useOld = crossfading && previousHpfActive;

    // The high-pass frequencies only change between blocks.
    if (highPassOn)
        designPair (filters[0], filters[1], highPassDesign, SvfType::HighPass, hpfHz, highPassQ, 0.0);

    if (useOld)
        designPair (previousHpf[0], previousHpf[1], previousHighPassDesign, SvfType::HighPass,
                    previousHpfHz, highPassQ, 0.0);

    // A band value within a billionth of its target lands on it: left alone,
    // a one-pole bound for 0 dB would crawl on through ever smaller numbers
    // for some fifteen seconds, and the bands with it.
    for (auto member : bandSmoothers)
        landNearTarget (this->*member);

    // Smoothers that a step no longer moves stay where they are for the
    // whole block: the bands are designed once instead of checked per sample.
    const bool bandsAtRest = std::all_of (std::begin (bandSmoothers), std::end (bandSmoothers),
                                          [this] (auto member) { return isAtRest (this->*member); });

    if (bandsAtRest)
        designBands();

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

        applyColour (channels, numChannels, n);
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

    applyColour (channels, numChannels, n);
}

void ConsoleEq::applyColour (float* const* channels, int numChannels, int numSamples) noexcept
{
    // How hard the EQ is set, from the gains the smoothers reached.
    const double setting = std::abs (lowGainDb.current) + std::abs (midGainDb.current) + std::abs (highGainDb.current)
                         + (hpfHz > highPassOffHz ? highPassColourDb : 0.0);
    const double target = setting > colourThresholdDb ? 1.0 : 0.0;
    colourAmount.setTarget (target);

    if (std::abs (colourAmount.current - target) > 1e-8 || colourAmount.current >= 1e-6)
    {
        const double depth = juce::jlimit (0.0, 1.0, (setting - colourThresholdDb) / colourRangeDb);
        const double drive = 1.0 + colourMaxExtraDrive * depth;
        const double curveAtOne = std::tanh (std::min (2.5, drive));
        const double norm = curveAtOne > 1e-12 ? 1.0 / curveAtOne : 1.0;
        const double bias[2] { depth * colourBias, rightColourBiasWeight * depth * colourBias };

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
                    curve[side][j] = ((double) x[j] + bias[side]) * drive;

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

void ConsoleEq::processGroup (ConsoleEq* const* eqs, juce::AudioBuffer<float>* const* buffers,
                              const Settings* settings, int count, int numSamples) noexcept
{
    for (int k = 0; k < count; ++k)
        eqs[k]->process (*buffers[k], numSamples, settings[k]);
}
