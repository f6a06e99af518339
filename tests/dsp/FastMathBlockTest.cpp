/*
 * Checks that each FastMathBlock array function gives the same bits as its FastMath scalar
 * counterpart, on every lane width the processor offers. The functions table pairs each array form
 * with its scalar form and a sampling range. arguments() builds the inputs: special values,
 * log-uniform draws, values near -1, and each special value again at every position within a group
 * of eight. presentLaneWidths() finds the usable widths through limitLaneWidthForTesting and
 * laneWidth(). LanesRestorer re-allows wide lanes when a scope ends, so a failed ASSERT does not
 * leave the lane limit in place.
 */
#include "dsp/FastMath.h"
#include "dsp/FastMathBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

/*  The array forms must give FastMath's scalar results bit for bit, on the
    baseline and on every lane width the processor has, for arguments across every function's
    range and for every special value (which the scalar functions hand to
    the library). Stages moved onto the arrays then keep their exact output.
*/

namespace
{
    using ArrayFunction = void (*) (const double*, double*, int);
    using ScalarFunction = double (*) (double);

    // One row per function under test, giving both forms and how to sample their arguments.
    struct Function
    {
        const char* name;
        ArrayFunction array;
        ScalarFunction scalar;
        double low, high;   // the working range, drawn evenly in the logarithm of |x|
        // When set, every odd-indexed random draw is negated, so both signs are covered.
        bool signed_;
    };

    // The scalar entries are non-capturing lambdas so that they convert to the ScalarFunction
    // pointer type.
    const Function functions[] {
        { "exp", FastMathBlock::exp, [] (double x) { return FastMath::exp (x); }, 1.0e-20, 750.0, true },
        { "log", FastMathBlock::log, [] (double x) { return FastMath::log (x); }, 1.0e-320, 1.0e308, false },
        { "log10", FastMathBlock::log10, [] (double x) { return FastMath::log10 (x); }, 1.0e-320, 1.0e308, false },
        { "log1p", FastMathBlock::log1p, [] (double x) { return FastMath::log1p (x); }, 1.0e-300, 1.0e300, true },
        { "tanh", FastMathBlock::tanh, [] (double x) { return FastMath::tanh (x); }, 1.0e-300, 1.0e3, true },
    };

    // Zeros of both signs, infinities, NaN, subnormals, the largest finite magnitudes, points
    // around exp's overflow and underflow, log1p's pole at -1, tanh's 0.125 and 20 boundaries, and
    // values one step either side of 1.
    const double specials[] { 0.0, -0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(), 4.9e-324, -4.9e-324, 1.0e-310, 2.2250738585072014e-308,
                              1.7976931348623157e308, -1.7976931348623157e308, 707.0, 707.9, 708.0, -708.0, 709.7, 710.0,
                              -745.0, -746.0, -1.0, -0.9999999999999999, -0.5, -1.5, 0.125, -0.125, 0.12499999999999999,
                              20.0, -20.0, 20.000000000000004, 1.0, 0.99999999999999989, 1.0000000000000002, 1.0e-17, -1.0e-17 };

    std::vector<double> arguments (const Function& f)
    {
        // A fixed seed means every run and every lane width sees the same arguments.
        std::mt19937_64 random (7);
        std::uniform_real_distribution<double> unit (0.0, 1.0);
        std::vector<double> xs (std::begin (specials), std::end (specials));

        for (int i = 0; i < 200000; ++i)
        {
            // Uniform in log|x| between low and high. For exp, log(1e-20) is about -46.05 and
            // log(750) about 6.62, so u = 0.5 gives exp(-19.72), about 2.7e-9.
            double x = std::exp (std::log (f.low) + unit (random) * (std::log (f.high) - std::log (f.low)));

            if (f.signed_ && (i & 1) != 0)
                x = -x;

            xs.push_back (x);
        }

        // log1p near its pole at -1.
        for (int i = 0; i < 1000; ++i)
            xs.push_back (-1.0 + unit (random) * 1.0e-3);

        // Every special value once in every lane of an eight-wide group, in
        // among arguments of the fast path.
        const std::size_t ordinary = xs.size() - 1000;

        // ordinary excludes the 1000 near-pole values, so padding is drawn only from the specials
        // and the log-uniform draws.
        for (std::size_t lane = 0; lane < 8; ++lane)
            for (const double special : specials)
            {
                // Pads with earlier arguments until the next index is congruent to lane modulo 8.
                // For example, with size % 8 equal to 3 and lane equal to 5, two fillers go in and
                // the special lands at position 5 of its group.
                while (xs.size() % 8 != lane)
                    xs.push_back (xs[std::size_t (random() % ordinary)]);

                xs.push_back (special);
            }

        return xs;
    }

    bool sameBits (double a, double b)
    {
        // Any NaN matches any NaN, whatever its payload or sign. Everything else must match
        // bitwise, so 0.0 and -0.0 count as different.
        if (std::isnan (a) && std::isnan (b))
            return true;

        return std::memcmp (&a, &b, sizeof a) == 0;
    }

    struct LanesRestorer
    {
        // Runs on any exit from the scope, including an early return from a failed ASSERT.
        ~LanesRestorer() { FastMathBlock::allowWideLanesForTesting (true); }
    };

    /** The lane widths this processor runs: the baseline's 1, then 4 and 8
        where present. */
    std::vector<int> presentLaneWidths()
    {
        // Probing changes the lane limit, so the restorer re-allows wide lanes once the loop is
        // done.
        const LanesRestorer restorer;
        std::vector<int> widths;

        for (const int width : { 1, 4, 8 })
        {
            FastMathBlock::limitLaneWidthForTesting (width);

            // A width counts as present only if laneWidth() then reports exactly the requested
            // limit.
            if (FastMathBlock::laneWidth() == width)
                widths.push_back (width);
        }

        return widths;
    }
}

