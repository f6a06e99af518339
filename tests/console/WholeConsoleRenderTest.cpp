#include "console/ConsoleProcessor.h"
#include "support/ConsoleScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>

/*  The regression guard of the whole console: a fixed two-second scene (the
    tape on in channel-to-tape mode, every stage at work, pinned console and
    tape serials, controls moved half-way so smoothers glide) rendered and
    compared with the render the engine gave before any speed work, with
    the library's own tanh, exp and log, and with bus and master EQs that
    start their bands at the set frequencies.

    The reference holds every 16th stereo frame as 32-bit float, 6000 frames
    (48 kB): the stages all carry state from sample to sample, so a change
    anywhere shows up in the frames kept, and the file stays small enough to
    live in the test tree. The render must lie within 1e-6 of it (about 16
    float steps at full scale: room for vectorised tanh/exp/log of 1e-15
    relative error, far below anything audible or any real fault); a pure
    hoist must give zero difference, which the test prints.

    ZORV_WRITE_CONSOLE_REFERENCE=1 rewrites the reference from the engine as
    it stands. ZORV_CONSOLE_REFERENCE=<file> reads (or writes) that file
    instead: a change meant to keep the output exact is checked against a
    render of the code before it, which must then differ nowhere.
*/
namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    constexpr int blocks = 375;                 // 2 s
    constexpr int keepEvery = 16;
    constexpr double tolerance = 1.0e-6;

    juce::File referenceFile()
    {
        if (const char* path = std::getenv ("ZORV_CONSOLE_REFERENCE"))
            return juce::File::getCurrentWorkingDirectory().getChildFile (path);

        return juce::File (ZORV_TEST_FIXTURES).getChildFile ("whole-console-reference.wav");
    }

    /** The scene's two-second render: every frame of the stereo output. */
    juce::AudioBuffer<float> renderTheScene()
    {
        using namespace ConsoleScene;

        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getUnitCharacter().serial = 0x5EC0DE5A17E5CA1Eull;
        engine->getUnitCharacter().derive();
        engine->getConsoleModel().tapeSystem.serial = 0x7A9E5E41A1B0B0A5ull;
        engine->getConsoleModel().stereoLink[2] = true;     // channels 5 and 6 as a pair
        engine->prepareToPlay (rate, blockSize);

        EXPECT_TRUE (engine->setChannelToTape (true));
        workTheChannels (*engine, true);
        workTheBuses (*engine);
        workTheMaster (*engine);

        juce::AudioBuffer<float> output (2, blocks * blockSize);
        juce::AudioBuffer<float> buffer (32, blockSize);
        juce::MidiBuffer midi;

        for (int b = 0; b < blocks; ++b)
        {
            // Half-way, hands on the desk: knobs that gate designs and
            // thresholds move, and the bus EQ glides to its new gain.
            if (b == blocks / 2)
            {
                set (*engine, "ch0_comp", 0.9f);
                set (*engine, "ch1_preampTrim", -3.0f);
                set (*engine, "ch2_preampMode", 3.0f);
                set (*engine, "ch3_eq_mid_gain", 6.0f);
                set (*engine, "bus0_eq_low_gain", -6.0f);
                set (*engine, "bus1_comp_threshold", -10.0f);
                set (*engine, "master_comp_threshold", -24.0f);
                set (*engine, "master_lim_ceiling", -1.0f);
                set (*engine, "master_eq_mid_gain", 3.0f);
            }

            for (int c = 0; c < 32; ++c)
            {
                const double hz = 55.0 * std::pow (2.0, c / 5.0);
                const double level = 0.1 + 0.025 * (c % 12);

                for (int i = 0; i < blockSize; ++i)
                {
                    const auto n = (double) (b * blockSize + i);
                    buffer.setSample (c, i, (float) (level * std::sin (2.0 * juce::MathConstants<double>::pi * hz * n / rate)));
                }
            }

            engine->processBlock (buffer, midi);

            for (int ch = 0; ch < 2; ++ch)
                output.copyFrom (ch, b * blockSize, buffer, ch, 0, blockSize);
        }

        return output;
    }

    juce::AudioBuffer<float> decimate (const juce::AudioBuffer<float>& render)
    {
        juce::AudioBuffer<float> kept (2, render.getNumSamples() / keepEvery);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < kept.getNumSamples(); ++i)
                kept.setSample (ch, i, render.getSample (ch, i * keepEvery));

        return kept;
    }
}

TEST (WholeConsoleRender, MatchesTheReferenceRender)
{
    const auto kept = decimate (renderTheScene());

    // The scene must reach the output at a working level, or the
    // comparison would prove nothing.
    ASSERT_GT (kept.getMagnitude (0, kept.getNumSamples()), 0.05f);

    if (std::getenv ("ZORV_WRITE_CONSOLE_REFERENCE") != nullptr)
    {
        referenceFile().deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (referenceFile()),
                                                                              rate / keepEvery, 2, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (kept, 0, kept.getNumSamples()));
        GTEST_SKIP() << "wrote " << referenceFile().getFullPathName();
    }

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (referenceFile().createInputStream().release(), true));
    ASSERT_NE (reader, nullptr) << referenceFile().getFullPathName();
    ASSERT_EQ ((int) reader->lengthInSamples, kept.getNumSamples());

    juce::AudioBuffer<float> reference (2, kept.getNumSamples());
    ASSERT_TRUE (reader->read (&reference, 0, kept.getNumSamples(), 0, true, true));

    double worst = 0.0;
    int differing = 0, worstFrame = 0;

    for (int ch = 0; ch < 2; ++ch)
    {
        for (int i = 0; i < kept.getNumSamples(); ++i)
        {
            const double d = std::abs ((double) kept.getSample (ch, i) - (double) reference.getSample (ch, i));
            differing += d != 0.0 ? 1 : 0;

            if (d > worst)
            {
                worst = d;
                worstFrame = i * keepEvery;
            }
        }
    }

    std::cout << "whole console render: " << differing << " of " << 2 * kept.getNumSamples()
              << " kept samples differ from the reference, worst " << worst << " at frame " << worstFrame << std::endl;
    EXPECT_LE (worst, tolerance) << "at frame " << worstFrame;
}
