#include "files/ChannelFileSlot.h"
#include "files/CompressedFileCheck.h"
#include "support/AudioFileFixtures.h"
#include "support/Mp3ScanGate.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

/*  An MP3 file plays exactly from the first read after attach, however
    long it is, and leaves nothing behind when another file or none takes
    its slot.
*/

using namespace AudioFileFixtures;

namespace
{
    constexpr int blockSize = 512;

    /** Blocks of channel 1 of the file decoded straight through from its
        start by a fresh reader, at the given frames, without holding the
        whole decode. */
    std::map<juce::int64, std::vector<float>> straightBlocks (const juce::File& file, const std::vector<juce::int64>& frames)
    {
        auto reader = freshMp3Reader (file);
        std::map<juce::int64, std::vector<float>> blocks;

        if (reader == nullptr)
        {
            ADD_FAILURE() << "no reader for " << file.getFileName();
            return blocks;
        }

        constexpr int chunk = 1 << 16;
        juce::AudioBuffer<float> decoded (2, chunk);
        const auto last = *std::max_element (frames.begin(), frames.end()) + blockSize;

        for (const auto frame : frames)
            blocks[frame] = std::vector<float> (blockSize);

        // Forward only, chunk after chunk: a reader that jumps is not the
        // straight decode.
        for (juce::int64 at = 0; at < last && at < reader->lengthInSamples; at += chunk)
        {
            reader->read (&decoded, 0, chunk, at, true, true);

            for (auto& [frame, block] : blocks)
                for (juce::int64 i = juce::jmax (frame, at); i < juce::jmin (frame + blockSize, at + chunk); ++i)
                    block[(size_t) (i - frame)] = decoded.getSample (1, (int) (i - at));
        }

        return blocks;
    }

    std::vector<float> readAt (ChannelFileSlot& slot, juce::int64 frame)
    {
        std::vector<float> out (blockSize, 99.0f);
        slot.read (out.data(), blockSize, (double) frame / slot.sampleRate, slot.sampleRate);
        return out;
    }

    bool silent (const std::vector<float>& block)
    {
        return std::all_of (block.begin(), block.end(), [] (float s) { return s == 0.0f; });
    }

    juce::File constantWav (const juce::File& file, float value)
    {
        juce::WavAudioFormat wav;
        return writeAudioFile (wav, file, 44100.0, 1, 2 * 44100, 32, [value] (int, double) { return value; });
    }
}

class ChannelFileMp3Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        formats.registerBasicFormats();
        folder = TestEnvironment::freshFolder ("channel-file-mp3");
    }

    /** Minutes of MP3; checked already, as
        the load button has its files checked before it attaches them. */
    juce::File longMp3 (int minutes)
    {
        const auto file = folder.getChildFile (juce::String (minutes) + " minutes.mp3");

        if (! file.existsAsFile())
        {
            writeLongMp3 (file, minutes * 60);
            EXPECT_TRUE (CompressedFileVerifier::instance().verify (file).ok);
        }

        return file;
    }

    juce::AudioFormatManager formats;
    juce::File folder;
};

//==============================================================================
TEST_F (ChannelFileMp3Test, ALongMp3PlaysExactlyFromTheFirstBlockAfterAttach)
{
    const auto file = longMp3 (20);
    constexpr juce::int64 rate = 32000;   // the tone fixture's
    const juce::int64 middle = 600 * rate + 123, nearEnd = 1140 * rate;
    const auto straight = straightBlocks (file, { 0, middle, nearEnd });

    ChannelFileSlot slot;
    slot.sourceChannel = 1;
    slot.prepare (blockSize, (double) rate);

    ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason;

    // Known at once: what the strip needs.
    EXPECT_TRUE (slot.isLoaded());
    EXPECT_EQ (slot.numChannels, 2);
    EXPECT_EQ (slot.sampleRate, (double) rate);

    // Nothing is left to do: the first block plays the file.
    EXPECT_EQ (readAt (slot, 0), straight.at (0));

    // The whole length once the frames are found.
    slot.waitForWholeLength();
    EXPECT_NEAR ((double) slot.lengthInSamples, 1200.0 * rate, 0.05 * 1200.0 * rate);
    EXPECT_EQ (readAt (slot, nearEnd), straight.at (nearEnd));
    EXPECT_EQ (readAt (slot, middle), straight.at (middle));
}

TEST_F (ChannelFileMp3Test, AnAttachReturnsBeforeTheFramesOfALongMp3AreFoundAndPlaysEveryFrameOnceTheyAre)
{
    const auto file = longMp3 (4);
    constexpr juce::int64 rate = 32000;   // the tone fixture's
    const juce::int64 later = 200 * rate + 77;
    const auto straight = straightBlocks (file, { 0, 4096, later });
    const auto wholeLength = freshMp3Reader (file)->lengthInSamples;

    ChannelFileSlot slot;
    slot.sourceChannel = 1;
    slot.prepare (blockSize, (double) rate);
    slot.enableReadAhead();

    {
        // The scan stands still after half a megabyte (some 40 s of the 4
        // minutes) until the attach is done with.
        Mp3ScanGate gate (1 << 19, file.getSize() - 4096);
        ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason;

        EXPECT_TRUE (slot.isLengthPending());
        EXPECT_GT (slot.lengthInSamples, 0);
        EXPECT_LT (slot.lengthInSamples, wholeLength / 4);
        EXPECT_FALSE (slot.settleLength());

        // The start plays meanwhile, from the ring and from the slot's own
        // reader; a place the scan has not reached is silent, and costs no
        // wait (the scan is held: a read that waited would never return).
        while (slot.decodeAhead (4096)) {}
        EXPECT_EQ (readAt (slot, 0), straight.at (0));
        EXPECT_EQ (readAt (slot, 4096), straight.at (4096));
        EXPECT_TRUE (silent (readAt (slot, later)));
    }

    slot.waitForWholeLength();
    EXPECT_FALSE (slot.isLengthPending());
    EXPECT_EQ (slot.lengthInSamples, wholeLength);
    EXPECT_EQ (readAt (slot, later), straight.at (later));
    EXPECT_EQ (readAt (slot, 0), straight.at (0));
}

