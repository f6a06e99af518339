#include "console/ArrangementController.h"
#include "console/ConsoleStateText.h"
#include "files/CompressedFileCheck.h"
#include "console/ConsoleProcessor.h"
#include "support/AudioFileFixtures.h"
#include "support/AutomationTestRig.h"
#include "support/ConsoleScene.h"
#include "support/DspTestSignals.h"
#include "support/EngineTestHelpers.h"
#include "support/FailingFolder.h"
#include "support/FakePluginInstance.h"
#include "support/FileSizeLimit.h"
#include "support/InProcessPlugin.h"
#include "support/MessageLoop.h"
#include "support/Mp3ScanGate.h"
#include "support/Polling.h"
#include "support/SessionEngine.h"
#include "support/SlowFolder.h"
#include "support/TestEnvironment.h"
#include "support/TestPlugins.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

/*  The offline render: the live engine run on a thread of its own into a
    file, through generated sessions (a few WAV files on channels), read
    back and compared with what the engine itself plays.
*/

namespace
{
    using AudioFileFixtures::writeAudioFile;

    constexpr float twoPi = 6.28318530718f;

    /** A mono WAV of `seconds` at 48 kHz: a sine of `hz` at `level`. */
    juce::File toneFile (const juce::File& folder, const juce::String& name, double seconds, float hz, float level = 0.3f)
    {
        juce::WavAudioFormat wav;
        return writeAudioFile (wav, folder.getChildFile (name), 48000.0, 1, (int) (48000.0 * seconds), 24,
                               [=] (int, double i) { return level * std::sin (twoPi * hz * (float) (i / 48000.0)); });
    }

    juce::AudioBuffer<float> readAll (const juce::File& file, double* rate = nullptr)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

        if (reader == nullptr)
        {
            ADD_FAILURE() << "cannot read " << file.getFullPathName();
            return {};
        }

        if (rate != nullptr)
            *rate = reader->sampleRate;

        juce::AudioBuffer<float> data ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&data, 0, data.getNumSamples(), 0, true, true);
        return data;
    }


    bool sameBytes (const juce::File& a, const juce::File& b)
    {
        return AudioFileFixtures::load (a) == AudioFileFixtures::load (b);
    }

    bool rendersOn (std::function<bool()> render)
    {
        bool result = false;
        std::thread renderThread ([&] { result = render(); });
        renderThread.join();
        return result;
    }

    RenderFormat formatOf (int index, double rate = 0.0) { return RenderFormat { index, rate }; }

    int countEvents (const ConsoleProcessor& engine, uint16_t code, int a)
    {
        int count = 0;

        for (const auto& event : EngineTestHelpers::eventsWithCode (engine, code))
            count += event.a == a ? 1 : 0;

        return count;
    }

    /** Renders the master on a thread of its own, at once. */
    bool renderAtOnce (ConsoleProcessor& engine, const juce::File& target)
    {
        bool result = false;
        std::thread renderThread ([&] { result = engine.renderMasterOut (formatOf (2), target, 44100.0, {}); });
        renderThread.join();
        return result;
    }

    int zeroCrossings (const float* samples, int from, int to)
    {
        int crossings = 0;

        for (int i = from + 1; i < to; ++i)
            crossings += (samples[i - 1] < 0.0f) != (samples[i] < 0.0f) ? 1 : 0;

        return crossings;
    }
}

//==============================================================================
TEST (RenderDither, GeneratorIsTheDrand48SequenceFromTheRenderSeed)
{
    RenderDitherGenerator generator;
    unsigned short posixState[3] = { (unsigned short) (12345 & 0xffff), (unsigned short) ((12345 >> 16) & 0xffff), 0 };

    for (int i = 0; i < 10000; ++i)
    {
        const float draw = generator.next();
        const auto expectedUpper = (std::uint32_t) jrand48 (posixState);

        ASSERT_EQ ((std::uint32_t) (generator.getState() >> 16), expectedUpper) << "draw " << i;
        ASSERT_GE (draw, 0.0f);
        ASSERT_LE (draw, 0.9999999f);
        ASSERT_NEAR (draw, (double) expectedUpper / 4294967296.0, 1e-7);
    }
}

TEST (RenderResampling, BlocksOfAnySizeGiveTheSameOutputAsOneLongRun)
{
    // A sine at 48 kHz taken to 44.1 kHz (through the band limit) and to
    // 96 kHz: fed in blocks of the engine's sizes and ended, the output must
    // be the one-piece output, sample for sample (no sample dropped or
    // invented at block boundaries). Going up, that is the framework's
    // interpolator run over the input, output j at input sample j x ratio.
    for (const double outputRate : { 44100.0, 96000.0 })
    {
        const double ratio = 48000.0 / outputRate;
        constexpr int inputLength = 48000;
        std::vector<float> input (inputLength);

        for (int i = 0; i < inputLength; ++i)
            input[(size_t) i] = 0.5f * std::sin (twoPi * 997.0f * (float) i / 48000.0f);

        const int expectedLength = (int) (inputLength / ratio);

        const auto resampleInBlocks = [&] (int block)
        {
            RenderResampler resampler;
            resampler.prepare (ratio, block);
            juce::AudioBuffer<float> output (2, expectedLength + 64);
            int produced = 0;

            for (int start = 0; start < inputLength; start += block)
            {
                const int n = juce::jmin (block, inputLength - start);
                const float* channels[2] = { input.data() + start, input.data() + start };
                produced += resampler.process (channels, n, output, produced, (int) (n / ratio) + 32);
            }

            EXPECT_GE (produced, expectedLength - 64) << outputRate << " Hz, blocks of " << block;
            resampler.finish (output, produced, expectedLength - produced);
            return output;
        };

        const auto whole = resampleInBlocks (inputLength);

        if (outputRate > 48000.0)
        {
            std::vector<float> reference ((size_t) expectedLength);
            // The interpolator's two samples of delay taken off: it takes
            // the first two inputs before its first output.
            juce::LagrangeInterpolator interpolator;
            float delayed[2];
            interpolator.process (1.0, input.data(), delayed, 2);
            interpolator.process (ratio, input.data() + 2, reference.data(), expectedLength - 8);

            for (int i = 0; i < expectedLength - 8; ++i)
                ASSERT_EQ (whole.getSample (0, i), reference[(size_t) i]) << outputRate << " Hz, sample " << i;
        }

        for (const int block : { 1, 7, 256, 511 })
        {
            const auto inBlocks = resampleInBlocks (block);

            for (int i = 0; i < expectedLength; ++i)
                ASSERT_EQ (inBlocks.getSample (0, i), whole.getSample (0, i))
                    << outputRate << " Hz, blocks of " << block << ", sample " << i;
        }
    }
}

TEST (RenderResampling, ARenderBelowTheEngineRateIsBandLimitedBeforeItsInterpolation)
{
    // Tones of -6 dBFS from the engine, rendered to a lower rate. What the
    // file's rate carries keeps its level within 0.1 dB up to 18 kHz, with
    // nothing else beside it down to 80 dB under it; of a tone the file's
    // rate cannot carry, or one at its edge, nothing but the tone itself
    // comes within 80 dB of its level. The interpolation alone turned a
    // 21 kHz tone into a 17.1 kHz one at -6.5 dB on its way from 48 to
    // 44.1 kHz, and a 15 kHz tone into 11.1 kHz at -21 dB.
    struct Case { double engineRate, fileRate, hz; bool carried; };
    const Case cases[] = {
        { 48000.0, 44100.0, 1000.0, true }, { 48000.0, 44100.0, 10000.0, true }, { 48000.0, 44100.0, 15000.0, true },
        { 48000.0, 44100.0, 18000.0, true }, { 48000.0, 44100.0, 21000.0, false }, { 48000.0, 44100.0, 23000.0, false },
        { 96000.0, 48000.0, 18000.0, true }, { 96000.0, 48000.0, 30000.0, false },
        { 96000.0, 44100.0, 18000.0, true }, { 96000.0, 44100.0, 30000.0, false },
    };

    constexpr int block = 512;
    constexpr int measured = 32768;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.hz) + " Hz from " + juce::String (c.engineRate) + " Hz to " + juce::String (c.fileRate) + " Hz");
        const double ratio = c.engineRate / c.fileRate;
        const int inputLength = (int) ((measured + 8192) * ratio);
        std::vector<float> input ((size_t) inputLength);

        for (int i = 0; i < inputLength; ++i)
            input[(size_t) i] = (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * c.hz * i / c.engineRate));

        RenderResampler resampler;
        resampler.prepare (ratio, block);
        juce::AudioBuffer<float> output (2, measured + 8192 + 64);
        int produced = 0;

        for (int start = 0; start < inputLength; start += block)
        {
            const int n = juce::jmin (block, inputLength - start);
            const float* channels[2] = { input.data() + start, input.data() + start };
            produced += resampler.process (channels, n, output, produced, (int) (n / ratio) + 32);
        }

        ASSERT_GE (produced, measured + 4096);

        // Past the first few milliseconds, where the filters start.
        const float* out = output.getReadPointer (0, 4096);
        const double toneDb = 20.0 * std::log10 (0.5);
        const auto fit = DspTestSignals::fitTone (out, measured, c.fileRate, c.hz);

        if (c.carried)
            EXPECT_NEAR (fit.levelDb, toneDb, 0.1);
        else
            EXPECT_LT (fit.levelDb, toneDb + 0.1);

        // What is left beside the tone, under the tone's level as it went in.
        EXPECT_LT (fit.restUnderToneDb + fit.levelDb - toneDb, -80.0);
    }
}

//==============================================================================
TEST (OfflineRender, EveryOutputRateLandsTheAudioWhereTheEngineRateDoes)
{
    // Two clicks, smooth enough for every rate to carry: channel 1's from a
    // 48 kHz file at 80 ms, channel 2's from a 96 kHz file at 160 ms, both
    // on bus 1 and through it on the master. Rendered at the engine's rate
    // and at five others, each click lands at the same time in every file,
    // within a small fraction of an engine sample: a stem at one rate lines
    // up with a stem at another.
    constexpr double engineRate = 48000.0;
    const auto folder = TestEnvironment::freshFolder ("render-rates-timing");
    const auto click = [&] (const juce::String& name, double fileRate, double at)
    {
        constexpr double width = 0.001;   // a raised cosine of 1 ms
        juce::WavAudioFormat wav;
        return writeAudioFile (wav, folder.getChildFile (name), fileRate, 1, (int) (0.25 * fileRate), 32,
                               [=] (int, double i)
                               {
                                   const double x = (i / fileRate - at) / width;
                                   return std::abs (x) < 0.5 ? 0.5 * (1.0 + std::cos (2.0 * juce::MathConstants<double>::pi * x)) : 0.0;
                               });
    };

    auto engine = sessionEngine (engineRate, 256, { click ("click48.wav", 48000.0, 0.08), click ("click96.wav", 96000.0, 0.16) });
    engine->getConsoleModel().channels[0].route.set (false, 1);
    engine->getConsoleModel().channels[1].route.set (false, 1);

    /** Where a click's energy centres, in seconds, from the left channel
        within 3 ms of `near`. */
    const auto centre = [] (const juce::AudioBuffer<float>& audio, double rate, double near)
    {
        double weighted = 0.0, total = 0.0;

        for (int i = (int) ((near - 0.003) * rate); i < (int) ((near + 0.003) * rate); ++i)
        {
            const double energy = juce::square ((double) audio.getSample (0, i));
            weighted += energy * i / rate;
            total += energy;
        }

        return total > 0.0 ? weighted / total : -1.0;
    };

    struct Kind { const char* name; RenderTarget target; int index; std::vector<double> clicks; };
    const Kind kinds[] = {
        { "Direct Out (Ch 1)", RenderTarget::DirectOut, 0, { 0.08 } },
        { "Bus Out (Bus 1)", RenderTarget::BusOut, 0, { 0.08, 0.16 } },
        { "Master Out", RenderTarget::MasterOut, 0, { 0.08, 0.16 } },
    };

    for (const auto& kind : kinds)
    {
        const auto renderAt = [&] (double outputRate)
        {
            const auto target = folder.getChildFile (juce::String (kind.name).retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
                                                     + "-" + juce::String ((int) outputRate) + ".wav");
            EXPECT_TRUE (rendersOn ([&] { return engine->renderToFile (kind.target, kind.index, formatOf (2), target, outputRate, {}); }));
            return readAll (target);
        };

        const auto atEngineRate = renderAt (engineRate);

        for (const double outputRate : { 44100.0, 88200.0, 96000.0, 192000.0, 32000.0 })
        {
            const auto audio = renderAt (outputRate);
            ASSERT_EQ (audio.getNumSamples(), (int) (0.25 * outputRate)) << kind.name << " at " << outputRate;

            for (const double at : kind.clicks)
            {
                const double expected = centre (atEngineRate, engineRate, at);
                ASSERT_GT (expected, 0.0) << kind.name << ": no click near " << at << " s";
                EXPECT_NEAR ((centre (audio, outputRate, at) - expected) * engineRate, 0.0, 0.05)
                    << kind.name << " at " << outputRate << " Hz, the click near " << at << " s (in samples of the engine's rate)";
            }
        }
    }
}

//==============================================================================
TEST (OfflineRender, TheFileHoldsTheSessionAtTheChosenRateAndFormat)
{
    const auto folder = TestEnvironment::freshFolder ("render-lengths");
    const auto source = toneFile (folder, "tone.wav", 0.75, 1000.0f);

    struct Case { double engineRate; double outputRate; int formatIndex; const char* extension; int bits; };
    const Case cases[] = {
        { 48000.0, 48000.0, 2, ".wav",  32 },
        { 44100.0, 44100.0, 1, ".wav",  24 },
        { 48000.0, 44100.0, 0, ".wav",  16 },
        { 44100.0, 96000.0, 4, ".flac", 24 },
        { 48000.0, 88200.0, 3, ".aiff", 24 },
        { 48000.0, 48000.5, 2, ".wav",  32 },   // within 1 Hz: no resampling
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.engineRate) + " -> " + juce::String (c.outputRate) + ", format " + juce::String (c.formatIndex));
        auto engine = sessionEngine (c.engineRate, 256, { source });
        ASSERT_NEAR (engine->getTransport().sessionLength.load(), 0.75, 1e-9);

        const auto target = folder.getChildFile ("out" + juce::String (c.formatIndex) + c.extension);
        EXPECT_EQ (renderFileExtension (formatOf (c.formatIndex)), c.extension);
        ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (c.formatIndex), target, c.outputRate, {}); }));

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (target));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->numChannels, 2u);
        EXPECT_EQ ((int) reader->bitsPerSample, c.bits);
        EXPECT_EQ (reader->lengthInSamples, (juce::int64) (c.outputRate * 0.75));
        EXPECT_NEAR (reader->sampleRate, c.outputRate, 1.0);

        // The tone is still 1 kHz at the file's rate: 1000 crossings over
        // the middle half second.
        const auto data = readAll (target);
        const int from = (int) (0.1 * c.outputRate), to = (int) (0.6 * c.outputRate);
        EXPECT_NEAR (zeroCrossings (data.getReadPointer (0), from, to), 1000, 4);
        EXPECT_GT (data.getRMSLevel (0, from, to - from), 0.05f);

        EXPECT_EQ (countEvents (*engine, RENDER_FINISHED, (int) RenderTarget::MasterOut), 1);
    }

    EXPECT_EQ (renderBitDepth (formatOf (7)), 24);
    EXPECT_EQ (renderFileExtension (formatOf (7)), ".wav");
    EXPECT_EQ (renderDefaultFileName (RenderTarget::BusOut, 2), "Bus3_BusOut");
    EXPECT_EQ (renderTargetLabel (RenderTarget::DirectOut, 0), "Direct Out (Ch 1)");
}

