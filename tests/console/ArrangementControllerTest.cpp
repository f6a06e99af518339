#include "console/ArrangementController.h"
#include "console/ConsoleStateText.h"
#include "support/AutomationTestRig.h"
#include "support/EngineAudioThread.h"
#include "support/HeldRender.h"
#include "support/Polling.h"
#include "support/TestEnvironment.h"
#include "support/TestPlugins.h"
#include "support/ConsoleProbe.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

/*  The editor's arrangement work on a real engine without a window: the base
    mix and its hash, the modified marks, section select, store, clear, the
    loop range, and stored console-state texts following the insert slots.
*/

namespace
{
    constexpr double sessionSeconds = 100.0;

    struct ControllerRig : AutomationTestRig
    {
        ControllerRig()
        {
            console().setStandaloneHost (true);
            console().getTransport().sessionLength.store (sessionSeconds);
            arrangement().resetToFullSong();
        }

        ArrangementModel& arrangement() { return console().getArrangementModel(); }

        size_t events (uint16_t code) { return EngineTestHelpers::eventsWithCode (console(), code).size(); }

        /** Two sections split at 50 s; section 1 stored with the given fader. */
        void twoSectionsWithSecondStored (float fader)
        {
            arrangement().addDivider (0.5);
            arrangement().setCurrentSection (1);
            set ("ch0_fader", fader);
            controller.storeCurrentSection();
        }

        /** Sections split at 50 s, crossfading over 250 ms, each stored
            with its own Ch 7 fader: -7.5 dB before the divider, 6 dB after. */
        void twoSectionsWithTheirOwnCh6Fader()
        {
            arrangement().crossfadeMode = crossfade250ms;
            arrangement().addDivider (0.5);

            for (const auto& [section, fader] : { std::pair { 0, -7.5f }, std::pair { 1, 6.0f } })
            {
                arrangement().setCurrentSection (section);
                controller.selectSection (section);
                set ("ch6_fader", fader);
                controller.storeCurrentSection();
            }

            controller.timerTick();
        }

        ArrangementController controller { console() };
    };
}

TEST (ArrangementController, TheDefaultConsoleHashesToItsKnownValueAndDrivesCountInHundredths)
{
    ControllerRig rig;
    EXPECT_EQ (rig.controller.hashConsoleState(), 0xE3D597BFu);

    auto& machine = rig.console().getTapeDeck();
    machine.setBankTrackDriveDb (0, 0, 0.004f);
    EXPECT_EQ (rig.controller.hashConsoleState(), 0xE3D597BFu);
    machine.setBankTrackDriveDb (0, 0, 0.006f);
    EXPECT_NE (rig.controller.hashConsoleState(), 0xE3D597BFu);
    machine.setBankTrackDriveDb (0, 0, 0.0f);

    // Routing and links are in it; sends are not.
    rig.console().getConsoleModel().channels[5].sends[0].level = -3.0f;
    EXPECT_EQ (rig.controller.hashConsoleState(), 0xE3D597BFu);
    rig.console().getConsoleModel().channels[5].route.setBusMask (2);
    EXPECT_NE (rig.controller.hashConsoleState(), 0xE3D597BFu);
}

TEST (ArrangementController, TheBaseMixTakesTheLiveMixButWhatAutomationOwns)
{
    ControllerRig rig;
    const int pass = rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (pass, "ch1_fader", { { 0.0, -30.0f }, { 10.0, -30.0f } }, { 0.0 });
    rig.writeLane (pass, "ch2_fader", { { 0.0, -30.0f }, { 10.0, -30.0f } }, { 0.0 });

    rig.set ("ch0_fader", -4.0f);
    rig.set ("ch1_fader", -5.0f);
    rig.set ("ch2_fader", -6.0f);
    rig.set ("ch20_pan", 30.0f);
    rig.console().getConsoleModel().tapeSystem.enabled = true;
    rig.console().getConsoleModel().tapeSystem.routingMode = tapeRoutingChannels;

    // The edited control is the user's even though it has lanes.
    rig.controller.commitBaseMix (false, "ch2_fader");
    const auto base = rig.arrangement().getBaseValues();
    EXPECT_EQ (base.at ("ch0_fader"), -4.0f);
    EXPECT_EQ (base.count ("ch1_fader"), 0u);
    EXPECT_EQ (base.at ("ch2_fader"), -6.0f);
    EXPECT_EQ (base.count ("ch20_pan"), 0u) << "a tape-return pan follows its tape source";
    EXPECT_EQ (base.count ("ch0_solo"), 0u);
    EXPECT_EQ (rig.events (BASE_COMMITTED), 1u);
    EXPECT_TRUE (rig.arrangement().isBaseCommitted());
    EXPECT_TRUE (rig.arrangement().getBaseConsoleXml().contains ("<CONSOLE"));
}

