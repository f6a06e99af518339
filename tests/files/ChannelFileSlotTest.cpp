/*
 * Unit tests for ChannelFileSlot, which attaches one audio file through a
 * juce::AudioFormatManager, is sized by prepare() for a block size and output rate, and then fills
 * blocks from absolute positions in seconds through read(). They check that a slot copies samples
 * directly when the rates are within 1 Hz, resamples with 6-point Lagrange interpolation
 * otherwise, keeps only what the output rate can carry, and picks one source channel or the mean.
 * They also check that a refused or damaged file leaves the slot as it was and that attach and
 * clear can run while another thread reads. The last group drives ConsoleProcessor's channel-file
 * commands, which keep the transport's session length equal to the longest loaded file.
 */
#include "files/ChannelFileSlot.h"
#include "console/ConsoleProcessor.h"
#include "support/AudioFileFixtures.h"
#include "support/DspTestSignals.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

using namespace AudioFileFixtures;

namespace
{
    /** A smooth signal that 6-point Lagrange interpolation reproduces
        exactly: a quadratic in the frame position. */
    double ramp (double frame)
    {
        // Scaling by 200000 keeps values in range for every file length used here: frame 0 gives
        // -0.8, frame 48000 (u = 0.24) gives -0.4832, and frame 192000 gives about 0.81.
        const double u = frame / 200000.0;
        return -0.8 + 1.2 * u + 0.5 * u * u;
    }

    /** Left: the ramp; right: another quadratic. */
    double stereoRamp (int channel, double frame)
    {
        // The right channel is a second quadratic, so it is also reproduced exactly, and it
        // differs from the left everywhere a test reads. At frame 0 the left is -0.8 and the right
        // is 0.5.
        return channel == 0 ? ramp (frame) : 0.1 - 0.5 * ramp (frame);
    }

    double sine (int, double frame)
    {
        // A tone of amplitude 0.5 with a period of about 125.7 frames. It is used where exact
        // reproduction is not expected, such as lossy formats and damaged files.
        return 0.5 * std::sin (frame * 0.05);
    }

    juce::File writeFloatWav (const juce::File& file, double rate, int channels, int frames, const Generator& generator)
    {
        // Writes 32-bit samples, so the ramp values survive the file round trip as floats and the
        // exact comparisons below hold.
        juce::WavAudioFormat wav;
        return writeAudioFile (wav, file, rate, channels, frames, 32, generator);
    }

    /** Reads through the slot into a buffer prefilled with a marker, so that
        samples the slot does not write show up. */
    std::vector<float> readBlock (ChannelFileSlot& slot, int numSamples, double seconds, double outputRate)
    {
        // Four extra samples beyond the block are set to 99 so that any write past numSamples is
        // caught.
        std::vector<float> out ((size_t) numSamples + 4, 99.0f);
        slot.read (out.data(), numSamples, seconds, outputRate);

        for (size_t i = (size_t) numSamples; i < out.size(); ++i)
            EXPECT_EQ (out[i], 99.0f) << "written past the block at " << i;

        // The guard samples are dropped after the check, so callers compare only the block that
        // was read.
        out.resize ((size_t) numSamples);
        return out;
    }

    bool allZero (const std::vector<float>& samples, size_t from = 0)
    {
        for (size_t i = from; i < samples.size(); ++i)
            if (samples[i] != 0.0f)
                return false;

        return true;
    }

    void truncateFile (const juce::File& file, juce::int64 bytes)
    {
        // Reads the whole file into memory and writes back only its first `bytes` bytes. A request
        // larger than the file keeps the file as it is.
        juce::MemoryBlock data;
        ASSERT_TRUE (file.loadFileAsData (data));
        // jmin keeps the size from growing, because MemoryBlock::setSize would pad with bytes the
        // file never held.
        data.setSize ((size_t) juce::jmin ((juce::int64) data.getSize(), bytes));
        ASSERT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
    }

    /** Twenty MPEG-1 layer III frames (44.1 kHz, 128 kbit/s, stereo) whose
        side information is all zero: valid frames that decode to silence. */
    juce::File writeSilentMp3 (const juce::File& file)
    {
        // Each frame is 417 bytes in total: the 4-byte header followed by zero bytes. Twenty
        // frames make 8340 bytes.
        juce::MemoryOutputStream out;

        for (int frame = 0; frame < 20; ++frame)
        {
            const unsigned char header[] = { 0xFF, 0xFB, 0x90, 0x00 };
            out.write (header, sizeof (header));
            out.writeRepeatedByte (0, 417 - sizeof (header));
        }

        // Replaces any earlier contents. The Mp3 test relies on this to rebuild the file before
        // each truncation.
        file.replaceWithData (out.getData(), out.getDataSize());
        return file;
    }
}

class ChannelFileSlotTest : public ::testing::Test
{
protected:
    // Each test gets the basic JUCE formats and a fresh folder, so files written by one test never
    // reach another.
    void SetUp() override
    {
        formats.registerBasicFormats();
        folder = TestEnvironment::freshFolder ("channel-files");
    }

    juce::AudioFormatManager formats;
    juce::File folder;
};

//==============================================================================
TEST_F (ChannelFileSlotTest, NewSlotIsEmptyAndSilent)
{
    // A slot that has never been attached reports 44100 Hz, no length and no channels. A source
    // channel of -1 means the mean of all channels.
    ChannelFileSlot slot;
    EXPECT_FALSE (slot.isLoaded());
    EXPECT_EQ (slot.sampleRate, 44100.0);
    EXPECT_EQ (slot.lengthInSamples, 0);
    EXPECT_EQ (slot.numChannels, 0);
    EXPECT_EQ (slot.sourceChannel.load(), -1);
    // With no reader the slot must still fill the whole block with zeros rather than leave it
    // untouched. Otherwise the 99 markers would remain.
    EXPECT_TRUE (allZero (readBlock (slot, 256, 0.0, 44100.0)));
}

TEST_F (ChannelFileSlotTest, AttachDescribesTheFile)
{
    const auto file = writeFloatWav (folder.getChildFile ("take 1.wav"), 48000.0, 2, 4800, stereoRamp);

    ChannelFileSlot slot;
    // refusalReason is only printed when attach fails, to explain the failure.
    ASSERT_TRUE (slot.attach (file.getFullPathName(), formats)) << slot.refusalReason.toStdString();
    EXPECT_TRUE (slot.isLoaded());
    EXPECT_EQ (slot.path, file.getFullPathName());
    EXPECT_EQ (slot.fileName, "take 1.wav");
    EXPECT_EQ (slot.lengthInSamples, 4800);
    EXPECT_EQ (slot.sampleRate, 48000.0);
    EXPECT_EQ (slot.numChannels, 2);
    // The slot keeps a pointer to the format manager it was attached with, so that manager must
    // outlive the slot.
    EXPECT_EQ (slot.formatManager, &formats);
    EXPECT_EQ (slot.sourceChannel.load(), -1);   // attach leaves the source channel alone
}

