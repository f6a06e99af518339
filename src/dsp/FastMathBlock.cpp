#include "FastMathBlock.h"
#include "FastMath.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#if defined(__GNUC__)
 #define ZORV_LANE_INLINE inline __attribute__((always_inline))
#else
 #define ZORV_LANE_INLINE inline
#endif

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
 #define ZORV_HAS_AVX2_PATH 1
 #define ZORV_AVX2_TARGET __attribute__((target ("avx2")))
#else
 #define ZORV_HAS_AVX2_PATH 0
 #define ZORV_AVX2_TARGET
#endif

/*  Each lane function is FastMath's fast path rewritten without branches,
    calls or conversions between doubles and 64-bit integers (which these
    vector units lack), with the same floating-point operations in the same
    order, so that the compiler can run it in SIMD lanes and still give the
    scalar function's bits. Arguments outside the fast path are clamped into
    it for the lanes, and their results replaced afterwards by the scalar
    function's (which hands them to the library).
*/
namespace
{
    using FastMath::Detail::fromBits;
    using FastMath::Detail::toBits;

    constexpr double ln2Hi = 6.93147180369123816490e-01;
    constexpr double ln2Lo = 1.90821492927058770002e-10;
    constexpr double smallestNormal = 2.2250738585072014e-308;
    constexpr double largestFinite = 1.7976931348623157e308;

    ZORV_LANE_INLINE double expLane (double x) noexcept
    {
        constexpr double log2e = 1.4426950408889634074;
        constexpr double roundingShifter = 0x1.8p52;

        // The shifted value's low bits hold k as a two's complement integer.
        const double shifted = x * log2e + roundingShifter;
        const double k = shifted - roundingShifter;
        const double r = (x - k * ln2Hi) - k * ln2Lo;
        const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;

        const double p01 = 1.0 + r;
        const double p23 = 1.0 / 2.0 + r * (1.0 / 6.0);
        const double p45 = 1.0 / 24.0 + r * (1.0 / 120.0);
        const double p67 = 1.0 / 720.0 + r * (1.0 / 5040.0);
        const double p89 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
        const double p1011 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
        const double p12 = 1.0 / 479001600.0;

        const double p = ((p01 + r2 * p23) + r4 * (p45 + r2 * p67))
                       + r8 * ((p89 + r2 * p1011) + r4 * p12);

        const uint64_t kBits = toBits (shifted) - toBits (roundingShifter);
        return p * fromBits ((kBits + 1023) << 52);
    }

