#pragma once

#include "files/Mp3FrameScan.h"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

/** Holds every MP3 frame scan of the process when it reads between two
    bytes of its file while it is in scope, as a slow disk would there: the
    scan waits until release() or the end of the scope (or a minute, so a
    test that waits for the scan fails rather than hangs). The end of the
    file stays readable: the library looks for tags there first. One at a
    time. */
class Mp3ScanGate
{
public:
    Mp3ScanGate (juce::int64 holdFromByte, juce::int64 holdBeforeByte)
    {
        auto& state = shared();
        {
            const std::lock_guard<std::mutex> held (state.lock);
            state.holdFrom = holdFromByte;
            state.holdBefore = holdBeforeByte;
            state.waiting = false;
        }
        Mp3FrameScan::setReadHookForTests (&hook);
    }

    ~Mp3ScanGate()
    {
        release();
        Mp3FrameScan::setReadHookForTests (nullptr);
    }

    /** Lets every scan go on. */
    void release()
    {
        auto& state = shared();
        {
            const std::lock_guard<std::mutex> held (state.lock);
            state.holdFrom = std::numeric_limits<juce::int64>::max();
        }
        state.changed.notify_all();
    }

    /** Waits until a scan stands at the gate; false if none came within
        the bound. */
    bool waitForAScanToArrive (std::chrono::seconds bound = std::chrono::seconds (60))
    {
        auto& state = shared();
        std::unique_lock<std::mutex> held (state.lock);
        return state.changed.wait_for (held, bound, [&state] { return state.waiting; });
    }

private:
    struct State
    {
        std::mutex lock;
        std::condition_variable changed;
        juce::int64 holdFrom = std::numeric_limits<juce::int64>::max();
        juce::int64 holdBefore = 0;
        bool waiting = false;
    };

    static State& shared()
    {
        static State state;
        return state;
    }

    static void hook (juce::int64 position)
    {
        auto& state = shared();
        std::unique_lock<std::mutex> held (state.lock);

        if (position < state.holdFrom || position >= state.holdBefore)
            return;

        state.waiting = true;
        state.changed.notify_all();
        state.changed.wait_for (held, std::chrono::minutes (1), [&state, position] { return position < state.holdFrom; });
    }
};
