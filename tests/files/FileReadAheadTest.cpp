#include "files/ChannelFileSlot.h"
#include "files/FileReadAhead.h"
#include "files/Mp3FrameScan.h"
#include "support/AudioFileFixtures.h"
#include "support/CountingAudioFormat.h"
#include "support/Polling.h"
#include "support/SlowFolder.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

using namespace AudioFileFixtures;
using namespace CountingAudioFormat;

namespace
{
    /** Waits (up to ten seconds) until the slot's ring holds `frames` frames
        after the play head. */
    bool waitUntilAhead (const ChannelFileSlot& slot, juce::int64 frames)
    {
        return Polling::waitUntil ([&] { return slot.framesAhead() >= frames; }, std::chrono::seconds (10));
    }

    /** The ring's thread gets its turns again (stood in for by this
        thread): the slot comes back in at the play head, fading in over one
        block from silence, then plays the straight decode sample for
        sample. `playBlock` reads the next block into `got` and the straight
        decode's into `want`. */
    void expectComesBackWithAFade (ChannelFileSlot& slot, const std::function<void()>& playBlock,
                                   const std::vector<float>& got, const std::vector<float>& want)
    {
        int blocksToComeBack = 0;

        for (;;)
        {
            slot.decodeAhead (4096);
            playBlock();

            if (! std::all_of (got.begin(), got.end(), [] (float s) { return s == 0.0f; }))
                break;

            ASSERT_LT (++blocksToComeBack, 200) << "the slot never came back in";
        }

        const auto last = got.size() - 1;
        EXPECT_EQ (got[0], 0.0f);   // the fade-in starts from silence
        EXPECT_NEAR (got[last], want[last], std::abs (want[last]) * 2.0f / (float) got.size() + 1.0e-6f);

        for (int b = 0; b < 40; ++b)
        {
            slot.decodeAhead (4096);
            playBlock();
            ASSERT_EQ (got, want) << "block " << b << " after coming back";
        }
    }
}

class FileReadAheadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        formats.registerBasicFormats();
        counting.registerFormat (new CountingWavFormat(), true);
        folder = TestEnvironment::freshFolder ("file-read-ahead");
    }

    /** A slot the ring's thread serves, reading the file through `through`,
        and beside it a plain slot on the same file to compare with. */
    void attachServedAndPlain (FileReadAhead& ahead, ChannelFileSlot& served, ChannelFileSlot& plain, const juce::File& file,
                               juce::AudioFormatManager& through, int channel, int blockSize, double outputRate)
    {
        ahead.serve (served);
        served.prepare (blockSize, outputRate);
        plain.prepare (blockSize, outputRate);
        ASSERT_TRUE (served.attach (file, through, channel)) << served.refusalReason;
        ASSERT_TRUE (plain.attach (file, formats, channel)) << plain.refusalReason;
    }

    /** The slot, served by `ahead` when given, prepared and holding `file`
        with its whole length known (an MP3 file's scan ended). */
    void attachWhole (ChannelFileSlot& slot, const juce::File& file, int blockSize, double outputRate, FileReadAhead* ahead = nullptr)
    {
        if (ahead != nullptr)
            ahead->serve (slot);

        slot.prepare (blockSize, outputRate);
        ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason;
        slot.waitForWholeLength();
    }

    /** Music as a 24-bit WAV file of `seconds` at `rate`. */
    juce::File musicWav (double rate, int channels, int seconds)
    {
        return writeAudioFile (*formats.findFormatForFileExtension ("wav"), folder.getChildFile ("music.wav"), rate, channels,
                               seconds * (int) rate, 24, [rate] (int ch, double x) { return music (ch, x, rate); });
    }

    juce::AudioFormatManager formats;
    juce::AudioFormatManager counting;   // WAV only, its reads counted per thread
    juce::File folder;
};

/*  Whatever the read-ahead holds when a block is read (everything, nothing,
    frames of another place), the block equals the one a slot without
    read-ahead plays (the straight decode, for every file whose locates are
    exact): at the file's rate and resampled, through locates backward and
    forward, with the thread stopped and filled by hand at chosen blocks, and
    with the thread running beside the reads. An MPEG-2 file, whose last
    bits depend on where its decoder last started, never plays from the
    ring. */
