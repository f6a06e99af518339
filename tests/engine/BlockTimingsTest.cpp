#include "engine/BlockTimings.h"
#include "support/NoAllocationCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <sys/mman.h>

namespace
{
    std::vector<BlockTimings::Record> drainAll (BlockTimings& timings)
    {
        std::vector<BlockTimings::Record> records;
        timings.drain ([&records] (const BlockTimings::Record& r) { records.push_back (r); });
        return records;
    }
}

TEST (BlockTimings, RecordNothingUntilSwitchedOn)
{
    BlockTimings timings;
    timings.begin (256, 48000.0);
    BlockTimings::mark (BlockTimings::locate);
    timings.lap();
    timings.end();

    EXPECT_FALSE (timings.isEnabled());
    EXPECT_TRUE (drainAll (timings).empty());
}

TEST (BlockTimings, EachBlockIsOneRecordWithItsStagesAndTheMarksOfItsOwnThread)
{
    BlockTimings timings;
    timings.enable (64);

    // A mark outside a block belongs to no block.
    BlockTimings::mark (BlockTimings::ownDecode);

    size_t allocations = 0;
    {
        const ScopedAllocationCounter counter;

        timings.begin (256, 48000.0);
        BlockTimings::mark (BlockTimings::locate);
        BlockTimings::mark (BlockTimings::fileCue);
        timings.lap();
        timings.lap();
        timings.end();

        timings.begin (480, 48000.0);
        timings.lap();
        timings.lap();
        timings.lap();
        timings.lap();   // in the last stage: ignored, the last stage runs to the end
        timings.lap();
        std::this_thread::sleep_for (std::chrono::microseconds (300));   // still the last stage
        timings.end();

        allocations = counter.count();
    }

    EXPECT_NO_ALLOCATIONS (allocations);

    // Another thread's marks do not reach this thread's block.
    timings.begin (256, 48000.0);
    std::thread ([] { BlockTimings::mark (BlockTimings::slotLockWait); }).join();
    timings.end();

    const auto records = drainAll (timings);
    ASSERT_EQ (records.size(), 3u);

    EXPECT_EQ (records[0].number, 0u);
    EXPECT_EQ (records[1].number, 1u);
    EXPECT_EQ (records[2].number, 2u);
    EXPECT_FLOAT_EQ (records[0].periodUs, 1.0e6f * 256.0f / 48000.0f);
    EXPECT_FLOAT_EQ (records[1].periodUs, 10000.0f);
    EXPECT_EQ (records[0].marks, (uint32_t) (BlockTimings::locate | BlockTimings::fileCue));
    EXPECT_EQ (records[1].marks, 0u);
    EXPECT_EQ (records[2].marks, 0u);
    EXPECT_EQ (BlockTimings::markNames (records[0].marks), "locate+file_cue");
    EXPECT_EQ (BlockTimings::markNames (0), "-");

    for (const auto& r : records)
    {
        float stages = 0.0f;

        for (auto us : r.stageUs)
        {
            EXPECT_GE (us, 0.0f);
            stages += us;
        }

        EXPECT_NEAR (stages, r.wallUs, 0.01f * r.wallUs + 0.1f);
        EXPECT_GE (r.startSeconds, 0.0);
    }

    // Two laps: three stages, the last from the second lap to the end.
    EXPECT_EQ (records[0].stageUs[3], 0.0f);
    EXPECT_TRUE (drainAll (timings).empty());   // each record is handed over once
}

TEST (BlockTimings, AFullRingDropsTheNewestRecordsAndCountsThem)
{
    BlockTimings timings;
    timings.enable (16);

    for (int b = 0; b < 20; ++b)
    {
        timings.begin (256, 48000.0);
        timings.end();
    }

    const auto records = drainAll (timings);
    ASSERT_EQ (records.size(), 16u);
    EXPECT_EQ (records.front().number, 0u);
    EXPECT_EQ (records.back().number, 15u);
    EXPECT_EQ (timings.droppedRecords(), 4u);

    // Drained, the ring takes records again.
    timings.begin (256, 48000.0);
    timings.end();
    const auto next = drainAll (timings);
    ASSERT_EQ (next.size(), 1u);
    EXPECT_EQ (next[0].number, 20u);
}

TEST (BlockTimings, ABlockThatTouchesNewMemoryOrSleepsShowsIt)
{
    BlockTimings timings;
    timings.enable (16);

    // Pages never touched: each first write is a page fault of the block.
    constexpr size_t pages = 32;
    const auto pageSize = (size_t) sysconf (_SC_PAGESIZE);
    auto* memory = static_cast<char*> (mmap (nullptr, pages * pageSize, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE (memory, MAP_FAILED);

    timings.begin (256, 48000.0);

    for (size_t p = 0; p < pages; ++p)
        memory[p * pageSize] = 1;

    timings.end();
    munmap (memory, pages * pageSize);

    // A block that sleeps (as it does waiting for a lock another thread holds).
    timings.begin (256, 48000.0);
    std::this_thread::sleep_for (std::chrono::milliseconds (1));
    timings.end();

    const auto records = drainAll (timings);
    ASSERT_EQ (records.size(), 2u);
    EXPECT_GE (records[0].pageFaults, (uint32_t) pages);
    EXPECT_GE (records[1].waits, 1u);
}
