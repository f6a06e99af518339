#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <vector>

/** The audio thread's blocks, one record each, for finding the blocks that
    take many times the mean: their wall-clock and processor time, the time
    of each stage of the block, the page faults and context switches of the
    thread inside it (memory touched for the first time, a wait for a lock,
    a core taken away) and what happened in it.

    Off unless enable() was called (the application does so when the
    environment's ZORV_BLOCK_TIMES names a file): while off, begin() and
    end() cost one load each. While on, a block costs a few system calls
    (the thread's processor time and usage twice).

    The audio thread writes, one other thread (the message thread) reads:
    a single-producer single-consumer ring, no lock, no allocation after
    enable(). A full ring drops the newest records and counts them.
*/
class BlockTimings
{
public:
    /** What a block did beyond its steady work; several in one block are
        or-ed together. Set by whatever runs in the block, from any layer,
        through mark(). */
    enum Mark : uint32_t
    {
        locate            = 1u << 0,   // the play head jumped, or the transport started or stopped
        fileCue           = 1u << 1,   // a channel file's ring was pointed at a new place
        ownDecode         = 1u << 2,   // a channel file was decoded by the block's own thread
        slotLockWait      = 1u << 3,   // a channel file's lock was held by another thread
        automationSwap    = 1u << 4,   // a new automation snapshot was taken up
        automationMiss    = 1u << 5,   // the automation snapshot's try-lock failed
        sectionRecall     = 1u << 6,   // the arrangement's recall ran (a crossfade, a section change, an edit)
        pluginInserts     = 1u << 7    // hosted plug-ins ran in the block
    };

    /** The names of the marks set in `marks`, joined by '+'; "-" for none. */
    static juce::String markNames (uint32_t marks);

    /** Or-s a mark into the block the calling thread is running (nothing
        when that thread runs no timed block). Real-time safe. */
    static void mark (Mark m) noexcept;

    /** The stages a block's time is split into (lap() ends one). */
    static constexpr int numStages = 4;

    struct Record
    {
        double startSeconds = 0.0;          // the monotonic clock at the block's start
        float wallUs = 0.0f, cpuUs = 0.0f;  // the whole block
        float periodUs = 0.0f;              // the block's own length in time
        float stageUs[numStages] {};        // wall clock of each stage, in order
        uint32_t pageFaults = 0;            // minor and major, of the block's thread
        uint32_t waits = 0;                 // voluntary context switches: the thread slept
        uint32_t preemptions = 0;           // involuntary context switches: its core taken away
        uint32_t marks = 0;
        uint64_t number = 0;                // counts every timed block since enable()
    };

    /** Makes room for `capacity` records and switches the timing on.
        Message thread, before or between blocks (allocates). */
    void enable (int capacity = 16384);

    bool isEnabled() const noexcept { return enabled.load (std::memory_order_acquire); }

    /** The block thread's side. begin() before the block, lap() after each
        stage but the last, end() after the block: the time from the last
        lap on is the stage the block ended in (the whole block for a block
        without laps; a lap in the last stage is ignored, so the stages add
        up to the block). Real-time safe. */
    void begin (int numSamples, double sampleRate) noexcept;
    void lap() noexcept;
    void end() noexcept;

    /** The reader's side: hands every record written since the last call
        to `take`, oldest first, and returns how many. */
    template <typename Take>
    int drain (Take&& take)
    {
        int count = 0;
        auto read = readIndex.load (std::memory_order_relaxed);
        const auto written = writeIndex.load (std::memory_order_acquire);

        for (; read != written; ++read, ++count)
            take (records[(size_t) (read % records.size())]);

        readIndex.store (read, std::memory_order_release);
        return count;
    }

    /** Records the ring had no room for. */
    uint64_t droppedRecords() const noexcept { return dropped.load (std::memory_order_relaxed); }

    /** One record as a line: number, start, period, wall, processor time,
        the stages, page faults, waits, preemptions and the marks' names. */
    static juce::String describe (const Record& r);

    /** The heading describe()'s columns go under. */
    static const char* heading() noexcept;

private:
    std::vector<Record> records;
    std::atomic<bool> enabled { false };
    std::atomic<uint64_t> writeIndex { 0 }, readIndex { 0 }, dropped { 0 };

    // The block thread's own.
    Record current;
    double stageStartSeconds = 0.0;
    double cpuStartSeconds = 0.0;
    int stage = 0;
    long startFaults = 0, startWaits = 0, startPreemptions = 0;
    uint64_t blocks = 0;
    bool running = false;
};
