#include "ChannelEqState.h"

#include <initializer_list>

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
