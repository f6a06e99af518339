#include "LagrangeResampler.h"

#include "FastMathLanes.h"
#include "LaneDispatch.h"

#include <algorithm>

#if ZORV_HAS_AVX2_PATH
 #include <immintrin.h>
#endif

namespace
{
    /** Output samples worked on at once: where each falls and its weights
        for all of them, then the frames. */
    constexpr int chunk = 64;

    using Weights = float[6][chunk];

    /** sum[j] += the six frames around k[j] times their weights, for
        j = from .. n - 1, one output at a time. */
    ZORV_LANE_INLINE void accumulateOneByOne (const float* frames, const int* k, const Weights& w, float* sum,
                                              int from, int n) noexcept
    {
        for (int j = from; j < n; ++j)
        {
            // Only the two frames before k can fall before the span's start.
            const int kj = k[j];
            const int km2 = std::max (0, kj - 2);
            const int km1 = std::max (0, kj - 1);

            sum[j] += w[0][j] * frames[km2] + w[1][j] * frames[km1] + w[2][j] * frames[kj]
                    + w[3][j] * frames[kj + 1] + w[4][j] * frames[kj + 2] + w[5][j] * frames[kj + 3];
        }
    }

    struct OneByOne
    {
        ZORV_LANE_INLINE void operator() (const float* frames, int, const int* k, const Weights& w, float* sum,
                                          int n) const noexcept
        {
            accumulateOneByOne (frames, k, w, sum, 0, n);
        }
    };

   #if ZORV_HAS_AVX2_PATH
    /** Lane j takes element idx[j] (0 .. 15) of the sixteen floats in low, high. */
    ZORV_AVX2_TARGET inline __m256 pickFromSixteen (__m256 low, __m256 high, __m256i idx) noexcept
    {
        const __m256 fromHigh = _mm256_castsi256_ps (_mm256_cmpgt_epi32 (idx, _mm256_set1_epi32 (7)));
        return _mm256_blendv_ps (_mm256_permutevar8x32_ps (low, idx), _mm256_permutevar8x32_ps (high, idx), fromHigh);
    }

    /** The six frames around k[j] for eight outputs j: the first from frame
        k - 2, clamped to frame 0. */
    struct EightFrameSets
    {
        __m256 f[6];
    };

    ZORV_AVX2_TARGET inline EightFrameSets gatherFrames (const float* frames, __m256i kj) noexcept
    {
        const __m256i zero = _mm256_setzero_si256();
        EightFrameSets sets;
        sets.f[0] = _mm256_i32gather_ps (frames, _mm256_max_epi32 (zero, _mm256_sub_epi32 (kj, _mm256_set1_epi32 (2))), 4);
        sets.f[1] = _mm256_i32gather_ps (frames, _mm256_max_epi32 (zero, _mm256_sub_epi32 (kj, _mm256_set1_epi32 (1))), 4);
        sets.f[2] = _mm256_i32gather_ps (frames, kj, 4);
        sets.f[3] = _mm256_i32gather_ps (frames + 1, kj, 4);
        sets.f[4] = _mm256_i32gather_ps (frames + 2, kj, 4);
        sets.f[5] = _mm256_i32gather_ps (frames + 3, kj, 4);
        return sets;
    }

    /** The same frames when all of them lie within the sixteen from
        `first` >= 0 on: two loads, and each set picked out of them. */
    ZORV_AVX2_TARGET inline EightFrameSets pickFrames (const float* frames, __m256i kj, int first) noexcept
    {
        const __m256 low = _mm256_loadu_ps (frames + first);
        const __m256 high = _mm256_loadu_ps (frames + first + 8);
        const __m256i offset = _mm256_sub_epi32 (kj, _mm256_set1_epi32 (first + 2));
        EightFrameSets sets;

        for (int m = 0; m < 6; ++m)
            sets.f[m] = pickFromSixteen (low, high, _mm256_add_epi32 (offset, _mm256_set1_epi32 (m)));

        return sets;
    }

