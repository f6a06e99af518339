/*
 * Exercises insert slots through the ConsoleProcessor's public calls and through ConsoleProbe's
 * view of its private state. The fixture tests run the real gain plug-in through a table with one
 * address per strip kind. After each load and unload they check the slot, the console model, the
 * rack listener, the automation lanes and the logged events. The InsertSlotRemoval tests build a
 * bare ConsoleProcessor and put FakePluginInstance objects straight into slots, so their logs show
 * when a removed instance is released and deleted on the message thread.
 */
#include "support/FakePluginInstance.h"
#include "support/GainPluginFixture.h"
#include "support/MessageLoop.h"
#include "support/TestPlugins.h"
#include "support/ConsoleProbe.h"

/*  Insert slots from the engine's side, with the real test plug-ins: load,
    unload, bypass, refusals and addresses for every strip kind.
*/

namespace
{
    // One address per strip kind. It holds the strip and slot as the engine's calls take them, the
    // slot's flat index into the per-slot tables, the code carried in the first field of load and
    // remove events, and the slot's parameter-id prefix.
    struct Address { InsertLocationType kind; int strip, slot, flat, code; const char* prefix; };

    // Flat indices count channel slots first at eight per strip, then four per bus, aux return and
    // master. Channel 31 slot 7 is 31 × 8 + 7 = 255, bus 2 slot 1 is 256 + 2 × 4 + 1 = 265, aux
    // strip 1 slot 3 is 288 + 4 + 3 = 295, and master slot 2 is 296 + 2 = 298. Aux prefixes count
    // strips from one, so aux strip 1 reads "aux2_".
    const Address everyKind[] {
        { InsertLocationType::channel, 31, 7, 255, 31, "ch31_ins7_" },
        { InsertLocationType::bus, 2, 1, 256 + 9, 102, "bus2_ins1_" },
        { InsertLocationType::auxReturn, 1, 3, 295, 51, "aux2_ins3_" },
        { InsertLocationType::master, 0, 2, 298, 200, "master_ins2_" },
    };

    // All state comes from GainPluginFixture: the tests use its rig, its engine() and its gain
    // description.
    class InsertSlotTest : public GainPluginFixture {};
}

