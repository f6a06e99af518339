#pragma once

#include "FastMathBlock.h"
#include "FastMathLanes.h"

#include <type_traits>

/*  A lane loop compiled three times, for the baseline, with ZORV_AVX2_TARGET
    and with ZORV_AVX512_TARGET, and run in the copy the lanes in use take
    (FastMathBlock::usesWideLanes(), FastMathBlock::laneWidth()): the wide
    copies run the same arithmetic, the AVX-512 one with twice the vector
    registers, mask selects and broadcast operands. The loop is handed over as a lambda marked ZORV_LANE_KERNEL: it is then
    inlined into each copy, together with the ZORV_LANE_INLINE functions it
    calls, and compiled for that copy's instructions.

        LaneDispatch::run ([&] () ZORV_LANE_KERNEL { processLanes (s, count, numSamples); });

    A loop whose narrow and wide copies differ (a wider vector type in the
    wide ones) hands over one lambda for each. No allocation, no branch but
    the one on the lane width: the audio thread calls it.
*/
#if defined(__GNUC__)
 #define ZORV_LANE_KERNEL __attribute__((always_inline))
#else
 #define ZORV_LANE_KERNEL
#endif

namespace LaneDispatch
{
    namespace Detail
    {
        template <typename Kernel>
        void baseline (const Kernel& kernel) noexcept   { kernel(); }

       #if ZORV_HAS_AVX2_PATH
        template <typename Kernel>
        ZORV_AVX2_TARGET void avx2 (const Kernel& kernel) noexcept   { kernel(); }
       #endif

       #if ZORV_HAS_AVX512_PATH
        template <typename Kernel>
        ZORV_AVX512_TARGET void avx512 (const Kernel& kernel) noexcept   { kernel(); }
       #endif

        /** The wide copy for the lanes in use: AVX-512's instructions where
            the lanes are eight wide (the same arithmetic, with more
            registers to keep it in), AVX2's otherwise. */
        template <typename Kernel>
        void wide (const Kernel& kernel) noexcept
        {
           #if ZORV_HAS_AVX512_PATH
            if (FastMathBlock::laneWidth() >= 8)
            {
                avx512 (kernel);
                return;
            }
           #endif

           #if ZORV_HAS_AVX2_PATH
            avx2 (kernel);
           #else
            baseline (kernel);
           #endif
        }
    }

    /** Runs `wide` compiled for AVX2 (or AVX-512 where the lanes are eight
        wide) where the lanes are four wide or more, otherwise `narrow`
        compiled for the baseline. */
    template <typename NarrowKernel, typename WideKernel>
    void run (const NarrowKernel& narrow, [[maybe_unused]] const WideKernel& wide) noexcept
    {
       #if ZORV_HAS_AVX2_PATH
        if (FastMathBlock::usesWideLanes())
        {
            Detail::wide (wide);
            return;
        }
       #endif

        Detail::baseline (narrow);
    }

    /** Runs the one loop in the copy the processor takes. */
    template <typename Kernel>
    void run (const Kernel& kernel) noexcept
    {
        run (kernel, kernel);
    }

    /** Runs `kernel (std::integral_constant<int, VW>())` in the copy the
        processor takes, VW being the doubles that copy's vectors hold: 8
        with AVX-512 (lanes eight wide), 4 with AVX2, 2 on the baseline. For
        a loop written once over a vector width of its own; mark the kernel
        ZORV_LANE_KERNEL, as for run().

            LaneDispatch::byVectorWidth ([&] (auto width) ZORV_LANE_KERNEL { kernel.run<decltype (width)::value>(); });
    */
    template <typename Kernel>
    void byVectorWidth (const Kernel& kernel) noexcept
    {
       #if ZORV_HAS_AVX512_PATH
        if (FastMathBlock::laneWidth() >= 8)
        {
            Detail::avx512 ([&kernel] () ZORV_LANE_KERNEL { kernel (std::integral_constant<int, 8>()); });
            return;
        }
       #endif

       #if ZORV_HAS_AVX2_PATH
        if (FastMathBlock::usesWideLanes())
        {
            Detail::avx2 ([&kernel] () ZORV_LANE_KERNEL { kernel (std::integral_constant<int, 4>()); });
            return;
        }
       #endif

        Detail::baseline ([&kernel] () ZORV_LANE_KERNEL { kernel (std::integral_constant<int, 2>()); });
    }

    /** True when the wide copies run (lanes four wide or more). */
    inline bool wideLanesInUse() noexcept
    {
        return ZORV_HAS_AVX2_PATH && FastMathBlock::usesWideLanes();
    }

    /** Runs the loop's wide copy alone, for a caller that has taken another
        way on the baseline (wideLanesInUse() false). */
    template <typename Kernel>
    void runWide (const Kernel& kernel) noexcept
    {
        Detail::wide (kernel);
    }
}
