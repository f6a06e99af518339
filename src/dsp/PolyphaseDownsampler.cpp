#include "PolyphaseDownsampler.h"

#include "KaiserSinc.h"
#include "LaneDispatch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#if ZORV_HAS_AVX2_PATH
 #include <immintrin.h>
#endif

namespace
{
    // The filter relative to the output rate: the passband's edge, the
    // stopband's edge (the output's Nyquist), and the stopband's depth the
    // window is chosen for (a few dB beyond the 100 dB it keeps, for what
    // single-precision taps and their blend between phases add).
    constexpr double passEdge = 0.41;
    constexpr double stopEdge = 0.5;
    constexpr double stopbandDb = 107.0;

    /** Fractions of a frame the table holds the taps at. */
    constexpr int phases = 256;

    /** Partial sums of an output; the taps come in whole multiples of it. */
    constexpr int partialSums = 16;

    constexpr int maxFramesBefore = 512;
    constexpr int maxTaps = 2 * maxFramesBefore + partialSums;

    bool isUsableRatio (double ratio) noexcept
    {
        return ratio > 1.0 && std::isfinite (ratio);
    }

    /** The window's half length in input frames (Kaiser's estimate for the
        transition band of this ratio), kept within what the taps can hold. */
    double halfLengthFor (double ratio) noexcept
    {
        const double width = (stopEdge - passEdge) / ratio;   // cycles per input frame
        return std::min (KaiserSinc::halfLengthFor (stopbandDb, width), (double) maxFramesBefore);
    }

    bool isWholeRatio (double ratio) noexcept
    {
        return std::abs (ratio - std::round (ratio)) < 1.0e-9;
    }

    /** The most taps a table of fractions holds (256 KB, the table of
        192 kHz to 44.1 kHz); a ratio whose table would be larger blends the
        taps for each output. */
    constexpr int maxFractionTaps = 65536;

    /** Tables of fractions a ratio keeps, for as many offsets at once. */
    constexpr int fractionTableSlots = 4;

    /** An offset from the fractions is taken in steps of at most this much
        of a frame. */
    constexpr double longestOffsetStep = 1.0 / 131072.0;

    struct Fraction
    {
        int fractions = 0;   // M of a ratio L / M in lowest terms (0: none small enough)
        int64_t step = 0;    // L
    };

    Fraction fractionOf (double ratio, int taps) noexcept
    {
        for (int m = 2; m * taps <= maxFractionTaps; ++m)
        {
            const double scaled = ratio * (double) m;
            const double whole = std::round (scaled);

            if (std::abs (scaled - whole) <= 1.0e-9 * scaled)
                return { m, (int64_t) whole };
        }

        return {};
    }

    inline int64_t floorDivide (int64_t value, int64_t divisor) noexcept
    {
        const int64_t quotient = value / divisor;
        return quotient * divisor > value ? quotient - 1 : quotient;
    }
}

struct PolyphaseDownsampler::Kernel
{
    double ratio = 0.0;
    bool wholeRatio = false;   // every output of a call falls at the same phase
    int framesBefore = 0;
    int taps = 0;

    // For a ratio L / M of small terms: the M fractions of a frame its
    // outputs fall at (0 for any other ratio), the step L between outputs
    // in Mths of a frame, and the steps of an offset from those fractions
    // in one of them (a power of two).
    int fractions = 0;
    int64_t fractionStep = 0;
    int offsetSteps = 0;

    // The tables of fractions: M rows of taps each, for the offset its
    // slot's word names. The word holds that offset plus one (0: none),
    // whether the table is being built and how many calls read it; a call
    // claims a slot, or reads one, by changing the word, never waiting.
    struct FractionTable
    {
        alignas (64) mutable std::atomic<uint64_t> word { 0 };
        float* rows = nullptr;
    };

    FractionTable fractionTables[fractionTableSlots];
    std::vector<float> fractionStorage;

    // `phases` rows of 2 x taps: the taps at the row's phase, then the step
    // to the next phase's taps. Row p is for an instant p / phases of a
    // frame after frame k, its tap t for frame k - framesBefore + t.
    std::vector<float> storage;
    const float* rows = nullptr;   // storage, from a cache line's start
};

int PolyphaseDownsampler::framesBeforeFor (double ratio) noexcept
{
    return isUsableRatio (ratio) ? (int) std::ceil (halfLengthFor (ratio)) : 0;
}

