#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

/*  Inline replacements for the transcendental functions of the stages' inner
    loops: exp, log, log10, log1p and tanh in double precision, within a few units
    in the last place of the library functions (a relative error of about
    2e-15 at worst over their whole range), but several times cheaper,
    branch-light and free of calls, so the compiler can interleave the left
    and right sides of a stage and keep the per-sample chains short.

    Arguments outside the fast path (NaN, infinities, zero and negative
    arguments of log, exp beyond about +-708) go to the library function, so
    every special value behaves exactly as std:: does. Pure functions: any
    thread.
*/
#if defined(__GNUC__)
 #define ZORV_FAST_MATH_INLINE inline __attribute__((always_inline))
#else
 #define ZORV_FAST_MATH_INLINE inline
#endif

namespace FastMath
{
    namespace Detail
    {
        ZORV_FAST_MATH_INLINE double fromBits (uint64_t bits) noexcept
        {
            double d;
            std::memcpy (&d, &bits, sizeof d);
            return d;
        }

        ZORV_FAST_MATH_INLINE uint64_t toBits (double d) noexcept
        {
            uint64_t bits;
            std::memcpy (&bits, &d, sizeof bits);
            return bits;
        }

        /** exp (x) for |x| < 708: x = k ln 2 + r with |r| <= ln 2 / 2, then
            the degree-12 Taylor polynomial of exp (r) (its remainder is below
            2e-16 there) evaluated by Estrin's scheme, times 2^k. */
        ZORV_FAST_MATH_INLINE double expInRange (double x) noexcept
        {
            constexpr double log2e = 1.4426950408889634074;
            constexpr double ln2Hi = 6.93147180369123816490e-01;   // 32 bits: k * ln2Hi is exact
            constexpr double ln2Lo = 1.90821492927058770002e-10;
            constexpr double roundingShifter = 0x1.8p52;            // rounds to the nearest integer

            // The shifted value's low bits hold k as a two's complement
            // integer: 2^k is built from them without a conversion (which
            // vector units lack for 64-bit integers).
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

        /** log (x) for a positive normal finite x: x = 2^k m with m within
            [sqrt (1/2), sqrt (2)), then log (m) through s = (m - 1) / (m + 1)
            and the classic minimax series in s^2. */
        ZORV_FAST_MATH_INLINE double logNormal (double x) noexcept
        {
            constexpr double ln2Hi = 6.93147180369123816490e-01;
            constexpr double ln2Lo = 1.90821492927058770002e-10;
            constexpr double lg1 = 6.666666666666735130e-01, lg2 = 3.999999999940941908e-01,
                             lg3 = 2.857142874366239149e-01, lg4 = 2.222219843214978396e-01,
                             lg5 = 1.818357216161805012e-01, lg6 = 1.531383769920937332e-01,
                             lg7 = 1.479819860511658591e-01;

            // Moves the mantissa into [sqrt (1/2), sqrt (2)) by its high word,
            // in 64-bit integer arithmetic throughout (the high word of a
            // positive double plus the offset stays below 2^32).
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
    }

    namespace Detail
    {
        /** tanh (x) for |x| < 0.125: the odd Taylor series to x^15, whose
            remainder is below 1e-17 there. */
        ZORV_FAST_MATH_INLINE double tanhSeries (double x) noexcept
        {
            constexpr double c1 = -1.0 / 3.0, c2 = 2.0 / 15.0, c3 = -17.0 / 315.0, c4 = 62.0 / 2835.0,
                             c5 = -1382.0 / 155925.0, c6 = 21844.0 / 6081075.0, c7 = -929569.0 / 638512875.0;
            const double z = x * x, z2 = z * z, z4 = z2 * z2;
            const double p = ((1.0 + z * c1) + z2 * (c2 + z * c3)) + z4 * ((c4 + z * c5) + z2 * (c6 + z * c7));
            return x * p;
        }
    }

    /** e^x. */
    inline double exp (double x) noexcept
    {
        if (! (std::abs (x) < 708.0))
            return std::exp (x);

        return Detail::expInRange (x);
    }

    /** Natural logarithm. */
    inline double log (double x) noexcept
    {
        // Zero, subnormals, negatives, infinity and NaN.
        if (! (x >= 2.2250738585072014e-308 && x <= 1.7976931348623157e308))
            return std::log (x);

        return Detail::logNormal (x);
    }

    /** Decimal logarithm. */
    inline double log10 (double x) noexcept
    {
        if (! (x >= 2.2250738585072014e-308 && x <= 1.7976931348623157e308))
            return std::log10 (x);

        return Detail::logNormal (x) * 0.43429448190325182765;
    }

    /** log (1 + x), accurate for tiny x as well. */
    inline double log1p (double x) noexcept
    {
        if (! (x > -1.0 && x <= 1.0e300))
            return std::log1p (x);

        // The rounding of 1 + x is undone by the ratio x / (u - 1).
        const double u = 1.0 + x;

        if (u == 1.0)
            return x;

        return Detail::logNormal (u) * (x / (u - 1.0));
    }

    /** Hyperbolic tangent. Odd, and exactly +-1 beyond |x| = 20. */
    inline double tanh (double x) noexcept
    {
        const double a = std::abs (x);

        if (a < 0.125)
            return Detail::tanhSeries (x);

        if (! (a <= 20.0))
            return a > 20.0 ? std::copysign (1.0, x) : x;   // beyond 20, or NaN

        const double e = Detail::expInRange (2.0 * a);
        return std::copysign ((e - 1.0) / (e + 1.0), x);
    }
}
