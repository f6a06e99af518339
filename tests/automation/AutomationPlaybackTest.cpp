#include "support/AllocationCounter.h"
#include "support/AutomationTestRig.h"
#include "support/FakePluginInstance.h"
#include "support/MessageLoop.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

/*  Playback in the block: automated faders, pans and sends are heard in the
    very block through the override table; every automated value reaches its
    parameter through the update queue; ended automation restores the value
    from before the pass once.
*/

namespace
{
    juce::String channelId (int c, const char* key) { return "ch" + juce::String (c) + "_" + key; }
}

class AutomationPlaybackTest : public ::testing::Test
{
protected:
    AutomationTestRig rig;
    ConsoleProcessor& engine = rig.console();

    int pending() { return engine.getParameterQueue().getNumPending(); }
};

TEST_F (AutomationPlaybackTest, AutomatedFaderIsHeardInTheSameBlockAndReachesTheParameterThroughTheQueue)
{
    rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (0, "ch3_fader", { { 0.0, -20.0f }, { 10.0, -20.0f } }, { 0.0 });

    rig.at (1.0, true, 3);

    // The strip read -20 dB this block while the parameter still says 0 dB.
    EXPECT_TRUE (ConsoleProbe::overridesInUse (engine));
    EXPECT_TRUE (ConsoleProbe::overrideActive (engine)[3]);
    EXPECT_EQ (ConsoleProbe::overrideValues (engine)[3], -20.0f);
    EXPECT_EQ (engine.readOverridableValue (OverrideTable::channelFader, 3), -20.0f);
    EXPECT_EQ (rig.value ("ch3_fader"), 0.0f);
    EXPECT_EQ (pending(), 1);

    // Heard: with the queue never applied, the strip's level settles 20 dB
    // below an untouched twin that runs the same tone.
    AutomationTestRig twin;

    for (int i = 0; i < 100; ++i)
    {
        rig.at (1.0 + i * 0.01, true, 3);
        twin.at (1.0 + i * 0.01, true, 3);
    }

    EXPECT_NEAR (engine.getMeterSnapshot().channelPeakL[3] - twin.console().getMeterSnapshot().channelPeakL[3], -20.0f, 0.1f);
    EXPECT_EQ (rig.value ("ch3_fader"), 0.0f);

    // The editor applies the queue: the parameter follows, and then nothing
    // more is queued, since it already holds the automated value.
    rig.drain();
    EXPECT_NEAR (rig.value ("ch3_fader"), -20.0f, 1e-4f);
    rig.at (2.0, true, 3);
    EXPECT_EQ (pending(), 0);

    // The override table never carries over: with the pass off, the strip
    // reads the parameter again.
    rig.store().setPassMode (0, 0);
    rig.at (2.1, true, 3);
    EXPECT_FALSE (ConsoleProbe::overrideActive (engine)[3]);
    EXPECT_FALSE (ConsoleProbe::overridesInUse (engine));
}

TEST_F (AutomationPlaybackTest, AValueThatWouldLeaveTheParameterOnItsStepIsNotQueued)
{
    // The pan moves in whole steps: only a value that lands on another step
    // is queued; the table takes the value itself either way.
    rig.set ("ch1_pan", 10.0f);
    rig.addPass (AutomationPassMode::AutoOn);

    struct Row { float automated; int queued; };
    for (const auto row : { Row { 10.00005f, 0 }, Row { 10.0f, 0 }, Row { 10.4f, 0 }, Row { 10.6f, 1 }, Row { 9.4f, 1 } })
    {
        rig.writeLane (0, "ch1_pan", { { 0.0, row.automated }, { 5.0, row.automated } }, { 0.0 });
        engine.getParameterQueue().discardPending();
        engine.getParameterQueue().drain();
        rig.at (1.0);
        EXPECT_EQ (pending(), row.queued) << row.automated;
        EXPECT_TRUE (ConsoleProbe::overrideActive (engine)[43 + 1]);
        EXPECT_EQ (ConsoleProbe::overrideValues (engine)[43 + 1], row.automated);
    }
}

