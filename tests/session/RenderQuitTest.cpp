#include "support/AudioFileFixtures.h"
#include "support/ChildWithOutput.h"
#include "support/TestEnvironment.h"
#include "support/TestPlugins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <signal.h>

/*  Quitting while a render runs: a process rendering a session is
    interrupted (SIGINT) or terminated (SIGTERM) in the middle of the render.
    It exits normally, and the target and its folder are as they were before:
    the old file intact, no temporary file beside it. Also with a VST3
    plug-in on an insert, whose host asks for the message thread each time
    the plug-in is prepared, while the message thread waits for the render
    to end.
*/

TEST (RenderQuit, InterruptedOrTerminatedMidRenderTheProcessEndsCleanlyAndLeavesTheTarget)
{
    const auto home = TestEnvironment::freshFolder ("render-quit-home");
    const auto sessionFolder = TestEnvironment::freshFolder ("render-quit-session");

    juce::WavAudioFormat wav;
    const auto tone = AudioFileFixtures::writeAudioFile (wav, sessionFolder.getChildFile ("tone.wav"), 48000.0, 1,
                                                         48000 * 20, 16, [] (int, double i)
                                                         { return 0.3f * std::sin (6.2831853f * 440.0f * (float) (i / 48000.0)); });

    const auto plugIn = TestPlugins::scanFolder().getChildFile ("Zorv Test Gain.vst3");

    struct Case
    {
        int signalNumber;
        bool withPlugIn;
    };

    for (const auto c : { Case { SIGINT, false }, Case { SIGTERM, false }, Case { SIGINT, true }, Case { SIGTERM, true } })
    {
        SCOPED_TRACE (juce::String (c.signalNumber == SIGINT ? "SIGINT" : "SIGTERM")
                      + (c.withPlugIn ? ", a VST3 plug-in on the master" : ", no plug-in"));

        // A sanitizer build leaves the test plug-ins out.
        if (c.withPlugIn && ! TestPlugins::available())
            continue;

        const auto folder = TestEnvironment::freshFolder ("render-quit-target");
        const auto target = folder.getChildFile ("MasterOut.wav");
        ASSERT_TRUE (target.replaceWithText ("the mix of yesterday"));
        const auto before = TestEnvironment::fileNamesIn (folder);

        std::vector<std::string> arguments { home.getFullPathName().toStdString(), tone.getFullPathName().toStdString(),
                                             target.getFullPathName().toStdString() };

        if (c.withPlugIn)
            arguments.push_back (plugIn.getFullPathName().toStdString());

        ChildWithOutput quitter (ZORV_RENDER_QUITTER, arguments);
        ASSERT_TRUE (quitter.started());

        char byte = 0;
        const bool rendering = quitter.readByte (byte);
        EXPECT_TRUE (rendering && byte == 'r') << "the render never started";

        // The render has a temporary file beside the target now.
        EXPECT_GT (TestEnvironment::fileNamesIn (folder).size(), before.size());

        quitter.send (c.signalNumber);

        const bool ended = quitter.waitForEnd();
        EXPECT_TRUE (ended) << "the process hung while quitting";
        EXPECT_EQ (quitter.endingSignal(), 0);
        EXPECT_EQ (quitter.exitCode(), 0);
        EXPECT_EQ (target.loadFileAsString(), "the mix of yesterday");
        EXPECT_EQ (TestEnvironment::fileNamesIn (folder), before);
    }
}
