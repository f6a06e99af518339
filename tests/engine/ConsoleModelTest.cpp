/*
 * Checks the console model's records: a fresh ConsoleModel's defaults, the reset() of each record
 * type, routesToBus, and InsertSlot's plugin state and reset. expectDefaults overloads state the
 * default of every field for each record type. dirty overloads move every such field away from its
 * default. The typed test chains dirty, reset and expectDefaults over five record types.
 * TapeSystemModel is tested on its own because its reset keeps preTapeChannelCount.
 */
#include "engine/ConsoleModel.h"
#include "support/FakePluginInstance.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace
{
    //==========================================================================
    // The defaults every record starts with, and returns to when it is reset.

    void expectDefaults (const InsertSlotInfo& info)
    {
        EXPECT_FALSE (info.loaded);
        EXPECT_TRUE (info.pluginId.isEmpty());
        EXPECT_TRUE (info.pluginName.isEmpty());
        EXPECT_EQ (info.reserved.getSize(), 0u);
        EXPECT_EQ (info.reservedInt, 0);
        EXPECT_FALSE (info.reservedFlag);
    }

    // Takes an insert array of any length and checks each element, tracing its index so a failure
    // names the slot.
    template <size_t N>
    void expectDefaults (const InsertSlotInfo (&inserts)[N])
    {
        for (size_t i = 0; i < N; ++i)
        {
            SCOPED_TRACE (testing::Message() << "insert " << i);
            expectDefaults (inserts[i]);
        }
    }

    // A default send is disabled and post-fader, with level -100 and busTarget -1, which is
    // outside the bus indices 0 to 7 that routesToBus accepts.
    void expectDefaults (const SendModel& send)
    {
        EXPECT_EQ (send.level, -100.0f);
        EXPECT_FALSE (send.enabled);
        EXPECT_FALSE (send.preFader);
        EXPECT_EQ (send.busTarget, -1);
    }

    void expectDefaults (const ChannelModel& channel)
    {
        EXPECT_TRUE (channel.name.isEmpty());
        EXPECT_EQ (channel.colourIndex, 0);
        // The default route goes to master with an empty bus mask, so no bus is fed.
        EXPECT_TRUE (channel.route.toMaster());
        EXPECT_EQ (channel.route.busMask(), 0);
        expectDefaults (channel.inserts);
        expectDefaults (channel.sends[0]);
        expectDefaults (channel.sends[1]);
        EXPECT_FALSE (channel.sendToTape);
        EXPECT_EQ (channel.tapeSendLevel, 0.0f);
    }

    void expectDefaults (const BusModel& bus)
    {
        EXPECT_TRUE (bus.name.isEmpty());
        EXPECT_EQ (bus.colourIndex, 0);
        expectDefaults (bus.inserts);
        EXPECT_TRUE (bus.route.toMaster());
        EXPECT_EQ (bus.route.busMask(), 0);
    }

    void expectDefaults (const MasterModel& master)
    {
        EXPECT_FALSE (master.limiterEnabled);
        EXPECT_EQ (master.limiterCeiling, 0.0f);
        expectDefaults (master.inserts);
    }

    void expectDefaults (const AuxReturnModel& aux)
    {
        EXPECT_TRUE (aux.name.isEmpty());
        expectDefaults (aux.inserts);
    }

    /** Everything but preTapeChannelCount, which the reset keeps. */
    void expectDefaultsButChannelCount (const TapeSystemModel& tape)
    {
        EXPECT_FALSE (tape.enabled);
        EXPECT_EQ (tape.routingMode, tapeRoutingOff);
        EXPECT_EQ (tape.lastRoutingMode, 0);
        EXPECT_EQ (tape.qualityTier, 1);   // Studio
        EXPECT_EQ (tape.speedIndex, 1);    // 15 IPS
        EXPECT_EQ (tape.serial, 0u);

        // Each of the 16 tracks must be inactive, unnamed and at pan -1000.
        for (int t = 0; t < 16; ++t)
        {
            SCOPED_TRACE (testing::Message() << "track " << t);
            EXPECT_FALSE (tape.trackActive[t]);
            EXPECT_TRUE (tape.preTapeName[t].isEmpty());
            EXPECT_EQ (tape.preTapePan[t], -1000.0f);
        }
    }

    // Only a fresh model must also have preTapeChannelCount 0, since reset keeps that field.
    void expectDefaults (const TapeSystemModel& tape)
    {
        expectDefaultsButChannelCount (tape);
        EXPECT_EQ (tape.preTapeChannelCount, 0);
    }

    //==========================================================================
    // Every field away from its default.

    void dirty (InsertSlotInfo& info, int seed = 0)
    {
        // The seed makes each insert differ, so reset must clear every slot and not just restore
        // one shared value.
        info.loaded = true;
        info.pluginId = "VST3-Plate-" + juce::String (seed);
        info.pluginName = "Plate " + juce::String (seed);
        // The reserved block is 64 + seed bytes, so it is never empty before the reset.
        info.reserved.setSize (64 + (size_t) seed, true);
        info.reservedInt = 7 + seed;
        info.reservedFlag = true;
    }

    template <size_t N>
    void dirty (InsertSlotInfo (&inserts)[N])
    {
        for (size_t i = 0; i < N; ++i)
            dirty (inserts[i], (int) i);
    }

    void dirty (ChannelModel& channel)
    {
        channel.name = "Kick In";
        channel.colourIndex = 7;
        // Turns the route away from master with a non-empty mask, so reset must restore both
        // toMaster and busMask 0.
        channel.route.set (false, 0xA5);
        dirty (channel.inserts);

        for (auto& send : channel.sends)
            send = { -3.5f, true, true, 1 };

        channel.sendToTape = true;
        channel.tapeSendLevel = 0.8f;
    }

    void dirty (BusModel& bus)
    {
        bus.name = "Drums";
        bus.colourIndex = 11;
        dirty (bus.inserts);
        bus.route.set (false, 0xFF);
    }

    void dirty (MasterModel& master)
    {
        master.limiterEnabled = true;
        master.limiterCeiling = -0.3f;
        dirty (master.inserts);
    }

    void dirty (AuxReturnModel& aux)
    {
        aux.name = "Plate";
        dirty (aux.inserts);
    }

    void dirty (TapeSystemModel& tape)
    {
        tape.enabled = true;
        tape.routingMode = tapeRoutingChannels;
        tape.lastRoutingMode = tapeRoutingBuses;
        tape.qualityTier = 2;
        tape.speedIndex = 0;
        // A non-zero serial lets the test see reset bring it back to 0.
        tape.serial = 0xFEEDFACECAFEBEEFull;

        for (int t = 0; t < 16; ++t)
        {
            tape.trackActive[t] = true;
            tape.preTapeName[t] = "Ch " + juce::String (t + 17) + " before tape";
            // Pans run from -80 for track 0 to 70 for track 15, so none of them equals the -1000
            // default.
            tape.preTapePan[t] = (float) t * 10.0f - 80.0f;
        }

        // 24 differs from the fresh default of 0. The tape reset test overwrites it per case.
        tape.preTapeChannelCount = 24;
    }

    //==========================================================================
    template <typename Record>
    class ModelRecordReset : public testing::Test {};

    using ResettableRecords = testing::Types<InsertSlotInfo, ChannelModel, BusModel, MasterModel, AuxReturnModel>;
    // Covers the five record types whose reset restores every field. TapeSystemModel is left out
    // because its reset keeps preTapeChannelCount.
    TYPED_TEST_SUITE (ModelRecordReset, ResettableRecords);
}

