#include "platform/HelperProcess.h"

#include "support/Watchdog.h"

#include <gtest/gtest.h>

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

    // It never ends by itself; the limit ends it, and what it wrote before counts.
    const auto limited = runShell ("echo $$; exec sleep 600", 300);
    EXPECT_EQ (limited.result.ending, HelperProcess::Ending::timedOut);
    ASSERT_EQ (limited.lines.size(), 1);
    EXPECT_FALSE (isRunning (limited.lines[0].getIntValue())) << "killed and reaped";

    // A stop asked from another thread ends it long before its limit.
    HelperProcess::Stop stop;
    std::thread stopper ([&stop]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        stop.request();
    });

    const auto stopped = runShell ("echo $$; exec sleep 600", 10 * 60 * 1000, &stop);
    stopper.join();
    EXPECT_EQ (stopped.result.ending, HelperProcess::Ending::stopped);
    EXPECT_TRUE (stop.isRequested());
    ASSERT_EQ (stopped.lines.size(), 1);
    EXPECT_FALSE (isRunning (stopped.lines[0].getIntValue()));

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