TEST_F (FileReadAheadTest, PlaybackThroughTheRingEqualsTheStraightDecodeInEveryFormat)
{
    constexpr int frames = 3 * 44100;
    constexpr int blockSize = 256;
    // An MP3 file with garbage over the middle of its stream, header bytes
    // included: frames lost to damage.
    auto damagedData = load (musicMp3());

    for (size_t i = damagedData.getSize() / 2; i < damagedData.getSize() / 2 + 700; ++i)
        damagedData[i] = (char) (i * 37);

    const auto damagedMp3 = folder.getChildFile ("damaged.mp3");
    save (damagedMp3, damagedData);

    // Every format, and two MP3 files that must keep off the ring.
    auto files = musicInEveryFormat (folder, frames);
    files.push_back (mpeg2Mp3());
    files.push_back (damagedMp3);

    // Where the play head jumps to, in seconds of the file, and the blocks
    // it plays from there.
    struct Stretch { double seconds; int blocks; };
    const Stretch stretches[] = { { 0.0, 40 }, { 1.5, 12 }, { 0.2, 30 }, { 0.9, 8 }, { 1.2, 80 }, { 2.0, 60 }, { 0.0, 10 } };

    enum class Thread { stoppedFilledAtSomeBlocks, stoppedFilledNowAndThen, stoppedNeverFilled, running };

    for (const auto& file : files)
    {
        // The damaged file lost frames from its chain: it keeps off the ring.
        const bool exactAfterRestarts = file != mpeg2Mp3() && file != damagedMp3;

        for (const auto mode : { Thread::stoppedFilledAtSomeBlocks, Thread::stoppedFilledNowAndThen,
                                 Thread::stoppedNeverFilled, Thread::running })
        {
            for (const double outputRate : { 44100.0, 48000.0 })
            {
                ChannelFileSlot slot, expected;
                FileReadAhead ahead;
                ahead.serve (slot);

                slot.prepare (blockSize, outputRate);
                expected.prepare (blockSize, outputRate);
                ASSERT_TRUE (slot.attach (file, formats, -1)) << file.getFileName() << ": " << slot.refusalReason;
                ASSERT_TRUE (expected.attach (file, formats, -1)) << expected.refusalReason;

                if (mode == Thread::running)
                    ahead.start();

                const double fileSeconds = (double) slot.lengthInSamples / slot.sampleRate;
                std::vector<float> got (blockSize), want (blockSize);
                int block = 0;
                bool tookFromTheRing = false;

                for (const auto& stretch : stretches)
                {
                    for (int b = 0; b < stretch.blocks; ++b, ++block)
                    {
                        // By hand: the ring full at some blocks, run dry or
                        // left where an earlier locate put it at others; or
                        // filled so seldom that it runs dry in mid-stretch
                        // and the slot's own reader takes over there.
                        if ((mode == Thread::stoppedFilledAtSomeBlocks && block % 7 < 2)
                            || (mode == Thread::stoppedFilledNowAndThen && block % 120 == 0))
                            ahead.fillAll();

                        const double seconds = juce::jmin (stretch.seconds, fileSeconds - 0.5) + b * blockSize / outputRate;
                        const auto aheadBefore = slot.framesAhead();
                        slot.read (got.data(), blockSize, seconds, outputRate);
                        expected.read (want.data(), blockSize, seconds, outputRate);
                        const auto aheadAfter = slot.framesAhead();
                        tookFromTheRing = tookFromTheRing || (aheadAfter > 0 && aheadAfter < aheadBefore);

                        for (int i = 0; i < blockSize; ++i)
                            ASSERT_EQ (got[(size_t) i], want[(size_t) i])
                                << file.getFileName() << " at " << outputRate << " Hz, mode " << (int) mode
                                << ", block " << block << ", sample " << i;

                        if (mode == Thread::running && b % 10 == 0)
                            std::this_thread::sleep_for (std::chrono::milliseconds (2));
                    }
                }

                if (mode == Thread::stoppedFilledAtSomeBlocks || mode == Thread::stoppedFilledNowAndThen)
                {
                    EXPECT_EQ (tookFromTheRing, exactAfterRestarts) << file.getFileName();
                }

                if (mode == Thread::stoppedNeverFilled)
                {
                    EXPECT_FALSE (tookFromTheRing) << file.getFileName();
                }
            }
        }
    }
}

/*  Steady playback from a full ring: the audio thread's reads never reach
    the file's reader; the read-ahead does the decoding. */
TEST_F (FileReadAheadTest, SteadyPlaybackFromAFullRingNeverTouchesTheReaderOnTheAudioThread)
{
    const auto file = writeAudioFile (*formats.findFormatForFileExtension ("wav"), folder.getChildFile ("music.wav"),
                                      48000.0, 2, 4 * 48000, 24, [] (int ch, double x) { return music (ch, x, 48000.0); });

    for (const bool threadRunning : { false, true })
    {
        for (const double outputRate : { 48000.0, 44100.0 })
        {
            ChannelFileSlot slot;
            FileReadAhead ahead;
            ahead.serve (slot);
            slot.prepare (512, outputRate);
            ASSERT_TRUE (slot.attach (file, counting)) << slot.refusalReason;

            // Playing starts where the ring starts (the file's start), and
            // goes on from a locate once the ring has caught up with it.
            for (const double start : { 0.0, 1.25 })
            {
                std::vector<float> block (512);

                if (start > 0.0)
                    slot.read (block.data(), 512, start, outputRate);   // the locate: read by the audio thread itself

                const auto from = start > 0.0 ? 512.0 / outputRate : 0.0;

                if (threadRunning)
                {
                    ahead.start();
                    ASSERT_TRUE (waitUntilAhead (slot, 18000)) << "the ring never filled";
                }
                else
                {
                    ahead.fillAll();
                }

                readsOnThisThread = 0;

                // A third of a second: less than the ring holds.
                for (int b = 0; b < 30; ++b)
                    slot.read (block.data(), 512, start + from + b * 512.0 / outputRate, outputRate);

                EXPECT_EQ (readsOnThisThread, 0) << "at " << outputRate << " Hz from " << start << " s, thread "
                                                 << (threadRunning ? "running" : "stopped");
            }
        }
    }
}

