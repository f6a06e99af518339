/*
 * Tests copying and moving plug-in inserts between channel, bus, aux and master slots of the
 * console engine. Real test plug-ins check that the note and parameter values travel with the
 * plug-in, that bypass values stay with the slots, and that lanes are cleared on both slots of a
 * move. A fake format whose creations can be made to fail checks that a failed move puts both
 * slots back. Each test gets its own rig with one AutoOn pass, and TearDown runs the message loop
 * for 20 before the rig is destroyed.
 */
#include "support/AutomationTestRig.h"
#include "support/FakePluginInstance.h"
#include "support/MessageLoop.h"
#include "support/TestPlugins.h"
#include "support/ConsoleProbe.h"

/*  Copying and moving inserts between slots: the plug-in travels with its
    state, the bypass stays with the slot, lanes follow the slots' unloads.
    The real test plug-ins carry a note in their state; an in-process format
    whose creations can be made to fail covers the failure paths.
*/

namespace
{
    /** Keeps its state block and notes whether it was prepared before the state arrived. */
    class StatefulFake final : public StubPluginInstance
    {
    public:
        // prepared is set here and never cleared, so stateAfterPrepare records whether any
        // prepareToPlay came before the latest setStateInformation.
        void prepareToPlay (double, int) override { prepared = true; }
        void getStateInformation (juce::MemoryBlock& block) override { block = state; }
        void setStateInformation (const void* data, int size) override
        {
            // The size arrives as an int and is cast, so the block holds exactly the bytes passed
            // in, with no terminator added.
            state.replaceAll (data, (size_t) size);
            stateAfterPrepare = prepared;
        }

        juce::MemoryBlock state;
        bool prepared = false;
        bool stateAfterPrepare = false;
    };

    /** Makes StatefulFake instances; the next `failures` creations fail. */
    class FakeFormat final : public juce::AudioPluginFormat
    {
    public:
        juce::String getName() const override { return "Fake"; }
        void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
        bool fileMightContainThisPluginType (const juce::String&) override { return true; }
        juce::String getNameOfPluginFromIdentifier (const juce::String& id) override { return id; }
        bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
        bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
        bool canScanForPlugins() const override { return false; }
        bool isTrivialToScan() const override { return true; }
        juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
        juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }

        // Each creation lowers this while it is positive, so setting 1 fails exactly the next
        // creation and lets every later one succeed.
        int failures = 0;

    protected:
        // The callback runs before this returns, so the engine sees success or the "refused"
        // failure synchronously.
        void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override
        {
            if (failures > 0)
            {
                --failures;
                callback (nullptr, "refused");
                return;
            }

            callback (std::make_unique<StatefulFake>(), {});
        }

        // Creation finishes inside the call above, so no unblocked message thread is asked for.
        bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }
    };

    // The format name matches FakeFormat::getName, and the identifier is the name itself. Both ids
    // are the name's hash, so two descriptions built from the same name give equal identifier
    // strings, which the failure test compares against slot identifiers.
    juce::PluginDescription fakeDescription (const juce::String& name)
    {
        juce::PluginDescription d;
        d.name = name;
        d.pluginFormatName = "Fake";
        d.fileOrIdentifier = name;
        d.uniqueId = name.hashCode();
        d.deprecatedUid = d.uniqueId;
        return d;
    }

    // strlen leaves out the terminating zero, so "restored" becomes 8 bytes and textOf gives back
    // exactly "restored".
    juce::MemoryBlock textBlock (const char* text) { return juce::MemoryBlock (text, strlen (text)); }

    juce::String textOf (const InsertSlot& slot)
    {
        // The block's size bounds the decode, so the state needs no terminator.
        const auto block = slot.getPluginState();
        return juce::String::fromUTF8 ((const char*) block.getData(), (int) block.getSize());
    }

    class InsertCopyMoveTest : public ::testing::Test
    {
    protected:
        ConsoleProcessor& engine() { return rig.console(); }

        void useRealPlugins()
        {
            // gain comes from a scan and Kelvane from a lookup by name; the tests use these
            // descriptions to compare slot identifiers.
            gain = TestPlugins::scanForGain (engine());
            kelvane = TestPlugins::find (engine(), "Kelvane");
        }

        FakeFormat& useFakeFormat()
        {
            // The format list must exist before the fake format is added to it. The manager takes
            // the released pointer, and the returned reference lets a test set failures. "Fake
            // Gone" is never added to the known list.
            engine().ensurePluginFormat();
            auto format = std::make_unique<FakeFormat>();
            auto& ref = *format;
            ConsoleProbe::pluginFormats (engine()).addFormat (format.release());
            ConsoleProbe::knownPlugins (engine()).addType (fakeDescription ("Fake A"));
            ConsoleProbe::knownPlugins (engine()).addType (fakeDescription ("Fake B"));
            return ref;
        }

        void writeLanes (const juce::String& prefix)
        {
            // Writes a two-point lane on parameter 0, for example "ch4_ins2_p0" at 0.2 at time 0.0
            // and 0.9 at time 1.0, so hasLane is true until something clears it.
            rig.writeLane (pass, prefix + "p0", { { 0.0, 0.2f }, { 1.0, 0.9f } });
        }

        bool hasLane (const juce::String& prefix) { return ! rig.lane (pass, prefix + "p0").points.empty(); }

        void TearDown() override { MessageLoop::runFor (20); }

        AutomationTestRig rig;
        // rig is declared before pass, so member order ensures the rig exists when the pass is
        // added.
        int pass = rig.addPass (AutomationPassMode::AutoOn);
        juce::PluginDescription gain, kelvane;
    };
}

