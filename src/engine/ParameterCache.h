#pragma once

#include <atomic>

/** Raw-value handles of the 1170 strip parameters, bound by each
    preparation; the audio path reads parameters only through it. */
struct ParameterCache
{
    static constexpr int size = 1170;

    std::atomic<float>* values[size] {};
};
