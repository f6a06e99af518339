#include "DiodeLimiter.h"

#include <cmath>

namespace
{
    constexpr double ln9 = 2.1972245773362196;

    // Index 3 (Auto) holds 0.15 s; with Auto the release uses the two
    // automatic speeds instead, so that value has no effect.
    constexpr double releaseStepsSeconds[] { 0.05, 0.15, 0.4, 0.15 };
}

void DiodeLimiter::prepare (double newSampleRate, int maxBlock)
{
    prepareBase (newSampleRate, maxBlock);
    averageCoeff = 1.0 - (1.0 - 0.9998) * 44100.0 / newSampleRate;

    for (auto& blocker : dc)
        blocker.prepare (newSampleRate);

    thresholdDb.coefficient = onePoleCoefficient (newSampleRate, 0.03);
    ceilingDb.coefficient = onePoleCoefficient (newSampleRate, 0.02);
    thresholdDb.current = thresholdDb.target;
    ceilingDb.current = ceilingDb.target;

    attackCoeff = onePoleCoefficient (newSampleRate, 0.0001);
    holdSamples = (int32_t) (newSampleRate * 0.001);
    holdCounter = 0;
    outputPowerCoeff = onePoleCoefficient (newSampleRate, 0.2);

    updateTimeConstants();
    reset();
}

void DiodeLimiter::applyUnitCharacter (const BusCharacter& master) noexcept
{
    thresholdOffsetDb = master.t4 * 0.15;
    bias = master.t5 * 0.5;
    timeScale = (master.t3 - 1.0) * 0.008 + 1.0;
}

void DiodeLimiter::updateTimeConstants() noexcept
{
    const auto seconds = releaseStepsSeconds[juce::jlimit (0, 3, (int) releaseIndex)];
    releaseCoeff = std::exp (-ln9 / (timeScale * seconds * sampleRate));
    autoFastCoeff = std::exp (-ln9 / (sampleRate * 0.06 * timeScale));
    autoSlowCoeff = std::exp (-ln9 / (sampleRate * 0.5 * timeScale));
}

void DiodeLimiter::reset() noexcept
{
    for (auto& blocker : dc)
        blocker.x1 = blocker.y1 = 0.0;

    envelope = 0.0;
    holdCounter = 0;
    reductionDb = 0.0;
    reductionAverageDb = 0.0;
    meanSquare[0] = meanSquare[1] = 0.0;
    gainReductionDb = 0.0f;
}

void DiodeLimiter::process (juce::AudioBuffer<float>&) noexcept
{
    // Not in the path yet: the master passes unchanged.
}