TEST_F (AutomationPlaybackTest, AValueBetweenAParametersStepsIsQueuedOnceNotEveryBlock)
{
    // Pans move in whole steps and switches are on or off: the parameter
    // lands on the step, and the automated value that led there must not
    // be queued again in every later block.
    rig.set ("ch1_pan", 10.0f);
    rig.addPass (AutomationPassMode::AutoOn);

    struct Row { const char* id; float automated; int queuedFirst; float landed; };
    for (const auto row : { Row { "ch1_pan", 10.4f, 0, 10.0f }, Row { "ch1_pan", 12.6f, 1, 13.0f },
                            Row { "ch2_mute", 0.7f, 1, 1.0f }, Row { "ch3_preampMode", 1.8f, 1, 2.0f } })
    {
        rig.writeLane (0, row.id, { { 0.0, row.automated }, { 5.0, row.automated } }, { 0.0 });
        engine.getParameterQueue().discardPending();
        rig.at (1.0);
        EXPECT_EQ (pending(), row.queuedFirst) << row.id << " " << row.automated;

        rig.drain();
        EXPECT_EQ (rig.value (row.id), row.landed) << row.id;

        for (int block = 0; block < 5; ++block)
            rig.at (1.1 + 0.1 * block);

        EXPECT_EQ (pending(), 0) << row.id << " " << row.automated;
    }

    // The pan is heard at the automated value itself, between the steps.
    EXPECT_EQ (ConsoleProbe::overrideValues (engine)[43 + 1], 12.6f);
}

TEST_F (AutomationPlaybackTest, EndedAutomationRestoresThePrePassValueOnceEvenWhenStopped)
{
    rig.set ("ch0_fader", -6.0f);
    rig.store().setChannelArmed (0, true);
    rig.addPass (AutomationPassMode::Recording);

    // Record a move from -6 dB down to -30 dB.
    rig.recordMove ("ch0_fader", 1.0, 1.1, -30.0f);
    rig.store().setPassMode (0, 1);
    rig.at (2.0);
    rig.drain();
    ASSERT_NEAR (rig.value ("ch0_fader"), -30.0f, 1e-4f);

    // Clearing the pass while stopped: the fader goes back to -6 dB once.
    rig.store().clearPass (0);
    rig.at (2.0, false);
    EXPECT_GE (pending(), 1);
    rig.drain();
    EXPECT_NEAR (rig.value ("ch0_fader"), -6.0f, 1e-4f);

    for (int i = 0; i < 5; ++i)
        rig.at (2.0 + i, i % 2 == 0);

    EXPECT_EQ (pending(), 0);
    EXPECT_FALSE (rig.store().isParameterAutomated ("ch0_fader"));
}

TEST_F (AutomationPlaybackTest, SwitchingAPassOffLeavesTheParameterWhereAutomationPutIt)
{
    rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (0, "ch2_aux1", { { 0.0, -12.0f }, { 5.0, -12.0f } }, { 0.0 });
    rig.at (1.0);
    rig.drain();
    ASSERT_NEAR (rig.value ("ch2_aux1"), -12.0f, 1e-4f);

    rig.store().setPassMode (0, 0);

    for (int i = 0; i < 3; ++i)
        rig.at (1.5 + i);

    EXPECT_EQ (pending(), 0);
    EXPECT_NEAR (rig.value ("ch2_aux1"), -12.0f, 1e-4f);
}

TEST_F (AutomationPlaybackTest, EveryRestoreIsRetiredHoweverManyEndInOneBlock)
{
    // 96 automated controls end together: each must return once and then
    // stop counting as automated.
    rig.addPass (AutomationPassMode::AutoOn);
    juce::StringArray ids;

    for (int c = 0; c < 32; ++c)
        for (const char* key : { "fader", "pan", "aux2" })
            ids.add (channelId (c, key));

    {
        juce::XmlElement state ("STATE");
        rig.store().writeToXml (state);
        auto* pass = state.getChildByName ("AUTOMATION")->getChildByName ("AUTOPASS_0");

        for (const auto& id : ids)
        {
            auto* lane = pass->createNewChildElement ("LANE");
            lane->setAttribute ("paramId", id);
            lane->setAttribute ("times", "0.000000,5.000000");
            lane->setAttribute ("values", "-9.0000,-9.0000");
            lane->setAttribute ("moveStarts", "0.000000");
            lane->setAttribute ("prePassValue", "-3.0");
        }

        rig.store().loadFromXml (state.getChildByName ("AUTOMATION"));
    }

    rig.at (1.0);
    rig.drain();
    rig.store().clearPass (0);

    rig.at (1.1);
    rig.drain();
    rig.at (1.2);
    rig.drain();

    for (const auto& id : ids)
    {
        EXPECT_NEAR (rig.value (id), -3.0f, 1e-4f) << id;
        EXPECT_FALSE (rig.store().isParameterAutomated (id)) << id;
        EXPECT_FALSE (rig.store().hasRestoreValue (id)) << id;
    }

    EXPECT_TRUE (ConsoleProbe::automationValues (engine).empty());
}