/*  A new file, or none, while the thread decodes the old one: no block
    ever plays frames of a file that is no longer attached, at the place
    of its own file or anywhere else. */
TEST_F (FileReadAheadTest, AttachClearAndLocateWhileTheThreadDecodesNeverPlayAnotherFilesFrames)
{
    constexpr double rate = 48000.0;
    constexpr int frames = 96000;
    constexpr int blockSize = 512;

    // Every frame's value names its file and place: exact in 32-bit float.
    const auto valueA = [] (int, double x) { return (x + 1.0) / 131072.0; };
    const auto valueB = [] (int, double x) { return -(x + 1.0) / 131072.0; };

    juce::WavAudioFormat wav;
    const auto a = writeAudioFile (wav, folder.getChildFile ("a.wav"), rate, 2, frames, 32, valueA);
    const auto b = writeAudioFile (wav, folder.getChildFile ("b.wav"), rate, 1, frames / 2, 32, valueB);

    ChannelFileSlot slot;
    FileReadAhead ahead;
    ahead.serve (slot);
    slot.prepare (blockSize, rate);
    ahead.start();

    std::atomic<bool> stop { false };
    std::atomic<int> badBlocks { 0 }, blocks { 0 }, checkedBlocks { 0 };

    // What is attached between two commands: 0 nothing, 1 a, 2 b; -1 while
    // a command runs.
    std::atomic<int> attached { 0 };

    std::thread audio ([&]
    {
        std::vector<float> block (blockSize);
        juce::Random random (7);
        juce::int64 frame = 0;

        const auto matches = [&] (const std::function<double (int, double)>& value, int length)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                const auto at = frame + i;
                const float want = at < length ? (float) value (0, (double) at) : 0.0f;

                if (block[(size_t) i] != want)
                    return false;
            }

            return true;
        };

        while (! stop.load())
        {
            // Plays on, and now and then jumps somewhere else.
            frame = random.nextInt (20) == 0 ? random.nextInt (frames) : frame + blockSize;

            if (frame >= frames)
                frame = 0;

            const int before = attached.load();
            slot.read (block.data(), blockSize, (double) frame / rate, rate);
            const int after = attached.load();
            ++blocks;

            const bool silent = std::all_of (block.begin(), block.end(), [] (float s) { return s == 0.0f; });
            const bool isA = matches (valueA, frames), isB = matches (valueB, frames / 2);

            // Each block is all one file's, at its place; and when no command
            // ran meanwhile, the file attached.
            if (! (silent || isA || isB))
                ++badBlocks;
            else if (before == after && before >= 0)
            {
                ++checkedBlocks;

                if ((before == 0 && ! silent) || (before == 1 && ! isA) || (before == 2 && ! isB))
                    ++badBlocks;
            }

            // A few times faster than real time: the ring keeps up, mostly.
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });

    for (int i = 0; i < 150; ++i)
    {
        attached = -1;
        ASSERT_TRUE (slot.attach (i % 2 == 0 ? a : b, formats, 0)) << slot.refusalReason;
        attached = i % 2 == 0 ? 1 : 2;

        // Now and then only once the ring is well ahead of the play head.
        if (i % 3 == 0)
            waitUntilAhead (slot, 4096);

        std::this_thread::sleep_for (std::chrono::milliseconds (i % 4));

        if (i % 5 == 0)
        {
            attached = -1;
            slot.clear();
            attached = 0;
        }
    }

    stop = true;
    audio.join();
    EXPECT_GT (checkedBlocks.load(), 0);
    EXPECT_EQ (badBlocks.load(), 0) << "of " << blocks.load() << " blocks";
}

/*  A locate, backward or forward, and a play head that ran on past what a
    ring holds while its thread was held up: the slot never reads its file
    for the new place on the audio thread. cue() points the ring there and
    says "not yet" until the ring's thread has decoded it; from then on the
    blocks come from the ring, the same samples as a slot without
    read-ahead plays. */