TEST (ChannelFileSlotNames, FileNameIsThePartAfterTheLastSeparator)
{
    // Both separators count, whichever platform the test runs on. A path that ends in a separator
    // has an empty name.
    const struct { const char* path; const char* name; } cases[] = {
        { "C:\\Users\\me\\Music\\take 1.wav", "take 1.wav" },
        { "/home/me/audio/drums L.flac", "drums L.flac" },
        { "/mixed/folder\\inner\\bass.ogg", "bass.ogg" },
        { "\\\\server\\share\\vox.aiff", "vox.aiff" },
        { "plain.wav", "plain.wav" },
        { "/ends/with/", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ChannelFileSlot::fileNameOfPath (c.path), juce::String (c.name)) << c.path;
}

//==============================================================================
TEST_F (ChannelFileSlotTest, SameRateCopiesSamplesFromTheRoundedPosition)
{
    // One second at 48 kHz, long enough for every position in the table plus a 512-sample block.
    constexpr int frames = 48000;
    const auto file = writeFloatWav (folder.getChildFile ("ramp.wav"), 48000.0, 1, frames,
                                     [] (int, double x) { return ramp (x); });

    ChannelFileSlot slot;
    ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
    // prepare comes after attach here. The BlockLarger test further down uses the other order.
    slot.prepare (512, 48000.0);

    // Positions are binary fractions of a second, so the frame position is exact.
    const struct { double seconds; double outputRate; juce::int64 firstFrame; } cases[] = {
        { 0.25,          48000.0, 12000 },
        { 1.0 / 256.0,   48000.0, 188 },    // 187.5 rounds away from zero
        { 1.0 / 1024.0,  48000.0, 47 },     // 46.875
        { 3.0 / 2048.0,  48000.0, 70 },     // 70.3125
        { 0.25,          48000.5, 12000 },  // within 1 Hz: still a straight copy
        { 1.0 / 256.0,   48001.0, 188 },
        { 1.0 / 256.0,   47999.0, 188 },
        { -0.5,          48000.0, 0 },      // before the start: from frame 0
    };

    // The frame is the position in seconds times the file's rate, not the output's rate. That is
    // why the 48001 Hz and 47999 Hz cases still start at 188, which is 1/256 s × 48000 = 187.5
    // rounded.
    for (const auto& c : cases)
    {
        const auto out = readBlock (slot, 512, c.seconds, c.outputRate);

        // These are exact float comparisons, because a straight copy must pass the stored samples
        // through unchanged.
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (out[(size_t) i], (float) ramp ((double) (c.firstFrame + i)))
                << "position " << c.seconds << " s at " << c.outputRate << " Hz, sample " << i;
    }
}

TEST_F (ChannelFileSlotTest, SameRateEndsWithSilenceAtTheFileEnd)
{
    // 32768 Hz makes every position a binary fraction of a second. For example, (4096 - 100) /
    // 32768 s is exactly frame 3996.
    constexpr int frames = 4096;
    const auto file = writeFloatWav (folder.getChildFile ("short.wav"), 32768.0, 1, frames,
                                     [] (int, double x) { return ramp (x); });

    ChannelFileSlot slot;
    ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
    slot.prepare (512, 32768.0);

    // 100 frames left: 100 samples of file, then silence.
    const auto tail = readBlock (slot, 512, (frames - 100) / 32768.0, 32768.0);

    // The first 100 samples come from frames 3996 to 4095, which are the last ones in the file.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ (tail[(size_t) i], (float) ramp ((double) (frames - 100 + i))) << i;

    // The silence after the last frame has to be written as zeros, not left at the 99 markers.
    EXPECT_TRUE (allZero (tail, 100));

    // At and beyond the end: silence.
    EXPECT_TRUE (allZero (readBlock (slot, 512, frames / 32768.0, 32768.0)));
    // A position far past the end (1000 s) is still silence, not a failure.
    EXPECT_TRUE (allZero (readBlock (slot, 512, 1000.0, 32768.0)));
}

//==============================================================================
TEST_F (ChannelFileSlotTest, ResamplingReproducesTheSignalBetweenItsSamples)
{
    // Each case differs by more than 1 Hz, so each one goes through interpolation. The 2e-6
    // tolerance allows only float rounding, because the interpolator is exact on the quadratic
    // ramp.
    const struct { double fileRate; double outputRate; double seconds; } cases[] = {
        { 44100.0, 48000.0, 0.1 },
        { 48000.0, 44100.0, 0.37 },
        { 96000.0, 48000.0, 0.5 },
        { 22050.0, 48000.0, 0.013 },
        { 44100.0, 96000.0, 0.2 },
        { 48000.0, 48001.5, 0.3 },   // more than 1 Hz apart
    };

    for (const auto& c : cases)
    {
        // The file lasts one second at its own rate. The same name is rewritten on every pass.
        const auto file = writeFloatWav (folder.getChildFile ("ramp.wav"), c.fileRate, 1, (int) c.fileRate,
                                         [] (int, double x) { return ramp (x); });

        ChannelFileSlot slot;
        ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
        slot.prepare (512, c.outputRate);

        const auto out = readBlock (slot, 512, c.seconds, c.outputRate);
        // Expected output sample i lies at file frame start + ratio × i. For example, 44100 →
        // 48000 at 0.1 s starts at frame 4410 and steps 0.91875 frames per sample.
        const double start = c.fileRate * c.seconds;
        const double ratio = c.fileRate / c.outputRate;

        for (int i = 0; i < 512; ++i)
            ASSERT_NEAR (out[(size_t) i], ramp (start + ratio * i), 2.0e-6)
                << c.fileRate << " -> " << c.outputRate << " Hz, sample " << i;
    }
}

TEST_F (ChannelFileSlotTest, ResamplingFollowsTheAbsolutePositionAcrossBlocks)
{
    // Consecutive blocks read independently continue the signal seamlessly.
    const auto file = writeFloatWav (folder.getChildFile ("ramp.wav"), 44100.0, 1, 44100,
                                     [] (int, double x) { return ramp (x); });

    // The slot is prepared for 256 samples and read in blocks of exactly that size.
    ChannelFileSlot slot;
    ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
    slot.prepare (256, 48000.0);

    for (int block = 0; block < 8; ++block)
    {
        // Each block's start is worked out from scratch in seconds, so seamless output proves the
        // slot derives its phase from the absolute position and not from state left by the
        // previous read.
        const double seconds = 0.05 + block * 256 / 48000.0;
        const auto out = readBlock (slot, 256, seconds, 48000.0);

        for (int i = 0; i < 256; ++i)
            ASSERT_NEAR (out[(size_t) i], ramp (44100.0 * (seconds + i / 48000.0)), 2.0e-6) << block << "/" << i;
    }
}

TEST_F (ChannelFileSlotTest, ResamplingBeforeTheStartBeginsAtFrameZeroWithoutPhase)
{
    const auto file = writeFloatWav (folder.getChildFile ("ramp.wav"), 44100.0, 1, 44100,
                                     [] (int, double x) { return ramp (x); });

    ChannelFileSlot slot;
    ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
    slot.prepare (512, 48000.0);

    // 0.91875 frames per output sample.
    const double ratio = 44100.0 / 48000.0;
    // A negative position starts the output at frame 0 with no fractional phase. Sample i then
    // sits at frame 0.91875 i, as the loop below expects.
    const auto out = readBlock (slot, 512, -0.25, 48000.0);

    // At d = 0 the interpolator returns the sample itself, so out[0] is frame 0 even though frames
    // before it are not in the file.
    EXPECT_NEAR (out[0], ramp (0.0), 1.0e-6);

    // Once the interpolator no longer reaches before frame 0 the signal is exact.
    for (int i = 3; i < 512; ++i)
        ASSERT_NEAR (out[(size_t) i], ramp (ratio * i), 2.0e-6) << i;
}

TEST_F (ChannelFileSlotTest, ResamplingPlaysTheFileToItsEndFollowedBySilence)
{
    // Ten frames remain after frame 44100. The output instants fall at
    // 44100 + 0.91875 i: those up to i = 10 (frame 44109.19) lie inside the
    // file and play, interpolated over the file followed by silence; from
    // i = 11 on the file has ended.
    constexpr int frames = 44110;
    const auto file = writeFloatWav (folder.getChildFile ("end.wav"), 44100.0, 1, frames,
                                     [] (int, double x) { return ramp (x); });

    ChannelFileSlot slot;
    ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
    slot.prepare (512, 48000.0);

    // Frames at or past the end count as zero, the same as the silence the slot interpolates
    // against.
    const auto frameAt = [] (juce::int64 frame) { return frame < frames ? ramp ((double) frame) : 0.0; };
    const double ratio = 44100.0 / 48000.0;
    const auto out = readBlock (slot, 512, 1.0, 48000.0);

    for (int i = 0; i < 11; ++i)
    {
        // For example, i = 10 gives x = 44109.1875, so k = 44109 and d = 0.1875. The nodes run
        // from k - 2 = 44107 to k + 3 = 44112, and the last two are past the end.
        const double x = 44100.0 + ratio * i;
        const auto k = (juce::int64) x;
        const double d = x - (double) k;
        // These are the Lagrange weights for nodes at offsets -2 to +3 from k, evaluated at
        // fractional offset d. With d = 0 every weight except the one on frameAt(k) vanishes.
        const double expected = -(d + 1) * d * (d - 1) * (d - 2) * (d - 3) / 120.0 * frameAt (k - 2)
                              + (d + 2) * d * (d - 1) * (d - 2) * (d - 3) / 24.0 * frameAt (k - 1)
                              - (d + 2) * (d + 1) * (d - 1) * (d - 2) * (d - 3) / 12.0 * frameAt (k)
                              + (d + 2) * (d + 1) * d * (d - 2) * (d - 3) / 12.0 * frameAt (k + 1)
                              - (d + 2) * (d + 1) * d * (d - 1) * (d - 3) / 24.0 * frameAt (k + 2)
                              + (d + 2) * (d + 1) * d * (d - 1) * (d - 2) / 120.0 * frameAt (k + 3);

        EXPECT_NEAR (out[(size_t) i], expected, 2.0e-6) << i;
    }

    // The check starts at out[10] because an instant inside the file must still play even though
    // most of its interpolation neighbours are zero.
    EXPECT_NE (out[10], 0.0f) << "the last instant inside the file plays";
    // From i = 11 on, x = 44110.10625 is past the last frame, so every sample must be exactly
    // zero.
    EXPECT_TRUE (allZero (out, 11));
    // Reading from the end position (frames / 44100 s) must give a whole block of silence.
    EXPECT_TRUE (allZero (readBlock (slot, 512, (double) frames / 44100.0, 48000.0)));
}

TEST_F (ChannelFileSlotTest, AFileAboveTheOutputRateKeepsWhatTheOutputCarriesAndFoldsNothingBack)
{
    // Tones of -6 dBFS in files above the desk's rate, played block after
    // block. What the desk's rate carries plays within 0.1 dB of its level,
    // up to 18 kHz, with nothing else beside it down to 100 dB under it; a
    // tone the desk's rate cannot carry, from just above its Nyquist
    // frequency up, leaves nothing 100 dB under its level, where the
    // interpolation alone folded it into the audible band at its full level
    // (30 kHz in a 96 kHz file played 18 kHz on a 48 kHz desk).
    struct Case { double fileRate, outputRate, hz; bool carried; };
    // Each carried case is at most 18 kHz. Each case that is not carried lies above half the
    // output rate, for example 24050 Hz against 48000 / 2 = 24000 Hz.
    const Case cases[] = {
        { 96000.0, 48000.0, 1000.0, true }, { 96000.0, 48000.0, 10000.0, true }, { 96000.0, 48000.0, 18000.0, true },
        { 96000.0, 48000.0, 24050.0, false }, { 96000.0, 48000.0, 30000.0, false }, { 96000.0, 48000.0, 40000.0, false },
        { 88200.0, 48000.0, 15000.0, true }, { 88200.0, 48000.0, 18000.0, true }, { 88200.0, 48000.0, 24010.0, false },
        { 88200.0, 48000.0, 24200.0, false }, { 88200.0, 48000.0, 30000.0, false }, { 88200.0, 48000.0, 44000.0, false },
        { 96000.0, 44100.0, 18000.0, true }, { 96000.0, 44100.0, 22100.0, false }, { 96000.0, 44100.0, 25000.0, false },
        { 48000.0, 44100.0, 1000.0, true }, { 48000.0, 44100.0, 15000.0, true }, { 48000.0, 44100.0, 18000.0, true },
        { 48000.0, 44100.0, 22060.0, false }, { 48000.0, 44100.0, 23000.0, false },
        { 192000.0, 48000.0, 18000.0, true }, { 192000.0, 48000.0, 24100.0, false }, { 192000.0, 48000.0, 60000.0, false },
    };

    constexpr int blockSize = 512;
    // 16384 samples, measured over 32 consecutive blocks.
    constexpr int measured = 32 * blockSize;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.hz) + " Hz in a file at " + juce::String (c.fileRate) + " Hz, played at "
                      + juce::String (c.outputRate) + " Hz");
        // The tone's phase uses the file frame x directly, giving 0.5 × sin(2π f x / fileRate).
        const auto file = writeFloatWav (folder.getChildFile ("tone.wav"), c.fileRate, 1, (int) c.fileRate, [&c] (int, double x)
        {
            return 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * c.hz * x / c.fileRate);
        });

        ChannelFileSlot slot;
        ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
        slot.prepare (blockSize, c.outputRate);

        // Block after block from 0.1 s on, as playback reads.
        std::vector<float> out ((size_t) measured);

        // Each block starts at 0.1 s plus its offset in seconds, the same way playback reads.
        for (int b = 0; b < measured / blockSize; ++b)
            slot.read (out.data() + b * blockSize, blockSize, 0.1 + b * blockSize / c.outputRate, c.outputRate);

        // The tone's amplitude 0.5 is about -6.02 dBFS.
        const double toneDb = 20.0 * std::log10 (0.5);

        if (c.carried)
        {
            // fitTone measures the level at the tone's frequency and how far everything else lies
            // below it.
            const auto fit = DspTestSignals::fitTone (out.data(), measured, c.outputRate, c.hz);
            EXPECT_NEAR (fit.levelDb, toneDb, 0.1);
            EXPECT_LT (fit.restUnderToneDb, -100.0);
        }
        else
        {
            // A tone that cannot be carried must leave almost nothing at all, so only the total
            // energy is measured.
            double sum = 0.0;

            for (const float sample : out)
                sum += (double) sample * sample;

            // sqrt(2 × mean square) is the amplitude of a sine with that power, compared in dB
            // against the tone's. The 1e-30 keeps log10 finite when the output is exactly zero.
            EXPECT_LT (20.0 * std::log10 (std::sqrt (2.0 * sum / measured) + 1.0e-30) - toneDb, -100.0);
        }
    }
}

