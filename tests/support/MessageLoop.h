#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace MessageLoop
{
    /** Runs the message loop until the condition holds or the time is up;
        returns the condition's last answer. */
    inline bool runUntil (const std::function<bool()>& condition, int timeoutMs = 3000)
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