TEST_F (InsertCopyMoveTest, MoveToAnEmptyBypassedSlotCarriesTheStateAndLeavesTheBypassWithTheSlots)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    useRealPlugins();

    ASSERT_TRUE (engine().loadChannelInsert (4, 2, gain));
    TestPlugins::setNote (engine().channelInsertSlots()[4][2], "vocal bus settings");
    TestPlugins::setHosted (engine().channelInsertSlots()[4][2], TestPlugins::gain, 0.3f);
    engine().setBusInsertBypass (6, 1, true);
    writeLanes ("ch4_ins2_");

    // Arguments are source type, index and slot, then destination type, index and slot. The calls
    // in this file use 0 for channel, 1 for bus, 2 for aux and 3 for master, so this moves channel
    // 4 slot 2 to bus 6 slot 1.
    EXPECT_TRUE (engine().moveInsert (0, 4, 2, 1, 6, 1));

    EXPECT_EQ (engine().channelInsertSlots()[4][2].instance, nullptr);
    auto& moved = engine().busInsertSlots()[6][1];
    ASSERT_NE (moved.instance, nullptr);
    EXPECT_EQ (TestPlugins::noteOf (moved), "vocal bus settings");
    EXPECT_NEAR (moved.instance->getParameters()[TestPlugins::gain]->getValue(), 0.3f, 1e-6f);
    // Bus 6 slot 1 was bypassed before the move and stays bypassed, and channel 4 slot 2 stays
    // unbypassed, because bypass belongs to the slot.
    EXPECT_EQ (rig.value ("bus6_ins1_bypass"), 1.0f);
    EXPECT_EQ (rig.value ("ch4_ins2_bypass"), 0.0f);
    EXPECT_FALSE (hasLane ("ch4_ins2_"));
}

TEST_F (InsertCopyMoveTest, MoveOntoAnOccupiedSlotSwapsAndCopyReplacesOnlyTheDestination)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    useRealPlugins();

    ASSERT_TRUE (engine().loadChannelInsert (0, 0, gain));
    ASSERT_TRUE (engine().loadMasterInsert (3, kelvane));
    TestPlugins::setNote (engine().channelInsertSlots()[0][0], "A");
    TestPlugins::setNote (engine().masterInsertSlots()[3], "B");
    writeLanes ("ch0_ins0_");
    writeLanes ("master_ins3_");

    // The master slot is occupied, so the two plug-ins swap, each keeping its note, and both
    // slots' lanes are cleared.
    EXPECT_TRUE (engine().moveInsert (0, 0, 0, 3, 0, 3));
    EXPECT_EQ (engine().channelInsertSlots()[0][0].identifier, kelvane.createIdentifierString());
    EXPECT_EQ (TestPlugins::noteOf (engine().channelInsertSlots()[0][0]), "B");
    EXPECT_EQ (engine().masterInsertSlots()[3].identifier, gain.createIdentifierString());
    EXPECT_EQ (TestPlugins::noteOf (engine().masterInsertSlots()[3]), "A");
    EXPECT_FALSE (hasLane ("ch0_ins0_"));
    EXPECT_FALSE (hasLane ("master_ins3_"));

    // Copy: the source keeps its plug-in and lanes; the destination's are replaced.
    writeLanes ("ch0_ins0_");
    writeLanes ("aux1_ins2_");
    ASSERT_TRUE (engine().loadAuxInsert (0, 2, gain));
    // The raw pointer is kept to show that a copy leaves the source instance itself in place
    // rather than re-creating it.
    auto* source = engine().channelInsertSlots()[0][0].instance.get();

    // Copying onto aux 0 slot 2 replaces the gain loaded there with Kelvane carrying note "B".
    EXPECT_TRUE (engine().copyInsert (0, 0, 0, 2, 0, 2));
    EXPECT_EQ (engine().channelInsertSlots()[0][0].instance.get(), source);
    EXPECT_TRUE (hasLane ("ch0_ins0_"));
    EXPECT_EQ (engine().auxInsertSlots()[0][2].identifier, kelvane.createIdentifierString());
    EXPECT_EQ (TestPlugins::noteOf (engine().auxInsertSlots()[0][2]), "B");

    // An empty source, or one outside the ranges, changes nothing.
    EXPECT_FALSE (engine().copyInsert (0, 9, 0, 2, 0, 2));
    // Channel 9 slot 0 and bus 8 slot 0 hold nothing, and type 5 on the next line is outside the
    // ranges; none of these calls alters the aux destination.
    EXPECT_FALSE (engine().moveInsert (1, 8, 0, 2, 0, 2));
    EXPECT_FALSE (engine().copyInsert (5, 0, 0, 2, 0, 2));
    EXPECT_EQ (TestPlugins::noteOf (engine().auxInsertSlots()[0][2]), "B");
}