TEST_F (AutomationPlaybackTest, AFullQueueNeverLosesTheLastValueOfAParameter)
{
    // 96 moving controls and an editor that stops draining: the queue fills.
    rig.addPass (AutomationPassMode::AutoOn);
    juce::XmlElement state ("STATE");
    rig.store().writeToXml (state);
    auto* pass = state.getChildByName ("AUTOMATION")->getChildByName ("AUTOPASS_0");

    for (int c = 0; c < 32; ++c)
    {
        for (const char* key : { "fader", "pan", "aux1" })
        {
            auto* lane = pass->createNewChildElement ("LANE");
            lane->setAttribute ("paramId", channelId (c, key));
            lane->setAttribute ("times", "0.000000,2.000000");
            lane->setAttribute ("values", "-40.0000," + juce::String (-1.0f - (float) (c % 8), 4));
            lane->setAttribute ("moveStarts", "0.000000");
        }
    }

    rig.store().loadFromXml (state.getChildByName ("AUTOMATION"));

    for (int i = 0; i <= 20; ++i)
        rig.at (i * 0.1);

    EXPECT_EQ (pending(), ParameterUpdateQueue::capacity - 1);

    // The editor comes back: every control ends at its final value.
    for (int i = 0; i < 10 && (pending() > 0 || engine.getParameterQueue().getNumKept() > 0); ++i)
    {
        rig.drain();
        rig.at (2.5);
    }

    rig.drain();

    for (int c = 0; c < 32; ++c)
        for (const char* key : { "fader", "pan", "aux1" })
            EXPECT_NEAR (rig.value (channelId (c, key)), -1.0f - (float) (c % 8), 1e-3f) << channelId (c, key);
}

TEST_F (AutomationPlaybackTest, LocatingWhileStoppedMovesControlsButOverridesNeedPlayback)
{
    rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (0, "master_trim", { { 0.0, -2.0f }, { 10.0, -12.0f } }, { 0.0 });

    rig.at (5.0, false);
    EXPECT_FALSE (ConsoleProbe::overridesInUse (engine));
    EXPECT_EQ (pending(), 1);
    rig.drain();
    EXPECT_NEAR (rig.value ("master_trim"), -7.0f, 1e-4f);

    // The value the audio takes right now, for a stage priming its smoother.
    EXPECT_NEAR (engine.getAutomatedParameterValue ("master_trim"), -7.0f, 1e-4f);
    rig.at (6.0, true);
    EXPECT_NEAR (engine.getAutomatedParameterValue ("master_trim"), -8.0f, 1e-4f);
    EXPECT_EQ (engine.getAutomatedParameterValue ("ch0_fader"), 0.0f);
}