int PolyphaseDownsampler::tapsFor (double ratio) noexcept
{
    if (! isUsableRatio (ratio))
        return 0;

    const int needed = 2 * framesBeforeFor (ratio) + 1;
    return (needed + partialSums - 1) / partialSums * partialSums;
}

namespace
{
    constexpr size_t alignFloats = 16;

    /** Room for `floats` floats in `storage`, from a cache line's start. */
    float* allocateAligned (std::vector<float>& storage, size_t floats)
    {
        storage.assign (floats + alignFloats, 0.0f);
        const auto offBy = (reinterpret_cast<std::uintptr_t> (storage.data()) / sizeof (float)) % alignFloats;
        return storage.data() + (offBy == 0 ? 0 : alignFloats - offBy);
    }

    std::shared_ptr<const PolyphaseDownsampler::Kernel> designKernel (double ratio)
    {
        auto kernel = std::make_shared<PolyphaseDownsampler::Kernel>();
        const int framesBefore = PolyphaseDownsampler::framesBeforeFor (ratio);
        const int taps = PolyphaseDownsampler::tapsFor (ratio);

        const double cutoff = 0.5 * (passEdge + stopEdge) / ratio;   // cycles per input frame
        const double halfLength = halfLengthFor (ratio);
        const KaiserSinc::Shape shape (stopbandDb);

        // The taps at phase p (0 .. phases, the last one frame on from the
        // first), each phase summing to one so that a steady signal passes
        // unchanged at every instant.
        std::vector<double> taps0 ((size_t) taps), taps1 ((size_t) taps);

        const auto tapsAt = [&] (int p, std::vector<double>& out)
        {
            double sum = 0.0;

            for (int t = 0; t < taps; ++t)
            {
                const double distance = (double) p / phases + (double) (framesBefore - t);   // instant minus frame
                out[(size_t) t] = shape.at (distance, cutoff, halfLength);
                sum += out[(size_t) t];
            }

            for (auto& w : out)
                w /= sum;
        };

        float* rows = allocateAligned (kernel->storage, (size_t) phases * 2 * (size_t) taps);

        tapsAt (0, taps0);

        for (int p = 0; p < phases; ++p)
        {
            tapsAt (p + 1, taps1);
            float* row = rows + (size_t) p * 2 * (size_t) taps;

            for (int t = 0; t < taps; ++t)
            {
                row[t] = (float) taps0[(size_t) t];
                row[taps + t] = (float) (taps1[(size_t) t] - taps0[(size_t) t]);
            }

            std::swap (taps0, taps1);
        }

        kernel->ratio = ratio;
        kernel->wholeRatio = isWholeRatio (ratio);
        kernel->framesBefore = framesBefore;
        kernel->taps = taps;
        kernel->rows = rows;

        if (! kernel->wholeRatio)
        {
            const auto fraction = fractionOf (ratio, taps);
            kernel->fractions = fraction.fractions;
            kernel->fractionStep = fraction.step;
            kernel->offsetSteps = 1;

            while (fraction.fractions > 0 && 1.0 / ((double) kernel->offsetSteps * fraction.fractions) > longestOffsetStep)
                kernel->offsetSteps *= 2;

            if (fraction.fractions > 0)
            {
                const size_t tableFloats = ((size_t) fraction.fractions * (size_t) taps + alignFloats - 1) / alignFloats * alignFloats;
                float* first = allocateAligned (kernel->fractionStorage, tableFloats * fractionTableSlots);

                for (int slot = 0; slot < fractionTableSlots; ++slot)
                    kernel->fractionTables[slot].rows = first + (size_t) slot * tableFloats;
            }
        }

        return kernel;
    }

    /** The table for a ratio, designed once while any converter holds it. */
    std::shared_ptr<const PolyphaseDownsampler::Kernel> sharedKernel (double ratio)
    {
        static std::mutex mutex;
        static std::vector<std::weak_ptr<const PolyphaseDownsampler::Kernel>> designed;

        const std::lock_guard<std::mutex> held (mutex);
        designed.erase (std::remove_if (designed.begin(), designed.end(), [] (const auto& k) { return k.expired(); }),
                        designed.end());

        for (const auto& weak : designed)
            if (auto kernel = weak.lock(); kernel != nullptr && kernel->ratio == ratio)
                return kernel;

        auto kernel = designKernel (ratio);
        designed.push_back (kernel);
        return kernel;
    }
}

void PolyphaseDownsampler::design (double ratio)
{
    kernel = isUsableRatio (ratio) ? sharedKernel (ratio) : nullptr;
}

