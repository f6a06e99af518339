#include "console/ConsoleProcessor.h"
#include "support/AutomatedSong.h"
#include "support/EngineTestHelpers.h"
#include "support/TestEnvironment.h"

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
        const AutomationApplyingScope applying (engine.automationManager());
        engine.parameterQueue().drain();
    }

    /** The play head stopped at the song's start for a few blocks, the
        editor applying what automation and the section give the desk there,
        as the user finds it after a locate. */
    void locateToTheStart (ConsoleProcessor& engine)
    {
        engine.transport().playing = false;
        engine.transport().position = 0.0;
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

        startTransport (engine.transport());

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
    ASSERT_NEAR (engine->transport().sessionLength.load(), times.seconds(), 1e-9);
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
