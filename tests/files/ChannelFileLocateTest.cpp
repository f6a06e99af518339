#include "files/ChannelFileSlot.h"
#include "support/AudioFileFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <vector>

using namespace AudioFileFixtures;

namespace
{
    /** The file decoded straight through from its start by a fresh reader
        of its format, forward only, written as a 32-bit float WAV: the
        samples a player of the file must give wherever it starts. */
    juce::File straightDecode (juce::AudioFormatManager& formats, const juce::File& file, const juce::File& wav)
    {
        auto reader = file.hasFileExtension ("mp3") ? freshMp3Reader (file)
                                                    : std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (file));

        if (reader == nullptr)
        {
            ADD_FAILURE() << "no reader for " << file.getFileName();
            return wav;
        }

        const int channels = (int) reader->numChannels;
        const int frames = (int) reader->lengthInSamples;
        juce::AudioBuffer<float> decoded (channels, frames);

        for (int done = 0; done < frames; done += 1000)
            reader->read (&decoded, done, juce::jmin (1000, frames - done), done, true, true);

        return writeAudioFile (*formats.findFormatForFileExtension ("wav"), wav, reader->sampleRate, channels, frames, 32,
                               [&decoded] (int ch, double x) { return (double) decoded.getSample (ch, (int) x); });
    }
}

class ChannelFileLocateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        formats.registerBasicFormats();
        folder = TestEnvironment::freshFolder ("channel-file-locate");
    }

    juce::AudioFormatManager formats;
    juce::File folder;
};

TEST_F (ChannelFileLocateTest, EveryFormatPlaysFromAnyLocateAsDecodedStraightThrough)
{
    constexpr double fileRate = 44100.0;
    constexpr int frames = 3 * 44100;
    constexpr int blockSize = 256;
    const auto files = musicInEveryFormat (folder, frames);

    // Frame 0, inside an MP3 frame, on MP3 frame boundaries (also those where
    // JUCE's reader resumes after a jump), around the 4096-sample blocks of
    // the other decoders, and near the end; backward and forward.
    const juce::int64 starts[] = { 0, 5 * 1152 + 577, 8 * 1152, 9 * 1152, 37 * 1152, 1152, 4096, 4095,
                                   70 * 1152 + 1, 2 * 44100 + 1234, 3 * 1152 - 1, 100 * 1152, 2 * 1152 };

    for (const auto& file : files)
    {
        const auto reference = straightDecode (formats, file, folder.getChildFile (file.getFileName() + ".straight.wav"));

        for (const double outputRate : { fileRate, 48000.0 })
        {
            ChannelFileSlot slot, expected;
            slot.prepare (blockSize, outputRate);
            expected.prepare (blockSize, outputRate);
            ASSERT_TRUE (slot.attach (file, formats, 1)) << file.getFileName() << ": " << slot.refusalReason;
            ASSERT_TRUE (expected.attach (reference, formats, 1)) << expected.refusalReason;
            ASSERT_EQ (slot.sampleRate, fileRate) << file.getFileName();
            ASSERT_GE (expected.lengthInSamples, slot.lengthInSamples - 1152);

            // The file's last tenth of a second too, and back to the start
            // from there, as a loop does.
            std::vector<juce::int64> positions (std::begin (starts), std::end (starts));
            positions.push_back (juce::jmin (slot.lengthInSamples, expected.lengthInSamples) - 4410);
            positions.push_back (0);

            std::vector<float> got (blockSize), want (blockSize);

            for (const auto start : positions)
            {
                for (int block = 0; block < 6; ++block)
                {
                    const double seconds = (double) start / fileRate + block * blockSize / outputRate;
                    slot.read (got.data(), blockSize, seconds, outputRate);
                    expected.read (want.data(), blockSize, seconds, outputRate);

                    for (int i = 0; i < blockSize; ++i)
                        ASSERT_EQ (got[(size_t) i], want[(size_t) i])
                            << file.getFileName() << " at " << outputRate << " Hz, located to frame " << start
                            << ", block " << block << ", sample " << i;
                }
            }
        }
    }
}
