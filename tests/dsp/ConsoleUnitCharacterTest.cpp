/*
 * Tests that a constructed desk is neutral and that derive() fills every tolerance from the serial
 * alone. The tests also check that the drawn values stay inside fixed ranges, that roll() matches
 * derive() on the serial it picks, and that the entry accessors clamp their index. The helpers
 * flatten a BusCharacter's nine t-fields into an array, and a whole desk into one vector in a
 * fixed order, so two desks can be compared element by element.
 */
#include "dsp/ConsoleUnitCharacter.h"
#include "dsp/DspBuildingBlocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{
    // Both ends are used as half-open bounds (ASSERT_GE low, ASSERT_LT high), and high - low is
    // the width for the coverage check at the end of the range test.
    struct Range { double low, high; };   // [low, high)

    // Centre +/- spread of every tolerance; t8 is the only one limited at 0.
    const Range busRanges[9] {
        { 0.96, 1.04 }, { 0.96, 1.04 }, { 0.97, 1.03 }, { 0.95, 1.05 }, { -1.5, 1.5 },
        { -0.001, 0.001 }, { -0.0006, 0.0006 }, { 0.75, 1.25 }, { 0.0002, 0.0012 }
    };

    // Narrower than the bus ranges; index i again bounds field ti.
    const Range masterRanges[9] {
        { 0.98, 1.02 }, { 0.98, 1.02 }, { 0.985, 1.015 }, { 0.97, 1.03 }, { -0.8, 0.8 },
        { -0.0005, 0.0005 }, { -0.0003, 0.0003 }, { 0.85, 1.15 }, { 0.0002, 0.0008 }
    };

    // Index 0 bounds c0 and index 1 bounds c1 of every channel.
    const Range channelRanges[2] { { -0.15, 0.15 }, { -0.001, 0.001 } };

    void values (const BusCharacter& b, double (&out)[9])
    {
        // Keeps t0..t8 in field order, so out[i] lines up with busRanges[i], masterRanges[i] and
        // the golden rows.
        const double v[9] { b.t0, b.t1, b.t2, b.t3, b.t4, b.t5, b.t6, b.t7, b.t8 };
        std::copy (std::begin (v), std::end (v), std::begin (out));
    }

    /** Every tolerance of the desk in one list: buses, master, channels. */
    std::vector<double> allTolerances (const ConsoleUnitCharacter& unit)
    {
        // Order is every bus, then the master's nine, then c0 and c1 of each channel, so equal
        // vectors mean equal desks field by field.
        std::vector<double> result;

        auto addBus = [&result] (const BusCharacter& b)
        {
            double v[9];
            values (b, v);
            result.insert (result.end(), std::begin (v), std::end (v));
        };

        for (const auto& b : unit.bus)
            addBus (b);

        addBus (unit.master);

        for (const auto& c : unit.channel)
        {
            result.push_back (c.c0);
            result.push_back (c.c1);
        }

        return result;
    }

    void expectNeutral (const ConsoleUnitCharacter& unit)
    {
        // Compared with EXPECT_EQ, so the constructor must store these exact values; t8 is the one
        // field where bus and master neutrals differ.
        const double neutralBus[9] { 1.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0004 };
        const double neutralMaster[9] { 1.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0003 };

        for (int b = 0; b < 8; ++b)
        {
            double v[9];
            values (unit.bus[b], v);
            for (int i = 0; i < 9; ++i)
                EXPECT_EQ (v[i], neutralBus[i]) << "bus " << b << " t" << i;
        }

        double m[9];
        values (unit.master, m);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ (m[i], neutralMaster[i]) << "master t" << i;

        for (int c = 0; c < 32; ++c)
        {
            EXPECT_EQ (unit.channel[c].c0, 0.0) << "channel " << c;
            EXPECT_EQ (unit.channel[c].c1, 0.0) << "channel " << c;
        }
    }
}

TEST (ConsoleUnitCharacter, ConstructedDeskIsNeutral)
{
    ConsoleUnitCharacter unit;
    // A constructed desk carries serial 0.
    EXPECT_EQ (unit.serial, 0u);
    expectNeutral (unit);
}