TEST_F (AutomationPlaybackTest, AHostedPluginFollowsItsLaneAndTakesItsRestoreValueWhileStopped)
{
    struct Case { InsertLocationType kind; int strip; const char* laneId; };
    const Case cases[] {
        { InsertLocationType::channel, 2, "ch2_ins1_p0" },
        { InsertLocationType::bus, 5, "bus5_ins1_p0" },
        { InsertLocationType::auxReturn, 1, "aux2_ins1_p0" },
        { InsertLocationType::master, 0, "master_ins1_p0" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.laneId);
        FakePluginInstance::Log log;   // outlives the engine that releases the instance
        AutomationTestRig fresh;
        auto& console = fresh.console();
        auto& slot = *console.getInsertSlot (c.kind, c.strip, 1);
        slot.instance = std::make_unique<FakePluginInstance> (log);
        auto* gain = slot.instance->getParameters()[0];

        fresh.addPass (AutomationPassMode::AutoOn);
        fresh.writeLane (0, c.laneId, { { 0.0, 0.2f }, { 1.0, 0.2f }, { 2.0, 0.9f }, { 10.0, 0.9f } }, { 0.0 });

        // Stopped, the play head placed in the lane: the plug-in follows.
        fresh.at (5.0, false);
        EXPECT_FALSE (ConsoleProbe::overridesInUse (console));
        fresh.drain();
        EXPECT_NEAR (gain->getValue(), 0.9f, 1e-4f);

        fresh.at (1.0, false);
        fresh.drain();
        EXPECT_NEAR (gain->getValue(), 0.2f, 1e-4f);

        // Clear Automation while stopped: the value from before the pass comes back at once.
        fresh.at (5.0, false);
        fresh.drain();
        ASSERT_NEAR (gain->getValue(), 0.9f, 1e-4f);
        fresh.store().deleteMovesAndRestore (juce::String (c.laneId).upToLastOccurrenceOf ("_", true, false));
        fresh.at (5.0, false);
        fresh.drain();
        EXPECT_NEAR (gain->getValue(), 0.2f, 1e-4f);

        slot.reset();
    }
}

TEST_F (AutomationPlaybackTest, TapeReturnPansStayWithTheTapeWhileChannelsRunToTape)
{
    rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (0, "ch20_pan", { { 0.0, 50.0f }, { 10.0, 50.0f } }, { 0.0 });
    rig.writeLane (0, "ch4_pan", { { 0.0, 50.0f }, { 10.0, 50.0f } }, { 0.0 });
    engine.getConsoleModel().tapeSystem.enabled = true;
    engine.getConsoleModel().tapeSystem.routingMode = tapeRoutingChannels;

    rig.at (1.0);
    EXPECT_FALSE (ConsoleProbe::overrideActive (engine)[43 + 20]);
    EXPECT_TRUE (ConsoleProbe::overrideActive (engine)[43 + 4]);
    EXPECT_EQ (pending(), 1);
}

TEST_F (AutomationPlaybackTest, BlocksAllocateNothingWhileAutomationPlaysAndRecords)
{
    rig.store().setChannelArmed (0, true);
    rig.addPass (AutomationPassMode::AutoOn);
    rig.addPass (AutomationPassMode::Recording);

    for (int c = 1; c < 8; ++c)
        rig.writeLane (0, channelId (c, "fader"), { { 0.0, -10.0f }, { 10.0, -20.0f } }, { 0.0 });

    rig.at (1.0);
    rig.touch ("ch0_fader");

    std::size_t allocations = 0;

    for (int i = 0; i < 20; ++i)
    {
        {
            const ScopedAllocationCounter counter;
            rig.at (1.0 + i * 0.05);
            allocations += counter.count();
        }

        rig.move ("ch0_fader", -1.0f - (float) i);   // a new view of the store for every write
        rig.drain();
    }

    rig.release ("ch0_fader");
    EXPECT_EQ (allocations, 0u);
    EXPECT_GE (rig.lane (1, "ch0_fader").points.size(), 20u);
}

TEST_F (AutomationPlaybackTest, EditsOnTheMessageThreadAndBlocksOnTheAudioThreadRunSideBySide)
{
    // The block never waits for the store and reads only whole views of it;
    // the message thread records, edits, clears and reloads meanwhile.
    rig.store().setChannelArmed (0, true);
    rig.addPass (AutomationPassMode::AutoOn);
    rig.addPass (AutomationPassMode::Recording);

    for (int c = 1; c < 16; ++c)
        rig.writeLane (0, channelId (c, "fader"), { { 0.0, -10.0f }, { 20.0, -20.0f } }, { 0.0 });

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    engine.getTransport().playing = true;

    std::thread audio ([this, &stop, &blocks]
    {
        juce::AudioBuffer<float> buffer (8, AutomationTestRig::blockSize);
        juce::MidiBuffer midi;

        while (! stop.load())
        {
            engine.getTransport().position = std::fmod (engine.getTransport().position.load() + 0.01, 20.0);
            buffer.clear();
            engine.processBlock (buffer, midi);
            ++blocks;
        }
    });

    auto& store = rig.store();

    for (int i = 0; i < 200; ++i)
    {
        store.beginTouch ("ch0_fader");
        rig.move ("ch0_fader", -1.0f - (float) (i % 30));
        store.endTouch ("ch0_fader");
        rig.drain();

        if (i % 40 == 20)
            store.clearPass (1);

        if (i % 50 == 49)
        {
            juce::XmlElement state ("STATE");
            store.writeToXml (state);
            store.loadFromXml (state.getChildByName ("AUTOMATION"));
        }

        float v = 0.0f;
        const juce::ScopedLock sl (store.mutex);   // as the section recall asks
        store.automatedValueAt ("ch1_fader", 5.0, v);
    }

    MessageLoop::runUntil ([&blocks] { return blocks.load() > 200; }, 5000);
    stop = true;
    audio.join();
    rig.drain();

    EXPECT_GT (blocks.load(), 200);
    EXPECT_EQ (store.getNumPasses(), 2);

    for (int c = 1; c < 16; ++c)
        EXPECT_TRUE (std::isfinite (rig.value (channelId (c, "fader"))));
}

