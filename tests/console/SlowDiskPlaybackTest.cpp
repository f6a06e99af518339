#include "console/ConsoleProcessor.h"
#include "console/ConsoleSurface.h"
#include "files/OutsideFile.h"
#include "support/AudioFileFixtures.h"
#include "support/EngineTestHelpers.h"
#include "support/FailingFolder.h"
#include "support/MessageLoop.h"
#include "support/Mp3ScanGate.h"
#include "support/Polling.h"
#include "support/SlowFolder.h"
#include "support/TestEnvironment.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>

/*  Files on a slow disk or a share that stalls beside files on a quick
    one, played as a device plays them (every block due at its time): the
    slow file holds up itself alone, the window's commands and the quit
    never wait for it. The slow disk is a folder whose reads wait
    (SlowFolder); the blocks are fed as soon as the quick files' read-ahead
    has kept up, as a device's would find it. */
namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    constexpr int blocksPerSecond = (int) (rate / blockSize);
    // Long enough to come back within: a file whose ring fell behind starts
    // again as far ahead of the play head as it was silent, and a loaded
    // machine's read-ahead may reach the stall seconds of play later.
    constexpr int fileSeconds = 30;

    /** What a ring keeps after the play head once its thread is done with
        a locate: half a second, less the room it waits for. */
    constexpr juce::int64 fullRingFrames = (juce::int64) (rate / 2) * 7 / 8;

    class SlowDiskPlaybackTest : public ::testing::Test
    {
    protected:
        void SetUp() override { makeEngine(); }

        void makeEngine()
        {
            engine = std::make_unique<ConsoleProcessor>();
            engine->getAudioFileFormats().registerBasicFormats();
            engine->prepareToPlay (rate, blockSize);
            engine->getTransport().sampleRate = rate;
            engine->setStandaloneHost (true);
            engine->setBlocksFromDevice (true);
        }

        /** Thirty seconds of a tone of its own on the channel, from a FLAC
            file in `folder` (a WAV file when the name says so). */
        void load (int channel, const juce::File& folder, const juce::String& name)
        {
            juce::FlacAudioFormat flac;
            juce::WavAudioFormat wav;
            const double hz = 220.0 * (channel + 1);
            const auto file = folder.getChildFile (name);

            if (! file.existsAsFile())
                AudioFileFixtures::writeAudioFile (name.endsWith (".wav") ? (juce::AudioFormat&) wav : flac, file, rate, 1, fileSeconds * (int) rate, 16,
                                                   [hz] (int, double x) { return 0.5 * std::sin (juce::MathConstants<double>::twoPi * hz * x / rate); });

            ASSERT_TRUE (engine->loadChannelFile (channel, file.getFullPathName(), -1)) << engine->getChannelFileSlots()[channel].refusalReason;
        }

        void playBlock()
        {
            buffer.clear();
            engine->processBlock (buffer, midi);
        }

        bool plays (int channel) const { return engine->getMeterSnapshot().channelTrimPeak[channel] > MeterSnapshot::silenceDb; }

        /** Plays blocks until every channel named plays. Each block waits,
            for a moment at most, until the named files' rings hold it, as
            a device's blocks come at their time: blocks played faster than
            a loaded machine's read-ahead would run the play head past the
            files' end before they could all be heard. */
        bool untilPlaying (std::initializer_list<int> channels)
        {
            return Polling::waitUntil ([&]
            {
                EngineTestHelpers::waitForRingsAhead (*engine, blockSize, std::chrono::milliseconds (500), channels);

                playBlock();

                for (const int c : channels)
                    if (! plays (c))
                        return false;

                return true;
            }, std::chrono::seconds (20));
        }

        /** Waits until the rings of the files on the quick disk (channels 0
            and 1) hold `frames` after the play head: their threads keep up. */
        bool quickFilesAhead (juce::int64 frames) const
        {
            return Polling::waitUntil ([&]
            {
                return engine->getChannelFileSlots()[0].framesAhead() >= frames && engine->getChannelFileSlots()[1].framesAhead() >= frames;
            }, std::chrono::seconds (10));
        }

        std::unique_ptr<ConsoleProcessor> engine;
        juce::File quick = TestEnvironment::freshFolder ("slow-disk-quick");
        juce::File share = TestEnvironment::freshFolder ("slow-disk-share");
        SlowFolder slowShare { share };   // after the engine: lifted before it goes
        juce::AudioBuffer<float> buffer { 2, blockSize };
        juce::MidiBuffer midi;
    };
}

/*  Three files play; the share of one of them stalls. From the moment its
    read-ahead waits for the share, the two others play on through three
    seconds, six times what a ring holds, while the one on the share goes
    silent once its ring has run dry, and is the only one counted as falling
    behind; the audio thread reads no file meanwhile. When the share comes
    back, so does its file. */
