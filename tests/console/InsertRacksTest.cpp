/*
 * Checks the insert racks as the engine would use them, built here from fixture-owned automation,
 * parameter queue, diagnostics ring and flags. The first test pins how each strip and slot maps to
 * a flat index, strip code, lane-id prefix and lane ids, and that out-of-range places resolve to
 * nothing. The second checks what a preparation leaves in each slot's bypass crossfade and the dry
 * copy. The third runs one bus slot with a stub plug-in through `runStrip` and follows a
 * non-finite output into the fault flag and diagnostics.
 */
#include "console/InsertRacks.h"

#include "automation/AutomationManager.h"
#include "support/FakePluginInstance.h"

#include <gtest/gtest.h>

#include <limits>

/*  The insert racks built alone, as the engine builds them: where each slot
    lives, what a preparation leaves in each, and one slot's step in the
    block telling the engine's diagnostics and fault flag.
*/

namespace
{
    /** Doubles its input; gives a non-finite sample on request. */
    class DoublingPlugin final : public StubPluginInstance
    {
    public:
        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            // Every call is counted, including the silent block the preparation runs, so the test
            // compares against the count taken after `prepare`.
            ++calls;
            buffer.applyGain (2.0f);

            // The NaN is written after the gain, so it reaches the output the racks inspect.
            if (nonFinite)
                buffer.setSample (0, 0, std::numeric_limits<float>::quiet_NaN());
        }

        int calls = 0;
        bool nonFinite = false;
    };

    // The racks hold references to the members declared above them; since members are constructed
    // in declaration order, `racks` must stay the last member.
    class InsertRacksTest : public ::testing::Test
    {
    protected:
        /** A stereo work buffer of constant `level`. */
        static juce::AudioBuffer<float> constant (int numSamples, float level)
        {
            juce::AudioBuffer<float> buffer (2, numSamples);

            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (c), level, numSamples);

            return buffer;
        }

        // Counts events with `code` among the entries below the ring's current `writeIndex`, i.e.
        // those written since the ring was constructed, as long as it has not wrapped.
        int count (uint16_t code) const
        {
            int found = 0;

            for (uint32_t i = 0; i < diagnostics.writeIndex.load(); ++i)
                found += diagnostics.events[i].code == code ? 1 : 0;

            return found;
        }

        AutomationManager automation;
        ParameterUpdateQueue parameterUpdates;
        DiagnosticsEventRing diagnostics;
        std::atomic<bool> faultPending { false }, userEditPending { false };
        juce::String lastUserEditId;
        InsertRacks racks { { automation, parameterUpdates, diagnostics, faultPending, userEditPending, lastUserEditId } };
    };
}

TEST_F (InsertRacksTest, EveryPlaceHasItsIndexStripCodePrefixAndLanes)
{
    // Flat indices run channels first (strip * 8 + slot, so 31, 7 gives 255), then buses from 256
    // (strip * 4 + slot, so 3, 1 gives 269), aux returns from 288 (1, 3 gives 295), then master
    // from 296 (slot 2 gives 298). Strip codes are the channel number, 100 + bus, 50 + aux return
    // and 200 for the master; aux prefixes count from 1.
    const struct { InsertLocationType kind; int strip, slot, flat, code; const char* prefix; } places[] {
        { InsertLocationType::channel, 0, 0, 0, 0, "ch0_ins0_" },
        { InsertLocationType::channel, 31, 7, 255, 31, "ch31_ins7_" },
        { InsertLocationType::bus, 3, 1, 256 + 13, 103, "bus3_ins1_" },
        { InsertLocationType::bus, 7, 3, 287, 107, "bus7_ins3_" },
        { InsertLocationType::auxReturn, 0, 0, 288, 50, "aux1_ins0_" },
        { InsertLocationType::auxReturn, 1, 3, 295, 51, "aux2_ins3_" },
        { InsertLocationType::master, 0, 2, 298, 200, "master_ins2_" },
        { InsertLocationType::master, 0, 3, 299, 200, "master_ins3_" },
    };

    for (const auto& p : places)
    {
        SCOPED_TRACE (p.prefix);
        InsertAddress address;
        ASSERT_TRUE (racks.resolve (p.kind, p.strip, p.slot, address));
        EXPECT_EQ (address.flat, p.flat);
        EXPECT_EQ (address.stripCode, p.code);
        EXPECT_EQ (*address.prefix, p.prefix);

        const auto readings = racks.readings (p.kind, p.strip, p.slot);
        EXPECT_EQ (readings.slot, address.record);
        EXPECT_EQ (*readings.prefix, p.prefix);

        // Lane ids run from 0 to 255 per slot; 256 and -1 are checked below to give null.
        for (int lane : { 0, 12, 100, 255 })
        {
            const auto expected = juce::String (p.prefix) + "p" + juce::String (lane);
            EXPECT_EQ (readings.laneIds[lane], expected);
            ASSERT_NE (racks.laneId (p.kind, p.strip, p.slot, lane), nullptr);
            EXPECT_EQ (*racks.laneId (p.kind, p.strip, p.slot, lane), expected);
        }
    }

    // Each row is one past an end, or negative, in strip or slot for its kind of place.
    const struct { InsertLocationType kind; int strip, slot; } outside[] {
        { InsertLocationType::channel, 32, 0 }, { InsertLocationType::channel, 0, 8 }, { InsertLocationType::channel, -1, 0 },
        { InsertLocationType::bus, 8, 0 }, { InsertLocationType::bus, 0, 4 },
        { InsertLocationType::auxReturn, 2, 0 }, { InsertLocationType::master, 0, 4 }, { InsertLocationType::master, 0, -1 },
    };

    for (const auto& o : outside)
    {
        InsertAddress address;
        EXPECT_FALSE (racks.resolve (o.kind, o.strip, o.slot, address)) << (int) o.kind << " " << o.strip << " " << o.slot;
        EXPECT_EQ (racks.readings (o.kind, o.strip, o.slot).slot, nullptr);
        EXPECT_EQ (racks.laneId (o.kind, o.strip, o.slot, 0), nullptr);
    }

    EXPECT_EQ (racks.laneId (InsertLocationType::channel, 0, 0, 256), nullptr);
    EXPECT_EQ (racks.laneId (InsertLocationType::channel, 0, 0, -1), nullptr);

    // The visit must be in flat order with no gaps, and cover exactly `numSlots` addresses.
    int visited = 0;
    racks.forEachAddress ([&visited] (InsertAddress& address) { EXPECT_EQ (address.flat, visited++); });
    EXPECT_EQ (visited, InsertRacks::numSlots);
}

