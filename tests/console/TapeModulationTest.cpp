#include "console/ConsoleProcessor.h"
#include "support/AudioFileFixtures.h"
#include "support/EngineTestHelpers.h"
#include "support/SessionEngine.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

/*  The tape's wow and flutter through a song: they stand where the song
    stands, so that playing it live from its start, playing it again from
    anywhere in it and rendering it move the tape alike.
*/
namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    constexpr double songSeconds = 3.0;

    /** A desk as the application sets it up, prepared, playing chords of
        tones on channels 1 to 4 through the tape in `mode` at 7.5 IPS (its
        deepest wow and flutter). */
    std::unique_ptr<ConsoleProcessor> tapeSong (const juce::File& folder, int mode)
    {
        juce::WavAudioFormat wav;
        std::vector<juce::File> files;

        for (int c = 0; c < 4; ++c)
        {
            const double hz = 220.0 * (c + 2) + 3.0 * c;
            files.push_back (AudioFileFixtures::writeAudioFile (
                wav, folder.getChildFile ("tone" + juce::String (c) + ".wav"), rate, 1, (int) (songSeconds * rate), 24,
                [hz] (int, double i) { return 0.2 * std::sin (juce::MathConstants<double>::twoPi * hz * i / rate); }));
        }

        auto engine = sessionEngine (rate, blockSize, files);

        if (mode == tapeRoutingChannels)
            EXPECT_TRUE (engine->engageChannelToTape());
        else
            engine->setBusToTape (true);

        for (int c = 0; c < 4 && mode == tapeRoutingBuses; ++c)
            engine->getConsoleModel().channels[c].route.set (false, 1 << (c % 2));

        engine->setTapeSpeed (0);
        return engine;
    }

    /** The master, sample by sample of the song (0 where nothing was heard). */
    using Song = std::vector<float>;

    /** Plays the song live from `fromSeconds` to near its end, block after
        block as a device asks for them, the editor applying what the
        blocks queued for the parameters between them; then stops and lets
        a few stopped blocks run. The play starts once every file is as
        ready at its place as a device's stopped blocks wait for: a start on
        a ring the read-ahead had not yet filled would keep the files silent
        for a block and play them a block late. */
    Song playLive (ConsoleProcessor& engine, double fromSeconds)
    {
        Song song ((size_t) (songSeconds * rate), 0.0f);
        juce::AudioBuffer<float> device (2, blockSize);
        juce::MidiBuffer midi;

        const auto runBlock = [&]
        {
            const double at = engine.getTransport().position.load();
            const bool playing = engine.getTransport().playing.load();
            device.clear();
            engine.processBlock (device, midi);

            {
                const AutomationApplyingScope applying (engine.getAutomationManager());
                engine.getParameterQueue().drain();
            }

            const auto first = (juce::int64) std::llround (at * rate);

            for (int i = 0; playing && i < blockSize; ++i)
                if (juce::isPositiveAndBelow (first + i, (juce::int64) song.size()))
                    song[(size_t) (first + i)] = device.getSample (0, i);
        };

        engine.getTransport().position = fromSeconds;

        for (int i = 0; i < 8; ++i)
            runBlock();

        EXPECT_TRUE (EngineTestHelpers::waitForFilesReady (engine)) << "the files never got ready at " << fromSeconds << " s";
        startTransport (engine.getTransport());

        while (engine.getTransport().position.load() < songSeconds - 0.2)
            runBlock();

        engine.getTransport().playing = false;

        for (int i = 0; i < 8; ++i)
            runBlock();

        return song;
    }

    Song renderSong (ConsoleProcessor& engine, const juce::File& folder)
    {
        const auto file = folder.getChildFile ("MasterOut.wav");
        bool rendered = false;
        std::thread renderThread ([&] { rendered = engine.renderMasterOut (RenderFormat { 2, 0.0 }, file, rate, {}); });
        renderThread.join();
        EXPECT_TRUE (rendered);

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

        if (reader == nullptr)
            return {};

        Song song ((size_t) reader->lengthInSamples);
        float* channels[] = { song.data() };
        reader->read (channels, 1, 0, (int) song.size());
        return song;
    }

    /** How far apart two takes of the song are from `from` to `to` seconds:
        the level of their difference under the level of the first, in dB. */
    double differenceDb (const Song& a, const Song& b, double from, double to)
    {
        double signal = 0.0, difference = 0.0;

        for (auto i = (size_t) (from * rate); i < (size_t) (to * rate) && i < a.size() && i < b.size(); ++i)
        {
            signal += (double) a[i] * a[i];
            difference += ((double) a[i] - b[i]) * ((double) a[i] - b[i]);
        }

        return 10.0 * std::log10 ((difference + 1.0e-30) / (signal + 1.0e-30));
    }
}

TEST (TapeModulation, APlayFromAnywhereASecondPlayAndTheRenderMoveTheTapeAlike)
{
    // The tape on the channels or on the buses. The song is rendered, then
    // played live from its start and again from 1.3 s; once each play has
    // settled (the files faded in, the desk's glides done), it is the
    // render but for the tape's hiss, and so are the two plays where they
    // overlap. The tape's wow and flutter ran on their own before: a play
    // started them wherever they stood, a render at their start.
    for (const int mode : { tapeRoutingChannels, tapeRoutingBuses })
    {
        SCOPED_TRACE (mode == tapeRoutingChannels ? "tape on the channels" : "tape on the buses");
        const auto folder = TestEnvironment::freshFolder ("tape-modulation");
        auto engine = tapeSong (folder, mode);

        const auto rendered = renderSong (*engine, folder);
        ASSERT_GE (rendered.size(), (size_t) (2.5 * rate));

        const auto first = playLive (*engine, 0.0);
        const auto second = playLive (*engine, 1.3);

        EXPECT_LT (differenceDb (rendered, first, 0.5, 2.7), -50.0) << "live from the start against the render";
        EXPECT_LT (differenceDb (rendered, second, 1.8, 2.7), -50.0) << "live from 1.3 s against the render";
        EXPECT_LT (differenceDb (first, second, 1.8, 2.7), -50.0) << "the two plays";
    }
}
