/*
 * Tests the diagnostics event ring and its code-to-name table. Each push fills one slot and
 * advances both writeIndex and totalCount. The slot is the write index modulo 16384, so the
 * 16385th push lands in slot 0. The tests check that a push stores its fields, that a new ring is
 * all zeros, that the ring wraps, that concurrent pushes neither collide nor tear an event, and
 * that timestamps are counted from when the ring was made. FakeMillisecondClock swaps the platform
 * clock for a hand-driven counter, so times are exact.
 */
#include "engine/DiagnosticsEvents.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace
{
    // This has to be a global because readFakeClock is a captureless function used as a hook and
    // cannot carry state. The atomic lets the hook read it from any thread.
    std::atomic<juce::uint32> fakeNowMs { 0 };

    // The plain function signature lets it pass as the function-pointer hook that
    // Platform::setMillisecondClockForTesting takes.
    juce::uint32 readFakeClock()
    {
        return fakeNowMs.load();
    }

    /** Puts a hand-driven millisecond clock in place for one test. */
    struct FakeMillisecondClock
    {
        explicit FakeMillisecondClock (juce::uint32 startMs)
        {
            // The start is stored before the hook is installed, so the first read through the hook
            // already sees it.
            fakeNowMs.store (startMs);
            Platform::setMillisecondClockForTesting (&readFakeClock);
        }

        ~FakeMillisecondClock()
        {
            // Passing nullptr back means the hook set by the constructor does not outlive this
            // test.
            Platform::setMillisecondClockForTesting (nullptr);
        }

        // Unsigned fetch_add wraps past 0xFFFFFFFF, which the last start in the time test relies
        // on.
        void advance (juce::uint32 ms) { fakeNowMs.fetch_add (ms); }
    };
}

TEST (DiagnosticsEvents, EveryNamedCodeHasItsNumberAndName)
{
    const std::vector<std::pair<int, const char*>> table {
        { 1, "APP_STARTED" }, { 2, "CLEAN_EXIT" }, { 10, "PREPARED" }, { 11, "RATE_CHANGED" },
        { 12, "STATE_LOADED" }, { 13, "STATE_SAVED" }, { 17, "BUS_LAYOUT" }, { 20, "AUDIO_DEVICE_OPENED" },
        { 21, "AUDIO_DEVICE_FAILED" }, { 22, "AUDIO_DROPOUT" }, { 30, "SCAN_STARTED" }, { 31, "SCAN_FINISHED" },
        { 50, "NAN_DETECTED" }, { 52, "NAN_NUCLEAR_RESET" }, { 53, "OVERLOAD" }, { 54, "OVERSIZED_BLOCK" },
        { 71, "ENGINE_RESET" }, { 72, "STEREO_LINK" }, { 73, "CONSOLE_RESET" }, { 80, "BULK_START" },
        { 81, "BULK_END" }, { 90, "QUALITY_CHANGED" }, { 91, "OS_INIT" }, { 100, "PLUGIN_LOADED" },
        { 101, "PLUGIN_REMOVED" }, { 102, "PLUGIN_FAULTED" }, { 110, "ROUTING_CHANGED" }, { 111, "SLOT_COUNT" },
        { 120, "TAPE_ENABLED" }, { 130, "PATCH_SAVED" }, { 131, "PATCH_LOADED" }, { 132, "PATCH_RESET" },
        { 140, "RENDER_REQUESTED" }, { 141, "RENDER_DIALOG_SHOWN" }, { 142, "RENDER_FINISHED" },
        { 143, "RENDER_CANCELLED" }, { 144, "RENDER_FAILED" }, { 150, "TAPE_SPEED_CLICKED" },
        { 151, "TAPE_SPEED_REVERTED" }, { 160, "SESSION_SAVED" }, { 161, "SESSION_LOADED" },
        { 162, "SESSION_LOAD_FAILED" }, { 180, "UNIT_ROLLED" }, { 181, "UNIT_APPLIED" }, { 182, "UNIT_SAVED" },
        { 190, "PASS_ADDED" }, { 191, "PASS_REMOVED" }, { 192, "PASS_MODE" }, { 193, "PASS_LOCKED" },
        { 194, "PASS_CLEARED" }, { 195, "ARM_CHANGED" }, { 200, "SECTION_ADDED" }, { 201, "SECTION_REMOVED" },
        { 202, "SNAPSHOT_STORED" }, { 203, "SNAPSHOT_CLEARED" }, { 204, "SECTION_LOCKED" },
        { 205, "SECTION_SCOPED_REC" }, { 210, "TRANSPORT_PLAY" }, { 211, "TRANSPORT_STOP" },
        { 212, "TRANSPORT_LOCATE" }, { 213, "SESSION_LENGTH" }, { 214, "AUTO_WRITE_FIRST" },
        { 215, "UNDO_REQUESTED" }, { 216, "UNDO_LANE_CLEARED" }, { 217, "UNDO_SKIPPED" },
        { 218, "GLOBAL_TOGGLE" }, { 219, "CHANNEL_COUNT" }, { 220, "BASE_COMMITTED" }, { 221, "INSERT_DROPPED" },
        { 222, "INSERT_GESTURE" }, { 230, "FILE_READ_FAILED" }, { 231, "FILE_READ_RECOVERED" }
    };

    // Collects every named code so the full 0..0xFFFF sweep below can skip them.
    std::set<int> named;

    for (const auto& [code, name] : table)
    {
        SCOPED_TRACE (code);
        // The cast mirrors the 16-bit code field.
        EXPECT_STREQ (diagnosticsEventName ((uint16_t) code), name);
        named.insert (code);
    }

    // The enumerators carry the same numbers as the table.
    EXPECT_EQ (APP_STARTED, 1);
    EXPECT_EQ (AUDIO_DROPOUT, 22);
    EXPECT_EQ (OVERSIZED_BLOCK, 54);
    EXPECT_EQ (QUALITY_CHANGED, 90);
    EXPECT_EQ (PLUGIN_FAULTED, 102);
    EXPECT_EQ (SECTION_ADDED, 200);
    EXPECT_EQ (TRANSPORT_PLAY, 210);
    EXPECT_EQ (INSERT_GESTURE, 222);

    // Every other code is UNKNOWN, 0 (a slot never written) included.
    for (int code = 0; code <= 0xFFFF; ++code)
    {
        // For example, codes 3 to 9 and 18 to 19 are not in the table, so they must name UNKNOWN.
        if (named.count (code) == 0)
        {
            // ASSERT stops at the first mismatch instead of reporting thousands of failures.
            ASSERT_STREQ (diagnosticsEventName ((uint16_t) code), "UNKNOWN") << code;
        }
    }
}