TEST_F (InsertRacksTest, PreparationRestsEachCrossfadeWhereItsSwitchStandsAndSizesTheDryCopy)
{
    std::atomic<float> on { 1.0f };
    // Only two slots get a switch, both reading 1; every other slot gets null, which should leave
    // its crossfade resting at 0.
    const auto bypassed = [&on] (InsertLocationType kind, int strip, int slot) -> const std::atomic<float>*
    {
        const bool switched = (kind == InsertLocationType::channel && strip == 4 && slot == 1)
                              || (kind == InsertLocationType::master && slot == 3);
        return switched ? &on : nullptr;
    };

    // The ramp length is a tenth of a hundredth second's worth of rate, i.e. rate / 100 (44100
    // gives 441), independent of the block size, while the dry copy follows the block.
    const struct { double rate; int block; int length; } cases[] { { 44100.0, 300, 441 }, { 48000.0, 128, 480 } };

    for (const auto& c : cases)
    {
        // The same racks are prepared twice, so the second case also shows a fresh preparation
        // resetting every ramp to its switch with nothing left in flight.
        racks.prepare (c.rate, c.block, bypassed);

        for (const auto& [kind, strip, slot, expected] : { std::tuple { InsertLocationType::channel, 4, 1, 1.0 },
                                                            std::tuple { InsertLocationType::master, 0, 3, 1.0 },
                                                            std::tuple { InsertLocationType::channel, 4, 0, 0.0 },
                                                            std::tuple { InsertLocationType::bus, 7, 3, 0.0 } })
        {
            const auto& ramp = *racks.readings (kind, strip, slot).bypass;
            EXPECT_EQ (ramp.length, c.length) << c.rate;
            EXPECT_EQ (ramp.current, expected) << (int) kind << " " << strip << " " << slot;
            EXPECT_EQ (ramp.target, expected);
            EXPECT_EQ (ramp.remaining, 0);
        }

        EXPECT_EQ (racks.dryBuffer().getNumChannels(), 2);
        EXPECT_EQ (racks.dryBuffer().getNumSamples(), c.block);
    }
}

TEST_F (InsertRacksTest, ASlotRunsItsPluginAndReportsAFaultToTheEnginesDiagnosticsAndFlag)
{
    auto plugin = std::make_unique<DoublingPlugin>();
    auto& doubling = *plugin;
    // The plug-in is placed before `prepare`, so the preparation primes it.
    racks.busSlots()[2][1].instance = std::move (plugin);
    racks.prepare (48000.0, 128, [] (InsertLocationType, int, int) { return nullptr; });
    const int primingCalls = doubling.calls;   // the preparation's silent block

    ParameterCache cache;
    std::atomic<float> bypass { 0.0f };
    // Bus 2's entries start `2 * busEntries` past `busesStart`; `busInsertBypass + 1` is its
    // bypass for slot 1. A value of 0 leaves the slot active.
    cache.values[ParameterCache::busesStart + 2 * ParameterCache::busEntries + ParameterCache::busInsertBypass + 1] = &bypass;

    InsertRacks::BlockRun block;
    block.parameters = &cache;

    auto work = constant (128, 0.25f);
    racks.runStrip (InsertSite::bus, 2, work, 128, 0, block);
    EXPECT_EQ (doubling.calls, primingCalls + 1);
    EXPECT_EQ (work.getSample (1, 64), 0.5f);

    // Three blocks in a row with a non-finite sample take the plug-in out:
    // the engine hears of it once, and its fault flag is raised.
    doubling.nonFinite = true;

    // Each block's first sample reads 0 on channel 0, where the plug-in would have left a NaN.
    for (int b = 0; b < 3; ++b)
    {
        work = constant (128, 0.25f);
        racks.runStrip (InsertSite::bus, 2, work, 128, 0, block);
        EXPECT_EQ (work.getSample (0, 0), 0.0f) << b;
    }

    EXPECT_TRUE (racks.busSlots()[2][1].faulted);
    EXPECT_FALSE (racks.busHasActiveInsert (2));
    EXPECT_TRUE (faultPending.load());
    EXPECT_EQ (count (NAN_DETECTED), 1);
    EXPECT_EQ (count (PLUGIN_FAULTED), 1);

    // A faulted plug-in is not called again; the strip passes its input.
    work = constant (128, 0.25f);
    racks.runStrip (InsertSite::bus, 2, work, 128, 0, block);
    // One priming call plus three faulting blocks; the fourth run did not call the plug-in.
    EXPECT_EQ (doubling.calls, primingCalls + 4);
    EXPECT_EQ (work.getSample (1, 64), 0.25f);
}
