#include "support/AutomationTestRig.h"

#include <gtest/gtest.h>

/*  Undo of the last recording run, on scripted runs: what becomes undoable,
    what the undo restores, what it leaves, and when the offer is withdrawn.
*/

class AutomationUndoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rig.store().setChannelArmed (0, true);
        rig.set ("ch0_fader", -6.0f);
        rig.addPass (AutomationPassMode::Recording);
    }

    /** A run from `from` to `to` that moves the fader to `value` unless it
        is NaN, then a stopped block. */
    void run (double from, double to, float value, const juce::String& id = "ch0_fader")
    {
        if (std::isnan (value))
            rig.at (from);
        else
            rig.recordMove (id, from, from + (to - from) * 0.5, value);

        rig.at (to);
        rig.at (to, false);
    }

    AutomationTestRig rig;
    AutomationManager& store = rig.store();
};

TEST_F (AutomationUndoTest, ARunThatWroteBecomesUndoableAndUndoEmptiesTheLanesItCreated)
{
    rig.at (5.0);
    EXPECT_FALSE (store.undoAvailable.load());   // never while a run is active
    run (5.4, 12.9, -20.0f);

    auto offer = store.getUndoOffer();
    ASSERT_TRUE (offer.available);
    EXPECT_EQ (offer.passIndex, 0);
    EXPECT_EQ (offer.passName, "Pass 1");
    EXPECT_FALSE (offer.passLocked);
    EXPECT_EQ (offer.controlCount, 1);
    EXPECT_DOUBLE_EQ (offer.start, 5.0);   // the run started with the first playing block
    EXPECT_DOUBLE_EQ (offer.end, 12.9);

    ASSERT_FALSE (rig.lane (0, "ch0_fader").points.empty());
    rig.drain();
    ASSERT_NEAR (rig.value ("ch0_fader"), -20.0f, 1e-4f);

    // A new preparation (another device block size) forgets nothing the
    // block needs to bring the fader back later.
    rig.console().prepareToPlay (AutomationTestRig::rate, AutomationTestRig::blockSize);

    EXPECT_TRUE (store.undoLastRun());
    EXPECT_TRUE (rig.lane (0, "ch0_fader").points.empty());
    EXPECT_FALSE (store.undoAvailable.load());
    EXPECT_FALSE (store.getUndoOffer().available);

    // The fader goes back to where it was before the run.
    rig.at (13.0, false);
    rig.drain();
    EXPECT_NEAR (rig.value ("ch0_fader"), -6.0f, 1e-4f);

    EXPECT_FALSE (store.undoLastRun());   // one level only
}

TEST_F (AutomationUndoTest, UndoRestoresTheWholeLaneAsItWasBeforeTheRun)
{
    rig.writeLane (0, "ch0_fader", { { 1.0, -10.0f }, { 4.0, -10.0f }, { 20.0, -12.0f }, { 30.0, -14.0f } }, { 1.0, 20.0 });
    const auto before = rig.lane (0, "ch0_fader");

    run (2.0, 3.5, -30.0f);   // overwrites part of the first move
    ASSERT_NE (rig.lane (0, "ch0_fader").points.size(), before.points.size());

    ASSERT_TRUE (store.undoLastRun());
    const auto after = rig.lane (0, "ch0_fader");
    ASSERT_EQ (after.points.size(), before.points.size());

    for (size_t i = 0; i < before.points.size(); ++i)
    {
        EXPECT_EQ (after.points[i].time, before.points[i].time);
        EXPECT_EQ (after.points[i].value, before.points[i].value);
    }

    EXPECT_EQ (after.moveStarts, before.moveStarts);
}

TEST_F (AutomationUndoTest, OnlyARunThatWritesReplacesTheUndoableRun)
{
    run (1.0, 3.0, -20.0f);
    ASSERT_TRUE (store.undoAvailable.load());

    // Playing with a Recording pass and writing nothing: the first run stays undoable.
    run (4.0, 6.0, std::nanf (""));
    EXPECT_TRUE (store.undoAvailable.load());
    EXPECT_EQ (store.getUndoOffer().end, 3.0);

    // A run shorter than 10 ms that wrote: neither it nor the first is undoable.
    rig.at (7.0);
    rig.touch ("ch0_fader");
    rig.move ("ch0_fader", -1.0f);
    rig.release ("ch0_fader");
    rig.at (7.005);
    rig.at (7.005, false);
    EXPECT_FALSE (store.undoAvailable.load());
    EXPECT_FALSE (store.undoLastRun());
}