TEST (OfflineRender, FloatMasterRenderIsExactlyWhatTheEnginePlaysFromRest)
{
    // Every kind of stage at work and the tape on the buses. The desk has
    // played a while before the render; the 32-bit float file holds, bit
    // for bit, what the engine gives the device when it plays the session
    // from 0 with the desk at rest, and a second render gives the same file.
    const auto folder = TestEnvironment::freshFolder ("render-exact");
    const auto first = toneFile (folder, "a.wav", 0.5, 220.0f, 0.5f);
    const auto second = toneFile (folder, "b.wav", 0.4, 330.0f, 0.4f);

    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;

    auto engine = sessionEngine (rate, blockSize, { first, second });
    EngineTestHelpers::setParameter (*engine, "ch0_comp", 0.6f);
    EngineTestHelpers::setParameter (*engine, "ch0_preampMode", 2.0f);
    EngineTestHelpers::setParameter (*engine, "ch1_eq_mid_gain", 6.0f);
    EngineTestHelpers::setParameter (*engine, "master_comp_threshold", -20.0f);
    engine->getConsoleModel().channels[1].route.setBusMask (1);
    engine->applyTapeSettings (true, 2, 1);

    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;

    const auto play = [&] (int blocks)
    {
        for (int b = 0; b < blocks; ++b)
        {
            block.clear();
            engine->processBlock (block, midi);
        }
    };

    engine->getTransport().position = 0.3;
    startTransport (engine->getTransport());
    play (20);

    const auto target = folder.getChildFile ("master.wav");
    ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (2), target, rate, {}); }));
    const auto rendered = readAll (target);
    ASSERT_EQ (rendered.getNumSamples(), (int) (rate * 0.5));
    EXPECT_GT (rendered.getMagnitude (0, rendered.getNumSamples()), 0.05f);

    // The desk plays on live, then renders again.
    startTransport (engine->getTransport());
    play (30);
    const auto again = folder.getChildFile ("again.wav");
    ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (2), again, rate, {}); }));
    EXPECT_TRUE (sameBytes (target, again));

    // The engine itself, from rest, as the device would hear it: stopped
    // at the start until every ring is as full as its read-ahead keeps it,
    // as the stopped blocks of a device ask (live, a start where the rings
    // are not yet waits for them), then started. The reads are slowed, as
    // on a loaded machine: a start when a ring held only a first few
    // thousand frames waited a block and played late.
    startTransport (engine->getTransport());
    play (10);
    engine->getTransport().playing = false;
    engine->getTransport().position = 0.0;
    const SlowFolder slowDisk (folder);
    slowDisk.delayReads (30);
    ASSERT_TRUE (EngineTestHelpers::bringToRestWithFilesReady (*engine));
    startTransport (engine->getTransport());
    int differing = 0;

    for (int start = 0; start < rendered.getNumSamples(); start += blockSize)
    {
        const int n = juce::jmin (blockSize, rendered.getNumSamples() - start);
        block.setSize (2, n, false, false, true);
        block.clear();
        engine->processBlock (block, midi);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                differing += block.getSample (ch, i) != rendered.getSample (ch, start + i) ? 1 : 0;
    }

    EXPECT_EQ (differing, 0);
}

TEST (OfflineRender, DitherIsTheSeededTriangularDitherOnEveryRender)
{
    // A quiet session rendered to 16 bits twice gives the same bytes, and
    // every sample is the float render plus the triangular dither drawn
    // from the render seed (channel 0's run, then channel 1's, per batch of
    // 4096), taken down to 16 bits by the writer.
    const auto folder = TestEnvironment::freshFolder ("render-dither");
    const auto source = toneFile (folder, "quiet.wav", 0.5, 440.0f, 0.0005f);
    auto engine = sessionEngine (48000.0, 512, { source });

    const auto floatFile = folder.getChildFile ("float.wav");
    const auto firstFile = folder.getChildFile ("first.wav");
    const auto secondFile = folder.getChildFile ("second.wav");
    ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (2), floatFile, 48000.0, {}); }));
    ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (0), firstFile, 48000.0, {}); }));
    ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (0), secondFile, 48000.0, {}); }));
    EXPECT_TRUE (sameBytes (firstFile, secondFile));

    const auto exact = readAll (floatFile);
    const auto dithered = readAll (firstFile);
    ASSERT_EQ (exact.getNumSamples(), 24000);
    ASSERT_EQ (dithered.getNumSamples(), 24000);

    RenderDitherGenerator generator;
    int mismatches = 0, steps[3] = {};

    for (int batch = 0; batch < 24000; batch += 4096)
    {
        const int count = juce::jmin (4096, 24000 - batch);

        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = batch; i < batch + count; ++i)
            {
                const float u1 = generator.next();
                const float u2 = generator.next();
                const float withDither = exact.getSample (ch, i) + (u1 - u2) * (1.0f / 32768.0f);
                const int expected = juce::roundToInt ((double) std::numeric_limits<int>::max() * (double) withDither) >> 16;
                const int got = juce::roundToInt (dithered.getSample (ch, i) * 32768.0f);
                mismatches += got != expected ? 1 : 0;

                const int offset = got - (int) std::floor (exact.getSample (ch, i) * 32768.0f);
                steps[juce::jlimit (0, 2, offset + 1)]++;
            }
        }
    }

    EXPECT_EQ (mismatches, 0);

    // The dither moves samples both ways from the plain truncation.
    EXPECT_GT (steps[0] + steps[2], 1000);
    EXPECT_GT (steps[1], 1000);
}

//==============================================================================
TEST (OfflineRender, CancelLeavesTheOldFileAndRestoresTheTransportAndLoop)
{
    const auto folder = TestEnvironment::freshFolder ("render-cancel");
    const auto source = toneFile (folder, "tone.wav", 1.0, 440.0f);
    auto engine = sessionEngine (48000.0, 256, { source });

    const auto target = folder.getChildFile ("MasterOut.wav");
    ASSERT_TRUE (target.replaceWithText ("the mix of yesterday"));

    // A loop on and the transport elsewhere before the render.
    engine->getTransport().loopStart = 0.1;
    engine->getTransport().loopEnd = 0.3;
    engine->getTransport().looping = true;
    engine->getTransport().position = 0.6;

    int calls = 0;
    double lastDone = 0.0;
    const bool result = rendersOn ([&]
    {
        return engine->renderMasterOut (formatOf (1), target, 48000.0, [&] (double done, double total)
        {
            EXPECT_DOUBLE_EQ (total, 1.0);
            EXPECT_GT (done, lastDone);
            lastDone = done;
            return ++calls < 5;
        });
    });

    EXPECT_FALSE (result);
    EXPECT_EQ (calls, 5);
    EXPECT_EQ (target.loadFileAsString(), "the mix of yesterday");
    EXPECT_EQ (TestEnvironment::fileNamesIn (folder), juce::StringArray ({ "MasterOut.wav", "tone.wav" }));
    EXPECT_EQ (countEvents (*engine, RENDER_CANCELLED, (int) RenderTarget::MasterOut), 1);
    EXPECT_EQ (countEvents (*engine, RENDER_FINISHED, (int) RenderTarget::MasterOut), 0);
    EXPECT_EQ (engine->getLastRenderStatistics().failureText, "The render was cancelled.");

    EXPECT_FALSE (engine->getTransport().playing.load());
    EXPECT_EQ (engine->getTransport().position.load(), 0.6);
    EXPECT_TRUE (engine->getTransport().looping.load());
    EXPECT_EQ (engine->getTransport().loopStart.load(), 0.1);
    EXPECT_EQ (engine->getTransport().loopEnd.load(), 0.3);
    EXPECT_FALSE (engine->isRendering());

    // With the loop still on, a full render covers the whole session, not
    // the loop, and replaces the old file.
    ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (1), target, 48000.0, {}); }));
    EXPECT_EQ (readAll (target).getNumSamples(), 48000);
    EXPECT_TRUE (engine->getTransport().looping.load());
    EXPECT_EQ (TestEnvironment::fileNamesIn (folder), juce::StringArray ({ "MasterOut.wav", "tone.wav" }));
}

TEST (OfflineRender, AFailedWriteLeavesTheOldFileAndReportsFailure)
{
    // The file system refuses to grow a file past 64 kB, as a full disk
    // would: the render fails part-way and the old file stays.
    const auto folder = TestEnvironment::freshFolder ("render-write-failure");
    const auto source = toneFile (folder, "tone.wav", 2.0, 440.0f);
    auto engine = sessionEngine (48000.0, 256, { source });

    const auto target = folder.getChildFile ("MasterOut.flac");
    ASSERT_TRUE (target.replaceWithText ("the mix of yesterday"));

    bool result = true;

    {
        const FileSizeLimit limit (64 * 1024);
        ASSERT_TRUE (limit.isValid());

        for (const int formatIndex : { 1, 4 })
        {
            const auto file = formatIndex == 4 ? target : target.withFileExtension ("wav");
            result = rendersOn ([&] { return engine->renderMasterOut (formatOf (formatIndex), file, 48000.0, {}); }) && result;
        }
    }

    EXPECT_FALSE (result);
    EXPECT_EQ (target.loadFileAsString(), "the mix of yesterday");
    EXPECT_EQ (countEvents (*engine, RENDER_FAILED, 5), 2);
    EXPECT_TRUE (engine->getLastRenderStatistics().failureText.startsWith ("The render failed. "))
        << engine->getLastRenderStatistics().failureText;
    EXPECT_TRUE (engine->getLastRenderStatistics().failureText.contains ("could not be written"))
        << engine->getLastRenderStatistics().failureText;
    EXPECT_EQ (countEvents (*engine, RENDER_FINISHED, (int) RenderTarget::MasterOut), 0);
    EXPECT_EQ (TestEnvironment::fileNamesIn (folder), juce::StringArray ({ "MasterOut.flac", "tone.wav" }));
    EXPECT_FALSE (engine->isRendering());
    EXPECT_FALSE (engine->getTransport().playing.load());
}

TEST (OfflineRender, AShareWhoseReadsFailFailsTheRenderNamingTheFileAndKeepsNoMix)
{
    // A local tone, and two on a share: an 800 Hz FLAC and a 900 Hz WAV.
    // The share errs from the render's start (EIO), or from half-way, as a
    // disk that goes while the render runs: the render fails, names a file
    // of the share, and the old mix stays the only file of its name.
    const auto local = TestEnvironment::freshFolder ("render-read-failure-local");
    const auto share = TestEnvironment::freshFolder ("render-read-failure-share");
    juce::FlacAudioFormat flac;
    const auto flacTone = writeAudioFile (flac, share.getChildFile ("tone 800.flac"), 48000.0, 1, 96000, 16,
                                          [] (int, double i) { return 0.3 * std::sin (twoPi * 800.0 * i / 48000.0); });
    const std::vector<juce::File> files { toneFile (local, "tone 1k.wav", 2.0, 1000.0f), flacTone,
                                          toneFile (share, "tone 900.wav", 2.0, 900.0f) };

    const auto target = local.getChildFile ("MasterOut.wav");
    ASSERT_TRUE (target.replaceWithText ("the mix of yesterday"));

    struct Case { const char* name; int error; bool fromHalfWay; };

    for (const auto& c : { Case { "EIO from the start", EIO, false }, Case { "ENODEV half-way", ENODEV, true } })
    {
        SCOPED_TRACE (c.name);
        const FailingFolder failing (share);
        auto engine = sessionEngine (48000.0, 256, files);

        if (! c.fromHalfWay)
            failing.fail (c.error);

        engine->onRenderBlock = [&] (double seconds)
        {
            if (c.fromHalfWay && seconds >= 1.0)
                failing.fail (c.error);
        };

        EXPECT_FALSE (rendersOn ([&] { return engine->renderMasterOut (formatOf (2), target, 48000.0, {}); }));
        engine->onRenderBlock = nullptr;

        const auto failure = engine->getLastRenderStatistics().failureText;
        EXPECT_TRUE (failure.startsWith ("The render failed. ")) << failure;
        EXPECT_TRUE (failure.contains ("\"tone 800.flac\" on Ch 2") || failure.contains ("\"tone 900.wav\" on Ch 3")) << failure;
        EXPECT_TRUE (failure.contains (std::strerror (c.error))) << failure;
        EXPECT_EQ (target.loadFileAsString(), "the mix of yesterday");
        EXPECT_EQ (TestEnvironment::fileNamesIn (local), juce::StringArray ({ "MasterOut.wav", "tone 1k.wav" }));
        EXPECT_FALSE (engine->isRendering());
        EXPECT_EQ (countEvents (*engine, RENDER_FAILED, 6), 1);
        EXPECT_EQ (countEvents (*engine, RENDER_FINISHED, (int) RenderTarget::MasterOut), 0);
    }
}

TEST (OfflineRender, TheLongestNameRendersAndAReadOnlyFileIsKeptWithItsReason)
{
    const auto folder = TestEnvironment::freshFolder ("render-names");
    const auto source = toneFile (folder, "tone.wav", 0.5, 440.0f);
    auto engine = sessionEngine (48000.0, 256, { source });

    const auto longest = folder.getChildFile (juce::String::repeatedString ("r", 251) + ".wav");
    ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (1), longest, 48000.0, {}); }))
        << engine->getLastRenderStatistics().failureText;
    EXPECT_EQ (readAll (longest).getNumSamples(), 24000);
    EXPECT_TRUE (engine->getLastRenderStatistics().failureText.isEmpty());

    const auto locked = folder.getChildFile ("Locked.wav");
    ASSERT_TRUE (locked.replaceWithText ("the mix of yesterday"));
    ASSERT_EQ (::chmod (locked.getFullPathName().toRawUTF8(), 0444), 0);
    EXPECT_FALSE (rendersOn ([&] { return engine->renderMasterOut (formatOf (1), locked, 48000.0, {}); }));
    EXPECT_EQ (locked.loadFileAsString(), "the mix of yesterday");
    EXPECT_TRUE (engine->getLastRenderStatistics().failureText.contains ("read-only"))
        << engine->getLastRenderStatistics().failureText;
    EXPECT_EQ (TestEnvironment::fileNamesIn (folder).size(), 3);
}