void PolyphaseDownsampler::clear() noexcept
{
    kernel = nullptr;
}

double PolyphaseDownsampler::getRatio() const noexcept
{
    return kernel != nullptr ? kernel->ratio : 0.0;
}

int PolyphaseDownsampler::getFramesBefore() const noexcept
{
    return kernel != nullptr ? kernel->framesBefore : 0;
}

int PolyphaseDownsampler::getTaps() const noexcept
{
    return kernel != nullptr ? kernel->taps : 0;
}

namespace
{
    constexpr int sums = partialSums;

    /*  An output is the frames times the taps of its phase, in sixteen
        partial sums (tap t into sum t % 16), plus `blend` times the frames
        times the step to the next phase's taps, summed alike and added sum
        by sum; the sixteen are then folded in halves (sum j takes sum
        j + 8, then j + 4, j + 2, j + 1). One output at a time on the
        baseline, the sums in vectors with AVX2 and AVX-512: the same
        operations, so the same bits. */
    struct OneByOne
    {
        static void fold (float* partial) noexcept
        {
            for (int width = sums / 2; width >= 1; width /= 2)
                for (int j = 0; j < width; ++j)
                    partial[j] += partial[j + width];
        }

        static float blended (const float* frames, const float* row, int taps, float blend) noexcept
        {
            const float* steps = row + taps;
            float atPhase[sums] {}, towardsNext[sums] {};

            for (int t = 0; t < taps; t += sums)
                for (int j = 0; j < sums; ++j)
                {
                    atPhase[j] += frames[t + j] * row[t + j];
                    towardsNext[j] += frames[t + j] * steps[t + j];
                }

            for (int j = 0; j < sums; ++j)
                atPhase[j] += blend * towardsNext[j];

            fold (atPhase);
            return atPhase[0];
        }

        static float plain (const float* frames, const float* taps, int numTaps) noexcept
        {
            float partial[sums] {};

            for (int t = 0; t < numTaps; t += sums)
                for (int j = 0; j < sums; ++j)
                    partial[j] += frames[t + j] * taps[t + j];

            fold (partial);
            return partial[0];
        }

        /** plain() for four outputs over the same taps, frames `stride`
            apart. */
        static void plainFour (const float* frames, int64_t stride, const float* taps, int numTaps, float* out) noexcept
        {
            for (int k = 0; k < 4; ++k)
                out[k] = plain (frames + stride * k, taps, numTaps);
        }
    };

   #if ZORV_HAS_AVX2_PATH
    /** Sums 0 .. 7 in `low`, 8 .. 15 in `high`, folded as OneByOne does. */
    ZORV_AVX2_TARGET inline float foldEight (__m256 low, __m256 high) noexcept
    {
        const __m256 eight = _mm256_add_ps (low, high);
        const __m128 four = _mm_add_ps (_mm256_castps256_ps128 (eight), _mm256_extractf128_ps (eight, 1));
        const __m128 two = _mm_add_ps (four, _mm_movehl_ps (four, four));
        const __m128 one = _mm_add_ss (two, _mm_shuffle_ps (two, two, 1));
        return _mm_cvtss_f32 (one);
    }

    struct EightWide
    {
        ZORV_AVX2_TARGET static float blended (const float* frames, const float* row, int taps, float blend) noexcept
        {
            const float* steps = row + taps;
            __m256 atLow = _mm256_setzero_ps(), atHigh = atLow, nextLow = atLow, nextHigh = atLow;

            for (int t = 0; t < taps; t += sums)
            {
                const __m256 low = _mm256_loadu_ps (frames + t), high = _mm256_loadu_ps (frames + t + 8);
                atLow = _mm256_add_ps (atLow, _mm256_mul_ps (low, _mm256_loadu_ps (row + t)));
                atHigh = _mm256_add_ps (atHigh, _mm256_mul_ps (high, _mm256_loadu_ps (row + t + 8)));
                nextLow = _mm256_add_ps (nextLow, _mm256_mul_ps (low, _mm256_loadu_ps (steps + t)));
                nextHigh = _mm256_add_ps (nextHigh, _mm256_mul_ps (high, _mm256_loadu_ps (steps + t + 8)));
            }

            const __m256 b = _mm256_set1_ps (blend);
            return foldEight (_mm256_add_ps (atLow, _mm256_mul_ps (b, nextLow)), _mm256_add_ps (atHigh, _mm256_mul_ps (b, nextHigh)));
        }

