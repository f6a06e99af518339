#include "HelperProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

HelperProcess::Stop::Stop()
{
    if (::pipe2 (ends, O_CLOEXEC | O_NONBLOCK) != 0)
        ends[0] = ends[1] = -1;
}

HelperProcess::Stop::~Stop()
{
    for (const int end : ends)
        if (end >= 0)
            ::close (end);
}

void HelperProcess::Stop::request() noexcept
{
    requested.store (true);

    if (ends[1] >= 0)
    {
        const char byte = 's';
        [[maybe_unused]] const auto written = ::write (ends[1], &byte, 1);
    }
}

namespace
{
    double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

    /** True once the child has ended (its status in `status`), or when it
        cannot be waited for at all. */
    bool reap (pid_t child, int& status, bool block)
    {
        for (;;)
        {
            const auto got = ::waitpid (child, &status, block ? 0 : WNOHANG);

            if (got == child)
                return true;

            if (got == 0)
                return false;

            if (errno != EINTR)
                return true;
        }
    }

    /** Splits what the helper wrote into lines for onLine. */
    struct LineSplitter
    {
        const std::function<HelperProcess::LineEffect (const juce::String&)>& onLine;
        std::string pending;

        /** True when a line asked for the time limit to start again. */
        bool take (const char* bytes, size_t count)
        {
            bool restart = false;

            for (size_t i = 0; i < count; ++i)
            {
                if (bytes[i] == '\n')
                    restart = deliver() || restart;
                else if (pending.size() < (size_t) HelperProcess::maxLineBytes)
                    pending.push_back (bytes[i]);
            }

            return restart;
        }

        bool deliver()
        {
            const auto line = juce::String::fromUTF8 (pending.data(), (int) pending.size());
            pending.clear();
            return onLine != nullptr && onLine (line) == HelperProcess::LineEffect::restartTimeLimit;
        }
    };
}

HelperProcess::Result HelperProcess::run (const juce::StringArray& command, int timeLimitMs,
                                          const std::function<LineEffect (const juce::String&)>& onLine, const Stop* stop)
{
    Result result;

    if (command.isEmpty())
        return result;

    int output[2];

    if (::pipe2 (output, O_CLOEXEC) != 0)
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, output[1], 1);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> words;

    for (const auto& word : command)
        words.emplace_back (word.toStdString());

    std::vector<char*> argv;

    for (auto& word : words)
        argv.push_back (word.data());

    argv.push_back (nullptr);

    pid_t child = 0;
    const int spawned = ::posix_spawn (&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    ::close (output[1]);

    if (spawned != 0)
    {
        ::close (output[0]);
        return result;
    }

    const int stopReadable = stop != nullptr ? stop->readableWhenRequested() : -1;
    LineSplitter lines { onLine, {} };
    double deadline = nowMs() + timeLimitMs;
    bool outputOpen = true, ended = false;
    int status = 0;
    Ending killedFor = Ending::exited;   // exited: not killed

    auto readOutput = [&]
    {
        char chunk[4096];
        const auto got = ::read (output[0], chunk, sizeof (chunk));

        if (got > 0 && lines.take (chunk, (size_t) got))
            deadline = nowMs() + timeLimitMs;

        return got > 0 || (got < 0 && errno == EINTR);
    };

    for (;;)
    {
        if (stop != nullptr && stop->isRequested())
        {
            killedFor = Ending::stopped;
            break;
        }

        const double left = deadline - nowMs();

        if (left <= 0.0)
        {
            killedFor = Ending::timedOut;
            break;
        }

        pollfd watched[2] { { output[0], POLLIN, 0 }, { stopReadable, POLLIN, 0 } };

        if (! outputOpen)
            watched[0].fd = -1;   // poll skips it

        // In slices, so that a helper that ended while something it started
        // still holds its output open is noticed.
        const int ready = ::poll (watched, stopReadable >= 0 ? 2 : 1, (int) juce::jmin (left, outputOpen ? 250.0 : 10.0) + 1);

        if (ready < 0 && errno != EINTR)
        {
            killedFor = Ending::timedOut;   // it can no longer be watched
            break;
        }

        if (ready > 0 && outputOpen && watched[0].revents != 0 && ! readOutput())
            outputOpen = false;   // its output closed: it is ending

        if (ready == 0 || ! outputOpen)
        {
            if (reap (child, status, false))
            {
                ended = true;
                break;
            }
        }
    }

    if (! ended)
    {
        if (killedFor != Ending::exited)
            ::kill (child, SIGKILL);

        reap (child, status, true);
    }

    // What it wrote before it ended (when something it started keeps the
    // output open, only what is there now).
    if (killedFor == Ending::exited && outputOpen)
    {
        ::fcntl (output[0], F_SETFL, O_NONBLOCK);
        while (readOutput()) {}
    }

    ::close (output[0]);

    if (! lines.pending.empty())
        lines.deliver();

    if (killedFor != Ending::exited)
        result.ending = killedFor;
    else if (WIFSIGNALED (status))
        result = { Ending::signalled, -1, WTERMSIG (status) };
    else
        result = { Ending::exited, WIFEXITED (status) ? WEXITSTATUS (status) : -1, 0 };

    return result;
}
