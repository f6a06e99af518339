#include "support/AutomationTestRig.h"
#include "support/NoAllocationCheck.h"
#include "support/ConsoleProbe.h"

#include <atomic>
#include <thread>

/*  The section recall of the block on a real engine in the standalone host:
    which source sets a parameter (automation, the section snapshot, the base
    mix), when the recall runs (section changes, crossfades, stopped moves),
    the section-scoped recording range, and the recall tables' hand-over.
*/

namespace
{
    ArrangementSection section (ParameterValueMap values = {}, bool withSnapshot = true)
    {
        ArrangementSection s;
        s.name = "S";
        s.snapshot = std::move (values);
        s.hasSnapshot = withSnapshot;
        return s;
    }

    constexpr double sessionSeconds = 100.0;

    /** A rig in the standalone host, a 100 s session cut in two at 50 s. */
    struct SectionRig : AutomationTestRig
    {
        SectionRig (ParameterValueMap second, ParameterValueMap base, int crossfade = crossfadeInstant,
                    ParameterValueMap first = {})
        {
            console().setStandaloneHost (true);
            console().getTransport().sessionLength.store (sessionSeconds);
            arrangement().crossfadeMode = crossfade;
            arrangement().replaceSections ({ 0.5 }, { section (first, ! first.empty()), section (second) }, 1);
            arrangement().setBaseValues (base);
        }

        ArrangementModel& arrangement() { return console().getArrangementModel(); }

        /** Blocks and drains as the editor's timer would, until nothing is left queued. */
        void settle (double t, bool playing)
        {
            for (int i = 0; i < 8; ++i)
            {
                at (t, playing);
                drain();
            }
        }
    };
}

TEST (SectionRecall, AutomationWinsOverTheSnapshotAndTheSnapshotOverTheBase)
{
    SectionRig rig ({ { "ch0_fader", -10.0f }, { "ch1_fader", -5.0f }, { "ch3_solo", 1.0f } },
                    { { "ch0_fader", 0.0f }, { "ch1_fader", 0.0f }, { "ch2_fader", -20.0f }, { "ch3_solo", 1.0f } });

    const int pass = rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (pass, "ch0_fader", { { 0.0, -30.0f }, { 100.0, -30.0f } }, { 0.0 });

    for (auto* id : { "ch0_fader", "ch1_fader", "ch2_fader" })
        rig.set (id, 3.0f);

    // Section 0 has no snapshot: the base mix governs what automation leaves.
    rig.settle (40.0, true);
    EXPECT_FLOAT_EQ (rig.value ("ch0_fader"), -30.0f);
    EXPECT_FLOAT_EQ (rig.value ("ch1_fader"), 0.0f);
    EXPECT_FLOAT_EQ (rig.value ("ch2_fader"), -20.0f);

    // Section 1's snapshot speaks for what it holds; the base for the rest.
    rig.settle (60.0, true);
    EXPECT_FLOAT_EQ (rig.value ("ch0_fader"), -30.0f);
    EXPECT_FLOAT_EQ (rig.value ("ch1_fader"), -5.0f);
    EXPECT_FLOAT_EQ (rig.value ("ch2_fader"), -20.0f);
    EXPECT_FLOAT_EQ (rig.value ("ch3_solo"), 0.0f) << "solo switches are never recalled";
}

TEST (SectionRecall, AStoppedPlayHeadRecallsOncePerMove)
{
    SectionRig rig ({ { "ch1_fader", -5.0f } }, { { "ch1_fader", 0.0f } });

    rig.settle (60.0, false);
    EXPECT_FLOAT_EQ (rig.value ("ch1_fader"), -5.0f);

    // The user's own value stays while the play head rests or barely moves.
    rig.set ("ch1_fader", 2.0f);
    rig.settle (60.0, false);
    rig.settle (60.0 + 1e-7, false);
    EXPECT_FLOAT_EQ (rig.value ("ch1_fader"), 2.0f);

    rig.settle (60.5, false);
    EXPECT_FLOAT_EQ (rig.value ("ch1_fader"), -5.0f);

    rig.settle (20.0, false);
    EXPECT_FLOAT_EQ (rig.value ("ch1_fader"), 0.0f);
}

TEST (SectionRecall, AnEditRecallsFromItsOwnTablesWhilePlaying)
{
    SectionRig rig ({ { "ch1_fader", -5.0f } }, { { "ch1_fader", 0.0f } });
    rig.settle (60.0, true);
    EXPECT_FLOAT_EQ (rig.value ("ch1_fader"), -5.0f);

    // Storing over the section while playing recalls the stored mix at once.
    rig.set ("ch1_fader", -7.0f);
    rig.arrangement().storeSnapshot (1, rig.console());
    rig.set ("ch1_fader", 4.0f);
    rig.settle (60.1, true);
    EXPECT_FLOAT_EQ (rig.value ("ch1_fader"), -7.0f);
}

