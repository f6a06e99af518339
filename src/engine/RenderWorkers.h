#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

/*  A small pool of threads that helps an offline render through its blocks:
    the render's thread hands a stage a number of independent tasks, takes
    its share of them itself and returns once every task has run. Which
    thread runs a task never changes what it computes: the tasks of one call
    touch disjoint state, and every helper runs them under the caller's
    floating-point mode (flush-to-zero, denormals-are-zero, rounding).

    The helpers are created with the pool and joined when it goes, never per
    block. Between calls they spin for a moment and then sleep. One thread
    (numThreads 1) runs every task on the caller, with no helper at all.
*/
class RenderWorkers
{
public:
    /** numThreads counts the caller: numThreads - 1 helpers are started. */
    explicit RenderWorkers (int numThreads);
    ~RenderWorkers();

    RenderWorkers (const RenderWorkers&) = delete;
    RenderWorkers& operator= (const RenderWorkers&) = delete;

    /** The threads that run tasks, the caller included. */
    int getNumThreads() const noexcept { return (int) helpers.size() + 1; }

    /** Runs task (index, thread) for every index in 0..count-1, spread over
        the threads, and returns when all have run. `thread` is 0 on the
        caller and 1..getNumThreads()-1 on the helpers, for scratch space of
        the thread's own. The caller's thread only, one call at a time;
        allocates nothing. */
    template <typename Task>
    void run (int count, Task& task)
    {
        runTasks (count, [] (void* context, int index, int thread) { (*static_cast<Task*> (context)) (index, thread); },
                  &task);
    }

    /** The processor time the helpers have spent so far, in seconds (each
        helper adds its own when it goes). After the pool's destruction it
        is complete; read it through the pointer given to trackHelperCpu. */
    void trackHelperCpu (double* totalSeconds) noexcept { helperCpuTotal = totalSeconds; }

    /** The threads a render uses on this machine: one per core, at most
        maxThreads, one where there is one core. */
    static int threadsForMachine() noexcept;

    static constexpr int maxThreads = 4;

private:
    using TaskFunction = void (*) (void* context, int index, int thread);

    void runTasks (int count, TaskFunction function, void* context) noexcept;
    void helperLoop (int thread);
    void takeTasks (uint64_t seenCall, int thread) noexcept;

    std::vector<std::thread> helpers;

    // The job of the current call, written by the caller before it publishes
    // the call's ticket and read by a helper only after it claimed a task of
    // that ticket (the call cannot end before that task has run).
    TaskFunction jobFunction = nullptr;
    void* jobContext = nullptr;
    intptr_t jobFpState = 0;

    // The call's number (high 32 bits), its task count (16 bits) and the next
    // task to take (low 16 bits): a helper still looking at an older call
    // can never take a task of a newer one.
    std::atomic<uint64_t> ticket { 0 };
    std::atomic<int> tasksLeft { 0 };
    std::atomic<bool> stopping { false };

    // Sleeping helpers wait here; the caller sleeps here for a slow helper.
    std::mutex sleepLock;
    std::condition_variable wake;
    std::condition_variable done;
    std::atomic<int> sleepers { 0 };
    std::atomic<bool> callerSleeping { false };

    std::mutex cpuLock;
    double* helperCpuTotal = nullptr;
};