/*  However many passes hold moves of one control, playback answers what
    the precedence rule says over all of them: inside a move the newest
    pass's value, outside every move the end value of the latest move that
    finished (the newer pass on a tie). Checked against the rule asked of
    each lane in turn, for a few passes and for hundreds, at random times
    and exactly where moves start and end. */
TEST_F (AutomationPlaybackTest, ManyPassesOfOneControlAnswerAsTheRuleOverEveryPassSays)
{
    const juce::String id = "ch3_fader";

    for (const int numPasses : { 3, 40, 400 })
    {
        AutomationTestRig many;
        juce::Random random (numPasses);
        auto xml = std::make_unique<juce::XmlElement> ("AUTOMATION");
        xml->setAttribute ("numPasses", numPasses);
        std::vector<double> interesting;

        for (int p = 0; p < numPasses; ++p)
        {
            auto* pass = xml->createNewChildElement ("AUTOPASS_" + juce::String (p));
            pass->setAttribute ("name", "Pass " + juce::String (p + 1));
            pass->setAttribute ("mode", random.nextInt (5) == 0 ? 0 : 1);

            // One to three moves of a few points each, somewhere in a minute;
            // now and then a lane without move starts.
            juce::StringArray times, values, starts;
            double t = random.nextDouble() * 50.0;

            for (int m = 1 + random.nextInt (3); --m >= 0;)
            {
                starts.add (juce::String (t, 6));
                interesting.push_back (t);

                for (int k = 1 + random.nextInt (4); --k >= 0; t += 0.05 + random.nextDouble() * 2.0)
                {
                    times.add (juce::String (t, 6));
                    values.add (juce::String (-40.0 + random.nextDouble() * 40.0, 6));
                }

                interesting.push_back (times[times.size() - 1].getDoubleValue());
                t += random.nextDouble() * 3.0;
            }

            auto* lane = pass->createNewChildElement ("LANE");
            lane->setAttribute ("paramId", id);
            lane->setAttribute ("stepMode", "0");
            lane->setAttribute ("times", times.joinIntoString (","));
            lane->setAttribute ("values", values.joinIntoString (","));
            lane->setAttribute ("moveStarts", random.nextInt (6) == 0 ? juce::String() : starts.joinIntoString (","));
        }

        many.store().loadFromXml (xml.get());
        many.at (0.0, false);   // the block takes the store's new view

        const auto passes = many.store().copyPasses();
        ASSERT_EQ ((int) passes.size(), numPasses);

        // The rule, asked of each active lane in turn, newest pass first.
        const auto byTheRule = [&] (double t, float& out)
        {
            for (auto p = passes.rbegin(); p != passes.rend(); ++p)
                if (const auto* lane = p->findLaneWithPoints (id); lane != nullptr && p->isActive() && lane->isInsideMove (t))
                    return lane->valueAt (t, out);

            bool found = false;
            double bestEnd = 0.0;

            for (auto p = passes.rbegin(); p != passes.rend(); ++p)
            {
                double end = 0.0;
                float value = 0.0f;

                if (const auto* lane = p->findLaneWithPoints (id); lane != nullptr && p->isActive()
                                                                    && lane->lastFinishedMoveBefore (t, end, value)
                                                                    && (! found || end > bestEnd))
                {
                    found = true;
                    bestEnd = end;
                    out = value;
                }
            }

            return found;
        };

        std::vector<double> times;

        for (int i = 0; i < 3000; ++i)
            times.push_back (-1.0 + random.nextDouble() * 70.0);

        for (const double t : interesting)
            for (const double near : { t, std::nextafter (t, 1e9), std::nextafter (t, -1e9) })
                times.push_back (near);

        for (const double t : times)
        {
            float got = 12345.0f, want = 12345.0f;
            const bool gotAny = many.store().automatedValueAt (id, t, got);
            const bool wantAny = byTheRule (t, want);

            ASSERT_EQ (gotAny, wantAny) << numPasses << " passes, at " << t;

            if (wantAny)
            {
                ASSERT_EQ (got, want) << numPasses << " passes, at " << t;
            }
        }
    }
}

