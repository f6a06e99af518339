#pragma once

#include "AutomationManager.h"

#include <atomic>
#include <cstddef>

/*  Values recorded off the message thread, on their way to it. Producers
    (the audio thread, a render thread, a plug-in's own thread) never wait
    and never lose a value to one another: each claims its own slot with a
    compare-and-swap on the write position and publishes the slot through
    its sequence number, so two producers at once both get through. A value
    is dropped only when the queue is full, that is when the message thread
    has not taken anything for `capacity` values. The message thread is the
    only consumer; a slot claimed but not yet published ends its take, and
    the values from there on are taken at the next one.
*/
struct AutomationManager::HandOver
{
    static constexpr size_t capacity = 4096;   // a power of two
    static_assert ((capacity & (capacity - 1)) == 0);

    HandOver() noexcept
    {
        for (size_t i = 0; i < capacity; ++i)
            slots[i].sequence.store (i, std::memory_order_relaxed);
    }

    /** Any thread; false when the queue was full and the value dropped. */
    bool add (const juce::String& id, float value, double time) noexcept
    {
        auto position = writePosition.load (std::memory_order_relaxed);

        for (;;)
        {
            auto& slot = slots[position & (capacity - 1)];
            const auto sequence = slot.sequence.load (std::memory_order_acquire);
            const auto lag = (std::ptrdiff_t) sequence - (std::ptrdiff_t) position;

            if (lag == 0)
            {
                if (writePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
                {
                    // The slot's previous id was released by the consumer, so
                    // this assignment only takes a reference: nothing is
                    // allocated or freed.
                    slot.id = id;
                    slot.value = value;
                    slot.time = time;
                    slot.sequence.store (position + 1, std::memory_order_release);
                    return true;
                }
                // position now holds the current write position: try that slot.
            }
            else if (lag < 0)
            {
                return false;   // the consumer has not freed this slot yet: full
            }
            else
            {
                position = writePosition.load (std::memory_order_relaxed);
            }
        }
    }

    /** Message thread: calls fn (id, value, time) for every published value, in order. */
    template <typename Fn>
    void takeAll (Fn&& fn)
    {
        for (;;)
        {
            auto& slot = slots[readPosition & (capacity - 1)];

            if (slot.sequence.load (std::memory_order_acquire) != readPosition + 1)
                return;

            fn (slot.id, slot.value, slot.time);
            slot.id = {};
            slot.sequence.store (readPosition + capacity, std::memory_order_release);
            ++readPosition;
        }
    }

    struct Slot
    {
        std::atomic<size_t> sequence { 0 };
        juce::String id;
        float value = 0.0f;
        double time = 0.0;
    };

    Slot slots[capacity];
    std::atomic<size_t> writePosition { 0 };   // claimed by the producers
    size_t readPosition = 0;                   // message thread only
};
