#include "support/AudioFileFixtures.h"
#include "support/Polling.h"
#include "support/TestEnvironment.h"
#include "support/TestPlugins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

/*  Quitting while a render runs: a process rendering a session is
    interrupted (SIGINT) or terminated (SIGTERM) in the middle of the render.
    It exits normally, and the target and its folder are as they were before:
    the old file intact, no temporary file beside it. Also with a VST3
    plug-in on an insert, whose host asks for the message thread each time
    the plug-in is prepared, while the message thread waits for the render
    to end.
*/

namespace
{
    /** Starts the quitter; its standard output comes back through `output`. */
    pid_t startQuitter (const std::vector<std::string>& arguments, int& output)
    {
        int pipeEnds[2] = { -1, -1 };

        if (::pipe (pipeEnds) != 0)
            return -1;

        const pid_t pid = ::fork();

        if (pid == 0)
        {
            ::dup2 (pipeEnds[1], STDOUT_FILENO);
            ::close (pipeEnds[0]);
            ::close (pipeEnds[1]);

            std::vector<char*> argv { const_cast<char*> (ZORV_RENDER_QUITTER) };

            for (auto& a : arguments)
                argv.push_back (const_cast<char*> (a.c_str()));

            argv.push_back (nullptr);
            ::execv (ZORV_RENDER_QUITTER, argv.data());
            ::_exit (127);
        }

        ::close (pipeEnds[1]);
        output = pipeEnds[0];
        return pid;
    }

    /** Waits up to a minute for one byte; false on end of file or timeout. */
    bool readByte (int fd, char& byte)
    {
        pollfd p { fd, POLLIN, 0 };
        return ::poll (&p, 1, 60000) == 1 && ::read (fd, &byte, 1) == 1;
    }

}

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

        int output = -1;
        const pid_t pid = startQuitter (arguments, output);
        ASSERT_GT (pid, 0);

        char byte = 0;
        const bool rendering = readByte (output, byte);
        EXPECT_TRUE (rendering && byte == 'r') << "the render never started";

        // The render has a temporary file beside the target now.
        EXPECT_GT (TestEnvironment::fileNamesIn (folder).size(), before.size());

        ::kill (pid, c.signalNumber);

        // A process that has not ended after a minute never will.
        int status = 0;
        const bool ended = Polling::waitUntil ([&] { return ::waitpid (pid, &status, WNOHANG) == pid; },
                                               std::chrono::seconds (60));

        if (! ended)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &status, 0);
        }

        ::close (output);

        EXPECT_TRUE (ended) << "the process hung while quitting";
        EXPECT_TRUE (ended && WIFEXITED (status)) << "ended by signal " << (WIFSIGNALED (status) ? WTERMSIG (status) : 0);
        EXPECT_EQ (ended && WIFEXITED (status) ? WEXITSTATUS (status) : -1, 0);
        EXPECT_EQ (target.loadFileAsString(), "the mix of yesterday");
        EXPECT_EQ (TestEnvironment::fileNamesIn (folder), before);
    }
}
