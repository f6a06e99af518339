/*
 * Drives BusSection outside the engine, bus by bus, in the engine's order of calls. The Buses
 * fixture points a ParameterCache at its own zeroed atomic values, prepares the section and its
 * stages, and then snaps every bus's switches. feed writes a tone into a bus buffer, startBus
 * decides whether the bus runs, runStages and runFaderAndPan process it, and runRoutes adds it
 * into other buses and a master buffer. The solo and wave checks call updateSolos and the static
 * forEachWave with route masks built from tables, and need no prepared section.
 */
#include "console/BusSection.h"
#include "support/TestSignals.h"

#include <gtest/gtest.h>

#include <vector>

/*  The eight buses built alone, as the engine runs them: their solo state,
    the waves they run in, and a bus's steps from its start (gate, fader,
    whether it runs at all) through its stages, fader and pan to its routes.
*/

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;

    /** The buses with the parameter values their stages read: EQs out,
        compressors in at 20:1 under a -30 dB threshold. */
    struct Buses
    {
        Buses()
        {
            for (int b = 0; b < BusSection::numBuses; ++b)
            {
                for (int entry = 0; entry < ParameterCache::busEntries; ++entry)
                {
                    // Each bus owns busEntries consecutive slots after busesStart: bus 2's entry 3
                    // sits at busesStart + 2 * busEntries + 3.
                    const int index = ParameterCache::busesStart + b * ParameterCache::busEntries + entry;
                    cache.values[index] = &values[index];
                }

                set (b, ParameterCache::busEqBypass, 1.0f);
                set (b, ParameterCache::busCompThreshold, -30.0f);
                set (b, ParameterCache::busCompRatio, 3.0f);
                set (b, ParameterCache::busCompMix, 100.0f);
            }

            // Runs only after every cache slot points at a value, so the stages are prepared with
            // the values stored above.
            prepare (rate, blockSize);
        }

        void prepare (double sampleRate, int maxBlock)
        {
            buses.prepare (sampleRate, maxBlock);
            buses.prepareStages (sampleRate, maxBlock, ConsoleUnitCharacter {});

            for (int b = 0; b < BusSection::numBuses; ++b)
                buses.snapSwitches (b, sampleRate, false, 1);   // open, to the master
        }

        void set (int b, int entry, float value) { cache.bus (b, entry)->store (value); }

        /** A tone at `level` on both sides of bus b's buffer (silence at 0). */
        void feed (int b, float level)
        {
            auto& bus = buses.buffer (b);
            // Cleared first so that a level of 0 leaves an all-zero block, which startBus treats
            // as no signal (the "silent" case).
            bus.clear();

            if (level > 0.0f)
                for (int i = 0; i < blockSize; ++i)
                    for (int ch = 0; ch < 2; ++ch)
                        bus.setSample (ch, i, TestSignals::tone (level, samplesSent + i));

            // Advances even on silence, so the tone's phase keeps running across blocks.
            samplesSent += blockSize;
        }

        /** One block of bus b as the engine runs it, without inserts or
            routes; true when its stages ran. */
        bool run (int b, float level, bool open = true, bool runAnyway = false)
        {
            feed (b, level);

            // When startBus returns false the bus is skipped: no stages, fader, pan or routes.
            if (! buses.startBus (b, buses.buffer (b), blockSize, open, 0.0f, runAnyway))
                return false;

            // runStages takes a list of bus indices and a count; passing only b runs this bus as a
            // wave of its own.
            buses.runStages (&b, 1, buses.buffers(), blockSize, cache, 0.01, 0.001);
            // Left input hard left and right input hard right, the same pans that prepare leaves
            // in place (see the rest test).
            buses.runFaderAndPan (b, buses.buffer (b), blockSize, -100.0f, 100.0f);
            return true;
        }

        BusSection buses;
        ParameterCache cache;
        std::atomic<float> values[ParameterCache::size] {};
        juce::int64 samplesSent = 0;
    };

    // Turns a flag array into an ascending list of bus indices, so it compares directly with the
    // expected vectors.
    std::vector<int> busesOf (const bool flags[BusSection::numBuses])
    {
        std::vector<int> out;

        for (int b = 0; b < BusSection::numBuses; ++b)
            if (flags[b])
                out.push_back (b);

        return out;
    }
}

