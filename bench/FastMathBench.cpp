/*
 * Times each transcendental function one value at a time through FastMath and over a 256-value
 * array through FastMathBlock, then times the array form again on each lane width the processor
 * reports, printing nanoseconds per value. Each function's inputs are spread across the range a
 * stage gives it. One x buffer serves every timing of that function, and nanosecondsPerValue
 * nudges it between rounds.
 */
#include "FastMathBench.h"

#include "dsp/FastMath.h"
#include "dsp/FastMathBlock.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
    constexpr int blockLength = 256;
    constexpr int repeats = 40000;

    /** Nanoseconds per value of `work` over the block. The block's first
        input drifts with a result each round, so no round can be skipped. */
    template <typename Work>
    double nanosecondsPerValue (std::vector<double>& x, std::vector<double>& y, Work work)
    {
        const auto start = std::chrono::steady_clock::now();

        for (int r = 0; r < repeats; ++r)
        {
            work (x.data(), y.data());
            // The 1e-12 factor keeps the nudged inputs practically where the grid put them, yet
            // still makes each round depend on the previous one.
            x[(size_t) (r % blockLength)] += 1.0e-12 * y[(size_t) ((r * 7) % blockLength)];
        }

        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        // The divisor is 40000 rounds × 256 values, 10,240,000 values in all.
        return elapsed.count() / ((double) repeats * blockLength);
    }
}

void runFastMathScenario()
{
    struct Function
    {
        const char* name;
        double (*scalar) (double);
        void (*block) (const double*, double*, int);
        double low, high;   // the arguments a stage gives it
    };

    const Function functions[] {
        { "exp",   [] (double v) { return FastMath::exp (v); },   FastMathBlock::exp,   -30.0, 5.0 },
        { "log",   [] (double v) { return FastMath::log (v); },   FastMathBlock::log,   1.0e-6, 16.0 },
        { "log10", [] (double v) { return FastMath::log10 (v); }, FastMathBlock::log10, 1.0e-6, 16.0 },
        { "log1p", [] (double v) { return FastMath::log1p (v); }, FastMathBlock::log1p, 0.0, 2.0 },
        { "tanh",  [] (double v) { return FastMath::tanh (v); },  FastMathBlock::tanh,  -4.0, 4.0 },
    };

    std::vector<double> x ((size_t) blockLength), y ((size_t) blockLength);

    for (const auto& f : functions)
    {
        for (int i = 0; i < blockLength; ++i)
            x[(size_t) i] = f.low + (f.high - f.low) * (i + 0.5) / blockLength;

        const double scalar = nanosecondsPerValue (x, y, [&f] (const double* in, double* out)
        {
            for (int i = 0; i < blockLength; ++i)
                out[i] = f.scalar (in[i]);
        });

        const double block = nanosecondsPerValue (x, y, [&f] (const double* in, double* out)
        {
            f.block (in, out, blockLength);
        });

        std::printf ("fastmath.%s_scalar_ns: %.2f\n", f.name, scalar);
        std::printf ("fastmath.%s_block_ns: %.2f\n", f.name, block);

        // The array form on each lane width this processor has.
        for (const int width : { 1, 4, 8 })
        {
            FastMathBlock::limitLaneWidthForTesting (width);

            // A width the processor lacks leaves laneWidth() at another value, so that width is
            // skipped and prints no figure.
            if (FastMathBlock::laneWidth() == width)
            {
                const double lanes = nanosecondsPerValue (x, y, [&f] (const double* in, double* out)
                {
                    f.block (in, out, blockLength);
                });

                std::printf ("fastmath.%s_lanes%d_ns: %.2f\n", f.name, width, lanes);
            }
        }

        // Called after the width loop, before the next function's scalar and block figures are
        // taken.
        FastMathBlock::allowWideLanesForTesting (true);
        // Flushed per function, so each function's figures appear as soon as it is done.
        std::fflush (stdout);
    }
}
