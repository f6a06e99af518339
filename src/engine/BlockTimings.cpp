/*
 * Times each audio block on the thread that runs it. begin samples monotonic time, thread CPU time
 * and rusage counters, and lap closes one stage. end computes the totals and deltas and pushes the
 * record into a single-producer ring that another thread reads. Calls must go begin, laps, end on
 * one thread for each block. Thread-local marks let any code on the timed thread flag events
 * through mark() without a handle to this object.
 */
#include "BlockTimings.h"

#include <ctime>

#include <sys/resource.h>

namespace
{
    // The marks of the block the thread runs; the thread's own, so any
    // layer can mark the block it runs in without knowing whose it is.
    thread_local uint32_t threadMarks = 0;
    // Only true between begin and end, so marks made outside a timed block are dropped.
    thread_local bool threadTimed = false;

    double monotonicSeconds() noexcept
    {
        timespec t {};
        clock_gettime (CLOCK_MONOTONIC, &t);
        return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
    }

    double threadCpuSeconds() noexcept
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
    }

    void threadUsage (long& faults, long& waits, long& preemptions) noexcept
    {
        rusage u {};
        getrusage (RUSAGE_THREAD, &u);
        // Minor and major faults are summed. Voluntary context switches count as waits and
        // involuntary ones as preemptions.
        faults = u.ru_minflt + u.ru_majflt;
        waits = u.ru_nvcsw;
        preemptions = u.ru_nivcsw;
    }

    const char* const markTexts[] = { "locate", "file_cue", "own_decode", "slot_lock_wait", "automation_swap",
                                      "automation_miss", "section_recall", "plugin_inserts" };
}

void BlockTimings::mark (Mark m) noexcept
{
    if (threadTimed)
        threadMarks |= (uint32_t) m;
}

juce::String BlockTimings::markNames (uint32_t marks)
{
    juce::StringArray names;

    // Bit i names markTexts[i], so marks 5 (bits 0 and 2) gives "locate+own_decode".
    for (int i = 0; i < (int) std::size (markTexts); ++i)
        if ((marks & (1u << i)) != 0)
            names.add (markTexts[i]);

    // "-" keeps the marks column non-empty in the space-separated line.
    return names.isEmpty() ? juce::String ("-") : names.joinIntoString ("+");
}

void BlockTimings::enable (int capacity)
{
    // A later call, whatever its capacity, keeps the first ring. The ring never holds fewer than
    // 16 records.
    if (isEnabled())
        return;

    records.assign ((size_t) juce::jmax (16, capacity), Record {});
    // Stored with release after the ring is filled, so a thread that reads the flag with acquire
    // sees the allocated ring.
    enabled.store (true, std::memory_order_release);
}

void BlockTimings::begin (int numSamples, double sampleRate) noexcept
{
    running = isEnabled();

    if (! running)
        return;

    current = {};
    // For example, 512 samples at 48000 Hz give about 10666.7 µs. The period is 0 when the rate is
    // unknown.
    current.periodUs = sampleRate > 0.0 ? (float) (1.0e6 * numSamples / sampleRate) : 0.0f;
    stage = 0;
    threadMarks = 0;
    threadTimed = true;
    threadUsage (startFaults, startWaits, startPreemptions);
    cpuStartSeconds = threadCpuSeconds();
    current.startSeconds = stageStartSeconds = monotonicSeconds();
}

void BlockTimings::lap() noexcept
{
    // The last stage runs to end(), so the stages always add up to the block.
    if (! running || stage >= numStages - 1)
        return;

    const auto now = monotonicSeconds();
    // Each lap closes the current stage and starts timing the next one from the same instant, so
    // no time falls between stages.
    current.stageUs[stage++] = (float) (1.0e6 * (now - stageStartSeconds));
    stageStartSeconds = now;
}

void BlockTimings::end() noexcept
{
    if (! running)
        return;

    running = false;
    const auto now = monotonicSeconds();
    current.wallUs = (float) (1.0e6 * (now - current.startSeconds));

    // The time since the last lap is the stage the block ended in.
    current.stageUs[stage] = (float) (1.0e6 * (now - stageStartSeconds));
    current.cpuUs = (float) (1.0e6 * (threadCpuSeconds() - cpuStartSeconds));

    long faults = 0, waits = 0, preemptions = 0;
    threadUsage (faults, waits, preemptions);
    // jmax keeps a delta from going negative if a counter reads lower than at begin.
    current.pageFaults = (uint32_t) juce::jmax (0L, faults - startFaults);
    current.waits = (uint32_t) juce::jmax (0L, waits - startWaits);
    current.preemptions = (uint32_t) juce::jmax (0L, preemptions - startPreemptions);
    current.marks = threadMarks;
    current.number = blocks++;
    threadMarks = 0;
    threadTimed = false;

    const auto write = writeIndex.load (std::memory_order_relaxed);

    // writeIndex minus readIndex is the number of unread records. When the ring is full, the new
    // record is dropped and counted rather than overwriting unread ones. For example, capacity 16
    // with write at 20 and read at 4 is full.
    if (write - readIndex.load (std::memory_order_acquire) >= records.size())
    {
        dropped.fetch_add (1, std::memory_order_relaxed);
        return;
    }

    records[(size_t) (write % records.size())] = current;
    // The slot is written before this release store, so a reader that loads writeIndex with
    // acquire sees a complete record.
    writeIndex.store (write + 1, std::memory_order_release);
}

const char* BlockTimings::heading() noexcept
{
    return "block start_s period_us wall_us cpu_us stage_front_us stage_channels_us stage_buses_us stage_master_us "
           "page_faults waits preemptions marks";
}

juce::String BlockTimings::describe (const Record& r)
{
    juce::String line;
    line << (juce::int64) r.number << ' ' << juce::String (r.startSeconds, 6) << ' ' << juce::String (r.periodUs, 1)
         << ' ' << juce::String (r.wallUs, 1) << ' ' << juce::String (r.cpuUs, 1);

    for (auto us : r.stageUs)
        line << ' ' << juce::String (us, 1);

    // The columns follow the order given by heading().
    line << ' ' << (int) r.pageFaults << ' ' << (int) r.waits << ' ' << (int) r.preemptions << ' ' << markNames (r.marks);
    return line;
}
