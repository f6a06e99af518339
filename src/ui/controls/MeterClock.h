#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <utility>
#include <vector>

/** The one 33 ms timer that moves every meter on the message thread.

    A meter asking `isShowing()` on its own tick asks the window system
    whether its window is minimised: a round trip to the display server per
    meter per tick. The clock ticks all meters together and asks each window
    once every `minimisedAnswerTicks` ticks (about half a second), then lets
    every meter know whether it is on screen.

    Meters register on construction and leave on destruction; they share the
    clock through `juce::SharedResourcePointer<MeterClock>`, so it exists while
    any meter does. Message thread only. */
class MeterClock : private juce::Timer
{
public:
    class Client
    {
    public:
        virtual ~Client() = default;

        /** One tick of the meter's movement; `showing` is the component's
            `isShowing()` answer, taken once per window for all meters. */
        virtual void meterTick (bool showing) = 0;

        virtual const juce::Component& meterComponent() const = 0;
    };

    MeterClock();
    ~MeterClock() override;

    void add (Client&);
    void remove (Client&);

    /** Ticks every registered meter once (what the timer does every 33 ms). */
    void tick();

    /** Windows asked whether they are minimised during the last tick. */
    int getWindowQueriesLastTick() const noexcept { return windowQueries; }

    /** How many ticks a window's answer to whether it is minimised holds:
        meters stop or start painting at most this late after a window is
        minimised or restored. */
    static constexpr int minimisedAnswerTicks = 15;

private:
    void timerCallback() override;

    /** isShowing() of a component, with each window's minimised state asked
        once and kept for minimisedAnswerTicks ticks. */
    bool isShowingThisTick (const juce::Component&);

    std::vector<Client*> clients;
    std::vector<std::pair<const juce::ComponentPeer*, bool>> minimisedAnswers;
    int ticksSinceAnswers = 0;
    int windowQueries = 0;

    JUCE_DECLARE_NON_COPYABLE (MeterClock)
};
