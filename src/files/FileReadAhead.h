#pragma once

#include "ChannelFileSlot.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

/** The threads that decode the channel files ahead of the play head: one
    for each slot it serves, made and started outside the audio thread, so
    that a file on a slow disk or a stalled share holds up its own slot
    alone, and every other file plays on.

    A slot's thread sleeps while its ring is full enough, waking about when
    playback will have made room worth a turn, and at once when woken (from
    the message thread at an attach, from the audio thread when playback
    points the ring at a new place: a locate, a start, a ring that ran
    dry). While the slot has no ring, or playback has stood still for a
    while, it sleeps longer. It reaches the slot only through the slot's
    ReadAheadLink and never holds a lock across a read of the file, so the
    audio thread never waits for it, nor does an attach, a clear or the
    end of the slot; when it falls behind, live playback is silent where a
    ring has not got to yet (an offline render decodes for itself).

    stop() (and the destructor) never waits for a read of a file either: a
    thread that is inside one is left to end it on its own, and its frames
    go nowhere. */
class FileReadAhead
{
public:
    FileReadAhead();
    ~FileReadAhead();

    /** Serves the slot from now on: every later attach() gives it a second
        reader and a ring. Message thread, before start(). */
    void serve (ChannelFileSlot& slot);

    /** Starts the threads (when not running). Message thread. */
    void start();

    /** Stops the threads: waits for those that are not inside a read of a
        file, and leaves the others to end by themselves when their read
        returns. Message thread. */
    void stop();

    bool isRunning() const noexcept { return running.load (std::memory_order_relaxed); }

    /** Wakes every slot's thread to look at its slot now. Any thread, the
        audio thread included: never blocks, never allocates. */
    void wake() noexcept;

    /** After an attach or a clear: wakes every slot's thread, and gives a
        slot whose thread is still inside a read of the file it had before
        a thread of its own again, so that its new file does not wait for
        that read. Message thread. */
    void slotsChanged();

    /** Fills every ring as far as it goes, on the calling thread: what the
        threads do when they wake, for tests that keep them stopped. */
    void fillAll();

    /** The threads' processor time since they started, in seconds (0 where
        the system does not tell a thread's time). Any thread but while
        start(), stop() or slotsChanged() runs. */
    double cpuSeconds() const noexcept;

private:
    struct Worker;

    /** Starts a thread for the slot's link under a new generation: a
        thread of an older one leaves the slot alone from now on. */
    void startWorker (size_t index);

    /** Ends the slot's thread: joins it when it is not inside a read,
        else leaves it to end by itself. */
    void endWorker (size_t index);

    std::vector<ChannelFileSlot*> slots;
    std::vector<std::shared_ptr<ReadAheadLink>> links;
    std::vector<std::shared_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    std::atomic<bool> running { false };

    /** The processor time of threads that have ended or been left behind. */
    std::atomic<juce::int64> endedCpuNanoseconds { 0 };

    JUCE_DECLARE_NON_COPYABLE (FileReadAhead)
};
