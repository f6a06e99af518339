#include "dsp/FastMathBlock.h"
#include "dsp/LagrangeResampler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

/*  The resampler gives, on every lane width, the bits of the interpolation
    worked out one output at a time as it is written down: the channel files
    play the same samples on every processor, and a change of the kernel
    cannot move the audio by a bit unnoticed.
*/

namespace
{
    /** One output at a time, straight from the formula. */
    std::vector<float> interpolatedOneByOne (const std::vector<std::vector<float>>& channels, float divisor,
                                             int spanFrames, int startOffset, double frac, double ratio, int numSamples)
    {
        std::vector<float> out;

        for (int i = 0; i < numSamples; ++i)
        {
            const double x = ratio * (double) i + frac;
            const int k = startOffset + (int) x;

            if (k + 3 >= spanFrames)
                break;

            const float d = (float) (x - (double) (int) x);
            const float weights[6] = {
                -((d + 1.0f) * d * (d - 1.0f) * (d - 2.0f) * (d - 3.0f)) / 120.0f,
                ((d + 2.0f) * d * (d - 1.0f) * (d - 2.0f) * (d - 3.0f)) / 24.0f,
                -((d + 2.0f) * (d + 1.0f) * (d - 1.0f) * (d - 2.0f) * (d - 3.0f)) / 12.0f,
                ((d + 2.0f) * (d + 1.0f) * d * (d - 2.0f) * (d - 3.0f)) / 12.0f,
                -((d + 2.0f) * (d + 1.0f) * d * (d - 1.0f) * (d - 3.0f)) / 24.0f,
                ((d + 2.0f) * (d + 1.0f) * d * (d - 1.0f) * (d - 2.0f)) / 120.0f,
            };

            float sum = 0.0f;

            for (const auto& frames : channels)
            {
                const auto at = [&frames] (int index) { return frames[(size_t) std::max (0, index)]; };
                sum += weights[0] * at (k - 2) + weights[1] * at (k - 1) + weights[2] * at (k)
                     + weights[3] * at (k + 1) + weights[4] * at (k + 2) + weights[5] * at (k + 3);
            }

            out.push_back (sum / divisor);
        }

        return out;
    }

    bool sameBits (float a, float b)
    {
        return std::memcmp (&a, &b, sizeof a) == 0;
    }
}

// Up- and downsampling (the wide lanes pick their outputs' frames out of a
// row of twice as many, or gather them when they spread wider), outputs that
// reach before the span's first frame, spans that end inside a block and
// inside a group of eight, one to six channels, on every lane width.
TEST (LagrangeResampler, EveryLaneWidthGivesTheOneByOneBits)
{
    struct LanesRestorer { ~LanesRestorer() { FastMathBlock::limitLaneWidthForTesting (8); } } restorer;

    const struct
    {
        double ratio;
        int startOffset;
        double frac;
        int spanFrames;
        int channels;
        int numSamples;
    } cases[] = {
        { 44100.0 / 48000.0, 2, 0.37, 500, 2, 512 },      // 44.1 kHz at 48 kHz
        { 44100.0 / 48000.0, 0, 0.0, 500, 1, 512 },       // from the file's start: frames before 0 clamp
        { 44100.0 / 48000.0, 1, 0.999, 300, 2, 512 },     // the span ends inside the block
        { 48000.0 / 44100.0, 2, 0.5, 700, 2, 256 },       // 48 kHz at 44.1 kHz
        { 2.0, 2, 0.25, 1100, 1, 512 },                   // 96 kHz at 48 kHz: gathered
        { 1.5, 2, 0.75, 120, 6, 100 },                    // six channels, span ends inside a group of eight
        { 22050.0 / 48000.0, 2, 0.1, 300, 2, 512 },       // 22.05 kHz at 48 kHz
        { 44100.0 / 96000.0, 2, 0.0, 70, 2, 129 },        // odd block, not a multiple of eight
    };

    std::mt19937 random (7);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);

    for (const auto& c : cases)
    {
        // Noise, so that any other order of sums shows in the last bits.
        std::vector<std::vector<float>> channels ((size_t) c.channels, std::vector<float> ((size_t) c.spanFrames));
        std::vector<const float*> pointers;

        for (auto& frames : channels)
        {
            for (auto& f : frames)
                f = noise (random);

            pointers.push_back (frames.data());
        }

        const float divisor = (float) c.channels;
        const auto expected = interpolatedOneByOne (channels, divisor, c.spanFrames, c.startOffset, c.frac, c.ratio, c.numSamples);

        for (const int width : { 1, 4, 8 })
        {
            FastMathBlock::limitLaneWidthForTesting (width);
            std::vector<float> out ((size_t) c.numSamples, 12345.0f);

            const int written = LagrangeResampler::resample (pointers.data(), c.channels, divisor, c.spanFrames, c.startOffset,
                                                             c.frac, c.ratio, out.data(), c.numSamples);

            ASSERT_EQ (written, (int) expected.size()) << "ratio " << c.ratio << ", lanes " << width;

            for (int i = 0; i < written; ++i)
                ASSERT_TRUE (sameBits (out[(size_t) i], expected[(size_t) i]))
                    << "ratio " << c.ratio << ", lanes " << width << ", sample " << i << ": " << out[(size_t) i]
                    << " against " << expected[(size_t) i];

            // What lies past the span's end is the caller's.
            for (int i = written; i < c.numSamples; ++i)
                ASSERT_EQ (out[(size_t) i], 12345.0f) << i;
        }
    }
}
