#include "console/ConsoleProcessor.h"
#include "support/PlayingConsole.h"
#include "support/Polling.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

/*  The live blocks' timings as the engine records them when they are on:
    one record a block, split into its stages, marked with what happened in
    it (a start, a locate, a wait for a channel file's lock), the offline
    render's blocks left out.
*/

namespace
{
    constexpr int blockSize = 256;

    /** A console with a file on its first channel whose blocks the test
        thread plays itself, its block timings on. */
    struct TimedConsole
    {
        TimedConsole()
        {
            engine.getLiveBlockTimings().enable (1024);
        }

        void play (int blocks)
        {
            for (int b = 0; b < blocks; ++b)
            {
                buffer.clear();
                engine.processBlock (buffer, midi);
            }
        }

        /** Plays until the file is heard at full level (the read-ahead holds it). */
        bool playUntilTheFileIsIn()
        {
            for (int b = 0; b < 2000; ++b)
            {
                play (1);

                if (ConsoleProbe::filePlaybackGain (engine).getCurrentValue() == 1.0f)
                    return true;

                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }

            return false;
        }

        std::vector<BlockTimings::Record> records()
        {
            std::vector<BlockTimings::Record> all;
            engine.getLiveBlockTimings().drain ([&all] (const BlockTimings::Record& r) { all.push_back (r); });
            return all;
        }

        PlayingConsole console { blockSize, 1 };
        ConsoleProcessor& engine = console.engine;
        juce::AudioBuffer<float> buffer { 2, blockSize };
        juce::MidiBuffer midi;
    };

    bool has (const BlockTimings::Record& r, BlockTimings::Mark m) { return (r.marks & (uint32_t) m) != 0; }

    /** The scheduler's state letter of one of this process's threads ('S': asleep). */
    /** The thread sleeps in the kernel waiting for the lock whose bytes
        these are (a futex call on an address inside it), not on anything
        else it may briefly wait for on its way there. */
    bool sleepsWaitingFor (long tid, const void* lock, size_t size)
    {
        std::ifstream file ("/proc/self/task/" + std::to_string (tid) + "/syscall");
        long number = -1;
        std::string address;

        if (! (file >> number >> address) || number != SYS_futex)
            return false;

        const auto at = (uintptr_t) std::stoull (address, nullptr, 16);
        const auto start = (uintptr_t) lock;
        return at >= start && at < start + size;
    }
}

TEST (LiveBlockTimings, EveryBlockIsRecordedWithItsStagesAndAStartAndALocateAreMarked)
{
    TimedConsole console;
    console.engine.getTransport().playing = false;
    console.engine.getTransport().looping = false;   // a loop's return would be one more locate

    console.play (10);
    startTransport (console.engine.getTransport());
    ASSERT_TRUE (console.playUntilTheFileIsIn());
    console.play (10);
    console.engine.getTransport().position = 1.2;
    console.play (3);

    const auto records = console.records();
    ASSERT_GE (records.size(), 24u);   // 10 stopped, at least 1 until the file is in, 10, 3

    int starts = 0, locates = 0;

    for (size_t i = 0; i < records.size(); ++i)
    {
        const auto& r = records[i];
        EXPECT_EQ (r.number, (uint64_t) i);
        EXPECT_FLOAT_EQ (r.periodUs, (float) (1.0e6 * blockSize / PlayingConsole::rate));
        EXPECT_GT (r.wallUs, 0.0f);

        // Every stage of a block that ran them all.
        for (auto us : r.stageUs)
            EXPECT_GT (us, 0.0f) << "block " << i;

        locates += has (r, BlockTimings::locate) ? 1 : 0;
        starts += i == 10 && has (r, BlockTimings::locate) ? 1 : 0;
    }

    EXPECT_EQ (starts, 1) << "the start is marked in the block that starts";
    EXPECT_TRUE (has (records.back(), BlockTimings::locate) || has (records[records.size() - 2], BlockTimings::locate)
                 || has (records[records.size() - 3], BlockTimings::locate));
    EXPECT_EQ (locates, 2);
}

TEST (LiveBlockTimings, ABlockThatWaitsForAChannelFilesLockIsMarked)
{
    TimedConsole console;
    ASSERT_TRUE (console.playUntilTheFileIsIn());
    console.records();

    // Another thread holds the slot's lock (as an attach does) until the
    // block is seen asleep waiting for that lock.
    auto& lock = console.engine.getChannelFileSlots()[0].lock;
    lock.enter();

    std::atomic<long> blockThread { 0 };
    std::thread device ([&]
    {
        blockThread = (long) syscall (SYS_gettid);
        console.play (1);
    });

    const bool waited = Polling::waitUntil ([&] { return blockThread.load() != 0 && sleepsWaitingFor (blockThread, &lock, sizeof (lock)); },
                                            std::chrono::seconds (20));
    lock.exit();
    device.join();
    console.play (2);

    ASSERT_TRUE (waited);
    const auto records = console.records();
    ASSERT_EQ (records.size(), 3u);
    EXPECT_TRUE (has (records[0], BlockTimings::slotLockWait));
    EXPECT_GE (records[0].waits, 1u);
    EXPECT_FALSE (has (records[1], BlockTimings::slotLockWait));
    EXPECT_FALSE (has (records[2], BlockTimings::slotLockWait));
}

TEST (LiveBlockTimings, NothingIsRecordedUnlessSwitchedOn)
{
    ConsoleProcessor engine;
    engine.prepareToPlay (PlayingConsole::rate, blockSize);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    for (int b = 0; b < 4; ++b)
        engine.processBlock (buffer, midi);

    int count = 0;
    engine.getLiveBlockTimings().drain ([&count] (const BlockTimings::Record&) { ++count; });
    EXPECT_EQ (count, 0);
}
