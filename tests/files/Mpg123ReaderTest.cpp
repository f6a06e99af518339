#include "files/AudioFileOpening.h"
#include "files/Mpg123Reader.h"
#include "support/AudioFileFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>

/*  The console's MP3 decoder: wherever a read starts, its samples are those
    of the stream decoded straight through from its start, and they sit
    where JUCE's MP3 reader put them (sessions made with it stay aligned).
*/

using namespace AudioFileFixtures;

namespace
{
    juce::AudioBuffer<float> decodeStraight (juce::AudioFormatReader& reader, int extraSamples = 0)
    {
        const int length = (int) reader.lengthInSamples + extraSamples;
        juce::AudioBuffer<float> decoded ((int) reader.numChannels, length);

        for (int done = 0; done < length; done += 1000)
            reader.read (&decoded, done, juce::jmin (1000, length - done), done, true, true);

        return decoded;
    }

    /** Reads at seeded random places (backward and forward, long and short
        reads, some on frame boundaries) and returns the largest difference
        from the straight decode. */
    float farthestAfterJumps (juce::AudioFormatReader& reader, const juce::AudioBuffer<float>& straight, int frameSamples)
    {
        juce::Random random (1234);
        const int length = straight.getNumSamples();
        juce::AudioBuffer<float> block (straight.getNumChannels(), 3000);
        float farthest = 0.0f;

        for (int jump = 0; jump < 600; ++jump)
        {
            int start = random.nextInt (length);

            if (jump % 5 == 0)
                start = start / frameSamples * frameSamples;

            const int count = juce::jmin (1 + random.nextInt (3000), length - start);
            reader.read (&block, 0, count, start, true, true);

            for (int ch = 0; ch < straight.getNumChannels(); ++ch)
                for (int i = 0; i < count; ++i)
                    farthest = juce::jmax (farthest, std::abs (block.getSample (ch, i) - straight.getSample (ch, start + i)));
        }

        return farthest;
    }
}

TEST (Mpg123ReaderTest, EveryReadEqualsTheStraightDecodeWhereverItStarts)
{
    // CBR with and without an Info tag, VBR, joint stereo, mono; 32 and
    // 44.1 kHz. MPEG-2 files (576 samples a frame) are in place after a jump
    // and, apart from the odd restart frame, bit for bit: the library keeps
    // a phase there that a restart cannot always reproduce.
    const struct { juce::File file; float tolerance; } cases[] = {
        { musicMp3(), 0.0f }, { toneMp3(), 0.0f }, { vbrMp3(), 0.0f }, { jointMp3(), 0.0f }, { monoMp3(), 0.0f },
        { mpeg2Mp3(), 1.0e-6f },
    };

    for (const auto& c : cases)
    {
        auto straightReader = freshMp3Reader (c.file);
        auto jumping = freshMp3Reader (c.file);
        ASSERT_TRUE (straightReader != nullptr && jumping != nullptr) << c.file.getFileName();

        auto* mpg = dynamic_cast<Mpg123Reader*> (jumping.get());
        ASSERT_NE (mpg, nullptr);

        const auto straight = decodeStraight (*straightReader);
        EXPECT_LE (farthestAfterJumps (*jumping, straight, mpg->samplesPerFrame()), c.tolerance) << c.file.getFileName();
    }
}

TEST (Mpg123ReaderTest, SamplesSitWhereJuceReaderPutThemAndTheLengthIsTheSame)
{
    // Every frame whole (encoder delay and padding kept), the Info tag frame
    // silent and not counted. The two decoders differ in the last bits, and
    // more around transients (short blocks), so the place is found by the
    // largest cross-correlation.
    for (const auto& file : { musicMp3(), toneMp3(), vbrMp3(), jointMp3(), monoMp3() })
    {
        juce::MP3AudioFormat mp3;
        std::unique_ptr<juce::AudioFormatReader> juceReader (mp3.createReaderFor (new juce::FileInputStream (file), true));
        auto ours = freshMp3Reader (file);
        ASSERT_TRUE (juceReader != nullptr && ours != nullptr) << file.getFileName();

        EXPECT_EQ (ours->lengthInSamples, juceReader->lengthInSamples) << file.getFileName();
        EXPECT_EQ (ours->numChannels, juceReader->numChannels) << file.getFileName();
        EXPECT_EQ (ours->sampleRate, juceReader->sampleRate) << file.getFileName();

        const auto a = decodeStraight (*juceReader), b = decodeStraight (*ours);
        const int length = a.getNumSamples();
        int bestLag = 9999;
        double best = -1.0;

        for (int lag = -1200; lag <= 1200; ++lag)
        {
            double sum = 0.0;

            for (int i = 2000; i < length - 2000; i += 7)
                sum += (double) a.getSample (0, i) * (double) b.getSample (0, i + lag);

            if (sum > best)
            {
                best = sum;
                bestLag = lag;
            }
        }

        // The tone fixture repeats every 800 samples: lag 0 is the right one
        // only as long as the samples also match there.
        EXPECT_EQ (bestLag % 800, 0) << file.getFileName();

        int closeSamples = 0;

        for (int i = 0; i < length; ++i)
            closeSamples += std::abs (a.getSample (0, i) - b.getSample (0, i)) <= 1.0e-4f ? 1 : 0;

        EXPECT_GT (closeSamples, length * 9 / 10) << file.getFileName();
    }
}

