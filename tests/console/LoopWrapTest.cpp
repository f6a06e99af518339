#include "console/ConsoleProcessor.h"
#include "support/AudioFileFixtures.h"
#include "support/EngineTestHelpers.h"
#include "support/Polling.h"
#include "support/TestEnvironment.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

/*  A loop played live, with the blocks fed faster than they play (as the
    benchmark feeds them): every wrap takes the files at the loop start at
    once, as the render does (the fade-out at the loop end, the fade-in at
    the next block), and never waits for the read-ahead, so that a play of
    the same session is the same audio every time. Files at the desk's rate
    and resampled, WAV, FLAC and MP3. */
TEST (LoopWrap, EveryWrapTakesTheFilesAtTheLoopStartAtOnceAndEveryPlayIsTheSame)
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    constexpr double loopStart = 0.5, loopEnd = 2.0;
    const int blocks = (int) (4.2 * (loopEnd - loopStart) * rate / blockSize);   // four wraps

    const auto folder = TestEnvironment::freshFolder ("loop-wrap");
    juce::WavAudioFormat wav;
    juce::FlacAudioFormat flac;
    const auto at48 = [] (int ch, double x) { return AudioFileFixtures::music (ch, x, 48000.0); };
    const auto at44 = [] (int ch, double x) { return AudioFileFixtures::music (ch, x, 44100.0); };
    const juce::File files[] = {
        AudioFileFixtures::writeAudioFile (wav, folder.getChildFile ("music.wav"), 48000.0, 2, 3 * 48000, 24, at48),
        AudioFileFixtures::writeAudioFile (flac, folder.getChildFile ("music.flac"), 44100.0, 2, 3 * 44100, 16, at44),
        AudioFileFixtures::musicMp3(),
    };

    struct Play
    {
        uint64_t hash = 0xcbf29ce484222325ull;
        int wraps = 0;
        int waitingBlocks = 0;   // blocks silent for want of the files: neither fading out nor in
        bool audible = false;
    };

    const auto playOnce = [&]
    {
        Play play;
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->unitCharacter() = ConsoleUnitCharacter {};   // the same desk every time
        engine->audioFileFormats().registerBasicFormats();
        engine->prepareToPlay (rate, blockSize);
        engine->transport().sampleRate = rate;
        engine->setStandaloneHost (true);

        for (int c = 0; c < (int) std::size (files); ++c)
            EXPECT_TRUE (engine->loadChannelFile (c, files[c].getFullPathName(), -1)) << engine->channelFileSlots()[c].refusalReason;

        engine->transport().looping = true;
        engine->transport().loopStart = loopStart;
        engine->transport().loopEnd = loopEnd;
        engine->transport().position = loopStart;

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        // A stopped block tells the read-ahead where the loop starts; it has
        // that ready long before the play gets to the first wrap. The play
        // starts once the files are ready there, as a device's stopped
        // blocks wait for them: a slow read-ahead must not make one play
        // start a block later than another.
        buffer.clear();
        engine->processBlock (buffer, midi);
        EXPECT_TRUE (Polling::waitUntil ([&]
        {
            for (int c = 0; c < (int) std::size (files); ++c)
                if (! engine->channelFileSlots()[c].holdsLoopStart())
                    return false;

            return true;
        }, std::chrono::seconds (20))) << "the loop start never got ready";
        EXPECT_TRUE (EngineTestHelpers::waitForFilesReady (*engine)) << "the files never got ready at the loop start";

        startTransport (engine->transport());
        bool fadedIn = false;

        for (int b = 0; b < blocks; ++b)
        {
            const double before = engine->transport().position.load();
            const float gainBefore = ConsoleProbe::filePlaybackGain (*engine).getCurrentValue();
            buffer.clear();
            engine->processBlock (buffer, midi);
            const float gainAfter = ConsoleProbe::filePlaybackGain (*engine).getCurrentValue();

            play.wraps += engine->transport().position.load() < before ? 1 : 0;
            play.waitingBlocks += fadedIn && gainBefore == 0.0f && gainAfter == 0.0f ? 1 : 0;
            fadedIn = fadedIn || gainAfter > 0.0f;

            for (int ch = 0; ch < 2; ++ch)
            {
                for (int i = 0; i < blockSize; ++i)
                {
                    uint32_t bits;
                    const float sample = buffer.getSample (ch, i);
                    std::memcpy (&bits, &sample, sizeof bits);
                    play.hash = (play.hash ^ bits) * 0x100000001b3ull;
                    play.audible = play.audible || sample != 0.0f;
                }
            }
        }

        return play;
    };

    const auto first = playOnce();
    EXPECT_TRUE (first.audible);
    EXPECT_GE (first.wraps, 4);

    for (int run = 0; run < 3; ++run)
    {
        const auto play = run == 0 ? first : playOnce();
        EXPECT_EQ (play.waitingBlocks, 0) << "play " << run << ": the files waited at a wrap";
        EXPECT_EQ (play.wraps, first.wraps);
        EXPECT_EQ (play.hash, first.hash) << "play " << run << " played other audio";
    }
}
