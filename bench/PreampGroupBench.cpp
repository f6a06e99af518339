/*
 * Checks that PreampStage::processGroup leaves exactly the same bytes as process() called stage by
 * stage, and times both by the thread's CPU time. For each of three layouts, two identical Desks
 * are built; every block both are filled with the same signal, one is processed stage by stage and
 * the other in groups of maxGroup, and their samples are compared with memcmp. The first two
 * seconds of blocks are not timed. The result is false if any block ever differed.
 */
#include "PreampGroupBench.h"

#include "dsp/PreampStage.h"
#include "ThreadClock.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockLength = 256;
    constexpr int channelCount = 32;

    /** 32 preamps and their samples, laid out as the desk hands them over. */
    struct Desk
    {
        std::vector<PreampStage> stages;
        // Channel c's side s starts at (2c + s) × 256; channel 3's side 1 starts at 1792.
        std::vector<float> samples;                      // two sides per channel
        // These buffers refer to `samples` without owning it, so `samples` must not be resized
        // afterwards.
        std::vector<juce::AudioBuffer<float>> buffers;   // views of `samples`
        std::vector<PreampStage*> stagePointers;
        std::vector<juce::AudioBuffer<float>*> bufferPointers;

        Desk (bool linkedSides, bool clean)
            : stages ((size_t) channelCount),
              samples ((size_t) (2 * channelCount * blockLength))
        {
            for (int c = 0; c < channelCount; ++c)
            {
                auto& stage = stages[(size_t) c];
                stage.mode = clean ? PreampMode::Clean : (c % 2 == 0 ? PreampMode::Warm : PreampMode::Hot);
                stage.prepare (rate);
                stage.setTrimDb (6.0);
                // Setting current to target skips the trim's glide from its starting value.
                stage.trim.current = stage.trim.target;

                float* left = side (c, 0);
                // The AudioBuffer keeps its own copy of these channel pointers, so this local
                // array may go out of scope.
                float* twoSides[2] { left, side (c, 1) };

                if (linkedSides)
                    buffers.emplace_back (&left, 1, blockLength);
                else
                    buffers.emplace_back (twoSides, 2, blockLength);
            }

            // Pointers are taken only after every emplace_back, since a growing vector would move
            // earlier elements.
            for (int c = 0; c < channelCount; ++c)
            {
                stagePointers.push_back (&stages[(size_t) c]);
                bufferPointers.push_back (&buffers[(size_t) c]);
            }
        }

        float* side (int c, int s) { return samples.data() + (size_t) ((2 * c + s) * blockLength); }

        /** Each channel's own tone at a level that swings from block to block;
            a single channel's second side repeats its first. */
        void fill (int block, bool linkedSides)
        {
            for (int c = 0; c < channelCount; ++c)
            {
                // Levels swing between 0.1 and 0.9; block 0 of channel 0 gets sin 0, so 0.5.
                const double level = 0.1 + 0.8 * (0.5 + 0.5 * std::sin (0.05 * block + c));
                float* left = side (c, 0);

                for (int i = 0; i < blockLength; ++i)
                    left[i] = (float) (level * std::sin (0.01 * (c + 3) * (block * blockLength + i)));

                if (! linkedSides)
                    std::memcpy (side (c, 1), left, sizeof (float) * blockLength);

                // This is the highest sample value, not the largest magnitude.
                const float peak = juce::FloatVectorOperations::findMaximum (left, blockLength);
                // Drive is 3.3 times the peak's level above -18 dBFS, clamped to 0..100; a peak of
                // 0.5 gives (-6.02 + 18) × 3.3 ≈ 39.5.
                stages[(size_t) c].drive.setTarget (std::clamp ((20.0 * std::log10 (peak + 1e-9) + 18.0) * 3.3, 0.0, 100.0));
            }
        }
    };
}

bool runPreampGroupScenario (double audioSeconds)
{
    struct Layout { const char* name; bool linkedSides, clean; };
    bool same = true;

    for (const auto& layout : { Layout { "mono", false, false }, Layout { "sides", true, false }, Layout { "clean", false, true } })
    {
        Desk single (layout.linkedSides, layout.clean), grouped (layout.linkedSides, layout.clean);
        // Two seconds at 48 kHz is 375 untimed blocks.
        const int untimed = (int) (2.0 * rate / blockLength);
        const int blocks = (int) (audioSeconds * rate / blockLength);
        double singleSeconds = 0.0, groupSeconds = 0.0;

        for (int b = 0; b < untimed + blocks; ++b)
        {
            single.fill (b, layout.linkedSides);
            grouped.fill (b, layout.linkedSides);

            double start = threadCpuSeconds();

            // The pointer difference recovers each stage's index.
            for (auto& stage : single.stages)
                stage.process (single.buffers[(size_t) (&stage - single.stages.data())]);

            const double middle = threadCpuSeconds();

            // 32 must be a multiple of maxGroup for these groups to cover every channel.
            for (int c = 0; c < channelCount; c += PreampStage::maxGroup)
                PreampStage::processGroup (grouped.stagePointers.data() + c, grouped.bufferPointers.data() + c, PreampStage::maxGroup);

            const double end = threadCpuSeconds();

            if (b >= untimed)
            {
                singleSeconds += middle - start;
                groupSeconds += end - middle;
            }

            // Every block is compared, untimed ones included, over both sides of every channel.
            same = same && std::memcmp (single.samples.data(), grouped.samples.data(), sizeof (float) * single.samples.size()) == 0;
        }

        const double unitSamples = (double) blocks * blockLength * channelCount;
        std::printf ("group_preamp.%s_single_ns: %.2f\n", layout.name, singleSeconds * 1.0e9 / unitSamples);
        std::printf ("group_preamp.%s_group_ns: %.2f\n", layout.name, groupSeconds * 1.0e9 / unitSamples);
    }

    if (! same)
        std::fprintf (stderr, "group_preamp: the groups' samples differ from the preamps' run one by one\n");

    std::fflush (stdout);
    return same;
}
