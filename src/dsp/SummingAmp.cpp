#include "SummingAmp.h"

#include <cmath>

void SummingAmp::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    noiseScale = 3.2e-5 * std::sqrt (newSampleRate / 44100.0);

    for (int side = 0; side < 2; ++side)
    {
        bell[side].sampleRate = newSampleRate;
        bell[side].reset();
        lowPass[side].sampleRate = newSampleRate;
        lowPass[side].reset();
        dc[side].prepare (newSampleRate);
        bell[side].design (SvfType::Bell, 70.0, 0.5, 1.8);
        lowPass[side].design (SvfType::LowPass, 24000.0, 0.65, 0.0);
    }

    levelAttackCoeff = onePoleCoefficient (newSampleRate, 0.0003);
    levelReleaseCoeff = onePoleCoefficient (newSampleRate, 0.08);

    noise.s0 = 0x38F1DC39D1906B6Full;
    noise.s1 = 0xDFE4142236DD9517ull;
    noise.s2 = 0x30C0356884C4F31Full;
    noise.s3 = 0x3E293305663E57F9ull;

    fullnessCoeff = onePoleCoefficient (newSampleRate, 0.005);
    level = 0.0;
    fullnessEnvelope[0] = fullnessEnvelope[1] = 0.0;

    reset();
}

void SummingAmp::applyUnitCharacter (const BusCharacter& master) noexcept
{
    for (auto& filter : bell)
        filter.design (SvfType::Bell, 70.0 * ((master.t0 - 1.0) * 0.15 + 1.0), 0.5, 1.8);

    noiseTolerance = master.t7;
    bias = master.t5;
    driveOffset = master.t4;
}

void SummingAmp::reset() noexcept
{
    for (int side = 0; side < 2; ++side)
    {
        bell[side].reset();
        lowPass[side].reset();
        dc[side].x1 = dc[side].y1 = 0.0;
        fullnessEnvelope[side] = 0.0;
    }

    level = 0.0;
}

void SummingAmp::process (juce::AudioBuffer<float>&) noexcept
{
    // Not in the path yet: the mix passes unchanged.
}
