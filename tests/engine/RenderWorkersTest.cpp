#include "engine/RenderWorkers.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#if JUCE_LINUX
 #include <pthread.h>
 #include <sched.h>
#endif

#include <atomic>
#include <thread>
#include <vector>

/*  The render's helper threads: every task of a call runs once, on a thread
    index the call can give scratch space to, under the caller's
    floating-point mode, and the pool serves call after call.
*/

TEST (RenderWorkers, EveryTaskRunsOnceOnAKnownThreadCallAfterCall)
{
    for (const int threads : { 1, 2, 4 })
    {
        RenderWorkers workers (threads);
        ASSERT_EQ (workers.getNumThreads(), threads);

        for (int call = 0; call < 2000; ++call)
        {
            const int count = 1 + call % 9;
            std::vector<std::atomic<int>> runs ((size_t) count);
            std::atomic<bool> threadInRange { true };

            auto task = [&] (int index, int thread)
            {
                runs[(size_t) index].fetch_add (1);

                if (thread < 0 || thread >= threads)
                    threadInRange.store (false);
            };

            workers.run (count, task);

            for (int i = 0; i < count; ++i)
                ASSERT_EQ (runs[(size_t) i].load(), 1) << threads << " threads, call " << call << ", task " << i;

            ASSERT_TRUE (threadInRange.load());
        }
    }
}

TEST (RenderWorkers, HelpersFlushDenormalsAsTheCallerDoes)
{
    // A product far below the smallest normal float: zero under
    // flush-to-zero, a denormal without it. Every task must see what the
    // calling thread sees, whichever thread it runs on.
    RenderWorkers workers (4);
    volatile float tiny = 1.0e-30f;
    volatile float scale = 1.0e-10f;

    for (const bool flushing : { true, false })
    {
        for (int call = 0; call < 200; ++call)
        {
            std::atomic<int> denormals { 0 };

            auto task = [&] (int, int)
            {
                const float product = tiny * scale;
                denormals.fetch_add (product != 0.0f ? 1 : 0);

                // Long enough that the helpers take a share.
                for (volatile int spin = 0; spin < 2000; ++spin) {}
            };

            if (flushing)
            {
                const juce::ScopedNoDenormals noDenormals;
                workers.run (16, task);
                ASSERT_EQ (denormals.load(), 0) << "call " << call;
            }
            else
            {
                workers.run (16, task);
                ASSERT_EQ (denormals.load(), 16) << "call " << call;
            }
        }
    }
}

TEST (RenderWorkers, OneThreadPerCoreTheRenderMayRunOn)
{
    // A render's thread pinned to some of the machine's cores (as taskset
    // or a container's cpuset pins a process) starts one thread per core
    // it may use, at most four: pinned to one core, no helper at all.
   #if JUCE_LINUX
    cpu_set_t all;
    CPU_ZERO (&all);
    ASSERT_EQ (sched_getaffinity (0, sizeof (all), &all), 0);

    std::vector<int> usable;

    for (int core = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET (core, &all))
            usable.push_back (core);

    for (size_t pinned = 1; pinned <= usable.size() && pinned <= 6; ++pinned)
    {
        int threads = 0;
        std::thread render ([&]
        {
            cpu_set_t some;
            CPU_ZERO (&some);

            for (size_t i = 0; i < pinned; ++i)
                CPU_SET (usable[i], &some);

            ASSERT_EQ (pthread_setaffinity_np (pthread_self(), sizeof (some), &some), 0);
            threads = RenderWorkers::threadsForMachine();
        });
        render.join();

        EXPECT_EQ (threads, juce::jmin ((int) pinned, RenderWorkers::maxThreads)) << pinned << " cores";
    }
   #else
    const int threads = RenderWorkers::threadsForMachine();
    EXPECT_GE (threads, 1);
    EXPECT_LE (threads, RenderWorkers::maxThreads);
   #endif
}
