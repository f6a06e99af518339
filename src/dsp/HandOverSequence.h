#pragma once

#include <atomic>
#include <cstdint>

/** The sequence counter of a record that one thread rewrites and another
    takes over whole, neither of them ever waiting: a sequence lock with a
    single writer. The record's fields are atomics, stored and loaded relaxed
    between the calls below; the counter is odd while the writer is at work.

    Used for the hand-over from the message thread's commands and setters to
    the audio thread's next block. */
class HandOverSequence
{
public:
    /** Writer, before it stores the record's fields. */
    void beginWrite() noexcept
    {
        sequence.store (sequence.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
    }

    /** Writer, after it stored them. */
    void endWrite() noexcept
    {
        sequence.store (sequence.load (std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    /** Reader. When the record was rewritten since `taken`, calls
        loadFields() (which only loads the fields into the reader's own
        copies) and, when no write overlapped the loads, stores the new
        sequence in `taken` and returns true. A record caught half-written is
        tried again a few times, then left whole for the next call. */
    template <typename LoadFields>
    bool takeIfChanged (uint32_t& taken, LoadFields&& loadFields) noexcept
    {
        for (int attempt = 0; attempt < 4; ++attempt)
        {
            const auto before = sequence.load (std::memory_order_acquire);

            if (before == taken)
                return false;

            if ((before & 1u) != 0)
                continue;

            loadFields();
            std::atomic_thread_fence (std::memory_order_acquire);

            if (sequence.load (std::memory_order_relaxed) != before)
                continue;

            taken = before;
            return true;
        }

        return false;
    }

    /** The sequence of the last whole record (while no write is under way). */
    uint32_t current() const noexcept { return sequence.load (std::memory_order_acquire); }

private:
    std::atomic<uint32_t> sequence { 0 };
};
