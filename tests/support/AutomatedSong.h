#pragma once

#include "console/ConsoleProcessor.h"
#include "AudioFileFixtures.h"
#include "Polling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

/*  A song whose controls automation and a section move, for comparing what
    the console plays live with what its render writes: channel 1 plays a
    file with something in every band; its low EQ steps up 9 dB, its input
    trim ramps from -10 dB to +6 dB, and the second of two stored sections
    pulls its fader to -12 dB and its high shelf to +8 dB. The song ends on a
    block's end.
*/
namespace AutomatedSong
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;

    /** Where things happen, in seconds, and the song's length in blocks. */
    struct Times
    {
        double eqStep = 4.0;
        double rampFrom = 1.0, rampTo = 8.0;
        double section = 9.0;
        int blocks = 2064;   // 11.008 s

        double seconds() const { return blocks * blockSize / rate; }
    };

    /** 80 Hz under the low shelf, 1 kHz in the middle, 12 kHz under the high shelf. */
    inline juce::File bandsFile (const juce::File& folder, int frames)
    {
        juce::WavAudioFormat wav;
        return AudioFileFixtures::writeAudioFile (wav, folder.getChildFile ("bands.wav"), rate, 2, frames, 24,
                                                  [] (int channel, double frame)
                                                  {
                                                      const double t = frame / rate;
                                                      const double twoPi = juce::MathConstants<double>::twoPi;
                                                      return 0.2 * std::sin (twoPi * 80.0 * t) + 0.1 * std::sin (twoPi * 1000.0 * t + channel)
                                                             + 0.05 * std::sin (twoPi * 12000.0 * t);
                                                  });
    }

    using Lane = std::pair<juce::String, std::vector<std::pair<double, float>>>;

    /** One pass playing the lanes, each a curve through its points (time, value). */
    inline void automate (ConsoleProcessor& engine, const std::vector<Lane>& lanes)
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

        engine.getAutomationManager().loadFromXml (&automation);
    }

    /** An engine as the standalone window sets it up, prepared, with the
        bands file of `blocks` blocks on channel 1 and nothing automated. */
    inline std::unique_ptr<ConsoleProcessor> makeUnautomated (const juce::File& folder, int blocks)
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getUnitCharacter().serial = 0x5EC0DE5A17E5CA1Eull;
        engine->getUnitCharacter().derive();
        engine->setStandaloneHost (true);
        engine->setPlayHead (&engine->getTransport());
        engine->getAudioFileFormats().registerBasicFormats();
        engine->prepareToPlay (rate, blockSize);
        EXPECT_TRUE (engine->loadChannelFile (0, bandsFile (folder, blocks * blockSize).getFullPathName(), -1));
        return engine;
    }

    /** An engine as the standalone window sets it up, prepared, with the song. */
    inline std::unique_ptr<ConsoleProcessor> make (const juce::File& folder, const Times& times = {})
    {
        auto engine = makeUnautomated (folder, times.blocks);

        const double end = times.seconds();
        automate (*engine, { { "ch0_eq_low_gain", { { 0.0, 0.0f }, { times.eqStep - 1.0e-4, 0.0f }, { times.eqStep, 9.0f }, { end, 9.0f } } },
                             { "ch0_inputTrimDb", { { 0.0, -10.0f }, { times.rampFrom, -10.0f }, { times.rampTo, 6.0f }, { end, 6.0f } } } });

        std::vector<ArrangementSection> sections (2);
        sections[0].snapshot = ParameterValueMap { { "ch0_fader", 0.0f }, { "ch0_eq_high_gain", 0.0f } };
        sections[1].snapshot = ParameterValueMap { { "ch0_fader", -12.0f }, { "ch0_eq_high_gain", 8.0f } };

        for (auto& section : sections)
        {
            section.name = "Section";
            section.hasSnapshot = true;
        }

        engine->getArrangementModel().replaceSections ({ times.section / end }, sections, 0);
        engine->getArrangementModel().refreshRecallTables();
        return engine;
    }

    /** Renders the master on a thread of its own; the file read back. */
    inline juce::AudioBuffer<float> render (ConsoleProcessor& engine, const juce::File& target)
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

    /** How far a played stretch is from the render. */
    struct Difference
    {
        int differingBlocks = 0;
        int firstBlock = -1;
        float worstDb = -200.0f;   // the largest sample difference against the render's peak

        /** Compares one played block, from sample `start` of the render. */
        void compare (const juce::AudioBuffer<float>& played, const juce::AudioBuffer<float>& rendered, int block, int start)
        {
            const float peak = juce::jmax (1.0e-6f, rendered.getMagnitude (0, rendered.getNumSamples()));
            float worst = 0.0f;

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < played.getNumSamples() && start + i < rendered.getNumSamples(); ++i)
                    worst = juce::jmax (worst, std::abs (played.getSample (ch, i) - rendered.getSample (ch, start + i)));

            if (worst > 0.0f)
            {
                ++differingBlocks;
                firstBlock = firstBlock < 0 ? block : firstBlock;
                worstDb = juce::jmax (worstDb, juce::Decibels::gainToDecibels (worst / peak, -200.0f));
            }
        }

        juce::String describe() const
        {
            return juce::String (differingBlocks) + " blocks differ, the first " + juce::String (firstBlock) + " ("
                   + juce::String (firstBlock * blockSize / rate, 3) + " s), the largest difference "
                   + juce::String (worstDb, 1) + " dB against the render's peak";
        }
    };
}
