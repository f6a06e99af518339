#include "support/EngineTestHelpers.h"
#include "support/PlayingConsole.h"
#include "support/TestPlugins.h"
#include "console/ConsoleSurface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

/*  Every fault the test plug-in can make, on every strip kind at once, while
    a song plays on the device's thread: the master stays finite, only the
    plug-ins that keep failing are taken out of the path (a single bad block
    is logged and forgiven, a healthy plug-in is left alone), a faulted
    plug-in stays out even once it behaves, and Reset Engine puts every one
    of them back. A render through the same storm, while the device thread
    keeps playing, writes a file of finite samples and takes out only the
    same plug-ins.
*/

namespace
{
    struct Placed
    {
        InsertLocationType kind;
        int strip, slot;
        TestPlugins::Fault fault;
    };

    bool staysFaulted (TestPlugins::Fault f)
    {
        return f == TestPlugins::nanEveryBlock || f == TestPlugins::throwing || f == TestPlugins::infinity;
    }

    const TestPlugins::Fault everyFault[] { TestPlugins::nanEveryBlock, TestPlugins::nanOnce,
                                            TestPlugins::throwing, TestPlugins::infinity };

    /** Every fault in slots 0-3 of channel 0, bus 0, aux return 1 and the
        master; healthy plug-ins after them on channel 0, on bus 1, aux
        return 2 and channel 3. */
    std::vector<Placed> storm()
    {
        std::vector<Placed> placed;

        for (int s = 0; s < 4; ++s)
        {
            placed.push_back ({ InsertLocationType::channel, 0, s, everyFault[s] });
            placed.push_back ({ InsertLocationType::bus, 0, s, everyFault[s] });
            placed.push_back ({ InsertLocationType::auxReturn, 0, s, everyFault[s] });
            placed.push_back ({ InsertLocationType::master, 0, s, everyFault[s] });
        }

        placed.push_back ({ InsertLocationType::channel, 0, 4, TestPlugins::noFault });
        placed.push_back ({ InsertLocationType::bus, 1, 0, TestPlugins::noFault });
        placed.push_back ({ InsertLocationType::auxReturn, 1, 0, TestPlugins::noFault });
        placed.push_back ({ InsertLocationType::channel, 3, 0, TestPlugins::noFault });
        return placed;
    }

    /** The meters of the strips that hold faulting plug-ins, in dB. */
    struct StormMeters
    {
        float channel, bus, aux, master;

        static StormMeters read (const ConsoleProcessor& e)
        {
            return { e.getMeterSnapshot().channelPeakL[0].load(), e.getMeterSnapshot().busPeakL[0].load(),
                     e.getMeterSnapshot().auxPeakL[0].load(), e.getMeterSnapshot().masterPeakL.load() };
        }
    };

    /** Channel 0 to the master, 1 to buses 1 and 2 only, 2 into both aux
        returns; the storm's plug-ins loaded and set to their faults. */
    bool loadStorm (ConsoleProcessor& engine, const std::vector<Placed>& placed)
    {
        const auto gain = TestPlugins::scanForGain (engine);
        engine.getConsoleModel().channels[1].route.set (false, 0x03);

        for (const char* send : { "ch2_aux1", "ch2_aux2" })
        {
            EngineTestHelpers::setParameter (engine, send, 0.0f);
            EngineTestHelpers::setParameter (engine, juce::String (send) + "_on", 1.0f);
        }

        for (const auto& p : placed)
        {
            if (! engine.loadInsertPlugin (p.kind, p.strip, p.slot, gain))
                return false;

            TestPlugins::setFault (*engine.getInsertSlot (p.kind, p.strip, p.slot), p.fault);
        }

        return true;
    }
}

