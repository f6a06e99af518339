/*
 * Exercises the interface's surface over a console engine: takeChanges hands out accumulated
 * change flags and clears them, and the desk, tape, meter, transport, automation and arrangement
 * calls either change the engine or return a view or copy of its state. Each test builds a fresh
 * ConsoleProcessor and wraps it in a ConsoleSurface, which holds the engine by reference. The
 * tests then check results through the engine's own getters and its diagnostics event log.
 * Commands aimed at strips, pairs, tracks or returns out of range are expected to change nothing
 * and to log nothing.
 */
#include "console/ConsoleProcessor.h"
#include "console/ConsoleSurface.h"
#include "engine/DiagnosticsEvents.h"
#include "support/EngineTestHelpers.h"

#include <gtest/gtest.h>

/*  The interface's surface of the engine: the engine's changes taken in one
    call, each once, and the desk commands the interface changes names,
    colours and links by. */

TEST (ConsoleSurface, ChangesAreTakenOnceEachAndKeptUntilHandled)
{
    ConsoleProcessor engine;
    ConsoleSurface surface (engine);

    // A fresh surface over an untouched engine has nothing to report, so every flag starts false.
    const auto nothing = surface.takeChanges();
    EXPECT_FALSE (nothing.insertParameterEdited || nothing.insertsChanged || nothing.sessionLoaded
                  || nothing.channelFilesChanged);

    // A restored state changes the inserts; a file button asks for the strips.
    juce::MemoryBlock state;
    // Round-tripping the engine's own saved state is enough to mark the inserts changed, without
    // loading a session.
    engine.getStateInformation (state);
    engine.setStateInformation (state.getData(), (int) state.getSize());
    surface.requestStripResync();

    // One take gathers both changes, from the state restore and from the resync request, since the
    // last take.
    auto unhandled = surface.takeChanges();
    EXPECT_TRUE (unhandled.insertsChanged);
    EXPECT_TRUE (unhandled.channelFilesChanged);
    EXPECT_FALSE (unhandled.sessionLoaded);

    // A take clears what it returned, so a second take right after finds neither flag.
    const auto again = surface.takeChanges();
    EXPECT_FALSE (again.insertsChanged || again.channelFilesChanged);

    // What one take found stays with the taker until it is handled, whatever
    // later takes find.
    unhandled.include (again);
    // include only adds flags, so merging an empty take keeps the ones already found.
    EXPECT_TRUE (unhandled.insertsChanged);
    EXPECT_TRUE (unhandled.channelFilesChanged);
}

TEST (ConsoleSurface, DeskCommandsChangeTheModelWithinItsStrips)
{
    ConsoleProcessor engine;
    ConsoleSurface surface (engine);
    // A reference, so the checks below see each command's effect without asking the surface again.
    const auto& model = surface.model();

    surface.setChannelName (5, "Kick");
    surface.setBusName (7, "Drums");
    surface.setChannelColour (31, 4);
    surface.setBusColour (2, 9);
    // Channels run 0 to 31 and buses 0 to 7, so channel 32, bus −1, channel −1 and bus 8 all fall
    // outside and are ignored.
    surface.setChannelName (32, "none");   // no such strips: nothing changes
    surface.setBusName (-1, "none");
    surface.setChannelColour (-1, 3);
    surface.setBusColour (8, 3);

    EXPECT_EQ (model.channels[5].name, "Kick");
    EXPECT_EQ (model.buses[7].name, "Drums");
    EXPECT_EQ (model.channels[31].colourIndex, 4);
    EXPECT_EQ (model.buses[2].colourIndex, 9);
    // Same address as the engine's model: the surface's model() returns a reference, not a
    // snapshot.
    EXPECT_EQ (&model, &engine.getConsoleModel());   // a view of the engine's desk, not a copy

    // A pair linked, then unlinked: its upper channel takes the first colour.
    surface.setChannelColour (13, 6);
    // Pair 6 covers channels 12 and 13; linking leaves channel 13's colour 6 as it was.
    surface.setPairLinked (6, true);
    EXPECT_TRUE (model.stereoLink[6]);
    EXPECT_EQ (model.channels[13].colourIndex, 6);
    surface.setPairLinked (6, false);
    EXPECT_FALSE (model.stereoLink[6]);
    // After unlinking, the upper channel's colour index reads 0, not the 6 it had before the link.
    EXPECT_EQ (model.channels[13].colourIndex, 0);
    // Pairs run 0 to 15, so pair 16 neither changes the model nor logs an event.
    surface.setPairLinked (16, true);   // no such pair: ignored

    std::vector<std::pair<int, int>> logged;
    // Each STEREO_LINK event carries the pair in a and 1 for linked or 0 for unlinked in b.
    for (const auto& e : EngineTestHelpers::eventsWithCode (engine, STEREO_LINK))
        logged.emplace_back (e.a, e.b);

    // Exactly two events: the ignored pair 16 added none.
    EXPECT_EQ (logged, (std::vector<std::pair<int, int>> { { 6, 1 }, { 6, 0 } }));
}