TEST_F (AutomationPlaybackTest, ThousandsOfPassesOnOneFaderPlayTheNewestWithoutAllocatingInTheBlock)
{
    // Every pass rides the same fader over the same stretch, each to its own
    // level: the newest pass wins inside the move and after it.
    constexpr int numPasses = 6000;
    auto automation = std::make_unique<juce::XmlElement> ("AUTOMATION");
    automation->setAttribute ("numPasses", numPasses);
    juce::Array<juce::XmlElement*> children;

    for (int p = 0; p < numPasses; ++p)
    {
        auto* pass = new juce::XmlElement ("AUTOPASS_" + juce::String (p));
        pass->setAttribute ("mode", (int) AutomationPassMode::AutoOn);
        auto* lane = pass->createNewChildElement ("LANE");
        lane->setAttribute ("paramId", "ch0_fader");
        lane->setAttribute ("times", "1.0,2.0,3.0");
        lane->setAttribute ("values", "-30.0," + juce::String (-1.0 - (p % 20)) + ",-12.0");
        lane->setAttribute ("moveStarts", "1.0");
        children.add (pass);
    }

    for (int i = children.size(); --i >= 0;)
        automation->prependChildElement (children[i]);

    // The section recall asks about every automated id in each block it runs.
    engine.setStandaloneHost (true);
    engine.getTransport().sessionLength.store (100.0);
    engine.getArrangementModel().resetToFullSong();
    rig.store().loadFromXml (automation.get());

    const float newest = -1.0f - (float) ((numPasses - 1) % 20);
    const struct { double time; bool playing; float fader; } cases[] = {
        { 2.0, false, newest },   // stopped inside the move: the section recall places it
        { 2.0, true, newest },
        { 1.5, true, -30.0f + 0.5f * (newest + 30.0f) },
        { 3.0, true, -12.0f },    // the move's last point
        { 7.0, true, -12.0f },    // held after the move
    };

    for (const auto& c : cases)
    {
        std::size_t allocations = 0;
        {
            const ScopedAllocationCounter counter;
            rig.at (c.time - 0.25, c.playing);   // a block that locates first
            allocations = counter.count();
        }

        rig.drain();
        {
            const ScopedAllocationCounter counter;
            rig.at (c.time, c.playing);
            allocations += counter.count();
        }

        rig.drain();
        EXPECT_EQ (allocations, 0u) << "at " << c.time;
        EXPECT_NEAR (rig.value ("ch0_fader"), c.fader, 1e-4f) << "at " << c.time << (c.playing ? " playing" : " stopped");
    }
}

namespace
{
    /** Blocks at the times a case plays, each checked against questions
        asked at its time alone. */
    struct Script
    {
        static constexpr double blockSeconds = AutomationTestRig::blockSize / AutomationTestRig::rate;
        AutomationTestRig& rig;
        int blocksChecked = 0;

        void block (double t, AutomationManager::Player player = AutomationManager::Player::live)
        {
            auto& transport = rig.console().getTransport();
            transport.position.store (t);
            transport.playing.store (true);
            auto& store = rig.store();
            store.syncForBlock (&transport);
            int listed = 0;

            for (const auto& result : store.evaluateAll (player))
            {
                float alone = 12345.0f;
                ASSERT_TRUE (store.automatedValueAt (*result.id, t, alone)) << *result.id << " at " << t;
                ASSERT_EQ (result.value, alone) << *result.id << " at " << t;
                ++listed;
            }

            int answered = 0;

            for (const char* id : { "ch0_fader", "ch1_mute", "ch2_pan" })
                if (float v = 0.0f; store.automatedValueAt (id, t, v))
                    ++answered;

            ASSERT_EQ (listed, answered) << "at " << t;
            ++blocksChecked;
        }