TEST (OfflineRender, ADiskThatFillsNearTheEndGivesTheWholeFileOrAFailure)
{
    // The disk has room for the render but a few bytes, or just enough, or
    // a little more: every render either ends with the whole file or fails
    // with the old one in place, whichever write the space runs out on.
    const auto folder = TestEnvironment::freshFolder ("render-full-disk");
    const auto source = toneFile (folder, "tone.wav", 0.5, 440.0f);
    auto engine = sessionEngine (48000.0, 256, { source });
    engine->getTransport().sessionLength = 0.25;
    int finished = 0, failed = 0;

    for (const int formatIndex : { 0, 4 })
    {
        const auto extension = renderFileExtension (formatOf (formatIndex));
        const auto whole = folder.getChildFile ("whole" + extension);
        ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (formatIndex), whole, 48000.0, {}); }));
        ++finished;
        const auto size = whole.getSize();
        const auto target = folder.getChildFile ("MasterOut" + extension);

        std::vector<juce::int64> limits;

        for (juce::int64 d = -2; d <= 48; ++d)
            limits.push_back (size - d);

        for (const juce::int64 d : { 100, 1000, 4095, 4096, 4097, 16383, 16384, 16385, 32768 })
            limits.push_back (size - d);

        for (const auto limitBytes : limits)
        {
            SCOPED_TRACE (extension + ", room for " + juce::String (limitBytes) + " of " + juce::String (size) + " bytes");
            ASSERT_TRUE (target.replaceWithText ("the mix of yesterday"));
            bool result = false;

            {
                const FileSizeLimit limit ((rlim_t) limitBytes);
                ASSERT_TRUE (limit.isValid());
                result = rendersOn ([&] { return engine->renderMasterOut (formatOf (formatIndex), target, 48000.0, {}); });
            }

            if (result)
                EXPECT_TRUE (sameBytes (target, whole));
            else
                EXPECT_EQ (target.loadFileAsString(), "the mix of yesterday");

            EXPECT_EQ (limitBytes >= size, result);
            (result ? finished : failed) += 1;
        }

        target.deleteFile();
    }

    EXPECT_EQ (countEvents (*engine, RENDER_FAILED, 5), failed);
    EXPECT_EQ (countEvents (*engine, RENDER_FINISHED, (int) RenderTarget::MasterOut), finished);

    EXPECT_EQ (TestEnvironment::fileNamesIn (folder), juce::StringArray ({ "tone.wav", "whole.flac", "whole.wav" }));
}

TEST (OfflineRender, RefusedRendersTouchNoFileAndSayWhy)
{
    const auto folder = TestEnvironment::freshFolder ("render-refused");
    const auto source = toneFile (folder, "tone.wav", 0.25, 440.0f);
    const auto target = folder.getChildFile ("out.wav");
    const auto flacTarget = folder.getChildFile ("out.flac");

    struct Case
    {
        const char* what;
        int expectedKind;
        std::function<bool (ConsoleProcessor&)> render;
        bool prepared;
        bool withFile;
        const char* reason;   // what the failure text says
    };

    const Case cases[] = {
        { "no session length", 1, [&] (ConsoleProcessor& e) { return e.renderMasterOut (formatOf (1), target, 48000.0, {}); }, true, false,
          "nothing to render" },
        { "engine never prepared", 4, [&] (ConsoleProcessor& e) { return e.renderMasterOut (formatOf (1), target, 48000.0, {}); }, false, true,
          "not prepared" },
        { "channel out of range", 4, [&] (ConsoleProcessor& e) { return e.renderDirectOut (32, formatOf (1), target, 48000.0, {}); }, true, true,
          "no channel 33" },
        { "bus out of range", 4, [&] (ConsoleProcessor& e) { return e.renderBusOut (-1, formatOf (1), target, 48000.0, {}); }, true, true,
          "no bus 0" },
        { "no output rate", 4, [&] (ConsoleProcessor& e) { return e.renderMasterOut (formatOf (1), target, 0.0, {}); }, true, true,
          "0 Hz" },
        { "missing folder", 2, [&] (ConsoleProcessor& e) { return e.renderMasterOut (formatOf (1), folder.getChildFile ("gone/out.wav"), 48000.0, {}); }, true, true,
          "does not exist" },
        { "a folder for the file", 2, [&] (ConsoleProcessor& e) { return e.renderMasterOut (formatOf (1), folder, 48000.0, {}); }, true, true,
          "is a folder" },
        { "no file", 2, [&] (ConsoleProcessor& e) { return e.renderMasterOut (formatOf (1), juce::File(), 48000.0, {}); }, true, true,
          "No file was given" },
        { "a rate the format cannot hold", 3, [&] (ConsoleProcessor& e) { return e.renderMasterOut (formatOf (4), flacTarget, 700000.0, {}); }, true, true,
          "700000 Hz" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (target.replaceWithText ("old"));

        auto engine = std::make_unique<ConsoleProcessor>();
        engine->setStandaloneHost (true);
        engine->getAudioFileFormats().registerBasicFormats();

        if (c.prepared)
            engine->prepareToPlay (48000.0, 256);

        if (c.withFile)
            engine->getTransport().sessionLength = 0.25;

        EXPECT_FALSE (c.render (*engine));
        EXPECT_EQ (countEvents (*engine, RENDER_FAILED, c.expectedKind), 1);
        EXPECT_EQ (target.loadFileAsString(), "old");
        EXPECT_EQ (TestEnvironment::fileNamesIn (folder), juce::StringArray ({ "out.wav", "tone.wav" }));
        EXPECT_FALSE (engine->isRendering());

        const auto text = engine->getLastRenderStatistics().failureText;
        EXPECT_TRUE (text.startsWith ("The render failed. ")) << text;
        EXPECT_TRUE (text.containsIgnoreCase (c.reason)) << text;
    }
}

TEST (OfflineRender, ARenderNeverOverwritesAFileTheSessionPlaysNorTheSessionFile)
{
    // A saved session plays a mono file on channel 1 and another on
    // channel 2, and looks for a third, missing one on channel 3. The
    // master out, a bus out and a direct out are each refused, with the
    // reason, onto channel 1's file, through a symbolic link or a hard link
    // onto channel 2's, onto a path through ".." to channel 1's, onto the
    // missing file's place (also through a link to its folder, and in a
    // folder where the search for moved files would find it when the
    // session is opened again) and onto the session file: every file stays
    // as it was and no file appears. A file of the session's folder that it
    // does not play renders.
    const auto folder = TestEnvironment::freshFolder ("render-onto-sources");
    const auto first = toneFile (folder, "first.wav", 0.25, 440.0f);
    const auto second = toneFile (folder, "second.wav", 0.25, 660.0f);
    const auto missing = toneFile (folder, "missing.wav", 0.25, 880.0f);

    auto engine = sessionEngine (48000.0, 256, { first, second, missing });
    const auto session = folder.getChildFile ("Song.zorv");
    ASSERT_TRUE (engine->saveSession (session));
    ASSERT_TRUE (missing.moveFileTo (folder.getChildFile ("elsewhere.wav")));
    ASSERT_TRUE (engine->loadSession (session));
    ASSERT_EQ (engine->getMissingFileEntries().size(), (size_t) 1);
    ASSERT_TRUE (engine->getChannelFileSlots()[0].isLoaded() && engine->getChannelFileSlots()[1].isLoaded());

    const auto toSecond = folder.getChildFile ("to-second.wav");
    ASSERT_TRUE (second.createSymbolicLink (toSecond, true));
    const auto hardLink = folder.getChildFile ("hard-second.wav");
    ASSERT_EQ (::link (second.getFullPathName().toRawUTF8(), hardLink.getFullPathName().toRawUTF8()), 0);
    const auto roundabout = juce::File (folder.getChildFile ("sub").getFullPathName() + "/../first.wav");
    ASSERT_TRUE (folder.getChildFile ("sub").createDirectory());
    const auto linkedFolder = folder.getSiblingFile (folder.getFileName() + " linked");
    ASSERT_TRUE (folder.createSymbolicLink (linkedFolder, true));
    ASSERT_TRUE (folder.getChildFile ("Audio").createDirectory());

    struct Case { const char* what; juce::File target; const char* reason; };
    const Case cases[] = { { "channel 1's file", first, "channel 1 plays" },
                           { "a link to channel 2's file", toSecond, "channel 2 plays" },
                           { "a hard link of channel 2's file", hardLink, "channel 2 plays" },
                           { "a roundabout path to channel 1's file", roundabout, "channel 1 plays" },
                           { "the missing file's place", missing, "channel 3" },
                           { "the missing file's place through a link to its folder", linkedFolder.getChildFile ("missing.wav"), "channel 3" },
                           { "where the moved-file search finds the missing file", folder.getChildFile ("Audio/missing.wav"), "channel 3" },
                           { "the session file", session, "the session file" } };

    const auto contentOf = [] (const juce::File& file)
    {
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        return data;
    };

    const auto filesBefore = TestEnvironment::fileNamesIn (folder);
    const juce::MemoryBlock before[] = { contentOf (first), contentOf (second), contentOf (session) };

    for (const auto& c : cases)
    {
        for (int kind = 0; kind < 3; ++kind)
        {
            SCOPED_TRACE (juce::String (c.what) + (kind == 0 ? ", master out" : kind == 1 ? ", bus out" : ", direct out"));
            const bool rendered = rendersOn ([&]
            {
                return kind == 0 ? engine->renderMasterOut (formatOf (1), c.target, 48000.0, {})
                     : kind == 1 ? engine->renderBusOut (0, formatOf (1), c.target, 48000.0, {})
                                 : engine->renderDirectOut (0, formatOf (1), c.target, 48000.0, {});
            });

            EXPECT_FALSE (rendered);
            const auto text = engine->getLastRenderStatistics().failureText;
            EXPECT_TRUE (text.startsWith ("The render failed. It would overwrite")) << text;
            EXPECT_TRUE (text.contains (c.reason)) << text;

            EXPECT_TRUE (contentOf (first) == before[0]);
            EXPECT_TRUE (contentOf (second) == before[1]);
            EXPECT_TRUE (contentOf (session) == before[2]);
            EXPECT_FALSE (missing.exists());
            EXPECT_FALSE (folder.getChildFile ("Audio/missing.wav").exists());
            EXPECT_EQ (TestEnvironment::fileNamesIn (folder), filesBefore);
        }
    }

    EXPECT_TRUE (toSecond.isSymbolicLink());

    const auto beside = folder.getChildFile ("elsewhere.wav");
    EXPECT_TRUE (rendersOn ([&] { return engine->renderDirectOut (0, formatOf (1), beside, 48000.0, {}); }))
        << engine->getLastRenderStatistics().failureText;
    EXPECT_EQ (readAll (beside).getNumChannels(), 2);

    // The project moved and opened from its new place: the missing file's
    // name in its "Audio" folder there is where the search would find it.
    const auto moved = folder.getSiblingFile (folder.getFileName() + " moved");
    ASSERT_TRUE (folder.moveFileTo (moved));
    ASSERT_TRUE (engine->loadSession (moved.getChildFile ("Song.zorv")));
    ASSERT_EQ (engine->getMissingFileEntries().size(), (size_t) 1);
    EXPECT_FALSE (rendersOn ([&] { return engine->renderMasterOut (formatOf (1), moved.getChildFile ("Audio/missing.wav"), 48000.0, {}); }));
    EXPECT_TRUE (engine->getLastRenderStatistics().failureText.contains ("channel 3")) << engine->getLastRenderStatistics().failureText;
    EXPECT_FALSE (moved.getChildFile ("Audio/missing.wav").exists());
}

//==============================================================================
TEST (OfflineRender, DeviceBlocksAreSilentAndLeaveTheRenderAloneWhileItRuns)
{
    // A device thread keeps calling the engine during the render with loud
    // inputs: every one of its blocks is silent, it does not move the
    // transport, and the file is the same as without it.
    const auto folder = TestEnvironment::freshFolder ("render-device");
    const auto source = toneFile (folder, "tone.wav", 0.5, 440.0f);
    auto engine = sessionEngine (48000.0, 256, { source });

    const auto quiet = folder.getChildFile ("quiet.wav");
    ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (2), quiet, 48000.0, {}); }));

    std::atomic<bool> stop { false };
    std::atomic<int> deviceBlocks { 0 }, audibleBlocks { 0 }, blocksWhileRendering { 0 };
    std::thread device ([&]
    {
        juce::AudioBuffer<float> block (32, 256);
        juce::MidiBuffer midi;

        while (! stop)
        {
            for (int c = 0; c < 32; ++c)
                for (int i = 0; i < 256; ++i)
                    block.setSample (c, i, 0.5f * std::sin (0.05f * (float) i));

            // The render flag goes up once and down once: up before and
            // after the call means the whole call fell inside the render.
            const bool renderingBefore = engine->isRendering();
            engine->processBlock (block, midi);
            ++deviceBlocks;

            if (renderingBefore && engine->isRendering())
            {
                ++blocksWhileRendering;
                audibleBlocks += block.getMagnitude (0, 256) > 0.0f ? 1 : 0;
            }
        }
    });

    // The device plays before and after; the render's own progress calls
    // see the render flag up.
    while (deviceBlocks.load() < 5)
        std::this_thread::yield();

    const auto busy = folder.getChildFile ("busy.wav");
    bool flagUpDuringRender = true;
    const bool result = rendersOn ([&]
    {
        return engine->renderMasterOut (formatOf (2), busy, 48000.0, [&] (double, double)
        {
            flagUpDuringRender = flagUpDuringRender && engine->isRendering();
            std::this_thread::sleep_for (std::chrono::microseconds (200));   // let the device in
            return true;
        });
    });

    stop = true;
    device.join();

    ASSERT_TRUE (result);
    EXPECT_TRUE (flagUpDuringRender);
    EXPECT_GT (blocksWhileRendering.load(), 10);
    EXPECT_EQ (audibleBlocks.load(), 0);
    EXPECT_TRUE (sameBytes (quiet, busy));
}

namespace
{
    thread_local bool onTheDeviceThread = false;   // set by the device thread of the test below
}