        ZORV_AVX2_TARGET static float plain (const float* frames, const float* taps, int numTaps) noexcept
        {
            __m256 low = _mm256_setzero_ps(), high = low;

            for (int t = 0; t < numTaps; t += sums)
            {
                low = _mm256_add_ps (low, _mm256_mul_ps (_mm256_loadu_ps (frames + t), _mm256_loadu_ps (taps + t)));
                high = _mm256_add_ps (high, _mm256_mul_ps (_mm256_loadu_ps (frames + t + 8), _mm256_loadu_ps (taps + t + 8)));
            }

            return foldEight (low, high);
        }

        ZORV_AVX2_TARGET static void plainFour (const float* frames, int64_t stride, const float* taps, int numTaps,
                                                float* out) noexcept
        {
            __m256 low[4], high[4];

            for (int k = 0; k < 4; ++k)
                low[k] = high[k] = _mm256_setzero_ps();

            for (int t = 0; t < numTaps; t += sums)
            {
                const __m256 tapsLow = _mm256_loadu_ps (taps + t), tapsHigh = _mm256_loadu_ps (taps + t + 8);

                for (int k = 0; k < 4; ++k)
                {
                    const float* x = frames + stride * k + t;
                    low[k] = _mm256_add_ps (low[k], _mm256_mul_ps (_mm256_loadu_ps (x), tapsLow));
                    high[k] = _mm256_add_ps (high[k], _mm256_mul_ps (_mm256_loadu_ps (x + 8), tapsHigh));
                }
            }

            for (int k = 0; k < 4; ++k)
                out[k] = foldEight (low[k], high[k]);
        }
    };
   #endif

   #if ZORV_HAS_AVX512_PATH
    struct SixteenWide
    {
        ZORV_AVX512_TARGET static float fold (__m512 partial) noexcept
        {
            // The masked forms with every lane on: GCC 12 takes the plain
            // ones' unset inputs for uninitialised values.
            const __mmask8 all = 0xff;
            return foldEight (_mm512_maskz_extractf32x8_ps (all, partial, 0), _mm512_maskz_extractf32x8_ps (all, partial, 1));
        }

        ZORV_AVX512_TARGET static float blended (const float* frames, const float* row, int taps, float blend) noexcept
        {
            const float* steps = row + taps;
            __m512 atPhase = _mm512_setzero_ps(), towardsNext = atPhase;

            for (int t = 0; t < taps; t += sums)
            {
                const __m512 x = _mm512_loadu_ps (frames + t);
                atPhase = _mm512_add_ps (atPhase, _mm512_mul_ps (x, _mm512_loadu_ps (row + t)));
                towardsNext = _mm512_add_ps (towardsNext, _mm512_mul_ps (x, _mm512_loadu_ps (steps + t)));
            }

            return fold (_mm512_add_ps (atPhase, _mm512_mul_ps (_mm512_set1_ps (blend), towardsNext)));
        }

        ZORV_AVX512_TARGET static float plain (const float* frames, const float* taps, int numTaps) noexcept
        {
            __m512 partial = _mm512_setzero_ps();

            for (int t = 0; t < numTaps; t += sums)
                partial = _mm512_add_ps (partial, _mm512_mul_ps (_mm512_loadu_ps (frames + t), _mm512_loadu_ps (taps + t)));

            return fold (partial);
        }

        ZORV_AVX512_TARGET static void plainFour (const float* frames, int64_t stride, const float* taps, int numTaps,
                                                  float* out) noexcept
        {
            __m512 partial[4];

            for (int k = 0; k < 4; ++k)
                partial[k] = _mm512_setzero_ps();

            for (int t = 0; t < numTaps; t += sums)
            {
                const __m512 h = _mm512_loadu_ps (taps + t);

                for (int k = 0; k < 4; ++k)
                    partial[k] = _mm512_add_ps (partial[k], _mm512_mul_ps (_mm512_loadu_ps (frames + stride * k + t), h));
            }

            for (int k = 0; k < 4; ++k)
                out[k] = fold (partial[k]);
        }
    };
   #endif

    /** Where a fractional ratio's first output of a call falls: the
        fraction (in Mths of a frame, from frame 0) at or before its
        instant, and the offset on from it, in the kernel's steps. */
    struct FractionAt
    {
        int64_t index;
        int offset;
    };