TEST_F (ChannelFileSlotTest, AClickInAFileAboveTheOutputRateLandsAtItsInstant)
{
    // One frame of 0.5 at 0.25 s (and a fraction of a frame where the file's
    // frames do not fall on the desk's samples): played at the desk's rate,
    // the click's samples centre on 0.25 s, to a hundredth of a sample.
    const struct { double fileRate, outputRate; } cases[] = {
        { 96000.0, 48000.0 }, { 88200.0, 48000.0 }, { 96000.0, 44100.0 }, { 48000.0, 44100.0 }, { 192000.0, 48000.0 },
    };

    constexpr int blockSize = 256;
    constexpr double from = 0.2;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.fileRate) + " Hz at " + juce::String (c.outputRate) + " Hz");
        // The click sits on a whole frame: 0.25 × 88200 = 22050, and 0.25 × 96000 = 24000.
        const auto clickFrame = std::round (0.25 * c.fileRate);
        const auto file = writeFloatWav (folder.getChildFile ("click.wav"), c.fileRate, 1, (int) (0.5 * c.fileRate),
                                         [clickFrame] (int, double x) { return x == clickFrame ? 0.5 : 0.0; });

        ChannelFileSlot slot;
        ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
        slot.prepare (blockSize, c.outputRate);

        // 0.1 s of output starting at 0.2 s. Only whole 256-sample blocks are read, for example 18
        // blocks (4608 samples) out of 4800 at 48 kHz. The rest stays zero.
        std::vector<float> out ((size_t) (0.1 * c.outputRate));

        for (size_t b = 0; b + blockSize <= out.size(); b += blockSize)
            slot.read (out.data() + b, blockSize, from + (double) b / c.outputRate, c.outputRate);

        // The centroid moment / sum is where the click's energy centres, in output samples from
        // the start of the buffer.
        double sum = 0.0, moment = 0.0;

        for (size_t i = 0; i < out.size(); ++i)
        {
            sum += out[i];
            moment += (double) i * out[i];
        }

        // Half of 0.5 scaled by the rate ratio, for example 0.125 for 96 kHz → 48 kHz. This only
        // shows that the click was not lost.
        ASSERT_GT (sum, 0.25 / (c.fileRate / c.outputRate)) << "the click plays";
        // Expected centre = (0.25 s - 0.2 s) × output rate, for example 2400 samples at 48 kHz.
        // The tolerance is 0.01 samples.
        EXPECT_NEAR (moment / sum, (clickFrame / c.fileRate - from) * c.outputRate, 0.01);
    }
}

