/*
 * Runs one posted job at a time on a dedicated thread. The starter writes the job fields and then
 * raises `posted`. The thread runs the job and then stores in `finished` the `posted` value it
 * saw, so the two counters are equal exactly when no job is outstanding. Both sides spin for a
 * moment and then sleep on the one mutex, each through its own condition variable. Each side
 * raises a sleeping flag, so the other side takes the lock and notifies only when someone sleeps.
 */
#include "RenderStageThread.h"

#include "RenderThreadTools.h"
#include "platform/Platform.h"

using namespace RenderThreadTools;

RenderStageThread::RenderStageThread()
    : thread ([this] { threadLoop(); })
{
}

RenderStageThread::~RenderStageThread()
{
    // Waits for the last job first: once `stopping` is seen, the thread leaves without running a
    // job it has not yet taken.
    wait();

    {
        const std::lock_guard<std::mutex> lock (sleepLock);
        // Set under the lock, so a thread between its predicate check and its sleep cannot miss
        // the notify.
        stopping.store (true);
    }

    wake.notify_all();
    thread.join();
}

void RenderStageThread::post (JobFunction function, void* context) noexcept
{
    jassert (finished.load() == posted.load());

    jobFunction = function;
    jobContext = context;
    jobFpState = floatingPointMode();
    posted.fetch_add (1);

    // The thread says it sleeps before it looks at `posted` for the last
    // time; this side looks at the flag after `posted` moved on.
    if (threadSleeping.load())
    {
        { const std::lock_guard<std::mutex> lock (sleepLock); }
        wake.notify_one();
    }
}

void RenderStageThread::wait() noexcept
{
    const auto allDone = [this] { return finished.load() == posted.load(); };

    if (spinUntil (allDone))
        return;

    std::unique_lock<std::mutex> lock (sleepLock);
    starterSleeping.store (true);
    done.wait (lock, allDone);
    starterSleeping.store (false);
}

void RenderStageThread::threadLoop()
{
    Platform::useCrashStackOnThisThread();
    uint64_t seen = 0;
    const auto newJob = [this, &seen] { return stopping.load() || posted.load() != seen; };

    for (;;)
    {
        if (! spinUntil (newJob))
        {
            std::unique_lock<std::mutex> lock (sleepLock);
            threadSleeping.store (true);
            wake.wait (lock, newJob);
            threadSleeping.store (false);
        }

        if (stopping.load())
            break;

        // The number read here is stored in `finished` after the job, which makes `finished ==
        // posted` in wait() hold again.
        seen = posted.load();

        if (floatingPointMode() != jobFpState)
            setFloatingPointMode (jobFpState);

        jobFunction (jobContext);
        finished.store (seen);

        if (starterSleeping.load())
        {
            { const std::lock_guard<std::mutex> lock (sleepLock); }
            done.notify_one();
        }
    }

    // Read on this thread at exit, so the total covers every job the thread ran.
    if (cpuTotal != nullptr)
        *cpuTotal += threadCpuSeconds();
}
