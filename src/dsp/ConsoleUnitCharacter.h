#pragma once

#include <cstdint>

/** Per-bus tolerances t0..t8 of one desk. */
struct BusCharacter
{
    double t[9] { 1.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0 };
};

/** Per-channel tolerances c0, c1 of one desk. */
struct ChannelCharacter
{
    double c[2] { 0.0, 0.0 };
};

/** A desk's serial and the tolerances derived from it. The same serial
    always gives the same character; serial 0 means a neutral desk. */
struct ConsoleUnitCharacter
{
    uint64_t serial = 0;
    BusCharacter buses[8];
    BusCharacter master;
    ChannelCharacter channels[32];

    /** Rolls a random non-zero serial and derives its tolerances. */
    void roll();

    /** Derives the tolerances from `serial`. */
    void derive();
};