    inline FractionAt fractionAt (const PolyphaseDownsampler::Kernel& kernel, double position) noexcept
    {
        const double scaled = position * (double) kernel.fractions;
        const double whole = std::floor (scaled);
        FractionAt at { (int64_t) whole, (int) std::lround ((scaled - whole) * (double) kernel.offsetSteps) };

        if (at.offset == kernel.offsetSteps)
        {
            at.offset = 0;
            ++at.index;
        }

        return at;
    }

    /** The taps at `fraction` + offset / offsetSteps Mths of a frame after
        a frame, blended from the filter's table as an output there blends
        them: the same bits whether a table holds them or a call works them
        out for itself. */
    inline void fractionTaps (const PolyphaseDownsampler::Kernel& kernel, int fraction, int offset, float* into) noexcept
    {
        const int taps = kernel.taps;
        const double stepsInFrame = (double) kernel.fractions * (double) kernel.offsetSteps;
        const double at = ((double) fraction * (double) kernel.offsetSteps + (double) offset) / stepsInFrame * phases;
        const int phase = std::min ((int) at, phases - 1);
        const float blend = (float) (at - (double) phase);
        const float* from = kernel.rows + (size_t) phase * 2 * (size_t) taps;

        for (int t = 0; t < taps; ++t)
            into[t] = from[t] + blend * from[taps + t];
    }

    /*  A slot's word: the offset its table is for plus one in the low 32
        bits (0: none), the bit above it set while a call builds the table,
        and above that the number of calls reading it. */
    constexpr uint64_t offsetBits = 0xffffffffull;
    constexpr uint64_t buildingBit = 1ull << 32;
    constexpr uint64_t oneReader = 1ull << 33;

    /** A table of fractions for an offset, held for reading while this
        lives: one that holds the offset, or a free slot built for it; none
        (rows null) when every slot is being built or read for another. */
    class FractionTableHeld
    {
    public:
        FractionTableHeld (const PolyphaseDownsampler::Kernel& k, int offset) noexcept
        {
            if (offset < 0)
                return;

            const uint64_t wanted = (uint64_t) offset + 1;

            for (auto& table : k.fractionTables)
            {
                uint64_t word = table.word.load (std::memory_order_acquire);

                while ((word & offsetBits) == wanted && (word & buildingBit) == 0)
                {
                    if (table.word.compare_exchange_weak (word, word + oneReader, std::memory_order_acquire,
                                                          std::memory_order_acquire))
                    {
                        hold (table);
                        return;
                    }
                }
            }

            // None holds it: a slot that no call reads (an empty one first)
            // is built for it.
            for (const bool emptyOnly : { true, false })
            {
                for (auto& table : k.fractionTables)
                {
                    uint64_t word = table.word.load (std::memory_order_acquire);

                    while (word < oneReader && (word & buildingBit) == 0 && (! emptyOnly || word == 0))
                    {
                        if (table.word.compare_exchange_weak (word, wanted | buildingBit, std::memory_order_acquire,
                                                              std::memory_order_acquire))
                        {
                            for (int f = 0; f < k.fractions; ++f)
                                fractionTaps (k, f, offset, table.rows + (size_t) f * (size_t) k.taps);

                            table.word.store (wanted + oneReader, std::memory_order_release);
                            hold (table);
                            return;
                        }
                    }
                }
            }
        }

        ~FractionTableHeld()
        {
            if (held != nullptr)
                held->word.fetch_sub (oneReader, std::memory_order_release);
        }

        FractionTableHeld (const FractionTableHeld&) = delete;
        FractionTableHeld& operator= (const FractionTableHeld&) = delete;

        const float* rows = nullptr;

    private:
        const PolyphaseDownsampler::Kernel::FractionTable* held = nullptr;

        void hold (const PolyphaseDownsampler::Kernel::FractionTable& table) noexcept
        {
            held = &table;
            rows = table.rows;
        }
    };

    struct Phase
    {
        int64_t frame;   // the frame at or before the instant
        int row;         // the phase at or before the instant's fraction
        float blend;     // how far on towards the next phase
    };

    inline Phase phaseAt (double instant) noexcept
    {
        const double whole = std::floor (instant);
        const double position = (instant - whole) * phases;
        const int row = std::min ((int) position, phases - 1);
        return { (int64_t) whole, row, (float) (position - (double) row) };
    }