TEST (OfflineRender, TheRenderWaitsForADeviceBlockStillInsideTheEngine)
{
    // A channel insert keeps each device block inside the engine for 80 ms,
    // far beyond a block period: the render starts while one is running and
    // must not run its first block before that one has left.
    class StallingPlugin final : public StubPluginInstance
    {
    public:
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
        {
            if (! onTheDeviceThread)
                return;

            inside = true;
            std::this_thread::sleep_for (std::chrono::milliseconds (80));
            inside = false;
        }

        using StubPluginInstance::processBlock;
        std::atomic<bool> inside { false };
    };

    const auto folder = TestEnvironment::freshFolder ("render-fence");
    auto engine = sessionEngine (48000.0, 256, { toneFile (folder, "tone.wav", 0.1, 440.0f) });

    auto plugin = std::make_unique<StallingPlugin>();
    auto& stalling = *plugin;
    auto& slot = *engine->getInsertSlot (InsertLocationType::channel, 0, 0);
    slot.reset();
    slot.instance = std::move (plugin);

    std::atomic<bool> stop { false };
    std::thread device ([&]
    {
        onTheDeviceThread = true;
        juce::AudioBuffer<float> block (2, 256);
        juce::MidiBuffer midi;

        while (! stop)
        {
            block.clear();
            engine->processBlock (block, midi);
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    for (int i = 0; i < 2000 && ! stalling.inside.load(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    if (! stalling.inside.load())
    {
        stop = true;
        device.join();
        FAIL() << "the device never reached the insert";
    }

    bool deviceInsideAtFirstBlock = true;
    engine->onRenderBlock = [&] (double seconds)
    {
        if (seconds == 0.0)
            deviceInsideAtFirstBlock = stalling.inside.load();
    };

    const bool result = rendersOn ([&] { return engine->renderMasterOut (formatOf (2), folder.getChildFile ("out.wav"), 48000.0, {}); });
    stop = true;
    device.join();
    engine->onRenderBlock = nullptr;

    EXPECT_TRUE (result);
    EXPECT_FALSE (deviceInsideAtFirstBlock);
}

TEST (OfflineRender, ASkippedTargetRendersSilenceNotItsLastBlock)
{
    // Channel 1's file ends at 0.2 s of a 1 s session; bus 3 is fed by
    // nothing. Their renders hold silence where they are silent.
    const auto folder = TestEnvironment::freshFolder ("render-skipped");
    const auto shortTone = toneFile (folder, "short.wav", 0.2, 440.0f, 0.5f);
    const auto longTone = toneFile (folder, "long.wav", 1.0, 330.0f, 0.5f);
    auto engine = sessionEngine (48000.0, 256, { shortTone, longTone });

    const auto direct = folder.getChildFile ("direct.wav");
    ASSERT_TRUE (rendersOn ([&] { return engine->renderDirectOut (0, formatOf (2), direct, 48000.0, {}); }));
    const auto channel = readAll (direct);
    ASSERT_EQ (channel.getNumSamples(), 48000);
    EXPECT_GT (channel.getMagnitude (0, 0, 9600), 0.05f);
    EXPECT_LT (channel.getMagnitude (0, 24000, 24000), 1.0e-6f);
    EXPECT_LT (channel.getMagnitude (1, 24000, 24000), 1.0e-6f);
    EXPECT_EQ (countEvents (*engine, RENDER_FINISHED, (int) RenderTarget::DirectOut), 1);

    const auto bus = folder.getChildFile ("bus.wav");
    ASSERT_TRUE (rendersOn ([&] { return engine->renderBusOut (3, formatOf (2), bus, 48000.0, {}); }));
    const auto unused = readAll (bus);
    ASSERT_EQ (unused.getNumSamples(), 48000);
    EXPECT_EQ (unused.getMagnitude (0, unused.getNumSamples()), 0.0f);
}

TEST (OfflineRender, RoutingAutomationAndTheBlockHookFollowTheRenderTime)
{
    // Channel 1 goes to the master only until 0.5 s and to bus 1 only from
    // then on (an automated route); bus 1's render is silent before the
    // switch and carries the tone after it, whatever the editor does.
    AutomationTestRig rig;
    auto& engine = rig.console();
    const auto folder = TestEnvironment::freshFolder ("render-routing");
    engine.setStandaloneHost (true);
    engine.getAudioFileFormats().registerBasicFormats();
    engine.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (engine.loadChannelFile (0, toneFile (folder, "tone.wav", 1.0, 440.0f, 0.5f).getFullPathName(), -1));

    const int pass = rig.addPass (AutomationPassMode::AutoOn);
    rig.writeLane (pass, "ch0_route", { { 0.0, 1.0f }, { 0.5, 1.0f }, { 0.5001, 2.0f }, { 1.0, 2.0f } });

    std::vector<double> hookTimes;
    engine.onRenderBlock = [&] (double seconds) { hookTimes.push_back (seconds); };

    const auto target = folder.getChildFile ("bus1.wav");
    ASSERT_TRUE (rendersOn ([&] { return engine.renderBusOut (0, formatOf (2), target, 48000.0, {}); }));
    engine.onRenderBlock = nullptr;

    const auto bus = readAll (target);
    ASSERT_EQ (bus.getNumSamples(), 48000);
    EXPECT_LT (bus.getMagnitude (0, 0, 23808), 1.0e-6f);
    EXPECT_GT (bus.getMagnitude (0, 24320, 2000), 0.05f);

    // After the render the editor owns the routes again.
    EXPECT_EQ (ConsoleProbe::channelRouteOverride (engine)[0].load(), -1);

    ASSERT_EQ (hookTimes.size(), (size_t) (48000 + 255) / 256);
    EXPECT_EQ (hookTimes.front(), 0.0);

    for (size_t i = 1; i < hookTimes.size(); ++i)
        ASSERT_NEAR (hookTimes[i] - hookTimes[i - 1], 256.0 / 48000.0, 1.0e-12);
}

//==============================================================================
namespace
{
    /** Level in dB of each run of 48 samples (one period of 1 kHz at 48 kHz). */
    std::vector<float> periodLevelsDb (const juce::AudioBuffer<float>& audio, int channel)
    {
        std::vector<float> levels;

        for (int start = 0; start + 48 <= audio.getNumSamples(); start += 48)
            levels.push_back (juce::Decibels::gainToDecibels (audio.getRMSLevel (channel, start, 48), -200.0f));

        return levels;
    }

    /** Seconds at which the level first falls `dropDb` below where it was
        at `from` seconds; -1 when it never does. */
    double firstDropAfter (const std::vector<float>& levels, double from, float dropDb)
    {
        const auto first = (size_t) (from * 1000.0);
        const float reference = levels[first];

        for (size_t i = first; i < levels.size(); ++i)
            if (levels[i] < reference - dropDb)
                return (double) i / 1000.0;

        return -1.0;
    }

    using Snapshot = ParameterValueMap;

    /** Two sections of the session, cut halfway, with these snapshots. */
    void divideInHalves (ConsoleProcessor& engine, const Snapshot& first, const Snapshot& second)
    {
        std::vector<ArrangementSection> sections (2);
        sections[0].snapshot = first;
        sections[1].snapshot = second;

        for (auto& s : sections)
        {
            s.name = "Section";
            s.hasSnapshot = true;
        }

        engine.getArrangementModel().crossfadeMode = crossfadeInstant;
        engine.getArrangementModel().replaceSections ({ 0.5 }, sections, 1);
        engine.getArrangementModel().refreshRecallTables();
    }

    /** A 20 s session of a 1 kHz tone on channel 1, cut at 10 s: the first
        section stores the fader at 0 dB, the second at -20 dB. */
    std::unique_ptr<ConsoleProcessor> dividedSession (const juce::File& folder, int blockSize, double seconds = 20.0)
    {
        auto engine = sessionEngine (48000.0, blockSize, { toneFile (folder, "tone.wav", seconds, 1000.0f, 0.25f) });
        EXPECT_NEAR (engine->getTransport().sessionLength.load(), seconds, 1e-6);

        divideInHalves (*engine, { { "ch0_fader", 0.0f } }, { { "ch0_fader", -20.0f } });
        return engine;
    }

    /** A lane of an automation pass: the parameter goes from `from` at 0 s
        to `to` at `seconds`, gliding, or held at `from` until it steps. */
    struct RampLane
    {
        juce::String id;
        float from, to;
        double seconds;
        bool stepped = false;
    };

    /** One automation pass playing the lanes. */
    void automateRamps (ConsoleProcessor& engine, const std::vector<RampLane>& lanes)
    {
        juce::XmlElement automation ("AUTOMATION");
        automation.setAttribute ("numPasses", 1);
        auto* pass = automation.createNewChildElement ("AUTOPASS_0");
        pass->setAttribute ("name", "Take 1");
        pass->setAttribute ("mode", (int) AutomationPassMode::AutoOn);

        for (const auto& ramp : lanes)
        {
            auto* lane = pass->createNewChildElement ("LANE");
            lane->setAttribute ("paramId", ramp.id);
            lane->setAttribute ("stepMode", ramp.stepped ? "1" : "0");
            lane->setAttribute ("times", "0.000000," + juce::String (ramp.seconds, 6));
            lane->setAttribute ("values", juce::String (ramp.from, 6) + "," + juce::String (ramp.to, 6));
            lane->setAttribute ("moveStarts", "0.000000");
        }

        engine.getAutomationManager().loadFromXml (&automation);
    }

    /** One automation pass playing a lane of channel 1's input trim from
        `fromDb` at 0 s to `toDb` at `seconds`. */
    void automateTrim (ConsoleProcessor& engine, float fromDb, float toDb, double seconds)
    {
        automateRamps (engine, { { "ch0_inputTrimDb", fromDb, toDb, seconds } });
    }
}

TEST (OfflineRender, ASectionChangeStepsAtItsDividerInEveryRender)
{
    // The live desk has the fader elsewhere and the play head in the second
    // section; no editor applies anything. Each render starts on the first
    // section's level and steps down at 10 s, within one block.
    const auto folder = TestEnvironment::freshFolder ("render-divider");
    constexpr int blockSize = 512;
    auto engine = dividedSession (folder, blockSize);
    const double blockSeconds = blockSize / 48000.0;

    for (int render = 0; render < 3; ++render)
    {
        EngineTestHelpers::setParameter (*engine, "ch0_fader", -40.0f + 5.0f * (float) render);
        engine->getTransport().position = 13.0 + render;

        const auto target = folder.getChildFile ("Ch1_DirectOut.wav");
        ASSERT_TRUE (rendersOn ([&] { return engine->renderDirectOut (0, formatOf (2), target, 48000.0, {}); }));
        const auto levels = periodLevelsDb (readAll (target), 0);
        ASSERT_EQ (levels.size(), (size_t) 20000);

        SCOPED_TRACE ("render " + std::to_string (render));
        EXPECT_NEAR (levels[20], levels[5000], 0.05f) << "the first section's level after the play start's fade";
        EXPECT_NEAR (levels[15000], levels[5000] - 20.0f, 0.1f);

        const double step = firstDropAfter (levels, 5.0, 10.0f);
        EXPECT_GE (step, 10.0 - blockSeconds);
        EXPECT_LE (step, 10.0 + blockSeconds);
    }
}

namespace
{
    /** A 3 s session in three sections: the first stores the fader at 0 dB,
        the second at -20 dB, the third stores no mix. */
    std::unique_ptr<ConsoleProcessor> threeSectionSession (const juce::File& folder)
    {
        auto engine = sessionEngine (48000.0, 512, { toneFile (folder, "tone.wav", 3.0, 1000.0f, 0.25f) });
        EngineTestHelpers::cutIntoThreeSectionsOfTheFader (*engine);
        return engine;
    }

    /** Device blocks on this thread, each followed by the editor's drain of
        what the block queued for the parameters. */
    void playLiveBlocks (ConsoleProcessor& engine, int count)
    {
        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;

        for (int i = 0; i < count; ++i)
        {
            block.clear();
            engine.processBlock (block, midi);
            const AutomationApplyingScope applying (engine.getAutomationManager());
            engine.getParameterQueue().drain();
        }
    }
}

TEST (OfflineRender, ARenderPutsTheDeskAndTheTransportBackAndAnUnsavedEditStaysOne)
{
    // The desk stands in a section that stores the fader at -20 dB, or in
    // one that stores no mix, with the transport stopped or playing; the
    // session was saved there. The user then moves the fader and a pan. A
    // render plays all three sections (the last one leaves -20 dB on the
    // fader), and afterwards the desk, the transport and what the save
    // questions see are as the user left them, also once the device plays on.
    struct Case { double position; bool playing; };
    const Case cases[] = { { 1.5, false }, { 1.5, true }, { 2.5, false }, { 2.5, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.position) + (c.playing ? " s, playing" : " s, stopped"));
        const auto folder = TestEnvironment::freshFolder ("render-puts-back");
        auto engine = threeSectionSession (folder);
        auto& playHead = engine->getTransport();
        EngineTestHelpers::setParameter (*engine, "ch0_fader", -20.0f);
        playHead.position = c.position;
        playHead.loopStart = c.position - 0.4;
        playHead.loopEnd = c.position + 0.4;
        playHead.looping = c.playing;
        playHead.playing = c.playing;
        ConsoleProbe::selectedSectionIndex (*engine) = 1;
        playLiveBlocks (*engine, 4);
        ASSERT_FLOAT_EQ (engine->rawParameterValue ("ch0_fader", 0.0f), -20.0f);
        engine->markSessionUnchanged();

        EngineTestHelpers::setParameter (*engine, "ch0_fader", -7.0f);
        EngineTestHelpers::setParameter (*engine, "ch3_pan", 30.0f);
        ConsoleProbe::channelRouteOverride (*engine)[5] = 3;
        const auto edited = engine->sessionFingerprint();
        const double position = playHead.position.load();
        ASSERT_TRUE (engine->hasUnsavedChanges());

        const auto target = folder.getChildFile ("MasterOut.wav");
        ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (1), target, 48000.0, {}); }));
        EXPECT_EQ (readAll (target).getNumSamples(), 3 * 48000);

        EXPECT_FLOAT_EQ (engine->rawParameterValue ("ch0_fader", 0.0f), -7.0f);
        EXPECT_FLOAT_EQ (engine->rawParameterValue ("ch3_pan", 0.0f), 30.0f);
        EXPECT_EQ (ConsoleProbe::channelRouteOverride (*engine)[5].load(), 3);
        EXPECT_EQ (engine->sessionFingerprint(), edited);
        EXPECT_TRUE (engine->hasUnsavedChanges());
        EXPECT_EQ (playHead.playing.load(), c.playing);
        EXPECT_EQ (playHead.looping.load(), c.playing);
        EXPECT_EQ (playHead.position.load(), position);
        EXPECT_EQ (ConsoleProbe::selectedSectionIndex (*engine).load(), 1);
        EXPECT_EQ (engine->getArrangementModel().getCurrentSection(), 1);

        // The device plays on from there (looping inside the section): no
        // recall puts the section's mix over the edit.
        playLiveBlocks (*engine, 40);
        EXPECT_FLOAT_EQ (engine->rawParameterValue ("ch0_fader", 0.0f), -7.0f);
        EXPECT_EQ (engine->sessionFingerprint(), edited);
        EXPECT_TRUE (engine->hasUnsavedChanges());

        // Saved with the edit, the session is still unchanged after a render.
        engine->markSessionUnchanged();
        ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (1), target, 48000.0, {}); }));
        playLiveBlocks (*engine, 4);
        EXPECT_FALSE (engine->hasUnsavedChanges());
        EXPECT_FLOAT_EQ (engine->rawParameterValue ("ch0_fader", 0.0f), -7.0f);
    }
}

TEST (OfflineRender, ARecordedTrimRampRendersAsARamp)
{
    // 20 s from -10 dB to +10 dB on the input trim, with no editor open:
    // the file rises with it, in steps no larger than the trim's 0.1 dB.
    const auto folder = TestEnvironment::freshFolder ("render-trim");
    auto engine = sessionEngine (48000.0, 512, { toneFile (folder, "tone.wav", 20.0, 1000.0f, 0.05f) });
    automateTrim (*engine, -10.0f, 10.0f, 20.0);

    const auto target = folder.getChildFile ("Ch1_DirectOut.wav");
    ASSERT_TRUE (rendersOn ([&] { return engine->renderDirectOut (0, formatOf (2), target, 48000.0, {}); }));
    const auto levels = periodLevelsDb (readAll (target), 0);
    ASSERT_EQ (levels.size(), (size_t) 20000);

    // Halfway the trim is at 0 dB; a quarter either side it is 5 dB off.
    EXPECT_NEAR (levels[5000] - levels[10000], -5.0f, 0.3f);
    EXPECT_NEAR (levels[15000] - levels[10000], 5.0f, 0.3f);
    EXPECT_NEAR (levels[19900] - levels[100], 19.8f, 0.5f);

    float largestStep = 0.0f;

    for (size_t i = 101; i < levels.size(); ++i)
        largestStep = juce::jmax (largestStep, std::abs (levels[i] - levels[i - 1]));

    EXPECT_LE (largestStep, 0.1f + 0.02f);
}

TEST (OfflineRender, TheSameSessionRendersTheSameBytesEveryTime)
{
    // A channel on a bus, a section change and a trim ramp. The first render
    // after the session is opened, the ones after it, and the ones while the
    // message thread busily applies parameter updates all give one file,
    // and so does the same session opened again.
    const auto folder = TestEnvironment::freshFolder ("render-same");

    const auto open = [&]
    {
        auto engine = dividedSession (folder, 256, 3.0);
        engine->getConsoleModel().channels[0].route.setBusMask (1);
        automateTrim (*engine, -6.0f, 6.0f, 3.0);
        return engine;
    };

    const auto render = [&] (ConsoleProcessor& engine, const juce::String& name, bool busyMessageThread)
    {
        std::atomic<bool> stop { false };
        std::thread messageThread ([&]
        {
            while (busyMessageThread && ! stop.load())
            {
                const AutomationApplyingScope applying (engine.getAutomationManager());
                engine.getParameterQueue().drain();
                std::this_thread::yield();
            }
        });

        const auto target = folder.getChildFile (name);
        EXPECT_TRUE (rendersOn ([&] { return engine.renderMasterOut (formatOf (1), target, 48000.0, {}); }));
        stop = true;
        messageThread.join();
        return target;
    };

    auto engine = open();
    const auto first = render (*engine, "first.wav", false);

    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE ("render " + std::to_string (i + 2));
        EXPECT_TRUE (sameBytes (first, render (*engine, "again.wav", i % 2 == 0)));
    }

    engine.reset();
    auto reopened = open();
    EXPECT_TRUE (sameBytes (first, render (*reopened, "reopened.wav", true)));
}

