#pragma once

#include "DspBuildingBlocks.h"

/*  A stereo stage's two sides side by side: the left in lane 0 and the right
    in lane 1 of a pair of doubles, each lane with its own coefficients and
    states and the very operations of the one-side code (no fused
    multiply-add: stages are built without contraction), so each lane gives
    that side's bits while the two independent chains share one instruction
    stream. Audio thread; no allocation.
*/
namespace SidePairs
{
    using Pair = double __attribute__ ((vector_size (16)));
    using FloatPair = float __attribute__ ((vector_size (8)));

    /** Both lanes rounded to single precision, as (float) rounds one value. */
    inline Pair singlePrecision (Pair x) noexcept
    {
        return __builtin_convertvector (__builtin_convertvector (x, FloatPair), Pair);
    }

    /** A left and a right SvfFilter: SvfFilter::processSample in lanes. The
        filters' coefficients are read once; store() hands the states back. */
    struct SvfPair
    {
        SvfFilter& left;
        SvfFilter& right;
        Pair a1 { left.a1, right.a1 }, a2 { left.a2, right.a2 }, a3 { left.a3, right.a3 };
        Pair m0 { left.m0, right.m0 }, m1 { left.m1, right.m1 }, m2 { left.m2, right.m2 };
        Pair ic1 { left.ic1, right.ic1 }, ic2 { left.ic2, right.ic2 };

        Pair processSample (Pair x) noexcept
        {
            return SvfFilter::step (x, ic1, ic2, a1, a2, a3, m0, m1, m2);
        }

        void store() noexcept
        {
            left.ic1 = ic1[0];  right.ic1 = ic1[1];
            left.ic2 = ic2[0];  right.ic2 = ic2[1];
        }
    };
}