TEST_F (InsertSlotTest, LoadAndUnloadAtEveryKindKeepTheSlotTheModelAndTheEventsInStep)
{
    for (const auto& a : everyKind)
    {
        SCOPED_TRACE (a.prefix);
        // Cleared before each load, so the exchange below proves that this load raised the flag,
        // not an earlier kind's unload.
        ConsoleProbe::insertsChangedPending (engine()).store (false);

        ASSERT_TRUE (engine().loadInsertPlugin (a.kind, a.strip, a.slot, gain));
        auto* slot = engine().getInsertSlot (a.kind, a.strip, a.slot);
        ASSERT_NE (slot, nullptr);
        ASSERT_NE (slot->instance, nullptr);
        EXPECT_EQ (slot->identifier, gain.createIdentifierString());
        EXPECT_EQ (slot->name, "Zorv Test Gain");
        // The instance must be prepared at the rig's rate and block size, read the engine's
        // transport as its play head, and run as stereo in and out.
        EXPECT_EQ (slot->instance->getSampleRate(), AutomationTestRig::rate);
        EXPECT_EQ (slot->instance->getBlockSize(), AutomationTestRig::blockSize);
        EXPECT_EQ (slot->instance->getPlayHead(), &engine().getTransport());
        EXPECT_EQ (slot->instance->getTotalNumInputChannels(), 2);
        EXPECT_EQ (slot->instance->getTotalNumOutputChannels(), 2);
        EXPECT_TRUE (ConsoleProbe::insertsChangedPending (engine()).exchange (false));
        // The slot's rack listener carries the same prefix as the table, so the plug-in's
        // parameters reach lanes such as "ch31_ins7_p0".
        EXPECT_EQ (engine().insertRacks().readings (a.kind, a.strip, a.slot).listener->prefix, a.prefix);

        const auto loaded = TestPlugins::events (engine(), PLUGIN_LOADED);
        ASSERT_FALSE (loaded.empty());
        EXPECT_EQ (loaded.back().a, a.code);
        EXPECT_EQ (loaded.back().b, a.slot);
        EXPECT_EQ (loaded.back().value, 6.0f);   // five of its own and the bypass the VST3 wrapper adds

        // Lanes of the slot in an unlocked pass go with the plug-in; a
        // locked pass keeps them.
        const int open = rig.addPass (AutomationPassMode::AutoOn);
        const int locked = rig.addPass (AutomationPassMode::AutoOn);
        // The lane of the slot's parameter 0, for example "bus2_ins1_p0", gets two points in both
        // passes.
        const juce::String lane = juce::String (a.prefix) + "p0";
        rig.writeLane (open, lane, { { 0.0, 0.2f }, { 1.0, 0.8f } });
        rig.writeLane (locked, lane, { { 0.0, 0.2f }, { 1.0, 0.8f } });
        rig.store().setPassLocked (locked, true);
        // A stale applied value for the slot's parameter 0. The unload must reset it to the -1e9
        // marker, which the check below reads.
        ConsoleProbe::insertLastApplied (engine())[a.flat][0] = 0.5f;

        // Kept only as a raw pointer to compare with null. It is never dereferenced after the
        // unload, because the instance is deleted later on the message loop.
        juce::AudioPluginInstance* instance = slot->instance.get();
        engine().unloadInsertPlugin (a.kind, a.strip, a.slot);

        EXPECT_EQ (slot->instance, nullptr);
        EXPECT_TRUE (slot->identifier.isEmpty());
        EXPECT_EQ (engine().insertRacks().readings (a.kind, a.strip, a.slot).listener->instance, nullptr);
        EXPECT_TRUE (ConsoleProbe::insertsChangedPending (engine()).load());
        // The unlocked pass loses the lane's points and the locked pass keeps both.
        EXPECT_TRUE (rig.lane (open, lane).points.empty());
        EXPECT_EQ (rig.lane (locked, lane).points.size(), 2u);
        EXPECT_EQ (engine().insertRacks().readings (a.kind, a.strip, a.slot).lastApplied[0], -1e9f);
        EXPECT_NE (instance, nullptr);

        const auto removed = TestPlugins::events (engine(), PLUGIN_REMOVED);
        ASSERT_FALSE (removed.empty());
        EXPECT_EQ (removed.back().a, a.code);
        EXPECT_EQ (removed.back().b, a.slot);

        // Passes are removed from the last index down, so the indices still to visit stay valid.
        // Each pass is unlocked before removal, so the locked one goes too and the next kind
        // starts with no passes.
        for (int p = rig.store().getNumPasses() - 1; p >= 0; --p)
        {
            rig.store().setPassLocked (p, false);
            rig.store().removePass (p);
        }

        // Without this run of the message loop, each kind's removed instance would still be
        // waiting when the next kind loads.
        MessageLoop::runFor (20);   // the removed instance dies here
    }
}

