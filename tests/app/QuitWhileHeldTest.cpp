#include "support/AudioFileFixtures.h"
#include "support/ChildWithOutput.h"
#include "support/TestEnvironment.h"
#include "support/TestPlugins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <signal.h>

/*  The console's window held by a hosted plug-in whose editor never comes
    back, while a render of the master runs: the message thread cannot take
    a quit any more. A signal still ends the console, with the status of a
    quit, the render's partial file removed, the target as it was and the
    clean exit in the report.
*/

TEST (QuitWhileHeld, ASignalEndsTheConsoleWhoseWindowAPlugInsEditorHolds)
{
    const auto editorHang = TestPlugins::slowFolder().getChildFile ("Zorv EditorHang.vst3");

    if (! editorHang.isDirectory())
        GTEST_SKIP() << "no test plug-ins built";

    const auto home = TestEnvironment::freshFolder ("held-window-home");
    const auto folder = TestEnvironment::freshFolder ("held-window-target");

    // Long enough that the render is still under way when the quit comes.
    juce::WavAudioFormat wav;
    const auto tone = AudioFileFixtures::writeAudioFile (wav, TestEnvironment::freshFolder ("held-window-audio").getChildFile ("tone.wav"),
                                                         48000.0, 1, 48000 * 60, 16, [] (int, double i)
                                                         { return 0.3 * std::sin (6.2831853 * 440.0 * i / 48000.0); });

    const auto target = folder.getChildFile ("MasterOut.wav");
    ASSERT_TRUE (target.replaceWithText ("the mix of yesterday"));
    const auto before = TestEnvironment::fileNamesIn (folder);

    ChildWithOutput console (ZORV_HELD_WINDOW_APP, { home.getFullPathName().toStdString(), tone.getFullPathName().toStdString(),
                                                     target.getFullPathName().toStdString(), editorHang.getFullPathName().toStdString() });
    ASSERT_TRUE (console.started());

    // The plug-in says when it holds the message thread.
    ASSERT_TRUE (console.readUntil ('e')) << "the plug-in's editor was never asked for";
    EXPECT_GT (TestEnvironment::fileNamesIn (folder).size(), before.size()) << "no render under way";

    console.send (SIGTERM);

    EXPECT_TRUE (console.waitForEnd()) << "the console did not end while its window was held";
    EXPECT_EQ (console.endingSignal(), 0);
    EXPECT_EQ (console.exitCode(), 0);
    EXPECT_EQ (target.loadFileAsString(), "the mix of yesterday");
    EXPECT_EQ (TestEnvironment::fileNamesIn (folder), before) << "the render left its partial file";

    const auto reports = home.findChildFiles (juce::File::findFiles, true, "*_diag.txt");
    ASSERT_EQ (reports.size(), 1);
    EXPECT_TRUE (reports[0].loadFileAsString().contains ("CLEAN_EXIT")) << "the report does not record the quit";
}
