#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

/*  One thread that runs one stage of an offline render's block beside the
    render's own thread: the render thread starts a job and later waits for
    it, and works on something else meanwhile. The job runs under the
    starting thread's floating-point mode (flush-to-zero, denormals-are-zero,
    rounding), so where it runs never changes what it computes.

    The thread is created with the object and joined when it goes, never per
    block. Between jobs it spins for a moment and then sleeps.
*/
class RenderStageThread
{
public:
    RenderStageThread();
    ~RenderStageThread();

    RenderStageThread (const RenderStageThread&) = delete;
    RenderStageThread& operator= (const RenderStageThread&) = delete;

    /** Runs job() on the thread; the job object must live until wait()
        returned. The starting thread only, one job at a time; allocates
        nothing. */
    template <typename Job>
    void start (Job& job) noexcept
    {
        post ([] (void* context) { (*static_cast<Job*> (context))(); }, &job);
    }

    /** Returns once the started job has run (at once when none was started). */
    void wait() noexcept;

    /** Adds the thread's processor time to *totalSeconds when it goes. */
    void trackCpu (double* totalSeconds) noexcept { cpuTotal = totalSeconds; }

private:
    using JobFunction = void (*) (void* context);

    void post (JobFunction function, void* context) noexcept;
    void threadLoop();

    // Written by the starting thread before it publishes the job's number,
    // read by the thread only after it saw that number.
    JobFunction jobFunction = nullptr;
    void* jobContext = nullptr;
    intptr_t jobFpState = 0;

    std::atomic<uint64_t> posted { 0 };     // jobs started
    std::atomic<uint64_t> finished { 0 };   // jobs run
    std::atomic<bool> stopping { false };

    std::mutex sleepLock;
    std::condition_variable wake;
    std::condition_variable done;
    std::atomic<bool> threadSleeping { false };
    std::atomic<bool> starterSleeping { false };

    double* cpuTotal = nullptr;
    std::thread thread;   // last: started once everything above is in place
};