TEST_F (InsertSlotTest, ModelRecordAnnouncementAndBulkRestoreLeaveProcessingAlone)
{
    std::vector<int> announced;
    // The key packs the address as kind × 1000 + strip × 10 + slot. Channel 3 slot 1 gives 31,
    // with the channel kind counting as zero.
    engine().onInsertAboutToUnload = [&] (InsertLocationType kind, int strip, int slot)
    {
        // The instance is still there when the notice arrives.
        EXPECT_NE (engine().getInsertSlot (kind, strip, slot)->instance, nullptr);
        announced.push_back ((int) kind * 1000 + strip * 10 + slot);
    };

    ASSERT_TRUE (engine().loadChannelInsert (3, 1, gain));
    EXPECT_TRUE (engine().getConsoleModel().channels[3].inserts[1].loaded);
    EXPECT_EQ (engine().getConsoleModel().channels[3].inserts[1].pluginId, gain.createIdentifierString());
    EXPECT_EQ (engine().getConsoleModel().channels[3].inserts[1].pluginName, "Zorv Test Gain");

    // A load onto an occupied slot unloads (and announces) first.
    ASSERT_TRUE (engine().loadChannelInsert (3, 1, gain));
    engine().unloadChannelInsert (3, 1);
    engine().unloadChannelInsert (3, 1);   // empty: nothing
    // There are two notices: one from reloading the occupied slot and one from the first unload.
    // The second unload finds the slot empty and adds none, and the two PLUGIN_REMOVED events
    // match the notices.
    EXPECT_EQ (announced, (std::vector<int> { 31, 31 }));
    EXPECT_FALSE (engine().getConsoleModel().channels[3].inserts[1].loaded);
    EXPECT_EQ (TestPlugins::events (engine(), PLUGIN_REMOVED).size(), 2u);

    // Set straight through the probe. With a bulk operation marked active, neither the load nor
    // the unload of every insert suspends the engine.
    ConsoleProbe::bulkOperationActive (engine()) = true;
    ASSERT_TRUE (engine().loadBusInsert (0, 0, gain));
    EXPECT_FALSE (engine().isSuspended());
    ConsoleProbe::insertsChangedPending (engine()).store (false);
    engine().unloadAllInserts();
    EXPECT_FALSE (engine().isSuspended());
    EXPECT_TRUE (ConsoleProbe::insertsChangedPending (engine()).load());   // unload raises it also in bulk
    EXPECT_EQ (engine().busInsertSlots()[0][0].instance, nullptr);
    ConsoleProbe::bulkOperationActive (engine()) = false;
    // Runs the message loop so the bus instance's deferred deletion happens within this test.
    MessageLoop::runFor (20);
}

TEST_F (InsertSlotTest, RefusalsAndAddressesOutOfRange)
{
    // Master slot 1 is filled first, so each refusal below can show that the slot's plug-in is
    // left in place.
    ASSERT_TRUE (engine().loadMasterInsert (1, gain));
    const int loadsBefore = (int) TestPlugins::events (engine(), PLUGIN_LOADED).size();

    // The console itself and the tape plug-in are never hosted: the slot keeps its plug-in.
    for (auto* name : { "my zorv console", "ZorvConsole", "WENDRAL" })
    {
        // A copy of the gain description with only its name changed, so each refusal rests on the
        // name alone. Differences in case and spacing are still refused.
        auto refused = gain;
        refused.name = name;
        EXPECT_FALSE (engine().loadMasterInsert (1, refused)) << name;
        EXPECT_NE (engine().masterInsertSlots()[1].instance, nullptr) << name;
    }

    // Valid ranges are channels 0–31 with slots 0–7, buses 0–7, aux returns 0–1, master slots 0–3
    // and kinds 0–3. Every address outside them is refused and logs no load or fault event.
    EXPECT_FALSE (engine().loadChannelInsert (32, 0, gain));
    EXPECT_FALSE (engine().loadChannelInsert (0, 8, gain));
    EXPECT_FALSE (engine().loadChannelInsert (-1, 0, gain));
    EXPECT_FALSE (engine().loadBusInsert (8, 0, gain));
    EXPECT_FALSE (engine().loadAuxInsert (2, 0, gain));
    EXPECT_FALSE (engine().loadMasterInsert (4, gain));
    EXPECT_FALSE (engine().loadInsertPlugin ((InsertLocationType) 4, 0, 0, gain));
    EXPECT_EQ ((int) TestPlugins::events (engine(), PLUGIN_LOADED).size(), loadsBefore);
    EXPECT_TRUE (TestPlugins::events (engine(), PLUGIN_FAULTED).empty());

    // The master ignores the strip index.
    ASSERT_TRUE (engine().loadInsertPlugin (InsertLocationType::master, 17, 2, gain));
    EXPECT_NE (engine().masterInsertSlots()[2].instance, nullptr);

    // getChannelInsertSlot returns a reference and clamps the address: strip 40 becomes 31 and
    // slot −3 becomes 0. getInsertSlot answers out-of-range channel and aux addresses with null.
    EXPECT_EQ (&engine().getChannelInsertSlot (40, -3), &engine().channelInsertSlots()[31][0]);
    EXPECT_EQ (engine().getInsertSlot (InsertLocationType::channel, 40, 0), nullptr);
    EXPECT_EQ (engine().getInsertSlot (InsertLocationType::auxReturn, 2, 0), nullptr);
    EXPECT_EQ (engine().getInsertSlot (InsertLocationType::master, 99, 3), &engine().masterInsertSlots()[3]);
}

