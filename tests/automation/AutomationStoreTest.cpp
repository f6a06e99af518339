/*
 * Exercises the automation store and its lanes directly: how points and move starts merge, how
 * values are read between and outside points, which moves cover a time, how passes take precedence
 * when a block is evaluated, and what locked or Off passes refuse or still do. `laneWith` builds a
 * lane from literal points and starts without going through recording. The precedence fixture
 * drives an `AutomationTestRig`: `at` places the playing transport, and `evaluateAll` is read back
 * for a single identifier. A pass index is its order of creation, and the higher index is the
 * newer pass.
 */
#include "support/AutomationTestRig.h"

#include <gtest/gtest.h>

/*  The store: lane operations, precedence among passes as the block sees it,
    locks and the questions the message side asks.
*/

namespace
{
    // Assigns points and move starts exactly as given and then calls `markEdited` on the finished
    // lane, so callers must list both in time order themselves.
    AutomationLane laneWith (std::initializer_list<AutomationPoint> points, std::initializer_list<double> starts = {},
                             bool stepped = false)
    {
        AutomationLane lane;
        lane.stepMode = stepped;
        lane.points = points;
        lane.moveStarts = starts;
        lane.markEdited();
        return lane;
    }
}

TEST (AutomationLaneTest, AddPointMergesOnlyWithTheFollowingPoint)
{
    auto lane = laneWith ({ { 1.0, 0.0f }, { 2.0, 5.0f } });

    // 1.00005 lies only 0.00005 after the point at 1.0, yet it becomes its own point: a close
    // point merges only with the point that follows it.
    lane.addPoint (1.00005, 1.0f);   // just after 1.0: a new point
    ASSERT_EQ (lane.points.size(), 3u);
    EXPECT_EQ (lane.points[1].value, 1.0f);

    // 1.99995 lies 0.00005 before 2.0, so it merges into that point; the point keeps its time of
    // 2.0 and takes the new value 7.
    lane.addPoint (1.99995, 7.0f);   // just before 2.0: replaces it
    ASSERT_EQ (lane.points.size(), 3u);
    EXPECT_EQ (lane.points[2].time, 2.0);
    EXPECT_EQ (lane.points[2].value, 7.0f);

    lane.addPoint (0.5, -1.0f);
    EXPECT_EQ (lane.points.front().time, 0.5);
}

TEST (AutomationLaneTest, MoveStartsMergeAndKeepTheFirstPointInAMove)
{
    auto lane = laneWith ({ { 1.0, 0.0f }, { 6.0, 1.0f } });
    // The first point at 1.0 comes before the new start at 5.0, so 1.0 is added as well, giving {
    // 1.0, 5.0 }.
    lane.addMoveStart (5.0);
    // Later than the first point: the first point's time becomes a start too.
    EXPECT_EQ (lane.moveStarts, (std::vector<double> { 1.0, 5.0 }));

    // Both times lie within 0.00005 of the start at 5.0 and merge into it, so neither adds an
    // entry.
    lane.addMoveStart (5.00005);
    lane.addMoveStart (4.99995);
    EXPECT_EQ (lane.moveStarts, (std::vector<double> { 1.0, 5.0 }));
}

TEST (AutomationLaneTest, ValueAtIsSteppedOrLinearAndHeldOutside)
{
    auto linear = laneWith ({ { 1.0, 0.0f }, { 2.0, 10.0f }, { 3.0, 20.0f } });
    auto stepped = laneWith ({ { 1.0, 0.0f }, { 2.0, 10.0f }, { 3.0, 20.0f } }, {}, true);
    float v = 0.0f;

    // A lane with no points yields no value and returns false.
    EXPECT_FALSE (AutomationLane {}.valueAt (1.0, v));

    struct Row { double t; float linear, stepped; };
    // Linear at 1.5 lies halfway from 0 to 10, giving 5, and 2.25 gives 12.5. Stepped keeps the
    // earlier value up to and including the next point's time, so it reads 0 at 2.0 and 10 at 3.0.
    // Before the first point and after the last point, both modes hold the end value.
    for (const auto& row : { Row { 0.0, 0.0f, 0.0f }, Row { 1.5, 5.0f, 0.0f }, Row { 2.0, 10.0f, 0.0f },
                             Row { 2.25, 12.5f, 10.0f }, Row { 3.0, 20.0f, 10.0f }, Row { 9.0, 20.0f, 20.0f } })
    {
        ASSERT_TRUE (linear.valueAt (row.t, v));
        EXPECT_FLOAT_EQ (v, row.linear) << row.t;
        ASSERT_TRUE (stepped.valueAt (row.t, v));
        EXPECT_FLOAT_EQ (v, row.stepped) << row.t;
    }
}

