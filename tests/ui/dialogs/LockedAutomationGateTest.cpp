/*
 * Tests the question LockedAutomationGate asks before a slot change deletes automation moves that
 * a locked pass protects. The fixture builds passes in an AutomationTestRig and a gate bound to
 * that rig's console automation. The static notedPrefixes is checked for which asked prefixes it
 * keeps. confirm runs its continuation at once when nothing is locked; otherwise an alert's answer
 * decides both whether the continuation runs and whether the slot's lanes go from every pass.
 * InsertSlotMenus reaches the gate through withLockedAutomationCheck.
 */
#include "ui/plugins/InsertSlotMenus.h"
#include "ui/dialogs/LockedAutomationGate.h"
#include "ui/plugins/PluginWindows.h"

#include "support/AlertTestSupport.h"
#include "support/AutomationTestRig.h"
#include "support/TestPlugins.h"

/*  The question before a slot change deletes automation protected by a
    locked pass: which slots it notes, its titles by count, Cancel and
    "Delete and continue", and a gated Clear from the slot menu.
*/

namespace
{
    class LockedAutomationGateTest : public ::testing::Test
    {
    protected:
        // The fixture's look becomes the default only for one test; TearDown sets it back to null
        // before the fixture, and so look, is destroyed.
        void SetUp() override { juce::LookAndFeel::setDefaultLookAndFeel (&look); }
        void TearDown() override { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }

        // Adds an Off pass, writes each named lane with two points (0.0 at 0.1, 1.0 at 0.9), or
        // with none when withPoints is false, then locks the pass and returns its index.
        int lockedPassWith (std::initializer_list<const char*> lanes, bool withPoints = true)
        {
            const int pass = rig.addPass (AutomationPassMode::Off);

            for (auto* lane : lanes)
                rig.writeLane (pass, lane, withPoints ? std::initializer_list<AutomationPoint> { { 0.0, 0.1f }, { 1.0, 0.9f } }
                                                      : std::initializer_list<AutomationPoint> {});

            rig.store().setPassLocked (pass, true);
            return pass;
        }

        // A lane counts only while it has points, so a lane emptied by the gate reads as gone.
        bool hasLane (int pass, const juce::String& id) { return ! rig.lane (pass, id).points.empty(); }

        VintageLookAndFeel look;
        AutomationTestRig rig;
        juce::Component console;
        // Declared after rig and console, so both are constructed before the gate is built from
        // them.
        LockedAutomationGate gate { ConsoleSurface (rig.console()).automation(), console };
    };
}

TEST_F (LockedAutomationGateTest, NotesOnlySlotsWithPointsInALockedPass)
{
    lockedPassWith ({ "ch3_ins1_p0", "bus2_ins0_bypass", "aux1_ins3_p2" });
    lockedPassWith ({ "ch4_ins0_p0" }, false);                 // a lane without points
    const int open = rig.addPass (AutomationPassMode::Off);
    rig.writeLane (open, "master_ins1_p0", { { 0.0, 0.1f } });  // unlocked only

    // The expected result drops the empty prefix, the repeated "ch3_ins1_", ch4 (its locked lane
    // has no points) and master (its points sit only in an unlocked pass). Matches keep their
    // asked order, and "ch3_ins" counts because it begins "ch3_ins1_p0".
    const juce::StringArray asked { "ch3_ins1_", "", "ch4_ins0_", "master_ins1_", "bus2_ins0_", "ch3_ins1_",
                                    "aux1_ins3_", "ch3_ins" };
    EXPECT_EQ (LockedAutomationGate::notedPrefixes (ConsoleSurface (rig.console()).automation(), asked),
               (juce::StringArray { "ch3_ins1_", "bus2_ins0_", "aux1_ins3_", "ch3_ins" }));
    // Prefix matching is literal, so neither "ch31_ins1_" nor "ch3_ins10_" begins any lane written
    // above.
    EXPECT_EQ (LockedAutomationGate::notedPrefixes (ConsoleSurface (rig.console()).automation(), { "ch31_ins1_", "ch3_ins10_" }), juce::StringArray());
}