TEST (ArrangementController, NoBaseCommitWhileAPassRecordsOrAProgramChangeIsApplied)
{
    ControllerRig rig;
    rig.addPass (AutomationPassMode::Recording);
    rig.console().getTransport().playing.store (true);
    rig.controller.commitBaseMix (true, {});
    EXPECT_EQ (rig.events (BASE_COMMITTED), 0u);
    EXPECT_TRUE (rig.arrangement().getBaseValues().empty());

    rig.console().getTransport().playing.store (false);
    {
        const AutomationApplyingScope applying (rig.store());
        rig.controller.commitBaseMix (true, {});
    }
    EXPECT_EQ (rig.events (BASE_COMMITTED), 0u);

    rig.controller.commitBaseMix (true, {});
    EXPECT_EQ (rig.events (BASE_COMMITTED), 1u);
}

TEST (ArrangementController, AnEditWhileTheAudioHoldsTheLockNeverBecomesTheBaseMix)
{
    ControllerRig rig;
    rig.twoSectionsWithSecondStored (-8.0f);
    rig.controller.recalledSection = -1;
    rig.set ("ch0_fader", 0.0f);
    rig.controller.commitBaseMix (false, {});    // the base as it stands
    const auto committed = rig.events (BASE_COMMITTED);

    // Playing inside the stored section, the user moves a fader while the
    // audio thread holds the arrangement's lock for a lookup.
    rig.console().getTransport().position.store (75.0);
    rig.console().getTransport().playing.store (true);
    rig.set ("ch0_fader", -8.0f);

    std::promise<void> locked;
    std::thread audio ([&]
    {
        const juce::ScopedLock sl (rig.arrangement().mutex);
        locked.set_value();
        std::this_thread::sleep_for (std::chrono::milliseconds (30));
    });

    locked.get_future().wait();
    rig.controller.commitBaseMix (false, "ch0_fader");
    audio.join();

    EXPECT_EQ (rig.events (BASE_COMMITTED), committed);
    EXPECT_EQ (rig.arrangement().getBaseValues().at ("ch0_fader"), 0.0f);
}

TEST (ArrangementController, ATouchReleasedWhereItStartedDoesNotMarkTheSection)
{
    ControllerRig rig;
    rig.twoSectionsWithSecondStored (-8.0f);
    rig.controller.selectSection (1);
    ASSERT_FALSE (rig.arrangement().isSectionModified (1));

    rig.controller.parameterGesture ("ch0_fader", true);
    rig.set ("ch0_fader", -2.0f);
    rig.set ("ch0_fader", -8.0f);
    rig.controller.parameterGesture ("ch0_fader", false);
    EXPECT_FALSE (rig.arrangement().isSectionModified (1));

    rig.controller.parameterGesture ("ch0_fader", true);
    rig.set ("ch0_fader", -7.9f);
    rig.controller.parameterGesture ("ch0_fader", false);
    EXPECT_TRUE (rig.arrangement().isSectionModified (1));
    EXPECT_EQ (rig.controller.storeButtonState(), 1);

    // A control automation gives a value never marks it.
    rig.arrangement().clearSectionModified (1);
    const int pass = rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (pass, "ch0_pan", { { 0.0, 20.0f }, { 100.0, 20.0f } }, { 0.0 });
    rig.at (0.0, false);    // the audio side takes the new lanes
    rig.set ("ch0_pan", 50.0f);
    rig.controller.checkSectionModified ("ch0_pan");
    EXPECT_FALSE (rig.arrangement().isSectionModified (1));

    // A routing change shows in the hash against the baseline.
    rig.console().getConsoleModel().channels[0].route.setBusMask (1);
    rig.controller.detectChanges();
    EXPECT_TRUE (rig.arrangement().isSectionModified (1));
}

