#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

/*  The threads that run offline renders, known by name to the program's end:
    before the engine goes, every render is cancelled and its thread joined,
    whichever way the program is asked to quit.
*/
namespace RenderThreads
{
    /** A thread that runs (or is about to run) a render. It removes itself
        before it is destroyed. Any thread. */
    void add (juce::Thread& thread);
    void remove (juce::Thread& thread);

    /** Keeps a render's thread after whatever showed the render has gone
        (the render given up while its block waits for a disk): the thread
        ends on its own, and is destroyed on the message thread at a later
        call here once it has. Message thread. */
    void keepUntilEnded (std::shared_ptr<juce::Thread> thread);

    /** Asks every registered thread to exit (a render then cancels at its
        next block, deleting its temporary file) and waits until each has
        ended, or at most limitMs in all (negative: for ever), or until
        `heldForGood` (looked at every few milliseconds, when given) says
        that waiting longer is pointless: a render's read of a disk that
        has stopped answering. False when one is still running then: its
        block has not come back (from a hosted plug-in, or from a read).
        Message thread, before the engine is destroyed. */
    bool stopAll (int limitMs = -1, const std::function<bool()>& heldForGood = {});
}
