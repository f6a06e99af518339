#pragma once

#include "ChannelFileSlot.h"
#include "platform/WakeSignal.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <vector>

/** The thread that decodes the channel files ahead of the play head, for
    every slot it serves: one thread for all of an engine's slots, made and
    started outside the audio thread.

    It sleeps while every ring is full enough, waking a few times in each
    block's time to see whether playback has made room, and at once when
    wake() is called (from the message thread at an attach, from the audio
    thread when playback points a ring at a new place: a locate, a start).
    While no slot has a ring, or playback has stood still for a while, it
    sleeps longer. Each round serves the rings that hold least first. It
    never holds a slot's `lock`, so the audio thread never waits for it;
    when it falls behind, live playback is silent where a ring has not got
    to yet (an offline render decodes for itself). */
class FileReadAhead : private juce::Thread
{
public:
    FileReadAhead();
    ~FileReadAhead() override;

    /** Serves the slot from now on: every later attach() gives it a second
        reader and a ring. Message thread, before start(). */
    void serve (ChannelFileSlot& slot);

    /** Starts the thread (when not running). Message thread. */
    void start();

    /** Stops the thread and waits for it. Message thread. */
    void stop();

    bool isRunning() const { return isThreadRunning(); }

    /** Wakes the thread to look at every ring now. Any thread, the audio
        thread included: never blocks, never allocates. */
    void wake() noexcept { event.signal(); }

    /** Fills every ring as far as it goes, on the calling thread: what the
        thread does when it wakes, for tests that keep the thread stopped. */
    void fillAll();

    /** The thread's processor time since it started, in seconds (0 where
        the system does not tell a thread's time). Any thread. */
    double cpuSeconds() const noexcept { return (double) cpuNanoseconds.load (std::memory_order_relaxed) * 1.0e-9; }

private:
    void run() override;

    /** One look at every ring, a piece of work for each that has room;
        true when any still has room after it. `anyRing` tells whether any
        slot has a ring at all. */
    bool pass (bool& anyRing);

    std::vector<ChannelFileSlot*> slots;
    std::vector<juce::uint64> lastPlayPoints;   // each slot's at the last pass, the thread's own
    std::vector<size_t> order;                  // the slots' turns in a pass, the thread's own
    std::vector<juce::int64> ahead;             // each slot's frames ahead at the pass's start, the thread's own
    int passesStill = 0;                        // passes in a row that found nothing to do and no play point moved
    WakeSignal event;
    std::atomic<juce::int64> cpuNanoseconds { 0 };

    JUCE_DECLARE_NON_COPYABLE (FileReadAhead)
};