TEST_F (AutomationUndoTest, RoutingChangesOfTheRunStay)
{
    rig.recordMove ("ch0_pan", 1.0, 1.5, 40.0f);
    ASSERT_TRUE (store.recordSwitchChange ("ch0_route", 0.0f, 2.0f));
    rig.at (2.0);
    rig.at (2.0, false);

    EXPECT_EQ (store.getUndoOffer().controlCount, 1);
    ASSERT_TRUE (store.undoLastRun());
    EXPECT_TRUE (rig.lane (0, "ch0_pan").points.empty());
    EXPECT_EQ (rig.lane (0, "ch0_route").points.size(), 2u);
}

TEST_F (AutomationUndoTest, ALockedPassIsLeftAloneAndTheOfferWithdrawn)
{
    run (1.0, 3.0, -20.0f);
    store.setPassLocked (0, true);
    const auto recorded = rig.lane (0, "ch0_fader").points.size();
    ASSERT_GE (recorded, 2u);

    const auto offer = store.getUndoOffer();
    EXPECT_TRUE (offer.available);
    EXPECT_TRUE (offer.passLocked);

    EXPECT_FALSE (store.undoLastRun());
    EXPECT_FALSE (store.undoAvailable.load());
    EXPECT_EQ (rig.lane (0, "ch0_fader").points.size(), recorded);
}

TEST_F (AutomationUndoTest, RemovingALaterPassKeepsTheOfferRemovingAnEarlierOneWithdrawsIt)
{
    // Passes 0 (recording) and 1: removing pass 1 moves nothing the offer names.
    rig.addPass (AutomationPassMode::AutoOn);
    run (1.0, 3.0, -20.0f);
    ASSERT_TRUE (store.undoAvailable.load());
    ASSERT_TRUE (store.removePass (1));

    auto offer = store.getUndoOffer();
    EXPECT_TRUE (offer.available);
    EXPECT_EQ (offer.passIndex, 0);
    EXPECT_EQ (offer.controlCount, 1);
    ASSERT_TRUE (store.undoLastRun());
    EXPECT_TRUE (rig.lane (0, "ch0_fader").points.empty());

    // A recording pass in second place: removing the pass before it shifts it.
    store.setPassMode (0, 1);
    const int second = rig.addPass (AutomationPassMode::Recording);
    ASSERT_EQ (second, 1);
    run (4.0, 6.0, -10.0f);
    offer = store.getUndoOffer();
    ASSERT_TRUE (offer.available);
    ASSERT_EQ (offer.passIndex, 1);
    ASSERT_TRUE (store.removePass (0));

    EXPECT_FALSE (store.getUndoOffer().available);
    EXPECT_FALSE (store.undoLastRun());
    EXPECT_FALSE (rig.lane (0, "ch0_fader").points.empty());
}

TEST_F (AutomationUndoTest, RemovingAPassOrLoadingWithdrawsTheOffer)
{
    // Without the withdrawal, the undo would rewrite the pass that moved
    // into the removed one's place.
    rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (1, "ch0_fader", { { 1.0, -3.0f }, { 2.0, -4.0f } }, { 1.0 });
    run (1.0, 3.0, -20.0f);
    ASSERT_TRUE (store.undoAvailable.load());
    store.setPassMode (0, 1);
    ASSERT_TRUE (store.removePass (0));

    EXPECT_FALSE (store.getUndoOffer().available);
    EXPECT_FALSE (store.undoLastRun());
    EXPECT_EQ (rig.lane (0, "ch0_fader").points.size(), 2u);

    // Loading automation replaces every pass: the offer goes too.
    store.setPassMode (0, 2);
    run (4.0, 6.0, -10.0f);
    ASSERT_TRUE (store.undoAvailable.load());
    juce::XmlElement state ("STATE");
    store.writeToXml (state);
    store.loadFromXml (state.getChildByName ("AUTOMATION"));
    EXPECT_FALSE (store.undoAvailable.load());
    EXPECT_FALSE (store.undoLastRun());

    // A run during which a pass is removed does not become undoable.
    rig.addPass (AutomationPassMode::Off);
    rig.recordMove ("ch0_fader", 7.0, 7.5, -2.0f);
    ASSERT_TRUE (store.removePass (1));
    rig.at (8.0);
    rig.at (8.0, false);
    EXPECT_FALSE (store.undoAvailable.load());
}