TEST_F (LockedAutomationGateTest, AsksByCountAndOnlyDeleteAndContinueDeletesAndGoesOn)
{
    const int locked = lockedPassWith ({ "ch3_ins1_p0", "bus2_ins0_p1" });
    const int open = rig.addPass (AutomationPassMode::Off);
    rig.writeLane (open, "ch3_ins1_p0", { { 0.0, 0.3f } });

    int ran = 0;
    // No locked lane begins "ch5_ins0_", so the continuation runs synchronously with no alert.
    gate.confirm ({ "ch5_ins0_" }, [&] { ++ran; });
    EXPECT_EQ (ran, 1) << "nothing locked: no question";

    struct Case { juce::StringArray prefixes; const char* title; const char* message; int answer; };
    // The title and body follow the prefix count: one gives "this slot", two give "both slots".
    // Answer 0 is Cancel and 1 is "Delete and continue". The two Cancel cases must run first,
    // while the lanes still exist.
    const Case cases[] {
        { { "ch3_ins1_" }, "Locked automation on this slot", "A locked pass has moves on this slot. Going ahead deletes them.", 0 },
        { { "bus2_ins0_", "ch3_ins1_" }, "Locked automation on both slots", "A locked pass has moves on both slots. Going ahead deletes them.", 0 },
        { { "bus2_ins0_", "ch3_ins1_" }, "Locked automation on both slots", "A locked pass has moves on both slots. Going ahead deletes them.", 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.prefixes.joinIntoString (",") + " answered " + juce::String (c.answer));
        ran = 0;
        gate.confirm (c.prefixes, [&] { ++ran; });
        EXPECT_EQ (ran, 0) << "waits for the answer";

        auto* alert = AlertTest::waitForAlert();
        ASSERT_NE (alert, nullptr);
        EXPECT_EQ (alert->getName(), c.title);
        EXPECT_EQ (AlertTest::bodyOf (alert), c.message);
        juce::StringArray buttons;
        for (auto* child : alert->getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                buttons.add (button->getButtonText());
        EXPECT_EQ (buttons, (juce::StringArray { "Delete and continue", "Cancel" }));
        alert->exitModalState (c.answer);
        // The alert's answer is handled asynchronously, so the message loop runs before ran and
        // the lanes are read.
        MessageLoop::runFor (30);

        EXPECT_EQ (ran, c.answer);
        EXPECT_EQ (hasLane (locked, "ch3_ins1_p0"), c.answer == 0);
        EXPECT_EQ (hasLane (locked, "bus2_ins0_p1"), c.answer == 0);
        // The unlocked pass's ch3 lane goes too, although only the locked pass caused the
        // question.
        EXPECT_EQ (hasLane (open, "ch3_ins1_p0"), c.answer == 0) << "deleted from every pass";
    }
}

TEST_F (LockedAutomationGateTest, AGatedClearOfALoadedSlotEndsWithNoLaneOfTheSlotAnywhere)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    auto& engine = rig.console();
    TestPlugins::scanFixtures (engine);
    ASSERT_TRUE (engine.loadChannelInsert (6, 2, TestPlugins::find (engine, "Zorv Test Gain")));

    PluginWindows windows (ConsoleSurface (engine), console);
    InsertSlotMenus menus (engine, windows, console);
    // The menu hands the hook the slot's prefix, "ch6_ins2_" for channel 6 slot 2, and the hook
    // defers clearing to gate.withCheck.
    menus.withLockedAutomationCheck = [this] (const juce::String& prefix, std::function<void()> go) { gate.withCheck (prefix, std::move (go)); };

    const int locked = lockedPassWith ({ "ch6_ins2_p0" });
    const int open = rig.addPass (AutomationPassMode::Off);
    // The bypass lane sits only in an unlocked pass, so its deletion shows the gate clears every
    // pass.
    rig.writeLane (open, "ch6_ins2_bypass", { { 0.0, 1.0f } });

    menus.applySlotMenuChoice (InsertLocationType::channel, 6, 2, InsertSlotMenus::clearItem);
    auto* alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    alert->exitModalState (0);   // Cancel: plug-in and lanes stay
    MessageLoop::runFor (30);
    EXPECT_NE (engine.channelInsertSlots()[6][2].instance, nullptr);
    EXPECT_TRUE (hasLane (locked, "ch6_ins2_p0"));

    menus.applySlotMenuChoice (InsertLocationType::channel, 6, 2, InsertSlotMenus::clearItem);
    alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    alert->exitModalState (1);
    // The slot is cleared after the alert's answer is handled, so the test waits for the instance
    // to go rather than reading it at once.
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return engine.channelInsertSlots()[6][2].instance == nullptr; }));
    EXPECT_FALSE (hasLane (locked, "ch6_ins2_p0"));
    EXPECT_FALSE (hasLane (open, "ch6_ins2_bypass"));
    EXPECT_FALSE (engine.getAutomationManager().hasMovesWithPrefix ("ch6_ins2_"));
}