TEST_F (ChannelFileSlotTest, ALocateInAFileAboveTheOutputRatePlaysWhatAStraightPlayThroughPlaysThere)
{
    // Noise at 88.2 kHz played at 48 kHz: blocks read after jumps forward
    // and back are those a straight play-through gives at the same places,
    // bit for bit; nothing from before a jump stays in them.
    juce::Random random (3);
    // Seed 3 makes the noise repeatable. Both slots read the same file, so only the order of reads
    // differs.
    const auto file = writeFloatWav (folder.getChildFile ("noise.wav"), 88200.0, 2, 88200,
                                     [&random] (int, double) { return random.nextFloat() - 0.5; });

    constexpr int blockSize = 256;
    constexpr int blocks = 160;
    // Block b starts at b × 256 / 48000 s, so block 160 is just under 0.86 s, inside the
    // one-second file.
    const auto secondsOf = [] (int block) { return block * blockSize / 48000.0; };

    ChannelFileSlot straight;
    // The third argument sets the source channel together with the file, here the right channel.
    ASSERT_TRUE (straight.attach (file, formats, 1)) << straight.refusalReason.toStdString();
    straight.prepare (blockSize, 48000.0);
    std::vector<std::vector<float>> played;

    for (int b = 0; b < blocks; ++b)
        played.push_back (readBlock (straight, blockSize, secondsOf (b), 48000.0));

    ChannelFileSlot jumping;
    ASSERT_TRUE (jumping.attach (file, formats, 1)) << jumping.refusalReason.toStdString();
    jumping.prepare (blockSize, 48000.0);

    // The starts jump forward, back, to 0, near the end, and to just after an earlier run (41
    // after 40). Runs are cut at block 160. Vector equality requires every sample to match bit for
    // bit.
    for (const int start : { 40, 120, 3, 0, 150, 41 })
        for (int b = start; b < std::min (blocks, start + 5); ++b)
            ASSERT_EQ (readBlock (jumping, blockSize, secondsOf (b), 48000.0), played[(size_t) b])
                << "block " << b << " after a locate to block " << start;
}

//==============================================================================
TEST_F (ChannelFileSlotTest, SourceChannelPicksOneChannelOrTheMean)
{
    const auto stereo = writeFloatWav (folder.getChildFile ("stereo.wav"), 44100.0, 2, 44100, stereoRamp);
    const auto mono = writeFloatWav (folder.getChildFile ("mono.wav"), 44100.0, 1, 44100,
                                     [] (int, double x) { return ramp (x); });

    // The mean is computed in double here, and the 2e-6 tolerance covers the slot's float
    // arithmetic.
    const auto mean = [] (double x) { return 0.5 * (stereoRamp (0, x) + stereoRamp (1, x)); };
    const auto left = [] (double x) { return stereoRamp (0, x); };
    const auto right = [] (double x) { return stereoRamp (1, x); };

    // A negative channel or one the file does not have plays the mean. A mono file ignores the
    // setting and plays its only channel.
    const struct { const juce::File* file; int sourceChannel; std::function<double (double)> expected; } cases[] = {
        { &stereo,  0, left },
        { &stereo,  1, right },
        { &stereo, -1, mean },
        { &stereo,  2, mean },    // not a channel of the file
        { &stereo, -7, mean },
        { &mono,    1, left },    // a mono file plays its only channel
        { &mono,   -1, left },
    };

    // 44100 gives a straight copy and 48000 gives interpolation. The source channel must apply on
    // both paths.
    for (const double outputRate : { 44100.0, 48000.0 })
    {
        for (const auto& c : cases)
        {
            ChannelFileSlot slot;
            // The channel is set before attach, and the two-argument attach leaves it as set.
            slot.sourceChannel = c.sourceChannel;
            ASSERT_TRUE (slot.attach (*c.file, formats)) << slot.refusalReason.toStdString();
            slot.prepare (512, outputRate);

            const auto out = readBlock (slot, 512, 0.2, outputRate);
            // This is 1 at 44100 Hz and 0.91875 at 48000 Hz.
            const double ratio = 44100.0 / outputRate;

            for (int i = 0; i < 512; ++i)
                ASSERT_NEAR (out[(size_t) i], c.expected (44100.0 * 0.2 + ratio * i), 2.0e-6)
                    << c.file->getFileName() << " source " << c.sourceChannel << " at " << outputRate << " Hz, sample " << i;
        }
    }
}

