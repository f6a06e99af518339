/*
 * Measures how closely FastMath's exp, log, log10, log1p and tanh track the standard library.
 * worstRelativeError samples two million arguments from a fixed seed and returns the largest
 * relative difference, which each test prints and compares with a shared tolerance. The tests also
 * demand exact results at special points: tanh's oddness and rails, signed zeros, subnormals,
 * infinities and NaN, and the identities exp(0) = 1, log(1) = 0 and log1p(0) = 0.
 */
#include "dsp/FastMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

namespace
{
    /** Largest relative difference between the fast and the library function
        over two million arguments drawn evenly (or evenly in their logarithm)
        from [low, high]; exact agreement counts as 0. */
    template <typename Fast, typename Library>
    double worstRelativeError (Fast fast, Library library, double low, double high, bool logarithmic)
    {
        // A fixed seed makes every run measure the same arguments.
        std::mt19937_64 random (20261213);
        std::uniform_real_distribution<double> unit (0.0, 1.0);
        double worst = 0.0;

        for (int i = 0; i < 2000000; ++i)
        {
            const double u = unit (random);
            // The logarithmic draw needs a positive low and high, since the log of zero or a
            // negative number is not finite.
            const double x = logarithmic ? std::exp (std::log (low) + u * (std::log (high) - std::log (low)))
                                         : low + u * (high - low);
            const double expected = library (x);
            const double actual = fast (x);

            // Exact matches are skipped, so an exact zero result never causes a division by zero.
            if (expected != actual)
                worst = std::max (worst, std::abs (actual - expected) / std::abs (expected));
        }

        return worst;
    }

    struct Range
    {
        const char* name;
        double low, high;
        bool logarithmic;
    };

    // Relative tolerance of about 18 times the double epsilon of 2.22e-16.
    constexpr double tolerance = 4.0e-15;
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
}

TEST (FastMath, TanhAgreesWithTheLibraryOverItsWholeRange)
{
    const auto fast = [] (double x) { return FastMath::tanh (x); };
    const auto library = [] (double x) { return std::tanh (x); };

    // The logarithmic ranges have positive bounds. The "negative" range is drawn linearly from -30
    // to -1e-8.
    for (const auto& range : { Range { "tiny", 1.0e-300, 1.0e-3, true }, Range { "small", -0.2, 0.2, false },
                               Range { "working", -6.0, 6.0, false }, Range { "saturated", 5.0, 1.0e300, true },
                               Range { "negative", -30.0, -1.0e-8, false } })
    {
        const double worst = worstRelativeError (fast, library, range.low, range.high, range.logarithmic);
        std::printf ("tanh %s: worst relative error %.3g\n", range.name, worst);
        EXPECT_LT (worst, tolerance) << range.name;
    }

    // Odd, and exactly at the rails far out.
    for (double x : { 0.01, 0.124999, 0.125, 0.5, 3.0, 19.0, 25.0 })
        EXPECT_EQ (FastMath::tanh (-x), -FastMath::tanh (x)) << x;

    // Beyond 20 the result must be exactly 1.0, not merely close to it.
    EXPECT_EQ (FastMath::tanh (25.0), 1.0);
    EXPECT_EQ (FastMath::tanh (inf), 1.0);
    EXPECT_EQ (FastMath::tanh (-inf), -1.0);
    EXPECT_EQ (FastMath::tanh (1.0e308), 1.0);
    EXPECT_TRUE (std::isnan (FastMath::tanh (notANumber)));
    // A negative zero must come back with its sign intact.
    EXPECT_TRUE (std::signbit (FastMath::tanh (-0.0)));
    // The smallest subnormal must come back unchanged.
    EXPECT_EQ (FastMath::tanh (4.9e-324), 4.9e-324);
}

TEST (FastMath, ExpLogAndLog1pAgreeWithTheLibrary)
{
    struct Case
    {
        const char* name;
        double (*fast) (double);
        double (*library) (double);
        Range range;
    };

    // The "tiny negative" row negates inside both lambdas, so a positive log-uniform draw covers
    // arguments from -1e-3 to -1e-300.
    const Case cases[] {
        { "exp", [] (double x) { return FastMath::exp (x); }, [] (double x) { return std::exp (x); }, { "whole", -707.9, 707.9, false } },
        { "exp", [] (double x) { return FastMath::exp (x); }, [] (double x) { return std::exp (x); }, { "unit", -1.0, 1.0, false } },
        { "log", [] (double x) { return FastMath::log (x); }, [] (double x) { return std::log (x); }, { "whole", 1.0e-307, 1.0e307, true } },
        { "log", [] (double x) { return FastMath::log (x); }, [] (double x) { return std::log (x); }, { "near one", 0.5, 2.0, false } },
        { "log10", [] (double x) { return FastMath::log10 (x); }, [] (double x) { return std::log10 (x); }, { "whole", 1.0e-307, 1.0e307, true } },
        { "log10", [] (double x) { return FastMath::log10 (x); }, [] (double x) { return std::log10 (x); }, { "levels", 1.0e-12, 16.0, true } },
        { "log1p", [] (double x) { return FastMath::log1p (x); }, [] (double x) { return std::log1p (x); }, { "positive", 1.0e-300, 1.0e300, true } },
        { "log1p", [] (double x) { return FastMath::log1p (x); }, [] (double x) { return std::log1p (x); }, { "unit", -0.999999, 1.0, false } },
        { "log1p", [] (double x) { return FastMath::log1p (-x); }, [] (double x) { return std::log1p (-x); }, { "tiny negative", 1.0e-300, 1.0e-3, true } },
    };

    for (const auto& c : cases)
    {
        const double worst = worstRelativeError (c.fast, c.library, c.range.low, c.range.high, c.range.logarithmic);
        std::printf ("%s %s: worst relative error %.3g\n", c.name, c.range.name, worst);
        EXPECT_LT (worst, tolerance) << c.name << " " << c.range.name;
    }
}

TEST (FastMath, SpecialArgumentsBehaveAsTheLibrarys)
{
    // Non-finite results, zeros and their signs exactly as the library
    // gives them; finite results within the tolerance.
    const auto agrees = [] (double expected, double actual)
    {
        if (std::isnan (expected) || std::isnan (actual))
            return std::isnan (expected) && std::isnan (actual);

        // Infinities and zeros must match exactly, sign included; for example, log(-0.0) must give
        // -inf.
        if (! std::isfinite (expected) || expected == 0.0)
            return expected == actual && std::signbit (expected) == std::signbit (actual);

        // Any other finite result is judged relative to the library's own magnitude.
        return std::abs (actual - expected) <= tolerance * std::abs (expected);
    };

    for (double x : { 0.0, -0.0, inf, -inf, notANumber, 4.9e-324, -4.9e-324, 1.0e-310, 708.0, -708.0, 709.7, 710.0,
                      -745.0, -746.0, -1.0, -1.5, 1.0e308 })
    {
        EXPECT_TRUE (agrees (std::exp (x), FastMath::exp (x))) << "exp " << x;
        EXPECT_TRUE (agrees (std::log (x), FastMath::log (x))) << "log " << x;
        EXPECT_TRUE (agrees (std::log10 (x), FastMath::log10 (x))) << "log10 " << x;
        EXPECT_TRUE (agrees (std::log1p (x), FastMath::log1p (x))) << "log1p " << x;
    }

    // These identities must hold exactly, not just within the tolerance.
    EXPECT_EQ (FastMath::exp (0.0), 1.0);
    EXPECT_EQ (FastMath::log (1.0), 0.0);
    EXPECT_EQ (FastMath::log1p (0.0), 0.0);
}