TEST (ArrangementController, StoreAndClearFollowTheirRefusals)
{
    ControllerRig rig;

    // No dividers: nothing stored, nothing logged.
    rig.controller.storeCurrentSection();
    EXPECT_FALSE (rig.arrangement().hasSnapshot (0));
    EXPECT_EQ (rig.events (SNAPSHOT_STORED), 0u);
    EXPECT_EQ (rig.controller.storeButtonState(), 0);

    rig.twoSectionsWithSecondStored (-8.0f);
    EXPECT_EQ (rig.controller.storeButtonState(), 2);
    EXPECT_TRUE (rig.arrangement().getSectionConsoleXml (1).contains ("<CONSOLE"));
    ASSERT_TRUE (rig.arrangement().setSectionLocked (1, true));

    // A locked section is stored over like any other.
    rig.set ("ch0_fader", -3.0f);
    rig.console().getConsoleModel().channels[4].route.setToMaster (false);
    rig.controller.storeCurrentSection();
    EXPECT_EQ (*rig.arrangement().getSnapshotValue (1, "ch0_fader"), -3.0f);
    EXPECT_TRUE (rig.arrangement().getSectionConsoleXml (1).contains ("<CH i=\"4\" rm=\"0\""));

    // ...but not cleared.
    const auto cleared = rig.events (SNAPSHOT_CLEARED);
    rig.controller.clearCurrentSection();
    EXPECT_TRUE (rig.arrangement().hasSnapshot (1));
    EXPECT_EQ (rig.events (SNAPSHOT_CLEARED), cleared);

    ASSERT_TRUE (rig.arrangement().setSectionLocked (1, false));
    rig.arrangement().setBaseValues ({ { "ch0_fader", -12.0f }, { "ch0_solo", 1.0f } });
    rig.set ("ch0_solo", 0.0f);
    rig.controller.clearCurrentSection();
    EXPECT_FALSE (rig.arrangement().hasSnapshot (1));
    EXPECT_EQ (rig.events (SNAPSHOT_CLEARED), cleared + 1);
    EXPECT_FLOAT_EQ (rig.value ("ch0_fader"), -12.0f);
    EXPECT_FLOAT_EQ (rig.value ("ch0_solo"), 0.0f);
    EXPECT_EQ (rig.controller.recalledSection, 1);
}

TEST (ArrangementController, AStoreKeepsTheCommittedBaseMix)
{
    ControllerRig rig;
    rig.arrangement().addDivider (0.5);
    rig.set ("ch0_fader", -1.0f);
    rig.controller.commitBaseMix (false, {});

    // Edits on the way to a store do not become the normal mix.
    rig.set ("ch0_fader", -9.0f);
    rig.arrangement().storeBaseValues (rig.console());
    rig.arrangement().setCurrentSection (1);
    rig.controller.storeCurrentSection();
    EXPECT_EQ (rig.arrangement().getBaseValues().at ("ch0_fader"), -1.0f);
    EXPECT_EQ (*rig.arrangement().getSnapshotValue (1, "ch0_fader"), -9.0f);
    EXPECT_EQ (rig.controller.lastBaseHash, 0u);
}

TEST (ArrangementController, SelectingRecallsTheSectionOrTheBaseAndAutomationKeepsItsOwn)
{
    ControllerRig rig;
    rig.arrangement().addDivider (0.5);
    rig.set ("ch0_fader", -1.0f);
    rig.set ("ch1_fader", -1.0f);

    // Section 1 stored with its own faders and ch3 off the master.
    rig.arrangement().setCurrentSection (1);
    rig.set ("ch0_fader", -10.0f);
    rig.set ("ch1_fader", -11.0f);
    rig.console().getConsoleModel().channels[3].route.setToMaster (false);
    rig.controller.storeCurrentSection();

    // Automation holds ch1 from 60 s on: the middle of section 1 is 75 s.
    const int pass = rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (pass, "ch1_fader", { { 60.0, -40.0f }, { 70.0, -40.0f } }, { 60.0 });
    rig.at (10.0, false);    // the audio side takes the new lanes

    // Leaving section 0 (no snapshot) while stopped saves the live mix as the base.
    rig.console().getConsoleModel().channels[3].route.setToMaster (true);
    rig.set ("ch0_fader", -2.0f);
    rig.set ("ch1_fader", -2.0f);
    rig.controller.recalledSection = 0;
    rig.console().getTransport().position.store (10.0);
    rig.controller.selectSection (1);

    EXPECT_EQ (rig.arrangement().getBaseValues().at ("ch0_fader"), -2.0f);
    EXPECT_TRUE (rig.arrangement().getBaseConsoleXml().contains ("<CH i=\"3\" rm=\"1\""));
    EXPECT_FLOAT_EQ (rig.value ("ch0_fader"), -10.0f);
    EXPECT_FLOAT_EQ (rig.value ("ch1_fader"), -2.0f) << "automation speaks for it at the section's middle";
    EXPECT_FALSE (rig.console().getConsoleModel().channels[3].route.toMaster());
    EXPECT_EQ (ConsoleProbe::selectedSectionIndex (rig.console()).load(), 1);
    EXPECT_EQ (rig.controller.recalledSection, 1);
    EXPECT_TRUE (rig.controller.baselineValid);

    // Back to section 0: the base mix, its routing and nothing for solo.
    rig.set ("ch0_solo", 1.0f);
    rig.controller.selectSection (0);
    EXPECT_FLOAT_EQ (rig.value ("ch0_fader"), -2.0f);
    EXPECT_TRUE (rig.console().getConsoleModel().channels[3].route.toMaster());
    EXPECT_FLOAT_EQ (rig.value ("ch0_solo"), 1.0f);

    // After playing, leaving a base section saves nothing.
    rig.controller.wasPlaying = true;
    rig.set ("ch0_fader", -20.0f);
    rig.controller.selectSection (1);
    EXPECT_EQ (rig.arrangement().getBaseValues().at ("ch0_fader"), -2.0f);
}