TEST (PluginFaultStorm, EveryFaultOnEveryStripKindWhileASongPlays)
{
    ZORV_REQUIRE_TEST_PLUGINS();

    PlayingConsole song (256, 4);
    auto& engine = song.engine;
    const auto placed = storm();
    ASSERT_TRUE (loadStorm (engine, placed));

    // The storm.
    song.start (false);
    ASSERT_TRUE (song.waitForBlocks (40));
    song.stop();

    EXPECT_EQ (song.nonFiniteBlocks.load(), 0);
    EXPECT_TRUE (ConsoleSurface (engine).hasInsertFault());

    for (const auto& p : placed)
    {
        const auto& slot = *engine.getInsertSlot (p.kind, p.strip, p.slot);
        SCOPED_TRACE (testing::Message() << "kind " << (int) p.kind << " strip " << p.strip << " slot " << p.slot
                                         << " fault " << (int) p.fault);
        EXPECT_EQ (slot.faulted, staysFaulted (p.fault));
        EXPECT_EQ (slot.nanLogged, p.fault != TestPlugins::noFault && p.fault != TestPlugins::throwing);
    }

    // The plug-ins mend, and the faulted ones would now silence their
    // strips; out of the path, they are not heard yet.
    for (const auto& p : placed)
    {
        auto& slot = *engine.getInsertSlot (p.kind, p.strip, p.slot);
        TestPlugins::setFault (slot, TestPlugins::noFault);

        if (staysFaulted (p.fault))
            TestPlugins::setHosted (slot, TestPlugins::gain, 0.0f);
    }

    song.start (false);
    ASSERT_TRUE (song.waitForBlocks (20));
    const auto whileFaulted = StormMeters::read (engine);
    EXPECT_GT (whileFaulted.channel, -30.0f);
    EXPECT_GT (whileFaulted.bus, -30.0f);
    EXPECT_GT (whileFaulted.aux, -30.0f);
    EXPECT_GT (whileFaulted.master, -30.0f);

    // Reset Engine while the song plays brings every one of them back.
    engine.resetEngine();
    ASSERT_TRUE (song.waitForBlocks (20));
    song.stop();

    EXPECT_EQ (song.nonFiniteBlocks.load(), 0);
    const auto afterReset = StormMeters::read (engine);
    EXPECT_LT (afterReset.channel, whileFaulted.channel - 40.0f);
    EXPECT_LT (afterReset.bus, whileFaulted.bus - 40.0f);
    EXPECT_LT (afterReset.aux, whileFaulted.aux - 40.0f);
    EXPECT_LT (afterReset.master, whileFaulted.master - 40.0f);

    for (const auto& p : placed)
    {
        const auto& slot = *engine.getInsertSlot (p.kind, p.strip, p.slot);
        EXPECT_FALSE (slot.faulted) << (int) p.kind << " " << p.strip << " " << p.slot;
        EXPECT_NE (slot.instance, nullptr);
    }

    EXPECT_FALSE (EngineTestHelpers::eventsWithCode (engine, ENGINE_RESET).empty());
}

TEST (PluginFaultStorm, RenderThroughEveryFaultWritesAFiniteFile)
{
    ZORV_REQUIRE_TEST_PLUGINS();

    PlayingConsole song (256, 4);
    auto& engine = song.engine;
    const auto placed = storm();
    ASSERT_TRUE (loadStorm (engine, placed));
    ASSERT_GT (engine.getTransport().sessionLength.load(), 1.0);

    // The device thread plays on while the render owns the engine.
    song.start (false);
    ASSERT_TRUE (song.waitForBlocks (5));
    const auto target = TestEnvironment::freshFolder ("storm-render").getChildFile ("master.wav");
    bool rendered = false;
    std::atomic<bool> done { false };   // written by the render thread
    std::thread renderThread ([&]
    {
        rendered = engine.renderMasterOut (RenderFormat { 2, 0.0 }, target, 48000.0, {});
        done = true;
    });

    // The render prepares the hosted plug-ins under the message manager's
    // lock: this thread, the message thread, keeps dispatching meanwhile.
    while (! done.load())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    renderThread.join();
    ASSERT_TRUE (song.waitForBlocks (5));
    song.stop();

    ASSERT_TRUE (rendered);
    EXPECT_EQ (song.nonFiniteBlocks.load(), 0);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (target));
    ASSERT_NE (reader, nullptr);
    ASSERT_NEAR ((double) reader->lengthInSamples, 48000.0 * engine.getTransport().sessionLength.load(), 2.0);
    juce::AudioBuffer<float> audio (2, (int) reader->lengthInSamples);
    ASSERT_TRUE (reader->read (&audio, 0, audio.getNumSamples(), 0, true, true));

    int notFinite = 0;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            notFinite += std::isfinite (audio.getSample (ch, i)) ? 0 : 1;

    EXPECT_EQ (notFinite, 0);
    EXPECT_GT (audio.getMagnitude (0, audio.getNumSamples()), 0.01f);   // the healthy paths are heard

    for (const auto& p : placed)
    {
        const auto& slot = *engine.getInsertSlot (p.kind, p.strip, p.slot);
        SCOPED_TRACE (testing::Message() << "kind " << (int) p.kind << " strip " << p.strip << " slot " << p.slot
                                         << " fault " << (int) p.fault);
        EXPECT_EQ (slot.faulted, staysFaulted (p.fault));
    }
}
