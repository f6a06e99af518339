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

    const auto nothing = surface.takeChanges();
    EXPECT_FALSE (nothing.insertParameterEdited || nothing.insertsChanged || nothing.sessionLoaded
                  || nothing.channelFilesChanged);

    // A restored state changes the inserts; a file button asks for the strips.
    juce::MemoryBlock state;
    engine.getStateInformation (state);
    engine.setStateInformation (state.getData(), (int) state.getSize());
    surface.requestStripResync();

    auto unhandled = surface.takeChanges();
    EXPECT_TRUE (unhandled.insertsChanged);
    EXPECT_TRUE (unhandled.channelFilesChanged);
    EXPECT_FALSE (unhandled.sessionLoaded);

    const auto again = surface.takeChanges();
    EXPECT_FALSE (again.insertsChanged || again.channelFilesChanged);

    // What one take found stays with the taker until it is handled, whatever
    // later takes find.
    unhandled.include (again);
    EXPECT_TRUE (unhandled.insertsChanged);
    EXPECT_TRUE (unhandled.channelFilesChanged);
}

TEST (ConsoleSurface, DeskCommandsChangeTheModelWithinItsStrips)
{
    ConsoleProcessor engine;
    ConsoleSurface surface (engine);
    const auto& model = surface.model();

    surface.setChannelName (5, "Kick");
    surface.setBusName (7, "Drums");
    surface.setChannelColour (31, 4);
    surface.setBusColour (2, 9);
    surface.setChannelName (32, "none");   // no such strips: nothing changes
    surface.setBusName (-1, "none");
    surface.setChannelColour (-1, 3);
    surface.setBusColour (8, 3);

    EXPECT_EQ (model.channels[5].name, "Kick");
    EXPECT_EQ (model.buses[7].name, "Drums");
    EXPECT_EQ (model.channels[31].colourIndex, 4);
    EXPECT_EQ (model.buses[2].colourIndex, 9);
    EXPECT_EQ (&model, &engine.model);   // a view of the engine's desk, not a copy

    // A pair linked, then unlinked: its upper channel takes the first colour.
    surface.setChannelColour (13, 6);
    surface.setPairLinked (6, true);
    EXPECT_TRUE (model.stereoLink[6]);
    EXPECT_EQ (model.channels[13].colourIndex, 6);
    surface.setPairLinked (6, false);
    EXPECT_FALSE (model.stereoLink[6]);
    EXPECT_EQ (model.channels[13].colourIndex, 0);
    surface.setPairLinked (16, true);   // no such pair: ignored

    std::vector<std::pair<int, int>> logged;
    for (const auto& e : EngineTestHelpers::eventsWithCode (engine, STEREO_LINK))
        logged.emplace_back (e.a, e.b);

    EXPECT_EQ (logged, (std::vector<std::pair<int, int>> { { 6, 1 }, { 6, 0 } }));
}

TEST (ConsoleSurface, TapeMachineIsReadAsTheUserLeftItAndItsNoticeComesOnce)
{
    ConsoleProcessor engine;
    engine.prepareToPlay (48000.0, 512);
    ConsoleSurface surface (engine);

    surface.setTapeSpeed (2);
    surface.setTapeTrackDrive (3, 4.5f);
    surface.setTapeTrackDrive (16, 9.0f);   // no such track: ignored
    surface.setTapeOutputDrive (-30.0f);    // below the range: the lowest drive

    const auto machine = surface.tapeMachine();
    EXPECT_EQ (machine.speedIndex, 2);
    EXPECT_FLOAT_EQ (machine.trackDriveDb[3], 4.5f);
    EXPECT_FLOAT_EQ (machine.outputDriveDb, -24.0f);
    for (int t : { 0, 2, 4, 15 })
        EXPECT_FLOAT_EQ (machine.trackDriveDb[t], 0.0f) << t;

    // The panel and the channel strips share one notice before the first
    // channel mode: whichever asks first shows it.
    EXPECT_TRUE (surface.takeChannelToTapeNotice());
    EXPECT_FALSE (surface.takeChannelToTapeNotice());
    EXPECT_FALSE (ConsoleSurface (engine).takeChannelToTapeNotice());

    EXPECT_FALSE (surface.tapeRunning());
    EXPECT_TRUE (surface.engageChannelToTape());
    EXPECT_TRUE (surface.tapeRunning());
    EXPECT_DOUBLE_EQ (surface.sampleRate(), 48000.0);
}