TEST_F (FileReadAheadTest, ALocateIsServedByTheReadAheadThreadNeverByTheAudioThread)
{
    constexpr double fileRate = 48000.0;
    constexpr int blockSize = 256;
    const auto file = musicWav (fileRate, 2, 8);

    // Where the play head jumps to, and how many blocks the ring's thread is
    // held up meanwhile (the play head runs on: more than a ring holds for
    // one of them); some jumps land a little after the last one, where
    // that one's ring has been played from already.
    struct Locate { double seconds; int blocksHeldUp; };
    const Locate locates[] = { { 2.5, 0 }, { 2.55, 0 }, { 0.3, 3 }, { 6.0, 1 }, { 4.0, 150 }, { 1.0, 0 }, { 1.05, 0 } };

    for (const double outputRate : { fileRate, 44100.0 })
    {
        ChannelFileSlot slot, expected;
        FileReadAhead ahead;
        ASSERT_NO_FATAL_FAILURE (attachServedAndPlain (ahead, slot, expected, file, counting, 1, blockSize, outputRate));

        std::vector<float> got (blockSize), want (blockSize);
        double seconds = 0.0;
        int readsInBlocks = 0;   // the file's reads made by the slot's read() (fillAll() reads on this thread too)

        const auto playBlock = [&]
        {
            const int before = readsOnThisThread;
            slot.read (got.data(), blockSize, seconds, outputRate);
            readsInBlocks += readsOnThisThread - before;
            expected.read (want.data(), blockSize, seconds, outputRate);

            for (int i = 0; i < blockSize; ++i)
                ASSERT_EQ (got[(size_t) i], want[(size_t) i]) << "at " << seconds << " s, " << outputRate << " Hz, sample " << i;

            seconds += blockSize / outputRate;
        };

        ahead.fillAll();

        for (int b = 0; b < 20; ++b)
            playBlock();

        for (const auto& locate : locates)
        {
            readsInBlocks = 0;
            seconds = locate.seconds;
            int waited = 0;

            // The blocks the ring's thread is held up: silent, the play head runs on.
            for (; waited < locate.blocksHeldUp; ++waited, seconds += blockSize / outputRate)
                EXPECT_FALSE (slot.cue (blockSize, seconds, outputRate, waited * blockSize / outputRate)) << locate.seconds;

            // Then the thread gets its turns, one a block: one is enough
            // unless the play head ran past what the ring holds meanwhile.
            while (! slot.cue (blockSize, seconds, outputRate, waited * blockSize / outputRate))
            {
                ASSERT_LT (waited, locate.blocksHeldUp == 0 ? 2 : 400) << "the ring never got to " << locate.seconds << " s";
                ahead.fillAll();
                seconds += blockSize / outputRate;
                ++waited;
            }

            for (int b = 0; b < 40; ++b)
                playBlock();

            EXPECT_EQ (readsInBlocks, 0) << "after the locate to " << locate.seconds << " s at " << outputRate << " Hz";
        }
    }
}

/*  A locate comes in once its ring is as full as the ring's thread keeps
    it, not as soon as it holds the first blocks: the first blocks at the
    new place then never play beside that thread refilling every ring. A
    wait that grows long (a slow disk or share) comes in on the first
    blocks' lead as before. */
TEST_F (FileReadAheadTest, ALocateComesInOnceItsRingIsFullUnlessTheWaitGrowsLong)
{
    constexpr double fileRate = 48000.0;
    constexpr int blockSize = 256;
    const auto file = musicWav (fileRate, 2, 8);

    for (const double outputRate : { fileRate, 44100.0 })
    {
        ChannelFileSlot slot, expected;
        FileReadAhead ahead;
        ASSERT_NO_FATAL_FAILURE (attachServedAndPlain (ahead, slot, expected, file, counting, 1, blockSize, outputRate));
        ahead.fillAll();

        for (const double seconds : { 3.0, 6.5 })
        {
            ASSERT_FALSE (slot.cue (blockSize, seconds, outputRate)) << seconds;

            // The thread's first turn at the new place: the block and a lead.
            slot.decodeAhead (4096);
            EXPECT_FALSE (slot.cue (blockSize, seconds, outputRate)) << "in while the thread still fills the ring, at " << seconds;
            EXPECT_TRUE (slot.cue (blockSize, seconds, outputRate, 0.1)) << "after a tenth of a second the lead is enough";
        }

        // A ring its thread has filled comes in at once, and plays from the ring.
        ASSERT_FALSE (slot.cue (blockSize, 1.0, outputRate));
        ahead.fillAll();
        EXPECT_TRUE (slot.cue (blockSize, 1.0, outputRate));

        std::vector<float> got (blockSize), want (blockSize);
        const int before = readsOnThisThread;

        for (int b = 0; b < 20; ++b)
        {
            const double seconds = 1.0 + b * blockSize / outputRate;
            slot.read (got.data(), blockSize, seconds, outputRate, ChannelFileSlot::Reading::realTime);
            expected.read (want.data(), blockSize, seconds, outputRate);
            ASSERT_EQ (got, want) << "block " << b << " at " << outputRate << " Hz";
        }

        EXPECT_EQ (readsOnThisThread, before) << outputRate << " Hz";
    }
}

/*  A stretch the read-ahead's reader cannot read (damage a decoder stops
    at): playback reads that stretch itself, and after it the ring takes
    the file up again, so that the audio thread goes back to copying. */
TEST_F (FileReadAheadTest, TheRingTakesTheFileUpAgainAfterAStretchItCouldNotRead)
{
    // Counts its reads, and fails every read that touches frames 96000 to 100000.
    juce::AudioFormatManager failing;
    failing.registerFormat (new CountingWavFormat ([] (juce::int64 start, int numSamples)
                                                   { return ! (start + numSamples <= 96000 || start >= 100000); }),
                            true);

    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    const auto file = musicWav (rate, 1, 6);

    ChannelFileSlot slot;
    FileReadAhead ahead;
    ahead.serve (slot);
    slot.prepare (blockSize, rate);
    ASSERT_TRUE (slot.attach (file, failing, 0)) << slot.refusalReason;

    std::vector<float> block (blockSize);
    int readsAfterTheStretch = 0;

    // Five seconds, the ring's thread given a turn before every block.
    for (int b = 0; b < 5 * 48000 / blockSize; ++b)
    {
        ahead.fillAll();
        const int before = readsOnThisThread;
        const juce::int64 frame = (juce::int64) b * blockSize;
        slot.read (block.data(), blockSize, (double) frame / rate, rate);

        // A ring's length after the stretch, the ring serves again.
        if (frame >= 100000 + 48000)
            readsAfterTheStretch += readsOnThisThread - before;
    }

    EXPECT_EQ (readsAfterTheStretch, 0);
}