TEST (ArrangementController, AClickRecallsForWhereThePlayHeadHasGotToByTheTimeItIsDone)
{
    // A click on a section while playing seeks there, then recalls the
    // section on the message thread. A busy message thread may get to the
    // recall only after the audio thread has played on from the seek into
    // the next section and through its crossfade: the desk must then hold
    // the section the play head is in, not the one clicked.
    ControllerRig rig;
    auto& arrangement = rig.arrangement();
    rig.twoSectionsWithTheirOwnCh6Fader();

    // Playing in section 1, its mix on the desk.
    rig.play (60.0, 61.0);
    rig.drain();
    ASSERT_NEAR (rig.value ("ch6_fader"), 6.0f, 0.01f);

    // The click on section 0: its seek, then blocks from there into section
    // 1 and past its crossfade while the message thread is elsewhere...
    const auto stepSeconds = AutomationTestRig::blockSize / AutomationTestRig::rate;
    rig.play (40.0, 40.2, stepSeconds);
    rig.play (49.9, 50.4, stepSeconds);

    // ...then the recall of the click, and the blocks and ticks after it.
    arrangement.setCurrentSection (0);
    rig.controller.selectSection (0);
    rig.play (50.41, 50.5, stepSeconds);
    rig.drain();
    rig.controller.timerTick();
    rig.play (50.51, 50.6, stepSeconds);
    rig.drain();

    EXPECT_NEAR (rig.value ("ch6_fader"), 6.0f, 0.01f) << "the play head is in section 1";

    // Stopped in section 1, a section selected stays on the desk: the
    // blocks do not recall the play head's section over it.
    rig.at (60.0, false);
    rig.drain();
    rig.controller.selectSection (0);
    rig.at (60.0, false);
    rig.drain();
    EXPECT_NEAR (rig.value ("ch6_fader"), -7.5f, 0.01f);
}

TEST (ArrangementController, AClickWhileTheQueueRunsFullLeavesTheNextSectionsValuesToArrive)
{
    // The message thread stalls while the song plays: the values the blocks
    // decide fill the parameter queue, and the newest of them wait beside it
    // for room. A click on a section then drops those; after it, with the
    // queue running full again, the crossfade into the next section must
    // still reach the desk.
    ControllerRig rig;
    auto& arrangement = rig.arrangement();
    auto& queue = rig.console().getParameterQueue();
    rig.twoSectionsWithTheirOwnCh6Fader();
    rig.play (40.0, 40.5);
    rig.drain();
    ASSERT_NEAR (rig.value ("ch6_fader"), -7.5f, 0.01f);

    // Values of other controls fill the queue while no tick drains it, as
    // a stalled message thread leaves them.
    auto* other = rig.console().getParameterState().getParameter ("ch1_fader");
    const auto fillQueue = [&]
    {
        for (int i = queue.getNumPending(); i < ParameterUpdateQueue::capacity - 1; ++i)
            queue.push (other, (float) (i % 100) / 100.0f);
    };

    const auto stepSeconds = AutomationTestRig::blockSize / AutomationTestRig::rate;
    const auto playThroughTheCrossfade = [&]
    {
        fillQueue();
        rig.play (49.9, 50.4, stepSeconds);
        ASSERT_GT (queue.getNumKept(), 0);
    };

    playThroughTheCrossfade();

    // The tick after the stall, with a click on section 0 in it.
    rig.drain();
    rig.controller.seekToPosition (0.4);
    arrangement.setCurrentSection (0);
    rig.controller.selectSection (0);
    rig.play (40.0, 40.2, stepSeconds);
    rig.drain();
    rig.controller.timerTick();
    ASSERT_NEAR (rig.value ("ch6_fader"), -7.5f, 0.01f);

    // Stalled again on the way into section 1; then the ticks catch up.
    playThroughTheCrossfade();

    for (int tick = 0; tick < 3; ++tick)
    {
        rig.drain();
        rig.controller.timerTick();
        rig.at (50.5 + tick * stepSeconds);
    }

    rig.drain();
    EXPECT_NEAR (rig.value ("ch6_fader"), 6.0f, 0.01f) << "the play head is in section 1";
}

