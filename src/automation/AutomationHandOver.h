#pragma once

#include "AutomationManager.h"

/*  Values recorded off the message thread, on their way to it. Producers
    (the audio thread, a render thread, a plug-in's own thread) never wait:
    they take the producer side with a try-lock and drop the value when
    another producer holds it or the queue is full. The message thread is
    the only consumer.
*/
struct AutomationManager::HandOver
{
    static constexpr int capacity = 512;

    struct Value
    {
        juce::String id;
        float value = 0.0f;
        double time = 0.0;
    };

    /** Any thread; false when the value was dropped. */
    bool add (const juce::String& id, float value, double time) noexcept
    {
        const juce::SpinLock::ScopedTryLockType producer (producerLock);

        if (! producer.isLocked())
            return false;

        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        fifo.prepareToWrite (1, start1, size1, start2, size2);

        if (size1 + size2 < 1)
            return false;

        // The slot's previous id was released by the consumer, so this
        // assignment only takes a reference: nothing is allocated or freed.
        auto& slot = values[size1 > 0 ? start1 : start2];
        slot.id = id;
        slot.value = value;
        slot.time = time;
        fifo.finishedWrite (1);
        return true;
    }

    /** Message thread: calls fn (id, value, time) for every value, in order. */
    template <typename Fn>
    void takeAll (Fn&& fn)
    {
        const int ready = fifo.getNumReady();
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        fifo.prepareToRead (ready, start1, size1, start2, size2);

        auto take = [&fn] (Value& v)
        {
            fn (v.id, v.value, v.time);
            v.id = {};
        };

        for (int i = 0; i < size1; ++i)
            take (values[start1 + i]);

        for (int i = 0; i < size2; ++i)
            take (values[start2 + i]);

        fifo.finishedRead (size1 + size2);
    }

    juce::AbstractFifo fifo { capacity };
    Value values[capacity];
    juce::SpinLock producerLock;
};