TEST (ConsoleSurface, TapeMachineIsReadAsTheUserLeftItAndItsNoticeComesOnce)
{
    ConsoleProcessor engine;
    // Prepared at 48000 Hz, which sampleRate() reports back at the end of the test.
    engine.prepareToPlay (48000.0, 512);
    ConsoleSurface surface (engine);

    surface.setTapeSpeed (2);
    surface.setTapeTrackDrive (3, 4.5f);
    surface.setTapeTrackDrive (16, 9.0f);   // no such track: ignored
    // The output drive is clamped to its lowest value, −24 dB, rather than ignored.
    surface.setTapeOutputDrive (-30.0f);    // below the range: the lowest drive

    const auto machine = surface.tapeMachine();
    EXPECT_EQ (machine.speedIndex, 2);
    EXPECT_FLOAT_EQ (machine.trackDriveDb[3], 4.5f);
    EXPECT_FLOAT_EQ (machine.outputDriveDb, -24.0f);
    // Tracks that no command touched keep a drive of 0 dB, and the ignored track 16 left none of
    // them changed.
    for (int t : { 0, 2, 4, 15 })
        EXPECT_FLOAT_EQ (machine.trackDriveDb[t], 0.0f) << t;

    // The panel and the channel strips share one notice before the first
    // channel mode: whichever asks first shows it.
    EXPECT_TRUE (surface.takeChannelToTapeNotice());
    EXPECT_FALSE (surface.takeChannelToTapeNotice());
    // The notice flag lives in the engine, so a second surface over the same engine finds it
    // already taken.
    EXPECT_FALSE (ConsoleSurface (engine).takeChannelToTapeNotice());

    EXPECT_FALSE (surface.tapeRunning());
    // Engaging channel-to-tape mode reports success and starts the tape machine, which was
    // stopped.
    EXPECT_TRUE (surface.engageChannelToTape());
    EXPECT_TRUE (surface.tapeRunning());
    EXPECT_DOUBLE_EQ (surface.sampleRate(), 48000.0);
}