TEST (ArrangementController, LoopRangeSeekAndDividerFollowTheSessionLength)
{
    ControllerRig rig;
    auto& playHead = rig.console().getTransport();
    rig.arrangement().addDivider (0.25);

    struct Case { int mode; int current; double length; bool looping; double start, end; };
    const Case cases[] = {
        { loopCurrentSection, 1, 100.0, true, 25.0, 100.0 },
        { loopCurrentSection, -1, 100.0, true, 0.0, 100.0 },
        { loopCurrentSection, -1, 0.0, false, 0.0, 0.0 },
        { loopWholeSong, 0, 100.0, true, 0.0, 100.0 },
        { loopOff, 0, 100.0, false, 0.0, 0.0 },
        { 7, 0, 100.0, false, 0.0, 0.0 },
    };

    for (const auto& c : cases)
    {
        playHead.sessionLength.store (c.length);
        playHead.looping.store (! c.looping);
        rig.arrangement().setCurrentSection (c.current);
        rig.controller.setArrangementLoopMode (c.mode);
        EXPECT_EQ (playHead.looping.load(), c.looping) << c.mode << " " << c.current;

        if (c.looping)
        {
            EXPECT_DOUBLE_EQ (playHead.loopStart.load(), c.start);
            EXPECT_DOUBLE_EQ (playHead.loopEnd.load(), c.end);
        }
    }

    playHead.sessionLength.store (0.0);
    playHead.position.store (3.0);
    rig.controller.seekToPosition (0.5);
    rig.controller.addDividerAtPlayhead();
    EXPECT_DOUBLE_EQ (playHead.position.load(), 3.0);
    EXPECT_EQ (rig.arrangement().getNumSections(), 2);

    playHead.sessionLength.store (120.0);
    rig.controller.seekToPosition (0.5);
    EXPECT_DOUBLE_EQ (playHead.position.load(), 60.0);
    rig.controller.addDividerAtPlayhead();
    EXPECT_EQ (rig.arrangement().getDividers(), (std::vector<double> { 0.25, 0.5 }));
}

TEST (ArrangementController, TheTimerFollowsTheBaseAndTheSessionLength)
{
    ControllerRig rig;
    rig.arrangement().loopMode = loopWholeSong;
    rig.set ("ch6_fader", -6.0f);
    rig.controller.timerTick();
    EXPECT_EQ (rig.arrangement().getBaseValues().at ("ch6_fader"), -6.0f);
    EXPECT_TRUE (rig.console().getTransport().looping.load());
    EXPECT_DOUBLE_EQ (rig.console().getTransport().loopEnd.load(), sessionSeconds);

    // A user edit on a stored, recalled section marks it.
    rig.twoSectionsWithSecondStored (-8.0f);
    rig.controller.selectSection (1);
    ConsoleProbe::lastUserEditId (rig.console()) = "ch0_fader";
    ConsoleProbe::userEditPending (rig.console()).store (true);
    rig.controller.timerTick();
    EXPECT_TRUE (rig.arrangement().isSectionModified (1));
    EXPECT_FALSE (ConsoleProbe::userEditPending (rig.console()).load());
}

TEST (ArrangementController, TheFollowedBaseMissesNoChangeOfWhatItIsMadeOf)
{
    // The tick reads the base again only when something it is made of
    // changed; each row changes one of them and nothing else.
    ControllerRig rig;
    const auto base = [&rig] (const char* id) { return rig.arrangement().getBaseValues().at (id); };

    rig.set ("ch6_fader", -6.0f);
    rig.controller.timerTick();
    EXPECT_EQ (base ("ch6_fader"), -6.0f);

    // A control moved.
    rig.set ("ch6_fader", -7.0f);
    rig.controller.timerTick();
    EXPECT_EQ (base ("ch6_fader"), -7.0f);

    // The base values replaced behind the tick's back (a session load).
    rig.arrangement().setBaseValues ({ { "ch6_fader", 3.0f } });
    rig.controller.timerTick();
    EXPECT_EQ (base ("ch6_fader"), -7.0f);
    EXPECT_EQ (base ("ch7_fader"), 0.0f);

    // Automation that owned a control goes away: the live value enters.
    const int pass = rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (pass, "ch7_fader", { { 0.0, -30.0f }, { 10.0, -30.0f } }, { 0.0 });
    rig.controller.timerTick();
    rig.set ("ch7_fader", -20.0f);
    rig.controller.timerTick();
    EXPECT_EQ (base ("ch7_fader"), 0.0f);
    rig.writeLane (pass, "ch7_fader", {});
    ASSERT_FALSE (rig.store().isParameterAutomated ("ch7_fader"));
    rig.controller.timerTick();
    EXPECT_EQ (base ("ch7_fader"), -20.0f);

    // The tape returns' pans belong to their sources in channel mode only.
    auto& tape = rig.console().getConsoleModel().tapeSystem;
    tape.enabled = true;
    tape.routingMode = tapeRoutingChannels;
    rig.controller.timerTick();
    rig.set ("ch20_pan", 30.0f);
    rig.controller.timerTick();
    EXPECT_NE (base ("ch20_pan"), 30.0f);
    tape.enabled = false;
    rig.controller.timerTick();
    EXPECT_EQ (base ("ch20_pan"), 30.0f);
}