TEST (Mpg123ReaderTest, AnMpeg2FileLastsAsLongAsItsFrames)
{
    // 576 samples a frame: JUCE's reader counted 1152 and played twice the
    // file's length.
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto opened = openAudioFile (mpeg2Mp3(), formats);
    ASSERT_TRUE (opened.ok()) << opened.refusal;

    EXPECT_EQ (opened.reader->sampleRate, 22050.0);
    EXPECT_EQ (opened.reader->lengthInSamples % 576, 0);

    // Two and a half seconds of music, the encoder's delay and padding in.
    EXPECT_NEAR ((double) opened.reader->lengthInSamples / 22050.0, 2.5, 0.1);

    const auto decoded = decodeStraight (*opened.reader);
    EXPECT_GT (decoded.getMagnitude (0, decoded.getNumSamples() - 2 * 22050, 22050), 0.1f);
}

TEST (Mpg123ReaderTest, ADamagedFramePlaysOnAndReadsPastTheEndAreSilent)
{
    const auto folder = TestEnvironment::freshFolder ("mpg123-reader");
    auto data = load (musicMp3());
    const auto sound = decodeStraight (*freshMp3Reader (musicMp3()));

    // Garbage over the middle of the stream, header bytes included.
    for (size_t i = data.getSize() / 2; i < data.getSize() / 2 + 700; ++i)
        data[i] = (char) (i * 37);

    const auto damaged = folder.getChildFile ("damaged.mp3");
    save (damaged, data);

    auto reader = freshMp3Reader (damaged);
    ASSERT_TRUE (reader != nullptr);
    EXPECT_LE (reader->lengthInSamples, sound.getNumSamples());
    EXPECT_GE (reader->lengthInSamples, sound.getNumSamples() - 4 * 1152);

    // Read through, and 10000 samples past the end: those are silent.
    const auto straight = decodeStraight (*reader, 10000);
    const int length = (int) reader->lengthInSamples;
    EXPECT_EQ (straight.getMagnitude (0, length, 10000), 0.0f);
    EXPECT_GT (straight.getMagnitude (0, length - 20000, 20000), 0.1f);

    // Up to the damage the samples are the undamaged file's; after a jump
    // they are in place.
    for (int i = 0; i < 40 * 1152; ++i)
        ASSERT_EQ (straight.getSample (0, i), sound.getSample (0, i)) << "sample " << i;

    EXPECT_LE (farthestAfterJumps (*reader, straight, 1152), 1.0e-6f);

    juce::AudioBuffer<float> after (2, 100);
    EXPECT_FALSE (reader->read (&after, 0, 100, length + 5, true, true));
    EXPECT_EQ (after.getMagnitude (0, 0, 100), 0.0f);
}

TEST (Mpg123ReaderTest, NoMpegAudioGivesNoReader)
{
    juce::MemoryBlock garbage (200000);

    for (size_t i = 0; i < garbage.getSize(); ++i)
        garbage[i] = (char) ((i * 7919) >> 3);

    EXPECT_EQ (Mpg123Reader::open (new juce::MemoryInputStream (garbage, false)), nullptr);
    EXPECT_EQ (Mpg123Reader::open (new juce::MemoryInputStream (nullptr, 0, false)), nullptr);
}

/*  Random bytes after the last frame (a file cut and padded, a broken
    download) hold byte patterns that look like frame headers: they are no
    audio. The length is the frames', the samples are the clean file's bit
    for bit, and playing the file to its end and past it reads the stream
    about once, never searching the garbage again block after block. */
TEST (Mpg123ReaderTest, GarbageAfterTheFramesIsNoAudioAndIsNeverSearchedWhilePlaying)
{
    /** A stream over bytes in memory that counts the bytes read through it. */
    struct CountingStream final : public juce::MemoryInputStream
    {
        CountingStream (const juce::MemoryBlock& bytes, juce::int64& counter)
            : juce::MemoryInputStream (bytes, false), bytesRead (counter) {}

        int read (void* destBuffer, int maxBytesToRead) override
        {
            const int got = juce::MemoryInputStream::read (destBuffer, maxBytesToRead);
            bytesRead += got;
            return got;
        }

        juce::int64& bytesRead;
    };

    const auto clean = load (musicMp3());
    auto cleanReader = freshMp3Reader (musicMp3());
    ASSERT_TRUE (cleanReader != nullptr);
    const auto sound = decodeStraight (*cleanReader);

    for (const int seed : { 1, 2, 3, 4 })
    {
        // Garbage four times the file's size after its frames.
        auto data = clean;
        juce::Random random (seed);
        juce::MemoryBlock garbage (4 * clean.getSize());

        for (size_t i = 0; i < garbage.getSize(); ++i)
            garbage[i] = (char) random.nextInt (256);

        data.append (garbage.getData(), garbage.getSize());

        juce::int64 bytesRead = 0;
        std::unique_ptr<juce::AudioFormatReader> reader (Mpg123Reader::open (new CountingStream (data, bytesRead)));
        ASSERT_TRUE (reader != nullptr) << "seed " << seed;
        EXPECT_EQ (reader->lengthInSamples, cleanReader->lengthInSamples) << "seed " << seed;

        // Played block by block to its end and a second past it.
        bytesRead = 0;
        const int length = (int) reader->lengthInSamples;
        juce::AudioBuffer<float> block (2, 256);

        for (int start = 0; start < length + 44100; start += 256)
        {
            block.clear();
            reader->read (&block, 0, 256, start, true, true);

            for (int i = 0; i < 256; ++i)
            {
                const float want = start + i < sound.getNumSamples() ? sound.getSample (0, start + i) : 0.0f;
                ASSERT_EQ (block.getSample (0, i), want) << "seed " << seed << ", sample " << start + i;
            }
        }

        EXPECT_LT (bytesRead, (juce::int64) (2 * clean.getSize())) << "seed " << seed;
    }
}