//==============================================================================
TEST (BusSection, ASoloKeepsTheBusesItFeedsAndTheBusesFeedingItOpen)
{
    struct Case
    {
        const char* what;
        std::vector<int> soloed;
        std::vector<std::pair<int, int>> routes;   // from, to
        std::vector<int> downstream, inEffect;
    };

    // downstream holds each soloed bus and every bus it reaches; inEffect holds each soloed bus
    // and every bus that reaches it. In the cycle case 5 reaches 6, while 6 and 7 both feed 5, so
    // inEffect is 5, 6, 7.
    const Case cases[] {
        { "no solo",                 {},     { { 3, 1 } },                     {},           {} },
        { "alone",                   { 2 },  {},                               { 2 },        { 2 } },
        { "5 -> 3 -> 1, 3 soloed",   { 3 },  { { 5, 3 }, { 3, 1 } },           { 1, 3 },     { 3, 5 } },
        { "7 -> 5 -> 6 -> 5, 5 soloed", { 5 }, { { 7, 5 }, { 5, 6 }, { 6, 5 } }, { 5, 6 },   { 5, 6, 7 } },
        { "two soloed",              { 0, 4 }, { { 0, 2 }, { 6, 4 } },          { 0, 2, 4 },  { 0, 4, 6 } },
        { "own bit ignored",         { 1 },  { { 1, 1 }, { 2, 2 } },           { 1 },        { 1 } },
    };

    for (const auto& c : cases)
    {
        bool soloSwitches[BusSection::numBuses] {};
        int routeMasks[BusSection::numBuses] {};
        bool downstream[BusSection::numBuses];
        // Starting at all true proves updateSolos writes every entry: with no solo the expected
        // list is empty.
        std::fill (std::begin (downstream), std::end (downstream), true);

        for (int b : c.soloed)
            soloSwitches[b] = true;

        for (const auto& [from, to] : c.routes)
            routeMasks[from] |= 1 << to;

        BusSection buses;
        buses.updateSolos (soloSwitches, routeMasks, downstream);

        bool inEffect[BusSection::numBuses];

        for (int b = 0; b < BusSection::numBuses; ++b)
        {
            inEffect[b] = buses.soloInEffect (b);
            EXPECT_EQ (buses.readings (b).soloInEffect, inEffect[b]) << c.what;
        }

        EXPECT_EQ (busesOf (downstream), c.downstream) << c.what;
        EXPECT_EQ (busesOf (inEffect), c.inEffect) << c.what;
    }
}

TEST (BusSection, AWaveEndsBeforeTheFirstBusOneOfItsBusesFeeds)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<int, int>> routes;   // from, to
        std::vector<std::vector<int>> waves;
    };

    // A wave holds buses that can run side by side. For 3 -> 1 -> 0 the unfed buses 2 to 7 form
    // the first wave, then 1, then 0. In the 0 <-> 1 cycle, 0 joins the first wave and 1 must wait
    // for it.
    const Case cases[] {
        { "no routes",              {},                                       { { 0, 1, 2, 3, 4, 5, 6, 7 } } },
        { "3 feeds 1 feeds 0",      { { 3, 1 }, { 1, 0 } },                   { { 2, 3, 4, 5, 6, 7 }, { 1 }, { 0 } } },
        { "diamond 0 -> 1, 2 -> 3", { { 0, 1 }, { 0, 2 }, { 1, 3 }, { 2, 3 } }, { { 0, 4, 5, 6, 7 }, { 1, 2 }, { 3 } } },
        { "cycle 0 <-> 1",          { { 0, 1 }, { 1, 0 } },                   { { 2, 3, 4, 5, 6, 7, 0 }, { 1 } } },
    };

    for (const auto& c : cases)
    {
        int routeMasks[BusSection::numBuses] {};

        for (const auto& [from, to] : c.routes)
            routeMasks[from] |= 1 << to;

        std::vector<std::vector<int>> waves;
        // The callback receives each wave as a pointer and a size, in running order.
        BusSection::forEachWave (routeMasks, [&waves] (const int* wave, int size) { waves.emplace_back (wave, wave + size); });

        EXPECT_EQ (waves, c.waves) << c.what;
    }
}

