#include "dsp/LaneTranspose.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <vector>

/*  Eight channels moved into the interleaved layout and back must carry the
    values of the plain loops (a cast each way), for any length (whole
    groups of eight samples and the rest), and the way back must write only
    the channels it is given.
*/

namespace
{
    constexpr int maxLength = 37;
    constexpr float untouched = -12345.0f;

    /** Eight channels of distinct values, special ones among them. */
    std::array<std::vector<float>, 8> channelsOfValues()
    {
        std::array<std::vector<float>, 8> channels;

        for (int k = 0; k < 8; ++k)
            for (int i = 0; i < maxLength; ++i)
                channels[(size_t) k].push_back ((float) (k * 1000 + i) * 0.37f - 100.0f);

        channels[2][5] = std::numeric_limits<float>::infinity();
        channels[6][17] = -0.0f;
        channels[7][maxLength - 1] = std::numeric_limits<float>::denorm_min();
        return channels;
    }

    bool sameBits (float a, float b)  { return std::memcmp (&a, &b, sizeof a) == 0; }
    bool sameBits (double a, double b)  { return std::memcmp (&a, &b, sizeof a) == 0; }
}

TEST (LaneTransposeTest, InterleavesAsThePlainLoopDoes)
{
    auto channels = channelsOfValues();
    const float* rows[8];

    for (int k = 0; k < 8; ++k)
        rows[k] = channels[(size_t) k].data();

    for (int n = 0; n <= maxLength; ++n)
    {
        std::vector<double> doubles ((size_t) maxLength * 8 + 8, 7.0);
        LaneTranspose::interleave8 (rows, doubles.data(), n);

        for (int i = 0; i < n; ++i)
            for (int k = 0; k < 8; ++k)
            {
                const auto j = (size_t) (i * 8 + k);
                EXPECT_TRUE (sameBits (doubles[j], (double) rows[k][i])) << "length " << n << ", sample " << i << ", channel " << k;
            }

        EXPECT_EQ (doubles[(size_t) n * 8], 7.0) << "length " << n;
    }
}

TEST (LaneTransposeTest, DeinterleavesAsThePlainLoopDoesIntoTheGivenChannelsOnly)
{
    std::vector<double> doubles;

    // Doubles that a cast to float must round.
    for (int j = 0; j < maxLength * 8; ++j)
        doubles.push_back ((j - 100) * 0.1234567890123 + (j % 5 == 0 ? 1.0e-12 : 0.0));

    doubles[13] = std::numeric_limits<double>::quiet_NaN();
    doubles[40] = 1.0e300;   // beyond a float's range

    for (int count = 1; count <= 8; ++count)
        for (int n = 0; n <= maxLength; ++n)
        {
            std::array<std::vector<float>, 8> channels;
            float* to[8];

            for (int k = 0; k < 8; ++k)
            {
                channels[(size_t) k].assign (maxLength + 1, untouched);
                to[k] = channels[(size_t) k].data();
            }

            LaneTranspose::deinterleave8 (doubles.data(), to, count, n);

            for (int k = 0; k < 8; ++k)
                for (int i = 0; i <= maxLength; ++i)
                {
                    const bool written = k < count && i < n;
                    const auto j = (size_t) (i * 8 + k);
                    const float expected = written ? (float) doubles[j] : untouched;
                    EXPECT_TRUE (sameBits (to[k][i], expected))
                        << count << " channels, length " << n << ", sample " << i << ", channel " << k;
                }
        }
}