//==============================================================================
TEST (ConsoleModel, FreshModelHasThePlainDeskDefaults)
{
    const auto model = std::make_unique<ConsoleModel>();

    // A fresh model enables 8 of its 32 channels.
    EXPECT_EQ (model->enabledChannels, 8);

    for (int c = 0; c < 32; ++c)
    {
        SCOPED_TRACE (testing::Message() << "channel " << c);
        expectDefaults (model->channels[c]);

        // With a zero mask, routesToBus must be false for each of the eight buses.
        for (int k = 0; k < 8; ++k)
            EXPECT_FALSE (model->channels[c].routesToBus (k)) << "bus " << k;
    }

    for (int b = 0; b < 8; ++b)
    {
        SCOPED_TRACE (testing::Message() << "bus " << b);
        expectDefaults (model->buses[b]);
    }

    expectDefaults (model->master);

    for (int a = 0; a < 2; ++a)
    {
        SCOPED_TRACE (testing::Message() << "aux return " << a);
        expectDefaults (model->auxReturns[a]);
    }

    expectDefaults (model->tapeSystem);

    for (int p = 0; p < 16; ++p)
    {
        // Each of the 16 pairs starts with both link flags off.
        EXPECT_FALSE (model->stereoLink[p]) << "pair " << p;
        EXPECT_FALSE (model->stereoFullLink[p]) << "pair " << p;
    }

    EXPECT_TRUE (model->hostTrackName.isEmpty());
}

