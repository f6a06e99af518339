#include "support/AudioFileFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

/*  Quitting while a render runs: a process rendering a session is
    interrupted (SIGINT) or terminated (SIGTERM) in the middle of the render.
    It exits normally, and the target and its folder are as they were before:
    the old file intact, no temporary file beside it.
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

    for (const int signalNumber : { SIGINT, SIGTERM })
    {
        SCOPED_TRACE (signalNumber == SIGINT ? "SIGINT" : "SIGTERM");
        const auto folder = TestEnvironment::freshFolder ("render-quit-target");
        const auto target = folder.getChildFile ("MasterOut.wav");
        ASSERT_TRUE (target.replaceWithText ("the mix of yesterday"));
        const auto before = TestEnvironment::fileNamesIn (folder);

        int output = -1;
        const pid_t pid = startQuitter ({ home.getFullPathName().toStdString(), tone.getFullPathName().toStdString(),
                                          target.getFullPathName().toStdString() },
                                        output);
        ASSERT_GT (pid, 0);

        char byte = 0;
        const bool rendering = readByte (output, byte);
        EXPECT_TRUE (rendering && byte == 'r') << "the render never started";

        // The render has a temporary file beside the target now.
        EXPECT_GT (TestEnvironment::fileNamesIn (folder).size(), before.size());

        ::kill (pid, signalNumber);

        int status = 0;
        ::waitpid (pid, &status, 0);
        ::close (output);

        EXPECT_TRUE (WIFEXITED (status)) << "ended by signal " << (WIFSIGNALED (status) ? WTERMSIG (status) : 0);
        EXPECT_EQ (WIFEXITED (status) ? WEXITSTATUS (status) : -1, 0);
        EXPECT_EQ (target.loadFileAsString(), "the mix of yesterday");
        EXPECT_EQ (TestEnvironment::fileNamesIn (folder), before);
    }
}
