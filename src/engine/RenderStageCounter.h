#pragma once

#include "RenderThreadTools.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

/*  How far one stage of a pipelined render has come: the count of blocks
    it has finished, raised by the stage's one thread and awaited by the one
    thread of the stage after it. The waiter spins for a moment and then
    sleeps; raising the count wakes it. Raising allocates nothing and never
    waits for the waiter.
*/
class RenderStageCounter
{
public:
    int64_t get() const noexcept { return count.load(); }

    /** One more block finished; everything the stage wrote for it is seen
        by a thread that then sees the new count. */
    void advance() noexcept
    {
        count.fetch_add (1);

        // The waiter says it sleeps before it looks at the count for the
        // last time; this side looks at the flag after the count moved on.
        if (waiterSleeping.load())
        {
            { const std::lock_guard<std::mutex> lock (sleepLock); }
            changed.notify_one();
        }
    }

    /** Wakes a sleeping waiter to look at its condition again (after a
        flag of its own was raised). */
    void wake() noexcept
    {
        { const std::lock_guard<std::mutex> lock (sleepLock); }
        changed.notify_one();
    }

    /** Returns once ready() holds; ready() is looked at again whenever the
        count moves or wake() is called. The one waiting thread only. */
    template <typename Ready>
    void waitUntil (Ready&& ready) noexcept
    {
        if (RenderThreadTools::spinUntil (ready))
            return;

        std::unique_lock<std::mutex> lock (sleepLock);
        waiterSleeping.store (true);
        changed.wait (lock, ready);
        waiterSleeping.store (false);
    }

private:
    std::atomic<int64_t> count { 0 };
    std::atomic<bool> waiterSleeping { false };
    std::mutex sleepLock;
    std::condition_variable changed;
};