        void play (double from, double to, double step = blockSeconds, AutomationManager::Player player = AutomationManager::Player::live)
        {
            for (double t = from; t < to && ! ::testing::Test::HasFatalFailure(); t += step)
                block (t, player);
        }
    };
}

TEST_F (AutomationPlaybackTest, BlocksPlayedInAnyOrderGiveTheValuesASearchFromScratchGives)
{
    // Each block goes on from where the lanes answered the block before:
    // whatever the play head does in between, every value is the one a
    // question at that time alone gives, to the bit.
    using Player = AutomationManager::Player;

    const auto points = [] (double from, double to, double every, float level)
    {
        std::vector<AutomationPoint> result;

        for (int k = 0; from + k * every <= to + 1e-9; ++k)
            result.push_back ({ from + k * every, level + (float) std::sin (0.7 * k) * 6.0f });

        return result;
    };

    const struct
    {
        const char* name;
        std::function<void (Script&)> play;
    } cases[] = {
        { "forwards block by block", [] (Script& s) { s.play (-0.5, 11.0); } },
        { "forwards in strides longer than a few points", [] (Script& s) { s.play (0.0, 21.0, 0.37); } },
        { "jumps back", [] (Script& s)
          {
              s.play (2.0, 4.0);
              s.play (1.0, 3.0);
              s.play (7.5, 8.5);
              s.play (0.0, 0.2);
              s.play (12.0, 12.2);
          } },
        { "a loop wrapping over the newer pass's move", [] (Script& s)
          {
              for (int wrap = 0; wrap < 4; ++wrap)
                  s.play (6.0, 9.5);
          } },
        { "on every point and either side of it", [] (Script& s)
          {
              for (int k = 0; k <= 400; ++k)
                  for (const double t : { std::nextafter (k * 0.05, -1.0), k * 0.05, std::nextafter (k * 0.05, 99.0) })
                      s.block (t);
          } },
        { "a render from the start between the device's blocks", [] (Script& s)
          {
              for (int k = 0; k < 1000; ++k)
              {
                  s.block (10.0 + k * Script::blockSeconds, Player::live);
                  s.block (k * Script::blockSeconds, Player::render);
              }
          } },
        { "lanes edited while playing", [] (Script& s)
          {
              s.play (0.0, 7.5);
              s.rig.writeLane (1, "ch0_fader", { { 7.0, -3.0f }, { 7.6, 1.0f }, { 8.4, -20.0f } }, { 7.0 });
              s.play (7.5, 8.5);
              s.rig.store().setPassMode (1, (int) AutomationPassMode::Off);
              s.play (8.5, 9.0);
              s.rig.store().setPassMode (1, (int) AutomationPassMode::AutoOn);
              s.play (9.0, 11.0);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AutomationTestRig fresh;

        // The older pass rides the fader through 20 s in four moves, steps a
        // mute and holds a pan; the newer one takes the fader over in a move
        // of its own from 7 to 9 s.
        fresh.addPass (AutomationPassMode::AutoOn);
        fresh.addPass (AutomationPassMode::AutoOn);
        fresh.writeLane (0, "ch0_fader", points (0.0, 20.0, 0.05, -10.0f), { 0.0, 5.0, 10.0, 15.0 });
        fresh.writeLane (0, "ch1_mute", { { 1.0, 0.0f }, { 3.0, 1.0f }, { 3.5, 0.0f }, { 9.0, 1.0f } });
        fresh.writeLane (0, "ch2_pan", { { 0.5, -0.5f }, { 18.0, 0.5f } });
        fresh.writeLane (1, "ch0_fader", points (7.0, 9.0, 0.1, -20.0f), { 7.0 });

        Script script { fresh };
        c.play (script);

        ASSERT_FALSE (HasFatalFailure());
        EXPECT_GT (script.blocksChecked, 0);
    }
}
