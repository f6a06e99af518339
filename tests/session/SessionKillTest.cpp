#include "support/AutomationTestRig.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

/*  A save killed at any moment never costs the session: a process saves two
    desks over one file by turns and is killed (SIGKILL) at a random moment
    of its saving, again and again; after every kill the file is, byte for
    byte, one of the two sessions, and opens.

    ZORV_SESSION_KILLS sets the number of kills (default 80, some 30 s on a
    quiet machine; most of it is the start of each saver process, which a
    loaded machine can stretch to seconds). The test runs its kills whatever
    the time they take: nothing in it waits a fixed time for the saver.
*/

namespace
{
    /** Runs the saver with the arguments; its standard output comes back
        through `output` when asked for. */
    pid_t startSaver (const std::vector<std::string>& arguments, int* output)
    {
        int pipeEnds[2] = { -1, -1 };

        if (output != nullptr && ::pipe (pipeEnds) != 0)
            return -1;

        const pid_t pid = ::fork();

        if (pid == 0)
        {
            if (output != nullptr)
            {
                ::dup2 (pipeEnds[1], STDOUT_FILENO);
                ::close (pipeEnds[0]);
                ::close (pipeEnds[1]);
            }

            std::vector<char*> argv { const_cast<char*> (ZORV_SESSION_SAVER) };

            for (auto& a : arguments)
                argv.push_back (const_cast<char*> (a.c_str()));

            argv.push_back (nullptr);
            ::execv (ZORV_SESSION_SAVER, argv.data());
            ::_exit (127);
        }

        if (output != nullptr)
        {
            ::close (pipeEnds[1]);
            *output = pipeEnds[0];
        }

        return pid;
    }

    int waitForExit (pid_t pid)
    {
        int status = 0;
        ::waitpid (pid, &status, 0);
        return status;
    }

    int killCount()
    {
        if (const auto* text = std::getenv ("ZORV_SESSION_KILLS"))
            if (const int n = std::atoi (text); n > 0)
                return n;

        return 80;
    }
}

TEST (SessionKill, KilledSavesLeaveTheOldOrTheNewSession)
{
    const auto folder = TestEnvironment::freshFolder ("kill");
    const auto home = TestEnvironment::freshFolder ("kill-home");
    // Both desks saved where the killed saves go: a session names the
    // folder it is saved in.
    const auto sessions = folder.getChildFile ("saving");
    const auto first = sessions.getChildFile ("first.zorv");
    const auto second = sessions.getChildFile ("second.zorv");
    const auto target = sessions.getChildFile ("Mix.zorv");
    ASSERT_TRUE (sessions.createDirectory());

    const auto homePath = home.getFullPathName().toStdString();
    const pid_t writer = startSaver ({ homePath, "write", first.getFullPathName().toStdString(),
                                       second.getFullPathName().toStdString() }, nullptr);
    ASSERT_GT (writer, 0);
    const int written = waitForExit (writer);
    ASSERT_TRUE (WIFEXITED (written) && WEXITSTATUS (written) == 0) << written;

    juce::MemoryBlock firstBytes, secondBytes;
    ASSERT_TRUE (first.loadFileAsData (firstBytes));
    ASSERT_TRUE (second.loadFileAsData (secondBytes));
    ASSERT_NE (firstBytes, secondBytes);
    ASSERT_GT (firstBytes.getSize(), (size_t) 100000);   // a save takes a while
    ASSERT_TRUE (first.moveFileTo (target));
    ASSERT_TRUE (second.deleteFile());

    std::mt19937 random (20261213u);
    const int kills = killCount();
    int sawFirst = 0, sawSecond = 0;
    const auto started = std::chrono::steady_clock::now();

    for (int k = 0; k < kills; ++k)
    {
        int output = -1;
        const pid_t saver = startSaver ({ homePath, "loop", target.getFullPathName().toStdString() }, &output);
        ASSERT_GT (saver, 0);

        // Killed inside one of its first saves, at a random moment of it: the
        // first save is timed and 0 or 1 more are let finish, so the kill
        // lands on either desk's write or rename whatever the machine's speed.
        const auto readByte = [output]
        {
            pollfd ready { output, POLLIN, 0 };
            char byte = 0;
            return ::poll (&ready, 1, 120000) == 1 && ::read (output, &byte, 1) == 1;
        };

        bool saving = readByte();
        const auto saveStarted = std::chrono::steady_clock::now();
        saving = saving && readByte();
        const auto saveTime = std::chrono::steady_clock::now() - saveStarted;

        if (saving && random() % 2 == 1)
            saving = readByte();

        const auto saveMicroseconds = (unsigned) std::chrono::duration_cast<std::chrono::microseconds> (saveTime).count();
        ::usleep (std::uniform_int_distribution<unsigned> (0, saveMicroseconds + saveMicroseconds / 5) (random));
        ::kill (saver, SIGKILL);
        const int status = waitForExit (saver);
        ::close (output);
        ASSERT_TRUE (saving) << "the saver did not save, kill " << k;
        ASSERT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL)
            << "the saver ended by itself (status " << status << "), kill " << k;

        juce::MemoryBlock now;
        ASSERT_TRUE (target.loadFileAsData (now)) << "the session is gone after kill " << k;
        const bool isFirst = now == firstBytes;
        const bool isSecond = now == secondBytes;
        ASSERT_TRUE (isFirst || isSecond) << "the session holds " << now.getSize() << " bytes after kill " << k;
        sawFirst += isFirst ? 1 : 0;
        sawSecond += isSecond ? 1 : 0;

        // What a killed save leaves beside the session is its temporary file.
        for (const auto& f : sessions.findChildFiles (juce::File::findFiles, false))
            if (f != target)
                f.deleteFile();
    }

    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    std::printf ("%d kills in %.1f s: the first session %d times, the second %d times\n", kills, seconds, sawFirst, sawSecond);

    // Kills landed on both sides of a finished save, and the file opens.
    EXPECT_GT (sawFirst, 0);
    EXPECT_GT (sawSecond, 0);
    AutomationTestRig rig;
    ASSERT_TRUE (rig.console().loadSession (target)) << rig.console().getSessionErrorText();
    EXPECT_TRUE (rig.console().getConsoleModel().channels[0].name == "First desk" || rig.console().getConsoleModel().channels[0].name == "Second desk");
}