TEST (ConsoleModel, TapeRoutingModeValues)
{
    // Pins the numeric values, so any change to them fails this test.
    EXPECT_EQ (tapeRoutingOff, 0);
    EXPECT_EQ (tapeRoutingChannels, 1);
    EXPECT_EQ (tapeRoutingBuses, 2);
}

//==============================================================================
TYPED_TEST (ModelRecordReset, ResetReturnsEveryFieldToItsDefault)
{
    TypeParam record;
    // Every field starts away from its default, so a reset that skips a field fails the matching
    // check.
    dirty (record);
    record.reset();
    expectDefaults (record);

    // Resetting a record that is already at rest changes nothing.
    record.reset();
    expectDefaults (record);
}

TEST (ConsoleModelReset, StripNamesAreNotBroughtBack)
{
    // The engine names its strips "Ch n"; a reset leaves the name empty, and
    // the empty name is shown as the default label.
    ChannelModel channel;
    channel.name = "Ch 3";
    channel.reset();
    EXPECT_TRUE (channel.name.isEmpty());

    BusModel bus;
    bus.name = "Bus 2";
    bus.reset();
    EXPECT_TRUE (bus.name.isEmpty());

    AuxReturnModel aux;
    aux.name = "Aux 1";
    aux.reset();
    EXPECT_TRUE (aux.name.isEmpty());
}

TEST (TapeSystemModel, ResetClearsTheSerialAndKeepsThePreTapeChannelCount)
{
    struct Case { int preTapeChannelCount; };
    // The cases include 0, the fresh default, and 32, so both extremes are shown to survive the
    // reset.
    const Case cases[] { { 0 }, { 8 }, { 24 }, { 32 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.preTapeChannelCount);
        TapeSystemModel tape;
        dirty (tape);
        // This is set after dirty, so the case's own count is the one reset must keep.
        tape.preTapeChannelCount = c.preTapeChannelCount;

        tape.reset();

        expectDefaultsButChannelCount (tape);
        EXPECT_EQ (tape.serial, 0u);   // the next preparation rolls a new tape unit
        EXPECT_EQ (tape.preTapeChannelCount, c.preTapeChannelCount);
    }
}

//==============================================================================
TEST (ChannelModel, RoutesToBusReadsOneBitOfTheMask)
{
    ChannelModel channel;

    // Every mask from 0 to 255 against every bus. For example, mask 5 routes to buses 0 and 2
    // only.
    for (int mask = 0; mask < 256; ++mask)
    {
        channel.route.setBusMask ((uint8_t) mask);

        for (int k = 0; k < 8; ++k)
            ASSERT_EQ (channel.routesToBus (k), ((mask >> k) & 1) != 0) << "mask " << mask << ", bus " << k;
    }
}

