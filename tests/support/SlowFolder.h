#pragma once

#include "files/OutsideFile.h"

#include <chrono>
#include <functional>
#include <future>

/** Holds up the reads of every file in a folder, as a slow disk or a
    network share would, or stalls them, as a share that hangs (through
    OutsideFile::slowReadsUnder): while in scope, and lifted at its end, so
    that nothing is left waiting after a test. One at a time. */
class SlowFolder
{
public:
    explicit SlowFolder (const juce::File& folderToSlow) : folder (folderToSlow) {}
    ~SlowFolder() { release(); }

    /** Every read of a file in the folder waits `ms` first. */
    void delayReads (int ms) const { OutsideFile::slowReadsUnder (folder, ms); }

    /** Every read of a file in the folder waits until release(). */
    void stall() const { OutsideFile::slowReadsUnder (folder, -1); }

    /** Reads go through again, and the waiting ones end. */
    void release() const { OutsideFile::slowReadsUnder ({}, 0); }

    /** A read of a file in the folder is waiting now. */
    static bool aReadWaits() { return OutsideFile::readsHeldBySlowFolder() > 0; }

    /** Runs `action` on a thread of its own while the folder is stalled and
        waits for it a minute at most: true when it ended in that time.
        Otherwise the reads are let go (the action may be waiting for one),
        the action is waited for to its end, and the answer is false. A
        stall lasts until release(), so an action that waits for a read
        never ends by itself: the bound is only there to end the test, and
        is far above what a busy machine takes for an action that does not
        wait. */
    bool finishesWhileStalled (const std::function<void()>& action) const
    {
        const std::chrono::seconds bound { 60 };

        auto done = std::async (std::launch::async, action);

        if (done.wait_for (bound) == std::future_status::ready)
            return true;

        release();
        done.wait();
        return false;
    }

    juce::File folder;
};