TEST_F (ChannelFileMp3Test, AReplacedOrClearedMp3LeavesNothingBehind)
{
    const auto quarterWav = constantWav (folder.getChildFile ("quarter.wav"), 0.25f);
    const auto music = musicMp3();
    const juce::int64 musicFrame = 2 * 44100 + 77;
    const auto musicStraight = straightBlocks (music, { musicFrame });

    // What takes the slot from the MP3, long or short, before any read:
    // a WAV file, another MP3, nothing.
    enum class Then { wav, mp3, clear, destroy };
    const struct { const char* name; bool shortFirst; Then then; } cases[] = {
        { "WAV after a long MP3",    false, Then::wav },
        { "WAV after a short MP3",    true, Then::wav },
        { "MP3 after a long MP3",    false, Then::mp3 },
        { "MP3 after a short MP3",    true, Then::mp3 },
        { "cleared after a long MP3", false, Then::clear },
        { "cleared after a short MP3", true, Then::clear },
        { "slot destroyed",          false, Then::destroy },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto slot = std::make_unique<ChannelFileSlot>();
        slot->sourceChannel = 1;
        slot->prepare (blockSize, 44100.0);
        ASSERT_TRUE (slot->attach (c.shortFirst ? toneMp3() : longMp3 (5), formats));

        switch (c.then)
        {
            case Then::wav:
                ASSERT_TRUE (slot->attach (quarterWav, formats));

                for (const juce::int64 frame : { 0, 44100 })
                    EXPECT_EQ (readAt (*slot, frame), std::vector<float> (blockSize, 0.25f)) << frame;

                EXPECT_EQ (slot->lengthInSamples, 2 * 44100);
                break;

            case Then::mp3:
                ASSERT_TRUE (slot->attach (music, formats));
                EXPECT_EQ (readAt (*slot, musicFrame), musicStraight.at (musicFrame));
                EXPECT_EQ (slot->path, music.getFullPathName());
                break;

            case Then::clear:
                slot->clear();
                EXPECT_FALSE (slot->isLoaded());
                EXPECT_TRUE (silent (readAt (*slot, 0)));
                ASSERT_TRUE (slot->attach (quarterWav, formats));
                EXPECT_EQ (readAt (*slot, 100), std::vector<float> (blockSize, 0.25f));
                break;

            case Then::destroy:
                slot.reset();
                break;
        }

        // Still so after a while: nothing arrives late.
        std::this_thread::sleep_for (std::chrono::milliseconds (30));

        if (c.then == Then::wav || c.then == Then::clear)
        {
            EXPECT_EQ (readAt (*slot, 200), std::vector<float> (blockSize, 0.25f));
        }
        else if (c.then == Then::mp3)
        {
            EXPECT_EQ (readAt (*slot, musicFrame), musicStraight.at (musicFrame));
        }
    }
}

TEST_F (ChannelFileMp3Test, Mp3FilesComeAndGoWhileTheAudioThreadReads)
{
    // Run under ThreadSanitizer too: readers are swapped under the reading
    // thread while files come and go.
    const auto wav = constantWav (folder.getChildFile ("quarter.wav"), 0.25f);
    const auto tone = toneMp3();

    ChannelFileSlot slot;
    slot.sourceChannel = 0;
    slot.prepare (256, 44100.0);

    std::atomic<bool> stop { false };
    std::atomic<int> badSamples { 0 }, audibleBlocks { 0 };

    std::thread audio ([&]
    {
        std::vector<float> block (256);
        double t = 0.0;

        while (! stop.load())
        {
            slot.read (block.data(), 256, t, 44100.0);
            t = t > 0.9 ? 0.0 : t + 256.0 / 44100.0;
            bool audible = false;

            // The tone peaks at 0.5; the WAV holds 0.25.
            for (const float sample : block)
            {
                if (! std::isfinite (sample) || std::abs (sample) > 0.6f)
                    ++badSamples;

                audible = audible || sample != 0.0f;
            }

            audibleBlocks += audible ? 1 : 0;
        }
    });

    for (int i = 0; i < 40; ++i)
    {
        EXPECT_TRUE (slot.attach (tone, formats));

        if (i % 4 == 0)
        {
            // Played before the next one.
            const int before = audibleBlocks.load();

            while (audibleBlocks.load() < before + 3)
                std::this_thread::yield();
        }

        if (i % 3 == 0)
        {
            slot.clear();
        }
        else if (i % 5 == 0)
        {
            EXPECT_TRUE (slot.attach (wav, formats));
        }
    }

    stop = true;
    audio.join();
    EXPECT_EQ (badSamples.load(), 0);
}