TEST (ChannelModel, RoutesToBusIsFalseOutsideTheEightBuses)
{
    // Every stored mask, including all eight bits set: no index beyond the
    // buses, and none that wraps round onto a real bus, reports a route.
    const int outside[] { 8, 9, 15, 31, 32, 33, 39, 40, 64, 1000, -1, -8, -31, -32, -33,
                          std::numeric_limits<int>::max(), std::numeric_limits<int>::min() };

    ChannelModel channel;

    for (int mask = 0; mask < 256; ++mask)
    {
        channel.route.setBusMask ((uint8_t) mask);

        // 40 is 8 × 5, and 33 is 32 + 1. An index reduced modulo 8, or a shift count reduced
        // modulo 32, would therefore land on bus 0 or bus 1, and the test would report a route.
        for (int k : outside)
            ASSERT_FALSE (channel.routesToBus (k)) << "mask " << mask << ", index " << k;
    }
}

//==============================================================================
TEST (InsertSlot, FreshSlotIsEmpty)
{
    InsertSlot slot;
    // A fresh slot holds no instance and has every flag and counter cleared.
    EXPECT_EQ (slot.instance, nullptr);
    EXPECT_TRUE (slot.identifier.isEmpty());
    EXPECT_TRUE (slot.name.isEmpty());
    EXPECT_FALSE (slot.bypassed);
    EXPECT_EQ (slot.nonFiniteCount, 0);
    EXPECT_FALSE (slot.faulted);
    EXPECT_FALSE (slot.nanLogged);
}

TEST (InsertSlot, EmptySlotGivesAnEmptyPluginState)
{
    InsertSlot slot;
    EXPECT_EQ (slot.getPluginState().getSize(), 0u);

    // Also after a reset of a slot that never held anything.
    slot.reset();
    // Reset on a slot that never held an instance still gives an empty state.
    EXPECT_EQ (slot.getPluginState().getSize(), 0u);
}

TEST (InsertSlot, PluginStateIsTheInstanceBlock)
{
    FakePluginInstance::Log log;
    InsertSlot slot;
    slot.instance = std::make_unique<FakePluginInstance> (log);

    // The state comes from the instance: FakePluginInstance yields the four bytes "fake".
    const auto state = slot.getPluginState();
    EXPECT_EQ (state, juce::MemoryBlock ("fake", 4));
}

TEST (InsertSlot, ResetDeletesTheInstanceAndClearsEveryField)
{
    FakePluginInstance::Log log;
    InsertSlot slot;
    slot.instance = std::make_unique<FakePluginInstance> (log);
    slot.identifier = "VST3-Comp-1234";
    slot.name = "Comp";
    slot.bypassed = true;
    // Every field, including the reserved flags and ints, is set away from zero, so reset must
    // clear each one.
    slot.reservedFlags[0] = slot.reservedFlags[1] = true;
    slot.reservedInts[0] = 1;
    slot.reservedInts[1] = 2;
    slot.reservedInts[2] = 3;
    slot.nonFiniteCount = 4;
    slot.faulted = true;
    slot.nanLogged = true;

    slot.reset();

    // The log shows that reset destroyed the instance, not just dropped the pointer to it.
    EXPECT_TRUE (log.deleted);
    EXPECT_EQ (slot.instance, nullptr);
    EXPECT_TRUE (slot.identifier.isEmpty());
    EXPECT_TRUE (slot.name.isEmpty());
    EXPECT_FALSE (slot.bypassed);
    EXPECT_FALSE (slot.reservedFlags[0]);
    EXPECT_FALSE (slot.reservedFlags[1]);
    EXPECT_EQ (slot.reservedInts[0], 0);
    EXPECT_EQ (slot.reservedInts[1], 0);
    EXPECT_EQ (slot.reservedInts[2], 0);
    EXPECT_EQ (slot.nonFiniteCount, 0);
    EXPECT_FALSE (slot.faulted);
    EXPECT_FALSE (slot.nanLogged);
    // With the instance gone, the plugin state is empty again.
    EXPECT_EQ (slot.getPluginState().getSize(), 0u);
}