TEST_F (InsertSlotTest, AFailedCreationLeavesTheSlotEmptyAndOnlyAChannelLogsIt)
{
    auto missing = gain;
    // The gain description pointed at a bundle path that does not exist, so instance creation
    // fails.
    missing.fileOrIdentifier = TestPlugins::scanFolder().getChildFile ("Gone.vst3").getFullPathName();

    for (const auto& a : everyKind)
    {
        SCOPED_TRACE (a.prefix);
        // The slot is filled first, so the failed load must still unload the gain: the slot ends
        // empty, not holding the old plug-in.
        ASSERT_TRUE (engine().loadInsertPlugin (a.kind, a.strip, a.slot, gain));
        const auto faultsBefore = TestPlugins::events (engine(), PLUGIN_FAULTED).size();

        EXPECT_FALSE (engine().loadInsertPlugin (a.kind, a.strip, a.slot, missing));
        EXPECT_EQ (engine().getInsertSlot (a.kind, a.strip, a.slot)->instance, nullptr);

        const auto faults = TestPlugins::events (engine(), PLUGIN_FAULTED);
        // Only a channel slot's failure adds a PLUGIN_FAULTED event. The count is taken as a
        // difference because it does not restart for each kind.
        EXPECT_EQ (faults.size() - faultsBefore, a.kind == InsertLocationType::channel ? 1u : 0u);
    }

    MessageLoop::runFor (20);
}

TEST_F (InsertSlotTest, BypassSettersDriveTheSlotsParameter)
{
    engine().setAuxInsertBypass (1, 3, true);
    // Aux strip 1 maps to the one-based "aux2_" prefix, the same mapping as in the address table.
    EXPECT_EQ (rig.value ("aux2_ins3_bypass"), 1.0f);
    engine().setAuxInsertBypass (1, 3, false);
    EXPECT_EQ (rig.value ("aux2_ins3_bypass"), 0.0f);

    engine().setChannelInsertBypass (12, 3, true);
    engine().setBusInsertBypass (7, 0, true);
    engine().setMasterInsertBypass (3, true);
    EXPECT_EQ (rig.value ("ch12_ins3_bypass"), 1.0f);
    EXPECT_EQ (rig.value ("bus7_ins0_bypass"), 1.0f);
    EXPECT_EQ (rig.value ("master_ins3_bypass"), 1.0f);

    engine().setBusInsertBypass (8, 0, true);      // out of range: nothing
    engine().setMasterInsertBypass (4, true);
}

TEST_F (InsertSlotTest, FlatOrderOfThePerSlotTables)
{
    // Loads land on the listener of the slot's flat number.
    ASSERT_TRUE (engine().loadChannelInsert (2, 5, gain));
    ASSERT_TRUE (engine().loadBusInsert (7, 3, gain));
    ASSERT_TRUE (engine().loadAuxInsert (0, 1, gain));
    ASSERT_TRUE (engine().loadMasterInsert (0, gain));

    EXPECT_EQ (engine().insertRacks().readings (InsertLocationType::channel, 2, 5).listener->prefix, "ch2_ins5_");
    EXPECT_EQ (engine().insertRacks().readings (InsertLocationType::bus, 7, 3).listener->prefix, "bus7_ins3_");
    EXPECT_EQ (engine().insertRacks().readings (InsertLocationType::auxReturn, 0, 1).listener->prefix, "aux1_ins1_");
    EXPECT_EQ (engine().insertRacks().readings (InsertLocationType::master, 0, 0).listener->prefix, "master_ins0_");
    // A lane id is the slot prefix, "p" and the parameter index, here 255.
    EXPECT_EQ (*engine().getInsertLaneId (InsertLocationType::auxReturn, 0, 1, 255), "aux1_ins1_p255");
}