TEST_F (SlowDiskPlaybackTest, AFileOnAStalledShareGoesSilentAloneAndTheOthersPlayOn)
{
    load (0, quick, "a.flac");
    load (1, quick, "b.flac");
    load (2, share, "c.flac");
    startTransport (engine->getTransport());
    ASSERT_TRUE (untilPlaying ({ 0, 1, 2 }));

    const auto behindA = engine->getChannelFileSlots()[0].blocksBehind(), behindB = engine->getChannelFileSlots()[1].blocksBehind();
    const auto behindC = engine->getChannelFileSlots()[2].blocksBehind();
    const auto readsBefore = OutsideFile::systemReadsOnThisThread();
    slowShare.stall();

    const auto playAlongsideTheStall = [&] (int b)
    {
        ASSERT_TRUE (quickFilesAhead (2 * blockSize)) << "the files on the quick disk stopped coming at block " << b;
        playBlock();
        ASSERT_TRUE (plays (0) && plays (1)) << "block " << b;
    };

    // Until the file's read-ahead has used up what it had read before, and
    // waits for the share.
    for (int b = 0; ! SlowFolder::aReadWaits(); ++b)
    {
        ASSERT_LT (b, 20 * blocksPerSecond) << "the read-ahead never got to the share";
        ASSERT_NO_FATAL_FAILURE (playAlongsideTheStall (b));
    }

    for (int b = 0; b < 3 * blocksPerSecond; ++b)
    {
        ASSERT_NO_FATAL_FAILURE (playAlongsideTheStall (b));

        // Its ring held half a second at most.
        if (b >= blocksPerSecond / 2 + 2)
        {
            ASSERT_FALSE (plays (2)) << "block " << b;
        }
    }

    EXPECT_EQ (OutsideFile::systemReadsOnThisThread(), readsBefore) << "the audio thread read a file";
    EXPECT_EQ (engine->getChannelFileSlots()[0].blocksBehind(), behindA);
    EXPECT_EQ (engine->getChannelFileSlots()[1].blocksBehind(), behindB);
    EXPECT_GT (engine->getChannelFileSlots()[2].blocksBehind(), behindC + (juce::uint32) blocksPerSecond);
    EXPECT_TRUE (SlowFolder::aReadWaits());

    slowShare.release();
    EXPECT_TRUE (untilPlaying ({ 0, 1, 2 })) << "the file on the share never came back";
}

/*  Three files play; the share of two of them, a FLAC and a WAV file,
    errs for a while (EIO, or ENODEV as a disk pulled out and put back):
    their channels fall silent while the local one plays on, the footer
    names them as files that cannot be read and the report logs it. Once
    the share answers again they play again by themselves, and after a
    stop, a return to the start and a play as well. The blocks come at
    about a device's pace, with the window's message loop running. */
TEST_F (SlowDiskPlaybackTest, FilesOnAShareThatErredPlayAgainWhenItAnswersAndAreNamedMeanwhile)
{
    for (const int error : { EIO, ENODEV })
    {
        SCOPED_TRACE (std::strerror (error));
        makeEngine();
        load (0, quick, "a.flac");
        load (1, share, "b.flac");
        load (2, share, "c.wav");

        const auto playPaced = [&] (const std::function<bool()>& until)
        {
            // The message loop's turns come every 10 ms: two blocks a turn
            // keep about a device's pace.
            return MessageLoop::runUntil ([&]
            {
                playBlock();
                playBlock();
                return until();
            }, 20000);
        };

        startTransport (engine->getTransport());
        ASSERT_TRUE (playPaced ([&] { return plays (0) && plays (1) && plays (2); }));

        const ConsoleSurface surface (*engine);
        const FailingFolder failing (share);
        failing.fail (error);

        ASSERT_TRUE (playPaced ([&] { return ! plays (1) && ! plays (2); })) << "the share's files played on";
        // The local file plays on; a loaded machine may leave its read-ahead
        // a block behind now and then, so it is heard again, not at this block.
        EXPECT_TRUE (playPaced ([&] { return plays (0) && ! plays (1) && ! plays (2); }));

        ASSERT_TRUE (playPaced ([&] { return EngineTestHelpers::eventsWithCode (*engine, FILE_READ_FAILED).size() >= 2; }));
        // What the footer names them by.
        for (const int c : { 1, 2 })
        {
            EXPECT_TRUE (surface.channelFile (c).unreadable) << c;
            EXPECT_EQ (surface.channelFile (c).readError, error) << c;
        }

        EXPECT_FALSE (surface.channelFile (0).unreadable);

        for (const auto& event : EngineTestHelpers::eventsWithCode (*engine, FILE_READ_FAILED))
        {
            EXPECT_TRUE (event.a == 1 || event.a == 2) << event.a;
            EXPECT_EQ (event.b, error);
        }

        failing.recover();
        EXPECT_TRUE (playPaced ([&] { return plays (0) && plays (1) && plays (2); })) << "the share's files never came back";

        // Both are opened again (one may play on its own reader before that).
        EXPECT_TRUE (playPaced ([&] { return EngineTestHelpers::eventsWithCode (*engine, FILE_READ_RECOVERED).size() >= 2; }));
        EXPECT_FALSE (surface.channelFile (1).unreadable || surface.channelFile (2).unreadable);

        engine->getTransport().playing = false;
        playBlock();
        engine->getTransport().position = 0.0;
        startTransport (engine->getTransport());
        EXPECT_TRUE (playPaced ([&] { return plays (0) && plays (1) && plays (2); })) << "not after a stop, rewind and play";
    }
}