TEST (SectionRecall, ASectionEnteredBeforeThePreviousRecallWasAppliedStillLands)
{
    // The first and the last section store the same fader; the one between
    // another. Two section changes before the editor's tick applies the
    // queued values: the desk still shows the first section's value when the
    // last section is entered, though the middle one's is on its way.
    SectionRig rig ({}, { { "ch1_fader", 0.0f } });
    rig.arrangement().replaceSections ({ 0.3, 0.6 }, { section ({ { "ch1_fader", -10.0f } }), section ({ { "ch1_fader", -5.0f } }),
                                                      section ({ { "ch1_fader", -10.0f } }) }, 0);

    for (const bool crossfade : { false, true })
    {
        SCOPED_TRACE (crossfade ? "with a crossfade" : "instant");
        rig.arrangement().crossfadeMode = crossfade ? crossfade10ms : crossfadeInstant;
        rig.arrangement().refreshRecallTables();

        rig.settle (10.0, true);
        ASSERT_FLOAT_EQ (rig.value ("ch1_fader"), -10.0f);

        rig.at (45.0, true);
        rig.at (90.0, true);
        rig.drain();
        EXPECT_FLOAT_EQ (rig.value ("ch1_fader"), -10.0f);

        rig.settle (90.5, true);
        EXPECT_FLOAT_EQ (rig.value ("ch1_fader"), -10.0f);
    }
}

TEST (SectionRecall, AFullQueueDuringA250msCrossfadeStillLandsOnTheNewSection)
{
    // 100 parameters differ between the sections; the fade runs about 94
    // blocks of 128 samples, some 9400 values against a queue of 1024.
    ParameterValueMap first, second;

    for (int c = 0; c < 32; ++c)
    {
        const auto ch = "ch" + juce::String (c) + "_";
        first[ch + "fader"] = -20.0f;   second[ch + "fader"] = -5.0f;
        first[ch + "pan"] = -50.0f;     second[ch + "pan"] = 40.0f;
        first[ch + "inputTrimDb"] = -6.0f; second[ch + "inputTrimDb"] = 6.0f;
    }

    for (int b = 0; b < 4; ++b)
    {
        first["bus" + juce::String (b) + "_fader"] = -12.0f;
        second["bus" + juce::String (b) + "_fader"] = 3.0f;
    }

    ASSERT_EQ (first.size(), 100u);
    SectionRig rig (second, {}, crossfade250ms, first);

    rig.settle (49.0, true);
    EXPECT_FLOAT_EQ (rig.value ("ch7_pan"), -50.0f);

    const double step = AutomationTestRig::blockSize / AutomationTestRig::rate;
    bool sawBlend = false;

    // No drain while the fade runs: the editor's timer is late. Halfway the
    // message thread publishes new tables; the blocks allocate nothing.
    std::size_t allocations = 0;

    for (double t = 50.0; t < 50.3; t += step)
    {
        if (t > 50.12 && t < 50.12 + step)
            rig.arrangement().setBaseValues ({ { "ch0_mute", 0.0f } });

        {
            const ScopedAllocationCounter counter;
            rig.at (t, true);
            allocations += counter.count();
        }

        if (t > 50.1 && t < 50.15 && ! sawBlend)
        {
            float v = 0.0f;
            sawBlend = rig.arrangement().snapshotValueAt ("ch7_pan", t, sessionSeconds, v) && v > -50.0f && v < 40.0f;
        }
    }

    EXPECT_TRUE (sawBlend);
    EXPECT_NO_ALLOCATIONS (allocations);
    EXPECT_GT (rig.console().getParameterQueue().getNumKept(), 0) << "the queue never ran full";

    for (int i = 0; i < 4; ++i)
    {
        rig.drain();
        rig.at (50.3 + i * step, true);
    }

    rig.drain();

    for (const auto& [id, value] : second)
        EXPECT_FLOAT_EQ (rig.value (id), value) << id;
}

