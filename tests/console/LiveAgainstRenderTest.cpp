#include "console/ConsoleProcessor.h"
#include "support/AudioFileFixtures.h"
#include "support/EngineTestHelpers.h"
#include "support/Polling.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

/*  What the console plays live against what its render writes, sample by
    sample, for the controls automation and the sections move: the blocks as
    a device delivers them, with the editor's tick applying the parameter
    update queue between them at its own pace.
*/

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    constexpr int songBlocks = 2064;   // 11.008 s: the song ends on a block's end
    constexpr double sectionStart = 9.0;

    /** A stereo file with something in every band the automation moves: 80 Hz
        under the low shelf, 1 kHz in the middle, 12 kHz under the high shelf. */
    juce::File bandsFile (const juce::File& folder)
    {
        juce::WavAudioFormat wav;
        return AudioFileFixtures::writeAudioFile (wav, folder.getChildFile ("bands.wav"), rate, 2, songBlocks * blockSize, 24,
                                                  [] (int channel, double frame)
                                                  {
                                                      const double t = frame / rate;
                                                      const double twoPi = juce::MathConstants<double>::twoPi;
                                                      return 0.2 * std::sin (twoPi * 80.0 * t) + 0.1 * std::sin (twoPi * 1000.0 * t + channel)
                                                             + 0.05 * std::sin (twoPi * 12000.0 * t);
                                                  });
    }

    /** One pass of lanes, each a curve through its points (time, value). */
    void automate (ConsoleProcessor& engine, const std::vector<std::pair<juce::String, std::vector<std::pair<double, float>>>>& lanes)
    {
        juce::XmlElement automation ("AUTOMATION");
        automation.setAttribute ("numPasses", 1);
        auto* pass = automation.createNewChildElement ("AUTOPASS_0");
        pass->setAttribute ("name", "Take 1");
        pass->setAttribute ("mode", (int) AutomationPassMode::AutoOn);

        for (const auto& [id, points] : lanes)
        {
            juce::StringArray times, values;

            for (const auto& [t, v] : points)
            {
                times.add (juce::String (t, 6));
                values.add (juce::String (v, 6));
            }

            auto* lane = pass->createNewChildElement ("LANE");
            lane->setAttribute ("paramId", id);
            lane->setAttribute ("stepMode", "0");
            lane->setAttribute ("times", times.joinIntoString (","));
            lane->setAttribute ("values", values.joinIntoString (","));
            lane->setAttribute ("moveStarts", "0.000000");
        }

        engine.automation.loadFromXml (&automation);
    }

    /** The session: channel 1's file with its low EQ stepping up 9 dB at
        4.0 s and its input trim ramping from -10 dB to +6 dB over 1..8 s;
        two sections, the second from 9.0 s with the fader at -12 dB and the
        high shelf at +8 dB (the first stores them at 0 dB). */
    std::unique_ptr<ConsoleProcessor> automatedSession (const juce::File& folder)
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->consoleUnit.serial = 0x5EC0DE5A17E5CA1Eull;
        engine->consoleUnit.derive();
        engine->standaloneHost = true;
        engine->setPlayHead (&engine->playHead);
        engine->formatManager.registerBasicFormats();
        engine->prepareToPlay (rate, blockSize);
        EXPECT_TRUE (engine->loadChannelFile (0, bandsFile (folder).getFullPathName(), -1));

        automate (*engine, { { "ch0_eq_low_gain", { { 0.0, 0.0f }, { 3.9999, 0.0f }, { 4.0, 9.0f }, { 11.0, 9.0f } } },
                             { "ch0_inputTrimDb", { { 0.0, -10.0f }, { 1.0, -10.0f }, { 8.0, 6.0f }, { 11.0, 6.0f } } } });

        std::vector<ArrangementSection> sections (2);
        sections[0].snapshot = ParameterValueMap { { "ch0_fader", 0.0f }, { "ch0_eq_high_gain", 0.0f } };
        sections[1].snapshot = ParameterValueMap { { "ch0_fader", -12.0f }, { "ch0_eq_high_gain", 8.0f } };

        for (auto& section : sections)
        {
            section.name = "Section";
            section.hasSnapshot = true;
        }

        engine->arrangement.replaceSections ({ sectionStart / engine->playHead.sessionLength.load() }, sections, 0);
        engine->arrangement.refreshRecallTables();
        return engine;
    }

    /** What the editor's tick does to the parameters: applies the queue. */
    void editorTick (ConsoleProcessor& engine)
    {
        const AutomationApplyingScope applying (engine.automation);
        engine.parameterUpdateQueue.drain();
    }

    juce::AudioBuffer<float> render (ConsoleProcessor& engine, const juce::File& target)
    {
        bool rendered = false;
        std::thread renderThread ([&] { rendered = engine.renderMasterOut (RenderFormat { 2, 0.0 }, target, rate, {}); });
        renderThread.join();
        EXPECT_TRUE (rendered);

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (target));

        if (reader == nullptr)
            return {};

        juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
        return audio;
    }

    /** The play head stopped at the song's start for a few blocks, the
        editor applying what automation and the section give the desk there,
        as the user finds it after a locate. */
    void locateToTheStart (ConsoleProcessor& engine)
    {
        engine.playHead.playing = false;
        engine.playHead.position = 0.0;
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;

        for (int b = 0; b < 4; ++b)
        {
            block.clear();
            engine.processBlock (block, midi);
            editorTick (engine);
        }
    }

    /** The engine at rest at the song's start, its files ready there, as a
        render finds it. */
    void restAtTheStart (ConsoleProcessor& engine)
    {
        locateToTheStart (engine);
        engine.bringToRest();
        ASSERT_TRUE (Polling::waitUntil ([&]
        {
            for (const auto& slot : engine.fileSlots)
                if (slot.isLoaded() && slot.framesAhead() < 4096)
                    return false;

            return true;
        }, std::chrono::seconds (20)));
    }

    struct Difference
    {
        int differingBlocks = 0;
        int firstBlock = -1;
        float worstDb = -200.0f;   // the largest sample difference against the render's peak
    };

    /** Plays the song live from the start, block after block as the device
        gives them, with the editor's tick every 66 ms of audio from
        `firstTickMs` on, and compares every block with the render. */
    Difference playLiveAgainst (ConsoleProcessor& engine, const juce::AudioBuffer<float>& rendered, double firstTickMs)
    {
        Difference difference;
        const float peak = juce::jmax (1.0e-6f, rendered.getMagnitude (0, rendered.getNumSamples()));
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        double nextTickMs = firstTickMs;

        startTransport (engine.playHead);

        for (int b = 0; b < songBlocks; ++b)
        {
            block.clear();
            engine.processBlock (block, midi);
            float worst = 0.0f;

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    worst = juce::jmax (worst, std::abs (block.getSample (ch, i) - rendered.getSample (ch, b * blockSize + i)));

            if (worst > 0.0f)
            {
                ++difference.differingBlocks;
                difference.firstBlock = difference.firstBlock < 0 ? b : difference.firstBlock;
                difference.worstDb = juce::jmax (difference.worstDb, juce::Decibels::gainToDecibels (worst / peak, -200.0f));
            }

            const double playedMs = 1000.0 * (b + 1) * blockSize / rate;

            while (playedMs >= nextTickMs)
            {
                editorTick (engine);
                nextTickMs += 66.0;
            }
        }

        return difference;
    }
}

TEST (LiveAgainstRender, AutomatedEqTrimRampAndASectionPlayLiveAsTheyRender)
{
    // The desk as the user has it at the song's start: the play head stood
    // there and the editor applied what automation and the section give it.
    const auto folder = TestEnvironment::freshFolder ("live-against-render");
    auto engine = automatedSession (folder);
    ASSERT_NEAR (engine->playHead.sessionLength.load(), songBlocks * blockSize / rate, 1e-9);
    locateToTheStart (*engine);

    const auto rendered = render (*engine, folder.getChildFile ("master.wav"));
    ASSERT_EQ (rendered.getNumSamples(), songBlocks * blockSize);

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
        restAtTheStart (*engine);
        const auto difference = playLiveAgainst (*engine, rendered, firstTickMs);

        EXPECT_EQ (difference.differingBlocks, 0)
            << "first tick at " << firstTickMs << " ms: the first differing block is " << difference.firstBlock
            << " (" << difference.firstBlock * blockSize / rate << " s), the largest difference "
            << difference.worstDb << " dB against the render's peak";
    }
}