    /** The same sums eight outputs at a time; the products and sums in the
        same order, so the same bits. Upsampling and mild downsampling find
        the frames of eight outputs among sixteen in a row; otherwise, and
        at the span's edges, they are gathered by their indexes. */
    struct EightAtOnce
    {
        ZORV_AVX2_TARGET void operator() (const float* frames, int spanFrames, const int* k, const Weights& w,
                                          float* sum, int n) const noexcept
        {
            int j = 0;

            for (; j + 8 <= n; j += 8)
            {
                const __m256i kj = _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (k + j));
                const int first = k[j] - 2;
                const auto sets = first >= 0 && k[j + 7] + 3 < first + 16 && first + 16 <= spanFrames
                                      ? pickFrames (frames, kj, first)
                                      : gatherFrames (frames, kj);

                __m256 terms = _mm256_mul_ps (_mm256_loadu_ps (w[0] + j), sets.f[0]);

                for (int m = 1; m < 6; ++m)
                    terms = _mm256_add_ps (terms, _mm256_mul_ps (_mm256_loadu_ps (w[m] + j), sets.f[m]));

                _mm256_storeu_ps (sum + j, _mm256_add_ps (_mm256_loadu_ps (sum + j), terms));
            }

            accumulateOneByOne (frames, k, w, sum, j, n);
        }
    };
   #endif

   #if ZORV_HAS_AVX512_PATH
    /** The same sums sixteen outputs at a time where the processor has
        AVX-512: their frames picked out of thirty-two in a row, or gathered. */
    struct SixteenAtOnce
    {
        ZORV_AVX512_TARGET void operator() (const float* frames, int spanFrames, const int* k, const Weights& w,
                                            float* sum, int n) const noexcept
        {
            int j = 0;

            for (; j + 16 <= n; j += 16)
            {
                const __m512i kj = _mm512_loadu_si512 (k + j);
                const int first = k[j] - 2;
                __m512 f[6];

                if (first >= 0 && k[j + 15] + 3 < first + 32 && first + 32 <= spanFrames)
                {
                    const __m512 low = _mm512_loadu_ps (frames + first);
                    const __m512 high = _mm512_loadu_ps (frames + first + 16);
                    const __m512i offset = _mm512_sub_epi32 (kj, _mm512_set1_epi32 (first + 2));

                    for (int m = 0; m < 6; ++m)
                        f[m] = _mm512_permutex2var_ps (low, _mm512_add_epi32 (offset, _mm512_set1_epi32 (m)), high);
                }
                else
                {
                    // The masked forms with every lane on: GCC 12 takes the
                    // plain ones' unset inputs for uninitialised values.
                    const __m512i zero = _mm512_setzero_si512();
                    const __m512 none = _mm512_setzero_ps();
                    const __mmask16 all = 0xffff;
                    const auto gather = [&] (__m512i index, const float* base) ZORV_AVX512_TARGET
                    {
                        return _mm512_mask_i32gather_ps (none, all, index, base, 4);
                    };

                    f[0] = gather (_mm512_maskz_max_epi32 (all, zero, _mm512_sub_epi32 (kj, _mm512_set1_epi32 (2))), frames);
                    f[1] = gather (_mm512_maskz_max_epi32 (all, zero, _mm512_sub_epi32 (kj, _mm512_set1_epi32 (1))), frames);

                    for (int m = 2; m < 6; ++m)
                        f[m] = gather (kj, frames + (m - 2));
                }

                __m512 terms = _mm512_mul_ps (_mm512_loadu_ps (w[0] + j), f[0]);

                for (int m = 1; m < 6; ++m)
                    terms = _mm512_add_ps (terms, _mm512_mul_ps (_mm512_loadu_ps (w[m] + j), f[m]));

                _mm512_storeu_ps (sum + j, _mm512_add_ps (_mm512_loadu_ps (sum + j), terms));
            }

            accumulateOneByOne (frames, k, w, sum, j, n);
        }
    };
   #endif

    /** The whole resampler, written so that the compiler runs its loops in
        the lanes of whatever target the caller is compiled for; `accumulate`
        adds one channel's interpolated values to the sums. */
    template <typename Accumulate>
    ZORV_LANE_INLINE int resampleInLanes (Accumulate accumulate, const float* const* channels, int numChannels, float divisor, int spanFrames,
                                          int startOffset, double frac, double ratio, float* destination,
                                          int numSamples) noexcept
    {
        for (int base = 0; base < numSamples; base += chunk)
        {
            const int wanted = std::min (chunk, numSamples - base);
            int k[chunk];
            float d[chunk];

            // x is never negative, so truncation is its floor.
            for (int j = 0; j < wanted; ++j)
            {
                const double x = ratio * (double) (base + j) + frac;
                const int whole = (int) x;
                k[j] = startOffset + whole;   // the frame at or before the output instant
                d[j] = (float) (x - (double) whole);
            }

            // k never falls as j grows: the outputs before the first whose
            // k + 3 reaches the span's end are the ones it holds.
            int n = 0;

            for (int j = 0; j < wanted; ++j)
                n += k[j] + 3 < spanFrames ? 1 : 0;

            Weights w;

            for (int j = 0; j < n; ++j)
            {
                const float dj = d[j];
                const float dp2 = dj + 2.0f, dp1 = dj + 1.0f, dm1 = dj - 1.0f, dm2 = dj - 2.0f, dm3 = dj - 3.0f;
                w[0][j] = -(dp1 * dj * dm1 * dm2 * dm3) / 120.0f;
                w[1][j] = (dp2 * dj * dm1 * dm2 * dm3) / 24.0f;
                w[2][j] = -(dp2 * dp1 * dm1 * dm2 * dm3) / 12.0f;
                w[3][j] = (dp2 * dp1 * dj * dm2 * dm3) / 12.0f;
                w[4][j] = -(dp2 * dp1 * dj * dm1 * dm3) / 24.0f;
                w[5][j] = (dp2 * dp1 * dj * dm1 * dm2) / 120.0f;
            }

            float sum[chunk];
            std::fill (sum, sum + n, 0.0f);

            for (int ch = 0; ch < numChannels; ++ch)
                accumulate (channels[ch], spanFrames, k, w, sum, n);

            float* out = destination + base;

            for (int j = 0; j < n; ++j)
                out[j] = sum[j] / divisor;

            if (n < wanted)
                return base + n;
        }

        return numSamples;
    }

    /** The accumulation for each copy LaneDispatch runs, by the doubles its
        vectors hold: one output at a time on the baseline, eight at once
        with AVX2, sixteen with AVX-512. */
    template <int vectorWidth>
    struct AccumulateFor
    {
        using Type = OneByOne;
    };

   #if ZORV_HAS_AVX2_PATH
    template <>
    struct AccumulateFor<4>
    {
        using Type = EightAtOnce;
    };
   #endif

   #if ZORV_HAS_AVX512_PATH
    template <>
    struct AccumulateFor<8>
    {
        using Type = SixteenAtOnce;
    };
   #endif
}

int LagrangeResampler::resample (const float* const* channels, int numChannels, float divisor, int spanFrames,
                                 int startOffset, double frac, double ratio, float* destination, int numSamples) noexcept
{
    int written = 0;

    LaneDispatch::byVectorWidth ([&] (auto width) ZORV_LANE_KERNEL
    {
        using Accumulate = typename AccumulateFor<decltype (width)::value>::Type;
        written = resampleInLanes (Accumulate {}, channels, numChannels, divisor, spanFrames, startOffset, frac,
                                   ratio, destination, numSamples);
    });

    return written;
}
