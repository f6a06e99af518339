#include "VcaCompressor.h"
#include "FastMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
    constexpr double ratioSteps[] { 2.0, 4.0, 10.0, 20.0 };
    constexpr double attackStepsMs[] { 0.1, 0.3, 1.0, 3.0, 10.0, 30.0 };
    constexpr double releaseStepsSeconds[] { 0.1, 0.3, 0.6, 1.2 };   // index 4 is Auto
    constexpr double sideChainStepsHz[] { 60.0, 60.0, 90.0, 150.0, 300.0 }; // Off still runs the filters at 60 Hz

    constexpr double sideChainQ = 0.707;                 // damping 1 / 0.707
    constexpr double decibelsToGain = 0.11512925464970229; // ln 10 / 20
    constexpr double silentKeyDb = -400.0;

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

    const bool keyOnFilteredSignal = sideChainHpfIndex != 0;

    // The make-up gain is worked out again only when its smoothed control
    // moves (NaN: not yet worked out).
    double shapedMakeup = std::numeric_limits<double>::quiet_NaN();
    double makeupGain = 1.0;

    for (int i = 0; i < numSamples; ++i)
    {
        const double threshold = thresholdDb.getNextValue();
        const double makeup = makeupDb.getNextValue();
        const double wetShare = mix.getNextValue();

        const double in[2] { (double) left[i], channels > 1 ? (double) right[i] : 0.0 };

        // The filters always run, so switching the side-chain high-pass in
        // finds them settled.
        const double filteredLeft = sideChainHpf[0].processSample (in[0]);
        const double filteredRight = sideChainHpf[1].processSample (in[1]);
        const double key = keyOnFilteredSignal
                               ? std::max (std::abs (filteredLeft), channels > 1 ? std::abs (filteredRight) : 0.0)
                               : std::max (std::abs (in[0]), std::abs (in[1]));

        // Written so that a NaN key counts as silence.
        const double keyDb = key > 1.0e-20 ? 20.0 * FastMath::log10 (key) : silentKeyDb;

        // Peak detector in dB: attack towards a louder key, release towards
        // a quieter one.
        if (keyDb > detectorDb)
        {
            detectorDb += (keyDb - detectorDb) * attackCoeff;
        }
        else
        {
            const double release = autoRelease ? autoFastCoeff + (autoSlowCoeff - autoFastCoeff) * releaseBlend
                                               : releaseCoeff;
            detectorDb += (keyDb - detectorDb) * release;
        }

        // A threshold control at 0 dB switches the compressor off. The test is
        // made on the control's own value, without the unit's threshold
        // offset, so that 0 dB means off on every desk.
        const bool switchedOff = threshold - thresholdOffsetDb >= -0.25;
        const double changeDb = switchedOff ? 0.0 : staticGainChangeDb (detectorDb - threshold, ratio);

        // Automatic release: fast gain movement pulls the release towards its
        // fast time within about 10 ms, steady reduction lets it drift to the
        // slow time over about 0.4 s.
        const double movement = std::min (1.0, referenceRateRatio * 2000.0 * std::abs (changeDb - previousReductionDb));
        previousReductionDb = changeDb;
        const double blendTarget = 1.0 - movement;
        releaseBlend += (blendTarget - releaseBlend) * (releaseBlend < blendTarget ? blendRiseCoeff : blendFallCoeff);
        releaseBlend = juce::jlimit (0.0, 1.0, releaseBlend);

        deepestReductionDb = std::min (deepestReductionDb, changeDb);

        const double gain = FastMath::exp (changeDb * decibelsToGain);

        if (! (makeup == shapedMakeup))
        {
            makeupGain = FastMath::exp (makeup * decibelsToGain);
            shapedMakeup = makeup;
        }

        const double colourAmount = 0.04 * std::abs (changeDb);

        for (int side = 0; side < channels; ++side)
        {
            const double x = in[side];
            double y = x * gain;

            // Light saturation that grows with the gain reduction.
            if (colourAmount > 1.0e-6)
                y += (FastMath::tanh ((sideBiasSign[side] * colourBias + y) * (1.0 + 0.15 * colourAmount)) - y)
                     * 0.02 * colourAmount;

            slowBias[side] += (changeDb * 2.0e-5 * sideBiasWeight[side] - slowBias[side]) * referenceRateRatio * 0.0001;
            y += slowBias[side];
            y = dc[side].processSample (y);

            io[side][i] = (float) (x + (y * makeupGain - x) * wetShare);
        }
    }

    // Bypass: crossfade between the dry copy and the compressed signal.
    const float* dry[2] { dryCopy.getReadPointer (0), dryCopy.getReadPointer (1) };

    for (int i = 0; i < numSamples; ++i)
    {
        const auto w = (float) wet.getNextValue();

        for (int ch = 0; ch < channels; ++ch)
            io[ch][i] = (1.0f - w) * dry[ch][i] + w * io[ch][i];
    }
}
