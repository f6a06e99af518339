#include "FastMathBlock.h"
#include "FastMath.h"
#include "FastMathLanes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <type_traits>

/*  Each lane function is FastMath's fast path (which is written without
    conversions between doubles and 64-bit integers, which these vector
    units lack) wrapped without branches or calls, so that the compiler can
    run it in SIMD lanes and still give the scalar function's bits. Arguments outside the fast path are clamped into
    it for the lanes, and their results replaced afterwards by the scalar
    function's (which hands them to the library).
*/
namespace
{
    constexpr double smallestNormal = 2.2250738585072014e-308;
    constexpr double largestFinite = 1.7976931348623157e308;

    using FastMath::Detail::expInRange;
    using FastMath::Detail::logNormal;

    //==============================================================================
    struct Exp
    {
        static ZORV_LANE_INLINE double lane (double x) noexcept
        {
            return expInRange (std::min (std::max (x, -708.0), 708.0));
        }

        static ZORV_LANE_INLINE bool outside (double x) noexcept   { return ! (std::abs (x) < 708.0); }
        static double scalar (double x) noexcept  { return FastMath::exp (x); }
    };

    struct Log
    {
        static ZORV_LANE_INLINE double lane (double x) noexcept
        {
            return logNormal (std::min (std::max (x, smallestNormal), largestFinite));
        }

        static ZORV_LANE_INLINE bool outside (double x) noexcept   { return ! (x >= smallestNormal && x <= largestFinite); }
        static double scalar (double x) noexcept  { return FastMath::log (x); }
    };

    struct Log10
    {
        static ZORV_LANE_INLINE double lane (double x) noexcept
        {
            return Log::lane (x) * 0.43429448190325182765;
        }

        static ZORV_LANE_INLINE bool outside (double x) noexcept   { return Log::outside (x); }
        static double scalar (double x) noexcept  { return FastMath::log10 (x); }
    };

    struct Log1p
    {
        static ZORV_LANE_INLINE double lane (double x) noexcept
        {
            const double xc = (x > -1.0 && x <= 1.0e300) ? x : 0.0;
            const double u = 1.0 + xc;
            const double viaLog = logNormal (u) * (xc / (u - 1.0));   // u == 1 is selected away
            return u == 1.0 ? xc : viaLog;
        }

        static ZORV_LANE_INLINE bool outside (double x) noexcept   { return ! (x > -1.0 && x <= 1.0e300); }
        static double scalar (double x) noexcept  { return FastMath::log1p (x); }
    };

    struct Tanh
    {
        static ZORV_LANE_INLINE double lane (double x) noexcept
        {
            return FastMathLanes::tanhLane (x);
        }

        static ZORV_LANE_INLINE bool inSeries (double x) noexcept  { return std::abs (x) < 0.125; }
        static ZORV_LANE_INLINE double seriesLane (double x) noexcept  { return FastMath::Detail::tanhSeries (x); }
        static ZORV_LANE_INLINE double beyondSeriesLane (double x) noexcept  { return FastMathLanes::tanhLaneBeyondSeries (x); }

        static ZORV_LANE_INLINE bool outside (double x) noexcept   { return x != x; }
        static double scalar (double x) noexcept  { return FastMath::tanh (x); }
    };

    //==============================================================================
    /** One chunk of lanes: out[i] = Function::lane (in[i]). */
    template <typename Function>
    ZORV_LANE_INLINE void runChunk (const double* in, double* out, int m) noexcept
    {
        if constexpr (std::is_same_v<Function, Tanh>)
        {
            // Tanh's lanes compute both the series and the exponential
            // unless told which one every lane needs. Music often stays on
            // one side of the series' edge for a whole chunk of samples, so
            // the chunk is looked at first and, when all of it lies on one
            // side, only that side is computed (a lane gives the same bits
            // on either path).
            int inSeries = 0;

            for (int i = 0; i < m; ++i)
                inSeries += Tanh::inSeries (in[i]) ? 1 : 0;

            if (inSeries == m)
            {
                for (int i = 0; i < m; ++i)
                    out[i] = Tanh::seriesLane (in[i]);
            }
            else if (inSeries == 0)
            {
                for (int i = 0; i < m; ++i)
                    out[i] = Tanh::beyondSeriesLane (in[i]);
            }
            else
            {
                for (int i = 0; i < m; ++i)
                    out[i] = Tanh::lane (in[i]);
            }
        }
        else
        {
            for (int i = 0; i < m; ++i)
                out[i] = Function::lane (in[i]);
        }
    }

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

            runChunk<Function> (in, out, m);

            int outsideCount = 0;

            for (int i = 0; i < m; ++i)
                outsideCount += Function::outside (in[i]) ? 1 : 0;

            if (outsideCount == 0)
                continue;

            for (int i = 0; i < m; ++i)
                if (Function::outside (in[i]))
                    out[i] = Function::scalar (in[i]);
        }
    }

    /** Two-wide lanes compute both sides of every select and lose to the
        scalar functions' branches: the baseline runs those. */
    template <typename Function>
    void runBaseline (const double* x, double* y, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            y[i] = Function::scalar (x[i]);
    }

   #if ZORV_HAS_AVX2_PATH
    template <typename Function>
    ZORV_AVX2_TARGET void runAvx2 (const double* x, double* y, int n) noexcept
    {
        runLanes<Function> (x, y, n);
    }
   #endif

   #if ZORV_HAS_AVX512_PATH
    template <typename Function>
    ZORV_AVX512_TARGET void runAvx512 (const double* x, double* y, int n) noexcept
    {
        runLanes<Function> (x, y, n);
    }
   #endif

    /** The widest lanes this processor (and its operating system, which
        must save the wider registers) can run. */
    int widestPresentLanes() noexcept
    {
       #if ZORV_HAS_AVX2_PATH
        __builtin_cpu_init();

        if (__builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512dq"))
            return 8;

        if (__builtin_cpu_supports ("avx2"))
            return 4;
       #endif

        return 1;
    }

    const int widestPresent = widestPresentLanes();

    // Written by tests only; read by every call.
    std::atomic<int> widestAllowed { 8 };

    int chosenWidth() noexcept
    {
        return std::min (widestPresent, widestAllowed.load (std::memory_order_relaxed));
    }

    template <typename Function>
    void run (const double* x, double* y, int n) noexcept
    {
        if (x == nullptr || y == nullptr || n <= 0)
            return;

        const int width = chosenWidth();

       #if ZORV_HAS_AVX512_PATH
        if (width >= 8)
        {
            runAvx512<Function> (x, y, n);
            return;
        }
       #endif

       #if ZORV_HAS_AVX2_PATH
        if (width >= 4)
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
        return chosenWidth() >= 4;
    }

    int laneWidth() noexcept
    {
        const int width = chosenWidth();
        return width >= 8 ? 8 : (width >= 4 ? 4 : 1);
    }

    void allowWideLanesForTesting (bool allowed) noexcept
    {
        limitLaneWidthForTesting (allowed ? 8 : 1);
    }

    void limitLaneWidthForTesting (int widest) noexcept
    {
        widestAllowed.store (widest, std::memory_order_relaxed);
    }
}
