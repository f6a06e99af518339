#include "FileReadAhead.h"

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #include <time.h>
#endif

namespace
{
    /** Frames one slot decodes before the next slot gets its turn. */
    constexpr int framesPerTurn = 4096;

    /** How long the thread sleeps when every ring is full enough. */
    constexpr int idleWaitMs = 4;

    /** How long it sleeps when no slot has a ring: attaching a file wakes
        it, and this bounds the wait for an attach that does not. */
    constexpr int noRingWaitMs = 100;

    juce::int64 threadCpuNanoseconds() noexcept
    {
       #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
        timespec now {};

        if (clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now) == 0)
            return (juce::int64) now.tv_sec * 1000000000 + (juce::int64) now.tv_nsec;
       #endif

        return 0;
    }
}

FileReadAhead::FileReadAhead() : juce::Thread ("File read-ahead") {}

FileReadAhead::~FileReadAhead()
{
    stop();
}

void FileReadAhead::serve (ChannelFileSlot& slot)
{
    jassert (! isThreadRunning());
    slot.enableReadAhead();
    slots.push_back (&slot);
}

void FileReadAhead::start()
{
    if (! isThreadRunning())
        startThread();
}

void FileReadAhead::stop()
{
    signalThreadShouldExit();
    event.signal();
    stopThread (10000);
}

void FileReadAhead::fillAll()
{
    bool anyRing = false;
    while (pass (anyRing)) {}
}

bool FileReadAhead::pass (bool& anyRing)
{
    bool moreWork = false;
    anyRing = false;

    for (auto* slot : slots)
    {
        bool hasRing = false;
        moreWork = slot->decodeAhead (framesPerTurn, &hasRing) || moreWork;
        anyRing = anyRing || hasRing;
    }

    return moreWork;
}

void FileReadAhead::run()
{
    while (! threadShouldExit())
    {
        bool anyRing = false;
        const bool moreWork = pass (anyRing);

        if (! moreWork)
            event.wait (anyRing ? idleWaitMs : noRingWaitMs);

        // All of the thread's time, its waking up included.
        cpuNanoseconds.store (threadCpuNanoseconds(), std::memory_order_relaxed);
    }
}
