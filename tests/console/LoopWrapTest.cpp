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
    the same session is the same audio every time. Files at the desk's rate,
    below it and above it, WAV, FLAC and MP3.

    The play starts at the loop start as a device starts it: the transport
    stood for a few blocks until the read-ahead had every file ready where
    it stood, either at the loop start itself (the play takes the frames
    from the ring) or past the loop's end, from where the user goes back to
    the loop start and plays at once (the play takes them from what the
    read-ahead keeps of the loop start, for every file as much as its rate
    conversion reads before its first output). Both plays are the same
    audio, whatever the speed of the read-ahead. */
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
    const auto above = [&] (double fileRate)
    {
        return AudioFileFixtures::writeAudioFile (wav, folder.getChildFile ("music" + juce::String ((int) fileRate) + ".wav"), fileRate, 2,
                                                  (int) (3 * fileRate), 24,
                                                  [fileRate] (int ch, double x) { return AudioFileFixtures::music (ch, x, fileRate); });
    };
    const juce::File files[] = {
        AudioFileFixtures::writeAudioFile (wav, folder.getChildFile ("music.wav"), 48000.0, 2, 3 * 48000, 24, at48),
        AudioFileFixtures::writeAudioFile (flac, folder.getChildFile ("music.flac"), 44100.0, 2, 3 * 44100, 16, at44),
        AudioFileFixtures::musicMp3(),
        above (88200.0),
        above (96000.0),
        above (192000.0),
    };

    struct Play
    {
        uint64_t hash = 0xcbf29ce484222325ull;
        int wraps = 0;
        int waitingBlocks = 0;   // blocks silent for want of the files: neither fading out nor in
        bool audible = false;
    };

    constexpr double pastTheLoop = 2.6;   // the ring there holds nothing of the loop start

    const auto playOnce = [&] (double standAt)
    {
        Play play;
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getUnitCharacter() = ConsoleUnitCharacter {};   // the same desk every time
        engine->getAudioFileFormats().registerBasicFormats();
        engine->prepareToPlay (rate, blockSize);
        engine->getTransport().sampleRate = rate;
        engine->setStandaloneHost (true);

        for (int c = 0; c < (int) std::size (files); ++c)
            EXPECT_TRUE (engine->loadChannelFile (c, files[c].getFullPathName(), -1)) << engine->getChannelFileSlots()[c].refusalReason;

        engine->getTransport().looping = true;
        engine->getTransport().loopStart = loopStart;
        engine->getTransport().loopEnd = loopEnd;
        engine->getTransport().position = standAt;

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        // A stopped block tells the read-ahead where the loop starts; it has
        // that ready, and the files where the transport stands.
        buffer.clear();
        engine->processBlock (buffer, midi);
        EXPECT_TRUE (Polling::waitUntil ([&]
        {
            for (int c = 0; c < (int) std::size (files); ++c)
                if (! engine->getChannelFileSlots()[c].holdsLoopStart())
                    return false;

            return true;
        }, std::chrono::seconds (20))) << "the loop start never got ready";
        EXPECT_TRUE (EngineTestHelpers::bringToRestWithFilesReady (*engine)) << "the files never got ready at " << standAt << " s";

        engine->getTransport().position = loopStart;
        startTransport (engine->getTransport());
        bool fadedIn = false;

        for (int b = 0; b < blocks; ++b)
        {
            const double before = engine->getTransport().position.load();
            const float gainBefore = ConsoleProbe::filePlaybackGain (*engine).getCurrentValue();
            buffer.clear();
            engine->processBlock (buffer, midi);
            const float gainAfter = ConsoleProbe::filePlaybackGain (*engine).getCurrentValue();

            play.wraps += engine->getTransport().position.load() < before ? 1 : 0;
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

    const auto first = playOnce (loopStart);
    EXPECT_TRUE (first.audible);
    EXPECT_GE (first.wraps, 4);

    int run = 0;

    for (const double standAt : { loopStart, pastTheLoop, loopStart, pastTheLoop })
    {
        const auto play = run == 0 ? first : playOnce (standAt);
        EXPECT_EQ (play.waitingBlocks, 0) << "play " << run << " (stood at " << standAt << " s): the files waited at a wrap";
        EXPECT_EQ (play.wraps, first.wraps);
        EXPECT_EQ (play.hash, first.hash) << "play " << run << " (stood at " << standAt << " s) played other audio";
        ++run;
    }
}
