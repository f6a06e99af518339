#include "platform/HelperProcess.h"

#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

/*  Helper processes as the console runs them: their output line by line,
    how they ended, the time limit and a stop from another thread, and that
    none is left behind. The helpers here are shell commands.
*/

namespace
{
    struct Run
    {
        HelperProcess::Result result;
        juce::StringArray lines;
    };

    Run runShell (const juce::String& script, int timeLimitMs, const HelperProcess::Stop* stop = nullptr)
    {
        Run run;
        run.result = HelperProcess::run ({ "/bin/sh", "-c", script }, timeLimitMs, [&run] (const juce::String& line)
        {
            run.lines.add (line);
            return HelperProcess::LineEffect::none;
        }, stop);
        return run;
    }

    bool isRunning (int pid) { return ::kill (pid, 0) == 0; }

    /** A shell command that never ends, marked so that it can be found among
        the machine's processes, before and after its shell execs the sleep:
        the command's text carries the mark, and so does the sleep's. */
    struct HangingCommand
    {
        juce::String mark = "600." + juce::String (::getpid()) + juce::String (nextMark()++);
        juce::String script = "exec sleep " + mark;

        static int& nextMark() { static int next = 1; return next; }

        /** True while any process's command line holds the mark. */
        bool anyRunning() const
        {
            for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
            {
                juce::MemoryBlock cmdline;

                if (entry.getFile().getChildFile ("cmdline").loadFileAsData (cmdline)
                    && cmdline.toString().replaceCharacter (0, ' ').contains (mark))
                    return true;
            }

            return false;
        }
    };

    /** Children of this process that ended and were never reaped. */
    int unreapedChildren()
    {
        int count = 0;

        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        {
            // The stat line is "pid (name) state ppid ...": the name may hold spaces.
            const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");

            if (fields.size() >= 2 && fields[0] == "Z" && fields[1].getIntValue() == (int) ::getpid())
                ++count;
        }

        return count;
    }
}

TEST (HelperProcess, ItsLinesAndHowItEnded)
{
    const Watchdog watchdog ("helper processes that end by themselves", 60);
    using HelperProcess::Ending;

    struct Case { const char* script; Ending ending; int exitCode, signal; juce::StringArray lines; };
    const Case cases[] {
        { "echo one; echo 'two words'; printf 'no newline'", Ending::exited, 0, 0, { "one", "two words", "no newline" } },
        { "echo refused; exit 1", Ending::exited, 1, 0, { "refused" } },
        { "echo before; kill -SEGV $$", Ending::signalled, -1, SIGSEGV, { "before" } },
        { "kill -ABRT $$", Ending::signalled, -1, SIGABRT, {} },
        { "printf '\\n\\n'", Ending::exited, 0, 0, { "", "" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        const auto run = runShell (c.script, 60000);
        EXPECT_EQ (run.result.ending, c.ending);
        EXPECT_EQ (run.result.exitCode, c.exitCode);
        EXPECT_EQ (run.result.signal, c.signal);
        EXPECT_EQ (run.lines, c.lines);
    }

    const auto missing = HelperProcess::run ({ "/nonexistent/zorv-helper" }, 1000, nullptr);
    EXPECT_EQ (missing.ending, Ending::notStarted);
}

TEST (HelperProcess, OneThatHangsIsKilledAtItsTimeLimitOrOnAStop)
{
    const Watchdog watchdog ("helper processes that never end", 60);

    // It never ends by itself; the limit ends it. On a loaded machine the
    // limit may pass before the shell has run at all: whatever it reached,
    // nothing of it is left, running or unreaped.
    const HangingCommand limitedCommand;
    const auto limited = runShell (limitedCommand.script, 300);
    EXPECT_EQ (limited.result.ending, HelperProcess::Ending::timedOut);
    EXPECT_FALSE (limitedCommand.anyRunning()) << "killed";
    EXPECT_EQ (unreapedChildren(), 0) << "reaped";

    // A stop asked from another thread ends it long before its limit, and
    // what it wrote before counts: the stop is asked once its first line
    // (its process id) has been heard.
    HelperProcess::Stop stop;
    std::atomic<bool> heard { false };
    std::thread stopper ([&stop, &heard]
    {
        for (int waited = 0; ! heard.load() && waited < 60000; waited += 5)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        stop.request();
    });

    juce::StringArray lines;
    const auto stopped = HelperProcess::run ({ "/bin/sh", "-c", "echo $$; exec sleep 600" }, 10 * 60 * 1000,
                                             [&lines, &heard] (const juce::String& line)
    {
        lines.add (line);
        heard = true;
        return HelperProcess::LineEffect::none;
    }, &stop);
    stopper.join();
    EXPECT_EQ (stopped.ending, HelperProcess::Ending::stopped);
    EXPECT_TRUE (stop.isRequested());
    ASSERT_EQ (lines.size(), 1);
    EXPECT_FALSE (isRunning (lines[0].getIntValue())) << "killed and reaped";

    // A stop asked before the start: it is killed at once.
    const auto late = runShell ("exec sleep 600", 10 * 60 * 1000, &stop);
    EXPECT_EQ (late.result.ending, HelperProcess::Ending::stopped);
}

TEST (HelperProcess, OneThatEndsWhileSomethingItStartedKeepsItsOutputOpenIsHeardToEnd)
{
    const Watchdog watchdog ("a helper whose output outlives it", 60);

    // The background sleep inherits the output and holds it open.
    const auto run = runShell ("sleep 600 & echo $!; echo done", 10 * 60 * 1000);
    EXPECT_EQ (run.result.ending, HelperProcess::Ending::exited);
    EXPECT_EQ (run.result.exitCode, 0);
    ASSERT_EQ (run.lines.size(), 2);
    EXPECT_EQ (run.lines[1], "done");

    ::kill (run.lines[0].getIntValue(), SIGKILL);
}