TEST (AutomationLaneTest, MovesCoverTheirPointsAndFinishAtTheirLastPoint)
{
    // Points at 1, 2, 3 s with moves starting at 1 and 2.5: moves 1..2 and 2.5..3.
    auto lane = laneWith ({ { 1.0, 1.0f }, { 2.0, 2.0f }, { 3.0, 3.0f } }, { 1.0, 2.5 });

    EXPECT_TRUE (lane.isInsideMove (1.5));
    // 2.2 lies after move 1's last point at 2.0 and before move 2 starts at 2.5, so no move covers
    // it.
    EXPECT_FALSE (lane.isInsideMove (2.2));
    EXPECT_TRUE (lane.isInsideMove (2.7));    // move 2 runs from its start to its point at 3 s
    EXPECT_TRUE (lane.isInsideMove (3.0));
    EXPECT_FALSE (lane.isInsideMove (0.5));

    double end = 0.0;
    float value = 0.0f;
    // At 2.2 the latest finished move is move 1, which ends at its last point, 2.0, with value 2.
    ASSERT_TRUE (lane.lastFinishedMoveBefore (2.2, end, value));
    EXPECT_EQ (end, 2.0);
    EXPECT_EQ (value, 2.0f);
    ASSERT_TRUE (lane.lastFinishedMoveBefore (5.0, end, value));
    EXPECT_EQ (end, 3.0);
    EXPECT_FALSE (lane.lastFinishedMoveBefore (0.9, end, value));

    // Without move starts the whole lane is one move.
    auto plain = laneWith ({ { 1.0, 1.0f }, { 2.0, 2.0f } });
    EXPECT_TRUE (plain.isInsideMove (1.5));
    // With no starts the single move still covers 1.5, so no move has finished before that time.
    EXPECT_FALSE (plain.lastFinishedMoveBefore (1.5, end, value));

    // Only the point at 2.0 lies strictly between the bounds; the start at 2.5 also lies inside
    // and goes, while 1.0 stays.
    lane.erasePointsBetween (1.0, 3.0);   // bounds excluded
    EXPECT_EQ (lane.points.size(), 2u);
    EXPECT_EQ (lane.moveStarts, (std::vector<double> { 1.0 }));
}

//==============================================================================
class AutomationPrecedenceTest : public ::testing::Test
{
protected:
    AutomationTestRig rig;

    // Returns -1000 when `evaluateAll` gives no result for the identifier, meaning nothing drives
    // it at that time.
    float evaluatedAt (double t, const juce::String& id = "ch0_fader")
    {
        rig.at (t, true);

        for (const auto& result : rig.store().evaluateAll())
            if (*result.id == id)
                return result.value;

        return -1000.0f;
    }
};

TEST_F (AutomationPrecedenceTest, NewestCoveringMoveWinsThenTheLatestFinishedMove)
{
    rig.addPass (AutomationPassMode::AutoOn);
    rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (0, "ch0_fader", { { 10.0, -10.0f }, { 20.0, -20.0f } }, { 10.0 });
    rig.writeLane (1, "ch0_fader", { { 15.0, -30.0f }, { 30.0, -40.0f } }, { 15.0 });

    // At 12.0 only the lane of pass 0 covers the time: -10 + 0.2 × (-10) = -12.
    EXPECT_FLOAT_EQ (evaluatedAt (12.0), -12.0f);    // only pass 1 covers
    // The newer lane at 17.0 gives -30 + (2/15) × (-10) ≈ -31.333.
    EXPECT_FLOAT_EQ (evaluatedAt (17.0), -31.3333333f);   // both cover: the newer
    EXPECT_FLOAT_EQ (evaluatedAt (25.0), -36.6666667f);
    // Both moves have ended; pass 1 ends at 30, later than the end at 20 in pass 0, so its last
    // value, -40, holds.
    EXPECT_FLOAT_EQ (evaluatedAt (35.0), -40.0f);    // the latest end
    EXPECT_FLOAT_EQ (evaluatedAt (5.0), -1000.0f);   // before every move: nothing
}