namespace
{
    /** Seconds at which the level first rises `riseDb` above where it was
        at `from` seconds; -1 when it never does. */
    double firstRiseAfter (const std::vector<float>& levels, double from, float riseDb)
    {
        const auto first = (size_t) (from * 1000.0);
        const float reference = levels[first];

        for (size_t i = first; i < levels.size(); ++i)
            if (levels[i] > reference + riseDb)
                return (double) i / 1000.0;

        return -1.0;
    }

    /** The desk settings each section of sectionDeskSession stores. The
        first: channel 1 to the master only, its first insert at unity and
        its second at a quarter, aux 1 send off. The second: channel 1 to
        bus 2 only, the first insert at half gain, the second bypassed, the
        aux 1 send on at -6 dB to bus 2, a tape send level and a stereo link.
        The bypass the audio follows is a parameter, which the section's
        snapshot stores; the slot keeps its own mark of it. */
    void setSectionDesk (ConsoleProcessor& engine, int section)
    {
        const bool first = section == 0;
        auto& channel = engine.getConsoleModel().channels[0];
        auto& slots = engine.channelInsertSlots()[0];

        channel.route.set (first, first ? 0 : 0x02);
        channel.sends[0] = first ? SendModel {} : SendModel { -6.0f, true, false, 1 };
        channel.tapeSendLevel = first ? 0.0f : -3.0f;
        engine.getConsoleModel().stereoLink[4] = ! first;
        slots[0].instance->getParameters()[0]->setValue (first ? 0.5f : 0.25f);
        slots[1].instance->getParameters()[0]->setValue (0.125f);
        slots[1].bypassed = ! first;
        EngineTestHelpers::setParameter (engine, "ch0_ins1_bypass", first ? 0.0f : 1.0f);
    }

    /** A 4 s session of a 1 kHz tone on channel 1 with the in-process gain
        plug-in in its first two slots, cut at 2 s into two sections that
        store the desks of setSectionDesk. */
    std::unique_ptr<ConsoleProcessor> sectionDeskSession (const juce::File& folder)
    {
        auto engine = sessionEngine (48000.0, 512, { toneFile (folder, "tone.wav", 4.0, 1000.0f, 0.25f) });
        InProcessPlugin::addTo (*engine);
        EXPECT_TRUE (engine->loadChannelInsert (0, 0, InProcessGain::description()));
        EXPECT_TRUE (engine->loadChannelInsert (0, 1, InProcessGain::description()));

        std::vector<ArrangementSection> sections (2);

        for (int s = 0; s < 2; ++s)
        {
            setSectionDesk (*engine, s);
            sections[(size_t) s].name = "Section";
            sections[(size_t) s].snapshot = ParameterValueMap { { "ch0_fader", 0.0f }, { "ch0_ins1_bypass", s == 0 ? 0.0f : 1.0f } };
            sections[(size_t) s].hasSnapshot = true;
            sections[(size_t) s].consoleXml = ConsoleStateText::capture (*engine, {}, {});
        }

        engine->getArrangementModel().crossfadeMode = crossfadeInstant;
        engine->getArrangementModel().replaceSections ({ 0.5 }, sections, 1);
        engine->getArrangementModel().refreshRecallTables();
        return engine;
    }
}

TEST (OfflineRender, EachSectionsRoutesSendsAndInsertsTakeOverAtItsDivider)
{
    // The live desk stands as the second section left it, with the play
    // head in it, and no editor applies anything. Every render plays the
    // first section's desk up to 2 s and the second's from there, within
    // one block, gives the same file, and leaves the desk as it found it.
    const auto folder = TestEnvironment::freshFolder ("render-section-desks");
    auto engine = sectionDeskSession (folder);
    const double blockSeconds = 512 / 48000.0;
    auto& channel = engine->getConsoleModel().channels[0];
    auto& slots = engine->channelInsertSlots()[0];

    setSectionDesk (*engine, 1);
    engine->getTransport().position = 3.0;
    const auto deskBefore = ConsoleStateText::capture (*engine, {}, {});

    // What the render thread finds on the desk at the start of a block at
    // 1.5 s and one at 3.5 s.
    struct Seen { float sendLevel = 0.0f, tapeSendLevel = 0.0f, firstInsert = 0.0f; bool sendOn = false, linked = false, bypassed = false; };
    Seen seen[2];
    engine->onRenderBlock = [&] (double seconds)
    {
        for (int i = 0; i < 2; ++i)
            if (std::abs (seconds - (1.5 + 2.0 * i)) < 0.5 * blockSeconds)
                seen[i] = { channel.sends[0].level, channel.tapeSendLevel, slots[0].instance->getParameters()[0]->getValue(),
                            channel.sends[0].enabled, engine->getConsoleModel().stereoLink[4], slots[1].bypassed };
    };

    juce::MemoryBlock firstFile;
    std::vector<float> directLevels;

    for (int render = 0; render < 3; ++render)
    {
        SCOPED_TRACE ("render " + std::to_string (render));
        seen[0] = seen[1] = {};

        const auto direct = folder.getChildFile ("Ch1_DirectOut.wav");
        ASSERT_TRUE (rendersOn ([&] { return engine->renderDirectOut (0, formatOf (2), direct, 48000.0, {}); }));
        directLevels = periodLevelsDb (readAll (direct), 0);
        ASSERT_EQ (directLevels.size(), (size_t) 4000);

        // Unity and a quarter, then a half with the quarter bypassed: 6 dB up.
        EXPECT_NEAR (directLevels[3000] - directLevels[1000], 6.02f, 0.05f);
        const double rise = firstRiseAfter (directLevels, 1.0, 0.5f);    // the bypass then crossfades
        EXPECT_GE (rise, 2.0 - blockSeconds);
        EXPECT_LE (rise, 2.0 + blockSeconds);

        const auto bus = folder.getChildFile ("Bus2_BusOut.wav");
        ASSERT_TRUE (rendersOn ([&] { return engine->renderBusOut (1, formatOf (2), bus, 48000.0, {}); }));
        const auto busLevels = periodLevelsDb (readAll (bus), 0);
        ASSERT_EQ (busLevels.size(), (size_t) 4000);
        EXPECT_LT (busLevels[1000], -100.0f) << "the first section sends nothing to bus 2";
        EXPECT_GT (busLevels[3000], -60.0f);
        const double busRise = firstRiseAfter (busLevels, 1.0, 60.0f);
        EXPECT_GE (busRise, 2.0 - blockSeconds);
        EXPECT_LE (busRise, 2.0 + blockSeconds);

        EXPECT_EQ (seen[0].sendLevel, -100.0f);
        EXPECT_FALSE (seen[0].sendOn);
        EXPECT_EQ (seen[0].tapeSendLevel, 0.0f);
        EXPECT_FALSE (seen[0].linked);
        EXPECT_FALSE (seen[0].bypassed);
        EXPECT_EQ (seen[0].firstInsert, 0.5f);
        EXPECT_EQ (seen[1].sendLevel, -6.0f);
        EXPECT_TRUE (seen[1].sendOn);
        EXPECT_EQ (seen[1].tapeSendLevel, -3.0f);
        EXPECT_TRUE (seen[1].linked);
        EXPECT_TRUE (seen[1].bypassed);
        EXPECT_EQ (seen[1].firstInsert, 0.25f);

        const auto bytes = AudioFileFixtures::load (direct);

        if (render == 0)
            firstFile = bytes;
        else
            EXPECT_TRUE (bytes == firstFile) << "the same session renders the same bytes";

        EXPECT_EQ (ConsoleStateText::capture (*engine, {}, {}), deskBefore) << "the desk as the render found it";
    }

    engine->onRenderBlock = nullptr;

    // The second section's desk as the editor puts it on the live desk,
    // rendered without dividers, sounds as the render's second section.
    auto live = sectionDeskSession (folder);
    live->getArrangementModel().resetToFullSong();
    live->getArrangementModel().refreshRecallTables();
    setSectionDesk (*live, 0);
    ASSERT_TRUE (ConsoleStateText::apply (*live, engine->getArrangementModel().getSectionConsoleXml (1), 0.0));
    EngineTestHelpers::setParameter (*live, "ch0_ins1_bypass", 1.0f);    // the snapshot's part

    const auto reference = folder.getChildFile ("Reference.wav");
    ASSERT_TRUE (rendersOn ([&] { return live->renderDirectOut (0, formatOf (2), reference, 48000.0, {}); }));
    const auto referenceLevels = periodLevelsDb (readAll (reference), 0);
    ASSERT_EQ (referenceLevels.size(), (size_t) 4000);

    for (size_t i = 2100; i < 4000; i += 100)
        EXPECT_NEAR (directLevels[i], referenceLevels[i], 0.01f) << i;
}

TEST (OfflineRender, TapeReturnPansFollowTheirSourcesInARender)
{
    // Channel 1 on tape; its source pan moved hard left after the return on
    // channel 17 took it. The return's aux 1 send is panned by the return's
    // own pan: followed, it stays off the right side as the editor keeps it.
    const auto folder = TestEnvironment::freshFolder ("render-tape-return-pans");
    auto engine = sessionEngine (48000.0, 512, { toneFile (folder, "tone.wav", 1.0, 1000.0f, 0.25f) });
    ASSERT_TRUE (engine->setChannelToTape (true));
    EngineTestHelpers::setParameter (*engine, "ch0_pan", -100.0f);
    EngineTestHelpers::setParameter (*engine, "ch16_aux1", 0.0f);
    EngineTestHelpers::setParameter (*engine, "ch16_aux1_on", 1.0f);
    ASSERT_NE (engine->getParameterState().getParameter ("ch16_pan")->convertFrom0to1 (engine->getParameterState().getParameter ("ch16_pan")->getValue()), -100.0f);

    const auto target = folder.getChildFile ("MasterOut.wav");
    ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (2), target, 48000.0, {}); }));
    const auto audio = readAll (target);
    ASSERT_EQ (audio.getNumSamples(), 48000);

    const auto left = juce::Decibels::gainToDecibels (audio.getRMSLevel (0, 4800, 38400), -200.0f);
    const auto right = juce::Decibels::gainToDecibels (audio.getRMSLevel (1, 4800, 38400), -200.0f);
    EXPECT_GT (left, -40.0f);
    EXPECT_LT (right, left - 30.0f);
}

TEST (OfflineRender, AnEngineDestroyedMidRenderEndsTheRenderFirst)
{
    // The engine goes while a render on another thread runs it: the render is
    // cancelled and has returned before the engine is gone, leaving the old
    // file and no temporary file.
    const auto folder = TestEnvironment::freshFolder ("render-engine-gone");
    const auto source = toneFile (folder, "tone.wav", 5.0, 440.0f);
    auto engine = sessionEngine (48000.0, 512, { source });

    const auto target = folder.getChildFile ("MasterOut.wav");
    ASSERT_TRUE (target.replaceWithText ("the mix of yesterday"));
    const auto before = TestEnvironment::fileNamesIn (folder);

    std::atomic<bool> started { false };
    std::atomic<bool> result { true };
    std::thread renderThread ([&, e = engine.get()]
    {
        result = e->renderMasterOut (formatOf (1), target, 48000.0, [&] (double, double)
        {
            started = true;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            return true;
        });
    });

    while (! started.load())
        std::this_thread::yield();

    engine.reset();
    renderThread.join();

    EXPECT_FALSE (result.load());
    EXPECT_EQ (target.loadFileAsString(), "the mix of yesterday");
    EXPECT_EQ (TestEnvironment::fileNamesIn (folder), before);
}

//==============================================================================
namespace
{
    /** Every stage at work over a 2 s session: files on the channels that
        play (all 32 with the tape on the buses, the first 16 with it on the
        channels), a linked and a fully linked pair, sends, the bus chain and
        the master, the tape in the mode asked for, a section change at 1 s
        and automation ramps. */
    std::unique_ptr<ConsoleProcessor> workingDesk (const juce::File& folder, bool tapeOnChannels, double seconds = 2.0)
    {
        std::vector<juce::File> files;

        for (int c = 0; c < (tapeOnChannels ? 16 : 32); ++c)
            files.push_back (toneFile (folder, "tone" + juce::String (c) + ".wav", seconds, 110.0f + 37.0f * (float) c, 0.2f));

        auto engine = sessionEngine (48000.0, 256, files);
        engine->setEnabledChannelCount (32);
        ConsoleScene::workTheChannels (*engine, tapeOnChannels);
        ConsoleScene::workTheBuses (*engine);
        ConsoleScene::workTheMaster (*engine);
        engine->setStereoLink (1, true);
        engine->setStereoFullLink (2, true);

        if (tapeOnChannels)
            EXPECT_TRUE (engine->setChannelToTape (true));
        else
            engine->setBusToTape (true);

        divideInHalves (*engine, { { "ch3_fader", 0.0f }, { "bus1_fader", 0.0f } },
                        { { "ch3_fader", -12.0f }, { "bus1_fader", -6.0f } });
        return engine;
    }

    /** The render of a target (0 the master, 1 bus 2, 2 the direct out of
        `channel`) on `threads` threads, into its own file. */
    juce::File renderOnThreads (ConsoleProcessor& engine, const juce::File& folder, int threads, int target, int channel = 0)
    {
        engine.setRenderThreads (threads);
        const auto file = folder.getChildFile ("target" + juce::String (target) + "_" + juce::String (threads) + ".wav");

        // Hosted VST3 plug-ins are prepared through the message thread: it
        // keeps running while the render thread works.
        std::atomic<bool> done { false };
        bool rendered = false;
        std::thread renderThread ([&]
        {
            rendered = target == 0 ? engine.renderMasterOut (formatOf (2), file, 48000.0, {})
                     : target == 1 ? engine.renderBusOut (1, formatOf (2), file, 48000.0, {})
                                   : engine.renderDirectOut (channel, formatOf (2), file, 48000.0, {});
            done.store (true);
        });

        MessageLoop::runUntil ([&] { return done.load(); }, 600000);
        renderThread.join();
        EXPECT_TRUE (rendered);

        EXPECT_EQ (engine.getLastRenderStatistics().threads, threads);
        return file;
    }
}

