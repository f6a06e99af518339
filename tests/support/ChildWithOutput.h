#pragma once

#include "Polling.h"

#include <chrono>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

/*  A helper program the test starts, whose standard output comes back
    through a pipe: the helpers write one byte at each step a test waits
    for. A child still running when the object goes is killed.
*/
class ChildWithOutput
{
public:
    ChildWithOutput (const char* program, const std::vector<std::string>& arguments)
    {
        int pipeEnds[2] = { -1, -1 };

        if (::pipe (pipeEnds) != 0)
            return;

        pid = ::fork();

        if (pid == 0)
        {
            ::dup2 (pipeEnds[1], STDOUT_FILENO);
            ::close (pipeEnds[0]);
            ::close (pipeEnds[1]);

            std::vector<char*> argv { const_cast<char*> (program) };

            for (auto& a : arguments)
                argv.push_back (const_cast<char*> (a.c_str()));

            argv.push_back (nullptr);
            ::execv (program, argv.data());
            ::_exit (127);
        }

        ::close (pipeEnds[1]);
        output = pipeEnds[0];
    }

    ~ChildWithOutput()
    {
        if (pid > 0 && ! ended)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &status, 0);
        }

        if (output >= 0)
            ::close (output);
    }

    bool started() const noexcept { return pid > 0; }
    void send (int signalNumber) const { ::kill (pid, signalNumber); }

    /** The next byte of its output, waiting up to a minute; false on end of
        file or when none came. */
    bool readByte (char& byte) const
    {
        pollfd p { output, POLLIN, 0 };
        return ::poll (&p, 1, 60000) == 1 && ::read (output, &byte, 1) == 1;
    }

    /** Reads until the byte comes; false when the output ends or stalls first. */
    bool readUntil (char wanted) const
    {
        for (char byte = 0; readByte (byte);)
            if (byte == wanted)
                return true;

        return false;
    }

    /** Waits up to a minute for the child to end (a child that has not
        ended by then never will: it is killed). */
    bool waitForEnd()
    {
        ended = Polling::waitUntil ([&] { return ::waitpid (pid, &status, WNOHANG) == pid; }, std::chrono::seconds (60));
        return ended;
    }

    /** The exit code of a child that ended by itself; -1 otherwise. */
    int exitCode() const noexcept { return ended && WIFEXITED (status) ? WEXITSTATUS (status) : -1; }

    /** The signal that ended it; 0 when none did. */
    int endingSignal() const noexcept { return ended && WIFSIGNALED (status) ? WTERMSIG (status) : 0; }

private:
    pid_t pid = -1;
    int output = -1;
    int status = 0;
    bool ended = false;
};
