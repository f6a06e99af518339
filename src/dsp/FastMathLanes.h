#pragma once

#include "FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#define ZORV_LANE_INLINE ZORV_FAST_MATH_INLINE

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
 #define ZORV_HAS_AVX2_PATH 1
 #define ZORV_AVX2_TARGET __attribute__((target ("avx2")))
#else
 #define ZORV_HAS_AVX2_PATH 0
 #define ZORV_AVX2_TARGET
#endif

// Eight-wide lanes: the AVX-512 foundation and its 64-bit integer and
// double logic, without FMA.
#if ZORV_HAS_AVX2_PATH
 #define ZORV_HAS_AVX512_PATH 1
 #define ZORV_AVX512_TARGET __attribute__((target ("avx512f,avx512dq")))
#else
 #define ZORV_HAS_AVX512_PATH 0
 #define ZORV_AVX512_TARGET
#endif

/*  Lane forms of FastMath's functions for loops that run several samples or
    several channels side by side: FastMath's fast path wrapped without
    branches or calls, so that the compiler can run it in SIMD lanes and
    still give the scalar function's bits. A loop that calls them and wants
    the four-wide lanes is compiled twice, once with ZORV_AVX2_TARGET, and
    picks one by FastMathBlock::usesWideLanes() (or by
    FastMathBlock::laneWidth() for an eight-wide ZORV_AVX512_TARGET twin).
*/
namespace FastMathLanes
{
    ZORV_LANE_INLINE double copySign (double magnitude, double sign) noexcept
    {
        using FastMath::Detail::fromBits;
        using FastMath::Detail::toBits;
        constexpr uint64_t signBit = 0x8000000000000000ull;
        return fromBits ((toBits (magnitude) & ~signBit) | (toBits (sign) & signBit));
    }

    /** FastMath::tanh for a number x with |x| >= 0.125 (the side of tanhLane
        beyond the series). */
    ZORV_LANE_INLINE double tanhLaneBeyondSeries (double x) noexcept
    {
        const double a = std::abs (x);
        const double e = FastMath::Detail::expInRange (2.0 * std::min (a, 20.0));
        const double large = copySign ((e - 1.0) / (e + 1.0), x);

        return a <= 20.0 ? large : copySign (1.0, x);
    }

    /** FastMath::tanh for an argument that is a number. */
    ZORV_LANE_INLINE double tanhLane (double x) noexcept
    {
        const double small = FastMath::Detail::tanhSeries (x);
        const double beyond = tanhLaneBeyondSeries (x);

        return std::abs (x) < 0.125 ? small : beyond;
    }

    /** FastMath::tanh, bit for bit, for every argument (NaN passes through). */
    ZORV_LANE_INLINE double tanh (double x) noexcept
    {
        const double y = tanhLane (x);
        return x != x ? x : y;
    }
}