TEST (OfflineRenderThreads, EveryThreadCountRendersTheOneThreadBytes)
{
    // The whole desk, the tape in either mode, automation and a section
    // change: the master, a bus and a channel render to the same bytes on
    // two, three and four threads as on one. Every channel with a file
    // plays: a channel of the last eight reaches the master.
    for (const bool tapeOnChannels : { false, true })
    {
        SCOPED_TRACE (tapeOnChannels ? "tape on the channels" : "tape on the buses");
        const auto folder = TestEnvironment::freshFolder ("render-threads");
        auto engine = workingDesk (folder, tapeOnChannels);
        automateRamps (*engine, { { "ch0_inputTrimDb", -6.0f, 6.0f, 2.0 }, { "bus2_fader", -10.0f, 0.0f, 2.0 },
                                  { "ch7_pan", -80.0f, 80.0f, 2.0 } });

        // A channel that reaches its direct out: a tape return in channel mode.
        const int channel = tapeOnChannels ? 21 : 5;

        ASSERT_GT (readAll (renderOnThreads (*engine, folder, 1, 2, 29)).getMagnitude (0, 0, 96000), 0.01f)
            << "channel 30 plays";

        for (int target = 0; target < 3; ++target)
        {
            const auto one = renderOnThreads (*engine, folder, 1, target, channel);
            ASSERT_GT (readAll (one).getMagnitude (0, 0, 96000), 0.01f) << "target " << target;

            for (const int threads : { 2, 3, 4 })
                EXPECT_TRUE (sameBytes (one, renderOnThreads (*engine, folder, threads, target, channel)))
                    << "target " << target << " on " << threads << " threads";
        }
    }
}

TEST (OfflineRenderThreads, HostedPlugInsRenderTheOneThreadBytes)
{
    // The gain test plug-in on channels (a linked pair's among them), a bus
    // and the master, one of them automated and one bypassed halfway with
    // its crossfade: each instance runs on one thread at a time, and the
    // render is the one-thread render byte for byte.
    if (! TestPlugins::available())
        GTEST_SKIP() << "the test plug-ins are not built";

    const auto folder = TestEnvironment::freshFolder ("render-threads-plugins");
    auto engine = workingDesk (folder, false);
    const auto gain = TestPlugins::scanForGain (*engine);

    for (const int channel : { 0, 2, 9, 20, 27 })
        ASSERT_TRUE (engine->loadChannelInsert (channel, 0, gain));

    ASSERT_TRUE (engine->loadBusInsert (1, 0, gain));
    ASSERT_TRUE (engine->loadMasterInsert (0, gain));
    TestPlugins::setHosted (engine->channelInsertSlots()[20][0], TestPlugins::gain, 0.8f);

    automateRamps (*engine, { { *engine->getInsertLaneId (InsertLocationType::channel, 9, 0, TestPlugins::gain), 0.1f, 1.0f, 2.0 },
                              { "ch0_ins0_bypass", 0.0f, 1.0f, 2.0 },
                              { "ch0_inputTrimDb", -6.0f, 6.0f, 2.0 } });

    const auto one = renderOnThreads (*engine, folder, 1, 0);

    for (const int threads : { 2, 4 })
        EXPECT_TRUE (sameBytes (one, renderOnThreads (*engine, folder, threads, 0))) << threads << " threads";
}

TEST (OfflineRenderThreads, SaveAfterARenderWritesTheHostedPlugInsAsTheDeskHoldsThem)
{
    // The gain plug-in on the master, the first section storing it at 0.8
    // and the second at 0.3, the first selected: 0.8 on the desk. The render
    // ends in the second section; with no device playing on afterwards, a
    // save writes what it wrote before the render, on every thread count,
    // and the session reopens with the plug-in at 0.8.
    if (! TestPlugins::available())
        GTEST_SKIP() << "the test plug-ins are not built";

    const auto folder = TestEnvironment::freshFolder ("render-then-save-plugin");
    auto engine = sessionEngine (48000.0, 512, { toneFile (folder, "tone.wav", 2.0, 1000.0f, 0.25f) });
    const auto gain = TestPlugins::scanForGain (*engine);
    ASSERT_TRUE (engine->loadMasterInsert (0, gain));
    auto& slot = engine->masterInsertSlots()[0];

    std::vector<ArrangementSection> sections (2);

    for (size_t s = 0; s < sections.size(); ++s)
    {
        TestPlugins::setHosted (slot, TestPlugins::gain, s == 0 ? 0.8f : 0.3f);
        sections[s].name = "Section";
        sections[s].snapshot = ParameterValueMap { { "master_fader", 0.0f } };
        sections[s].hasSnapshot = true;
        sections[s].consoleXml = ConsoleStateText::capture (*engine, {}, {});
    }

    engine->getArrangementModel().replaceSections ({ 0.5 }, sections, 0);
    engine->getArrangementModel().refreshRecallTables();
    ArrangementController controller (*engine);
    controller.selectSection (0);
    ASSERT_FLOAT_EQ (slot.instance->getParameters()[TestPlugins::gain]->getValue(), 0.8f);

    const auto savedGain = [] (const juce::File& session)
    {
        auto reopened = sessionEngine (48000.0, 512, {});
        TestPlugins::scanFixtures (*reopened);
        EXPECT_TRUE (reopened->loadSession (session));
        auto* instance = reopened->masterInsertSlots()[0].instance.get();
        return instance != nullptr ? instance->getParameters()[TestPlugins::gain]->getValue() : -1.0f;
    };

    const auto before = folder.getChildFile ("Before.zorv");
    ASSERT_TRUE (engine->saveSession (before));
    ASSERT_NEAR (savedGain (before), 0.8f, 1e-6f);

    for (const int threads : { 1, 2, 3, 4 })
    {
        SCOPED_TRACE (juce::String (threads) + " threads");
        renderOnThreads (*engine, folder, threads, 0);
        EXPECT_FLOAT_EQ (slot.instance->getParameters()[TestPlugins::gain]->getValue(), 0.8f);

        const auto after = folder.getChildFile ("After" + juce::String (threads) + ".zorv");
        ASSERT_TRUE (engine->saveSession (after));
        EXPECT_NEAR (savedGain (after), 0.8f, 1e-6f);
        EXPECT_TRUE (after.loadFileAsString() == before.loadFileAsString()) << "the same session written";
    }
}

TEST (OfflineRenderThreads, EveryKindOfRenderWithPlugInsAfterTheChannelsOverlapsItsBlocksAndRendersTheOneThreadBytes)
{
    // The gain plug-in on bus 2 (the bus out rendered), an aux return, the
    // master and the channel whose direct out is rendered. Their lanes step
    // at 0.5 s, or move in every block, and a second slot on the bus and the
    // master is bypassed at 1.5 s with its crossfade (the desk's section
    // changes at 1 s, where the pipeline empties). On four threads the
    // master out, the bus out and the direct out each run their buses and
    // later stages beside the next blocks' channels, and every plug-in hears
    // its values in its own block, once per block in block order: the bytes
    // are the one-thread render's.
    struct Case { const char* name; bool everyBlock; };
    const auto plugin = InProcessGain::description();
    constexpr int channel = 5;

    for (const auto& c : { Case { "lanes stepping at 0.5 s", false }, Case { "lanes moving in every block", true } })
    {
        SCOPED_TRACE (c.name);
        const auto folder = TestEnvironment::freshFolder ("render-threads-later-plugins");
        auto engine = workingDesk (folder, false);
        InProcessPlugin::addTo (*engine);
        ASSERT_TRUE (engine->loadChannelInsert (channel, 1, plugin));
        ASSERT_TRUE (engine->loadBusInsert (1, 0, plugin));
        ASSERT_TRUE (engine->loadBusInsert (1, 1, plugin));
        ASSERT_TRUE (engine->loadAuxInsert (0, 2, plugin));
        ASSERT_TRUE (engine->loadMasterInsert (0, plugin));
        ASSERT_TRUE (engine->loadMasterInsert (1, plugin));

        const auto lane = [&c] (const juce::String& id, float from, float to)
        {
            return c.everyBlock ? RampLane { id, from, to, 2.0 } : RampLane { id, from, to, 0.5, true };
        };

        automateRamps (*engine, { lane (*engine->getInsertLaneId (InsertLocationType::channel, channel, 1, 0), 0.2f, 0.7f),
                                  lane (*engine->getInsertLaneId (InsertLocationType::bus, 1, 0, 0), 0.6f, 0.3f),
                                  lane (*engine->getInsertLaneId (InsertLocationType::auxReturn, 0, 2, 0), 0.3f, 0.9f),
                                  lane (*engine->getInsertLaneId (InsertLocationType::master, 0, 0, 0), 0.45f, 0.2f),
                                  { "bus1_ins1_bypass", 0.0f, 1.0f, 1.5, true },
                                  { "master_ins1_bypass", 0.0f, 1.0f, 1.5, true } });

        for (int target = 0; target < 3; ++target)
        {
            const auto one = renderOnThreads (*engine, folder, 1, target, channel);
            ASSERT_GT (readAll (one).getMagnitude (0, 0, 96000), 0.01f) << "target " << target;

            EXPECT_TRUE (sameBytes (one, renderOnThreads (*engine, folder, 4, target, channel))) << "target " << target;
            EXPECT_GT (engine->getLastRenderStatistics().overlappedBlocks, 300) << "target " << target;
        }
    }
}

TEST (OfflineRenderThreads, AutomationOfTheBusesAuxReturnsAndMasterEveryBlockRendersTheOneThreadBytes)
{
    // Lanes move the later stages' parameters in every block, faders and
    // pans among them, which automation overrides: with the buses and the
    // master a block or two behind the channels, each block still hears its
    // own values.
    const auto folder = TestEnvironment::freshFolder ("render-threads-late-lanes");
    auto engine = workingDesk (folder, false);
    automateRamps (*engine, { { "master_trim", -12.0f, 3.0f, 2.0 }, { "master_panL", -60.0f, 40.0f, 2.0 },
                              { "master_eq_low_gain", -6.0f, 6.0f, 2.0 }, { "master_comp_threshold", -30.0f, 0.0f, 2.0 },
                              { "aux1_fader", -30.0f, 0.0f, 2.0 }, { "aux2_pan", -80.0f, 80.0f, 2.0 },
                              { "bus0_fader", -20.0f, 0.0f, 2.0 }, { "bus4_panR", 70.0f, -70.0f, 2.0 },
                              { "bus2_eq_mid_gain", 8.0f, -8.0f, 2.0 }, { "ch1_aux1", -40.0f, 0.0f, 2.0 } });

    const auto one = renderOnThreads (*engine, folder, 1, 0);
    ASSERT_GT (readAll (one).getMagnitude (0, 0, 96000), 0.01f);

    for (const int threads : { 3, 4 })
    {
        EXPECT_TRUE (sameBytes (one, renderOnThreads (*engine, folder, threads, 0))) << threads << " threads";
        EXPECT_GT (engine->getLastRenderStatistics().overlappedBlocks, 300) << threads << " threads";
    }
}

TEST (OfflineRenderThreads, SectionsThatChangeTheTapeAndTheBusRoutesMidRenderRenderTheOneThreadBytes)
{
    // At 1 s the second section's desk takes over: the tape at another
    // speed with bus 3 routed to bus 6 instead of the master, or the tape
    // taken off the buses (it fades out, then leaves the path).
    struct Case { const char* name; bool tapeOff; };

    for (const auto& c : { Case { "speed and routes", false }, Case { "tape off", true } })
    {
        SCOPED_TRACE (c.name);
        const auto folder = TestEnvironment::freshFolder ("render-threads-section-tape");
        auto engine = workingDesk (folder, false);
        auto& bus = engine->getConsoleModel().buses[3];

        std::vector<ArrangementSection> sections (2);
        const auto captureSection = [&] (int s)
        {
            sections[(size_t) s].name = "Section";
            sections[(size_t) s].snapshot = ParameterValueMap { { "ch3_fader", s == 0 ? 0.0f : -12.0f } };
            sections[(size_t) s].hasSnapshot = true;
            sections[(size_t) s].consoleXml = ConsoleStateText::capture (*engine, {}, {});
        };

        const int routeMask = bus.route.busMask();
        const bool toMaster = bus.route.toMaster();
        captureSection (0);

        if (c.tapeOff)
        {
            engine->setBusToTape (false);
        }
        else
        {
            engine->setTapeSpeed (2);
            bus.route.set (false, 1 << 6);
        }

        captureSection (1);
        engine->setBusToTape (true);
        engine->setTapeSpeed (1);
        bus.route.set (toMaster, routeMask);

        engine->getArrangementModel().crossfadeMode = crossfadeInstant;
        engine->getArrangementModel().replaceSections ({ 0.5 }, sections, 1);
        engine->getArrangementModel().refreshRecallTables();

        const auto one = renderOnThreads (*engine, folder, 1, 0);
        const auto levels = periodLevelsDb (readAll (one), 0);
        ASSERT_EQ (levels.size(), (size_t) 2000);
        EXPECT_GT (std::abs (levels[1500] - levels[500]), 0.1f) << "the second section sounds otherwise";

        for (const int threads : { 3, 4 })
        {
            EXPECT_TRUE (sameBytes (one, renderOnThreads (*engine, folder, threads, 0))) << threads << " threads";
            EXPECT_GT (engine->getLastRenderStatistics().overlappedBlocks, 300) << threads << " threads";
        }
    }
}

TEST (OfflineRenderThreads, TheTapePanelReadsTheMachineWhileASectionedRenderSwitchesIt)
{
    // The render's thread sets each section's tape speed, drives and mode
    // while the message thread's tape panel reads the machine, as it does
    // every few milliseconds throughout a render: it only ever sees one
    // section's value or the other's, and the live desk's are back after.
    const auto folder = TestEnvironment::freshFolder ("render-threads-tape-panel");
    auto engine = workingDesk (folder, false);
    auto& machine = engine->getTapeDeck();

    std::vector<ArrangementSection> sections (2);
    const auto captureSection = [&] (int s)
    {
        sections[(size_t) s].name = "Section";
        sections[(size_t) s].snapshot = ParameterValueMap { { "ch3_fader", 0.0f } };
        sections[(size_t) s].hasSnapshot = true;
        sections[(size_t) s].consoleXml = ConsoleStateText::capture (*engine, {}, {});
    };

    captureSection (0);
    engine->setTapeSpeed (2);
    machine.setTrackDriveDb (3, 6.0f);
    machine.setOutputDriveDb (-3.0f);
    captureSection (1);
    engine->setTapeSpeed (1);
    machine.setTrackDriveDb (3, 0.0f);
    machine.setOutputDriveDb (0.0f);

    engine->getArrangementModel().crossfadeMode = crossfadeInstant;
    engine->getArrangementModel().replaceSections ({ 0.5 }, sections, 1);
    engine->getArrangementModel().refreshRecallTables();

    std::atomic<bool> rendering { true };
    std::atomic<int> reads { 0 }, strange { 0 };

    // The machine's control view, as the panel's snapshot copies it.
    std::thread panel ([&]
    {
        while (rendering.load())
        {
            const int speed = machine.speedIndex;
            const float trackDrive = machine.trackDriveDb[3], outputDrive = machine.outputDriveDb;
            const float bankDrive = machine.bankTrackDriveDb[1][3];

            if ((speed != 1 && speed != 2) || (trackDrive != 0.0f && trackDrive != 6.0f)
                || (outputDrive != 0.0f && outputDrive != -3.0f) || (bankDrive != 0.0f && bankDrive != 6.0f))
                ++strange;

            ++reads;
        }
    });

    renderOnThreads (*engine, folder, 1, 0);
    rendering = false;
    panel.join();

    EXPECT_GT (reads.load(), 0);
    EXPECT_EQ (strange.load(), 0);
    EXPECT_EQ ((int) machine.speedIndex, 1);
    EXPECT_EQ ((float) machine.trackDriveDb[3], 0.0f);
    EXPECT_EQ ((float) machine.outputDriveDb, 0.0f);
}