TEST (ArrangementController, ControlsThatAutomationMovesGiveTheTickNoBaseToRead)
{
    // A pass playing moves its controls between every two ticks. The base
    // mix leaves them out, so their moves change nothing the tick would
    // store: it neither gathers the exclusions nor reads the base again. A
    // control the base takes moving is read into the base without the
    // exclusions gathered again; a change of the automation gathers them.
    ControllerRig rig;
    const int pass = rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (pass, "ch7_fader", { { 0.0, -30.0f }, { 10.0, 0.0f } }, { 0.0 });
    rig.at (0.5);
    rig.drain();
    rig.controller.timerTick();
    ASSERT_EQ (rig.controller.baseExclusions.count ("ch7_fader"), 1u);

    // Gone whenever the tick gathers the exclusions again.
    const juce::String marker = "gathered since";
    rig.controller.baseExclusions.insert (marker);
    const float before = rig.value ("ch7_fader");

    for (int tick = 1; tick <= 10; ++tick)
    {
        rig.at (0.5 + 0.066 * tick);
        rig.drain();
        rig.controller.timerTick();
    }

    EXPECT_GT (rig.value ("ch7_fader"), before + 1.0f);
    EXPECT_EQ (rig.controller.baseExclusions.count (marker), 1u);

    rig.set ("ch6_fader", -6.0f);
    rig.controller.timerTick();
    EXPECT_EQ (rig.controller.baseExclusions.count (marker), 1u);
    EXPECT_EQ (rig.arrangement().getBaseValues().at ("ch6_fader"), -6.0f);

    rig.writeLane (pass, "ch6_fader", { { 0.0, -20.0f }, { 10.0, -20.0f } }, { 0.0 });
    rig.controller.timerTick();
    EXPECT_EQ (rig.controller.baseExclusions.count (marker), 0u);
    EXPECT_EQ (rig.controller.baseExclusions.count ("ch6_fader"), 1u);
}

namespace
{
    /** Two sections: the second stored with the channel off the master,
        the base mix with it on. */
    void storeSectionWithChannelOffTheMaster (ControllerRig& rig, ChannelModel& channel)
    {
        rig.arrangement().addDivider (0.5);
        rig.arrangement().setCurrentSection (1);
        channel.route.setToMaster (false);
        rig.controller.storeCurrentSection();
        channel.route.setToMaster (true);
        rig.controller.commitBaseMix (true, {});
    }
}

TEST (ArrangementController, ThePlayHeadCarriesEachSectionsConsoleStateText)
{
    ControllerRig rig;
    auto& channel = rig.console().getConsoleModel().channels[2];
    auto& playHead = rig.console().getTransport();
    storeSectionWithChannelOffTheMaster (rig, channel);

    // Playing from the base section into the stored one.
    playHead.playing.store (true);
    playHead.position.store (10.0);
    rig.controller.timerTick();
    EXPECT_TRUE (channel.route.toMaster());
    EXPECT_TRUE (rig.controller.wasPlaying);

    playHead.position.store (60.0);
    rig.controller.timerTick();
    EXPECT_FALSE (channel.route.toMaster());
    EXPECT_EQ (rig.controller.playheadSection, 1);
    EXPECT_EQ (rig.controller.baselineHash, rig.controller.hashConsoleState());
    EXPECT_FALSE (rig.arrangement().getBaseConsoleXml().contains ("<CH i=\"2\" rm=\"0\""))
        << "a stored section's text never becomes the base";

    // Stopped, a change to the automation re-applies the recalled section's (here the base) text.
    playHead.playing.store (false);
    rig.addPass (AutomationPassMode::AutoOn);
    rig.controller.timerTick();
    EXPECT_TRUE (channel.route.toMaster());
}

