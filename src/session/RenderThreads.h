#pragma once

#include <juce_core/juce_core.h>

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

    /** Asks every registered thread to exit (a render then cancels at its
        next block, deleting its temporary file) and waits until each has
        ended, or at most limitMs in all (negative: for ever). False when one
        is still running then: its block has not come back from a hosted
        plug-in. Message thread, before the engine is destroyed. */
    bool stopAll (int limitMs = -1);
}
