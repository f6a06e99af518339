#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace MessageLoop
{
    /** Runs the message loop until the condition holds or the time is up;
        returns the condition's last answer. The bound only ends a wait for
        something that never comes: it is far above what a busy machine takes
        for what does come. */
    inline bool runUntil (const std::function<bool()>& condition, int timeoutMs = 30000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return condition();

            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }

        return true;
    }

    /** Runs the message loop for a while. */
    inline void runFor (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }
}