TEST_F (ChannelFileSlotTest, AttachCanSetTheSourceChannelWithTheFile)
{
    const auto stereo = writeFloatWav (folder.getChildFile ("stereo.wav"), 44100.0, 2, 4410, stereoRamp);

    ChannelFileSlot slot;
    // The three-argument attach stores its channel only when the file is accepted.
    ASSERT_TRUE (slot.attach (stereo, formats, 1)) << slot.refusalReason.toStdString();
    EXPECT_EQ (slot.sourceChannel.load(), 1);
    // At 44100 Hz with the right channel, sample 3 is the right channel's frame 3 exactly.
    EXPECT_EQ (readBlock (slot, 16, 0.0, 44100.0)[3], (float) stereoRamp (1, 3.0));

    // A failed attach changes nothing, the source channel included.
    EXPECT_FALSE (slot.attach (folder.getChildFile ("missing.wav"), formats, 0));
    EXPECT_EQ (slot.sourceChannel.load(), 1);
}

//==============================================================================
TEST_F (ChannelFileSlotTest, UnreadableFileIsRefusedAndThePreviousFileKeepsPlaying)
{
    const auto good = writeFloatWav (folder.getChildFile ("good.wav"), 44100.0, 1, 44100,
                                     [] (int, double x) { return ramp (x); });

    const auto text = folder.getChildFile ("notes.wav");
    text.replaceWithText ("these are not samples\n");
    const auto wma = folder.getChildFile ("song.wma");
    wma.replaceWithText (juce::String::repeatedString ("not audio either ", 400));
    const auto empty = folder.getChildFile ("empty.flac");
    empty.create();
    const auto noFrames = writeFloatWav (folder.getChildFile ("no frames.wav"), 44100.0, 1, 0,
                                         [] (int, double) { return 0.0; });

    // Each entry must be refused: text, an unknown format, an empty file, a file with no frames, a
    // path that does not exist, a folder, a relative path, a Windows path, and an empty path.
    const juce::String refused[] = {
        text.getFullPathName(),
        wma.getFullPathName(),
        empty.getFullPathName(),
        noFrames.getFullPathName(),
        folder.getChildFile ("missing.wav").getFullPathName(),
        folder.getFullPathName(),            // a folder
        "good.wav",                          // not an absolute path
        "C:\\Audio\\good.wav",               // a Windows path on another system
        "",
    };

    ChannelFileSlot slot;
    // The source channel is set before the good file is attached, so the loop can check that
    // refusals leave it alone.
    slot.sourceChannel = 0;
    ASSERT_TRUE (slot.attach (good, formats)) << slot.refusalReason.toStdString();
    // This block from the good file is the reference that every refused attach must leave
    // unchanged.
    const auto before = readBlock (slot, 64, 0.1, 44100.0);

    for (const auto& path : refused)
    {
        EXPECT_FALSE (slot.attach (path, formats)) << path;
        EXPECT_TRUE (slot.isLoaded());
        EXPECT_EQ (slot.path, good.getFullPathName());
        EXPECT_EQ (slot.fileName, "good.wav");
        EXPECT_EQ (slot.lengthInSamples, 44100);
        EXPECT_EQ (slot.sourceChannel.load(), 0);
        // Equal reads show that the reader itself was kept, not just the fields describing it.
        EXPECT_EQ (readBlock (slot, 64, 0.1, 44100.0), before) << path;
    }
}

TEST_F (ChannelFileSlotTest, ClearEmptiesTheSlotAndKeepsTheSourceChannel)
{
    const auto file = writeFloatWav (folder.getChildFile ("a.wav"), 96000.0, 2, 9600, stereoRamp);

    ChannelFileSlot slot;
    // Channel 1 is set before attach so that clear() can be seen to keep it.
    slot.sourceChannel = 1;
    ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
    // clear() drops the reader and every file description field back to the values of a new slot.
    slot.clear();

    EXPECT_FALSE (slot.isLoaded());
    EXPECT_EQ (slot.reader, nullptr);
    EXPECT_TRUE (slot.path.isEmpty());
    EXPECT_TRUE (slot.fileName.isEmpty());
    // The rate returns to the default 44100 Hz, not the file's 96000 Hz.
    EXPECT_EQ (slot.sampleRate, 44100.0);
    EXPECT_EQ (slot.lengthInSamples, 0);
    EXPECT_EQ (slot.numChannels, 0);
    EXPECT_EQ (slot.sourceChannel.load(), 1);
    EXPECT_TRUE (allZero (readBlock (slot, 128, 0.0, 96000.0)));

    // The slot takes a file again after a clear.
    ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
    // The kept source channel 1 applies to the new attach, so sample 5 is the right channel's
    // frame 5.
    EXPECT_EQ (readBlock (slot, 8, 0.0, 96000.0)[5], (float) stereoRamp (1, 5.0));
}

TEST_F (ChannelFileSlotTest, AttachReplacesThePreviousFile)
{
    const auto first = writeFloatWav (folder.getChildFile ("first.wav"), 44100.0, 1, 4410,
                                      [] (int, double) { return 0.25; });
    const auto second = writeFloatWav (folder.getChildFile ("second.wav"), 48000.0, 2, 9600, stereoRamp);

    ChannelFileSlot slot;
    ASSERT_TRUE (slot.attach (first, formats)) << slot.refusalReason.toStdString();
    ASSERT_TRUE (slot.attach (second, formats)) << slot.refusalReason.toStdString();
    EXPECT_EQ (slot.fileName, "second.wav");
    EXPECT_EQ (slot.numChannels, 2);
    EXPECT_EQ (slot.sampleRate, 48000.0);
    EXPECT_EQ (slot.lengthInSamples, 9600);

    const auto out = readBlock (slot, 16, 0.0, 48000.0);
    // With the default source channel -1 the output is the mean. The exact comparison pins it to
    // 0.5f × left + 0.5f × right computed in float.
    EXPECT_EQ (out[4], (float) (0.5f * (float) stereoRamp (0, 4.0) + 0.5f * (float) stereoRamp (1, 4.0)));
}