TEST_F (AutomationPrecedenceTest, LatestEndWinsOverTheNewerPassAndTiesGoToTheNewer)
{
    rig.addPass (AutomationPassMode::AutoOn);
    rig.addPass (AutomationPassMode::Recording);
    rig.writeLane (0, "ch0_fader", { { 30.0, -1.0f }, { 40.0, -2.0f } }, { 30.0 });
    rig.writeLane (1, "ch0_fader", { { 20.0, -3.0f }, { 30.0, -4.0f } }, { 20.0 });
    // Pass 0 ends at 40, later than pass 1 ends at 30, so it wins even though pass 1 is newer.
    EXPECT_FLOAT_EQ (evaluatedAt (45.0), -2.0f);

    rig.writeLane (0, "ch1_fader", { { 1.0, -5.0f }, { 5.0, -6.0f } }, { 1.0 });
    rig.writeLane (1, "ch1_fader", { { 2.0, -7.0f }, { 5.0, -8.0f } }, { 2.0 });
    // Both moves end at 5.0; on that tie the newer pass 1 gives -8.
    EXPECT_FLOAT_EQ (evaluatedAt (6.0, "ch1_fader"), -8.0f);

    // An Off pass is silent; a locked pass still plays.
    rig.store().setPassMode (1, 0);
    EXPECT_FLOAT_EQ (evaluatedAt (45.0), -2.0f);
    // With pass 1 Off, nothing covers 25: pass 0 starts only at 30.
    EXPECT_FLOAT_EQ (evaluatedAt (25.0), -1000.0f);
    rig.store().setPassLocked (0, true);
    // Midway between 30 and 40 gives -1.5 from the locked pass 0.
    EXPECT_FLOAT_EQ (evaluatedAt (35.0), -1.5f);
}

TEST_F (AutomationPrecedenceTest, SoloAndTouchedIdsAreNeverEvaluated)
{
    rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (0, "ch2_solo", { { 0.0, 0.0f }, { 1.0, 1.0f } }, { 0.0 });
    rig.writeLane (0, "ch2_fader", { { 0.0, -6.0f }, { 9.0, -6.0f } }, { 0.0 });

    EXPECT_FLOAT_EQ (evaluatedAt (2.0, "ch2_solo"), -1000.0f);
    float v = 0.0f;
    EXPECT_FALSE (rig.store().automatedValueAt ("ch2_solo", 2.0, v));

    rig.touch ("ch2_fader");
    // While the fader is touched, its result is left out of evaluation entirely.
    EXPECT_FLOAT_EQ (evaluatedAt (2.0, "ch2_fader"), -1000.0f);
    rig.release ("ch2_fader");
    EXPECT_FLOAT_EQ (evaluatedAt (2.1, "ch2_fader"), -6.0f);   // back at the first block after the release
}

TEST_F (AutomationPrecedenceTest, EvaluationOrderIsNewestPassFirstThenIdentifierOrder)
{
    rig.addPass (AutomationPassMode::AutoOn);
    rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (0, "ch0_fader", { { 0.0, -1.0f } });
    rig.writeLane (0, "ch9_pan", { { 0.0, 1.0f } });
    rig.writeLane (1, "ch5_fader", { { 0.0, -2.0f } });
    rig.writeLane (1, "ch1_pan", { { 0.0, 2.0f } });
    rig.at (1.0);

    juce::StringArray order;

    for (const auto& result : rig.store().evaluateAll())
        order.add (*result.id);

    // Pass 1 comes first, then pass 0; within each pass identifiers sort as strings, for example
    // "ch1_pan" before "ch5_fader".
    EXPECT_EQ (order.joinIntoString (" "), "ch1_pan ch5_fader ch0_fader ch9_pan");
}

TEST_F (AutomationPrecedenceTest, StoreQuestionsAndLockedPassesRefuseEdits)
{
    auto& store = rig.store();
    rig.addPass (AutomationPassMode::AutoOn);
    rig.addPass (AutomationPassMode::Off);
    rig.writeLane (0, "ch3_ins2_p7", { { 1.0, 0.5f }, { 2.0, 0.6f } }, { 1.0 });
    rig.writeLane (1, "ch4_fader", { { 1.0, -3.0f } });

    EXPECT_TRUE (store.hasAutomation ("ch3_ins2_p7"));
    // `hasAutomation` counts only passes that are not Off, while `isParameterAutomated` counts
    // every mode.
    EXPECT_FALSE (store.hasAutomation ("ch4_fader"));          // its pass is Off
    EXPECT_TRUE (store.isParameterAutomated ("ch4_fader"));    // any mode
    EXPECT_TRUE (store.isParameterDrivenAt ("ch3_ins2_p7", 1.5));
    EXPECT_FALSE (store.isParameterDrivenAt ("ch3_ins2_p7", 0.5));
    EXPECT_TRUE (store.hasMovesWithPrefix ("ch3_ins2_"));
    EXPECT_TRUE (store.anyPassAutoOn());
    EXPECT_FALSE (store.anyPassRecording());

    float v = 0.0f;
    ASSERT_TRUE (store.playbackValueAt ("ch3_ins2_p7", 1.5, v));
    // 1.5 lies midway between 0.5 and 0.6, giving 0.55.
    EXPECT_FLOAT_EQ (v, 0.55f);

    juce::StringArray all, locked;
    store.setPassLocked (0, true);
    store.collectInsertSlotPrefixes (all, locked);
    EXPECT_EQ (all, juce::StringArray ("ch3_ins2_"));
    EXPECT_EQ (locked, juce::StringArray ("ch3_ins2_"));

    // A locked pass refuses mode changes, clearing and removal; it still plays.
    EXPECT_FALSE (store.setPassMode (0, 0));
    EXPECT_FALSE (store.clearPass (0));
    EXPECT_FALSE (store.removePass (0));
    EXPECT_EQ (store.getNumPasses(), 2);

    // Deleting a slot's moves spares locked passes unless told otherwise.
    store.deleteMovesWithPrefix ("ch3_ins2_", false);
    EXPECT_TRUE (store.hasMovesWithPrefix ("ch3_ins2_"));
    store.deleteMovesWithPrefix ("ch3_ins2_", true);
    EXPECT_FALSE (store.hasMovesWithPrefix ("ch3_ins2_"));

    // Locking an Off pass plays it; unlocking leaves the mode.
    store.setPassLocked (1, true);
    // Locking an Off pass sets its mode to 1, and unlocking does not set it back.
    EXPECT_EQ (store.copyPasses()[1].mode, 1);
    store.setPassLocked (1, false);
    EXPECT_EQ (store.copyPasses()[1].mode, 1);

    // Out of range indexes are ignored.
    EXPECT_FALSE (store.setPassMode (7, 1));
    store.renamePass (-1, "x");
    store.renamePass (1, "Verse");
    EXPECT_EQ (store.copyPasses()[1].name, "Verse");
    // A pass that was never renamed keeps its default name, "Pass " followed by its index plus
    // one.
    EXPECT_EQ (store.copyPasses()[0].name, "Pass 1");
}

