#include "RenderThreads.h"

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

bool RenderThreads::stopAll (int limitMs)
{
    juce::Array<juce::Thread*> running;

    {
        const juce::ScopedLock sl (registryLock());
        running = registry();
    }

    for (auto* thread : running)
        thread->signalThreadShouldExit();

    // A render ends at its next block; none waits for the message thread.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + limitMs;

    for (auto* thread : running)
    {
        const auto left = limitMs < 0 ? -1 : juce::jmax (0, (int) (deadline - juce::Time::getMillisecondCounterHiRes()));

        if (! thread->waitForThreadToExit (left))
            return false;
    }

    return true;
}
