#include "support/EngineTestHelpers.h"
#include "support/InProcessPlugin.h"
#include "support/PlayingConsole.h"
#include "support/TestPlugins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

/*  The whole console under load for a fixed time: a song on eight channels
    looping at the device's pace on its own thread, twenty hosted plug-ins
    (the VST3 test plug-ins where the build has them, in-process ones
    otherwise), one pass playing lanes of faders and plug-in parameters while
    another records the hand on faders and on a plug-in's knob, a plug-in
    moving its own parameter from a thread of its own, and the message
    thread doing the editor's work (the queued values, the store's
    settling, saves of the state). Under ThreadSanitizer nothing may race;
    in every build nothing the hand recorded is lost and the master stays
    finite. The misses of the audio thread's try-locks and the longest block
    are printed (figures, not checks: timing is the benchmark's business).
*/

namespace
{
    constexpr double soakSeconds = 20.0;

    struct Slot { InsertLocationType kind; int strip, slot; };

    /** Twenty slots over every strip kind. */
    std::vector<Slot> twentySlots()
    {
        std::vector<Slot> slots;

        for (int c = 0; c < 8; ++c)
            slots.push_back ({ InsertLocationType::channel, c, 0 });

        for (int c = 0; c < 4; ++c)
            slots.push_back ({ InsertLocationType::channel, c, 1 });

        for (int b = 0; b < 4; ++b)
            slots.push_back ({ InsertLocationType::bus, b, 0 });

        slots.push_back ({ InsertLocationType::auxReturn, 0, 0 });
        slots.push_back ({ InsertLocationType::auxReturn, 1, 0 });
        slots.push_back ({ InsertLocationType::master, 0, 0 });
        slots.push_back ({ InsertLocationType::master, 0, 1 });
        return slots;
    }

    juce::PluginDescription pluginForTheBuild (ConsoleProcessor& engine)
    {
        if (TestPlugins::available())
            return TestPlugins::scanForGain (engine);

        InProcessPlugin::addTo (engine);
        return InProcessGain::description();
    }

    /** A lane written into a pass as a loaded state would hold it. */
    void writeLane (juce::XmlElement& pass, const juce::String& id, const char* times, const char* values)
    {
        auto* lane = pass.createNewChildElement ("LANE");
        lane->setAttribute ("paramId", id);
        lane->setAttribute ("times", times);
        lane->setAttribute ("values", values);
    }
}

TEST (ConsoleSoak, TwentyPluginsAutomationRecordingAndPlayingAtDevicePace)
{
    PlayingConsole song (512, 8);
    auto& engine = song.engine;
    auto& store = engine.automation;
    const auto plugin = pluginForTheBuild (engine);
    const bool vst3 = TestPlugins::available();

    for (const auto& s : twentySlots())
        ASSERT_TRUE (engine.loadInsertPlugin (s.kind, s.strip, s.slot, plugin)) << (int) s.kind << " " << s.strip;

    // Pass 1 plays faders and plug-in knobs; pass 2 records channels 0-3.
    {
        juce::XmlElement automation ("AUTOMATION");
        automation.setAttribute ("numPasses", 2);
        auto* playing = automation.createNewChildElement ("AUTOPASS_0");
        playing->setAttribute ("mode", (int) AutomationPassMode::AutoOn);
        writeLane (*playing, "ch4_fader", "0.0,0.5,1.0,1.5", "0.7,0.3,0.8,0.5");
        writeLane (*playing, "ch5_fader", "0.2,1.2", "0.6,0.75");
        writeLane (*playing, "bus2_fader", "0.0,1.8", "0.5,0.8");
        writeLane (*playing, engine.channelInsertLaneIds[5][0][0], "0.0,0.9,1.8", "0.2,0.6,0.4");
        writeLane (*playing, engine.masterInsertLaneIds[1][0], "0.3,1.3", "0.5,0.45");
        auto* recording = automation.createNewChildElement ("AUTOPASS_1");
        recording->setAttribute ("mode", (int) AutomationPassMode::Recording);
        store.loadFromXml (&automation);
    }

    for (int c = 0; c < 4; ++c)
        store.setChannelArmed (c, true);

    auto& knob = *engine.channelInserts[0][0].instance->getParameters()[0];
    auto& selfMoving = *engine.channelInserts[2][0].instance->getParameters()[0];

    // A plug-in moving its own parameter from its own thread.
    std::atomic<bool> pluginThreadRuns { true };
    std::thread pluginThread ([&]
    {
        for (int i = 0; pluginThreadRuns.load(); ++i)
        {
            selfMoving.setValueNotifyingHost (0.4f + 0.1f * (float) (i % 5));
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    song.start (true);

    // The message thread: the editor's timer every 10 ms, a fader or knob
    // move every 100 ms, a save every 2 s.
    const auto start = std::chrono::steady_clock::now();
    int gestures = 0, saves = 0;
    juce::StringArray touchedIds;

    for (int tick = 0; std::chrono::steady_clock::now() - start < std::chrono::duration<double> (soakSeconds); ++tick)
    {
        {
            const AutomationApplyingScope applying (store);
            engine.parameterUpdateQueue.drain();
        }

        store.settle();

        if (tick % 10 == 0)
        {
            const int which = (tick / 10) % 5;
            const float value = 0.2f + 0.15f * (float) ((tick / 10) % 4);

            if (which == 4)
            {
                knob.beginChangeGesture();
                knob.setValueNotifyingHost (value);
                knob.endChangeGesture();
            }
            else
            {
                const auto id = "ch" + juce::String (which) + "_fader";
                store.beginTouch (id);
                engine.parameters.getParameter (id)->setValueNotifyingHost (value);
                store.endTouch (id);
                touchedIds.addIfNotAlreadyThere (id);
            }

            ++gestures;
        }

        if (tick % 200 == 100)
        {
            juce::MemoryBlock state;
            engine.getStateInformation (state);
            EXPECT_GT (state.getSize(), 0u);
            ++saves;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    song.stop();
    pluginThreadRuns = false;
    pluginThread.join();
    store.settle();

    const auto blocks = song.blocks.load();
    std::printf ("soak: %s plug-ins, %lld blocks, longest block %.0f us (period %.0f us), %d gestures, %d saves, "
                 "view try-lock misses %u, dropped recorded values %u\n",
                 vst3 ? "VST3" : "in-process", (long long) blocks, song.longestBlockMicroseconds.load(),
                 1.0e6 * song.blockSize / PlayingConsole::rate, gestures, saves,
                 store.viewTryLockMisses.load(), store.droppedRecordedValues.load());

    EXPECT_EQ (song.nonFiniteBlocks.load(), 0);
    EXPECT_GT (blocks, 100);
    EXPECT_GT (saves, 5);

    // Nothing the plug-in's own thread handed over was dropped, and every
    // control the hand moved has its lane in the recording pass (the
    // plug-in's own moves are no hand's: they are handed over, not kept).
    EXPECT_EQ (store.droppedRecordedValues.load(), 0u);
    const auto passes = store.copyPasses();
    ASSERT_EQ (passes.size(), 2u);
    touchedIds.add (engine.channelInsertLaneIds[0][0][0]);

    for (const auto& id : touchedIds)
    {
        const auto lane = passes[1].lanes.find (id);
        ASSERT_NE (lane, passes[1].lanes.end()) << id;
        EXPECT_FALSE (lane->second.points.empty()) << id;
    }

    // The playing pass was not written into.
    EXPECT_EQ (passes[0].lanes.count ("ch0_fader"), 0u);
}
