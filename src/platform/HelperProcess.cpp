#include "HelperProcess.h"

#include <atomic>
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

    /** True once the child has ended, or when it cannot be waited for at
        all. It is not reaped: while it is not, its process group keeps its
        number, and whatever it started can still be ended by that number. */
    bool hasEnded (pid_t child)
    {
        for (;;)
        {
            siginfo_t info {};

            if (::waitid (P_PID, (id_t) child, &info, WEXITED | WNOHANG | WNOWAIT) == 0)
                return info.si_pid == child;

            if (errno != EINTR)
                return true;
        }
    }

    /** Waits for the child to end and reaps it; its status in `status`. */
    void reap (pid_t child, int& status)
    {
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR) {}
    }

    /*  The process groups of the helpers running now, for the crash handler:
        a helper (and what it started) ends with the console however the
        console ends. */
    constexpr int maxRunningGroups = 32;
    std::atomic<pid_t> runningGroups[maxRunningGroups] {};

    void addRunningGroup (pid_t group) noexcept
    {
        for (auto& slot : runningGroups)
        {
            pid_t none = 0;

            if (slot.compare_exchange_strong (none, group))
                return;
        }
    }

    void removeRunningGroup (pid_t group) noexcept
    {
        for (auto& slot : runningGroups)
        {
            pid_t running = group;

            if (slot.compare_exchange_strong (running, 0))
                return;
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

HelperProcess::Spawned HelperProcess::spawn (const juce::StringArray& command, const juce::StringArray& environment)
{
    Spawned spawned;
    int output[2];

    if (command.isEmpty() || ::pipe2 (output, O_CLOEXEC) != 0)
        return spawned;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, output[1], 1);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);

    // The helper leads a process group of its own: a process it starts (a
    // plug-in that forks while it is asked for its plug-ins) stays in the
    // group, and goes with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup (&attributes, 0);

    const auto toC = [] (const std::vector<std::string>& words)
    {
        std::vector<char*> pointers;

        for (auto& word : words)
            pointers.push_back (const_cast<char*> (word.c_str()));

        pointers.push_back (nullptr);
        return pointers;
    };

    std::vector<std::string> words, variables;

    for (const auto& word : command)
        words.push_back (word.toStdString());

    // The process's own environment, with the names given replaced.
    for (auto** variable = environ; *variable != nullptr; ++variable)
    {
        const juce::String name = juce::String (*variable).upToFirstOccurrenceOf ("=", true, false);
        bool replaced = false;

        for (const auto& given : environment)
            replaced = replaced || given.startsWith (name);

        if (! replaced)
            variables.emplace_back (*variable);
    }

    for (const auto& given : environment)
        variables.push_back (given.toStdString());

    auto argv = toC (words);
    auto envp = toC (variables);
    pid_t child = 0;
    const int failed = ::posix_spawn (&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
    ::close (output[1]);

    if (failed != 0)
    {
        ::close (output[0]);
        return spawned;
    }

    return { child, output[0] };
}

HelperProcess::Result HelperProcess::run (const juce::StringArray& command, int timeLimitMs,
                                          const std::function<LineEffect (const juce::String&)>& onLine, const Stop* stop)
{
    Result result;

    if (command.isEmpty())
        return result;

    const auto spawned = spawn (command);

    if (spawned.pid <= 0)
        return result;

    const pid_t child = spawned.pid;
    const int output = spawned.output;
    addRunningGroup (child);

    const int stopReadable = stop != nullptr ? stop->readableWhenRequested() : -1;
    LineSplitter lines { onLine, {} };
    double deadline = nowMs() + timeLimitMs;
    bool outputOpen = true;
    int status = 0;
    Ending killedFor = Ending::exited;   // exited: not killed

    auto readOutput = [&]
    {
        char chunk[4096];
        const auto got = ::read (output, chunk, sizeof (chunk));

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

        pollfd watched[2] { { output, POLLIN, 0 }, { stopReadable, POLLIN, 0 } };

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

        if ((ready == 0 || ! outputOpen) && hasEnded (child))
            break;   // it ended by itself
    }

    // However it ended, nothing it started outlives it: its whole process
    // group goes (the helper too, when it was killed), before the helper is
    // reaped and its group's number can be given to another.
    ::kill (-child, SIGKILL);
    reap (child, status);
    removeRunningGroup (child);

    // What it wrote before it ended (when something it started keeps the
    // output open, only what is there now).
    if (killedFor == Ending::exited && outputOpen)
    {
        ::fcntl (output, F_SETFL, O_NONBLOCK);
        while (readOutput()) {}
    }

    ::close (output);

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

void HelperProcess::endAllNow() noexcept
{
    for (auto& slot : runningGroups)
        if (const auto group = slot.load(); group > 0)
            ::kill (-group, SIGKILL);
}