/*  MPEG-1 files damaged in the ways whose last bits after the damage depend
    on where the decoder last started: frame headers made invalid (frames
    lost from the chain), side information scrambled (frames the library
    drops without synthesis), and random bytes after the last frame. Played
    through, with locates before and right after the damage, each gives the
    same bits with the read-ahead thread running, starved (it gets a turn
    only now and then) and stopped: the samples never depend on which reader
    decoded a stretch. */
TEST_F (FileReadAheadTest, ADamagedMpeg1FilePlaysTheSameBitsWithTheReadAheadRunningStarvedAndStopped)
{
    constexpr int blockSize = 256;
    const auto clean = load (musicMp3());
    auto cleanReader = freshMp3Reader (musicMp3());
    ASSERT_TRUE (cleanReader != nullptr);

    // Where each frame of the clean file starts (MPEG-1 layer III at 44.1 kHz).
    std::vector<size_t> frameStarts;

    for (size_t at = 0; at + 4 <= clean.getSize();)
    {
        static constexpr int kbps[] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 };
        const auto* b = static_cast<const juce::uint8*> (clean.getData()) + at;
        const int bitrate = kbps[b[2] >> 4];

        if (b[0] != 0xff || (b[1] & 0xe0) != 0xe0 || bitrate == 0)
            break;

        frameStarts.push_back (at);
        at += (size_t) (144000 * bitrate / 44100 + ((b[2] >> 1) & 1));
    }

    ASSERT_GT (frameStarts.size(), (size_t) 80);

    const auto damaged = [&] (const char* name, const std::function<void (juce::MemoryBlock&)>& damage)
    {
        auto data = clean;
        damage (data);
        const auto file = folder.getChildFile (name);
        save (file, data);
        return file;
    };

    juce::Random random (99);
    const juce::File files[] = {
        damaged ("invalid headers.mp3", [&] (juce::MemoryBlock& data)
        {
            for (const int frame : { 40, 41, 62 })
                data[frameStarts[(size_t) frame] + 1] = 0;
        }),
        damaged ("scrambled side information.mp3", [&] (juce::MemoryBlock& data)
        {
            for (int frame = 40; frame < 46; ++frame)
                for (size_t i = 4; i < 36; ++i)
                    data[frameStarts[(size_t) frame] + i] = (char) random.nextInt (256);
        }),
        damaged ("garbage after the frames.mp3", [&] (juce::MemoryBlock& data)
        {
            juce::MemoryBlock garbage (4 * data.getSize());

            for (size_t i = 0; i < garbage.getSize(); ++i)
                garbage[i] = (char) random.nextInt (256);

            data.append (garbage.getData(), garbage.getSize());
        }),
    };

    // Frames 40 to 46 are damaged: locates onto them, right after them and
    // before them, as a loop and a user do.
    const double frameSeconds = 1152.0 / 44100.0;
    struct Stretch { double seconds; int blocks; };
    const Stretch stretches[] = { { 0.0, 240 }, { 44 * frameSeconds, 30 }, { 47 * frameSeconds, 40 },
                                  { 30 * frameSeconds, 120 }, { 48.5 * frameSeconds, 60 }, { 0.5, 200 } };

    enum class Thread { running, starved, stopped };

    for (const auto& file : files)
    {
        for (const double outputRate : { 44100.0, 48000.0 })
        {
            std::vector<float> played[3];

            for (const auto mode : { Thread::running, Thread::starved, Thread::stopped })
            {
                ChannelFileSlot slot;
                FileReadAhead ahead;
                ahead.serve (slot);
                slot.prepare (blockSize, outputRate);
                ASSERT_TRUE (slot.attach (file, formats, -1)) << file.getFileName() << ": " << slot.refusalReason;

                if (mode == Thread::running)
                    ahead.start();

                std::vector<float> block (blockSize);
                int count = 0;

                for (const auto& stretch : stretches)
                {
                    for (int b = 0; b < stretch.blocks; ++b, ++count)
                    {
                        if (mode == Thread::starved && count % 90 == 0)
                            ahead.fillAll();

                        slot.read (block.data(), blockSize, stretch.seconds + b * blockSize / outputRate, outputRate);
                        played[(int) mode].insert (played[(int) mode].end(), block.begin(), block.end());

                        if (mode == Thread::running && b % 10 == 0)
                            std::this_thread::sleep_for (std::chrono::milliseconds (1));
                    }
                }
            }

            for (const auto mode : { Thread::running, Thread::starved })
            {
                const auto& got = played[(int) mode];
                const auto& want = played[(int) Thread::stopped];
                ASSERT_EQ (got.size(), want.size());
                const auto firstDifference = std::mismatch (got.begin(), got.end(), want.begin()).first - got.begin();

                EXPECT_EQ (firstDifference, (std::ptrdiff_t) got.size())
                    << file.getFileName() << " at " << outputRate << " Hz, thread " << (mode == Thread::running ? "running" : "starved")
                    << ": block " << firstDifference / blockSize << " of the stopped thread's";
            }
        }
    }
}

