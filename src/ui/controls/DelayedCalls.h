#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <vector>

/** One-shot calls on the message thread, each after its own delay, that end
    with their owner: destroying a DelayedCalls (or cancelAll) drops every
    call still pending. juce::Timer::callAfterDelay cannot be cancelled, and
    its timer is never freed when the message loop stops before it fires (an
    application that quits within the delay). Message thread only. */
class DelayedCalls
{
public:
    DelayedCalls() = default;
    ~DelayedCalls() { cancelAll(); }

    void callAfterDelay (int milliseconds, std::function<void()> function)
    {
        auto call = std::make_unique<Call> (*this, std::move (function));
        auto* started = call.get();
        calls.push_back (std::move (call));
        started->startTimer (juce::jmax (1, milliseconds));
    }

    void cancelAll()
    {
        calls.clear();
    }

    int numPending() const noexcept { return (int) calls.size(); }

private:
    struct Call : public juce::Timer
    {
        Call (DelayedCalls& o, std::function<void()> f) : owner (o), function (std::move (f)) {}

        void timerCallback() override
        {
            stopTimer();
            auto toCall = std::move (function);
            owner.remove (this);   // deletes this call; JUCE allows it inside the callback

            if (toCall)
                toCall();
        }

        DelayedCalls& owner;
        std::function<void()> function;
    };

    void remove (Call* call)
    {
        for (auto it = calls.begin(); it != calls.end(); ++it)
        {
            if (it->get() == call)
            {
                calls.erase (it);
                return;
            }
        }
    }

    std::vector<std::unique_ptr<Call>> calls;

    JUCE_DECLARE_NON_COPYABLE (DelayedCalls)
};
