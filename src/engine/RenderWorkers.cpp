/*
 * Spreads one call's tasks over the caller and the helpers through a single 64-bit ticket holding
 * the call number, the task count and the next index. A thread claims the next index with a
 * compare-exchange that adds one to the whole ticket, so a thread still holding an older call
 * number cannot claim. `tasksLeft` counts the tasks not yet finished, and the caller returns when
 * it reaches zero. Helpers and caller spin and then sleep on `sleepLock`. `sleepers` and
 * `callerSleeping` tell the other side whether a notify is needed.
 */
#include "RenderWorkers.h"

#include "RenderThreadTools.h"
#include "platform/Platform.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace
{
    constexpr int callShift = 32;
    constexpr int countShift = 16;
    constexpr uint64_t fieldMask = 0xffff;

    // For example, call 3 with 5 tasks and index 2 next is (3 << 32) | (5 << 16) | 2, which
    // decodes to callOf 3, countOf 5 and nextOf 2.
    uint64_t callOf (uint64_t ticket) noexcept    { return ticket >> callShift; }
    int countOf (uint64_t ticket) noexcept        { return (int) ((ticket >> countShift) & fieldMask); }
    int nextOf (uint64_t ticket) noexcept         { return (int) (ticket & fieldMask); }
}

using namespace RenderThreadTools;

//==============================================================================
RenderWorkers::RenderWorkers (int numThreads)
{
    // A numThreads of 0 gives one thread and no helper; a numThreads of 10 gives four threads, so
    // three helpers.
    const int count = juce::jlimit (1, maxThreads, numThreads);

    for (int thread = 1; thread < count; ++thread)
        helpers.emplace_back ([this, thread] { helperLoop (thread); });
}

RenderWorkers::~RenderWorkers()
{
    {
        const std::lock_guard<std::mutex> lock (sleepLock);
        stopping.store (true);
    }

    wake.notify_all();

    for (auto& helper : helpers)
        helper.join();
}

int RenderWorkers::threadsForMachine() noexcept
{
    // The cores the calling thread may run on, which a render's thread
    // takes from the process: a process pinned to one core renders alone.
    return juce::jlimit (1, maxThreads, Platform::getUsableCoreCount());
}

//==============================================================================
void RenderWorkers::runTasks (int count, TaskFunction function, void* context) noexcept
{
    if (count <= 0)
        return;

    // Runs inline as thread 0, with the ticket left untouched, so helpers see no new call.
    if (helpers.empty() || count == 1)
    {
        for (int i = 0; i < count; ++i)
            function (context, i, 0);

        return;
    }

    // A count above 65535 would not fit the 16-bit count field.
    jassert ((uint64_t) count <= fieldMask);

    jobFunction = function;
    jobContext = context;
    jobFpState = floatingPointMode();
    // Stored before the ticket publishes the call, so no helper can decrement it before it is set.
    tasksLeft.store (count);

    const uint64_t call = callOf (ticket.load()) + 1;
    // The next-index field starts at 0. The call number only grows, which lets waiting helpers see
    // a change.
    ticket.store ((call << callShift) | ((uint64_t) count << countShift));

    // A helper counts itself asleep before it looks at the ticket for the
    // last time; this side looks at the count after the ticket moved on.
    if (sleepers.load() > 0)
    {
        { const std::lock_guard<std::mutex> lock (sleepLock); }
        wake.notify_all();
    }

    // The caller works as thread 0 under its own floating-point mode.
    takeTasks (call, 0);

    if (spinUntil ([this] { return tasksLeft.load() == 0; }))
        return;

    std::unique_lock<std::mutex> lock (sleepLock);
    callerSleeping.store (true);
    done.wait (lock, [this] { return tasksLeft.load() == 0; });
    callerSleeping.store (false);
}

void RenderWorkers::takeTasks (uint64_t seenCall, int thread) noexcept
{
    auto current = ticket.load();

    for (;;)
    {
        // Stops once the ticket belongs to another call, or once every index has been handed out;
        // tasks may still be running then.
        if (callOf (current) != seenCall || nextOf (current) >= countOf (current))
            return;

        // A failed exchange reloads `current`. A successful one claims nextOf(current), because
        // adding one raises only the low field: with count 5 and next 4, next becomes 5 and later
        // claims stop.
        if (! ticket.compare_exchange_weak (current, current + 1))
            continue;

        // The task is ours, so the call is still under way and its job fields
        // are the ones published with its ticket.
        if (thread != 0 && floatingPointMode() != jobFpState)
            setFloatingPointMode (jobFpState);

        jobFunction (jobContext, nextOf (current), thread);

        // Only the thread that finishes the last task wakes the caller. The empty lock section
        // orders the notify after the caller's last check.
        if (tasksLeft.fetch_sub (1) == 1 && callerSleeping.load())
        {
            { const std::lock_guard<std::mutex> lock (sleepLock); }
            done.notify_one();
        }

        current = ticket.load();
    }
}

void RenderWorkers::helperLoop (int thread)
{
    Platform::useCrashStackOnThisThread();
    uint64_t seenCall = 0;

    const auto newCall = [this, &seenCall] { return stopping.load() || callOf (ticket.load()) != seenCall; };

    while (! stopping.load())
    {
        if (! spinUntil (newCall))
        {
            std::unique_lock<std::mutex> lock (sleepLock);
            // Counted as asleep under the lock before wait() checks the predicate one last time.
            sleepers.fetch_add (1);
            wake.wait (lock, newCall);
            sleepers.fetch_sub (1);
        }

        if (stopping.load())
            break;

        // Remembers the call it joined, so after its tasks it sleeps until a newer call number
        // appears.
        seenCall = callOf (ticket.load());
        takeTasks (seenCall, thread);
    }

    if (helperCpuTotal != nullptr)
    {
        // Several helpers may add to the same total as they exit.
        const std::lock_guard<std::mutex> lock (cpuLock);
        *helperCpuTotal += threadCpuSeconds();
    }
}