TEST_F (AutomationPrecedenceTest, InsertSlotMovesAreDeletedWithOrWithoutTheirRestoreValues)
{
    auto& store = rig.store();
    rig.addPass (AutomationPassMode::AutoOn);
    rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (0, "ch12_ins7_p104", { { 1.0, 0.25f }, { 2.0, 0.75f } }, { 1.0 });
    rig.writeLane (1, "ch12_ins7_p3", { { 1.0, 0.5f } });
    rig.writeLane (1, "ch12_fader", { { 1.0, -5.0f } });
    rig.writeLane (1, "ch3_ins0_bypass", { { 1.0, 1.0f } });
    // "ch3_ins" has no slot number and "_" after the marker, so it forms no slot prefix, unlike
    // "ch3_ins0_".
    rig.writeLane (1, "ch3_ins", { { 1.0, 1.0f } });   // no "_" after the marker: no slot

    juce::StringArray all, locked;
    store.collectInsertSlotPrefixes (all, locked);
    EXPECT_EQ (all, juce::StringArray ("ch12_ins7_", "ch3_ins0_"));
    // With true, this removes both "ch3_ins0_bypass" and "ch3_ins" from every pass, because the
    // prefix match is plain.
    store.deleteMovesWithPrefix ("ch3_ins", true);
    EXPECT_TRUE (locked.isEmpty());

    // Without a pre-pass value the restore is the first point's value.
    store.setPassLocked (1, true);
    // Pass 1 is locked, so only "ch12_ins7_p104" in pass 0 is deleted. A restore value stays
    // behind, so the parameter still counts as automated and driven.
    store.deleteMovesAndRestore ("ch12_ins7_");
    EXPECT_FALSE (store.hasMovesWithPrefix ("ch12_ins7_p104"));
    EXPECT_TRUE (store.hasMovesWithPrefix ("ch12_ins7_p3"));   // locked pass untouched
    EXPECT_TRUE (store.isParameterAutomated ("ch12_ins7_p104"));
    EXPECT_TRUE (store.isParameterDrivenAt ("ch12_ins7_p104", 0.0));

    rig.at (3.0);
    float restore = 0.0f;
    EXPECT_TRUE (store.hasRestoreValue ("ch12_ins7_p104"));
    ASSERT_TRUE (store.initialValue ("ch12_ins7_p104", restore));
    // With no pre-pass value, the restore value is the first point's value, 0.25.
    EXPECT_EQ (restore, 0.25f);
    // Placing the transport at 3.0 ran a block that consumed the pending restore, so none is left.
    ASSERT_EQ (store.pendingRestoresForBlock().size(), 0u);   // the block took it

    // Deleting only from unlocked passes still drops restore values.
    store.deleteMovesWithPrefix ("ch12_ins7_", false);
    EXPECT_FALSE (store.isParameterAutomated ("ch12_ins7_p104"));
    EXPECT_TRUE (store.hasMovesWithPrefix ("ch12_ins7_p3"));
    EXPECT_TRUE (store.hasMovesWithPrefix ("ch12_fader"));
}