namespace
{
    /** 2 s of tones on channels 1-4 (a linked pair among them), the desk
        at rest with the tape off and the faders of their tape returns down. With `onTapeFirst` set (or not), it is
        cut at 1 s into a section whose desk has channels 1-16 on tape and
        one whose desk has them off (or the other way round); the live desk
        is then left on tape or off as `liveOnTape` says. Without it, the
        desk stays as it is, uncut. */
    std::unique_ptr<ConsoleProcessor> tapeRoutingSession (const juce::File& folder, std::optional<bool> onTapeFirst,
                                                          bool liveOnTape)
    {
        std::vector<juce::File> files;

        for (int c = 0; c < 4; ++c)
            files.push_back (toneFile (folder, "tone" + juce::String (c) + ".wav", 2.0, 500.0f * (float) (c + 1), 0.2f));

        auto engine = sessionEngine (48000.0, 512, files);
        engine->setStereoLink (1, true);
        EngineTestHelpers::setParameter (*engine, "ch0_pan", -60.0f);
        EngineTestHelpers::setParameter (*engine, "ch16_pan", 40.0f);

        for (int r = 16; r < 20; ++r)
            EngineTestHelpers::setParameter (*engine, "ch" + juce::String (r) + "_fader", -12.0f);

        if (onTapeFirst.has_value())
        {
            std::vector<ArrangementSection> sections (2);

            for (int s = 0; s < 2; ++s)
            {
                const bool onTape = (s == 0) == *onTapeFirst;
                EXPECT_TRUE (engine->setChannelToTape (onTape));
                sections[(size_t) s].name = "Section";
                sections[(size_t) s].snapshot = ParameterValueMap { { "ch3_fader", 0.0f } };
                sections[(size_t) s].hasSnapshot = true;
                sections[(size_t) s].consoleXml = ConsoleStateText::capture (*engine, {}, {});
            }

            engine->getArrangementModel().crossfadeMode = crossfadeInstant;
            engine->getArrangementModel().replaceSections ({ 0.5 }, sections, 1);
            engine->getArrangementModel().refreshRecallTables();
        }

        EXPECT_TRUE (engine->setChannelToTape (liveOnTape));
        return engine;
    }

    /** What the tape routing changes on the desk besides its text. */
    juce::String tapeRoutingDesk (ConsoleProcessor& engine)
    {
        auto desk = ConsoleStateText::capture (engine, {}, {}) + " channels " + juce::String (engine.getConsoleModel().enabledChannels);

        for (int r = 16; r < 20; ++r)
            desk << " " << engine.getConsoleModel().channels[r].name << " "
                 << engine.getParameterState().getRawParameterValue ("ch" + juce::String (r) + "_pan")->load();

        for (const float pan : engine.getConsoleModel().tapeSystem.preTapePan)
            desk << " " << pan;

        return desk << " last " << engine.getConsoleModel().tapeSystem.lastRoutingMode;
    }
}

TEST (OfflineRenderThreads, ASectionThatPutsTheChannelsOnTapeOrTakesThemOffRendersEachSectionsDesk)
{
    // Two sections, one with channels 1-16 on tape and one without, in
    // either order. Whether the live desk stands on tape or off, on one
    // thread or four, the render is one file: up to the divider's block
    // the render of the first section's desk standing alone, byte for
    // byte, and from a little after it the second's (its tape has run
    // since the start there: the level within 0.05 dB). The desk is left
    // as the render found it, names and pans of the returns included.
    const auto folder = TestEnvironment::freshFolder ("render-section-tape-channels");
    constexpr int firstBlockOfSecondSection = 48128;   // 512-sample blocks, the divider at 1 s

    for (const bool onTapeFirst : { true, false })
    {
        SCOPED_TRACE (onTapeFirst ? "on tape, then off" : "off, then on tape");

        juce::AudioBuffer<float> alone[2];

        for (int s = 0; s < 2; ++s)
        {
            auto engine = tapeRoutingSession (folder, std::nullopt, (s == 0) == onTapeFirst);
            alone[s] = readAll (renderOnThreads (*engine, folder, 1, 0));
        }

        ASSERT_GT (std::abs (periodLevelsDb (alone[0], 0)[1500] - periodLevelsDb (alone[1], 0)[1500]), 3.0f)
            << "the two desks sound apart";

        juce::MemoryBlock firstFile;

        for (const bool liveOnTape : { false, true })
        {
            for (const int threads : { 1, 4 })
            {
                SCOPED_TRACE (juce::String (liveOnTape ? "live desk on tape, " : "live desk off, ") + juce::String (threads)
                              + " threads");
                auto engine = tapeRoutingSession (folder, onTapeFirst, liveOnTape);
                const auto deskBefore = tapeRoutingDesk (*engine);
                const auto file = renderOnThreads (*engine, folder, threads, 0);
                EXPECT_EQ (tapeRoutingDesk (*engine), deskBefore);

                const auto bytes = AudioFileFixtures::load (file);

                if (firstFile.isEmpty())
                    firstFile = bytes;
                else
                    EXPECT_TRUE (bytes == firstFile) << "the same session renders the same bytes";

                const auto audio = readAll (file);
                ASSERT_EQ (audio.getNumSamples(), 96000);
                int firstDifference = -1;

                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < firstBlockOfSecondSection && firstDifference < 0; ++i)
                        if (audio.getSample (ch, i) != alone[0].getSample (ch, i))
                            firstDifference = i;

                EXPECT_EQ (firstDifference, -1) << "the first section differs from its desk alone";

                for (int ch = 0; ch < 2; ++ch)
                {
                    const auto levels = periodLevelsDb (audio, ch);
                    const auto secondAlone = periodLevelsDb (alone[1], ch);

                    for (size_t i = 1100; i < 2000; i += 50)
                        EXPECT_NEAR (levels[i], secondAlone[i], 0.05f) << "side " << ch << " at " << i << " ms";
                }
            }
        }
    }
}

TEST (OfflineRenderThreads, ARenderCancelledWithBlocksInFlightLeavesNoFileAndTheNextRenderAlike)
{
    // Cancelled a quarter of the way, with blocks still waiting for their
    // buses and tail: no file, and the next render on as many threads is
    // the one-thread render byte for byte.
    const auto folder = TestEnvironment::freshFolder ("render-threads-cancel");
    auto engine = workingDesk (folder, false);
    const auto one = renderOnThreads (*engine, folder, 1, 0);

    engine->setRenderThreads (4);
    const auto cancelledFile = folder.getChildFile ("cancelled.wav");
    bool rendered = true;
    std::thread renderThread ([&]
    {
        rendered = engine->renderMasterOut (formatOf (2), cancelledFile, 48000.0, [] (double done, double total)
        {
            return done < 0.25 * total;
        });
    });
    renderThread.join();

    EXPECT_FALSE (rendered);
    EXPECT_FALSE (cancelledFile.exists());
    EXPECT_TRUE (sameBytes (one, renderOnThreads (*engine, folder, 4, 0)));
}

TEST (OfflineRenderThreads, ARenderOfNoWholeNumberOfBlocksEndsAsOnOneThread)
{
    // About 1.001 s at 48 kHz: 187 blocks of 256 and a short one, which
    // goes through the pipeline too; the file has every sample.
    const auto folder = TestEnvironment::freshFolder ("render-threads-short-block");
    auto engine = workingDesk (folder, false, 1.001);
    const auto one = renderOnThreads (*engine, folder, 1, 0);
    const int samples = readAll (one).getNumSamples();
    EXPECT_EQ (samples, (int) (48000.0 * engine->getTransport().sessionLength.load()));
    EXPECT_NE (samples % 256, 0);

    for (const int threads : { 3, 4 })
        EXPECT_TRUE (sameBytes (one, renderOnThreads (*engine, folder, threads, 0))) << threads << " threads";
}

namespace
{
    /** A mono 32-bit WAV of seeded noise, `frames` long at `rate`, followed
        by `silentFrames` of silence. */
    juce::File noiseFile (const juce::File& file, double rate, int frames, int silentFrames = 0)
    {
        juce::Random random (frames);
        std::vector<float> noise ((size_t) frames);

        for (auto& sample : noise)
            sample = 0.5f * (2.0f * random.nextFloat() - 1.0f);

        juce::WavAudioFormat wav;
        return writeAudioFile (wav, file, rate, 1, frames + silentFrames, 32,
                               [&noise] (int, double i) { return i < (double) noise.size() ? noise[(size_t) i] : 0.0f; });
    }

    /** The master out (target 0) or channel 1's direct out (target 2) of a
        48 kHz desk playing the file alone on channel 1. */
    juce::AudioBuffer<float> renderOfFile (const juce::File& file, int blockSize, int target)
    {
        auto engine = sessionEngine (48000.0, blockSize, { file });
        const auto out = file.getSiblingFile (file.getFileNameWithoutExtension() + "_out.wav");
        const bool rendered = rendersOn ([&]
        {
            return target == 0 ? engine->renderMasterOut (formatOf (2), out, 48000.0, {})
                               : engine->renderDirectOut (0, formatOf (2), out, 48000.0, {});
        });
        EXPECT_TRUE (rendered);
        return readAll (out);
    }
}

TEST (OfflineRender, TheLastBlockPlaysTheFilesLastFramesAtEveryRateAndBlockSize)
{
    // Noise files at 44.1, 48 and 96 kHz on a 48 kHz desk, each as long as
    // the session, whose length is a whole number of blocks or not. The
    // render, master out and direct out, is sample for sample the render of
    // the same file followed by silence, in a longer session: the last
    // (partial) block plays the file's own last frames, and the file's last
    // samples play up to its end.
    struct Length { const char* name; int frames44, frames48, frames96; bool wholeBlocks; };
    const Length lengths[] = { { "whole blocks", 14112, 15360, 30720, true },
                               { "a partial last block", 14247, 15507, 31014, false } };

    for (const double fileRate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const auto& length : lengths)
        {
            const int frames = fileRate == 44100.0 ? length.frames44 : fileRate == 48000.0 ? length.frames48 : length.frames96;
            const auto folder = TestEnvironment::freshFolder ("render-last-block");
            const auto alone = noiseFile (folder.getChildFile ("alone.wav"), fileRate, frames);
            const auto followed = noiseFile (folder.getChildFile ("followed.wav"), fileRate, frames, (int) fileRate / 4);

            for (const int blockSize : { 256, 512, 1024 })
            {
                for (const int target : { 0, 2 })
                {
                    SCOPED_TRACE (juce::String (fileRate) + " Hz, " + length.name + ", blocks of " + juce::String (blockSize)
                                  + (target == 0 ? ", master out" : ", direct out"));
                    const auto audio = renderOfFile (alone, blockSize, target);
                    const auto reference = renderOfFile (followed, blockSize, target);

                    const int samples = audio.getNumSamples();
                    ASSERT_EQ (samples % blockSize == 0, length.wholeBlocks) << samples << " samples";
                    ASSERT_GT (reference.getNumSamples(), samples);
                    ASSERT_GT (audio.getMagnitude (0, samples - 16, 16), 0.01f) << "the file plays to the end";

                    const int lastBlock = samples - (length.wholeBlocks ? blockSize : samples % blockSize);
                    int firstDifference = -1;

                    for (int i = 0; i < samples && firstDifference < 0; ++i)
                        if (audio.getSample (0, i) != reference.getSample (0, i) || audio.getSample (1, i) != reference.getSample (1, i))
                            firstDifference = i;

                    EXPECT_EQ (firstDifference, -1) << "the last block starts at " << lastBlock << "; there "
                        << (firstDifference >= 0 ? audio.getSample (0, firstDifference) : 0.0f) << " in place of "
                        << (firstDifference >= 0 ? reference.getSample (0, firstDifference) : 0.0f);
                }
            }
        }
    }
}

TEST (OfflineRender, AToneTheRatesCannotCarryLeavesNoAliasInTheRender)
{
    // A -6 dBFS tone in a file, rendered from the master: a 30 kHz tone in
    // a 96 kHz file on a 48 kHz desk (it played at 18 kHz, as loud as a
    // 1 kHz tone), and 21 kHz and 15 kHz tones in 48 kHz files rendered to
    // 44.1 kHz (at 17.1 and 11.1 kHz). Where each folded to, the render
    // stays 80 dB under a 1 kHz tone of the same level through the same desk.
    struct Case { double fileRate, hz, outputRate, foldedHz; };
    const Case cases[] = { { 96000.0, 30000.0, 48000.0, 18000.0 },
                           { 48000.0, 21000.0, 44100.0, 17100.0 },
                           { 48000.0, 15000.0, 44100.0, 11100.0 } };

    const auto folder = TestEnvironment::freshFolder ("render-aliases");

    const auto renderTone = [&folder] (double fileRate, double hz, double outputRate)
    {
        juce::WavAudioFormat wav;
        const auto file = writeAudioFile (wav, folder.getChildFile ("tone.wav"), fileRate, 1, (int) fileRate, 32,
                                          [=] (int, double i) { return 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / fileRate); });
        auto engine = sessionEngine (48000.0, 512, { file });
        const auto target = folder.getChildFile ("MasterOut.wav");
        EXPECT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (2), target, outputRate, {}); }));
        return readAll (target);
    };

    constexpr int measured = 16384;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.hz) + " Hz at " + juce::String (c.fileRate) + " Hz, rendered at " + juce::String (c.outputRate) + " Hz");
        const int from = (int) (0.25 * c.outputRate);
        const auto reference = renderTone (c.fileRate, 1000.0, c.outputRate);
        const auto tone = renderTone (c.fileRate, c.hz, c.outputRate);
        ASSERT_GE (tone.getNumSamples(), from + measured);

        const double referenceDb = DspTestSignals::levelAtDb (reference.getReadPointer (0, from), measured, c.outputRate, 1000.0);
        const double foldedDb = DspTestSignals::levelAtDb (tone.getReadPointer (0, from), measured, c.outputRate, c.foldedHz);
        ASSERT_GT (referenceDb, -20.0);
        EXPECT_LT (foldedDb - referenceDb, -80.0);
    }
}

