#include "VcaCompressor.h"
#include "FastMath.h"
#include "FastMathBlock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace
{
    constexpr double ratioSteps[] { 2.0, 4.0, 10.0, 20.0 };
    constexpr double attackStepsMs[] { 0.1, 0.3, 1.0, 3.0, 10.0, 30.0 };
    constexpr double releaseStepsSeconds[] { 0.1, 0.3, 0.6, 1.2 };   // index 4 is Auto
    constexpr double sideChainStepsHz[] { 60.0, 60.0, 90.0, 150.0, 300.0 }; // Off still runs the filters at 60 Hz

    constexpr double sideChainQ = 0.707;                 // damping 1 / 0.707
    constexpr double decibelsToGain = 0.11512925464970229; // ln 10 / 20
    constexpr double silentKeyDb = -400.0;

    /** Samples worked through together: the logarithms, exponentials and
        tanh of a run this long are taken in SIMD lanes between the
        recursions. */
    constexpr int runLength = 128;

    // Stereo sides: the right side's colour bias and slow bias are skewed
    // against the left so the two halves of the bus never match exactly.
    constexpr double sideBiasSign[] { 1.0, -0.85 };
    constexpr double sideBiasWeight[] { 1.0, -0.7 };

    /** Static curve with a 6 dB soft knee: gain change in dB (<= 0) for a
        detector `overDb` above the threshold. */
    double staticGainChangeDb (double overDb, double ratio) noexcept
    {
        const double slope = 1.0 / ratio - 1.0;

        if (overDb <= -3.0)
            return 0.0;

        if (overDb < 3.0)
            return slope * (overDb + 3.0) * (overDb + 3.0) / 12.0;

        return overDb * slope;
    }

    double coefficientFor (double seconds, double rate) noexcept
    {
        return seconds <= 0.0 ? 1.0 : 1.0 - std::exp (-1.0 / (seconds * rate));
    }
}

void VcaCompressor::prepare (double newSampleRate, int maxBlock)
{
    dryCopy.setSize (2, juce::jmax (1, maxBlock), false, false, true);

    sampleRate = newSampleRate;
    referenceRateRatio = 44100.0 / newSampleRate;

    for (auto& filter : sideChainHpf)
    {
        filter.sampleRate = newSampleRate;
        filter.reset();
    }

    for (auto& blocker : dc)
        blocker.prepare (newSampleRate);

    thresholdDb.coefficient = onePoleCoefficient (newSampleRate, 0.03);
    makeupDb.coefficient = onePoleCoefficient (newSampleRate, 0.02);
    mix.coefficient = onePoleCoefficient (newSampleRate, 0.02);
    thresholdDb.current = thresholdDb.target;
    makeupDb.current = makeupDb.target;
    mix.current = mix.target;

    detectorDb = 0.0;
    releaseBlend = 0.0;
    previousReductionDb = 0.0;
    slowBias[0] = slowBias[1] = 0.0;
    gainReductionDb = 0.0f;

    updateTimeConstants();

    wet.coefficient = onePoleCoefficient (newSampleRate, 0.01);
    wet.current = wet.target = bypassed ? 0.0 : 1.0;
}

void VcaCompressor::applyUnitCharacter (const BusCharacter& t) noexcept
{
    timeScale = (t.t0 - 1.0) * 0.5 + 1.0;
    thresholdOffsetDb = 0.3 * t.t4;
    colourBias = t.t5;
    updateTimeConstants();
}