/*  Live playback after a locate, past what the ring holds, its thread held
    up after one turn: the slot never reads its file, the blocks the ring
    does not hold are silent, and once the thread gets its turns again the
    slot comes back in at the play head, fading in over one block, then
    sample for sample the straight decode again; at the file's rate and
    resampled. */
TEST_F (FileReadAheadTest, ALiveReadPastTheRingIsSilentAndNeverReadsTheFile)
{
    constexpr double fileRate = 48000.0;
    constexpr int blockSize = 256;
    const auto file = musicWav (fileRate, 2, 4);

    for (const double outputRate : { fileRate, 44100.0 })
    {
        ChannelFileSlot slot, expected;
        FileReadAhead ahead;
        ASSERT_NO_FATAL_FAILURE (attachServedAndPlain (ahead, slot, expected, file, counting, 0, blockSize, outputRate));

        // The locate: the ring's thread gets one turn at the new place.
        double seconds = 1.0;
        ASSERT_FALSE (slot.cue (blockSize, seconds, outputRate));
        slot.decodeAhead (4096);

        std::vector<float> got (blockSize), want (blockSize);
        int readsInBlocks = 0;
        int silentBlocks = 0;

        const auto playBlock = [&]
        {
            const int before = readsOnThisThread;
            slot.read (got.data(), blockSize, seconds, outputRate, ChannelFileSlot::Reading::live);
            readsInBlocks += readsOnThisThread - before;
            expected.read (want.data(), blockSize, seconds, outputRate);
            seconds += blockSize / outputRate;
        };

        const auto isSilent = [&] { return std::all_of (got.begin(), got.end(), [] (float s) { return s == 0.0f; }); };

        // Half a second: what the ring holds plays as the straight decode;
        // past it the slot is silent.
        for (int b = 0; b < (int) (outputRate / blockSize / 2); ++b)
        {
            playBlock();

            if (isSilent())
            {
                ++silentBlocks;
            }
            else
            {
                ASSERT_EQ (silentBlocks, 0) << "block " << b << ": played on after running dry";
                ASSERT_EQ (got, want) << "block " << b << " at " << outputRate << " Hz";
            }
        }

        EXPECT_GT (silentBlocks, 0) << outputRate;
        EXPECT_EQ (readsInBlocks, 0) << outputRate;

        // The thread gets its turns again: the slot comes back in.
        {
            SCOPED_TRACE (juce::String (outputRate) + " Hz");
            ASSERT_NO_FATAL_FAILURE (expectComesBackWithAFade (slot, playBlock, got, want));
        }

        EXPECT_EQ (readsInBlocks, 0) << outputRate;
    }
}

/*  Steady playback whose ring runs dry (its thread held up after the ring
    was full): blocks read in real time never read the file, are silent
    where the ring does not hold them, and once the thread gets its turns
    again the slot comes back in at the play head, fading in over one
    block, then sample for sample the straight decode. Blocks read live but
    faster than they play (no deadline) read past the ring and play on,
    each the straight decode. At the file's rate and resampled. */
TEST_F (FileReadAheadTest, ARealTimeReadWhoseRingRunsDryInSteadyPlaybackIsSilentAndNeverReadsTheFile)
{
    constexpr double fileRate = 48000.0;
    constexpr int blockSize = 256;
    const auto file = musicWav (fileRate, 2, 4);

    for (const auto reading : { ChannelFileSlot::Reading::realTime, ChannelFileSlot::Reading::live })
    {
        const bool realTime = reading == ChannelFileSlot::Reading::realTime;

        for (const double outputRate : { fileRate, 44100.0 })
        {
            SCOPED_TRACE (juce::String (realTime ? "real time" : "live") + " at " + juce::String (outputRate) + " Hz");
            ChannelFileSlot slot, expected;
            FileReadAhead ahead;
            ASSERT_NO_FATAL_FAILURE (attachServedAndPlain (ahead, slot, expected, file, counting, 0, blockSize, outputRate));

            double seconds = 0.0;
            std::vector<float> got (blockSize), want (blockSize);
            int readsInBlocks = 0;

            const auto playBlock = [&]
            {
                const int before = readsOnThisThread;
                slot.read (got.data(), blockSize, seconds, outputRate, reading);
                readsInBlocks += readsOnThisThread - before;
                expected.read (want.data(), blockSize, seconds, outputRate);
                seconds += blockSize / outputRate;
            };

            const auto isSilent = [&] { return std::all_of (got.begin(), got.end(), [] (float s) { return s == 0.0f; }); };

            // A second of steady playback from a ring its thread keeps full.
            for (int b = 0; b < (int) (outputRate / blockSize); ++b)
            {
                slot.decodeAhead (4096);
                playBlock();
                ASSERT_EQ (got, want) << "block " << b;
            }

            ASSERT_EQ (readsInBlocks, 0);

            // The thread is held up: the ring runs dry within half a second.
            int silentBlocks = 0;

            for (int b = 0; b < (int) (outputRate / blockSize); ++b)
            {
                playBlock();

                if (isSilent())
                {
                    ++silentBlocks;
                    continue;
                }

                ASSERT_EQ (silentBlocks, 0) << "block " << b << ": played on after running dry";
                ASSERT_EQ (got, want) << "block " << b;
            }

            if (! realTime)
            {
                EXPECT_EQ (silentBlocks, 0);
                EXPECT_GT (readsInBlocks, 0);
                continue;
            }

            EXPECT_GT (silentBlocks, 0);
            EXPECT_EQ (readsInBlocks, 0);

            // The thread gets its turns again: the slot comes back in.
            ASSERT_NO_FATAL_FAILURE (expectComesBackWithAFade (slot, playBlock, got, want));
            EXPECT_EQ (readsInBlocks, 0);
        }
    }
}

