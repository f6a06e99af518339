#include "VcaCompressor.h"

#include <cmath>

namespace
{
    constexpr double ratioSteps[] { 2.0, 4.0, 10.0, 20.0 };
    constexpr double attackStepsMs[] { 0.1, 0.3, 1.0, 3.0, 10.0, 30.0 };
    constexpr double releaseStepsSeconds[] { 0.1, 0.3, 0.6, 1.2 };   // index 4 is Auto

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

void VcaCompressor::reset() noexcept
{
    detectorDb = 0.0;
    releaseBlend = 0.0;
    previousReductionDb = 0.0;
    slowBias[0] = slowBias[1] = 0.0;
    gainReductionDb = 0.0f;

    for (auto& filter : sideChainHpf)
        filter.reset();

    for (auto& blocker : dc)
        blocker.x1 = blocker.y1 = 0.0;
}

void VcaCompressor::process (juce::AudioBuffer<float>&) noexcept
{
    // Not in the path yet: the bus passes unchanged.
}