TEST (DiagnosticsEvents, PushStoresTheFieldsAndKeepsTheLow16BitsOfAAndB)
{
    // `stored` is the argument cut to its low 16 bits as a signed value. For example, 40000 −
    // 65536 = −25536 and 70000 − 65536 = 4464. For −70000, the low bits are 61072, which reads as
    // −4464.
    struct Case { int argument; int16_t stored; };
    const Case cases[] = {
        { 0, 0 }, { 1, 1 }, { -1, -1 }, { 32767, 32767 }, { -32768, -32768 },
        { 40000, -25536 }, { 70000, 4464 }, { 65536, 0 }, { -70000, -4464 }
    };

    // The ring holds 16384 events, so it goes on the heap.
    auto ring = std::make_unique<DiagnosticsEventRing>();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.argument);
        // Reading the index before the push finds the slot just written. Index and slot only
        // coincide here because the nine pushes stay far below capacity.
        const auto index = ring->writeIndex.load();
        ring->push (STEREO_LINK, c.argument, -c.argument, 0.25f);

        const auto& event = ring->events[index];
        EXPECT_EQ (event.code, STEREO_LINK);
        EXPECT_EQ (event.a, c.stored);
        // `b` receives the negated argument, so its expected value is cut to 16 bits the same way.
        EXPECT_EQ (event.b, (int16_t) (uint16_t) ((-c.argument) & 0xFFFF));
        EXPECT_EQ (event.value, 0.25f);
    }

    // Each push advances both counters by exactly one.
    EXPECT_EQ (ring->totalCount.load(), (uint32_t) std::size (cases));
    EXPECT_EQ (ring->writeIndex.load(), (uint32_t) std::size (cases));
}

TEST (DiagnosticsEvents, NewRingIsZeroed)
{
    auto ring = std::make_unique<DiagnosticsEventRing>();

    EXPECT_EQ (ring->writeIndex.load(), 0u);
    EXPECT_EQ (ring->totalCount.load(), 0u);

    // A code of 0 is how a never-written slot reads, matching the UNKNOWN check for code 0.
    for (const auto& event : ring->events)
        ASSERT_TRUE (event.code == 0 && event.a == 0 && event.b == 0 && event.timeMs == 0 && event.value == 0.0f);
}

