#include "console/ConsoleProcessor.h"
#include "support/AutomatedSong.h"
#include "support/EngineTestHelpers.h"
#include "support/TestEnvironment.h"
#include "support/TestPlugins.h"

#include <gtest/gtest.h>

/*  What the console plays live against what its render writes, sample by
    sample, for the controls automation and the sections move: the blocks as
    a device delivers them, with the editor's tick applying the parameter
    update queue between them, wherever it falls.
*/

namespace
{
    using namespace AutomatedSong;

    /** What the editor's tick does to the parameters: applies the queue. */
    void editorTick (ConsoleProcessor& engine)
    {
        const AutomationApplyingScope applying (engine.getAutomationManager());
        engine.getParameterQueue().drain();
    }

    /** The play head stopped at the song's start for a few blocks, the
        editor applying what automation and the section give the desk there,
        as the user finds it after a locate. */
    void locateToTheStart (ConsoleProcessor& engine)
    {
        engine.getTransport().playing = false;
        engine.getTransport().position = 0.0;
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;

        for (int b = 0; b < 4; ++b)
        {
            block.clear();
            engine.processBlock (block, midi);
            editorTick (engine);
        }
    }

    /** Plays the song live from the start, block after block as the device
        gives them, with the editor's tick every 66 ms of audio from
        `firstTickMs` on, and compares every block with the render. */
    Difference playLiveAgainst (ConsoleProcessor& engine, const juce::AudioBuffer<float>& rendered, int blocks, double firstTickMs)
    {
        Difference difference;
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        double nextTickMs = firstTickMs;

        startTransport (engine.getTransport());

        for (int b = 0; b < blocks; ++b)
        {
            block.clear();
            engine.processBlock (block, midi);
            difference.compare (block, rendered, b, b * blockSize);

            for (const double playedMs = 1000.0 * (b + 1) * blockSize / rate; playedMs >= nextTickMs; nextTickMs += 66.0)
                editorTick (engine);
        }

        return difference;
    }
}

TEST (LiveAgainstRender, AutomatedEqTrimRampAndASectionPlayLiveAsTheyRender)
{
    // The desk as the user has it at the song's start: the play head stood
    // there and the editor applied what automation and the section give it.
    const auto folder = TestEnvironment::freshFolder ("live-against-render");
    const Times times;
    auto engine = make (folder, times);
    ASSERT_NEAR (engine->getTransport().sessionLength.load(), times.seconds(), 1e-9);
    locateToTheStart (*engine);

    const auto rendered = render (*engine, folder.getChildFile ("master.wav"));
    ASSERT_EQ (rendered.getNumSamples(), times.blocks * blockSize);

    // The render heard the EQ step, the trim's ramp and the section.
    const auto rmsDb = [&] (double from, double to)
    {
        return juce::Decibels::gainToDecibels (rendered.getRMSLevel (0, (int) (from * rate), (int) ((to - from) * rate)));
    };

    EXPECT_GT (rmsDb (4.1, 4.4) - rmsDb (3.6, 3.9), 3.0f);
    EXPECT_GT (rmsDb (7.6, 7.9) - rmsDb (4.5, 4.8), 1.5f);
    EXPECT_LT (rmsDb (9.2, 9.5) - rmsDb (8.5, 8.8), -6.0f);

    // Live, whenever the editor's tick falls between the blocks.
    for (const double firstTickMs : { 66.0, 33.0, 5.0 })
    {
        locateToTheStart (*engine);
        ASSERT_TRUE (EngineTestHelpers::bringToRestWithFilesReady (*engine));
        const auto difference = playLiveAgainst (*engine, rendered, times.blocks, firstTickMs);
        EXPECT_EQ (difference.differingBlocks, 0) << "first tick at " << firstTickMs << " ms: " << difference.describe();
    }
}

