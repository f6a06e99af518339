#include "QuitSignals.h"

#include "WakeSignal.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace
{
    int signalPipe[2] = { -1, -1 };
    std::function<void()> quitCallback;   // message thread

    /** What the watchdog needs, never destroyed: the process may end (and
        run its static destructors) while the watchdog still waits. */
    struct Watchdog
    {
        WakeSignal signalled;                    // posted by the signal handler
        std::atomic<bool> quitTaken { false };   // set by the message thread
        std::atomic<bool> armed { false };       // a watchdog thread runs
        std::function<void()> beforeExit;        // set before the thread starts
        int takeLimitMs = 0, finishLimitMs = 0;
    };

    Watchdog& watchdog()
    {
        static auto* w = new Watchdog();
        return *w;
    }

    void onSignal (int)
    {
        // Only what is safe inside a signal handler: one write, one
        // semaphore post, errno kept.
        const int savedErrno = errno;
        const char byte = 'q';
        [[maybe_unused]] const auto written = ::write (signalPipe[1], &byte, 1);

        if (watchdog().armed.load())
            watchdog().signalled.signal();

        errno = savedErrno;
    }

    void takeSignals (int fd)
    {
        char bytes[64];

        while (::read (fd, bytes, sizeof (bytes)) > 0)
        {
        }

        watchdog().quitTaken.store (true);

        if (quitCallback)
            quitCallback();
    }

    /** Waits until the condition holds or the time is up; its last answer. */
    bool holdsWithin (const std::atomic<bool>& condition, int limitMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, limitMs);

        while (! condition.load())
        {
            if (juce::Time::getMillisecondCounter() >= deadline)
                return condition.load();

            juce::Thread::sleep (10);
        }

        return true;
    }

    void watch()
    {
        auto& w = watchdog();

        // A signal: the message thread takes the quit and ends the process,
        // each within its bound, or the process is ended from here.
        while (! w.signalled.wait (60000))
        {
        }

        if (holdsWithin (w.quitTaken, w.takeLimitMs))
        {
            const std::atomic<bool> never { false };
            holdsWithin (never, w.finishLimitMs);
        }

        if (w.beforeExit)
            w.beforeExit();

        std::_Exit (0);
    }
}

void QuitSignals::install (std::function<void()> onQuit)
{
    quitCallback = std::move (onQuit);

    if (signalPipe[0] >= 0)
        return;

    if (::pipe2 (signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }

    juce::LinuxEventLoop::registerFdCallback (signalPipe[0], takeSignals);

    // Made here, never inside the signal handler.
    watchdog();

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction (SIGINT, &action, nullptr);
    ::sigaction (SIGTERM, &action, nullptr);
    ::sigaction (SIGHUP, &action, nullptr);
}

void QuitSignals::whenQuitIsStuck (std::function<void()> beforeExit, int takeLimitMs, int finishLimitMs)
{
    auto& w = watchdog();

    // Once its thread runs, what it would run is fixed.
    if (w.armed.load())
        return;

    w.beforeExit = std::move (beforeExit);
    w.takeLimitMs = takeLimitMs;
    w.finishLimitMs = finishLimitMs;
    std::thread (watch).detach();
    w.armed.store (true);
}
