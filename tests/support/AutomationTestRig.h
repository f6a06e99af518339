#pragma once

#include "console/ConsoleProcessor.h"
#include "EngineTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

/*  A real engine whose play head the test scripts: every block is run at a
    position and play state the test chooses, and the user's hand is played
    through the store's touch and release and the parameter tree, as the
    strips do it. The editor's part, applying the parameter update queue, is
    drain().
*/
class AutomationTestRig
{
public:
    static constexpr double rate = 48000.0;
    static constexpr int blockSize = 128;

    AutomationTestRig()
    {
        engine->getUnitCharacter() = ConsoleUnitCharacter {};   // neutral desk
        engine->setPlayHead (&engine->getTransport());
        engine->prepareToPlay (rate, blockSize);
    }

    ConsoleProcessor& console() { return *engine; }
    AutomationManager& store() { return engine->getAutomationManager(); }

    /** Runs one block with the transport at t seconds, playing or stopped.
        The position does not advance by itself: the test places every block. */
    void at (double t, bool playing = true, int channelWithTone = -1, float level = 0.5f)
    {
        engine->getTransport().position.store (t);
        engine->getTransport().playing.store (playing);

        // The block is filled in place: a test may count the block's allocations.
        block.clear();

        if (channelWithTone >= 0)
            for (int i = 0; i < blockSize; ++i)
                block.setSample (channelWithTone, i, TestSignals::tone (level, samplesSent + i));

        samplesSent += blockSize;
        engine->processBlock (block, midi);
    }

    /** Blocks every `step` seconds from `from` up to and including `to`. */
    void play (double from, double to, double step = 0.1)
    {
        const int blocks = (int) std::floor ((to - from) / step + 1e-6);

        for (int i = 0; i <= blocks; ++i)
            at (from + i * step, true);
    }

    void set (const juce::String& id, float value) { EngineTestHelpers::setParameter (*engine, id, value); }

    float value (const juce::String& id) { return engine->rawParameterValue (id, -1000.0f); }

    void touch (const juce::String& id) { store().beginTouch (id); }
    void release (const juce::String& id) { store().endTouch (id); }

    /** A fader move as the strip makes it: the value changes while held. */
    void move (const juce::String& id, float v) { set (id, v); }

    /** The hand takes the control at `touchAt`, moves it to `value` in the
        block at `moveAt` and lets go there. */
    void recordMove (const juce::String& id, double touchAt, double moveAt, float value)
    {
        at (touchAt);
        touch (id);
        at (moveAt);
        move (id, value);
        release (id);
    }

    /** The editor's timer: applies the queued values as the program's own. */
    int drain()
    {
        const AutomationApplyingScope applying (store());
        return engine->getParameterQueue().drain();
    }

    /** A pass in the given mode; returns its index. */
    int addPass (AutomationPassMode mode)
    {
        const int index = store().addPass();
        store().setPassMode (index, (int) mode);
        return index;
    }

    /** A copy of the lane of one pass (empty when there is none). */
    AutomationLane lane (int pass, const juce::String& id)
    {
        const auto passes = store().copyPasses();

        if (pass < 0 || pass >= (int) passes.size())
            return {};

        const auto it = passes[(size_t) pass].lanes.find (id);
        return it != passes[(size_t) pass].lanes.end() ? it->second : AutomationLane {};
    }

    /** A lane written straight into a pass, as a loaded file would hold it. */
    void writeLane (int pass, const juce::String& id, std::initializer_list<AutomationPoint> points,
                    std::initializer_list<double> moveStarts = {})
    {
        writeLane (pass, id, std::vector<AutomationPoint> (points), std::vector<double> (moveStarts));
    }

    void writeLane (int pass, const juce::String& id, const std::vector<AutomationPoint>& points,
                    const std::vector<double>& moveStarts)
    {
        auto xml = std::make_unique<juce::XmlElement> ("STATE");
        store().writeToXml (*xml);
        auto* automation = xml->getChildByName ("AUTOMATION");
        auto* passElement = automation->getChildByName ("AUTOPASS_" + juce::String (pass));
        ASSERT_NE (passElement, nullptr);

        for (auto* existing : passElement->getChildWithTagNameIterator ("LANE"))
            if (existing->getStringAttribute ("paramId") == id)
            {
                passElement->removeChildElement (existing, true);
                break;
            }

        juce::StringArray times, values, starts;

        for (const auto& p : points)
        {
            times.add (juce::String (p.time, 6));
            values.add (juce::String (p.value, 6));
        }

        for (double s : moveStarts)
            starts.add (juce::String (s, 6));

        auto* lane = passElement->createNewChildElement ("LANE");
        lane->setAttribute ("paramId", id);
        lane->setAttribute ("stepMode", isSteppedParameter (id) ? "1" : "0");
        lane->setAttribute ("times", times.joinIntoString (","));
        lane->setAttribute ("values", values.joinIntoString (","));
        lane->setAttribute ("moveStarts", starts.joinIntoString (","));
        store().loadFromXml (automation);
    }

private:
    std::unique_ptr<ConsoleProcessor> engine = std::make_unique<ConsoleProcessor>();
    juce::AudioBuffer<float> block { 8, blockSize };
    juce::MidiBuffer midi;
    juce::int64 samplesSent = 0;
};