TEST (LiveAgainstRender, APlugInsLaneStepsAndRampsLiveInTheBlockTheyRenderIn)
{
    // Channel 1 goes to bus 1 alone, which goes to the master; each of the
    // three hosts the gain plug-in, whose gain lane steps and ramps: the
    // channel's ramps down then steps, the bus's steps then ramps up, the
    // master's steps down and ramps back. Live, each value reaches its
    // plug-in in the block it belongs to, whenever the editor's tick falls,
    // and the tick still tells a window showing the plug-in where it is.
    ZORV_REQUIRE_TEST_PLUGINS();
    constexpr int blocks = 563;   // 3.003 s
    const double end = blocks * blockSize / rate;
    const auto folder = TestEnvironment::freshFolder ("live-against-render-plugins");
    auto engine = makeUnautomated (folder, blocks);
    const auto gain = TestPlugins::scanForGain (*engine);

    engine->getConsoleModel().channels[0].route.set (false, 1);
    ASSERT_TRUE (engine->loadChannelInsert (0, 0, gain));
    ASSERT_TRUE (engine->loadBusInsert (0, 0, gain));
    ASSERT_TRUE (engine->loadMasterInsert (0, gain));

    const auto step = [] (double at, float from, float to) { return std::vector<std::pair<double, float>> { { at - 1.0e-4, from }, { at, to } }; };
    const auto lane = [] (std::initializer_list<std::vector<std::pair<double, float>>> pieces)
    {
        std::vector<std::pair<double, float>> points;

        for (const auto& piece : pieces)
            points.insert (points.end(), piece.begin(), piece.end());

        return points;
    };

    automate (*engine, { { "ch0_ins0_p0", lane ({ { { 0.0, 0.45f }, { 0.8, 0.45f }, { 1.3, 0.1f } }, step (2.23, 0.1f, 0.3f), { { end, 0.3f } } }) },
                         { "bus0_ins0_p0", lane ({ { { 0.0, 0.5f } }, step (1.47, 0.5f, 0.35f), { { 1.6, 0.35f }, { 2.0, 0.6f }, { end, 0.6f } } }) },
                         { "master_ins0_p0", lane ({ { { 0.0, 0.5f } }, step (0.41, 0.5f, 0.3f), { { 2.0, 0.3f }, { 2.6, 0.5f }, { end, 0.5f } } }) } });

    locateToTheStart (*engine);
    const auto rendered = render (*engine, folder.getChildFile ("master.wav"));
    ASSERT_EQ (rendered.getNumSamples(), blocks * blockSize);

    // The render heard every lane: the master's step, the bus's, the channel's ramp.
    const auto rmsDb = [&] (double from, double to)
    {
        return juce::Decibels::gainToDecibels (rendered.getRMSLevel (0, (int) (from * rate), (int) ((to - from) * rate)));
    };

    EXPECT_NEAR (rmsDb (0.45, 0.75) - rmsDb (0.1, 0.4), juce::Decibels::gainToDecibels (0.3f / 0.5f), 0.2f);
    EXPECT_NEAR (rmsDb (1.35, 1.45) - rmsDb (0.45, 0.75), juce::Decibels::gainToDecibels (0.1f / 0.45f), 0.5f);
    EXPECT_NEAR (rmsDb (1.5, 1.58) - rmsDb (1.35, 1.45), juce::Decibels::gainToDecibels (0.35f / 0.5f), 0.5f);

    struct Follower : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int, float value) override { heard = value; ++times; }
        void parameterGestureChanged (int, bool) override {}
        float heard = -1.0f;
        int times = 0;
    } window;

    auto* masterGain = engine->getInsertSlot (InsertLocationType::master, 0, 0)->instance->getParameters()[TestPlugins::gain];

    for (const double firstTickMs : { 66.0, 33.0, 5.0 })
    {
        locateToTheStart (*engine);
        ASSERT_TRUE (EngineTestHelpers::bringToRestWithFilesReady (*engine));
        masterGain->addListener (&window);
        window.times = 0;
        const auto difference = playLiveAgainst (*engine, rendered, blocks, firstTickMs);
        editorTick (*engine);
        masterGain->removeListener (&window);

        EXPECT_EQ (difference.differingBlocks, 0) << "first tick at " << firstTickMs << " ms: " << difference.describe();
        EXPECT_GT (window.times, 2) << "first tick at " << firstTickMs << " ms";
        EXPECT_NEAR (window.heard, 0.5f, 1.0e-4f) << "first tick at " << firstTickMs << " ms";
        EXPECT_NEAR (masterGain->getValue(), 0.5f, 1.0e-4f);
    }
}
