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
    while (pass()) {}
}

bool FileReadAhead::pass()
{
    bool moreWork = false;

    for (auto* slot : slots)
        moreWork = slot->decodeAhead (framesPerTurn) || moreWork;

    return moreWork;
}

void FileReadAhead::run()
{
    while (! threadShouldExit())
    {
        const bool moreWork = pass();

        if (! moreWork)
            event.wait (idleWaitMs);

        // All of the thread's time, its waking up included.
        cpuNanoseconds.store (threadCpuNanoseconds(), std::memory_order_relaxed);
    }
}
