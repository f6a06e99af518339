/*
 * Keeps a locked registry of render threads, which stopAll signals to exit and then waits for
 * within one overall deadline, plus a never-destroyed list of shared threads held until they end.
 * add and remove change the registry under the lock from any thread. keepUntilEnded and stopAll
 * first destroy kept threads that have stopped. stopAll copies the registry under the lock, then
 * signals and waits on that copy without holding it.
 */
#include "RenderThreads.h"

#include <vector>

namespace
{
    juce::CriticalSection& registryLock()
    {
        static juce::CriticalSection lock;
        return lock;
    }

    juce::Array<juce::Thread*>& registry()
    {
        static juce::Array<juce::Thread*> threads;
        return threads;
    }

    /** The threads kept by keepUntilEnded(). Never destroyed: one still
        running at the program's end is never waited for by a destructor.
        Message thread. */
    std::vector<std::shared_ptr<juce::Thread>>& kept()
    {
        static auto* threads = new std::vector<std::shared_ptr<juce::Thread>>();
        return *threads;
    }

    /** Destroys the kept threads that have ended. */
    void releaseEndedThreads()
    {
        // Ended threads move here and are destroyed only when the function returns, after the list
        // has let go of them.
        std::vector<std::shared_ptr<juce::Thread>> ended;
        auto& threads = kept();

        for (auto it = threads.begin(); it != threads.end();)
        {
            if ((*it)->isThreadRunning())
            {
                ++it;
                continue;
            }

            ended.push_back (std::move (*it));
            it = threads.erase (it);
        }
    }
}

void RenderThreads::add (juce::Thread& thread)
{
    const juce::ScopedLock sl (registryLock());
    registry().addIfNotAlreadyThere (&thread);
}

void RenderThreads::remove (juce::Thread& thread)
{
    const juce::ScopedLock sl (registryLock());
    registry().removeAllInstancesOf (&thread);
}

void RenderThreads::keepUntilEnded (std::shared_ptr<juce::Thread> thread)
{
    releaseEndedThreads();

    if (thread != nullptr && thread->isThreadRunning())
        kept().push_back (std::move (thread));
}

bool RenderThreads::stopAll (int limitMs, const std::function<bool()>& heldForGood)
{
    releaseEndedThreads();

    juce::Array<juce::Thread*> running;

    {
        const juce::ScopedLock sl (registryLock());
        // The lock covers only this copy, so add and remove are not blocked during the waits
        // below.
        running = registry();
    }

    for (auto* thread : running)
        thread->signalThreadShouldExit();

    // A render ends at its next block; none waits for the message thread.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + limitMs;
    constexpr int lookEveryMs = 10;

    for (auto* thread : running)
    {
        for (;;)
        {
            // Each wait is at most 10 ms so heldForGood is checked often. Example: limitMs 25
            // gives waits of 10, 10 and 5 ms, then 0 once the deadline has passed.
            const auto left = limitMs < 0 ? lookEveryMs
                                          : juce::jmin (lookEveryMs, juce::jmax (0, (int) (deadline - juce::Time::getMillisecondCounterHiRes())));

            if (thread->waitForThreadToExit (left))
                break;

            // Returns at once, so any threads later in the copy are not waited for.
            if ((limitMs >= 0 && juce::Time::getMillisecondCounterHiRes() >= deadline) || (heldForGood && heldForGood()))
                return false;
        }
    }

    return true;
}