TEST (ConsoleUnitCharacter, SerialZeroDrawsFromTheSeedsLikeAnyOtherSerial)
{
    // Only the constructed desk is neutral; deriving serial 0 draws from the
    // seeds (i x 4369 + 0x10000, 0xDEADBEEF, i x 1911 + 0x80000) themselves.
    ConsoleUnitCharacter unit;
    // With serial 0, each entry's first nextBipolar draw is scaled by its half-width: 0.04 matches
    // busRanges[0], 0.02 matches masterRanges[0], and 0.15 matches channelRanges[0].
    unit.derive();

    Xoshiro256 busZero;
    busZero.seed (0x10000u);
    EXPECT_DOUBLE_EQ (unit.bus[0].t0, 1.0 + 0.04 * busZero.nextBipolar());

    Xoshiro256 master;
    master.seed (0xDEADBEEFu);
    EXPECT_DOUBLE_EQ (unit.master.t0, 1.0 + 0.02 * master.nextBipolar());

    Xoshiro256 channelThree;
    // For channel 3 the seed is 3 * 1911 + 0x80000 = 5733 + 524288 = 530021.
    channelThree.seed (3u * 1911u + 0x80000u);
    EXPECT_DOUBLE_EQ (unit.channel[3].c0, 0.15 * channelThree.nextBipolar());

    // A second desk gives the same master t4, and a non-zero t4 shows the value was drawn rather
    // than left at its neutral 0.
    ConsoleUnitCharacter again;
    again.derive();
    EXPECT_EQ (again.master.t4, unit.master.t4);
    EXPECT_NE (unit.master.t4, 0.0);
}

// Golden values for one serial, computed once by an independent
// implementation of the derivation. They lie inside the drawn ranges (for
// example bus 0 t4 = -1.4995 near the -1.5 end, master t4 = -0.032).
TEST (ConsoleUnitCharacter, GoldenTolerancesForOneSerial)
{
    ConsoleUnitCharacter unit;
    unit.serial = 0x0123456789ABCDEFull;
    unit.derive();

    struct Golden { const BusCharacter* entry; double expected[9]; };

    const Golden golden[] {
        { &unit.bus[0], { 0.98226396853925, 0.9917766126402511, 0.9904429649810672, 1.0128248620021456,
                          -1.4995231866989769, 3.4224682247215865e-05, -3.915376069697371e-05,
                          0.8808902117091744, 0.0004513378939943629 } },
        { &unit.bus[7], { 0.9972137754157187, 1.0249097525280284, 0.9995607396248315, 1.0100620599397343,
                          -1.110432822078977, 0.0003404752845507362, 0.0005644191656958966,
                          0.9890353486457819, 0.0006068108230026308 } },
        { &unit.master, { 1.0013026069077207, 0.9907335668312346, 1.0068783408343998, 0.9707799172610124,
                          -0.03227076029431704, 0.00037881607922534436, -0.00023970945927681114,
                          1.0460403195608219, 0.000727210020369176 } },
    };

    for (const auto& g : golden)
    {
        double v[9];
        values (*g.entry, v);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR (v[i], g.expected[i], 1e-15 * std::max (1.0, std::abs (g.expected[i])))
                << (g.entry == &unit.master ? "master" : "bus") << " t" << i;
    }

    // The channel tolerances are absolute and sized to each field's scale: c0 is around 1e-2 and
    // c1 around 1e-4.
    EXPECT_NEAR (unit.channel[0].c0, -0.06718848311843967, 1e-16);
    EXPECT_NEAR (unit.channel[0].c1, -7.44311188913085e-05, 1e-18);
    EXPECT_NEAR (unit.channel[31].c0, 0.03538702284684892, 1e-16);
    EXPECT_NEAR (unit.channel[31].c1, -0.00027245246832149553, 1e-18);
}

TEST (ConsoleUnitCharacter, SameSerialSameDeskAndOneBitMakesAnotherDesk)
{
    ConsoleUnitCharacter first, second;
    first.serial = second.serial = 0xA5A5F00D12345678ull;
    first.derive();
    second.derive();
    // A second call on the same desk must give the same values, so derive() may depend on nothing
    // but the serial.
    second.derive();

    const auto a = allTolerances (first);
    EXPECT_EQ (a, allTolerances (second));

    // These bits span the low, middle and high parts of the 64-bit serial, and each flip must
    // change every tolerance.
    for (int bit : { 0, 1, 16, 31, 32, 47, 63 })
    {
        SCOPED_TRACE (testing::Message() << "bit " << bit);
        ConsoleUnitCharacter neighbour;
        neighbour.serial = first.serial ^ (1ull << bit);
        neighbour.derive();

        // Not merely shifted: every drawn value differs.
        const auto c = allTolerances (neighbour);
        // ASSERT rather than EXPECT, so the loop below never indexes past the end of c.
        ASSERT_EQ (a.size(), c.size());
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_NE (a[i], c[i]) << "tolerance " << i;
    }
}

TEST (ConsoleUnitCharacter, EntriesDrawnIndependently)
{
    ConsoleUnitCharacter unit;
    unit.serial = 77;
    unit.derive();

    // Each bus, and each channel, has its own stream, so no two entries repeat the same draw.
    for (int b = 1; b < 8; ++b)
        EXPECT_NE (unit.bus[b].t0, unit.bus[0].t0);

    EXPECT_NE (unit.channel[1].c0, unit.channel[0].c0);
}