TEST (SectionRecall, TheCrossfadeRecallsEveryBlockAndOnceAfter)
{
    SectionRig rig ({ { "ch4_pan", 60.0f } }, {}, crossfade50ms, { { "ch4_pan", -60.0f } });
    rig.settle (49.0, true);

    // The pan moves from the left section's value to the right one's:
    // a quarter, half and three quarters of the way through the 50 ms window.
    rig.at (50.0125, true);
    rig.drain();
    EXPECT_NEAR (rig.value ("ch4_pan"), -30.0f, 1.0f);

    rig.at (50.025, true);
    rig.drain();
    EXPECT_NEAR (rig.value ("ch4_pan"), 0.0f, 1.0f);

    rig.at (50.0375, true);
    rig.drain();
    EXPECT_NEAR (rig.value ("ch4_pan"), 30.0f, 1.0f);

    // The first block after the window lands exactly on the new value.
    rig.at (50.06, true);
    rig.drain();
    EXPECT_FLOAT_EQ (rig.value ("ch4_pan"), 60.0f);

    // Later blocks of the same section leave the user's value alone.
    rig.set ("ch4_pan", 10.0f);
    rig.settle (50.2, true);
    EXPECT_FLOAT_EQ (rig.value ("ch4_pan"), 10.0f);
}

TEST (SectionRecall, SectionScopedRecordingLimitsTheRangeToTheCurrentSection)
{
    SectionRig rig ({}, {});
    rig.arrangement().setCurrentSection (1);
    rig.arrangement().sectionScopedRecord.store (true);
    rig.at (10.0, true);
    EXPECT_TRUE (rig.store().punchEnabled.load());
    EXPECT_DOUBLE_EQ (rig.store().punchStart.load(), 50.0);
    EXPECT_DOUBLE_EQ (rig.store().punchEnd.load(), 100.0);

    rig.arrangement().sectionScopedRecord.store (false);
    rig.at (10.0, true);
    EXPECT_FALSE (rig.store().punchEnabled.load());
}

TEST (SectionRecall, StoppedOutsideTheSelectedSectionAutomationDoesNotMoveIt)
{
    SectionRig rig ({ { "ch2_fader", -5.0f } }, {});
    const int pass = rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (pass, "ch2_fader", { { 0.0, -30.0f }, { 100.0, -30.0f } }, { 0.0 });

    ConsoleProbe::selectedSectionIndex (rig.console()).store (1);
    rig.set ("ch2_fader", -5.0f);
    rig.at (20.0, false);
    EXPECT_FALSE (ConsoleProbe::overrideActive (rig.console())[2]);
    rig.drain();
    EXPECT_FLOAT_EQ (rig.value ("ch2_fader"), -5.0f);

    ConsoleProbe::selectedSectionIndex (rig.console()).store (-1);
    rig.at (20.5, false);
    rig.drain();
    EXPECT_FLOAT_EQ (rig.value ("ch2_fader"), -30.0f);
}

TEST (SectionRecall, NonFiniteStoredValuesNeverReachAParameter)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    SectionRig rig ({ { "ch1_fader", nan }, { "ch2_fader", std::numeric_limits<float>::infinity() } },
                    { { "ch1_fader", nan }, { "ch2_fader", -3.0f } });
    rig.set ("ch1_fader", 1.0f);
    rig.settle (60.0, true);
    EXPECT_FLOAT_EQ (rig.value ("ch1_fader"), 1.0f);
    EXPECT_FLOAT_EQ (rig.value ("ch2_fader"), -3.0f);
    EXPECT_FALSE (rig.arrangement().getSnapshotValue (1, "ch1_fader").has_value());
    EXPECT_EQ (rig.arrangement().getBaseValues().count ("ch1_fader"), 0u);
}

TEST (SectionRecallHandOver, TheAudioSideAlwaysSeesWholeTablesInPublishOrder)
{
    SectionRecallHandOver handOver;
    EXPECT_EQ (handOver.acquire(), nullptr);

    std::atomic<bool> done { false };
    std::atomic<int> lastSeen { -1 };
    std::atomic<bool> outOfOrder { false };

    std::thread audio ([&]
    {
        while (! done.load())
        {
            if (auto* tables = handOver.acquire())
            {
                // Every table carries its revision in each of its values.
                const int seen = tables->revision;

                for (auto v : tables->baseValues)
                    if ((int) v != seen)
                        outOfOrder = true;

                if (seen < lastSeen.load())
                    outOfOrder = true;

                lastSeen = seen;
            }
        }
    });

    for (int revision = 0; revision < 2000; ++revision)
    {
        auto tables = std::make_unique<SectionRecallTables>();
        tables->revision = revision;
        tables->baseValues.assign (64, (float) revision);
        handOver.publish (std::move (tables));

        if (revision % 7 == 0)
            handOver.collect();
    }

    while (lastSeen.load() != 1999)
    {
        handOver.collect();
        std::this_thread::yield();
    }

    done = true;
    audio.join();
    EXPECT_FALSE (outOfOrder.load());
}