namespace
{
    /** A hundred seconds of MPEG-2 (the fixture, again and again): far
        more than the read-ahead keeps of it. */
    juce::MemoryBlock longMpeg2()
    {
        juce::MemoryBlock once, many;
        EXPECT_TRUE (mpeg2Mp3().loadFileAsData (once));

        for (int i = 0; i < 40; ++i)
            many.append (once.getData(), once.getSize());

        return many;
    }
}

/*  An MP3 file kept off the ring (MPEG-2, as layer I and II files and damaged
    ones are), whose frames the audio thread decodes itself, on a disk whose
    every read takes 20 ms: on a device the audio thread still never reads
    the disk. The read-ahead fetches the file's bytes ahead of the decoder,
    at every new place too, and the blocks are those of the straight decode. */
TEST_F (FileReadAheadTest, AnMp3FileKeptOffTheRingOnASlowDiskIsNeverReadByTheAudioThread)
{
    constexpr int blockSize = 256;
    constexpr double outputRate = 44100.0;

    const auto many = longMpeg2();
    const auto slowFolder = TestEnvironment::freshFolder ("slow-disk");
    const auto file = slowFolder.getChildFile ("long-mpeg2.mp3");
    const auto copy = folder.getChildFile ("long-mpeg2.mp3");
    save (file, many);
    save (copy, many);

    ChannelFileSlot slot, plain;
    FileReadAhead ahead;
    ASSERT_NO_FATAL_FAILURE (attachWhole (slot, file, blockSize, outputRate, &ahead));
    ASSERT_NO_FATAL_FAILURE (attachWhole (plain, copy, blockSize, outputRate));

    SlowFolder slowDisk (slowFolder);
    slowDisk.delayReads (20);
    ahead.start();

    std::vector<float> got (blockSize), want (blockSize);
    juce::int64 readsInBlocks = 0;

    // Played from the start, then from places far apart in the file.
    for (const double from : { 0.0, 30.0, 31.0, 80.0, 12.0 })
    {
        for (int b = 0; b < 60; ++b)
        {
            const double seconds = from + b * blockSize / outputRate;

            // A device's blocks come at their time: this one's once the bytes are there.
            ASSERT_TRUE (Polling::waitUntil ([&]
            {
                return slot.cue (blockSize, seconds, outputRate, 0.0, ChannelFileSlot::Reading::realTime);
            }, std::chrono::seconds (20))) << "the bytes at " << seconds << " s never came";

            const auto readsBefore = OutsideFile::systemReadsOnThisThread();
            slot.read (got.data(), blockSize, seconds, outputRate, ChannelFileSlot::Reading::realTime);
            readsInBlocks += OutsideFile::systemReadsOnThisThread() - readsBefore;

            plain.read (want.data(), blockSize, seconds, outputRate);
            ASSERT_EQ (got, want) << "at " << seconds << " s";
        }
    }

    EXPECT_EQ (readsInBlocks, 0) << "the audio thread read the disk";
}

/*  The same MPEG-2 file when its read-ahead stalls (a share that hangs):
    a block read at a place whose bytes the window does not hold plays
    silence at once, and the thread that reads it, the audio thread, reads
    nothing from the disk, neither at a place never cued nor at one whose
    cue the stalled read-ahead cannot answer. */
