#include "MeterClock.h"

#include "MeterBallistics.h"

#include "platform/TimerCost.h"

#include <algorithm>

MeterClock::MeterClock()
{
    startTimer (MeterBallistics::tickMs);
}

MeterClock::~MeterClock()
{
    stopTimer();
}

void MeterClock::add (Client& client)
{
    clients.push_back (&client);
}

void MeterClock::remove (Client& client)
{
    clients.erase (std::remove (clients.begin(), clients.end(), &client), clients.end());
}

void MeterClock::timerCallback()
{
    const TimerCost::Scope cost (TimerCost::Timer::meters);
    tick();
}

void MeterClock::tick()
{
    // The answers are forgotten together: a window closed meanwhile leaves
    // nothing behind for longer than that.
    if (++ticksSinceAnswers >= minimisedAnswerTicks)
    {
        minimisedAnswers.clear();
        ticksSinceAnswers = 0;
    }

    windowQueries = 0;

    // By index: a meter leaving during the tick only shortens the list.
    for (size_t i = 0; i < clients.size(); ++i)
    {
        auto* client = clients[i];
        client->meterTick (isShowingThisTick (client->meterComponent()));
    }
}

bool MeterClock::isShowingThisTick (const juce::Component& component)
{
    // The same answer as Component::isShowing(): every level visible, and the
    // top-level component's window present and not minimised.
    const juce::Component* top = &component;

    for (auto* c = &component; c != nullptr; c = c->getParentComponent())
    {
        if (! c->isVisible())
            return false;

        top = c;
    }

    const auto* peer = top->getPeer();

    if (peer == nullptr)
        return false;

    for (const auto& [known, minimised] : minimisedAnswers)
        if (known == peer)
            return ! minimised;

    ++windowQueries;
    const bool minimised = peer->isMinimised();
    minimisedAnswers.emplace_back (peer, minimised);
    return ! minimised;
}