TEST (InsertSlotRemoval, TheRemovedInstanceDiesOnTheMessageThreadAfterTheUnload)
{
    // The logs outlive the engine, whose instances write to them as it goes.
    FakePluginInstance::Log log, stays;
    ConsoleProcessor engine;
    // Placed directly in the slot, without going through loadInsertPlugin, so the fake's log
    // records when it is released and deleted.
    engine.busInsertSlots()[4][3].instance = std::make_unique<FakePluginInstance> (log);
    // Keeps a slot hosting while the bus slot is unloaded. The next test shows that a removed
    // instance is held while no slot hosts a plug-in.
    engine.channelInsertSlots()[0][0].instance = std::make_unique<FakePluginInstance> (stays);   // still hosted

    engine.unloadBusInsert (4, 3);
    EXPECT_EQ (engine.busInsertSlots()[4][3].instance, nullptr);
    EXPECT_FALSE (log.deleted);   // not inside the unload

    // runUntil pumps the message loop until the deletion is logged. releasedBeforeDeletion shows
    // the instance was released before its destructor ran.
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return log.deleted; }));
    EXPECT_TRUE (log.releasedBeforeDeletion);
}

TEST (InsertSlotRemoval, TheLastRemovedInstanceLivesUntilAnotherIsHosted)
{
    // The logs outlive the engine, whose instances write to them as it goes.
    FakePluginInstance::Log first, second, third;
    ConsoleProcessor engine;
    juce::PluginDescription fake;
    fake.name = "Fake";

    engine.channelInsertSlots()[0][0].instance = std::make_unique<FakePluginInstance> (first);
    // This was the only hosted instance. Once it is unloaded no slot hosts anything, so it is held
    // rather than deleted, even after 50 ms of message loop.
    engine.unloadChannelInsert (0, 0);
    MessageLoop::runFor (50);
    EXPECT_FALSE (first.deleted) << "kept while no slot hosts a plug-in";

    // A later removal: the older one goes, the newer one is kept.
    engine.busInsertSlots()[1][2].instance = std::make_unique<FakePluginInstance> (second);
    // A second removal while nothing is hosted. The first held instance is now deleted, and the
    // second becomes the one held.
    engine.unloadBusInsert (1, 2);
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return first.deleted; }));
    EXPECT_TRUE (first.releasedBeforeDeletion);
    MessageLoop::runFor (50);
    EXPECT_FALSE (second.deleted);

    // A slot hosts a plug-in again: the kept one goes.
    ASSERT_TRUE (engine.installInsertInstance (InsertLocationType::master, 0, 1, fake,
                                               std::make_unique<FakePluginInstance> (third)));
    // installInsertInstance counts as hosting again, so the held second instance is deleted while
    // the newly installed third one stays.
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return second.deleted; }));
    EXPECT_FALSE (third.deleted);
}

TEST (InsertSlotRemoval, AnInstanceStillWaitingGoesWithTheEngine)
{
    FakePluginInstance::Log log;

    {
        ConsoleProcessor engine;
        engine.channelInsertSlots()[0][0].instance = std::make_unique<FakePluginInstance> (log);
        // The engine is destroyed at the end of this block with no message loop run. Its
        // destruction must itself delete the instance still waiting.
        engine.unloadChannelInsert (0, 0);
        EXPECT_FALSE (log.deleted);
    }

    EXPECT_TRUE (log.deleted);
}