TEST (ArrangementController, SectionTextsFollowThePlayHeadWhileTheAudioRuns)
{
    // Two sections stored with the same routing and links: carrying their
    // texts after the play head, block after block on an audio thread of
    // its own, leaves the fields the blocks read as they are (under
    // ThreadSanitizer: nothing is written under a running block).
    ControllerRig rig;
    auto& model = rig.console().getConsoleModel();
    auto& playHead = rig.console().getTransport();
    model.stereoLink[1] = true;
    model.channels[3].route.setBusMask (5);
    model.buses[2].route.setToMaster (false);
    rig.arrangement().addDivider (0.5);

    for (int s : { 0, 1 })
    {
        rig.arrangement().setCurrentSection (s);
        rig.set ("ch0_fader", s == 0 ? -3.0f : -9.0f);
        rig.controller.storeCurrentSection();
    }

    playHead.playing.store (true);
    std::atomic<bool> audioRuns { true };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, AutomationTestRig::blockSize);
        juce::MidiBuffer midi;

        while (audioRuns.load())
        {
            block.clear();
            rig.console().processBlock (block, midi);
        }
    });

    for (int i = 0; i < 40; ++i)
    {
        playHead.position.store (i % 2 == 0 ? 10.0 : 60.0);
        rig.controller.timerTick();
        EXPECT_EQ (rig.controller.playheadSection, i % 2);
    }

    audioRuns = false;
    audio.join();
    EXPECT_TRUE (model.stereoLink[1]);
    EXPECT_EQ (model.channels[3].route.busMask(), 5);
    EXPECT_FALSE (model.buses[2].route.toMaster());
}

TEST (ArrangementController, SectionsWithTheirOwnRoutesLinksAndSendsAreRecalledWhileTheAudioRuns)
{
    // Two sections whose desks differ in what the blocks read (routes of a
    // channel and a bus, stereo links, a send, the tape send): carried after
    // the play head while an audio thread plays block after block, each
    // recall lands whole (under ThreadSanitizer: every such field the
    // message thread writes is one the block may read at any time).
    ControllerRig rig;
    auto& engine = rig.console();
    auto& playHead = engine.getTransport();
    rig.arrangement().addDivider (0.5);

    const auto routeWord = [] (bool toMaster, int busMask) { return (busMask << 1) | (toMaster ? 1 : 0); };
    struct Desk { int channelRoute, busRoute; bool linked, fullLinked; float sendLevel, tapeSend; };
    const Desk desks[] { { routeWord (true, 0), routeWord (true, 0), false, false, -100.0f, 0.0f },
                         { routeWord (false, 0b100), routeWord (false, 0b1000000), true, true, -6.0f, -3.0f } };

    for (int s : { 0, 1 })
    {
        const auto& desk = desks[s];
        rig.arrangement().setCurrentSection (s);
        engine.routeChannel (3, (desk.channelRoute & 1) != 0, desk.channelRoute >> 1);
        engine.routeBus (2, (desk.busRoute & 1) != 0, desk.busRoute >> 1);
        engine.setStereoLink (2, desk.linked);
        engine.getConsoleModel().stereoFullLink[2] = desk.fullLinked;
        engine.getConsoleModel().channels[3].sends[0].level = desk.sendLevel;
        engine.getConsoleModel().channels[3].sends[0].enabled = s == 1;
        engine.getConsoleModel().channels[3].tapeSendLevel = desk.tapeSend;
        rig.controller.storeCurrentSection();
    }

    playHead.playing.store (true);
    EngineAudioThread audio (engine, AutomationTestRig::blockSize, std::chrono::microseconds (0));

    for (int i = 0; i < 40; ++i)
    {
        const int s = i % 2;
        playHead.position.store (s == 0 ? 10.0 : 60.0);
        rig.controller.timerTick();
        ASSERT_EQ (rig.controller.playheadSection, s);

        const auto& desk = desks[s];
        EXPECT_EQ (engine.channelRouteWord (3), desk.channelRoute);
        EXPECT_EQ (engine.busRouteWord (2), desk.busRoute);
        EXPECT_EQ (engine.isStereoPairLinked (2), desk.linked);
        EXPECT_EQ (engine.isStereoFullLinked (2), desk.fullLinked);
        EXPECT_EQ (engine.getConsoleModel().channels[3].sends[0].level, desk.sendLevel);
        EXPECT_EQ (engine.getConsoleModel().channels[3].tapeSendLevel, desk.tapeSend);
    }

    const auto before = audio.blocks.load();
    EXPECT_TRUE (Polling::waitUntil ([&] { return audio.blocks.load() > before + 2; }, std::chrono::seconds (20)));
}

TEST (ArrangementController, TheTimerLeavesARendersPlayHeadAlone)
{
    // While a render drives the play head on its own thread, the timer
    // neither carries section texts after it nor takes the desk for the base.
    ControllerRig rig;
    auto& channel = rig.console().getConsoleModel().channels[2];
    auto& playHead = rig.console().getTransport();
    storeSectionWithChannelOffTheMaster (rig, channel);

    playHead.playing.store (true);
    playHead.position.store (10.0);
    rig.controller.timerTick();
    ASSERT_EQ (rig.controller.playheadSection, 0);

    {
        // A real render, held in its first block while its play head moves on.
        HeldRender render (rig.console(), TestEnvironment::freshFolder ("arrangement-held-render"));
        ASSERT_TRUE (render.waitUntilHeld());
        const bool routedAsRendered = channel.route.toMaster();

        rig.set ("ch6_fader", -6.0f);
        playHead.position.store (20.0);
        rig.controller.timerTick();
        EXPECT_NE (rig.arrangement().getBaseValues().at ("ch6_fader"), -6.0f);

        playHead.position.store (60.0);
        rig.controller.timerTick();
        EXPECT_EQ (channel.route.toMaster(), routedAsRendered);
        EXPECT_EQ (rig.controller.playheadSection, 0);
    }

    // The render over (the play head back where it found it), the timer
    // follows the play head again.
    ASSERT_FALSE (rig.console().isRendering());
    ASSERT_TRUE (playHead.playing.load());
    playHead.position.store (60.0);
    rig.controller.timerTick();
    EXPECT_FALSE (channel.route.toMaster());
    EXPECT_EQ (rig.controller.playheadSection, 1);
}

