#include "FileReadAhead.h"

#include "platform/Platform.h"

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #include <time.h>
#endif

#if JUCE_LINUX
 #include <pthread.h>
 #include <sched.h>
 #include <sys/resource.h>
 #include <unistd.h>
#endif

namespace
{
    /** Frames a slot's thread decodes in one turn. */
    constexpr int framesPerTurn = 4096;

    /** How long a thread sleeps when its ring's play point has not moved
        for stillTurns looks in a row (playback stopped). Far less than a
        ring holds: playback that starts again finds its ring full and the
        thread back at its short waits long before the ring runs low (and a
        ring that runs low wakes it). */
    constexpr int stillWaitMs = 100;
    constexpr int stillTurns = 25;

    juce::int64 threadCpuNanoseconds() noexcept
    {
       #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
        timespec now {};

        if (clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now) == 0)
            return (juce::int64) now.tv_sec * 1000000000 + (juce::int64) now.tv_nsec;
       #endif

        return 0;
    }

    /** The slots' threads together weigh about as much as one thread of
        normal priority when the processors are busy (as the one thread
        that served every slot did), and one that wakes never takes a
        processor from the thread running on it: after a locate the threads
        of every slot wake at once, and an audio thread without a real-time
        priority of its own would otherwise wait behind all of them. */
    void yieldToTheAudioThread() noexcept
    {
       #if JUCE_LINUX
        sched_param parameters {};
        parameters.sched_priority = 0;
        sched_setscheduler (0, SCHED_BATCH, &parameters);
        setpriority (PRIO_PROCESS, (id_t) gettid(), 15);
       #endif
    }

    /** The name the system shows for a slot's thread (at most 15 characters). */
    void nameThisThread() noexcept
    {
       #if JUCE_LINUX
        pthread_setname_np (pthread_self(), "File read-ahead");
       #endif
    }
}

/** One slot's thread, shared by the thread itself and the FileReadAhead:
    a thread left inside a read outlives its FileReadAhead. */
struct FileReadAhead::Worker
{
    std::shared_ptr<ReadAheadLink> link;
    juce::uint32 generation = 0;
    std::atomic<bool> quit { false };
    std::atomic<juce::int64> cpuNanoseconds { 0 };

    static void run (std::shared_ptr<Worker> worker)
    {
        Platform::useCrashStackOnThisThread();
        nameThisThread();
        yieldToTheAudioThread();

        auto& link = *worker->link;
        juce::uint64 lastPlayPoint = 0;
        int stillLooks = 0;

        while (! worker->quit.load())
        {
            const auto step = ChannelFileSlot::stepAhead (link, worker->generation, framesPerTurn);

            // All of the thread's time, its waking up included.
            worker->cpuNanoseconds.store (threadCpuNanoseconds(), std::memory_order_relaxed);

            if (step.slotGone)
                break;

            if (step.moreWork)
            {
                stillLooks = 0;
                continue;
            }

            stillLooks = step.playPoint == lastPlayPoint ? stillLooks + 1 : 0;
            lastPlayPoint = step.playPoint;
            link.wake.wait (step.hasRing && stillLooks >= stillTurns ? juce::jmax (stillWaitMs, step.waitMs) : step.waitMs);
        }
    }
};

FileReadAhead::FileReadAhead() = default;

FileReadAhead::~FileReadAhead()
{
    stop();
}

void FileReadAhead::serve (ChannelFileSlot& slot)
{
    jassert (! isRunning());
    auto link = std::make_shared<ReadAheadLink>();
    link->slot = &slot;
    slot.enableReadAhead (link);
    slots.push_back (&slot);
    links.push_back (std::move (link));
    workers.push_back (nullptr);
    threads.emplace_back();
}

void FileReadAhead::start()
{
    if (isRunning())
        return;

    for (size_t i = 0; i < slots.size(); ++i)
        startWorker (i);

    running.store (true, std::memory_order_relaxed);
}

void FileReadAhead::stop()
{
    running.store (false, std::memory_order_relaxed);

    for (size_t i = 0; i < slots.size(); ++i)
        endWorker (i);
}

void FileReadAhead::startWorker (size_t index)
{
    auto worker = std::make_shared<Worker>();
    worker->link = links[index];

    {
        const std::lock_guard<std::mutex> held (worker->link->mutex);
        worker->generation = ++worker->link->generation;
    }

    workers[index] = worker;
    threads[index] = std::thread (&Worker::run, std::move (worker));
}

void FileReadAhead::endWorker (size_t index)
{
    auto& worker = workers[index];

    if (worker == nullptr)
        return;

    auto& link = *links[index];

    // From here on the thread leaves the slot alone, and starts no read.
    {
        const std::lock_guard<std::mutex> held (link.mutex);
        ++link.generation;
    }

    worker->quit.store (true);
    link.wake.signal();

    if (link.reading.load())
        threads[index].detach();
    else if (threads[index].joinable())
        threads[index].join();

    endedCpuNanoseconds.fetch_add (worker->cpuNanoseconds.load (std::memory_order_relaxed), std::memory_order_relaxed);
    worker.reset();
}

void FileReadAhead::wake() noexcept
{
    for (auto& link : links)
        link->wake.signal();
}

void FileReadAhead::slotsChanged()
{
    for (size_t i = 0; i < slots.size(); ++i)
    {
        // Inside a read, but not of the file the slot has now: that read may
        // take long (a slow disk or a stalled share).
        if (isRunning() && links[i]->reading.load() && ! slots[i]->readAheadReadsItsFile())
        {
            endWorker (i);
            startWorker (i);
        }

        links[i]->wake.signal();
    }
}

void FileReadAhead::fillAll()
{
    for (auto* slot : slots)
        while (slot->decodeAhead (framesPerTurn)) {}
}

double FileReadAhead::cpuSeconds() const noexcept
{
    auto nanoseconds = endedCpuNanoseconds.load (std::memory_order_relaxed);

    for (auto& worker : workers)
        if (worker != nullptr)
            nanoseconds += worker->cpuNanoseconds.load (std::memory_order_relaxed);

    return (double) nanoseconds * 1.0e-9;
}
