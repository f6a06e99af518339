#pragma once

#include <chrono>
#include <thread>

namespace Polling
{
    /** Checks the condition every millisecond, from a thread that is not
        the message thread, until it holds or the time is up; returns its
        last answer. */
    template <typename Condition>
    bool waitUntil (const Condition& condition, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return condition();

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        return true;
    }
}