TEST (DiagnosticsEvents, WrapsAfter16384EventsOverwritingTheOldest)
{
    auto ring = std::make_unique<DiagnosticsEventRing>();

    for (int i = 1; i <= 16385; ++i)
        ring->push (PASS_ADDED, i, 0, (float) i);

    // writeIndex keeps counting past capacity rather than resetting. The slot is the index modulo
    // 16384, so index 16384, the 16385th push, maps to slot 0.
    EXPECT_EQ (ring->totalCount.load(), 16385u);
    EXPECT_EQ (ring->writeIndex.load(), 16385u);

    // The 16385th event took the first slot; the second event is now the oldest.
    EXPECT_EQ (ring->events[0].value, 16385.0f);
    EXPECT_EQ (ring->events[1].value, 2.0f);
    // The last slot keeps push 16384, the newest one before the wrap.
    EXPECT_EQ (ring->events[16383].value, 16384.0f);
}

TEST (DiagnosticsEvents, ConcurrentPushesBelowCapacityLoseNothing)
{
    constexpr int threadCount = 8;
    constexpr int pushesPerThread = 2000;   // 16000 in all, below the ring's 16384
    auto ring = std::make_unique<DiagnosticsEventRing>();

    // A start gate: every thread spins until it is set, so the pushes overlap as much as possible.
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;

    for (int t = 0; t < threadCount; ++t)
    {
        threads.emplace_back ([&ring, &go, t]
        {
            while (! go.load())
                std::this_thread::yield();

            for (int i = 0; i < pushesPerThread; ++i)
                ring->push (INSERT_GESTURE, t, i, (float) (t * pushesPerThread + i));
        });
    }

    go.store (true);

    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ (ring->totalCount.load(), (uint32_t) (threadCount * pushesPerThread));
    EXPECT_EQ (ring->writeIndex.load(), (uint32_t) (threadCount * pushesPerThread));

    std::vector<int> seen ((size_t) (threadCount * pushesPerThread), 0);

    // With 16000 pushes and no wrap, exactly slots 0..15999 are filled.
    for (uint32_t slot = 0; slot < (uint32_t) (threadCount * pushesPerThread); ++slot)
    {
        const auto& event = ring->events[slot];
        ASSERT_EQ (event.code, INSERT_GESTURE) << slot;
        ASSERT_TRUE (event.a >= 0 && event.a < threadCount && event.b >= 0 && event.b < pushesPerThread) << slot;

        // The fields of one event stay together.
        ASSERT_EQ (event.value, (float) (event.a * pushesPerThread + event.b)) << slot;
        // Counts each id. A lost push leaves a 0, and two pushes sharing a slot leave a 0 and a 2.
        ++seen[(size_t) (event.a * pushesPerThread + event.b)];
    }

    // Each id seen exactly once means no slot was claimed twice and none was skipped.
    for (size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ (seen[i], 1) << "event " << i;
}

TEST (DiagnosticsEvents, TimeIsCountedFromTheRingsConstructionWhateverTheClockReads)
{
    // The last start makes the 32-bit millisecond counter wrap 4 s after the
    // ring is made.
    for (const juce::uint32 start : { 0u, 123456789u, 0x80000000u, 0xFFFFFFFFu - 3999u })
    {
        SCOPED_TRACE (start);
        // The clock is installed before the ring is built, so construction reads the start value
        // as time zero.
        FakeMillisecondClock clock (start);
        auto ring = std::make_unique<DiagnosticsEventRing>();

        ring->push (APP_STARTED, 0, 0, 0.0f);
        clock.advance (1500);
        ring->push (PREPARED, 480, 512, 0.0f);
        clock.advance (3500);
        ring->push (TRANSPORT_PLAY, 0, 0, 2.5f);

        EXPECT_EQ (ring->events[0].timeMs, 0u);
        EXPECT_EQ (ring->events[1].timeMs, 1500u);
        // 1500 + 3500 = 5000. For the last start, the counter reads 1000 after wrapping, and 1000
        // − 4294963296 taken modulo 2^32 is 5000. The expectation holds only if elapsed time is
        // computed that way.
        EXPECT_EQ (ring->events[2].timeMs, 5000u);
    }
}
