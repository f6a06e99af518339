#include "VariMuCompressor.h"

#include <cmath>
#include <initializer_list>

namespace
{
    constexpr double attackStepsMs[] { 1.0, 3.0, 5.0, 10.0, 15.0, 30.0 };
    constexpr double releaseStepsSeconds[] { 0.1, 0.3, 0.6, 1.0, 2.0 };   // index 5 is Auto
    constexpr double sideChainStepsHz[] { 60.0, 60.0, 90.0, 150.0, 300.0 }; // index 0 (off) still runs at 60 Hz
}

void VariMuCompressor::prepare (double newSampleRate, int maxBlock)
{
    prepareBase (newSampleRate, maxBlock);
    averageCoeff = 1.0 - (1.0 - 0.999) * 44100.0 / newSampleRate;

    for (auto& filter : sideChainHpf)
    {
        filter.sampleRate = newSampleRate;
        filter.reset();
    }

    for (auto& blocker : dc)
        blocker.prepare (newSampleRate);

    thresholdDb.coefficient = onePoleCoefficient (newSampleRate, 0.03);
    drive.coefficient = onePoleCoefficient (newSampleRate, 0.03);
    makeupDb.coefficient = onePoleCoefficient (newSampleRate, 0.02);
    mix.coefficient = onePoleCoefficient (newSampleRate, 0.02);

    for (auto* smoother : { &thresholdDb, &drive, &makeupDb, &mix })
        smoother->current = smoother->target;

    meanSquare[0] = meanSquare[1] = 0.0;
    reductionDb = 0.0;
    reductionAverageDb = 0.0;
    gainReductionDb = 0.0f;

    mixCopy.setSize (2, juce::jmax (1, maxBlock), false, false, true);
    detectorCoeff = std::exp (-1.0 / (newSampleRate * 0.01));
}

void VariMuCompressor::applyUnitCharacter (const BusCharacter& master) noexcept
{
    thresholdOffsetDb = master.t4 * 0.3;
    timeScale = master.t3 * 0.01 + 1.0;
    colour = master.t5 * 0.3;
}

void VariMuCompressor::setParameters (double newThresholdDb, double newDrive, int attackIndex, int newReleaseIndex,
                                      double newMakeupDb, double mixPercent, int sideChainHpfIndex) noexcept
{
    thresholdDb.setTarget (newThresholdDb + thresholdOffsetDb);
    drive.setTarget (newDrive);
    makeupDb.setTarget (newMakeupDb);
    mix.setTarget (mixPercent * 0.01);

    const auto attackMs = attackStepsMs[juce::jlimit (0, 5, attackIndex)];
    attackCoeff = std::exp (-1.0 / (timeScale * attackMs * 0.001 * sampleRate));

    releaseIndex = juce::jlimit (0, 5, newReleaseIndex);

    if (releaseIndex == 5)
    {
        autoFastCoeff = std::exp (-1.0 / (sampleRate * 0.15 * timeScale));
        autoSlowCoeff = std::exp (-1.0 / (sampleRate * 1.5 * timeScale));
    }
    else
    {
        releaseCoeff = std::exp (-1.0 / (timeScale * releaseStepsSeconds[releaseIndex] * sampleRate));
    }

    const auto sideChain = juce::jlimit (0, 4, sideChainHpfIndex);
    sideChainActive = sideChain > 0;

    for (auto& filter : sideChainHpf)
        filter.design (SvfType::HighPass, sideChainStepsHz[sideChain], 0.707, 0.0);
}

void VariMuCompressor::reset() noexcept
{
    meanSquare[0] = meanSquare[1] = 0.0;
    reductionDb = 0.0;
    reductionAverageDb = 0.0;
    gainReductionDb = 0.0f;

    for (auto& filter : sideChainHpf)
        filter.reset();

    for (auto& blocker : dc)
        blocker.x1 = blocker.y1 = 0.0;
}

void VariMuCompressor::process (juce::AudioBuffer<float>&) noexcept
{
    // Not in the path yet: the master passes unchanged.
}
