#pragma once

#include <cstdint>

/** Tolerances of one tape machine, derived from its serial. */
struct TapeUnitCharacter
{
    uint64_t serial = 0;

    void derive() {}
};

/** The 16-track tape machine. */
struct TapeMachine
{
    double sampleRate = 44100.0;
    bool running = false;
    TapeUnitCharacter unit;

    void prepare (double newSampleRate) noexcept { sampleRate = newSampleRate; reset(); }
    void reset() noexcept {}
};
