#include "PreampStage.h"

void PreampStage::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    referenceRateRatio = 44100.0 / newSampleRate;
    drive.coefficient = onePoleCoefficient (newSampleRate, 0.02);
    trim.coefficient = onePoleCoefficient (newSampleRate, 0.01);

    for (auto& blocker : dc)
        blocker.prepare (newSampleRate);

    warmMemory[0] = warmMemory[1] = 0.0;
    crossfade = 1.0;
    previousMode = mode;
    crossfadeStep = 1.0 / (0.05 * newSampleRate);
}

void PreampStage::reset() noexcept
{
    warmMemory[0] = warmMemory[1] = 0.0;

    for (auto& blocker : dc)
        blocker.x1 = blocker.y1 = 0.0;

    crossfade = 1.0;
    previousMode = mode;
}

void PreampStage::setTrimDb (double trimDb) noexcept
{
    const auto limited = juce::jlimit (-18.0f, 18.0f, (float) trimDb);
    trim.setTarget ((double) std::exp (limited * 0.115129255f));
}

void PreampStage::process (juce::AudioBuffer<float>&) noexcept
{
    // The curves are not in the path yet: the signal passes unchanged.
}
