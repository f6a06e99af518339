/*
 * Times a group of ConsoleEq units filtering stereo blocks, either one unit at a time through
 * process() or all together through processGroup(), under five schedules of settings. For each run
 * and each way it builds fresh EQs, prepares them at 48 kHz and gives each its own BusCharacter.
 * Then, block by block, it refills every buffer with sines and picks each unit's settings before
 * the one timed call. Only that call is inside the thread-processor clock, and the result is
 * nanoseconds per unit-sample.
 */
#include "BusEqGroupBench.h"

#include "dsp/ConsoleEq.h"
#include "ThreadClock.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockLength = 256;
    // Runs 0 to 3 use this many units and run 4 uses one; the per-block arrays below are sized by
    // it.
    constexpr int maxUnits = ConsoleEq::maxGroup;

    // The two scenes differ only in the gains, and in the moved one the low gain also varies by
    // unit (unit 2 gets -1.2 dB).
    ConsoleEq::Settings sceneSettings (bool moved, int unit)
    {
        ConsoleEq::Settings s;
        s.hpfHz = 30.0;
        s.lowGainDb = moved ? -1.0 - 0.1 * unit : 3.0;
        s.midGainDb = -2.0;
        s.highGainDb = moved ? 1.0 : 4.0;
        s.bypassed = false;
        return s;
    }

    /** Gains and the mid frequency (unless `gainsOnly`) set anew every
        66 ms, as a hand or automation moves them: the bands never come to
        rest. */
    ConsoleEq::Settings glidingSettings (int move, int unit, bool gainsOnly)
    {
        ConsoleEq::Settings s;
        s.hpfHz = 30.0;
        s.lowGainDb = 3.0 * std::sin (0.5 * move + unit);

        // When `gainsOnly` is set, midHz keeps the Settings default; otherwise it swings between
        // about 607 and 1649 Hz (1000·e^±0.5).
        if (! gainsOnly)
            s.midHz = 1000.0 * std::exp (0.5 * std::sin (0.3 * move + 0.7 * unit));

        s.midGainDb = -2.0 + std::sin (0.4 * move);
        s.highGainDb = 4.0 * std::cos (0.45 * move + unit);
        s.bypassed = false;
        return s;
    }
}

void runBusEqGroupScenario (double seconds)
{
    // For example, 10 seconds gives 1875 blocks (10·48000/256).
    const int blocks = (int) (seconds * rate / blockLength);
    // The result is 93 blocks (93.75 truncated), so the moving run flips scenes about every half
    // second.
    const int blocksPerMove = (int) (0.5 * rate / blockLength);
    // The result is 12 blocks (12.375 truncated), about 64 ms per step; jmax keeps the divisor at
    // least 1 for short block periods.
    const int blocksPerTick = juce::jmax (1, (int) (0.066 * rate / blockLength));
    const juce::ScopedNoDenormals noDenormals;

    for (const int run : { 0, 1, 2, 3, 4 })   // settled, moving, gliding, gains gliding, the master's gains gliding
    {
        const bool moving = run == 1;
        const int units = run == 4 ? 1 : maxUnits;
        double figures[2] {};

        // Both ways see the same input and the same settings schedule on freshly built EQs, so
        // their two figures compare like for like.
        for (const bool grouped : { false, true })
        {
            std::vector<ConsoleEq> eqs ((size_t) units);
            std::vector<juce::AudioBuffer<float>> buffers;

            for (int u = 0; u < units; ++u)
            {
                eqs[(size_t) u].prepare (rate, blockLength);
                // The character depends on u, so no two units are set up alike.
                eqs[(size_t) u].applyUnitCharacter (BusCharacter { 1.0 + 0.01 * u, 0.98, 1.02, 1.0, 0.7,
                                                                   0.0008 - 0.0002 * u, 0.0, 1.0, 0.0 });
                buffers.emplace_back (2, blockLength);
            }

            double elapsed = 0.0;

            for (int b = 0; b < blocks; ++b)
            {
                ConsoleEq* group[maxUnits];
                juce::AudioBuffer<float>* groupBuffers[maxUnits];
                ConsoleEq::Settings settings[maxUnits];

                for (int u = 0; u < units; ++u)
                {
                    auto& buffer = buffers[(size_t) u];

                    for (int i = 0; i < blockLength; ++i)
                    {
                        // n counts samples from the start of the run, so each unit's sine
                        // continues unbroken across blocks.
                        const double n = (double) (b * blockLength + i);
                        buffer.setSample (0, i, (float) (0.5 * std::sin (0.013 * (u + 1) * n)));
                        buffer.setSample (1, i, (float) (0.4 * std::sin (0.007 * (u + 3) * n + 1.0)));
                    }

                    group[u] = &eqs[(size_t) u];
                    groupBuffers[u] = &buffer;
                    // The settings are worked out from the block number alone, so the alone and
                    // grouped passes get identical sequences; in the moving run, odd 93-block
                    // spans use the moved scene.
                    settings[u] = run >= 2 ? glidingSettings (b / blocksPerTick, u, run == 3)
                                           : sceneSettings (moving && (b / blocksPerMove) % 2 == 1, u);

                    // Run 4 overrides to gains-only gliding for its single unit.
                    if (run == 4)
                        settings[u] = glidingSettings (b / blocksPerTick, u, true);
                }

                const double start = threadCpuSeconds();

                if (grouped)
                    ConsoleEq::processGroup (group, groupBuffers, settings, units, blockLength);
                else
                    for (int u = 0; u < units; ++u)
                        eqs[(size_t) u].process (buffers[(size_t) u], blockLength, settings[u]);

                elapsed += threadCpuSeconds() - start;
            }

            // For example, 0.5 s over 1875 blocks of 256 samples for one unit gives 0.5e9 / 480000
            // ≈ 1041.67 ns.
            figures[grouped ? 1 : 0] = elapsed * 1.0e9 / ((double) blocks * blockLength * units);
        }

        const char* name = run == 0 ? "settled" : run == 1 ? "moving" : run == 2 ? "gliding"
                         : run == 3 ? "gains_gliding" : "master_gains_gliding";
        std::printf ("group_bus_eq.%s_alone_ns: %.2f\n", name, figures[0]);
        std::printf ("group_bus_eq.%s_group_ns: %.2f\n", name, figures[1]);
    }

    std::fflush (stdout);
}
