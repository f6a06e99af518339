#include "support/AllocationCounter.h"
#include "support/AutomationTestRig.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

/*  Recording on scripted timelines: the transport is placed block by block,
    the hand touches, moves and releases controls as the strips report it,
    and the lanes of the record target are read back.
*/

namespace
{
    using Points = std::vector<std::pair<double, float>>;

    Points pointsOf (const AutomationLane& lane)
    {
        Points out;

        for (const auto& p : lane.points)
            out.emplace_back (p.time, p.value);

        return out;
    }

    void expectPoints (const AutomationLane& lane, const Points& expected)
    {
        const auto actual = pointsOf (lane);
        ASSERT_EQ (actual.size(), expected.size()) << "lane has " << actual.size() << " points";

        for (size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_NEAR (actual[i].first, expected[i].first, 1e-9) << "point " << i;
            EXPECT_NEAR (actual[i].second, expected[i].second, 1e-5) << "point " << i;
        }
    }

    void expectStarts (const AutomationLane& lane, const std::vector<double>& expected)
    {
        ASSERT_EQ (lane.moveStarts.size(), expected.size());

        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR (lane.moveStarts[i], expected[i], 1e-9) << "start " << i;
    }
}

class AutomationRecordingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rig.store().setChannelArmed (0, true);
        target = rig.addPass (AutomationPassMode::Recording);
    }

    AutomationTestRig rig;
    int target = 0;
};

TEST_F (AutomationRecordingTest, TouchMoveHoldAndReleaseReplaceTheTakeAndRejoinTheOldCurve)
{
    rig.writeLane (target, "ch0_fader", { { 0.0, -20.0f }, { 3.0, -20.0f }, { 10.0, -20.0f } }, { 0.0 });

    rig.at (2.0);
    rig.touch ("ch0_fader");          // the hand lands at 0 dB: nothing written yet
    EXPECT_EQ (rig.lane (target, "ch0_fader").points.size(), 3u);

    rig.at (2.1);
    rig.move ("ch0_fader", -5.0f);    // first write seeds the move 10 ms before the touch
    rig.at (2.5);
    rig.move ("ch0_fader", -8.0f);
    rig.play (2.6, 4.5);              // held still for two seconds
    rig.release ("ch0_fader");

    const auto lane = rig.lane (target, "ch0_fader");
    expectPoints (lane, { { 0.0, -20.0f }, { 1.99, 0.0f }, { 2.1, -5.0f }, { 2.49, -5.0f }, { 2.5, -8.0f },
                          { 4.5, -8.0f }, { 4.52, -20.0f }, { 10.0, -20.0f } });
    expectStarts (lane, { 0.0, 1.99 });
    EXPECT_TRUE (lane.hasPrePassValue);
    EXPECT_EQ (lane.prePassValue, 0.0f);
    EXPECT_FALSE (rig.store().isTouched ("ch0_fader"));
}

