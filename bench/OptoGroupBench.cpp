/*
 * Times 32 ChannelOptoCompressor units over the same input in two ways: process() on each unit in
 * turn, and processGroup() over batches of units. A Desk owns the units, one second of pre-made
 * noise for each unit, and one block of left and right scratch for each unit. run() prepares every
 * unit again, refills the scratch from the source before each block and hands the block to the
 * work being timed, so each variant starts alike and gets the same samples. The figures are
 * wall-clock nanoseconds per unit-sample.
 */
#include "OptoGroupBench.h"

#include "dsp/ChannelOptoCompressor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace
{
    constexpr int numUnits = 32;
    constexpr int blockLength = 256;
    constexpr int numBlocks = 4000;            // about 21 s of audio a unit
    constexpr int sourceLength = 48000;
    constexpr double sampleRate = 48000.0;

    struct Desk
    {
        std::vector<ChannelOptoCompressor> units;
        std::vector<float> source;             // a second of noise bursts a unit, one after another
        std::vector<float> left, right;        // one block a unit

        Desk()
        {
            juce::Random random (5);
            units.resize (numUnits);
            // The source holds unit 0's 48000 samples, then unit 1's, and so on.
            source.resize ((size_t) (numUnits * sourceLength));
            left.resize ((size_t) (numUnits * blockLength));
            right.resize (left.size());

            for (int u = 0; u < numUnits; ++u)
            {
                auto& opto = units[(size_t) u];
                opto.prepare (sampleRate);
                // A fixed seed gives each unit its own small offsets, the same on every run.
                opto.thresholdOffsetDb = 0.8 * (random.nextDouble() - 0.5);
                opto.colourBias = 0.05 * (random.nextDouble() - 0.5);

                for (int n = 0; n < sourceLength; ++n)
                {
                    // The loud stretch of 6000 samples (125 ms) recurs every 18000 samples,
                    // shifted by 1000 samples per unit so the units don't peak together; the rest
                    // alternates between the 0.1 and 0.35 levels.
                    const float level = ((n + 1000 * u) / 6000) % 3 == 0 ? 0.8f : ((n / 6000) % 3 == 1 ? 0.1f : 0.35f);
                    source[(size_t) (u * sourceLength + n)] = level * (random.nextFloat() * 2.0f - 1.0f);
                }
            }
        }

        double knob (int u, int block, bool glide) const
        {
            // Settled knobs spread evenly from 0.3 on unit 0 to 0.9 on unit 31.
            const double settled = 0.3 + 0.6 * u / (numUnits - 1);
            // The division flips every 4800 samples (100 ms at 48 kHz); in odd stretches the knob
            // mirrors to 1 - settled, so unit 0 jumps between 0.3 and 0.7.
            return glide && (block * blockLength / 4800) % 2 == 1 ? 1.0 - settled : settled;
        }

        /** Nanoseconds per unit-sample over every block. */
        template <typename Work>
        double run (bool glide, Work work)
        {
            // Every pass begins with prepare() on all units, so successive timed passes start from
            // the same call.
            for (auto& opto : units)
                opto.prepare (sampleRate);

            const auto start = std::chrono::steady_clock::now();

            for (int b = 0; b < numBlocks; ++b)
            {
                // The offset wraps so a block never reads past its unit's second: block 187 gives
                // 47872 % 47744 = 128.
                const int offset = (b * blockLength) % (sourceLength - blockLength);

                for (int u = 0; u < numUnits; ++u)
                {
                    const float* in = source.data() + u * sourceLength + offset;
                    // Both sides get the same input, and the copying sits inside the timed span
                    // for both variants.
                    std::copy (in, in + blockLength, left.data() + u * blockLength);
                    std::copy (in, in + blockLength, right.data() + u * blockLength);
                }

                work (b, glide);
            }

            const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
            // The elapsed time is divided by 4000 × 32 × 256 = 32,768,000 unit-samples.
            return elapsed.count() / ((double) numBlocks * numUnits * blockLength);
        }

        void alone (int block, bool glide)
        {
            for (int u = 0; u < numUnits; ++u)
                units[(size_t) u].process (left.data() + u * blockLength, right.data() + u * blockLength,
                                           blockLength, knob (u, block, glide));
        }

        void grouped (int block, bool glide, int group)
        {
            // group must not exceed maxGroup, the size of these arrays, and 32 must be a multiple
            // of it, as 8, 4 and 2 are.
            for (int first = 0; first < numUnits; first += group)
            {
                ChannelOptoCompressor* members[ChannelOptoCompressor::maxGroup];
                float* l[ChannelOptoCompressor::maxGroup];
                float* r[ChannelOptoCompressor::maxGroup];
                double knobs[ChannelOptoCompressor::maxGroup];

                for (int k = 0; k < group; ++k)
                {
                    const int u = first + k;
                    members[k] = &units[(size_t) u];
                    l[k] = left.data() + u * blockLength;
                    r[k] = right.data() + u * blockLength;
                    knobs[k] = knob (u, block, glide);
                }

                ChannelOptoCompressor::processGroup (members, l, r, knobs, group, blockLength);
            }
        }
    };
}

void runOptoGroupScenario()
{
    // Denormals are flushed so that decaying signal tails don't distort the timings.
    juce::ScopedNoDenormals noDenormals;
    Desk desk;

    for (const bool glide : { false, true })
    {
        const double alone = desk.run (glide, [&desk] (int b, bool g) { desk.alone (b, g); });
        const double group = desk.run (glide, [&desk] (int b, bool g) { desk.grouped (b, g, ChannelOptoCompressor::maxGroup); });
        std::printf ("group_opto.%salone_ns_per_unit_sample: %.2f\n", glide ? "glide_" : "", alone);
        std::printf ("group_opto.%sgroup_ns_per_unit_sample: %.2f\n", glide ? "glide_" : "", group);
        std::fflush (stdout);
    }

    // Smaller groups, as a desk with few live channels gives them.
    for (const int size : { 4, 2 })
    {
        const double group = desk.run (false, [&desk, size] (int b, bool g) { desk.grouped (b, g, size); });
        std::printf ("group_opto.group%d_ns_per_unit_sample: %.2f\n", size, group);
        std::fflush (stdout);
    }
}