TEST (ConsoleSurface, MetersAndTransportAreCopiesOfWhatTheEngineHolds)
{
    ConsoleProcessor engine;
    ConsoleSurface surface (engine);
    // Written straight into the engine's snapshot, standing for values the audio side would store.
    auto& meters = engine.getMeterSnapshot();

    for (int i = 0; i < 32; ++i)
    {
        meters.channelPeakL[i] = -1.0f - (float) i;
        meters.channelTrimPeak[i] = -40.0f - (float) i;
        meters.tapeTrackPeak[i] = -70.0f - (float) i;
    }

    for (int b = 0; b < 8; ++b)
    {
        meters.busPeakL[b] = -2.0f - (float) b;
        meters.busPeakR[b] = -12.0f - (float) b;
        meters.busCompGainReductionDb[b] = -0.5f * (float) b;
    }

    meters.auxPeakL[1] = -3.0f;
    meters.auxPeakR[1] = -4.0f;
    meters.masterPeakL = -5.0f;
    meters.masterPeakR = -6.0f;
    meters.masterRmsL = -7.0f;
    meters.masterRmsR = -8.0f;
    meters.tapeOutPeakL = -9.0f;
    meters.tapeOutPeakR = -10.0f;
    meters.masterCompGainReductionDb = -1.5f;
    meters.limiterGainReductionDb = -2.5f;

    // meters() returns a copy, compared field by field with what was written.
    const auto read = surface.meters();

    for (int i = 0; i < 32; ++i)
    {
        EXPECT_EQ (read.channelPeakL[i], -1.0f - (float) i);
        EXPECT_EQ (read.channelTrimPeak[i], -40.0f - (float) i);
    }

    for (int t = 0; t < 16; ++t)
        EXPECT_EQ (read.tapeTrackPeak[t], -70.0f - (float) t);

    for (int b = 0; b < 8; ++b)
    {
        EXPECT_EQ (read.busPeakL[b], -2.0f - (float) b);
        EXPECT_EQ (read.busPeakR[b], -12.0f - (float) b);
        EXPECT_EQ (read.busCompGainReductionDb[b], -0.5f * (float) b);
    }

    EXPECT_EQ (read.auxPeakL[1], -3.0f);
    EXPECT_EQ (read.auxPeakR[1], -4.0f);
    EXPECT_EQ (read.masterPeakL, -5.0f);
    EXPECT_EQ (read.masterPeakR, -6.0f);
    EXPECT_EQ (read.masterRmsL, -7.0f);
    EXPECT_EQ (read.masterRmsR, -8.0f);
    EXPECT_EQ (read.tapeOutPeakL, -9.0f);
    EXPECT_EQ (read.tapeOutPeakR, -10.0f);
    EXPECT_EQ (read.masterCompGainReductionDb, -1.5f);
    EXPECT_EQ (read.limiterGainReductionDb, -2.5f);

    // Before a block came from a device, the input count is the engine's own.
    meters.inputChannelCount = 0;
    // A count of 0 means no device block has arrived yet, so the surface falls back to the
    // engine's total input channels.
    EXPECT_EQ (surface.inputChannelCount(), engine.getTotalNumInputChannels());
    meters.inputChannelCount = 6;
    // Any nonzero count, here 6, is passed through as it stands.
    EXPECT_EQ (surface.inputChannelCount(), 6);

    auto& playHead = engine.getTransport();
    playHead.sessionLength = 90.0;
    playHead.looping = true;
    playHead.loopStart = 10.0;
    playHead.loopEnd = 20.0;
    // The tempo is forwarded to the engine's play head, as the bpm check at the end of this block
    // shows.
    surface.setTempo (96.5);
    surface.locate (12.5);

    // locate moves the time while stopped, so playing stays false and the time reads 12.5.
    auto now = surface.transport();
    EXPECT_FALSE (now.playing);
    EXPECT_EQ (now.timeSeconds, 12.5);
    EXPECT_EQ (now.sessionLengthSeconds, 90.0);
    EXPECT_TRUE (now.looping);
    EXPECT_EQ (now.loopStartSeconds, 10.0);
    EXPECT_EQ (now.loopEndSeconds, 20.0);
    EXPECT_EQ (now.bpm, 96.5);
    EXPECT_EQ (playHead.bpm.load(), 96.5);

    // startTransportFrom both moves the play head and starts playback.
    surface.startTransportFrom (15.0);
    now = surface.transport();
    EXPECT_TRUE (now.playing);
    EXPECT_EQ (now.timeSeconds, 15.0);

    // Started at the loop's very end, the engine's start rule takes it to the loop start.
    surface.stopTransport();
    // 19.995 lies 5 ms before the loop end of 20.0 and is counted as the loop's end, so playback
    // begins at the loop start, 10.0.
    surface.startTransportFrom (19.995);
    EXPECT_TRUE (surface.transport().playing);
    EXPECT_EQ (surface.transport().timeSeconds, 10.0);
}