TEST (AutomationRecording, AHeldControlThatStoodStillHoldsItsValueUpToTheNextMove)
{
    // The hand takes Ch 13's fader at -6.2 dB at 5.8 s, holds it still while
    // the transport plays on, and pulls it to -8.2 dB at 12.917 s. Played
    // back, the fader stays at -6.2 dB until the move: no 7-second ramp.
    struct Row
    {
        const char* name;
        double stillFrom;   // the last value before the stillness came at this time
        float stillValue;
    };

    const Row rows[] = {
        { "still from the touch on", 5.8, -6.2f },
        { "still after a first move", 6.3, -6.5f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        AutomationTestRig rig;
        const juce::String id ("ch12_fader");
        rig.store().setChannelArmed (12, true);
        const int target = rig.addPass (AutomationPassMode::Recording);
        rig.set (id, -6.2f);

        rig.at (5.8);
        rig.touch (id);

        if (row.stillFrom > 5.8)
        {
            rig.at (row.stillFrom);
            rig.move (id, row.stillValue);
        }

        rig.play (row.stillFrom + 0.1, 12.9);   // held still
        rig.at (12.917);
        rig.move (id, -8.2f);
        rig.play (13.0, 14.0);
        rig.release (id);

        const auto lane = rig.lane (target, id);
        float value = 0.0f;

        for (const double t : { row.stillFrom + 0.5, 10.0, 12.9 })
        {
            ASSERT_TRUE (lane.valueAt (t, value));
            EXPECT_NEAR (value, row.stillValue, 1e-5f) << "at " << t << " s";
        }

        ASSERT_TRUE (lane.valueAt (12.917, value));
        EXPECT_NEAR (value, -8.2f, 1e-5f);

        // And the fader plays it so.
        rig.store().setPassMode (target, (int) AutomationPassMode::AutoOn);
        rig.at (10.0);
        rig.drain();
        EXPECT_NEAR (rig.value (id), row.stillValue, 1e-3f);
    }
}

TEST (AutomationRecording, TheRejoinIsLeftOutWhereALaterMoveTakesOver)
{
    // The take of the test above, released at 4.5 s, over old lanes whose
    // curve after the release belongs to another, later move.
    struct Row
    {
        const char* name;
        Points old;
        std::vector<double> oldStarts;
        Points after;   // the lane's points from the release on
    };

    const Row rows[] = {
        { "a later move starts within the 20 ms", { { 0.0, -20.0f }, { 4.51, -3.0f }, { 6.0, -3.0f } }, { 0.0, 4.51 },
          { { 4.5, -8.0f }, { 4.51, -3.0f }, { 6.0, -3.0f } } },
        { "its first point lies past the 20 ms", { { 0.0, -20.0f }, { 4.6, -3.0f }, { 6.0, -3.0f } }, { 0.0, 4.51 },
          { { 4.5, -8.0f }, { 4.6, -3.0f }, { 6.0, -3.0f } } },
        { "it starts after the 20 ms", { { 0.0, -20.0f }, { 4.6, -3.0f }, { 6.0, -3.0f } }, { 0.0, 4.6 },
          { { 4.5, -8.0f }, { 4.6, -3.0f }, { 6.0, -3.0f } } },
        { "the old move goes on: rejoined", { { 0.0, -20.0f }, { 4.6, -3.0f }, { 6.0, -3.0f } }, { 0.0 },
          { { 4.5, -8.0f }, { 4.52, -3.0f }, { 4.6, -3.0f }, { 6.0, -3.0f } } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        AutomationTestRig rig;
        rig.store().setChannelArmed (0, true);
        const int target = rig.addPass (AutomationPassMode::Recording);

        std::vector<AutomationPoint> old;
        for (const auto& [t, v] : row.old)
            old.push_back ({ t, v });
        rig.writeLane (target, "ch0_fader", old, row.oldStarts);

        rig.at (2.0);
        rig.touch ("ch0_fader");
        rig.at (2.1);
        rig.move ("ch0_fader", -5.0f);
        rig.at (2.5);
        rig.move ("ch0_fader", -8.0f);
        rig.play (2.6, 4.5);
        rig.release ("ch0_fader");

        Points after;
        for (const auto& p : rig.lane (target, "ch0_fader").points)
            if (p.time >= 4.5 - 1e-9)
                after.emplace_back (p.time, p.value);

        ASSERT_EQ (after.size(), row.after.size());
        for (size_t i = 0; i < after.size(); ++i)
        {
            EXPECT_NEAR (after[i].first, row.after[i].first, 1e-9) << "point " << i;
            EXPECT_NEAR (after[i].second, row.after[i].second, 1e-5) << "point " << i;
        }
    }
}

TEST_F (AutomationRecordingTest, TouchedWhileStoppedStartsTheMoveAtTheFirstWrite)
{
    rig.at (1.0, false);
    rig.touch ("ch0_fader");
    rig.at (1.0);
    rig.at (1.5);
    rig.move ("ch0_fader", -3.0f);

    const auto lane = rig.lane (target, "ch0_fader");
    expectPoints (lane, { { 1.5, -3.0f } });   // no seed point
    expectStarts (lane, { 1.5 });
    EXPECT_FALSE (lane.hasPrePassValue);
}

TEST_F (AutomationRecordingTest, StoppingWhileHoldingEndsTheMoveAtTheStopPosition)
{
    rig.at (2.0);
    rig.touch ("ch0_fader");
    rig.at (2.1);
    rig.move ("ch0_fader", -6.0f);
    rig.play (2.2, 3.0);
    rig.at (3.0, false);   // the transport stops at 3 s
    rig.at (0.0, false);   // and is located back while the hand stays
    rig.release ("ch0_fader");

    expectPoints (rig.lane (target, "ch0_fader"), { { 1.99, 0.0f }, { 2.1, -6.0f }, { 3.0, -6.0f } });
}

TEST_F (AutomationRecordingTest, LoopJumpBackStartsANewMoveAndErasesNothingBeforeIt)
{
    rig.at (5.0);
    rig.touch ("ch0_fader");
    rig.at (5.1);
    rig.move ("ch0_fader", -1.0f);
    rig.at (5.5);
    rig.move ("ch0_fader", -2.0f);
    rig.at (1.0);                      // the loop wraps
    rig.move ("ch0_fader", -3.0f);
    rig.at (1.2);
    rig.move ("ch0_fader", -4.0f);

    const auto lane = rig.lane (target, "ch0_fader");
    expectPoints (lane, { { 1.0, -3.0f }, { 1.2, -4.0f }, { 4.99, 0.0f }, { 5.1, -1.0f }, { 5.49, -1.0f }, { 5.5, -2.0f } });
    expectStarts (lane, { 1.0, 4.99 });
}

TEST_F (AutomationRecordingTest, PunchRangeDropsWritesOutsideAndHoldsOnlyUpToItsEnd)
{
    rig.store().setRecordRange (true, 10.0, 20.0);

    rig.at (9.8);
    rig.touch ("ch0_fader");
    rig.at (9.9);
    rig.move ("ch0_fader", -1.0f);     // before the range: dropped
    EXPECT_TRUE (rig.lane (target, "ch0_fader").points.empty());

    rig.at (12.0);
    rig.move ("ch0_fader", -2.0f);
    rig.at (20.1);
    rig.move ("ch0_fader", -9.0f);     // after the range: dropped
    rig.at (25.0);
    rig.release ("ch0_fader");

    // Held only to the range's end; no rejoin, since 20.02 s lies beyond it.
    expectPoints (rig.lane (target, "ch0_fader"), { { 9.79, 0.0f }, { 11.99, 0.0f }, { 12.0, -2.0f }, { 20.0, -2.0f } });
}

TEST_F (AutomationRecordingTest, PunchRangeReplacesOnlyWhatLiesInsideIt)
{
    // The old curve has points between the move's seed (10 ms before the
    // touch) and the range's start, inside the range, and after its end.
    rig.writeLane (target, "ch0_fader", { { 0.0, -20.0f }, { 9.85, -21.0f }, { 9.95, -22.0f }, { 11.0, -23.0f },
                                          { 15.0, -24.0f }, { 20.5, -25.0f }, { 30.0, -26.0f } }, { 0.0 });
    rig.store().setRecordRange (true, 10.0, 20.0);

    rig.at (9.8);
    rig.touch ("ch0_fader");
    rig.at (12.0);
    rig.move ("ch0_fader", -2.0f);
    rig.play (12.1, 25.0);
    rig.release ("ch0_fader");

    expectPoints (rig.lane (target, "ch0_fader"), { { 0.0, -20.0f }, { 9.79, 0.0f }, { 9.85, -21.0f }, { 9.95, -22.0f },
                                                    { 11.99, 0.0f }, { 12.0, -2.0f }, { 20.0, -2.0f }, { 20.5, -25.0f },
                                                    { 30.0, -26.0f } });
}

TEST_F (AutomationRecordingTest, SwitchesAreWrittenAtTheGesture)
{
    rig.at (4.0);
    rig.set ("ch0_mute", 1.0f);   // a switch holds its new value before it reports the touch
    rig.touch ("ch0_mute");
    rig.release ("ch0_mute");

    auto lane = rig.lane (target, "ch0_mute");
    EXPECT_TRUE (lane.stepMode);
    expectPoints (lane, { { 3.99, 0.0f }, { 4.0, 1.0f } });
    expectStarts (lane, { 3.99 });
    EXPECT_TRUE (lane.hasPrePassValue);
    EXPECT_EQ (lane.prePassValue, 0.0f);

    rig.at (6.0);
    rig.set ("ch0_mute", 0.0f);
    rig.touch ("ch0_mute");
    rig.release ("ch0_mute");

    lane = rig.lane (target, "ch0_mute");
    expectPoints (lane, { { 3.99, 0.0f }, { 4.0, 1.0f }, { 6.0, 0.0f } });
    expectStarts (lane, { 3.99 });   // no new move for a second click

    // A preamp mode change takes the old value the selector stored.
    rig.at (7.0);
    rig.store().setSwitchOldValue ("ch0_preampMode", 0.0f);
    rig.set ("ch0_preampMode", 2.0f);
    rig.touch ("ch0_preampMode");
    rig.release ("ch0_preampMode");
    expectPoints (rig.lane (target, "ch0_preampMode"), { { 6.99, 0.0f }, { 7.0, 2.0f } });

    // A solo touch writes nothing.
    rig.set ("ch0_solo", 1.0f);
    rig.touch ("ch0_solo");
    rig.release ("ch0_solo");
    EXPECT_TRUE (rig.lane (target, "ch0_solo").points.empty());
}

TEST_F (AutomationRecordingTest, RoutingChangesAreWrittenThroughTheirOwnPath)
{
    rig.at (3.0);
    EXPECT_TRUE (rig.store().recordSwitchChange ("ch0_route", 0.0f, 3.0f));
    expectPoints (rig.lane (target, "ch0_route"), { { 2.99, 0.0f }, { 3.0, 3.0f } });

    EXPECT_FALSE (rig.store().recordSwitchChange ("ch1_route", 0.0f, 3.0f));   // not armed
    rig.at (3.0, false);
    EXPECT_FALSE (rig.store().recordSwitchChange ("ch0_route", 3.0f, 1.0f));   // stopped
}

TEST_F (AutomationRecordingTest, WritesGoToTheFirstUnlockedRecordingPassAndNeedAnArmedStrip)
{
    // Two passes in Recording, the first locked (as a loaded file can hold them).
    juce::XmlElement automation ("AUTOMATION");
    automation.setAttribute ("numPasses", 2);
    automation.setAttribute ("armed", "1");
    auto* first = automation.createNewChildElement ("AUTOPASS_0");
    first->setAttribute ("mode", 2);
    first->setAttribute ("locked", "1");
    automation.createNewChildElement ("AUTOPASS_1")->setAttribute ("mode", 2);
    rig.store().loadFromXml (&automation);
    const int second = 1;
    EXPECT_FALSE (rig.store().setPassMode (target, 0));   // refused: locked

    rig.at (1.0);
    rig.touch ("ch0_pan");
    rig.at (1.1);
    rig.move ("ch0_pan", 20.0f);
    rig.release ("ch0_pan");

    EXPECT_TRUE (rig.lane (target, "ch0_pan").points.empty());
    EXPECT_EQ (rig.lane (second, "ch0_pan").points.size(), 2u);

    // A strip that is not armed writes nothing, yet its control is still
    // held away from playback while touched.
    rig.touch ("ch1_pan");
    EXPECT_TRUE (rig.store().isTouched ("ch1_pan"));
    rig.at (1.2);
    rig.move ("ch1_pan", 30.0f);
    rig.release ("ch1_pan");
    EXPECT_TRUE (rig.lane (second, "ch1_pan").points.empty());

    // Changes the program applies itself are not taken for gestures.
    {
        const AutomationApplyingScope applying (rig.store());
        rig.touch ("ch0_fader");
    }
    EXPECT_FALSE (rig.store().isTouched ("ch0_fader"));
}

TEST_F (AutomationRecordingTest, ValuesFromOtherThreadsNeverWaitAndAreWrittenAtTheirTime)
{
    rig.at (2.0);
    rig.touch ("ch0_fader");
    rig.at (2.5);

    {
        // The message thread holds the store, as a long edit would; a value
        // recorded on another thread (an audio callback) must not wait for it.
        const juce::ScopedLock held (rig.store().mutex);
        const juce::String id ("ch0_fader");
        auto recorded = std::async (std::launch::async, [this, &id]
        {
            const ScopedAllocationCounter counter;
            rig.store().recordValue (id, -7.0f);
            return counter.count();
        });
        ASSERT_EQ (recorded.wait_for (std::chrono::seconds (5)), std::future_status::ready);
        EXPECT_EQ (recorded.get(), 0u);   // nor allocate
    }

    rig.at (3.0);
    rig.store().settle();   // the engine's timer, or the next edit, writes it
    rig.release ("ch0_fader");

    const auto lane = rig.lane (target, "ch0_fader");
    ASSERT_GE (lane.points.size(), 3u);
    EXPECT_NEAR (lane.points[0].time, 1.99, 1e-9);
    EXPECT_NEAR (lane.points[1].time, 2.49, 1e-9);   // held still from the touch
    EXPECT_NEAR (lane.points[2].time, 2.5, 1e-9);    // the time it was made, not when it was written
    EXPECT_EQ (lane.points[2].value, -7.0f);
}

TEST_F (AutomationRecordingTest, ValuesFromTwoThreadsAtOnceAreAllHandedOver)
{
    // The audio thread and a plug-in's own thread record at the same moment,
    // over and over (a busy machine lines them up): neither may lose a value
    // because the other was handing one over.
    rig.store().setChannelArmed (1, true);
    rig.at (1.0);
    rig.touch ("ch0_fader");
    rig.touch ("ch1_fader");
    rig.at (1.5);

    constexpr int rounds = 40, valuesPerRound = 200;   // one round fits the hand-over twice over
    std::atomic<int> ready { 0 };

    for (int round = 0; round < rounds; ++round)
    {
        auto producer = [&] (const juce::String id, float base)
        {
            ready.fetch_add (1);

            while (ready.load() < 2)
                std::this_thread::yield();

            for (int i = 0; i < valuesPerRound; ++i)
                rig.store().recordValue (id, base - 0.01f * (float) i);
        };

        ready = 0;
        std::thread first (producer, juce::String ("ch0_fader"), -3.0f);
        std::thread second (producer, juce::String ("ch1_fader"), -6.0f);
        first.join();
        second.join();
        rig.store().settle();
    }

    EXPECT_EQ (rig.store().droppedRecordedValues.load(), 0u);

    // The last value each thread made is the one its lane ends on.
    rig.release ("ch0_fader");
    rig.release ("ch1_fader");
    const float lastStep = 0.01f * (float) (valuesPerRound - 1);

    for (const auto& [id, base] : { std::pair { "ch0_fader", -3.0f }, std::pair { "ch1_fader", -6.0f } })
    {
        const auto lane = rig.lane (target, id);
        ASSERT_FALSE (lane.points.empty()) << id;
        EXPECT_NEAR (lane.points.back().value, base - lastStep, 1e-5f) << id;
    }
}
