/*
 * Times 32 channel EQs on generated stereo blocks, first one at a time through process() and then
 * a group at a time through processGroup(), and prints processor nanoseconds per unit-sample. A
 * Desk holds each unit's EQ state, its two DC blockers, its bias and its buffers. Each timed run
 * builds a fresh Desk, so the alone and grouped runs start from the same reset state. Buffers and
 * settings are rebuilt outside the timed span, so only the processing is clocked.
 */
#include "EqGroupBench.h"

#include "dsp/ChannelEqState.h"
#include "ThreadClock.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockLength = 256;
    constexpr int units = 32;
    constexpr int group = ChannelEqState::maxGroup;

    struct Desk
    {
        ChannelEqState eq[units];
        DcBlocker dc[units][2];
        double bias[units];
        std::vector<float> left[units], right[units];

        Desk()
        {
            for (int u = 0; u < units; ++u)
            {
                eq[u].reset();
                eq[u].prepare (rate);
                eq[u].appliedHpfStep = -1;
                dc[u][0].prepare (rate);
                dc[u][1].prepare (rate);
                // Biases run from -0.003 to 0.003 in steps of 0.001 and repeat every seven units:
                // unit 0 gets -0.003, unit 3 gets 0, unit 6 gets 0.003, and unit 7 starts again at
                // -0.003.
                bias[u] = 0.001 * (u % 7) - 0.003;
                left[u].resize (blockLength);
                right[u].resize (blockLength);
            }
        }

        void fill (int block)
        {
            for (int u = 0; u < units; ++u)
                for (int i = 0; i < blockLength; ++i)
                {
                    // The phase follows the absolute sample index, so the tone runs on unbroken
                    // across blocks and every run sees the same input; unit 0's left side advances
                    // 0.013 radians per sample.
                    const double n = (double) (block * blockLength + i);
                    left[u][(size_t) i] = (float) (0.5 * std::sin (0.013 * (u + 1) * n));
                    right[u][(size_t) i] = (float) (0.4 * std::sin (0.007 * (u + 3) * n + 1.0));
                }
        }
    };

    ChannelEqSettings sceneSettings (bool moved, int unit)
    {
        ChannelEqSettings s;
        s.hpfStep = 2;
        s.lowGainDb = moved ? -2.0 + 0.1 * unit : 4.0;
        s.lowFrequencyStep = moved ? 2 : 0;
        s.midGainDb = -3.0;
        return s;
    }
}

void runEqGroupScenario (double seconds)
{
    const int blocks = (int) (seconds * rate / blockLength);
    // Half a second at 48 kHz is 93.75 blocks of 256, truncated to 93; for comparison, ten seconds
    // gives 1875 blocks.
    const int blocksPerMove = (int) (0.5 * rate / blockLength);
    // Held for the whole function, so denormal values in decaying filter states cannot slow either
    // run.
    juce::ScopedNoDenormals noDenormals;

    for (const bool moving : { false, true })
    {
        double figures[2] {};

        for (const bool grouped : { false, true })
        {
            Desk desk;
            double elapsed = 0.0;

            for (int b = 0; b < blocks; ++b)
            {
                desk.fill (b);
                ChannelEqSettings settings[units];

                for (int u = 0; u < units; ++u)
                    settings[u] = sceneSettings (moving && (b / blocksPerMove) % 2 == 1, u);

                const double start = threadCpuSeconds();

                if (grouped)
                {
                    // Units must be a multiple of the group size, or first + k would index past
                    // the desk's arrays.
                    for (int first = 0; first < units; first += group)
                    {
                        ChannelEqState* states[group];
                        float* left[group];
                        float* right[group];
                        DcBlocker (*dc[group])[2];

                        for (int k = 0; k < group; ++k)
                        {
                            states[k] = &desk.eq[first + k];
                            left[k] = desk.left[first + k].data();
                            right[k] = desk.right[first + k].data();
                            dc[k] = &desk.dc[first + k];
                        }

                        ChannelEqState::processGroup (states, left, right, settings + first, dc, desk.bias + first,
                                                      group, blockLength);
                    }
                }
                else
                {
                    for (int u = 0; u < units; ++u)
                        desk.eq[u].process (desk.left[u].data(), desk.right[u].data(), blockLength, settings[u],
                                            desk.dc[u], desk.bias[u]);
                }

                elapsed += threadCpuSeconds() - start;
            }

            // For ten seconds, 1875 blocks × 256 × 32 gives 15,360,000 unit-samples, so 0.15 s of
            // processor time reads as about 9.77 ns.
            figures[grouped ? 1 : 0] = elapsed * 1.0e9 / ((double) blocks * blockLength * units);
        }

        const char* run = moving ? "moving" : "settled";
        std::printf ("group_eq.%s_alone_ns: %.2f\n", run, figures[0]);
        std::printf ("group_eq.%s_group_ns: %.2f\n", run, figures[1]);
    }

    std::fflush (stdout);
}