//==============================================================================
TEST (BusSection, ABusRunsWhileItsGateIsOpenOnASignalOrWhenAskedTo)
{
    struct Case
    {
        const char* what;
        float level;
        bool open, runAnyway, runs;
    };

    const Case cases[] {
        { "sounding",                 0.5f, true,  false, true },
        { "silent",                   0.0f, true,  false, false },
        { "silent, asked to run",     0.0f, true,  true,  true },
        { "sounding, gate shut",      0.5f, false, false, false },
        { "gate shut, asked to run",  0.5f, false, true,  true },
    };

    for (const auto& c : cases)
    {
        Buses section;

        // Loud blocks leave the compressor reducing first; a gate snapped
        // shut stays shut.
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE (section.run (4, 0.5f)) << c.what;

        // This precondition makes the later 0 dB check meaningful: the compressor was reducing
        // before the block under test.
        ASSERT_LT (section.buses.readings (4).compressorGainReductionDb, -1.0f) << c.what;

        if (! c.open)
            section.buses.snapSwitches (4, rate, true, 1);

        EXPECT_EQ (section.run (4, c.level, c.open, c.runAnyway), c.runs) << c.what;

        // A bus left out moves its fader on and shows no reduction.
        if (! c.runs)
        {
            // A skipped bus reports no reduction, even though its compressor was reducing one
            // block earlier.
            EXPECT_EQ (section.buses.readings (4).compressorGainReductionDb, 0.0f) << c.what;
        }
    }
}

TEST (BusSection, PreparationBringsEveryBusToRest)
{
    Buses section;

    for (int i = 0; i < 4; ++i)
        section.run (6, 0.5f);

    // The override is set before preparing so that the test can show prepare resets it to -1.
    section.buses.setRouteOverride (6, 3);
    ASSERT_GT (section.buses.readings (6).inputEnvelope, 0.0);

    // At 44.1 kHz the 5 ms fader ramp is 44100 × 0.005 = 220.5 samples, kept as 220 steps.
    section.prepare (44100.0, 300);

    const auto r = section.buses.readings (6);
    EXPECT_EQ (r.inputEnvelope, 0.0);
    EXPECT_EQ (r.panL, -100.0f);
    EXPECT_EQ (r.panR, 100.0f);
    EXPECT_EQ (r.faderRampSteps, 220);   // 5 ms
    EXPECT_EQ (r.routeOverride, -1);
    EXPECT_EQ (section.buses.buffer (6).getNumSamples(), 300);
    EXPECT_EQ (section.buses.buffer (0).getNumChannels(), 2);
}

TEST (BusSection, RoutesCarryTheBusToTheBusesAndTheMasterTheyName)
{
    Buses section;
    auto& buses = section.buses;
    juce::AudioBuffer<float> master (2, blockSize);

    // Bus 3 starts routed to bus 6 and to itself (ignored), not the master.
    buses.snapSwitches (2, rate, false, (1 << 6) | (1 << 3));

    const auto route = [&] (bool toMaster, int busMask)
    {
        for (int b = 0; b < BusSection::numBuses; ++b)
            buses.buffer (b).clear();

        master.clear();
        section.feed (2, 0.5f);
        buses.runRoutes (2, buses.buffer (2), blockSize, toMaster, busMask, buses.buffers(), master);
    };

    // Bit 2 is the bus's own and is ignored, so only bus index 5 receives the signal; with
    // toMaster false the master stays silent.
    route (false, (1 << 5) | (1 << 2));

    const float level = buses.buffer (2).getMagnitude (0, blockSize);
    EXPECT_EQ (buses.buffer (5).getMagnitude (0, blockSize), level);
    EXPECT_EQ (master.getMagnitude (0, blockSize), 0.0f);

    for (int b : { 0, 1, 3, 4, 6, 7 })
        EXPECT_EQ (buses.buffer (b).getMagnitude (0, blockSize), 0.0f) << b;

    // The master's route opens over 20 ms, bus 6's closes as long.
    route (true, 0);
    // Routes ramp over 20 ms, 960 samples at 48 kHz. Index 8 is the master's route, which after
    // one 256-sample block stands at 256 / 960 ≈ 0.267. The test expects index 5's route to have
    // fallen from 1 to ≈ 0.733 over the same block.
    EXPECT_NEAR (buses.readings (2).routeGain[8], (float) blockSize / 960.0f, 1e-5f);
    EXPECT_NEAR (buses.readings (2).routeGain[5], 1.0f - (float) blockSize / 960.0f, 1e-5f);
    EXPECT_GT (master.getMagnitude (0, blockSize), 0.0f);
    EXPECT_GT (buses.buffer (5).getMagnitude (0, blockSize), 0.0f);
}