//==============================================================================
TEST_F (ChannelFileSlotTest, EveryInputFormatAttaches)
{
    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;

    // The tolerance follows the bit depth: 24-bit files are accurate to about 1e-6, 16-bit files
    // to about 1e-4, and the lossy Ogg gets 0.05.
    const struct { juce::AudioFormat* format; const char* name; int bits; float tolerance; } cases[] = {
        { &wav,  "tone.wav",  24, 1.0e-6f },
        { &aiff, "tone.aiff", 24, 1.0e-6f },
        { &aiff, "tone.aif",  16, 1.0e-4f },
        { &flac, "tone.flac", 24, 1.0e-6f },
        { &ogg,  "tone.ogg",  16, 0.05f },   // lossy
    };

    for (const auto& c : cases)
    {
        // The final argument is passed to writeAudioFile as 8 for Ogg and 0 for the others.
        const auto file = writeAudioFile (*c.format, folder.getChildFile (c.name), 44100.0, 2, 22050, c.bits, sine,
                                          c.format == &ogg ? 8 : 0);

        ChannelFileSlot slot;
        slot.sourceChannel = 0;
        ASSERT_TRUE (slot.attach (file, formats)) << c.name;
        EXPECT_EQ (slot.numChannels, 2) << c.name;
        EXPECT_EQ (slot.sampleRate, 44100.0) << c.name;
        // The reported length may differ from the 22050 frames written by up to 2048 frames.
        EXPECT_NEAR ((double) slot.lengthInSamples, 22050.0, 2048.0) << c.name;

        // Reading at 0.1 s at the file's own rate starts at frame 4410, with no interpolation.
        const auto out = readBlock (slot, 1024, 0.1, 44100.0);

        for (int i = 0; i < 1024; ++i)
            ASSERT_NEAR (out[(size_t) i], sine (0, 4410.0 + i), c.tolerance) << c.name << " sample " << i;
    }
}

TEST_F (ChannelFileSlotTest, Mp3FileAttaches)
{
    const auto file = writeSilentMp3 (folder.getChildFile ("silence.mp3"));

    ChannelFileSlot slot;
    ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
    EXPECT_EQ (slot.sampleRate, 44100.0);
    EXPECT_EQ (slot.numChannels, 2);
    EXPECT_GT (slot.lengthInSamples, 0);

    for (const float sample : readBlock (slot, 512, 0.0, 48000.0))
        ASSERT_TRUE (std::isfinite (sample) && std::abs (sample) < 1.0e-3f);

    // Cut inside a frame, and inside the first header.
    for (const juce::int64 bytes : { (juce::int64) 417 * 10 + 100, (juce::int64) 3 })
    {
        // The file is rebuilt whole before each cut. 417 × 10 + 100 ends 100 bytes into the
        // eleventh frame, and 3 bytes ends inside the first header.
        truncateFile (writeSilentMp3 (file), bytes);
        ChannelFileSlot cut;

        // A refusal is acceptable here. Only a slot that accepts the cut file has to play it.
        if (! cut.attach (file, formats))
            continue;


        // The loop reads at 48 kHz from the start to 0.1 s past the reported end, so it crosses
        // the cut. Every sample must be finite.
        for (double t = 0.0; t < (double) cut.lengthInSamples / 44100.0 + 0.1; t += 512.0 / 48000.0)
            for (const float sample : readBlock (cut, 512, t, 48000.0))
                ASSERT_TRUE (std::isfinite (sample)) << bytes << " bytes, " << t << " s";
    }
}

//==============================================================================
TEST_F (ChannelFileSlotTest, TruncatedFilesNeverCrashOrHang)
{
    juce::WavAudioFormat wav;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;

    constexpr int frames = 88200;
    // The lossless flag decides both whether refusal is allowed at half the file or more and how
    // closely the start must match.
    const struct { juce::AudioFormat* format; const char* name; int bits; bool lossless; } formatsUnderTest[] = {
        { &wav,  "cut.wav",  16, true },
        { &wav,  "cutf.wav", 32, true },
        { &flac, "cut.flac", 16, true },
        { &flac, "cut24.flac", 24, true },
        { &ogg,  "cut.ogg",  16, false },
    };

    // Fractions of the whole file to keep; the small ones cut into the header.
    const double keep[] = { 0.75, 0.5, 0.1, 0.01, 0.002, 0.0005 };

    for (const auto& f : formatsUnderTest)
    {
        for (const double fraction : keep)
        {
            const auto file = writeAudioFile (*f.format, folder.getChildFile (f.name), 44100.0, 1, frames, f.bits, sine,
                                              f.format == &ogg ? 5 : 0);
            const auto fullSize = file.getSize();
            // At least one byte is kept. For example, 0.0005 of a file of about 176 kB leaves
            // about 88 bytes, which cuts into the header.
            const auto keptBytes = juce::jmax ((juce::int64) 1, (juce::int64) ((double) fullSize * fraction));
            truncateFile (file, keptBytes);

            const auto label = juce::String (f.name) + " cut to " + juce::String (keptBytes) + " of " + juce::String (fullSize) + " bytes";
            SCOPED_TRACE (label.toStdString());

            ChannelFileSlot slot;

            if (! slot.attach (file, formats))
            {
                // A lossless file of which half or more is there plays what it has.
                EXPECT_FALSE (f.lossless && fraction >= 0.5);
                EXPECT_FALSE (slot.isLoaded());
                continue;
            }

            // The length is what the file still holds, not what its header claims.
            EXPECT_GT (slot.lengthInSamples, 0);
            // The length must be below the 88200 frames the header still claims, showing it comes
            // from the data actually present.
            EXPECT_LT (slot.lengthInSamples, frames);

            if (f.format == &wav)
            {
                // A WAV frame here is one channel of bits / 8 bytes, so keptBytes × 8 / bits
                // bounds the frames. For example, 1000 bytes at 16 bits allow at most 500.
                EXPECT_LE (slot.lengthInSamples, keptBytes * 8 / f.bits);
            }

            // Half the file or more is there: the beginning plays.
            if (fraction >= 0.5)
            {
                const auto start = readBlock (slot, 1024, 0.0, 44100.0);

                for (int i = 0; i < 1024; ++i)
                    ASSERT_NEAR (start[(size_t) i], sine (0, i), f.lossless ? 1.0e-4 : 0.05) << i;
            }

            // Play past the damage at both kinds of rate, then come back.
            const auto began = std::chrono::steady_clock::now();
            // The reads run 0.1 s past the end so that they cross into the damaged part and then
            // beyond the file.
            const double end = (double) slot.lengthInSamples / 44100.0 + 0.1;

            // 44100 Hz reads the file directly, and 48000 Hz goes through the interpolator. Both
            // must handle the damage.
            for (const double rate : { 44100.0, 48000.0 })
            {
                for (double t = 0.0; t < end; t += 4096.0 / rate)
                    for (const float sample : readBlock (slot, 4096, t, rate))
                        ASSERT_TRUE (std::isfinite (sample) && std::abs (sample) <= 1.0f) << t;
            }

            // Twenty seconds is the limit on both passes together, so a read that retries forever
            // fails the test instead of hanging it.
            EXPECT_LT (std::chrono::steady_clock::now() - began, std::chrono::seconds (20));

            if (fraction >= 0.5)
            {
                // After reading the damaged part, the slot must still play the undamaged start
                // correctly.
                const auto again = readBlock (slot, 1024, 0.0, 44100.0);

                for (int i = 0; i < 1024; ++i)
                    ASSERT_NEAR (again[(size_t) i], sine (0, i), f.lossless ? 1.0e-4 : 0.05) << "after the damage, " << i;
            }
        }
    }
}

