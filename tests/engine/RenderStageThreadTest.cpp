#include "engine/RenderStageThread.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

/*  A render stage's own thread: each started job runs once, on that thread,
    under the starter's floating-point mode, and wait() returns only after
    it ran, whether the thread was spinning or asleep when the job came.
*/

TEST (RenderStageThread, EveryJobRunsOnceOnItsThreadBeforeWaitReturns)
{
    RenderStageThread stage;
    int runs = 0;   // plain: the hand-over must order it
    std::thread::id ranOn;
    const auto caller = std::this_thread::get_id();

    auto job = [&]
    {
        ++runs;
        ranOn = std::this_thread::get_id();
    };

    for (int call = 0; call < 3000; ++call)
    {
        // Now and then long enough apart that the thread went to sleep.
        if (call % 1000 == 999)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

        stage.start (job);

        // The starter's own work meanwhile.
        for (volatile int spin = 0; spin < call % 200; ++spin) {}

        stage.wait();
        ASSERT_EQ (runs, call + 1);
        ASSERT_NE (ranOn, caller);
    }

    stage.wait();   // nothing started: returns at once
    EXPECT_EQ (runs, 3000);
}

TEST (RenderStageThread, JobsFlushDenormalsAsTheStarterDoes)
{
    // A product far below the smallest normal float: zero under
    // flush-to-zero, a denormal without it.
    RenderStageThread stage;
    volatile float tiny = 1.0e-30f;
    volatile float scale = 1.0e-10f;
    bool denormal = false;   // judged on the job's thread, under its mode

    auto job = [&] { denormal = tiny * scale != 0.0f; };

    for (const bool flushing : { true, false, true })
    {
        for (int call = 0; call < 100; ++call)
        {
            {
                const juce::ScopedNoDenormals noDenormals;

                if (flushing)
                    stage.start (job);
            }

            if (! flushing)
                stage.start (job);

            stage.wait();
            ASSERT_EQ (denormal, ! flushing) << "call " << call;
        }
    }
}