void VcaCompressor::setParameters (double newThresholdDb, int ratioIndex, int attackIndex, int releaseIndex,
                                   double newMakeupDb, double mixPercent, int newSideChainHpfIndex) noexcept
{
    thresholdDb.setTarget (newThresholdDb + thresholdOffsetDb);
    makeupDb.setTarget (newMakeupDb);
    mix.setTarget (mixPercent * 0.01);

    ratio = ratioSteps[juce::jlimit (0, 3, ratioIndex)];
    attackMs = timeScale * attackStepsMs[juce::jlimit (0, 5, attackIndex)];

    const auto release = juce::jlimit (0, 4, releaseIndex);
    autoRelease = release == 4;

    if (! autoRelease)
        releaseSeconds = timeScale * releaseStepsSeconds[release];

    sideChainHpfIndex = juce::jlimit (0, 4, newSideChainHpfIndex);
    updateTimeConstants();
}

void VcaCompressor::updateTimeConstants() noexcept
{
    if (! (sampleRate > 0.0))
        return;

    attackCoeff = coefficientFor (attackMs * 0.001, sampleRate);

    if (! autoRelease)
        releaseCoeff = coefficientFor (releaseSeconds, sampleRate);

    autoFastCoeff = onePoleCoefficient (sampleRate, 0.05 * timeScale);
    autoSlowCoeff = onePoleCoefficient (sampleRate, 0.6 * timeScale);
    blendRiseCoeff = onePoleCoefficient (sampleRate, 0.4);
    blendFallCoeff = onePoleCoefficient (sampleRate, 0.01);
}

void VcaCompressor::setBypassed (bool shouldBeBypassed) noexcept
{
    bypassed = shouldBeBypassed;
    wet.setTarget (shouldBeBypassed ? 0.0 : 1.0);
}

void VcaCompressor::reset() noexcept
{
    detectorDb = 0.0;
    previousReductionDb = 0.0;
    gainReductionDb = 0.0f;
}

void VcaCompressor::clearState() noexcept
{
    reset();
    releaseBlend = 0.0;
    slowBias[0] = slowBias[1] = 0.0;

    for (auto& filter : sideChainHpf)
        filter.reset();

    for (auto& blocker : dc)
        blocker.x1 = blocker.y1 = 0.0;
}

void VcaCompressor::process (juce::AudioBuffer<float>& buffer) noexcept
{
    const int channels = juce::jmin (2, buffer.getNumChannels());
    const int numSamples = buffer.getNumSamples();
    const int pieceCapacity = dryCopy.getNumChannels() >= 2 ? dryCopy.getNumSamples() : 0;

    if (channels < 1 || numSamples < 1 || pieceCapacity < 1)
    {
        gainReductionDb = 0.0f;
        return;
    }

    // The side-chain filters are redesigned once per block; the frequency
    // only changes with the stepped control.
    for (auto& filter : sideChainHpf)
        filter.design (SvfType::HighPass, sideChainStepsHz[juce::jmax (1, sideChainHpfIndex)], sideChainQ, 0.0);

    auto* left = buffer.getWritePointer (0);
    auto* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;
    double deepestReductionDb = 0.0;

    for (int start = 0; start < numSamples; start += pieceCapacity)
    {
        const int count = juce::jmin (pieceCapacity, numSamples - start);
        processPiece (left + start, right != nullptr ? right + start : nullptr, count, deepestReductionDb);
    }

    gainReductionDb = (float) deepestReductionDb;
}

void VcaCompressor::processPiece (float* left, float* right, int numSamples, double& deepestReductionDb) noexcept
{
    const int channels = right != nullptr ? 2 : 1;
    float* io[2] { left, right };

    for (int ch = 0; ch < channels; ++ch)
        dryCopy.copyFrom (ch, 0, io[ch], numSamples);

    // The make-up gain is worked out again only when its smoothed control
    // moves (NaN: not yet worked out).
    double shapedMakeup = std::numeric_limits<double>::quiet_NaN();
    double makeupGain = 1.0;

    for (int start = 0; start < numSamples; start += runLength)
    {
        const int n = juce::jmin (runLength, numSamples - start);
        float* runIo[2] { left + start, right != nullptr ? right + start : nullptr };
        const float* dry[2] { dryCopy.getReadPointer (0, start), dryCopy.getReadPointer (1, start) };
        processRun (runIo, dry, channels, n, shapedMakeup, makeupGain, deepestReductionDb);
    }
}