/*  Stored texts following the insert slots, with the gain test plug-in. */
class InsertPropagation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! TestPlugins::available())
            GTEST_SKIP() << "VST3 test plug-ins not built in this build";

        TestPlugins::scanFixtures (engine);
        rig.arrangement().addDivider (0.3);
        rig.arrangement().addDivider (0.6);

        // Sections 0 and 2 stored with empty slots; section 1 without a snapshot.
        for (int s : { 0, 2 })
        {
            rig.arrangement().setCurrentSection (s);
            rig.controller.storeCurrentSection();
        }

        rig.arrangement().setBaseConsoleXml (rig.controller.captureConsoleState ({}, {}));
        rig.arrangement().commitBase();
        committedBase = rig.arrangement().getCommittedBaseConsoleXml();
    }

    const juce::XmlElement* slotNode (const juce::String& text)
    {
        documents.push_back (juce::parseXML (text));
        return ConsoleStateText::findPreviousInsertNode (documents.back().get(), "CH", 3, 0);
    }

    std::vector<juce::String> storedTexts()
    {
        return { rig.arrangement().getBaseConsoleXml(), rig.arrangement().getSectionConsoleXml (0),
                 rig.arrangement().getSectionConsoleXml (2) };
    }

    ControllerRig rig;
    ConsoleProcessor& engine = rig.console();
    InsertSlot& slot = engine.channelInsertSlots()[3][0];
    juce::String committedBase;
    std::vector<std::unique_ptr<juce::XmlElement>> documents;
};

TEST_F (InsertPropagation, ALoadedPluginEntersEveryStoredTextAndARemovedOneLeavesThem)
{
    ASSERT_TRUE (engine.loadChannelInsert (3, 0, TestPlugins::find (engine, "Zorv Test Gain")));
    TestPlugins::setHosted (slot, TestPlugins::gain, 0.25f);
    rig.controller.propagateInsertChanges();

    for (const auto& text : storedTexts())
    {
        auto* node = slotNode (text);
        ASSERT_NE (node, nullptr);
        EXPECT_EQ (node->getStringAttribute ("pid"), slot.identifier);
        EXPECT_EQ (node->getStringAttribute ("byp"), "0");
        EXPECT_TRUE (node->getStringAttribute ("pv").startsWith ("0.250000,")) << node->getStringAttribute ("pv");
    }

    EXPECT_TRUE (rig.arrangement().getSectionConsoleXml (1).isEmpty());
    EXPECT_EQ (rig.arrangement().getCommittedBaseConsoleXml(), committedBase);

    // The same plug-in again: each text keeps its own values.
    TestPlugins::setHosted (slot, TestPlugins::gain, 0.75f);
    const auto before = storedTexts();
    rig.controller.propagateInsertChanges();
    EXPECT_EQ (storedTexts(), before);

    // A text written for another plug-in is overwritten with this one's live values.
    auto section2 = rig.arrangement().getSectionConsoleXml (2).replace (slot.identifier, "VST3-Other-1");
    rig.arrangement().setSectionConsoleXml (2, section2);
    rig.controller.propagateInsertChanges();
    auto* replaced = slotNode (rig.arrangement().getSectionConsoleXml (2));
    EXPECT_EQ (replaced->getStringAttribute ("pid"), slot.identifier);
    EXPECT_TRUE (replaced->getStringAttribute ("pv").startsWith ("0.750000,"));
    EXPECT_TRUE (slotNode (rig.arrangement().getSectionConsoleXml (0))->getStringAttribute ("pv").startsWith ("0.250000,"));

    // Removed: the entries go from every text; an untouched text is not rewritten.
    engine.unloadChannelInsert (3, 0);
    rig.controller.propagateInsertChanges();

    for (const auto& text : storedTexts())
        EXPECT_EQ (slotNode (text)->getNumAttributes(), 1) << text;

    const auto after = storedTexts();
    rig.controller.propagateInsertChanges();
    EXPECT_EQ (storedTexts(), after);
}
