#pragma once

#include "FastMathLanes.h"

/*  Moving eight channels' samples in and out of a lane kernel's interleaved
    layout (sample i of channel k at i * 8 + k), eight samples of every
    channel at a time: an 8 x 8 transpose in vector shuffles instead of 64
    single loads and stores. The samples are only converted between float
    and double (exact one way, rounded to nearest the other, as a cast
    does), so the values are those of the plain loops.

    Meant for the wide copies of a lane kernel (ZORV_AVX2_TARGET and up),
    where the shuffles are single instructions; inlined into the caller, so
    compiled for its instructions. No allocation: the audio thread calls it.
*/
namespace LaneTranspose
{
    namespace Detail
    {
        typedef float Floats __attribute__((vector_size (8 * sizeof (float))));
        typedef float UnalignedFloats __attribute__((vector_size (8 * sizeof (float)), aligned (sizeof (float)), may_alias));
        typedef double Doubles __attribute__((vector_size (8 * sizeof (double))));
        typedef double UnalignedDoubles __attribute__((vector_size (8 * sizeof (double)), aligned (sizeof (double)), may_alias));

        /** Rows r[0..7] become columns: r[j][k] goes to r[k][j]. The
            shuffles name their indices inline (GCC and clang both take
            __builtin_shufflevector; only GCC takes __builtin_shuffle). */
        ZORV_LANE_INLINE void transpose (Floats (&r)[8]) noexcept
        {
            Floats t[8], u[8];

            for (int p = 0; p < 4; ++p)
            {
                t[2 * p] = __builtin_shufflevector (r[2 * p], r[2 * p + 1], 0, 8, 1, 9, 4, 12, 5, 13);
                t[2 * p + 1] = __builtin_shufflevector (r[2 * p], r[2 * p + 1], 2, 10, 3, 11, 6, 14, 7, 15);
            }

            for (int q = 0; q < 2; ++q)
            {
                u[4 * q] = __builtin_shufflevector (t[4 * q], t[4 * q + 2], 0, 1, 8, 9, 4, 5, 12, 13);
                u[4 * q + 1] = __builtin_shufflevector (t[4 * q], t[4 * q + 2], 2, 3, 10, 11, 6, 7, 14, 15);
                u[4 * q + 2] = __builtin_shufflevector (t[4 * q + 1], t[4 * q + 3], 0, 1, 8, 9, 4, 5, 12, 13);
                u[4 * q + 3] = __builtin_shufflevector (t[4 * q + 1], t[4 * q + 3], 2, 3, 10, 11, 6, 7, 14, 15);
            }

            for (int c = 0; c < 4; ++c)
            {
                r[c] = __builtin_shufflevector (u[c], u[c + 4], 0, 1, 2, 3, 8, 9, 10, 11);
                r[c + 4] = __builtin_shufflevector (u[c], u[c + 4], 4, 5, 6, 7, 12, 13, 14, 15);
            }
        }
    }

    /** out[i * 8 + k] = (double) channels[k][i] for i < n, every k < 8. */
    ZORV_LANE_INLINE void interleave8 (const float* const* channels, double* out, int n) noexcept
    {
        using namespace Detail;
        int i = 0;

        for (; i + 8 <= n; i += 8)
        {
            Floats r[8];

            for (int k = 0; k < 8; ++k)
                r[k] = *reinterpret_cast<const UnalignedFloats*> (channels[k] + i);

            transpose (r);

            for (int j = 0; j < 8; ++j)
                *reinterpret_cast<UnalignedDoubles*> (out + (i + j) * 8) = __builtin_convertvector (r[j], Doubles);
        }

        for (; i < n; ++i)
            for (int k = 0; k < 8; ++k)
                out[i * 8 + k] = channels[k][i];
    }

    /** channels[k][i] = (float) in[i * 8 + k] for i < n and k < count (at
        most 8); the channels from count on are not written. */
    ZORV_LANE_INLINE void deinterleave8 (const double* in, float* const* channels, int count, int n) noexcept
    {
        using namespace Detail;
        int i = 0;

        for (; i + 8 <= n; i += 8)
        {
            Floats r[8];

            for (int j = 0; j < 8; ++j)
                r[j] = __builtin_convertvector (*reinterpret_cast<const UnalignedDoubles*> (in + (i + j) * 8), Floats);

            transpose (r);

            for (int k = 0; k < count; ++k)
                *reinterpret_cast<UnalignedFloats*> (channels[k] + i) = r[k];
        }

        for (int k = 0; k < count; ++k)
            for (int t = i; t < n; ++t)
                channels[k][t] = (float) in[t * 8 + k];
    }
}
