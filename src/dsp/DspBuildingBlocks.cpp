#include "DspBuildingBlocks.h"

#include <cmath>

void DcBlocker::prepare (double sampleRate) noexcept
{
    const double pi = 3.14159265358979323846;
    R = 1.0 - 2.0 * pi * 20.0 / sampleRate;
    R = R < 0.9 ? 0.9 : (R > 0.9999 ? 0.9999 : R);
    x1 = y1 = 0.0;
}

double DcBlocker::processSample (double x) noexcept
{
    const double y = x - x1 + R * y1;
    x1 = x;
    y1 = y;
    return y;
}

void LinearRamp::setRampTime (double sampleRate, double milliseconds) noexcept
{
    steps = (int32_t) (sampleRate * milliseconds * 0.001);
    if (steps <= 0)
        steps = 1;
}

void LinearRamp::setTarget (double value) noexcept
{
    if (std::abs (value - target) <= 1e-10)
        return;

    target = value;
    countdown = steps;
    step = (value - current) / steps;
}

double LinearRamp::getNextValue() noexcept
{
    if (countdown <= 0)
        return current;

    --countdown;
    current += step;

    if (countdown == 0)
        current = target;

    return current;
}