    template <typename Sums>
    ZORV_LANE_INLINE void processWith (const PolyphaseDownsampler::Kernel& kernel, const float* fractionRows,
                                       const float* frames, int64_t firstFrame, double position, float* out,
                                       int numSamples) noexcept
    {
        const int taps = kernel.taps;
        const int64_t before = kernel.framesBefore + firstFrame;
        const double ratio = kernel.ratio;

        if (kernel.fractions > 0)
        {
            // Each output's taps are a row of the table of fractions, or
            // where the call found no table, the same taps blended for it.
            const int fractions = kernel.fractions;
            const auto first = fractionAt (kernel, position);
            int64_t frame = floorDivide (first.index, fractions);
            int row = (int) (first.index - frame * fractions);
            const int64_t wholeStep = kernel.fractionStep / fractions;
            const int partStep = (int) (kernel.fractionStep % fractions);
            alignas (64) float blended[maxTaps];

            for (int i = 0; i < numSamples; ++i)
            {
                const float* rowTaps = blended;

                if (fractionRows != nullptr)
                    rowTaps = fractionRows + (size_t) row * (size_t) taps;
                else
                    fractionTaps (kernel, row, first.offset, blended);

                out[i] = Sums::plain (frames + (frame - before), rowTaps, taps);
                frame += wholeStep;
                row += partStep;

                if (row >= fractions)
                {
                    row -= fractions;
                    ++frame;
                }
            }

            return;
        }

        if (kernel.wholeRatio)
        {
            // Every output at the same phase: its taps blended once.
            const auto first = phaseAt (position);
            const float* row = kernel.rows + (size_t) first.row * 2 * (size_t) taps;
            const int64_t step = (int64_t) std::llround (ratio);
            alignas (64) float blended[maxTaps];

            for (int t = 0; t < taps; ++t)
                blended[t] = row[t] + first.blend * row[taps + t];

            // Four outputs at a time, each summed as one alone is: the
            // taps are read once for the four.
            const float* from = frames + (first.frame - before);
            int i = 0;

            for (; i + 4 <= numSamples; i += 4)
                Sums::plainFour (from + step * i, step, blended, taps, out + i);

            for (; i < numSamples; ++i)
                out[i] = Sums::plain (from + step * i, blended, taps);

            return;
        }

        for (int i = 0; i < numSamples; ++i)
        {
            const auto at = phaseAt (position + ratio * (double) i);
            out[i] = Sums::blended (frames + (at.frame - before), kernel.rows + (size_t) at.row * 2 * (size_t) taps,
                                    taps, at.blend);
        }
    }

    /** The sums for each copy LaneDispatch runs, by the doubles its vectors hold. */
    template <int vectorWidth>
    struct SumsFor
    {
        using Type = OneByOne;
    };

   #if ZORV_HAS_AVX2_PATH
    template <>
    struct SumsFor<4>
    {
        using Type = EightWide;
    };
   #endif

   #if ZORV_HAS_AVX512_PATH
    template <>
    struct SumsFor<8>
    {
        using Type = SixteenWide;
    };
   #endif
}

PolyphaseDownsampler::Span PolyphaseDownsampler::framesReadBy (double position, int numSamples) const noexcept
{
    if (kernel == nullptr)
        return {};

    const Kernel& k = *kernel;
    const int64_t last = std::max (0, numSamples - 1);
    int64_t firstAt = 0, lastAt = 0;

    if (k.fractions > 0)
    {
        const int64_t index = fractionAt (k, position).index;
        firstAt = floorDivide (index, k.fractions);
        lastAt = floorDivide (index + k.fractionStep * last, k.fractions);
    }
    else if (k.wholeRatio)
    {
        firstAt = (int64_t) std::floor (position);
        lastAt = firstAt + (int64_t) std::llround (k.ratio) * last;
    }
    else
    {
        firstAt = (int64_t) std::floor (position);
        lastAt = (int64_t) std::floor (position + k.ratio * (double) last);
    }

    return { firstAt - k.framesBefore, lastAt - k.framesBefore + k.taps };
}

void PolyphaseDownsampler::process (const float* frames, int64_t firstFrame, double position, float* out,
                                    int numSamples) const noexcept
{
    if (kernel == nullptr || numSamples <= 0)
        return;

    const Kernel& k = *kernel;
    const FractionTableHeld table (k, k.fractions > 0 ? fractionAt (k, position).offset : -1);

    LaneDispatch::byVectorWidth ([&] (auto width) ZORV_LANE_KERNEL
    {
        using Sums = typename SumsFor<decltype (width)::value>::Type;
        processWith<Sums> (k, table.rows, frames, firstFrame, position, out, numSamples);
    });
}
