#include "support/AutomationTestRig.h"
#include "support/TestPlugins.h"
#include "support/Watchdog.h"

#include "inserts/InsertPreparation.h"
#include "console/ConsoleSurface.h"

/*  A plug-in that never comes back from its preparation: the load ends
    within the engine's limit, the slot stays empty and names the plug-in as
    a fault, and the message thread is itself again. The plug-in is
    remembered (a test that runs after another in the same process finds it
    so): it is never made again, and the loads after it end at once.
*/

namespace
{
    class InsertPreparationTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            if (! TestPlugins::available())
                GTEST_SKIP() << "VST3 test plug-ins not built in this build";

            gain = TestPlugins::scanForGain (engine());
            hang = TestPlugins::scanSlow (engine(), "Zorv PrepareHang");
            engine().setInsertPreparationLimitMs (1500);
        }

        ConsoleProcessor& engine() { return rig.console(); }

        static bool isMessageThread()
        {
            return juce::MessageManager::getInstance()->isThisTheMessageThread();
        }

        AutomationTestRig rig;
        juce::PluginDescription gain, hang;
    };
}

TEST_F (InsertPreparationTest, APlugInThatNeverComesBackIsLeftOutOfItsSlotAndNamed)
{
    const Watchdog watchdog ("a load whose plug-in never comes back from its preparation", 120);
    ASSERT_EQ (hang.name, "Zorv Prep Hang");

    // The slot held a plug-in before: the load replaces it with nothing.
    ASSERT_TRUE (engine().loadChannelInsert (4, 2, gain));
    ASSERT_FALSE (ConsoleSurface (engine()).hasInsertFault());

    EXPECT_FALSE (engine().loadChannelInsert (4, 2, hang));

    const auto& slot = engine().channelInsertSlots()[4][2];
    EXPECT_EQ (slot.instance, nullptr);
    EXPECT_TRUE (slot.faulted) << "marked";
    EXPECT_EQ (slot.name, "Zorv Prep Hang") << "and named";
    EXPECT_FALSE (engine().getConsoleModel().channels[4].inserts[2].loaded);
    EXPECT_TRUE (ConsoleSurface (engine()).hasInsertFault());
    EXPECT_TRUE (InsertPreparation::hasHung (hang.createIdentifierString()));

    const auto faulted = TestPlugins::events (engine(), PLUGIN_FAULTED).back();
    EXPECT_EQ (faulted.a, 4);
    EXPECT_EQ (faulted.b, 2);

    // The message thread is the message thread again, and the desk goes on
    // hosting plug-ins (their preparation takes its lock).
    EXPECT_TRUE (isMessageThread());
    ASSERT_TRUE (engine().loadBusInsert (1, 0, gain));
    rig.at (0.0);

    // Never made again: another slot names it at once, and no thread more
    // is left behind.
    const int givenUp = InsertPreparation::numGivenUp();
    EXPECT_FALSE (engine().loadMasterInsert (3, hang));
    EXPECT_EQ (InsertPreparation::numGivenUp(), givenUp);
    EXPECT_TRUE (engine().masterInsertSlots()[3].faulted);
    EXPECT_EQ (engine().masterInsertSlots()[3].name, "Zorv Prep Hang");

    // Reset Engine clears the mark; a plug-in loaded into the slot replaces it.
    engine().resetEngine();
    EXPECT_FALSE (engine().masterInsertSlots()[3].faulted);
    ASSERT_TRUE (engine().loadChannelInsert (4, 2, gain));
    EXPECT_FALSE (slot.faulted);
    EXPECT_EQ (slot.name, gain.name);
    EXPECT_TRUE (isMessageThread());
}

TEST_F (InsertPreparationTest, EmptyingTheDeskTakesTheMarkOfAPlugInLeftOut)
{
    const Watchdog watchdog ("a load whose plug-in never comes back from its preparation", 120);

    EXPECT_FALSE (engine().loadAuxInsert (1, 1, hang));
    ASSERT_TRUE (engine().auxInsertSlots()[1][1].faulted);

    // As New Session and every session load empty the slots first.
    engine().unloadAllInserts();
    EXPECT_FALSE (engine().auxInsertSlots()[1][1].faulted);
    EXPECT_TRUE (engine().auxInsertSlots()[1][1].name.isEmpty());
}