TEST (FastMathBlock, GivesTheScalarFunctionsBitsOnEveryLaneWidth)
{
    const auto widths = presentLaneWidths();
    const LanesRestorer restorer;
    // Widths are probed in ascending order, so back() is the widest one present.
    std::printf ("widest lanes on this processor: %d\n", widths.back());

    for (const int width : widths)
    {
        FastMathBlock::limitLaneWidthForTesting (width);
        ASSERT_EQ (FastMathBlock::laneWidth(), width);

        for (const auto& f : functions)
        {
            const auto xs = arguments (f);
            std::vector<double> ys (xs.size(), 0.0);
            f.array (xs.data(), ys.data(), (int) xs.size());

            int mismatches = 0;

            // Every mismatch is counted, but only the first five are reported individually. The
            // short-circuit means the counter only increments on a mismatch.
            for (std::size_t i = 0; i < xs.size(); ++i)
                if (! sameBits (ys[i], f.scalar (xs[i])) && mismatches++ < 5)
                    ADD_FAILURE() << f.name << " (" << xs[i] << ") gave " << ys[i] << ", scalar " << f.scalar (xs[i])
                                  << " on lanes " << width << " wide";

            EXPECT_EQ (mismatches, 0) << f.name << " on lanes " << width << " wide";
        }
    }
}

// Covers in-place calls, lengths below, at and above multiples of 4 and 8, and a start shifted by
// one element.
TEST (FastMathBlock, WorksInPlaceAndOnEveryLengthAndOffset)
{
    const auto widths = presentLaneWidths();
    const LanesRestorer restorer;

    for (const int width : widths)
    {
        FastMathBlock::limitLaneWidthForTesting (width);

        for (const auto& f : functions)
        {
            for (int n : { 0, 1, 3, 4, 5, 7, 8, 9, 15, 17, 63, 64, 65, 130, 257 })
            {
                for (int offset : { 0, 1 })
                {
                    // The extra trailing element is a guard, checked afterwards to confirm nothing
                    // beyond n was written.
                    std::vector<double> xs ((std::size_t) (n + offset + 1));

                    for (std::size_t i = 0; i < xs.size(); ++i)
                        xs[i] = 0.37 * (double) i - 3.0 + (f.signed_ ? 0.0 : 3.5);

                    // The scalar results are computed from this untouched copy, because the call
                    // overwrites xs in place.
                    const auto original = xs;
                    double* data = xs.data() + offset;
                    f.array (data, data, n);

                    for (int i = 0; i < n; ++i)
                        ASSERT_TRUE (sameBits (data[i], f.scalar (original[(std::size_t) (i + offset)])))
                            << f.name << " n " << n << " offset " << offset << " at " << i << " on lanes " << width << " wide";

                    // Nothing beyond the n asked for is written.
                    EXPECT_EQ (xs.back(), original.back()) << f.name << " n " << n;
                }
            }
        }
    }
}

TEST (FastMathBlock, TanhGivesTheScalarBitsOnRunsWithinBeyondAndAcrossTheSeriesEdge)
{
    // Runs as music hands a saturator: long stretches wholly inside the
    // series' reach (|x| < 0.125), wholly beyond it, or crossing its edge,
    // at lengths and offsets that cut the stretches anywhere.
    struct Run
    {
        const char* name;
        double centre, depth, cyclesPerSample;
    };

    // A depth of 0 makes "edge itself" a constant 0.125, and "loud, positive" swings between 0.2
    // and 3.8.
    const Run runs[] {
        { "quiet", 0.0, 0.1, 0.001 },
        { "just inside the edge", 0.0, 0.12499999999999999, 0.0003 },
        { "loud, positive", 2.0, 1.8, 0.002 },
        { "loud, negative", -2.0, 1.8, 0.002 },
        { "beyond twenty", 0.0, 40.0, 0.0005 },
        { "crossing the edge", 0.0, 0.5, 0.01 },
        { "edge itself", 0.125, 0.0, 0.0 },
    };

    const auto widths = presentLaneWidths();
    const LanesRestorer restorer;

    for (const int width : widths)
    {
        FastMathBlock::limitLaneWidthForTesting (width);

        for (const auto& run : runs)
        {
            for (const int n : { 8, 63, 64, 65, 128, 200, 1000 })
            {
                std::vector<double> xs ((std::size_t) n);

                for (int i = 0; i < n; ++i)
                    xs[(std::size_t) i] = run.centre + run.depth * std::sin (6.283185307179586 * run.cyclesPerSample * i);

                for (const bool withNaN : { false, true })
                {
                    auto in = xs;

                    // One NaN in the middle of the run, at index 32 when n is 65, so it falls
                    // inside a lane group.
                    if (withNaN)
                        in[(std::size_t) (n / 2)] = std::numeric_limits<double>::quiet_NaN();

                    std::vector<double> ys ((std::size_t) n);
                    FastMathBlock::tanh (in.data(), ys.data(), n);

                    for (int i = 0; i < n; ++i)
                        ASSERT_TRUE (sameBits (ys[(std::size_t) i], FastMath::tanh (in[(std::size_t) i])))
                            << run.name << " n " << n << (withNaN ? " with a NaN" : "") << " at " << i
                            << " (" << in[(std::size_t) i] << ") on lanes " << width << " wide";
                }
            }
        }
    }
}