TEST_F (FileReadAheadTest, AnMp3FileKeptOffTheRingIsSilentWhereItsBytesHaveNotArrivedAndTheAudioThreadReadsNothing)
{
    constexpr int blockSize = 256;
    constexpr double outputRate = 44100.0;

    const auto many = longMpeg2();
    const auto shareFolder = TestEnvironment::freshFolder ("stalled-share-mp3");
    const auto file = shareFolder.getChildFile ("long-mpeg2.mp3");
    save (file, many);

    ChannelFileSlot slot;
    FileReadAhead ahead;
    ASSERT_NO_FATAL_FAILURE (attachWhole (slot, file, blockSize, outputRate, &ahead));
    ahead.start();

    // It plays from the start once its bytes are there.
    std::vector<float> got (blockSize);
    ASSERT_TRUE (Polling::waitUntil ([&] { return slot.cue (blockSize, 0.0, outputRate, 0.0, ChannelFileSlot::Reading::realTime); },
                                     std::chrono::seconds (20)));
    slot.read (got.data(), blockSize, 0.0, outputRate, ChannelFileSlot::Reading::realTime);

    const SlowFolder share (shareFolder);
    share.stall();

    struct Row { const char* name; double seconds; bool cuedFirst; };

    for (const auto& row : { Row { "a place never cued", 50.0, false }, Row { "a place cued, its bytes not come", 70.0, true } })
    {
        SCOPED_TRACE (row.name);
        juce::int64 readsOnTheThread = -1;
        std::fill (got.begin(), got.end(), 1.0f);

        const bool answered = share.finishesWhileStalled ([&]
        {
            const auto readsBefore = OutsideFile::systemReadsOnThisThread();

            if (row.cuedFirst)
            {
                EXPECT_FALSE (slot.cue (blockSize, row.seconds, outputRate, 0.0, ChannelFileSlot::Reading::realTime));
            }

            slot.read (got.data(), blockSize, row.seconds, outputRate, ChannelFileSlot::Reading::realTime);
            readsOnTheThread = OutsideFile::systemReadsOnThisThread() - readsBefore;
        });

        EXPECT_TRUE (answered) << "the block waited for the stalled share";
        EXPECT_EQ (readsOnTheThread, 0) << "the audio thread read the file";
        EXPECT_TRUE (std::all_of (got.begin(), got.end(), [] (float x) { return x == 0.0f; })) << "played what it had not read";
        share.stall();
    }

    // Played on block after block from a place whose bytes had come, past
    // the last of them, as a device plays.
    {
        SCOPED_TRACE ("played on past the bytes that came");
        juce::int64 readsOnTheThread = -1;
        bool wentSilent = false;

        const bool answered = share.finishesWhileStalled ([&]
        {
            const auto readsBefore = OutsideFile::systemReadsOnThisThread();

            for (int b = 1; b < 40000 && ! wentSilent; ++b)
            {
                const double seconds = b * blockSize / outputRate;
                slot.read (got.data(), blockSize, seconds, outputRate, ChannelFileSlot::Reading::realTime);
                wentSilent = std::all_of (got.begin(), got.end(), [] (float x) { return x == 0.0f; });
            }

            readsOnTheThread = OutsideFile::systemReadsOnThisThread() - readsBefore;
        });

        EXPECT_TRUE (answered) << "a block waited for the stalled share";
        EXPECT_EQ (readsOnTheThread, 0) << "the audio thread read the file";
        EXPECT_TRUE (wentSilent);
    }

    share.release();
}

/*  An MP3 file kept off the ring that another program writes again, into
    the same file, while it is attached (an export to the same name): its
    frames are no longer where the scan found them, so its decoder asks for
    bytes the window was never asked to fetch. Played on from the start for
    a minute, the audio thread still reads nothing from the disk. */
TEST_F (FileReadAheadTest, AnMp3FileWrittenAgainInPlaceWhileAttachedIsNeverReadByTheAudioThread)
{
    constexpr int blockSize = 256;
    constexpr double outputRate = 44100.0;

    const auto file = folder.getChildFile ("long-mpeg2.mp3");
    save (file, longMpeg2());

    ChannelFileSlot slot;
    FileReadAhead ahead;
    ASSERT_NO_FATAL_FAILURE (attachWhole (slot, file, blockSize, outputRate, &ahead));

    // Written again in place, not replaced by another file: the same
    // frames, each followed by 500 bytes of zeros the decoder passes over,
    // so that every frame it meets stands further into the file than the
    // scan found it, and the bytes it reads run past those the window holds.
    {
        juce::MemoryBlock once;
        ASSERT_TRUE (mpeg2Mp3().loadFileAsData (once));
        juce::MemoryInputStream in (once, false);
        const auto scan = Mp3FrameScan::scanNow (in);
        ASSERT_NE (scan, nullptr);
        juce::MemoryBlock spread;
        const std::vector<char> zeros (500, 0);

        for (juce::int64 f = 0; f < scan->framesKnown(); ++f)
        {
            const auto start = scan->frameOffset (f);
            const auto end = f + 1 < scan->framesKnown() ? scan->frameOffset (f + 1) : scan->audioEnd();

            spread.append (static_cast<const char*> (once.getData()) + start, (size_t) (end - start));
            spread.append (zeros.data(), zeros.size());
        }

        std::ofstream out (file.getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);

        for (int i = 0; i < 40; ++i)
            out.write (static_cast<const char*> (spread.getData()), (std::streamsize) spread.getSize());

        ASSERT_TRUE (out.good());
    }

    ahead.start();
    ASSERT_TRUE (Polling::waitUntil ([&] { return slot.cue (blockSize, 0.0, outputRate, 0.0, ChannelFileSlot::Reading::realTime); },
                                     std::chrono::seconds (20)));

    std::vector<float> got (blockSize);
    const auto readsBefore = OutsideFile::systemReadsOnThisThread();

    // A minute of playback: the decoder goes on well past the bytes the
    // window was asked for.
    for (int b = 0; b < (int) (60 * outputRate / blockSize); ++b)
        slot.read (got.data(), blockSize, b * blockSize / outputRate, outputRate, ChannelFileSlot::Reading::realTime);

    EXPECT_EQ (OutsideFile::systemReadsOnThisThread() - readsBefore, 0) << "the audio thread read the file";
}