    ZORV_LANE_INLINE double logLane (double x) noexcept
    {
        constexpr double lg1 = 6.666666666666735130e-01, lg2 = 3.999999999940941908e-01,
                         lg3 = 2.857142874366239149e-01, lg4 = 2.222219843214978396e-01,
                         lg5 = 1.818357216161805012e-01, lg6 = 1.531383769920937332e-01,
                         lg7 = 1.479819860511658591e-01;

        const uint64_t bits = toBits (x);
        const uint64_t high = (bits >> 32) + (0x3ff00000u - 0x3fe6a09eu);
        const uint64_t newHigh = (high & 0x000fffffu) + 0x3fe6a09eu;
        const double m = fromBits ((newHigh << 32) | (bits & 0xffffffffull));

        // The exponent k = (high >> 20) - 1023 lies within 0..2047 once
        // biased: placed in a mantissa below 2^52 it converts exactly.
        const double dk = (fromBits (0x4330000000000000ull | (high >> 20)) - 0x1p52) - 1023.0;

        const double f = m - 1.0;
        const double halfSquare = 0.5 * f * f;
        const double s = f / (2.0 + f);
        const double z = s * s;
        const double w = z * z;
        const double t1 = w * (lg2 + w * (lg4 + w * lg6));
        const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));

        return s * (halfSquare + t1 + t2) + dk * ln2Lo - halfSquare + f + dk * ln2Hi;
    }

    ZORV_LANE_INLINE double copySign (double magnitude, double sign) noexcept
    {
        constexpr uint64_t signBit = 0x8000000000000000ull;
        return fromBits ((toBits (magnitude) & ~signBit) | (toBits (sign) & signBit));
    }

    //==============================================================================
    struct Exp
    {
        static ZORV_LANE_INLINE double lane (double x) noexcept
        {
            return expLane (std::min (std::max (x, -708.0), 708.0));
        }

        static bool outside (double x) noexcept   { return ! (std::abs (x) < 708.0); }
        static double scalar (double x) noexcept  { return FastMath::exp (x); }
    };

    struct Log
    {
        static ZORV_LANE_INLINE double lane (double x) noexcept
        {
            return logLane (std::min (std::max (x, smallestNormal), largestFinite));
        }

        static bool outside (double x) noexcept   { return ! (x >= smallestNormal && x <= largestFinite); }
        static double scalar (double x) noexcept  { return FastMath::log (x); }
    };

    struct Log10
    {
        static ZORV_LANE_INLINE double lane (double x) noexcept
        {
            return Log::lane (x) * 0.43429448190325182765;
        }

        static bool outside (double x) noexcept   { return Log::outside (x); }
        static double scalar (double x) noexcept  { return FastMath::log10 (x); }
    };

    struct Log1p
    {
        static ZORV_LANE_INLINE double lane (double x) noexcept
        {
            const double xc = (x > -1.0 && x <= 1.0e300) ? x : 0.0;
            const double u = 1.0 + xc;
            const double viaLog = logLane (u) * (xc / (u - 1.0));   // u == 1 is selected away
            return u == 1.0 ? xc : viaLog;
        }

        static bool outside (double x) noexcept   { return ! (x > -1.0 && x <= 1.0e300); }
        static double scalar (double x) noexcept  { return FastMath::log1p (x); }
    };

    struct Tanh
    {
        static ZORV_LANE_INLINE double lane (double x) noexcept
        {
            const double a = std::abs (x);

            constexpr double c1 = -1.0 / 3.0, c2 = 2.0 / 15.0, c3 = -17.0 / 315.0, c4 = 62.0 / 2835.0,
                             c5 = -1382.0 / 155925.0, c6 = 21844.0 / 6081075.0, c7 = -929569.0 / 638512875.0;
            const double z = x * x, z2 = z * z, z4 = z2 * z2;
            const double p = ((1.0 + z * c1) + z2 * (c2 + z * c3)) + z4 * ((c4 + z * c5) + z2 * (c6 + z * c7));
            const double small = x * p;

            const double e = expLane (2.0 * std::min (a, 20.0));
            const double large = copySign ((e - 1.0) / (e + 1.0), x);

            return a < 0.125 ? small : (a <= 20.0 ? large : copySign (1.0, x));
        }

        static bool outside (double x) noexcept   { return x != x; }
        static double scalar (double x) noexcept  { return FastMath::tanh (x); }
    };

    //==============================================================================
    /** Runs the lanes over chunks of a copy of the input (so that x and y may
        be one array), then puts the scalar function's result where an
        argument was outside the lanes' range. */
    template <typename Function>
    ZORV_LANE_INLINE void runLanes (const double* x, double* y, int n) noexcept
    {
        constexpr int chunk = 64;
        double in[chunk];

        for (int start = 0; start < n; start += chunk)
        {
            const int m = std::min (chunk, n - start);
            double* out = y + start;
            std::copy (x + start, x + start + m, in);

            for (int i = 0; i < m; ++i)
                out[i] = Function::lane (in[i]);

            for (int i = 0; i < m; ++i)
                if (Function::outside (in[i]))
                    out[i] = Function::scalar (in[i]);
        }
    }

    template <typename Function>
    void runBaseline (const double* x, double* y, int n) noexcept
    {
        runLanes<Function> (x, y, n);
    }

   #if ZORV_HAS_AVX2_PATH
    template <typename Function>
    ZORV_AVX2_TARGET void runAvx2 (const double* x, double* y, int n) noexcept
    {
        runLanes<Function> (x, y, n);
    }

    bool cpuHasAvx2() noexcept
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2");
    }

    const bool avx2Present = cpuHasAvx2();
   #else
    const bool avx2Present = false;
   #endif

    // Written by tests only; read by every call.
    std::atomic<bool> wideLanesAllowed { true };

    template <typename Function>
    void run (const double* x, double* y, int n) noexcept
    {
        if (x == nullptr || y == nullptr || n <= 0)
            return;

       #if ZORV_HAS_AVX2_PATH
        if (avx2Present && wideLanesAllowed.load (std::memory_order_relaxed))
        {
            runAvx2<Function> (x, y, n);
            return;
        }
       #endif

        runBaseline<Function> (x, y, n);
    }
}

namespace FastMathBlock
{
    void exp (const double* x, double* y, int n) noexcept    { run<Exp> (x, y, n); }
    void log (const double* x, double* y, int n) noexcept    { run<Log> (x, y, n); }
    void log10 (const double* x, double* y, int n) noexcept  { run<Log10> (x, y, n); }
    void log1p (const double* x, double* y, int n) noexcept  { run<Log1p> (x, y, n); }
    void tanh (const double* x, double* y, int n) noexcept   { run<Tanh> (x, y, n); }

    bool usesWideLanes() noexcept
    {
        return avx2Present && wideLanesAllowed.load (std::memory_order_relaxed);
    }

    void allowWideLanesForTesting (bool allowed) noexcept
    {
        wideLanesAllowed.store (allowed, std::memory_order_relaxed);
    }
}
