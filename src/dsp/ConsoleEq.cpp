#include "ConsoleEq.h"

#include <cmath>
#include <initializer_list>

void ConsoleEq::prepare (double newSampleRate, int maxBlock)
{
    dryCopy.setSize (2, juce::jmax (1, maxBlock), false, false, true);

    wet.coefficient = onePoleCoefficient (newSampleRate, 0.01);
    wet.current = wet.target = bypassed ? 0.0 : 1.0;

    sampleRate = newSampleRate;

    for (auto& filter : filters)
    {
        filter.sampleRate = newSampleRate;
        filter.reset();
    }

    for (auto& blocker : dc)
        blocker.prepare (newSampleRate);

    const auto glide = onePoleCoefficient (newSampleRate, 0.03);
    const auto gainGlide = onePoleCoefficient (newSampleRate, 0.02);

    lowHz.coefficient = midHz.coefficient = highHz.coefficient = colourAmount.coefficient = glide;
    lowGainDb.coefficient = midGainDb.coefficient = highGainDb.coefficient = gainGlide;

    for (auto* band : { &lowHz, &lowGainDb, &midHz, &midGainDb, &highHz, &highGainDb })
        band->current = band->target;

    colourAmount.current = colourAmount.target = 0.0;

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
    if (std::abs (newHpfHz - hpfHz) > 0.5)
    {
        previousHpf[0] = filters[0];
        previousHpf[1] = filters[1];
        previousHpfActive = hpfHz > 21.0;
        previousHpfHz = hpfHz;
        hpfHz = newHpfHz;

        if (newHpfHz > 21.0)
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

void ConsoleEq::process (juce::AudioBuffer<float>&) noexcept
{
    // The bands are not in the path yet: the signal passes unchanged.
}
