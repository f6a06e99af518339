#include "ui/plugins/InsertDrops.h"
#include "ui/plugins/PluginWindows.h"

#include "support/PluginInterfaceTest.h"

/*  Dropping a dragged insert onto another slot, with the real test
    plug-in: what is logged and asked first, which windows close, and that
    drops on a linked pair land on the slot the user sees.
*/

namespace
{
    using Kind = InsertLocationType;

    class InsertDropsTest : public PluginInterfaceTest
    {
    protected:
        void SetUp() override
        {
            PluginInterfaceTest::SetUp();
            drops.confirmLockedAutomationRemoval = [this] (const juce::StringArray& prefixes, std::function<void()> go)
            {
                asked.add (prefixes.joinIntoString (","));
                askedAfterEvents = (int) TestPlugins::events (engine(), INSERT_DROPPED).size();

                if (allow)
                    go();
            };
            drops.onDropFinished = [this] { ++finished; };
        }

        InsertDrops drops { ConsoleSurface (engine()), *windows };
        juce::StringArray asked;
        int askedAfterEvents = 0, finished = 0;
        bool allow = true;
    };
}

TEST_F (InsertDropsTest, AMoveAndACopyAreLoggedAskedAndCloseTheWindowsOfTheSlotsTheyChange)
{
    ASSERT_TRUE (engine().loadChannelInsert (2, 0, gain));
    ASSERT_TRUE (engine().loadBusInsert (1, 3, gain));
    TestPlugins::setNote (engine().channelInsertSlots()[2][0], "lead vocal");
    TestPlugins::setNote (engine().busInsertSlots()[1][3], "drum bus");
    ASSERT_TRUE (windows->open (Kind::channel, 2, 0));
    ASSERT_TRUE (windows->open (Kind::bus, 1, 3));

    // Cancelled: logged before the question, nothing else changes.
    allow = false;
    drops.dropInsert (Kind::channel, 2, 0, Kind::bus, 1, 3, false);
    ASSERT_EQ (asked.size(), 1);
    EXPECT_EQ (asked[0], "bus1_ins3_,ch2_ins0_");
    EXPECT_EQ (askedAfterEvents, 1);
    EXPECT_EQ (windows->numOpen(), 2);
    EXPECT_EQ (TestPlugins::noteOf (engine().busInsertSlots()[1][3]), "drum bus");
    EXPECT_EQ (finished, 0);

    // A move onto an occupied slot swaps, each plug-in with its settings; both windows close.
    allow = true;
    drops.dropInsert (Kind::channel, 2, 0, Kind::bus, 1, 3, false);
    EXPECT_EQ (windows->numOpen(), 0);
    EXPECT_EQ (TestPlugins::noteOf (engine().busInsertSlots()[1][3]), "lead vocal");
    EXPECT_EQ (TestPlugins::noteOf (engine().channelInsertSlots()[2][0]), "drum bus");
    EXPECT_EQ (finished, 1);

    // A copy asks about the destination only and leaves the source's window open.
    ASSERT_TRUE (windows->open (Kind::channel, 2, 0));
    drops.dropInsert (Kind::channel, 2, 0, Kind::master, 0, 2, true);
    EXPECT_EQ (asked[2], "master_ins2_");
    EXPECT_NE (windows->windowAt (Kind::channel, 2, 0), nullptr);
    EXPECT_EQ (TestPlugins::noteOf (engine().masterInsertSlots()[2]), "drum bus");
    EXPECT_EQ (TestPlugins::noteOf (engine().channelInsertSlots()[2][0]), "drum bus");

    const auto events = TestPlugins::events (engine(), INSERT_DROPPED);
    ASSERT_EQ (events.size(), 3u);
    EXPECT_EQ (events[0].a, 20);
    EXPECT_EQ (events[0].b, 1013);
    EXPECT_EQ (events[0].value, 0.0f);
    EXPECT_EQ (events[2].b, 3002);
    EXPECT_EQ (events[2].value, 1.0f);
}

TEST_F (InsertDropsTest, DropsOnALinkedPairLandOnTheSlotTheUserSees)
{
    ASSERT_TRUE (engine().loadMasterInsert (0, gain));
    TestPlugins::setNote (engine().masterInsertSlots()[0], "master glue");
    engine().getConsoleModel().stereoFullLink[5] = true;   // channels 10 and 11 show channel 10's slots

    drops.dropInsert (Kind::master, 0, 0, Kind::channel, 11, 4, true);
    EXPECT_EQ (asked[0], "ch10_ins4_");
    ASSERT_NE (engine().channelInsertSlots()[10][4].instance, nullptr);
    EXPECT_EQ (TestPlugins::noteOf (engine().channelInsertSlots()[10][4]), "master glue");
    EXPECT_EQ (engine().channelInsertSlots()[11][4].instance, nullptr);

    // Dragged from the upper strip: the lower channel's plug-in moves.
    drops.dropInsert (Kind::channel, 11, 4, Kind::bus, 0, 0, false);
    EXPECT_EQ (engine().channelInsertSlots()[10][4].instance, nullptr);
    EXPECT_EQ (TestPlugins::noteOf (engine().busInsertSlots()[0][0]), "master glue");

    // Between the two strips of one pair: the same slot, nothing happens.
    ASSERT_TRUE (engine().loadChannelInsert (10, 1, gain));
    drops.dropInsert (Kind::channel, 10, 1, Kind::channel, 11, 1, false);
    EXPECT_NE (engine().channelInsertSlots()[10][1].instance, nullptr);
    EXPECT_EQ (asked.size(), 2);
    engine().getConsoleModel().stereoFullLink[5] = false;
}
