#include "FileReadAhead.h"

#include "platform/Platform.h"

#include <algorithm>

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

    /** How long it sleeps when no ring's play point has moved for
        stillPasses passes in a row (playback stopped). Far less than a
        ring holds: playback that starts again finds its ring full and the
        thread back at its short waits long before the ring runs low. */
    constexpr int stillWaitMs = 50;
    constexpr int stillPasses = 25;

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
    slot.enableReadAhead (&event);
    slots.push_back (&slot);
    lastPlayPoints.push_back (slot.ringPlayPoint());
    order.push_back (order.size());
    ahead.push_back (0);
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
    bool moved = false;
    anyRing = false;

    for (size_t i = 0; i < slots.size(); ++i)
    {
        const auto playPoint = slots[i]->ringPlayPoint();
        moved = moved || playPoint != lastPlayPoints[i];
        lastPlayPoints[i] = playPoint;
        ahead[i] = slots[i]->framesAhead();
    }

    // The rings that hold least first: one pointed somewhere new, or run
    // low, gets its turn before the others top theirs up.
    std::sort (order.begin(), order.end(), [this] (size_t a, size_t b) { return ahead[a] != ahead[b] ? ahead[a] < ahead[b] : a < b; });

    for (const auto i : order)
    {
        bool hasRing = false;
        moreWork = slots[i]->decodeAhead (framesPerTurn, &hasRing) || moreWork;
        anyRing = anyRing || hasRing;
    }

    passesStill = moved || moreWork ? 0 : passesStill + 1;
    return moreWork;
}

void FileReadAhead::run()
{
    Platform::useCrashStackOnThisThread();

    while (! threadShouldExit())
    {
        bool anyRing = false;
        const bool moreWork = pass (anyRing);

        if (! moreWork)
            event.wait (! anyRing ? noRingWaitMs : passesStill >= stillPasses ? stillWaitMs : idleWaitMs);

        // All of the thread's time, its waking up included.
        cpuNanoseconds.store (threadCpuNanoseconds(), std::memory_order_relaxed);
    }
}