TEST_F (InsertCopyMoveTest, TheStateArrivesBeforeTheInstanceRuns)
{
    useFakeFormat();
    const auto state = textBlock ("restored");
    // The state pointer makes the load restore "restored" into the new instance, which must
    // already have been prepared.
    ASSERT_TRUE (engine().loadBusInsert (1, 1, fakeDescription ("Fake A"), &state));

    auto* fake = dynamic_cast<StatefulFake*> (engine().busInsertSlots()[1][1].instance.get());
    ASSERT_NE (fake, nullptr);
    EXPECT_TRUE (fake->stateAfterPrepare);
    EXPECT_EQ (textOf (engine().busInsertSlots()[1][1]), "restored");

    // A copy creates a second instance at channel 9 slot 0, which also has to get its state after
    // prepare.
    ASSERT_TRUE (engine().copyInsert (1, 1, 1, 0, 9, 0));
    fake = dynamic_cast<StatefulFake*> (engine().channelInsertSlots()[9][0].instance.get());
    ASSERT_NE (fake, nullptr);
    EXPECT_TRUE (fake->stateAfterPrepare);
    EXPECT_EQ (textOf (engine().channelInsertSlots()[9][0]), "restored");
}

TEST_F (InsertCopyMoveTest, AFailedMovePutsBothPluginsBackWithTheirState)
{
    auto& format = useFakeFormat();
    const auto stateA = textBlock ("settings A"), stateB = textBlock ("settings B");

    // Destination empty: the load there fails, the source gets its plug-in back.
    ASSERT_TRUE (engine().loadChannelInsert (2, 0, fakeDescription ("Fake A"), &stateA));
    // The move's first creation fails. Later creations succeed, so the source ends with its
    // plug-in, identifier and "settings A", and bus 3 slot 0 stays empty.
    format.failures = 1;
    EXPECT_FALSE (engine().moveInsert (0, 2, 0, 1, 3, 0));
    EXPECT_EQ (engine().busInsertSlots()[3][0].instance, nullptr);
    ASSERT_NE (engine().channelInsertSlots()[2][0].instance, nullptr);
    EXPECT_EQ (textOf (engine().channelInsertSlots()[2][0]), "settings A");
    EXPECT_EQ (engine().channelInsertSlots()[2][0].identifier, fakeDescription ("Fake A").createIdentifierString());

    // Destination occupied: both go back.
    ASSERT_TRUE (engine().loadBusInsert (3, 0, fakeDescription ("Fake B"), &stateB));
    format.failures = 1;
    // With bus 3 slot 0 occupied, the single failure must still leave each slot with its own
    // plug-in and state.
    EXPECT_FALSE (engine().moveInsert (0, 2, 0, 1, 3, 0));
    EXPECT_EQ (textOf (engine().channelInsertSlots()[2][0]), "settings A");
    EXPECT_EQ (textOf (engine().busInsertSlots()[3][0]), "settings B");
    EXPECT_EQ (engine().busInsertSlots()[3][0].identifier, fakeDescription ("Fake B").createIdentifierString());
}

TEST_F (InsertCopyMoveTest, AMoveOntoAPluginThatCannotBeFoundAgainIsRefused)
{
    useFakeFormat();
    const auto stateA = textBlock ("settings A");
    ASSERT_TRUE (engine().loadChannelInsert (2, 0, fakeDescription ("Fake A"), &stateA));
    // The fake format accepts any description, so this load succeeds even though "Fake Gone" is
    // not in the known list.
    ASSERT_TRUE (engine().loadMasterInsert (0, fakeDescription ("Fake Gone")));   // never in the known list
    auto* source = engine().channelInsertSlots()[2][0].instance.get();
    auto* destination = engine().masterInsertSlots()[0].instance.get();

    // Swapping would need the destination's plug-in to be found again in the known list, so the
    // move is refused and both instance pointers stay as they were.
    EXPECT_FALSE (engine().moveInsert (0, 2, 0, 3, 0, 0));
    EXPECT_EQ (engine().channelInsertSlots()[2][0].instance.get(), source);
    EXPECT_EQ (engine().masterInsertSlots()[0].instance.get(), destination);

    // A source that cannot be found again is not moved or copied either.
    EXPECT_FALSE (engine().moveInsert (3, 0, 0, 0, 5, 5));
    EXPECT_FALSE (engine().copyInsert (3, 0, 0, 0, 5, 5));
    EXPECT_EQ (engine().channelInsertSlots()[5][5].instance, nullptr);
}