TEST (ConsoleUnitCharacter, TolerancesStayInsideTheirRanges)
{
    // A fixed seed makes any failure repeatable, and each message prints the serial that failed.
    std::mt19937_64 serials (20240611);
    ConsoleUnitCharacter unit;

    double busMin[9], busMax[9], masterMin[9], masterMax[9];
    // Minima start high and maxima low, so the first draw replaces them.
    std::fill (std::begin (busMin), std::end (busMin), 1e9);
    std::fill (std::begin (masterMin), std::end (masterMin), 1e9);
    std::fill (std::begin (busMax), std::end (busMax), -1e9);
    std::fill (std::begin (masterMax), std::end (masterMax), -1e9);

    for (int n = 0; n < 3000; ++n)
    {
        unit.serial = serials();
        // Serial 0 is skipped; its derivation is covered by its own test.
        if (unit.serial == 0)
            continue;

        unit.derive();

        for (const auto& b : unit.bus)
        {
            double v[9];
            values (b, v);
            for (int i = 0; i < 9; ++i)
            {
                ASSERT_GE (v[i], busRanges[i].low) << "bus t" << i << ", serial " << unit.serial;
                ASSERT_LT (v[i], busRanges[i].high) << "bus t" << i << ", serial " << unit.serial;
                busMin[i] = std::min (busMin[i], v[i]);
                busMax[i] = std::max (busMax[i], v[i]);
            }
        }

        double m[9];
        values (unit.master, m);
        for (int i = 0; i < 9; ++i)
        {
            ASSERT_GE (m[i], masterRanges[i].low) << "master t" << i << ", serial " << unit.serial;
            ASSERT_LT (m[i], masterRanges[i].high) << "master t" << i << ", serial " << unit.serial;
            masterMin[i] = std::min (masterMin[i], m[i]);
            masterMax[i] = std::max (masterMax[i], m[i]);
        }

        ASSERT_GT (unit.master.t8, 0.0);

        for (const auto& c : unit.channel)
        {
            ASSERT_GE (c.c0, channelRanges[0].low);
            ASSERT_LT (c.c0, channelRanges[0].high);
            ASSERT_GE (c.c1, channelRanges[1].low);
            ASSERT_LT (c.c1, channelRanges[1].high);
        }
    }

    // The draws fill their ranges rather than sitting at one spot.
    for (int i = 0; i < 9; ++i)
    {
        // Over up to 3000 desks, each with eight buses, the bus spread must exceed 95% of the
        // width; for example, bus t4 has width 3.0 and so needs a spread above 2.85. The master is
        // drawn once per desk, so the check allows 90%.
        const double busWidth = busRanges[i].high - busRanges[i].low;
        const double masterWidth = masterRanges[i].high - masterRanges[i].low;
        EXPECT_GT (busMax[i] - busMin[i], 0.95 * busWidth) << "bus t" << i;
        EXPECT_GT (masterMax[i] - masterMin[i], 0.9 * masterWidth) << "master t" << i;
    }
}

TEST (ConsoleUnitCharacter, RollGivesANonZeroSerialAndItsTolerances)
{
    for (int n = 0; n < 20; ++n)
    {
        ConsoleUnitCharacter rolled;
        // roll() must leave a non-zero serial and the same tolerances that derive() gives for that
        // serial.
        rolled.roll();
        ASSERT_NE (rolled.serial, 0u);

        ConsoleUnitCharacter derived;
        derived.serial = rolled.serial;
        derived.derive();
        EXPECT_EQ (allTolerances (rolled), allTolerances (derived));
    }

    ConsoleUnitCharacter a, b;
    a.roll();
    b.roll();
    // Two rolls in a row must pick different serials.
    EXPECT_NE (a.serial, b.serial);
}

TEST (ConsoleUnitCharacter, EntryAccessClampsIndex)
{
    ConsoleUnitCharacter unit;
    unit.serial = 12345;
    unit.derive();
    const auto& constUnit = unit;

    struct BusCase { int index, expected; };
    // getBus clamps the index to [0, 7], so -3 maps to bus 0 and 12 maps to bus 7. Both the const
    // and non-const overloads must return a reference into bus itself, which the test checks by
    // comparing addresses.
    for (const auto& c : { BusCase { -3, 0 }, BusCase { 0, 0 }, BusCase { 5, 5 }, BusCase { 7, 7 }, BusCase { 12, 7 } })
    {
        EXPECT_EQ (&unit.getBus (c.index), &unit.bus[c.expected]) << c.index;
        EXPECT_EQ (&constUnit.getBus (c.index), &unit.bus[c.expected]) << c.index;
    }

    struct ChannelCase { int index, expected; };
    // getChannel clamps the index to [0, 31] in the same way, so -1 maps to channel 0 and 40 maps
    // to channel 31.
    for (const auto& c : { ChannelCase { -1, 0 }, ChannelCase { 17, 17 }, ChannelCase { 31, 31 }, ChannelCase { 40, 31 } })
    {
        EXPECT_EQ (&unit.getChannel (c.index), &unit.channel[c.expected]) << c.index;
        EXPECT_EQ (&constUnit.getChannel (c.index), &unit.channel[c.expected]) << c.index;
    }
}