TEST (ConsoleSurface, ArmingIsLoggedOncePerChangeWithItsStripCode)
{
    ConsoleProcessor engine;
    // automation() returns a handle over the engine; the copy named commands changes the same
    // engine, so the const handle sees every change.
    const auto automation = ConsoleSurface (engine).automation();
    auto commands = automation;

    commands.setChannelArmed (4, true);
    // Arming an already armed channel is not a change, so no second event is logged.
    commands.setChannelArmed (4, true);   // no change: not logged again
    commands.setBusArmed (2, true);
    commands.setMasterArmed (true);
    commands.setAuxArmed (1, true);
    // Aux index 2 is out of range, so it is neither armed nor logged.
    commands.setAuxArmed (2, true);       // no such return: ignored
    commands.setBusArmed (2, false);

    EXPECT_TRUE (automation.channelArmed (4));
    EXPECT_FALSE (automation.busArmed (2));
    EXPECT_TRUE (automation.masterArmed());
    EXPECT_TRUE (automation.auxArmed (1));
    // Channel 32 is out of range and reads as unarmed rather than failing.
    EXPECT_FALSE (automation.channelArmed (32));
    EXPECT_TRUE (engine.getAutomationManager().auxArmed[1].load());

    std::vector<std::pair<int, int>> logged;
    for (const auto& e : EngineTestHelpers::eventsWithCode (engine, ARM_CHANGED))
        logged.emplace_back (e.a, e.b);

    // Each strip kind has its own code in a: channel 4 stays 4, bus 2 is 102, the master is 200
    // and aux 1 is 51; b is the new armed state.
    EXPECT_EQ (logged, (std::vector<std::pair<int, int>> { { 4, 1 }, { 102, 1 }, { 200, 1 }, { 51, 1 }, { 102, 0 } }));
}

TEST (ConsoleSurface, ArrangementViewIsTheModelCopiedAndARangeCutStopsAtALockedSection)
{
    ConsoleProcessor engine;
    // A view over the engine's arrangement model, taken before the model is filled; it still
    // reflects later changes.
    const auto arrangement = ConsoleSurface (engine).arrangement();
    auto& model = engine.getArrangementModel();

    const auto record = [] (const juce::String& name, bool snapshot, bool locked = false)
    {
        ArrangementSection s;
        s.name = name;
        s.hasSnapshot = snapshot;
        s.locked = locked;
        return s;
    };

    // Two dividers make three sections, [0, 0.25], [0.25, 0.5] and [0.5, 1]; the middle one is
    // unnamed and locked, and section 1 is current.
    model.replaceSections ({ 0.25, 0.5 }, { record ("Intro", true), record ("", true, true), record ("Outro", false) }, 1);
    model.markSectionModified (0);

    const auto view = arrangement.view();
    // The view's bounds add 0.0 and 1.0 around the model's dividers.
    EXPECT_EQ (view.bounds, (std::vector<double> { 0.0, 0.25, 0.5, 1.0 }));
    EXPECT_EQ (view.currentSection, 1);
    ASSERT_EQ (view.sections.size(), 3u);

    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (view.sections[(size_t) i].label, model.getSectionLabel (i)) << i;
        EXPECT_EQ (view.sections[(size_t) i].stored, model.hasSnapshot (i)) << i;
        EXPECT_EQ (view.sections[(size_t) i].modified, model.isSectionModified (i)) << i;
        EXPECT_EQ (view.sections[(size_t) i].locked, model.isSectionLocked (i)) << i;
    }

    EXPECT_TRUE (view.sections[0].modified);
    EXPECT_TRUE (view.sections[1].locked);

    // A range over the locked section is refused whole; one beside it cuts twice and selects the middle.
    auto commands = arrangement;
    // 0.4 to 0.6 overlaps the locked section, so −1 is returned and neither the dividers nor the
    // current section move.
    EXPECT_EQ (commands.cutRange (0.4, 0.6), -1);
    EXPECT_EQ (model.getDividers(), (std::vector<double> { 0.25, 0.5 }));
    EXPECT_EQ (model.getCurrentSection(), 1);

    // 0.6 to 0.8 lies inside unlocked section 2; two cuts give five sections, and the middle one,
    // [0.6, 0.8], has index 3 and becomes current.
    EXPECT_EQ (commands.cutRange (0.6, 0.8), 3);
    EXPECT_EQ (model.getDividers(), (std::vector<double> { 0.25, 0.5, 0.6, 0.8 }));
    EXPECT_EQ (arrangement.currentSection(), 3);
}