TEST_F (ChannelFileSlotTest, DamagedWavHeaderIsRefusedOrPlaysSafely)
{
    // Fields patched inside the header's chunks: the channel count (16 bit)
    // and sample rate (32 bit) of "fmt ", the byte size of "data".
    const struct { const char* chunk; int offset; int bytes; juce::uint32 value; } patches[] = {
        { "fmt ", 10, 2, 0 },
        { "fmt ", 10, 2, 65535 },
        { "fmt ", 10, 2, 300 },
        { "fmt ", 12, 4, 0 },
        { "fmt ", 12, 4, 0xFFFFFFFFu },
        { "data", 4,  4, 0xFFFFFFF0u },   // claims far more than the file holds
    };

    // Each patch starts from a freshly written 16-bit mono file of 4410 frames.
    for (const auto& p : patches)
    {
        juce::WavAudioFormat wav;
        const auto file = writeAudioFile (wav, folder.getChildFile ("patched.wav"), 44100.0, 1, 4410, 16, sine);

        juce::MemoryBlock data;
        ASSERT_TRUE (file.loadFileAsData (data));
        auto* bytes = static_cast<char*> (data.getData());
        // Offsets count from the four-byte chunk id. For example, "fmt " + 10 skips the id, the
        // four-byte size and the two-byte format tag to reach the channel count.
        auto* chunk = std::search (bytes, bytes + data.getSize(), p.chunk, p.chunk + 4);
        ASSERT_NE (chunk, bytes + data.getSize()) << p.chunk;

        // The value is written little-endian, low byte first. For example, 300 becomes the bytes
        // 0x2C then 0x01.
        for (int b = 0; b < p.bytes; ++b)
            chunk[p.offset + b] = (char) (juce::uint8) (p.value >> (8 * b));

        ASSERT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
        SCOPED_TRACE (std::string (p.chunk) + " +" + std::to_string (p.offset) + " = " + std::to_string (p.value));

        ChannelFileSlot slot;

        // Refusing a damaged header is allowed. An accepted one must stay within the bounds below.
        if (! slot.attach (file, formats))
            continue;

        // The channel count has to be sane even when the header claims 0 or 65535.
        EXPECT_GE (slot.numChannels, 1);
        EXPECT_LE (slot.numChannels, ChannelFileSlot::maxChannels);
        // The data size claims nearly 4 GB, but the length must be bounded by the bytes the file
        // really holds.
        EXPECT_LE (slot.lengthInSamples, file.getSize() / 2);   // 16-bit mono: two bytes a frame at most

        // Reads run at 48 kHz for 0.3 s, well past the 0.1 s that was written, so that any rate or
        // length the slot accepted is exercised.
        for (double t = 0.0; t < 0.3; t += 512.0 / 48000.0)
            for (const float sample : readBlock (slot, 512, t, 48000.0))
                ASSERT_TRUE (std::isfinite (sample)) << t;
    }
}

//==============================================================================
TEST_F (ChannelFileSlotTest, BlockLargerThanPreparedReadsTheSameWithoutGrowing)
{
    // A stereo file of 2 s at 44.1 kHz, read from 0.3 s onwards in a single 8192-sample block.
    const auto file = writeFloatWav (folder.getChildFile ("ramp.wav"), 44100.0, 2, 88200, stereoRamp);

    for (const double outputRate : { 44100.0, 48000.0, 22050.0 })
    {
        ChannelFileSlot slot;
        // The right channel is selected so the check also covers channel picking on an oversized
        // block.
        slot.sourceChannel = 1;
        // prepare comes before any file is attached here. attach must then size scratch for the
        // file's two channels.
        slot.prepare (64, outputRate);
        ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();

        // The scratch size is recorded before the oversized read, to show afterwards that the read
        // did not reallocate it.
        const int channels = slot.scratch.getNumChannels();
        const int frames = slot.scratch.getNumSamples();
        EXPECT_EQ (channels, 2);
        EXPECT_GE (frames, 64);

        // 8192 samples is 128 times the prepared 64, yet the output must match the ramp for every
        // sample at all three rates.
        const auto out = readBlock (slot, 8192, 0.3, outputRate);
        const double ratio = 44100.0 / outputRate;

        for (int i = 0; i < 8192; ++i)
            ASSERT_NEAR (out[(size_t) i], stereoRamp (1, 44100.0 * 0.3 + ratio * i), 2.0e-6) << outputRate << " Hz, " << i;

        // The scratch buffer keeps its exact channel and frame counts after the read.
        EXPECT_EQ (slot.scratch.getNumChannels(), channels);
        EXPECT_EQ (slot.scratch.getNumSamples(), frames);
    }
}

TEST_F (ChannelFileSlotTest, PrepareSizesTheReadBufferForTheBlock)
{
    const auto file = writeFloatWav (folder.getChildFile ("hi.wav"), 96000.0, 2, 9600, stereoRamp);

    ChannelFileSlot slot;
    ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
    slot.prepare (1024, 48000.0);

    // Twice the frames for a file at twice the rate, plus the interpolator's margin.
    EXPECT_GE (slot.scratch.getNumChannels(), 2);
    // 96000 / 48000 = 2 frames per output sample, so 2 × 1024 + 12.
    EXPECT_GE (slot.scratch.getNumSamples(), 2 * 1024 + 12);

    // A larger file attached later is sized for the prepared block as well.
    const auto wide = writeFloatWav (folder.getChildFile ("wide.wav"), 192000.0, 6, 1920,
                                     [] (int ch, double x) { return 0.1 * ch + ramp (x); });
    ASSERT_TRUE (slot.attach (wide, formats)) << slot.refusalReason.toStdString();
    EXPECT_GE (slot.scratch.getNumChannels(), 6);
    // 192000 / 48000 = 4 frames per output sample with six channels, so attach resizes scratch for
    // the block already prepared.
    EXPECT_GE (slot.scratch.getNumSamples(), 4 * 1024 + 12);
}

TEST_F (ChannelFileSlotTest, AttachAndClearWhileTheAudioThreadReads)
{
    // Files a and b hold constant values, 0.25 and -0.5. File b is stereo, so its mean is also
    // -0.5.
    const auto a = writeFloatWav (folder.getChildFile ("a.wav"), 44100.0, 1, 44100, [] (int, double) { return 0.25; });
    const auto b = writeFloatWav (folder.getChildFile ("b.wav"), 48000.0, 2, 48000, [] (int, double) { return -0.5; });

    ChannelFileSlot slot;
    slot.prepare (512, 48000.0);

    // These atomics are shared between the threads: stop ends the reader loop, and badSamples
    // counts values that match neither file nor silence.
    std::atomic<bool> stop { false };
    std::atomic<int> badSamples { 0 };

    // The reader stands in for the audio thread, calling read() repeatedly while the main thread
    // swaps files.
    std::thread audio ([&]
    {
        std::vector<float> block (512);
        double t = 0.0;

        while (! stop.load())
        {
            slot.read (block.data(), 512, t, 48000.0);
            // The position wraps back to 0 once it passes 0.9 s, so blocks stay inside the
            // one-second files.
            t = t > 0.9 ? 0.0 : t + 512.0 / 48000.0;

            for (const float sample : block)
                if (sample != 0.0f && std::abs (sample - 0.25f) > 1.0e-5f && std::abs (sample + 0.5f) > 1.0e-5f)
                    ++badSamples;
        }
    });

    // The loop makes 200 attaches alternating between a and b, with a clear after every third one.
    // Every attach must succeed even while reads are in progress.
    for (int i = 0; i < 200; ++i)
    {
        EXPECT_TRUE (slot.attach (i % 2 == 0 ? a : b, formats));

        if (i % 3 == 0)
            slot.clear();
    }

    stop = true;
    audio.join();
    // A sample that is none of 0, 0.25 or -0.5 would mean a block mixed state from two files.
    EXPECT_EQ (badSamples.load(), 0);
}