/*  A locate while the share of one file stalls: the files on the quick
    disk come in at the new place within a quarter of a second of audio
    (as soon as their rings are full, after the longest wait), without the
    one on the share, which joins them once the share comes back. */
TEST_F (SlowDiskPlaybackTest, ALocateBringsInTheFilesThatAreReadyAfterABoundedWait)
{
    load (0, quick, "a.flac");
    load (1, quick, "b.flac");
    load (2, share, "c.flac");
    startTransport (engine->getTransport());
    ASSERT_TRUE (untilPlaying ({ 0, 1, 2 }));

    slowShare.stall();
    engine->getTransport().position = 4.0;   // a locate while playing

    // The fade-out at the old place.
    ASSERT_TRUE (Polling::waitUntil ([&]
    {
        playBlock();
        return ConsoleProbe::filePlaybackGain (*engine).getCurrentValue() == 0.0f;
    }, std::chrono::seconds (20)));

    // Then silent blocks, due at their times, while the rings go to the new place.
    const int mostSilentBlocks = (int) std::ceil (0.25 * rate / blockSize);
    int silentBlocks = 0;

    while (ConsoleProbe::filePlaybackGain (*engine).getCurrentValue() == 0.0f)
    {
        ASSERT_TRUE (quickFilesAhead (fullRingFrames)) << "the files on the quick disk never got to the new place";
        playBlock();
        ASSERT_LE (++silentBlocks, mostSilentBlocks) << "the files waited for the one on the stalled share";
    }

    for (int b = 0; b < 20; ++b)
    {
        ASSERT_TRUE (quickFilesAhead (2 * blockSize));
        playBlock();
        EXPECT_TRUE (plays (0) && plays (1)) << "block " << b << " after the locate";
        EXPECT_FALSE (plays (2)) << "block " << b << " after the locate";
    }

    EXPECT_NEAR (ConsoleProbe::filePlaybackExpectedPosition (*engine), engine->getTransport().position.load() - blockSize / rate, 1e-9);

    slowShare.release();
    EXPECT_TRUE (untilPlaying ({ 0, 1, 2 })) << "the file on the share never joined the others";
}

/*  Unload, Open and New Session (which clear every channel) and the quit
    (the engine going) while the read-ahead is inside a read of a file on a
    stalled share, and while the frame scan of an MP3 file on it waits:
    each returns without waiting for either. */
TEST_F (SlowDiskPlaybackTest, UnloadOpenNewSessionAndQuitNeverWaitForAStalledRead)
{
    // The session Open opens: a file on the quick disk.
    load (0, quick, "a.flac");
    const auto session = quick.getChildFile ("quick.zorv");
    ASSERT_TRUE (engine->saveSession (session));

    const auto longMp3 = AudioFileFixtures::writeLongMp3 (share.getChildFile ("long.mp3"), 60);

    struct Case
    {
        const char* name;
        std::function<void (std::unique_ptr<ConsoleProcessor>&)> action;
    };

    const Case cases[] = {
        { "unload", [] (std::unique_ptr<ConsoleProcessor>& e) { e->clearChannelFile (0); e->clearChannelFile (1); } },
        { "open", [&session] (std::unique_ptr<ConsoleProcessor>& e) { EXPECT_TRUE (e->loadSession (session)); } },
        { "new session", [] (std::unique_ptr<ConsoleProcessor>& e) { e->resetToNewSession(); } },
        { "quit", [] (std::unique_ptr<ConsoleProcessor>& e) { e.reset(); } },
    };

    for (const auto& c : cases)
    {
        makeEngine();

        // The scan of the MP3 file's frames waits a third of the way in.
        Mp3ScanGate scanGate (250000, 700000);
        load (0, share, "c.flac");
        ASSERT_TRUE (engine->loadChannelFile (1, longMp3.getFullPathName(), -1)) << c.name;
        scanGate.waitForAScanToArrive();

        startTransport (engine->getTransport());
        ASSERT_TRUE (untilPlaying ({ 0 })) << c.name;

        // A locate sends the read-ahead to the stalled share.
        slowShare.stall();
        engine->getTransport().position = 5.0;
        ASSERT_TRUE (Polling::waitUntil ([&] { playBlock(); return SlowFolder::aReadWaits(); }, std::chrono::seconds (20))) << c.name;

        EXPECT_TRUE (slowShare.finishesWhileStalled ([&] { c.action (engine); }))
            << c.name << " waited for a read of a file on the stalled share";

        slowShare.release();
        scanGate.release();
    }
}
