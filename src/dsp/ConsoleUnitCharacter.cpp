#include "ConsoleUnitCharacter.h"

#include "DspBuildingBlocks.h"

#include <juce_core/juce_core.h>

namespace
{
    /** Spread of one bus-like entry: each tolerance is centre + spread * u,
        u uniform in [-1, 1). */
    struct ToleranceSpread
    {
        double centre[9];
        double spread[9];
    };

    constexpr ToleranceSpread busSpread {
        { 1.0,  1.0,  1.0,   1.0,  0.0, 0.0,   0.0,    1.0,  0.0007 },
        { 0.04, 0.04, 0.03,  0.05, 1.5, 0.001, 0.0006, 0.25, 0.0005 }
    };

    constexpr ToleranceSpread masterSpread {
        { 1.0,  1.0,  1.0,   1.0,  0.0, 0.0,    0.0,    1.0,  0.0005 },
        { 0.02, 0.02, 0.015, 0.03, 0.8, 0.0005, 0.0003, 0.15, 0.0003 }
    };

    void drawBus (BusCharacter& entry, const ToleranceSpread& spread, uint64_t seed) noexcept
    {
        Xoshiro256 rng;
        rng.seed (seed);

        double* const values[9] { &entry.t0, &entry.t1, &entry.t2, &entry.t3, &entry.t4,
                                  &entry.t5, &entry.t6, &entry.t7, &entry.t8 };

        for (int i = 0; i < 9; ++i)
            *values[i] = spread.centre[i] + spread.spread[i] * rng.nextBipolar();

        if (entry.t8 < 0.0)
            entry.t8 = 0.0;
    }
}

void ConsoleUnitCharacter::roll()
{
    juce::Random random;   // seeded randomly by its constructor

    // The first 32-bit draw is the high half, the second the low half.
    const auto high = (uint64_t) (uint32_t) random.nextInt();
    const auto low = (uint64_t) (uint32_t) random.nextInt();
    serial = (high << 32) | low;

    if (serial == 0)
        serial = 1;

    derive();
}

void ConsoleUnitCharacter::derive() noexcept
{
    // Every serial draws, 0 included: the neutral desk is only the
    // constructed one, before the first derivation.
    for (int i = 0; i < 8; ++i)
        drawBus (bus[i], busSpread, ((uint64_t) i * 4369u + 0x10000u) ^ serial);

    drawBus (master, masterSpread, serial ^ 0xDEADBEEFull);

    for (int i = 0; i < 32; ++i)
    {
        Xoshiro256 rng;
        rng.seed (((uint64_t) i * 1911u + 0x80000u) ^ serial);
        channel[i].c0 = 0.15 * rng.nextBipolar();
        channel[i].c1 = 0.001 * rng.nextBipolar();
    }
}

BusCharacter& ConsoleUnitCharacter::getBus (int i) noexcept
{
    return bus[i < 0 ? 0 : (i > 7 ? 7 : i)];
}

const BusCharacter& ConsoleUnitCharacter::getBus (int i) const noexcept
{
    return bus[i < 0 ? 0 : (i > 7 ? 7 : i)];
}

ChannelCharacter& ConsoleUnitCharacter::getChannel (int i) noexcept
{
    return channel[i < 0 ? 0 : (i > 31 ? 31 : i)];
}

const ChannelCharacter& ConsoleUnitCharacter::getChannel (int i) const noexcept
{
    return channel[i < 0 ? 0 : (i > 31 ? 31 : i)];
}
