/*
 * Checks that BlockHelpers::anySampleAbove is true exactly when some sample's magnitude is
 * strictly greater than the threshold. The test places one probe value among quiet samples, at
 * several block lengths and positions, then tries a few fixed blocks, including an empty one.
 */
#include "engine/BlockHelpers.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

// The silence test decides whether a channel, bus or tape track is worked at
// all: one sample anywhere in a block, in any run of it, must count.
TEST (BlockHelpers, AnySampleAboveFindsOneLoudSampleAnywhereAndIgnoresNaN)
{
    constexpr float threshold = 1.0e-10f;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();

    struct Case
    {
        float value;
        bool above;
    };

    // A value equal to the threshold, of either sign, is not above it, so the test is strict on
    // magnitude. NaN of either sign never counts, infinities always do, and denorm_min lies below
    // the threshold.
    const Case cases[] { { 0.0f, false }, { -0.0f, false }, { threshold, false }, { -threshold, false },
                         { 1.1e-10f, true }, { -1.1e-10f, true }, { 0.5f, true }, { -16.0f, true },
                         { inf, true }, { -inf, true }, { nan, false }, { -nan, false },
                         { std::numeric_limits<float>::denorm_min(), false } };

    // The lengths sit around 64 so that a probe at the first, middle or last index lands in a full
    // run, a partial run or a lone tail.
    for (const int length : { 1, 63, 64, 65, 256, 300 })
        for (const int position : { 0, length / 2, length - 1 })
            for (const auto& c : cases)
            {
                // The filler is half the threshold, so only the probe can decide the result.
                std::vector<float> block ((size_t) length, 0.5f * threshold);
                block[(size_t) position] = c.value;

                EXPECT_EQ (BlockHelpers::anySampleAbove (block.data(), length, threshold), c.above)
                    << "value " << c.value << " at " << position << " of " << length;
            }

    const float quiet[] { 0.0f, 1.0e-7f, -1.0e-7f };
    EXPECT_FALSE (BlockHelpers::anySampleAbove (quiet, 3, 1.0e-6f));
    EXPECT_TRUE (BlockHelpers::anySampleAbove (quiet, 3, 1.0e-8f));
    // An empty block has no sample, so the result is false even with a zero threshold.
    EXPECT_FALSE (BlockHelpers::anySampleAbove (quiet, 0, 0.0f));
}
