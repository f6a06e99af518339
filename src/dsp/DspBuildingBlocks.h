#pragma once

#include <cstdint>

/** Small signal records stepped once per sample on the audio thread. */

struct DcBlocker
{
    double x1 = 0.0, y1 = 0.0, R = 0.9995;

    void prepare (double sampleRate) noexcept;
    double processSample (double x) noexcept;
};

struct LinearRamp
{
    double current = 0.0, target = 0.0, step = 0.0;
    int32_t countdown = 0;
    int32_t steps = 512;

    void setRampTime (double sampleRate, double milliseconds) noexcept;
    void setTarget (double value) noexcept;
    double getNextValue() noexcept;
};

struct Xoshiro256
{
    uint64_t s[4] {};
};
