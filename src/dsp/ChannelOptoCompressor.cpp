#include "ChannelOptoCompressor.h"

void ChannelOptoCompressor::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    idleDecay = 1.0 - (44100.0 / newSampleRate) * 0.0001;

    amount.coefficient = onePoleCoefficient (newSampleRate, 0.02);
    amount.current = amount.target;

    fastAttackCoeff = onePoleCoefficient (newSampleRate, 0.0005);
    slowAttackCoeff = onePoleCoefficient (newSampleRate, 0.05);
    fastReleaseCoeff = onePoleCoefficient (newSampleRate, 0.03);
    slowReleaseCoeff = onePoleCoefficient (newSampleRate, 2.0);
    detectorCoeff = onePoleCoefficient (newSampleRate, 0.003);

    dcLeft.prepare (newSampleRate);
    dcRight.prepare (newSampleRate);

    reset();
}

void ChannelOptoCompressor::reset() noexcept
{
    detector = 0.0;
    fastReductionDb = slowReductionDb = reductionDb = 0.0;
    dcLeft.x1 = dcLeft.y1 = 0.0;
    dcRight.x1 = dcRight.y1 = 0.0;
}