//==============================================================================
class ChannelFileCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The engine owns its own format manager, which the tests register formats into.
        engine = std::make_unique<ConsoleProcessor>();
        engine->getAudioFileFormats().registerBasicFormats();
        folder = TestEnvironment::freshFolder ("engine-files");
    }

    // Every file here is the stereo ramp. Only the name, rate, channel count and length vary.
    juce::File file (const juce::String& name, double rate, int channels, int frames)
    {
        return writeFloatWav (folder.getChildFile (name), rate, channels, frames, stereoRamp);
    }

    std::unique_ptr<ConsoleProcessor> engine;
    juce::File folder;
};

TEST_F (ChannelFileCommandsTest, LoadingAndClearingFollowsTheLongestFile)
{
    // 48000 × 9 / 2 frames at 48 kHz is 4.5 s.
    const auto shorter = file ("shorter.wav", 48000.0, 1, 48000 * 9 / 2);   // 4.5 s
    const auto longer = file ("longer.wav", 44100.0, 2, 44100 * 6);         // 6 s

    // The arguments are channel index, path and source channel.
    ASSERT_TRUE (engine->loadChannelFile (3, shorter.getFullPathName(), -1));
    // The session length is the loaded file's length in seconds, 216000 / 48000 = 4.5.
    EXPECT_DOUBLE_EQ (engine->getTransport().sessionLength.load(), 4.5);

    ASSERT_TRUE (engine->loadChannelFile (20, longer.getFullPathName(), 1));
    EXPECT_DOUBLE_EQ (engine->getTransport().sessionLength.load(), 6.0);
    EXPECT_EQ (engine->getChannelFileSlots()[20].sourceChannel.load(), 1);
    EXPECT_EQ (engine->getChannelFileSlots()[20].formatManager, &engine->getAudioFileFormats());
    EXPECT_EQ (engine->getChannelFileSlots()[3].sourceChannel.load(), -1);

    // Clearing the longer file drops the session length back to the longest file still loaded.
    engine->clearChannelFile (20);
    EXPECT_FALSE (engine->getChannelFileSlots()[20].isLoaded());
    EXPECT_DOUBLE_EQ (engine->getTransport().sessionLength.load(), 4.5);

    // With nothing loaded, the session length is 0.
    engine->clearAllChannelFiles();
    EXPECT_FALSE (engine->getChannelFileSlots()[3].isLoaded());
    EXPECT_DOUBLE_EQ (engine->getTransport().sessionLength.load(), 0.0);
}

TEST_F (ChannelFileCommandsTest, ChannelOutOfRangeOrUnreadableFileChangesNothing)
{
    const auto good = file ("good.wav", 44100.0, 1, 44100);

    // Channels -1 and 32 lie outside the range 0 to 31 and are refused.
    EXPECT_FALSE (engine->loadChannelFile (-1, good.getFullPathName(), -1));
    EXPECT_FALSE (engine->loadChannelFile (32, good.getFullPathName(), -1));
    EXPECT_FALSE (engine->loadChannelFile (0, folder.getChildFile ("missing.wav").getFullPathName(), 0));
    // The failed loads left no slot loaded and did not change channel 0's source channel.
    EXPECT_FALSE (engine->anyChannelFileLoaded (0, 31));
    EXPECT_EQ (engine->getChannelFileSlots()[0].sourceChannel.load(), -1);
    EXPECT_DOUBLE_EQ (engine->getTransport().sessionLength.load(), 0.0);

    // Clearing an out-of-range channel is ignored rather than failing.
    engine->clearChannelFile (-1);
    engine->clearChannelFile (32);
}

TEST_F (ChannelFileCommandsTest, AnyChannelFileLoadedLooksAtTheGivenChannelsOnly)
{
    ASSERT_TRUE (engine->loadChannelFile (16, file ("tape.wav", 44100.0, 1, 4410).getFullPathName(), -1));

    // The range is clamped to the channels that exist, so -5 to 100 finds channel 16. A range
    // whose first channel is after its last finds nothing.
    const struct { int first; int last; bool expected; } cases[] = {
        { 16, 31, true }, { 0, 15, false }, { 0, 31, true }, { 16, 16, true },
        { 17, 31, false }, { -5, 100, true }, { 40, 50, false }, { 20, 10, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (engine->anyChannelFileLoaded (c.first, c.last), c.expected) << c.first << ".." << c.last;
}

//==============================================================================
TEST_F (ChannelFileSlotTest, LongMp3PlaysAsDecodedStraightThroughFromTheStartAndAfterALocate)
{
    // A stream without a VBR tag, whose frames lean on the bit reservoir
    // almost everywhere: after a locate the slot plays the frames a decoder
    // reading from the start gives there, bit for bit.
    const auto file = writeLongMp3 (folder.getChildFile ("long.mp3"), 90);

    // The right channel is compared against the reference decode's channel 1.
    ChannelFileSlot slot;
    slot.sourceChannel = 1;
    ASSERT_TRUE (slot.attach (file, formats)) << slot.refusalReason.toStdString();
    // Preparing at the file's own rate makes every read a straight copy, so output can be compared
    // with decoded frames exactly.
    slot.prepare (512, slot.sampleRate);

    // A separate reader that decodes the whole file from the start in 4096-frame pieces gives the
    // reference.
    auto straight = freshMp3Reader (file);
    ASSERT_TRUE (straight != nullptr);

    const auto length = (int) straight->lengthInSamples;
    juce::AudioBuffer<float> decoded (2, length);

    for (int done = 0; done < length; done += 4096)
        straight->read (&decoded, done, juce::jmin (4096, length - done), done, true, true);

    // The frame is the position in seconds times the file's rate, rounded, as in the straight-copy
    // test above.
    const auto check = [&] (double seconds, float tolerance, const char* what)
    {
        const auto frame = (int) std::round (seconds * slot.sampleRate);
        const auto out = readBlock (slot, 512, seconds, slot.sampleRate);

        for (int i = 0; i < 512; ++i)
            ASSERT_NEAR (out[(size_t) i], decoded.getSample (1, frame + i), tolerance) << what << " " << seconds << " s, sample " << i;
    };

    // The first four blocks are read in order from the start. A tolerance of 0 demands bit-for-bit
    // equality.
    for (int block = 0; block < 4; ++block)
        check (block * 512 / slot.sampleRate, 0.0f, "from the start,");

    // The locates jump forward to 75.5 s, back to 20.25 s, then to 61 s, and then read the block
    // that directly follows it.
    for (const double seconds : { 75.5, 20.25, 61.0, 61.0 + 512 / slot.sampleRate })
        check (seconds, 0.0f, "after a locate,");
}
