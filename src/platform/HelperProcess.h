#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

#include <sys/types.h>

/*  Our own helper executables run as child processes for work that can crash
    or hang the process doing it (decoding a damaged file, asking a plug-in
    bundle for its plug-ins): the console hears the helper's standard output
    line by line and how it ended, and never meets the crash or the hang.
*/
namespace HelperProcess
{
    /** Asked from any thread to end a helper at once (it is killed). Once
        asked it stays asked. */
    class Stop
    {
    public:
        Stop();
        ~Stop();

        void request() noexcept;
        bool isRequested() const noexcept { return requested.load(); }

        /** Readable once requested (for poll). */
        int readableWhenRequested() const noexcept { return ends[0]; }

    private:
        int ends[2] { -1, -1 };
        std::atomic<bool> requested { false };

        JUCE_DECLARE_NON_COPYABLE (Stop)
    };

    enum class Ending
    {
        exited,       // exitCode holds its status
        signalled,    // signal holds the signal that ended it
        timedOut,     // killed when its time was up
        stopped,      // killed on a Stop's request
        notStarted    // it could not be started
    };

    struct Result
    {
        Ending ending = Ending::notStarted;
        int exitCode = -1;
        int signal = 0;
    };

    /** What a line of output does to the time limit: a helper that reports
        each item as it starts it can be limited per item. */
    enum class LineEffect { none, restartTimeLimit };

    /** Runs command (the executable's path, then its arguments) with its
        standard input and error on /dev/null and hands each line it writes
        to its standard output to onLine, without the newline (the last
        line also without one; a line is cut at maxLineBytes). The helper
        gets timeLimitMs from its start, or from a line after which onLine
        restarted the limit; when that passes, or stop is requested, it is
        killed. The helper leads a process group of its own, and whatever
        is left of the group when the helper ends (processes it started) is
        killed with it. Returns once the helper has ended and been reaped:
        never leaves a process behind. onLine runs on the calling thread. */
    Result run (const juce::StringArray& command, int timeLimitMs,
                const std::function<LineEffect (const juce::String& line)>& onLine, const Stop* stop = nullptr);

    constexpr int maxLineBytes = 1 << 20;

    /** A helper started by spawn(): its process id (0 when it could not be
        started) and the reading end of a pipe that is its standard output
        (close-on-exec; the caller closes it and reaps the helper). */
    struct Spawned
    {
        pid_t pid = 0;
        int output = -1;
    };

    /** Starts command (the executable's path, then its arguments) without a
        copy of this process (posix_spawn: no page of the process is
        write-protected, as a fork would, under a thread writing it), in a
        process group of its own, its standard input and error on /dev/null.
        environment: "NAME=value" entries that replace or add to this
        process's for it. Any thread. */
    Spawned spawn (const juce::StringArray& command, const juce::StringArray& environment = {});

    /** Kills every helper running now with all it started. For the crash
        handler: safe inside a signal handler. */
    void endAllNow() noexcept;
}