TEST (OfflineRender, HostedPlugInsRunOfflineInEveryKindOfRenderAndInRealTimeAfterIt)
{
    // The test plug-in passes the sound in a block its host runs offline
    // and silences it in one it runs in real time. On channel 1, which
    // feeds bus 2 and the master, on bus 2 and on the master, the tone is
    // heard in every kind of render.
    if (! TestPlugins::available())
        GTEST_SKIP() << "the test plug-ins are not built";

    const auto folder = TestEnvironment::freshFolder ("render-offline-plugins");
    auto engine = sessionEngine (48000.0, 256, { toneFile (folder, "tone.wav", 0.5, 440.0f) });
    engine->getConsoleModel().channels[0].route.setBusMask (1 << 1);
    const auto gain = TestPlugins::scanForGain (*engine);
    ASSERT_TRUE (engine->loadChannelInsert (0, 0, gain));
    ASSERT_TRUE (engine->loadBusInsert (1, 0, gain));
    ASSERT_TRUE (engine->loadMasterInsert (0, gain));

    InsertSlot* const slots[] { &engine->channelInsertSlots()[0][0], &engine->busInsertSlots()[1][0],
                                &engine->masterInsertSlots()[0] };

    for (auto* slot : slots)
        TestPlugins::setProbe (*slot, TestPlugins::probeOffline);

    // What the plug-ins hear in a live block, on the master's slot.
    const auto liveProbe = [&]
    {
        juce::AudioBuffer<float> work (2, 256);

        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::fill (work.getWritePointer (channel), 0.5f, 256);

        engine->runInsertSlot (InsertSite::master, 0, 0, work);
        return work.getSample (0, 100);
    };

    ASSERT_EQ (liveProbe(), 0.0f) << "live blocks run in real time";

    struct Case { const char* name; RenderTarget target; int index; bool cancel; };
    const Case cases[] { { "master out", RenderTarget::MasterOut, 0, false },
                         { "bus out", RenderTarget::BusOut, 1, false },
                         { "direct out", RenderTarget::DirectOut, 0, false },
                         { "a cancelled render", RenderTarget::MasterOut, 0, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = folder.getChildFile (juce::String (c.name).replaceCharacter (' ', '_') + ".wav");
        std::atomic<int> blocks { 0 };
        const auto progress = [&] (double, double) { return ! c.cancel || ++blocks < 20; };

        // Hosted VST3 plug-ins are prepared through the message thread: it
        // keeps running while the render thread works.
        std::atomic<bool> done { false };
        bool rendered = false;
        std::thread renderThread ([&]
        {
            rendered = c.target == RenderTarget::MasterOut ? engine->renderMasterOut (formatOf (2), file, 48000.0, progress)
                     : c.target == RenderTarget::BusOut    ? engine->renderBusOut (c.index, formatOf (2), file, 48000.0, progress)
                                                          : engine->renderDirectOut (c.index, formatOf (2), file, 48000.0, progress);
            done.store (true);
        });

        MessageLoop::runUntil ([&] { return done.load(); }, 600000);
        renderThread.join();
        EXPECT_EQ (rendered, ! c.cancel);

        if (! c.cancel)
        {
            const auto audio = readAll (file);
            ASSERT_EQ (audio.getNumSamples(), 24000);
            EXPECT_GT (audio.getMagnitude (0, 12000, 12000), 0.1f) << "the plug-in ran offline";
        }

        // Back in real time, for the host and for the plug-ins themselves.
        EXPECT_FALSE (engine->isNonRealtime());

        for (auto* slot : slots)
            EXPECT_FALSE (slot->instance->isNonRealtime());

        EXPECT_EQ (liveProbe(), 0.0f);
    }
}

TEST (OfflineRender, AHostedPlugInFollowsItsAutomationLaneThroughTheRender)
{
    // The gain plug-in's lane rises from 0.1 to 1.0 (a gain of 0.2 to 2.0)
    // over the 4 s tone: the render rises with it, on one thread and on
    // several.
    if (! TestPlugins::available())
        GTEST_SKIP() << "the test plug-ins are not built";

    const auto folder = TestEnvironment::freshFolder ("render-plugin-lane");
    auto engine = sessionEngine (48000.0, 512, { toneFile (folder, "tone.wav", 4.0, 1000.0f, 0.05f) });
    ASSERT_TRUE (engine->loadChannelInsert (0, 0, TestPlugins::scanForGain (*engine)));
    automateRamps (*engine, { { *engine->getInsertLaneId (InsertLocationType::channel, 0, 0, TestPlugins::gain), 0.1f, 1.0f, 4.0 } });

    const auto expectedDb = [] (double seconds)
    {
        const auto normalised = 0.1 + 0.9 * seconds / 4.0;
        return (float) juce::Decibels::gainToDecibels (2.0 * normalised);
    };

    for (const int threads : { 1, 4 })
    {
        const auto levels = periodLevelsDb (readAll (renderOnThreads (*engine, folder, threads, 2, 0)), 0);
        ASSERT_EQ (levels.size(), (size_t) 4000);

        for (const int ms : { 500, 2000, 3500, 3900 })
            EXPECT_NEAR (levels[(size_t) ms] - levels[100], expectedDb (ms / 1000.0) - expectedDb (0.1), 0.5f)
                << "at " << ms << " ms on " << threads << " threads";
    }
}

TEST (OfflineRenderThreads, APlugInLaneStepLandsInItsOwnBlockOnEveryStrip)
{
    // A gain plug-in's lane steps from 0.25 to 0.75 at 1 s. The 512-sample
    // block in which 1 s falls starts before it, so the step is heard from
    // the next block's first sample on, 48128, as an engine parameter's
    // step is: on a channel (its direct out), a bus (its bus out), an aux
    // return and the master (the master out), on one thread and on four.
    // Against a render of a lane held at 0.25, nothing differs before it.
    struct Case
    {
        const char* name;
        int target;    // as renderOnThreads
        std::function<bool (ConsoleProcessor&)> load;
        std::function<juce::String (ConsoleProcessor&)> laneId;
    };

    const auto plugin = InProcessGain::description();
    const Case cases[] = {
        { "channel", 2, [&] (ConsoleProcessor& e) { return e.loadChannelInsert (0, 2, plugin); },
          [] (ConsoleProcessor& e) { return *e.getInsertLaneId (InsertLocationType::channel, 0, 2, 0); } },
        { "bus", 1, [&] (ConsoleProcessor& e) { return e.loadBusInsert (1, 1, plugin); },
          [] (ConsoleProcessor& e) { return *e.getInsertLaneId (InsertLocationType::bus, 1, 1, 0); } },
        { "aux return", 0, [&] (ConsoleProcessor& e) { return e.loadAuxInsert (0, 3, plugin); },
          [] (ConsoleProcessor& e) { return *e.getInsertLaneId (InsertLocationType::auxReturn, 0, 3, 0); } },
        { "master", 0, [&] (ConsoleProcessor& e) { return e.loadMasterInsert (0, plugin); },
          [] (ConsoleProcessor& e) { return *e.getInsertLaneId (InsertLocationType::master, 0, 0, 0); } },
    };

    constexpr int blockSize = 512;
    constexpr int expectedStart = 48128;    // the first block start at or after 1 s
    const auto folder = TestEnvironment::freshFolder ("render-plugin-step");
    const auto tone = toneFile (folder, "tone.wav", 2.0, 1000.0f, 0.25f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto engine = sessionEngine (48000.0, blockSize, { tone });
        engine->getConsoleModel().channels[0].route.setBusMask (1 << 1);
        EngineTestHelpers::setParameter (*engine, "ch0_aux1", 0.0f);
        EngineTestHelpers::setParameter (*engine, "ch0_aux1_on", 1.0f);
        InProcessPlugin::addTo (*engine);
        ASSERT_TRUE (c.load (*engine));
        const auto id = c.laneId (*engine);

        for (const int threads : { 1, 4 })
        {
            SCOPED_TRACE (std::to_string (threads) + " threads");
            automateRamps (*engine, { { id, 0.25f, 0.25f, 2.0 } });
            const auto held = readAll (renderOnThreads (*engine, folder, threads, c.target));
            automateRamps (*engine, { { id, 0.25f, 0.75f, 1.0, true } });
            const auto stepped = readAll (renderOnThreads (*engine, folder, threads, c.target));
            ASSERT_EQ (held.getNumSamples(), 96000);
            ASSERT_EQ (stepped.getNumSamples(), 96000);

            int departs = -1;

            for (int i = 0; i < held.getNumSamples() && departs < 0; ++i)
                if (held.getSample (0, i) != stepped.getSample (0, i))
                    departs = i;

            EXPECT_EQ (departs, expectedStart);
        }
    }
}

//==============================================================================
TEST (OfflineRender, AnMp3RendersRightAfterItIsAttachedAsLaterOn)
{
    // Nothing about an MP3 file is measured after it is attached: a render
    // started at once plays it from its first block.
    const auto folder = TestEnvironment::freshFolder ("render-measuring");
    auto engine = sessionEngine (44100.0, 512, { AudioFileFixtures::musicMp3() });

    const auto atOnce = folder.getChildFile ("at once.wav");
    ASSERT_TRUE (renderAtOnce (*engine, atOnce));

    const auto measured = folder.getChildFile ("measured.wav");
    ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (2), measured, 44100.0, {}); }));
    EXPECT_TRUE (sameBytes (atOnce, measured));

    const auto audio = readAll (atOnce);
    EXPECT_GT (audio.getMagnitude (0, 0, 44100), 0.01f);
}

TEST (OfflineRender, ASessionSavedOpenedAndClosedRightAfterItsMp3IsAttachedRendersTheSame)
{
    const auto folder = TestEnvironment::freshFolder ("session-measuring");
    const auto music = AudioFileFixtures::musicMp3();
    const auto measured = folder.getChildFile ("measured.wav");

    {
        auto engine = sessionEngine (44100.0, 512, { music });
        ASSERT_TRUE (rendersOn ([&] { return engine->renderMasterOut (formatOf (2), measured, 44100.0, {}); }));
    }

    const auto session = folder.getChildFile ("attached.zorv");

    {
        // Saved right after the file is attached: the file is stored as usual.
        auto engine = sessionEngine (44100.0, 512, { music });
        ASSERT_TRUE (engine->saveSession (session));
        const auto saved = juce::parseXML (session);
        ASSERT_NE (saved, nullptr);
        const auto* channel = saved->getChildByName ("ChannelFiles")->getChildByName ("Channel");
        ASSERT_NE (channel, nullptr);
        EXPECT_EQ (channel->getStringAttribute ("path"), music.getFullPathName());

        // Quitting right after it is attached.
    }

    auto engine = sessionEngine (44100.0, 512, {});

    // Closed right after it is attached, opened again.
    ASSERT_TRUE (engine->loadSession (session));
    EXPECT_TRUE (engine->getChannelFileSlots()[0].isLoaded());
    engine->resetToNewSession();
    EXPECT_FALSE (engine->getChannelFileSlots()[0].isLoaded());
    ASSERT_TRUE (engine->loadSession (session));
    EXPECT_EQ (engine->getChannelFileSlots()[0].path, music.getFullPathName());

    const auto opened = folder.getChildFile ("opened.wav");
    ASSERT_TRUE (renderAtOnce (*engine, opened));
    EXPECT_TRUE (sameBytes (opened, measured));
}

TEST (OfflineRender, AnMp3WhoseFramesAreStillBeingFoundRendersAndOpensWithItsWholeLength)
{
    const auto folder = TestEnvironment::freshFolder ("render-mp3-scan");
    const auto file = AudioFileFixtures::writeLongMp3 (folder.getChildFile ("a minute.mp3"), 60);
    ASSERT_TRUE (CompressedFileVerifier::instance().verify (file).ok);
    const auto wholeSeconds = (double) AudioFileFixtures::freshMp3Reader (file)->lengthInSamples / 32000.0;
    const auto duringScan = folder.getChildFile ("during the scan.wav");
    const auto afterScan = folder.getChildFile ("after the scan.wav");
    const auto session = folder.getChildFile ("long mp3.zorv");

    {
        auto engine = sessionEngine (44100.0, 512, {});

        // The scan stands still after half a megabyte (some 40 s of the
        // minute): the attach is done before it ends, and so is the render's
        // start, which waits for the rest.
        Mp3ScanGate gate (1 << 19, file.getSize() - 4096);
        ASSERT_TRUE (engine->loadChannelFile (0, file.getFullPathName(), -1));
        EXPECT_LT (engine->getTransport().sessionLength.load(), wholeSeconds - 10.0);

        bool rendered = false;
        std::thread render ([&] { rendered = engine->renderMasterOut (formatOf (2), duringScan, 44100.0, {}); });
        gate.release();
        render.join();
        ASSERT_TRUE (rendered);
        EXPECT_DOUBLE_EQ (engine->getTransport().sessionLength.load(), wholeSeconds);

        ASSERT_TRUE (renderAtOnce (*engine, afterScan));
        EXPECT_TRUE (sameBytes (duringScan, afterScan));
        EXPECT_EQ (readAll (afterScan).getNumSamples(), (int) std::round (wholeSeconds * 44100.0));
        ASSERT_TRUE (engine->saveSession (session));
    }

    // A session opens with the whole length, its scans ended.
    auto engine = sessionEngine (44100.0, 512, {});
    Mp3ScanGate gate (1 << 19, file.getSize() - 4096);
    std::thread opener ([&gate] { gate.waitForAScanToArrive(); gate.release(); });
    ASSERT_TRUE (engine->loadSession (session));
    opener.join();
    EXPECT_DOUBLE_EQ (engine->getTransport().sessionLength.load(), wholeSeconds);
    EXPECT_FALSE (engine->getChannelFileSlots()[0].isLengthPending());
}

namespace
{
    /** 2 s of tones on channels 1-16 of a desk showing 8 channels, every
        channel and bus stage at work, cut at 1 s into a section whose desk
        has the tape in `firstMode` and one whose desk has it in
        `secondMode`; the live desk is left as the first section's. Putting
        the channels on tape switches on channels the desk had off. */
    std::unique_ptr<ConsoleProcessor> tapeModeSections (const juce::File& folder, int firstMode, int secondMode)
    {
        std::vector<juce::File> files;

        for (int c = 0; c < 16; ++c)
            files.push_back (toneFile (folder, "tone" + juce::String (c) + ".wav", 2.0, 110.0f + 37.0f * (float) c, 0.2f));

        auto engine = sessionEngine (48000.0, 256, files);
        engine->setEnabledChannelCount (8);
        ConsoleScene::workTheChannels (*engine, true);
        ConsoleScene::workTheBuses (*engine);
        ConsoleScene::workTheMaster (*engine);

        const auto putTape = [&engine] (int mode)
        {
            EXPECT_TRUE (engine->setChannelToTape (false));

            if (mode == tapeRoutingChannels)
                EXPECT_TRUE (engine->engageChannelToTape());
            else if (mode == tapeRoutingBuses)
                engine->setBusToTape (true);
        };

        std::vector<ArrangementSection> sections (2);

        for (int s = 0; s < 2; ++s)
        {
            putTape (s == 0 ? firstMode : secondMode);
            sections[(size_t) s].name = "Section";
            sections[(size_t) s].snapshot = ParameterValueMap { { "ch3_fader", s == 0 ? 0.0f : -10.0f } };
            sections[(size_t) s].hasSnapshot = true;
            sections[(size_t) s].consoleXml = ConsoleStateText::capture (*engine, {}, {});
        }

        putTape (firstMode);
        engine->getArrangementModel().replaceSections ({ 0.5 }, sections, 1);
        engine->getArrangementModel().refreshRecallTables();
        return engine;
    }
}

TEST (OfflineRenderThreads, ASectionThatPutsTheChannelsOnTapeRendersTheSameBytesOnEveryThreadCountEveryTime)
{
    // The tape goes from off, or from the buses, onto the channels at the
    // divider (or off them): the returns and the channels the desk had
    // switched off start playing there. One engine renders the master and
    // a tape return's direct out on one to four threads and on one again:
    // every file is the first one byte for byte, whatever rendered before.
    struct Case { const char* name; int first, second; };
    const Case cases[] = { { "off, then channels", tapeRoutingOff, tapeRoutingChannels },
                           { "buses, then channels", tapeRoutingBuses, tapeRoutingChannels },
                           { "channels, then off", tapeRoutingChannels, tapeRoutingOff } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto folder = TestEnvironment::freshFolder ("render-threads-tape-sections");
        auto engine = tapeModeSections (folder, c.first, c.second);

        for (const int target : { 0, 2 })
        {
            const auto first = renderOnThreads (*engine, folder, 1, target, 20);
            const auto levels = periodLevelsDb (readAll (first), 0);
            ASSERT_EQ (levels.size(), (size_t) 2000);
            ASSERT_GT (juce::jmax (levels[500], levels[1500]), -80.0f) << "target " << target << " plays";

            for (const int threads : { 2, 3, 4, 1 })
                EXPECT_TRUE (sameBytes (first, renderOnThreads (*engine, folder, threads, target, 20)))
                    << "target " << target << " on " << threads << " threads";
        }
    }
}
