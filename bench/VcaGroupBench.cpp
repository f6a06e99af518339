/*
 * Times the eight bus compressors over 64 s of stereo noise bursts: each through its own
 * process(), then through VcaCompressor::processGroup() in groups of maxGroup and of four, with
 * settled thresholds and with thresholds switching every 100 ms. One Buses object holds the units,
 * their source and their blocks. For each layout run() resets every unit, then for each block
 * copies the next slice of source in, sets the controls and calls the given work, so every layout
 * gets the same audio from the same state.
 */
#include "VcaGroupBench.h"

#include "dsp/VcaCompressor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{
    constexpr int numUnits = 8;
    constexpr int blockLength = 256;
    constexpr int numBlocks = 12000;           // 64 s of audio a bus
    constexpr int sourceLength = 48000;
    constexpr double sampleRate = 48000.0;

    struct Buses
    {
        std::vector<std::unique_ptr<VcaCompressor>> units;
        std::vector<float> source;             // a second of noise bursts a bus and side
        std::vector<juce::AudioBuffer<float>> blocks;

        Buses()
        {
            // Seed 7 fixes the noise and the unit characters, so every run gets the same input.
            juce::Random random (7);
            source.resize ((size_t) (2 * numUnits * sourceLength));

            for (int u = 0; u < numUnits; ++u)
            {
                units.push_back (std::make_unique<VcaCompressor>());
                BusCharacter character;
                character.t0 = 1.0 + 0.06 * (random.nextDouble() - 0.5);
                character.t4 = random.nextDouble() - 0.5;
                character.t5 = 0.002 * (random.nextDouble() - 0.5);
                units.back()->applyUnitCharacter (character);
                blocks.emplace_back (2, blockLength);

                for (int n = 0; n < 2 * sourceLength; ++n)
                {
                    // The level changes every 6000 samples: for unit 0, n = 0–5999 plays at 0.8,
                    // 6000–11999 at 0.05 and 12000–17999 at 0.3. The 1000·u shift moves only each
                    // unit's loud stretch.
                    const float level = ((n + 1000 * u) / 6000) % 3 == 0 ? 0.8f : ((n / 6000) % 3 == 1 ? 0.05f : 0.3f);
                    // n covers both sides: the first sourceLength samples feed channel 0 and the
                    // next feed channel 1, matching the (2u + ch) · sourceLength offset used when
                    // copying.
                    source[(size_t) (2 * u * sourceLength + n)] = level * (random.nextFloat() * 2.0f - 1.0f);
                }
            }
        }

        void setControls (int block, bool glide)
        {
            for (int u = 0; u < numUnits; ++u)
            {
                // With glide, each 4800-sample (100 ms) stretch alternates. Block 18 (4608
                // samples) is in an even stretch at −24 + u dB, and block 19 (4864) is in an odd
                // one at −12 dB. Without glide, each unit holds −24 + u.
                const double threshold = glide && (block * blockLength / 4800) % 2 == 1 ? -12.0 : -24.0 + u;
                units[(size_t) u]->setParameters (threshold, u % 4, 2, u % 2 == 0 ? 4 : 1, 3.0, u == 5 ? 60.0 : 100.0,
                                                  u % 3 == 0 ? 2 : 0);
            }
        }

        /** Nanoseconds per unit-sample over every block. */
        template <typename Work>
        double run (bool glide, Work work)
        {
            // Block 0's controls go in before prepare and clearState, so each layout starts from
            // the same settings whatever layout ran before.
            setControls (0, glide);

            for (auto& unit : units)
            {
                unit->prepare (sampleRate, blockLength);
                unit->clearState();
            }

            const auto start = std::chrono::steady_clock::now();

            for (int b = 0; b < numBlocks; ++b)
            {
                // The offset wraps within 47744 samples, so a block never reads past its side:
                // block 187 starts at 47872 % 47744 = 128.
                const int offset = (b * blockLength) % (sourceLength - blockLength);

                for (int u = 0; u < numUnits; ++u)
                    for (int ch = 0; ch < 2; ++ch)
                        blocks[(size_t) u].copyFrom (ch, 0, source.data() + (2 * u + ch) * sourceLength + offset, blockLength);

                // The timed span includes this and the copy above, not just the work.
                setControls (b, glide);
                work();
            }

            const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
            // The total is divided by 12000 × 8 × 256 unit-samples.
            return elapsed.count() / ((double) numBlocks * numUnits * blockLength);
        }

        void alone()
        {
            for (int u = 0; u < numUnits; ++u)
                units[(size_t) u]->process (blocks[(size_t) u]);
        }

        // size must not exceed maxGroup and must divide numUnits, since first + k indexes units up
        // to first + size − 1.
        void grouped (int size)
        {
            for (int first = 0; first < numUnits; first += size)
            {
                VcaCompressor* members[VcaCompressor::maxGroup];
                juce::AudioBuffer<float>* buffers[VcaCompressor::maxGroup];

                for (int k = 0; k < size; ++k)
                {
                    members[k] = units[(size_t) (first + k)].get();
                    buffers[k] = &blocks[(size_t) (first + k)];
                }

                VcaCompressor::processGroup (members, buffers, size);
            }
        }
    };
}

void runVcaGroupScenario()
{
    juce::ScopedNoDenormals noDenormals;
    Buses buses;

    for (const bool glide : { false, true })
    {
        const double alone = buses.run (glide, [&buses] { buses.alone(); });
        const double group = buses.run (glide, [&buses] { buses.grouped (VcaCompressor::maxGroup); });
        std::printf ("group_vca.%salone_ns_per_unit_sample: %.2f\n", glide ? "glide_" : "", alone);
        std::printf ("group_vca.%sgroup_ns_per_unit_sample: %.2f\n", glide ? "glide_" : "", group);
        std::fflush (stdout);
    }

    const double group4 = buses.run (false, [&buses] { buses.grouped (4); });
    std::printf ("group_vca.group4_ns_per_unit_sample: %.2f\n", group4);
    std::fflush (stdout);
}