/*  A run in passes over its samples, each sample's arithmetic that of a plain
    per-sample loop: the smoothed controls, the side-chain filters and the
    key; the key's log10 in SIMD lanes; the detector, the static curve and
    the automatic release; the gains' exponentials and the colour's tanh in
    SIMD lanes; the slow bias, the DC blockers and the mix; last the bypass
    crossfade. */
void VcaCompressor::processRun (float* const* io, const float* const* dry, int channels, int n,
                                double& shapedMakeup, double& makeupGain, double& deepestReductionDb) noexcept
{
    double thresholds[runLength];
    double makeups[runLength];
    double wetShares[runLength];
    double keyDb[runLength];
    double levels[runLength];            // the key, then its log10
    double changeDb[runLength];
    double gains[runLength];
    double makeupGains[runLength];
    double colourAmounts[runLength];
    double sides[2][runLength];
    double shaped[runLength];

    if (n < 1 || n > runLength)
        return;

    thresholdDb.getNextValues (thresholds, n);
    const bool makeupSettled = makeupDb.getNextValues (makeups, n);
    mix.getNextValues (wetShares, n);

    // The filters always run, so switching the side-chain high-pass in
    // finds them settled.
    {
        const bool keyOnFilteredSignal = sideChainHpfIndex != 0;
        SvfFilter filterLeft = sideChainHpf[0], filterRight = sideChainHpf[1];

        for (int i = 0; i < n; ++i)
        {
            const double inLeft = io[0][i];
            const double inRight = channels > 1 ? (double) io[1][i] : 0.0;
            const double filteredLeft = filterLeft.processSample (inLeft);
            const double filteredRight = filterRight.processSample (inRight);

            keyDb[i] = keyOnFilteredSignal
                           ? std::max (std::abs (filteredLeft), channels > 1 ? std::abs (filteredRight) : 0.0)
                           : std::max (std::abs (inLeft), std::abs (inRight));
        }

        sideChainHpf[0] = filterLeft;
        sideChainHpf[1] = filterRight;
    }

    // Written so that a NaN key counts as silence.
    for (int i = 0; i < n; ++i)
        levels[i] = keyDb[i] > 1.0e-20 ? keyDb[i] : 1.0;

    FastMathBlock::log10 (levels, levels, n);

    for (int i = 0; i < n; ++i)
        keyDb[i] = keyDb[i] > 1.0e-20 ? 20.0 * levels[i] : silentKeyDb;

    {
        double detector = detectorDb, blend = releaseBlend, previous = previousReductionDb, deepest = deepestReductionDb;

        for (int i = 0; i < n; ++i)
        {
            const double key = keyDb[i];
            const double threshold = thresholds[i];

            // Peak detector in dB: attack towards a louder key, release
            // towards a quieter one.
            if (key > detector)
            {
                detector += (key - detector) * attackCoeff;
            }
            else
            {
                const double release = autoRelease ? autoFastCoeff + (autoSlowCoeff - autoFastCoeff) * blend
                                                   : releaseCoeff;
                detector += (key - detector) * release;
            }

            // A threshold control at 0 dB switches the compressor off. The
            // test is made on the control's own value, without the unit's
            // threshold offset, so that 0 dB means off on every desk.
            const bool switchedOff = threshold - thresholdOffsetDb >= -0.25;
            const double change = switchedOff ? 0.0 : staticGainChangeDb (detector - threshold, ratio);

            // Automatic release: fast gain movement pulls the release towards
            // its fast time within about 10 ms, steady reduction lets it drift
            // to the slow time over about 0.4 s.
            const double movement = std::min (1.0, referenceRateRatio * 2000.0 * std::abs (change - previous));
            previous = change;
            const double blendTarget = 1.0 - movement;
            blend += (blendTarget - blend) * (blend < blendTarget ? blendRiseCoeff : blendFallCoeff);
            blend = juce::jlimit (0.0, 1.0, blend);

            deepest = std::min (deepest, change);
            changeDb[i] = change;
        }

        detectorDb = detector;
        releaseBlend = blend;
        previousReductionDb = previous;
        deepestReductionDb = deepest;
    }

    int colouredSamples = 0;

    for (int i = 0; i < n; ++i)
    {
        gains[i] = changeDb[i] * decibelsToGain;
        colourAmounts[i] = 0.04 * std::abs (changeDb[i]);
        colouredSamples += colourAmounts[i] > 1.0e-6 ? 1 : 0;
    }

    FastMathBlock::exp (gains, gains, n);

    bool makeupMoves = false;

    for (int i = 0; i < n; ++i)
        makeupMoves = makeupMoves || ! (makeups[i] == shapedMakeup);

    if (makeupMoves && makeupSettled)
    {
        makeupGain = FastMath::exp (makeups[0] * decibelsToGain);
        shapedMakeup = makeups[0];
    }
    else if (makeupMoves)
    {
        for (int i = 0; i < n; ++i)
            makeupGains[i] = makeups[i] * decibelsToGain;

        FastMathBlock::exp (makeupGains, makeupGains, n);
        makeupGain = makeupGains[n - 1];
        shapedMakeup = makeups[n - 1];
    }

    if (! makeupMoves || makeupSettled)
        for (int i = 0; i < n; ++i)
            makeupGains[i] = makeupGain;

    // The reduction's gain and a light saturation that grows with it.
    for (int side = 0; side < channels; ++side)
    {
        double* y = sides[side];

        for (int i = 0; i < n; ++i)
            y[i] = (double) io[side][i] * gains[i];

        if (colouredSamples == 0)
            continue;

        const double bias = sideBiasSign[side] * colourBias;

        for (int i = 0; i < n; ++i)
            shaped[i] = (bias + y[i]) * (1.0 + 0.15 * colourAmounts[i]);

        FastMathBlock::tanh (shaped, shaped, n);

        for (int i = 0; i < n; ++i)
            y[i] = colourAmounts[i] > 1.0e-6 ? y[i] + (shaped[i] - y[i]) * 0.02 * colourAmounts[i] : y[i];
    }

    // The slow bias, the DC blockers and the wet/dry mix, both sides together.
    const auto finish = [&] (auto sideCount)
    {
        constexpr int count = decltype (sideCount)::value;
        double bias[2] { slowBias[0], slowBias[1] };
        DcBlocker blockers[2] { dc[0], dc[1] };
        const double rate = referenceRateRatio;

        for (int i = 0; i < n; ++i)
        {
            for (int side = 0; side < count; ++side)
            {
                const double x = io[side][i];
                bias[side] += (changeDb[i] * 2.0e-5 * sideBiasWeight[side] - bias[side]) * rate * 0.0001;
                const double y = blockers[side].processSample (sides[side][i] + bias[side]);
                io[side][i] = (float) (x + (y * makeupGains[i] - x) * wetShares[i]);
            }
        }

        for (int side = 0; side < count; ++side)
        {
            slowBias[side] = bias[side];
            dc[side] = blockers[side];
        }
    };

    if (channels > 1)
        finish (std::integral_constant<int, 2>());
    else
        finish (std::integral_constant<int, 1>());

    // Bypass: crossfade between the dry copy and the compressed signal.
    double wets[runLength];
    wet.getNextValues (wets, n);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
        {
            const auto w = (float) wets[i];
            io[ch][i] = (1.0f - w) * dry[ch][i] + w * io[ch][i];
        }
}

void VcaCompressor::processGroup (VcaCompressor* const* units, juce::AudioBuffer<float>* const* buffers, int count) noexcept
{
    for (int k = 0; k < count; ++k)
        units[k]->process (*buffers[k]);
}
