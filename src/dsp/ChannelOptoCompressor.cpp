#include "ChannelOptoCompressor.h"
#include "FastMath.h"
#include "FastMathBlock.h"
#include "FastMathLanes.h"
#include "LaneDispatch.h"
#include "LaneTranspose.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

// The lane vectors below live in registers inside inlined kernels and never
// cross a call, so the vector ABI's change with AVX does not apply.
#if defined(__GNUC__) && ! defined(__clang__)
 #pragma GCC diagnostic ignored "-Wpsabi"
#endif

void ChannelOptoCompressor::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    idleDecay = 1.0 - (44100.0 / newSampleRate) * 0.0001;

    amount.coefficient = onePoleCoefficient (newSampleRate, 0.02);
    amount.current = amount.target;

    fastAttackCoeff = onePoleCoefficient (newSampleRate, 0.0005);
    slowAttackCoeff = onePoleCoefficient (newSampleRate, 0.05);
    fastReleaseCoeff = onePoleCoefficient (newSampleRate, 0.03);
    slowReleaseCoeff = onePoleCoefficient (newSampleRate, 2.0);
    detectorCoeff = onePoleCoefficient (newSampleRate, 0.003);

    dcLeft.prepare (newSampleRate);
    dcRight.prepare (newSampleRate);

    reset();
}

void ChannelOptoCompressor::reset() noexcept
{
    detector = 0.0;
    fastReductionDb = slowReductionDb = reductionDb = 0.0;
    dcLeft.x1 = dcLeft.y1 = 0.0;
    dcRight.x1 = dcRight.y1 = 0.0;
}

namespace
{
    /** Above this magnitude the colour's square law turns linear: far above
        any level a strip carries (its input is held to +-16). */
    constexpr double colourRail = 16.0;

    /** ln 10 / 20: a level in dB times this is the exponent of its gain. */
    constexpr double decibelsToExponent = 0.11512925464970228;

    /** Samples worked through together: the logarithms and exponentials of
        a run this long are taken in SIMD lanes between the recursions. */
    constexpr int runLength = 128;
}

void ChannelOptoCompressor::process (float* left, float* right, int numSamples, double knobValue) noexcept
{
    if (left == nullptr || right == nullptr || numSamples <= 0)
        return;

    amount.setTarget (std::isfinite (knobValue) ? std::clamp (knobValue, 0.0, 1.0) : knobValue);

    // The threshold depends on the knob alone: worked out again only when the
    // smoothed knob moves.
    double thresholdAmount = -1.0;
    double threshold = 0.0;

    for (int start = 0; start < numSamples; start += runLength)
        processRun (left + start, right + start, std::min (runLength, numSamples - start), thresholdAmount, threshold);
}

ZORV_FAST_MATH_INLINE int ChannelOptoCompressor::detectPeaks (const float* left, const float* right, const double* knob, double* level,
                                        int n, double thresholdAmount, bool& thresholdMoves) noexcept
{
    int working = 0;
    double detectorState = detector;

    for (int i = 0; i < n; ++i)
    {
        const double a = knob[i];

        if (a < 0.001)
        {
            detectorState *= idleDecay;
            level[i] = detectorState;
            continue;
        }

        detectorState += (std::max (std::abs ((double) left[i]), std::abs ((double) right[i])) - detectorState) * detectorCoeff;
        level[i] = detectorState;
        ++working;
        thresholdMoves = thresholdMoves || a != thresholdAmount;
    }

    detector = detectorState;
    return working;
}

ZORV_FAST_MATH_INLINE void ChannelOptoCompressor::decayIdleFollowers (int n) noexcept
{
    double fast = fastReductionDb, slow = slowReductionDb, applied = reductionDb;

    for (int i = 0; i < n; ++i)
    {
        fast *= idleDecay;
        slow *= idleDecay;
        applied *= idleDecay;
    }

    fastReductionDb = fast;
    slowReductionDb = slow;
    reductionDb = applied;
}

ZORV_FAST_MATH_INLINE void ChannelOptoCompressor::thresholdsFor (const double* knob, int n, bool knobSettled, bool thresholdMoves,
                                           double* thresholds, double& thresholdAmount, double& threshold) const noexcept
{
    if (knobSettled && thresholdMoves)
    {
        threshold = FastMath::exp ((-6.0 - 32.0 * knob[0] + thresholdOffsetDb) * decibelsToExponent);
        thresholdAmount = knob[0];

        for (int i = 0; i < n; ++i)
            thresholds[i] = threshold;
    }
    else if (thresholdMoves)
    {
        for (int i = 0; i < n; ++i)
            thresholds[i] = (-6.0 - 32.0 * knob[i] + thresholdOffsetDb) * decibelsToExponent;

        FastMathBlock::exp (thresholds, thresholds, n);
        thresholdAmount = knob[n - 1];
        threshold = thresholds[n - 1];
    }
    else
    {
        for (int i = 0; i < n; ++i)
            thresholds[i] = threshold;
    }
}

ZORV_FAST_MATH_INLINE bool ChannelOptoCompressor::overshootsOver (const double* knob, const double* thresholds, double* level, int n) noexcept
{
    int overshoots = 0;

    for (int i = 0; i < n; ++i)
    {
        const bool above = ! (knob[i] < 0.001) && level[i] > thresholds[i];
        level[i] = above ? level[i] / thresholds[i] + 1e-10 : 1.0;
        overshoots += above ? 1 : 0;
    }

    if (overshoots > 0)
        FastMathBlock::log10 (level, level, n);

    return overshoots > 0;
}

ZORV_FAST_MATH_INLINE void ChannelOptoCompressor::followReduction (const double* knob, const double* level, bool anyOvershoot,
                                             double* reduction, int n) noexcept
{
    double fast = fastReductionDb, slow = slowReductionDb, applied = reductionDb;

    for (int i = 0; i < n; ++i)
    {
        const double a = knob[i];

        if (a < 0.001)
        {
            fast *= idleDecay;
            slow *= idleDecay;
            applied *= idleDecay;
            reduction[i] = applied;
            continue;
        }

        // level[i] is 0 (log10 of 1) where the detector is not over.
        double targetDb = 0.0;

        if (anyOvershoot && level[i] != 0.0)
        {
            const double overDb = 20.0 * level[i];
            const double ratio = std::min (20.0, (a + 1.0) * overDb * 0.15 + 2.0);
            targetDb = (1.0 - 1.0 / ratio) * overDb;
        }

        fast += (targetDb - fast) * (targetDb > fast ? fastAttackCoeff : fastReleaseCoeff);
        slow += (targetDb - slow) * (targetDb > slow ? slowAttackCoeff : slowReleaseCoeff);

        const double goalDb = std::max (-30.0, -(0.7 * fast + 0.3 * slow));
        applied += (goalDb - applied) * (goalDb < applied ? fastAttackCoeff : fastReleaseCoeff);
        reduction[i] = applied;
    }

    fastReductionDb = fast;
    slowReductionDb = slow;
    reductionDb = applied;
}

ZORV_FAST_MATH_INLINE void ChannelOptoCompressor::applyReduction (float* left, float* right, const double* knob, const double* reduction,
                                            const double* makeUpDb, const double* gains, int n) noexcept
{
    double sideL[runLength];
    double sideR[runLength];

    // The reduction's gain and a light, slightly asymmetric colour that grows
    // with it. The colour's square law stops growing above the input rail, so
    // a finite sample, however hot, keeps a finite colour.
    for (int i = 0; i < n; ++i)
    {
        const double a = knob[i];
        const double appliedDb = reduction[i];
        const bool idle = a < 0.001;
        double l = left[i];
        double r = right[i];

        l = ! idle && appliedDb != 0.0 ? l * gains[i] : l;
        r = ! idle && appliedDb != 0.0 ? r * gains[i] : r;

        const double k = std::min (0.08, std::abs (appliedDb) * a * 0.002);
        const bool coloured = ! idle && k > 1e-6;

        sideL[i] = coloured ? l + k * l * std::min (std::abs (l), colourRail) + colourBias * k : l;
        sideR[i] = coloured ? r + k * r * std::min (std::abs (r), colourRail) - 0.85 * colourBias * k : r;
    }

    dcBlock (sideL, sideR, n);

    for (int i = 0; i < n; ++i)
    {
        const bool madeUp = ! (knob[i] < 0.001) && makeUpDb[i] != 0.0;
        left[i] = (float) (madeUp ? sideL[i] * gains[n + i] : sideL[i]);
        right[i] = (float) (madeUp ? sideR[i] * gains[n + i] : sideR[i]);
    }
}

/*  A run in passes over its samples, each sample's arithmetic that of a plain
    per-sample loop. The recursions (the knob, the peak detector, the three
    reduction followers and the DC blockers) each run alone over the run;
    between them, the logarithm of every overshoot and the exponentials of
    every threshold, reduction and make-up are taken at once, and the
    elementwise work (overshoot, gain, colour, make-up) is done in loops the
    compiler can run in SIMD lanes. Samples with the knob below 0.001 take
    the idle path wherever they fall in the run. */
void ChannelOptoCompressor::processRun (float* left, float* right, int n,
                                        double& thresholdAmount, double& threshold) noexcept
{
    double knob[runLength];
    double level[runLength];             // the detector, then by how much it stands over the threshold
    double thresholds[runLength];
    double reduction[runLength];
    double makeUpDb[runLength];
    double gains[2 * runLength];         // the reduction's gains, then the make-up's

    if (n < 1 || n > runLength)
        return;

    const bool knobSettled = amount.getNextValues (knob, n);
    bool thresholdMoves = false;

    if (detectPeaks (left, right, knob, level, n, thresholdAmount, thresholdMoves) == 0)
    {
        decayIdleFollowers (n);
        dcBlock (left, right, n);
        return;
    }

    thresholdsFor (knob, n, knobSettled, thresholdMoves, thresholds, thresholdAmount, threshold);
    const bool anyOvershoot = overshootsOver (knob, thresholds, level, n);
    followReduction (knob, level, anyOvershoot, reduction, n);

    for (int i = 0; i < n; ++i)
    {
        makeUpDb[i] = std::min (12.0, -0.5 * reduction[i] * knob[i]);
        gains[i] = reduction[i] * decibelsToExponent;
        gains[n + i] = makeUpDb[i] * decibelsToExponent;
    }

    FastMathBlock::exp (gains, gains, 2 * n);
    applyReduction (left, right, knob, reduction, makeUpDb, gains, n);
}

namespace
{
    /** Samples a group works through together: shorter than a unit's run,
        as every array holds a sample of each of the lanes. */
    constexpr int groupRunLength = 64;

    /** A group's compressors side by side: lane k of every array is unit k's
        controls and states, and the threshold its block has worked out so
        far. Lanes past the group's own units carry a copy of the first one
        and are thrown away. */
    template <int W>
    struct OptoLanes
    {
        double idleDecay[W], detectorCoeff[W];
        double fastAttack[W], slowAttack[W], fastRelease[W], slowRelease[W];
        double colourBias[W], thresholdOffsetDb[W];
        double knob[W], knobTarget[W], knobCoeff[W];
        double detector[W], fast[W], slow[W], applied[W];
        double dcLeftX[W], dcLeftY[W], dcLeftR[W];
        double dcRightX[W], dcRightY[W], dcRightR[W];
        double thresholdAmount[W], threshold[W];

        void load (int k, const ChannelOptoCompressor& c) noexcept
        {
            idleDecay[k] = c.idleDecay;
            detectorCoeff[k] = c.detectorCoeff;
            fastAttack[k] = c.fastAttackCoeff;
            slowAttack[k] = c.slowAttackCoeff;
            fastRelease[k] = c.fastReleaseCoeff;
            slowRelease[k] = c.slowReleaseCoeff;
            colourBias[k] = c.colourBias;
            thresholdOffsetDb[k] = c.thresholdOffsetDb;
            knob[k] = c.amount.current;
            knobTarget[k] = c.amount.target;
            knobCoeff[k] = c.amount.coefficient;
            detector[k] = c.detector;
            fast[k] = c.fastReductionDb;
            slow[k] = c.slowReductionDb;
            applied[k] = c.reductionDb;
            dcLeftX[k] = c.dcLeft.x1;
            dcLeftY[k] = c.dcLeft.y1;
            dcLeftR[k] = c.dcLeft.R;
            dcRightX[k] = c.dcRight.x1;
            dcRightY[k] = c.dcRight.y1;
            dcRightR[k] = c.dcRight.R;
            thresholdAmount[k] = -1.0;
            threshold[k] = 0.0;
        }

        void store (int k, ChannelOptoCompressor& c) const noexcept
        {
            c.amount.current = knob[k];
            c.detector = detector[k];
            c.fastReductionDb = fast[k];
            c.slowReductionDb = slow[k];
            c.reductionDb = applied[k];
            c.dcLeft.x1 = dcLeftX[k];
            c.dcLeft.y1 = dcLeftY[k];
            c.dcRight.x1 = dcRightX[k];
            c.dcRight.y1 = dcRightY[k];
        }
    };

    /** A vector of VW doubles, the mask its comparisons give, and the
        vector as loaded from or stored to any double. */
    template <int VW>
    struct VectorOf
    {
        typedef double V __attribute__((vector_size (VW * sizeof (double))));
        typedef long long M __attribute__((vector_size (VW * sizeof (double))));
        typedef double Unaligned __attribute__((vector_size (VW * sizeof (double)), aligned (sizeof (double)), may_alias));
    };

    /** W lanes of doubles in vectors of VW, the machine's width: every
        operation is that of the scalar code in each lane, so every lane keeps
        its bits. */
    template <int W, int VW>
    struct Pack
    {
        static constexpr int C = W / VW;
        typename VectorOf<VW>::V v[C];

        using Unaligned = typename VectorOf<VW>::Unaligned;

        static ZORV_LANE_INLINE Pack load (const double* p) noexcept
        {
            Pack r;

            for (int c = 0; c < C; ++c)
                r.v[c] = *reinterpret_cast<const Unaligned*> (p + c * VW);

            return r;
        }

        ZORV_LANE_INLINE void store (double* p) const noexcept
        {
            for (int c = 0; c < C; ++c)
                *reinterpret_cast<Unaligned*> (p + c * VW) = v[c];
        }

        static ZORV_LANE_INLINE Pack splat (double x) noexcept
        {
            Pack r;

            for (int c = 0; c < C; ++c)
                for (int k = 0; k < VW; ++k)
                    r.v[c][k] = x;

            return r;
        }
    };

    /** Which lanes of a Pack a comparison holds for (all bits set). */
    template <int W, int VW>
    struct Mask
    {
        static constexpr int C = W / VW;
        typename VectorOf<VW>::M m[C];

        ZORV_LANE_INLINE bool any() const noexcept
        {
            bool result = false;

            for (int c = 0; c < C; ++c)
                for (int k = 0; k < VW; ++k)
                    result = result || m[c][k] != 0;

            return result;
        }

        ZORV_LANE_INLINE bool operator[] (int lane) const noexcept   { return m[lane / VW][lane % VW] != 0; }
    };

   #define ZORV_PACK_ARITHMETIC(op) \
    template <int W, int VW> ZORV_LANE_INLINE Pack<W, VW> operator op (Pack<W, VW> a, Pack<W, VW> b) noexcept \
    { Pack<W, VW> r; for (int c = 0; c < W / VW; ++c) r.v[c] = a.v[c] op b.v[c]; return r; } \
    template <int W, int VW> ZORV_LANE_INLINE Pack<W, VW> operator op (Pack<W, VW> a, double b) noexcept \
    { Pack<W, VW> r; for (int c = 0; c < W / VW; ++c) r.v[c] = a.v[c] op b; return r; } \
    template <int W, int VW> ZORV_LANE_INLINE Pack<W, VW> operator op (double a, Pack<W, VW> b) noexcept \
    { Pack<W, VW> r; for (int c = 0; c < W / VW; ++c) r.v[c] = a op b.v[c]; return r; }

   #define ZORV_PACK_COMPARISON(op) \
    template <int W, int VW> ZORV_LANE_INLINE Mask<W, VW> operator op (Pack<W, VW> a, Pack<W, VW> b) noexcept \
    { Mask<W, VW> r; for (int c = 0; c < W / VW; ++c) r.m[c] = a.v[c] op b.v[c]; return r; } \
    template <int W, int VW> ZORV_LANE_INLINE Mask<W, VW> operator op (Pack<W, VW> a, double b) noexcept \
    { Mask<W, VW> r; for (int c = 0; c < W / VW; ++c) r.m[c] = a.v[c] op b; return r; }

   #define ZORV_MASK_LOGIC(op) \
    template <int W, int VW> ZORV_LANE_INLINE Mask<W, VW> operator op (Mask<W, VW> a, Mask<W, VW> b) noexcept \
    { Mask<W, VW> r; for (int c = 0; c < W / VW; ++c) r.m[c] = a.m[c] op b.m[c]; return r; }

    ZORV_PACK_ARITHMETIC (+)
    ZORV_PACK_ARITHMETIC (-)
    ZORV_PACK_ARITHMETIC (*)
    ZORV_PACK_ARITHMETIC (/)
    ZORV_PACK_COMPARISON (<)
    ZORV_PACK_COMPARISON (>)
    ZORV_PACK_COMPARISON (!=)
    ZORV_MASK_LOGIC (&)
    ZORV_MASK_LOGIC (|)

   #undef ZORV_PACK_ARITHMETIC
   #undef ZORV_PACK_COMPARISON
   #undef ZORV_MASK_LOGIC

    template <int W, int VW>
    ZORV_LANE_INLINE Pack<W, VW> operator- (Pack<W, VW> a) noexcept
    {
        Pack<W, VW> r;

        for (int c = 0; c < W / VW; ++c)
            r.v[c] = -a.v[c];

        return r;
    }

    template <int W, int VW>
    ZORV_LANE_INLINE Mask<W, VW> operator~ (Mask<W, VW> a) noexcept
    {
        Mask<W, VW> r;

        for (int c = 0; c < W / VW; ++c)
            r.m[c] = ~a.m[c];

        return r;
    }

    /** mask ? a : b, lane by lane. */
    template <int W, int VW>
    ZORV_LANE_INLINE Pack<W, VW> select (Mask<W, VW> mask, Pack<W, VW> a, Pack<W, VW> b) noexcept
    {
        Pack<W, VW> r;

        for (int c = 0; c < W / VW; ++c)
            r.v[c] = mask.m[c] ? a.v[c] : b.v[c];

        return r;
    }

    template <int W, int VW>
    ZORV_LANE_INLINE Pack<W, VW> max (Pack<W, VW> a, Pack<W, VW> b) noexcept   { return select (a < b, b, a); }   // std::max (a, b)

    template <int W, int VW>
    ZORV_LANE_INLINE Pack<W, VW> min (Pack<W, VW> a, Pack<W, VW> b) noexcept   { return select (b < a, b, a); }   // std::min (a, b)

    /** std::abs: the sign bit cleared. */
    template <int W, int VW>
    ZORV_LANE_INLINE Pack<W, VW> abs (Pack<W, VW> a) noexcept
    {
        Mask<W, VW> bits;
        std::memcpy (bits.m, a.v, sizeof bits.m);

        for (int c = 0; c < W / VW; ++c)
            bits.m[c] &= 0x7fffffffffffffffll;

        std::memcpy (a.v, bits.m, sizeof a.v);
        return a;
    }

    /** Lanes whose two values have the same bits. */
    template <int W, int VW>
    ZORV_LANE_INLINE Mask<W, VW> sameBits (Pack<W, VW> a, Pack<W, VW> b) noexcept
    {
        Mask<W, VW> x, y, r;
        std::memcpy (x.m, a.v, sizeof x.m);
        std::memcpy (y.m, b.v, sizeof y.m);

        for (int c = 0; c < W / VW; ++c)
            r.m[c] = x.m[c] == y.m[c];

        return r;
    }

    /** The DC blockers of every lane over a run of interleaved samples. */
    template <int W, int VW>
    ZORV_LANE_INLINE void dcBlockLanes (OptoLanes<W>& s, double* sideL, double* sideR, int n) noexcept
    {
        using P = Pack<W, VW>;

        P xl = P::load (s.dcLeftX), yl = P::load (s.dcLeftY);
        P xr = P::load (s.dcRightX), yr = P::load (s.dcRightY);
        const P rl = P::load (s.dcLeftR), rr = P::load (s.dcRightR);

        for (int i = 0; i < n; ++i)
        {
            const P l = P::load (sideL + i * W);
            const P r = P::load (sideR + i * W);
            yl = l - xl + rl * yl;
            yr = r - xr + rr * yr;
            xl = l;
            xr = r;
            yl.store (sideL + i * W);
            yr.store (sideR + i * W);
        }

        xl.store (s.dcLeftX);
        yl.store (s.dcLeftY);
        xr.store (s.dcRightX);
        yr.store (s.dcRightY);
    }

    /** Reads a run of the group's sides into the lanes (sample i of lane k
        at i * W + k): eight lanes in the wide copies by a transpose in
        vector shuffles. */
    template <int W, int VW>
    ZORV_LANE_INLINE void readLanes (float* const* left, float* const* right, double* sideL, double* sideR, int n) noexcept
    {
        if constexpr (W == 8 && VW >= 4)
        {
            LaneTranspose::interleave8 (left, sideL, n);
            LaneTranspose::interleave8 (right, sideR, n);
            return;
        }

        for (int k = 0; k < W; ++k)
            for (int i = 0; i < n; ++i)
            {
                sideL[i * W + k] = left[k][i];
                sideR[i * W + k] = right[k][i];
            }
    }

    /** Writes the lanes of a run back to the group's own sides. */
    template <int W, int VW>
    ZORV_LANE_INLINE void writeLanes (const double* sideL, const double* sideR, float* const* left, float* const* right,
                                      int count, int n) noexcept
    {
        if constexpr (W == 8 && VW >= 4)
        {
            LaneTranspose::deinterleave8 (sideL, left, count, n);
            LaneTranspose::deinterleave8 (sideR, right, count, n);
            return;
        }

        for (int k = 0; k < count; ++k)
            for (int i = 0; i < n; ++i)
            {
                left[k][i] = (float) sideL[i * W + k];
                right[k][i] = (float) sideR[i * W + k];
            }
    }

    /** The lanes' knob smoothers over a run into `knob`; the lanes whose
        smoother had settled, which ride along unchanged (a settled step
        leaves a smoother where it is). */
    template <int W, int VW>
    ZORV_LANE_INLINE Mask<W, VW> smoothKnobLanes (OptoLanes<W>& s, double* knob, int n) noexcept
    {
        using P = Pack<W, VW>;

        const P knobStart = P::load (s.knob);
        const P knobTarget = P::load (s.knobTarget);
        const P knobCoeff = P::load (s.knobCoeff);
        const auto settled = sameBits (knobStart + (knobTarget - knobStart) * knobCoeff, knobStart);

        if (! (~settled).any())
        {
            for (int i = 0; i < n; ++i)
                knobStart.store (knob + i * W);
        }
        else
        {
            P value = knobStart;

            for (int i = 0; i < n; ++i)
            {
                value = value + (knobTarget - value) * knobCoeff;
                value.store (knob + i * W);
            }

            select (settled, knobStart, value).store (s.knob);
        }

        return settled;
    }

    /** Whether any lane idles somewhere in the run (its knob below 0.001):
        without one, the recursions leave out the selects of the idle step. */
    template <int W, int VW>
    ZORV_LANE_INLINE bool anyLaneIdles (const double* knob, int n) noexcept
    {
        using P = Pack<W, VW>;

        const P idleBelow = P::splat (0.001);
        Mask<W, VW> idleSeen {};

        for (int i = 0; i < n; ++i)
            idleSeen = idleSeen | (P::load (knob + i * W) < idleBelow);

        return idleSeen.any();
    }

    /** The peak detectors over the run into `level`, with the lanes that
        work somewhere in it and those whose threshold must follow the knob. */
    template <int W, int VW>
    ZORV_LANE_INLINE void detectLanes (OptoLanes<W>& s, const double* knob, const double* sideL, const double* sideR,
                                       double* level, int n, bool anyIdle, Mask<W, VW>& working,
                                       Mask<W, VW>& moves) noexcept
    {
        using P = Pack<W, VW>;
        using K = Mask<W, VW>;

        const P idleBelow = P::splat (0.001);
        const P decay = P::load (s.idleDecay);
        const P coeff = P::load (s.detectorCoeff);
        const P thresholdAmount = P::load (s.thresholdAmount);
        P detector = P::load (s.detector);

        const auto detect = [&] (auto mayIdle) ZORV_LANE_KERNEL
        {
            for (int i = 0; i < n; ++i)
            {
                const P a = P::load (knob + i * W);
                const P l = P::load (sideL + i * W);
                const P r = P::load (sideR + i * W);
                const P followed = detector + (max (abs (l), abs (r)) - detector) * coeff;

                if constexpr (decltype (mayIdle)::value)
                {
                    const K idle = a < idleBelow;
                    detector = select (idle, detector * decay, followed);
                    working = working | ~idle;
                    moves = moves | (~idle & (a != thresholdAmount));
                }
                else
                {
                    detector = followed;
                    moves = moves | (a != thresholdAmount);
                }

                detector.store (level + i * W);
            }

            if constexpr (! decltype (mayIdle)::value)
                working = ~K {};
        };

        if (anyIdle)
            detect (std::true_type());
        else
            detect (std::false_type());

        detector.store (s.detector);
    }

    /** A run in which every lane idles: the followers decay, and only the
        DC blockers touch the samples. */
    template <int W, int VW>
    ZORV_LANE_INLINE void runIdleLanes (OptoLanes<W>& s, double* sideL, double* sideR, int n) noexcept
    {
        using P = Pack<W, VW>;

        const P decay = P::load (s.idleDecay);
        P fast = P::load (s.fast), slow = P::load (s.slow), applied = P::load (s.applied);

        for (int i = 0; i < n; ++i)
        {
            fast = fast * decay;
            slow = slow * decay;
            applied = applied * decay;
        }

        fast.store (s.fast);
        slow.store (s.slow);
        applied.store (s.applied);
        dcBlockLanes<W, VW> (s, sideL, sideR, n);
    }

    /** The thresholds: one for a settled knob, one a sample (into
        `thresholds`) while it moves. True when a lane's threshold glides. */
    template <int W, int VW>
    ZORV_LANE_INLINE bool followThresholdLanes (OptoLanes<W>& s, const double* knob, double* thresholds, int n,
                                                Mask<W, VW> moves, Mask<W, VW> settled) noexcept
    {
        using P = Pack<W, VW>;

        const auto gliding = moves & ~settled;

        for (int k = 0; k < W; ++k)
            if (moves[k] && settled[k])
            {
                s.threshold[k] = FastMath::exp ((-6.0 - 32.0 * knob[k] + s.thresholdOffsetDb[k]) * decibelsToExponent);
                s.thresholdAmount[k] = knob[k];
            }

        const P threshold = P::load (s.threshold);
        const bool anyGliding = gliding.any();

        if (anyGliding)
        {
            const P offset = P::load (s.thresholdOffsetDb);

            for (int i = 0; i < n; ++i)
                ((-6.0 - 32.0 * P::load (knob + i * W) + offset) * decibelsToExponent).store (thresholds + i * W);

            FastMathBlock::exp (thresholds, thresholds, n * W);

            for (int i = 0; i < n; ++i)
                select (gliding, P::load (thresholds + i * W), threshold).store (thresholds + i * W);

            select (gliding, P::load (knob + (n - 1) * W), P::load (s.thresholdAmount)).store (s.thresholdAmount);
            select (gliding, P::load (thresholds + (n - 1) * W), threshold).store (s.threshold);
        }

        return anyGliding;
    }

    /** How far each detector stands over its threshold, in dB, in place of
        `level` (0 where it does not); the lanes that stand over somewhere.
        Without a gliding lane, a lane's threshold is the same for the whole
        run. */
    template <int W, int VW>
    ZORV_LANE_INLINE Mask<W, VW> overshootLanes (const OptoLanes<W>& s, const double* knob, const double* thresholds,
                                                 double* level, int n, bool anyGliding) noexcept
    {
        using P = Pack<W, VW>;
        using K = Mask<W, VW>;

        const P idleBelow = P::splat (0.001);
        const P threshold = P::load (s.threshold);
        const P one = P::splat (1.0);
        K overshoots {};

        if (anyGliding)
        {
            for (int i = 0; i < n; ++i)
            {
                const P lv = P::load (level + i * W);
                const P th = P::load (thresholds + i * W);
                const K above = ~(P::load (knob + i * W) < idleBelow) & (lv > th);
                select (above, lv / th + 1e-10, one).store (level + i * W);
                overshoots = overshoots | above;
            }
        }
        else
        {
            for (int i = 0; i < n; ++i)
            {
                const P lv = P::load (level + i * W);
                const K above = ~(P::load (knob + i * W) < idleBelow) & (lv > threshold);
                select (above, lv / threshold + 1e-10, one).store (level + i * W);
                overshoots = overshoots | above;
            }
        }

        if (overshoots.any())
            FastMathBlock::log10 (level, level, n * W);

        return overshoots;
    }

    /** The reduction followers over the run: the reduction applied into
        `reduction`, the make-up into `makeUpDb`, and the exponents of both
        gains into `gains` (the reduction's, then the make-up's). */
    template <int W, int VW>
    ZORV_LANE_INLINE void followReductionLanes (OptoLanes<W>& s, const double* knob, const double* level,
                                                double* reduction, double* makeUpDb, double* gains, int n,
                                                bool anyIdle, Mask<W, VW> overshoots) noexcept
    {
        using P = Pack<W, VW>;
        using K = Mask<W, VW>;

        const P idleBelow = P::splat (0.001);
        const P decay = P::load (s.idleDecay);
        const P fastAttack = P::load (s.fastAttack), fastRelease = P::load (s.fastRelease);
        const P slowAttack = P::load (s.slowAttack), slowRelease = P::load (s.slowRelease);
        const P ratioLimit = P::splat (20.0), reductionLimit = P::splat (-30.0), zero = P::splat (0.0);
        const P makeUpLimit = P::splat (12.0);
        P fast = P::load (s.fast), slow = P::load (s.slow), applied = P::load (s.applied);

        // A lane that never idles over the run always takes the working
        // step: without one, the selects of the idle step are left out.
        const auto follow = [&] (auto mayIdle) ZORV_LANE_KERNEL
        {
            for (int i = 0; i < n; ++i)
            {
                const P a = P::load (knob + i * W);
                const P lv = P::load (level + i * W);

                // lv is 0 (log10 of 1) where the detector is not over.
                const P overDb = 20.0 * lv;
                const P ratio = min (ratioLimit, (a + 1.0) * overDb * 0.15 + 2.0);
                const P overTargetDb = (1.0 - 1.0 / ratio) * overDb;
                const P targetDb = select (overshoots & (lv != 0.0), overTargetDb, zero);

                const P f = fast + (targetDb - fast) * select (targetDb > fast, fastAttack, fastRelease);
                const P sl = slow + (targetDb - slow) * select (targetDb > slow, slowAttack, slowRelease);
                const P goalDb = max (reductionLimit, -(0.7 * f + 0.3 * sl));
                const P ap = applied + (goalDb - applied) * select (goalDb < applied, fastAttack, fastRelease);

                if constexpr (decltype (mayIdle)::value)
                {
                    const K idle = a < idleBelow;
                    fast = select (idle, fast * decay, f);
                    slow = select (idle, slow * decay, sl);
                    applied = select (idle, applied * decay, ap);
                }
                else
                {
                    fast = f;
                    slow = sl;
                    applied = ap;
                }

                applied.store (reduction + i * W);

                const P makeUp = min (makeUpLimit, -0.5 * applied * a);
                makeUp.store (makeUpDb + i * W);
                (applied * decibelsToExponent).store (gains + i * W);
                (makeUp * decibelsToExponent).store (gains + (n + i) * W);
            }
        };

        if (anyIdle)
            follow (std::true_type());
        else
            follow (std::false_type());

        fast.store (s.fast);
        slow.store (s.slow);
        applied.store (s.applied);
    }

    /** The reduction's gain, the colour, the DC blockers and the make-up,
        sample by sample (every lane on when none idles in the run). */
    template <int W, int VW>
    ZORV_LANE_INLINE void applyReductionLanes (OptoLanes<W>& s, const double* knob, const double* reduction,
                                               const double* makeUpDb, const double* gains, double* sideL,
                                               double* sideR, int n, bool anyIdle) noexcept
    {
        using P = Pack<W, VW>;
        using K = Mask<W, VW>;

        const P idleBelow = P::splat (0.001);
        const P bias = P::load (s.colourBias);
        const P colourLimit = P::splat (0.08), rail = P::splat (colourRail);
        P xl = P::load (s.dcLeftX), yl = P::load (s.dcLeftY);
        P xr = P::load (s.dcRightX), yr = P::load (s.dcRightY);
        const P rl = P::load (s.dcLeftR), rr = P::load (s.dcRightR);

        const auto finish = [&] (auto mayIdle) ZORV_LANE_KERNEL
        {
            for (int i = 0; i < n; ++i)
            {
                const P a = P::load (knob + i * W);
                const P appliedDb = P::load (reduction + i * W);
                const K on = decltype (mayIdle)::value ? ~(a < idleBelow) : ~K {};
                P l = P::load (sideL + i * W);
                P r = P::load (sideR + i * W);

                const K reduced = on & (appliedDb != 0.0);
                l = select (reduced, l * P::load (gains + i * W), l);
                r = select (reduced, r * P::load (gains + i * W), r);

                const P kc = min (colourLimit, abs (appliedDb) * a * 0.002);
                const K coloured = on & (kc > 1e-6);

                l = select (coloured, l + kc * l * min (abs (l), rail) + bias * kc, l);
                r = select (coloured, r + kc * r * min (abs (r), rail) - 0.85 * bias * kc, r);

                yl = l - xl + rl * yl;
                yr = r - xr + rr * yr;
                xl = l;
                xr = r;

                const K madeUp = on & (P::load (makeUpDb + i * W) != 0.0);
                const P gain = P::load (gains + (n + i) * W);
                select (madeUp, yl * gain, yl).store (sideL + i * W);
                select (madeUp, yr * gain, yr).store (sideR + i * W);
            }
        };

        if (anyIdle)
            finish (std::true_type());
        else
            finish (std::false_type());

        xl.store (s.dcLeftX);
        yl.store (s.dcLeftY);
        xr.store (s.dcRightX);
        yr.store (s.dcRightY);
    }

    /*  One run of every lane: the passes of ChannelOptoCompressor::processRun,
        each sample's arithmetic unchanged, with the samples of the lanes
        interleaved (sample i of lane k at i * W + k) so that every recursion
        steps all its lanes at once in vectors of VW. Per-sample branches are
        selects; a lane whose work a pass does not need computes it and
        throws it away. */
    template <int W, int VW>
    ZORV_LANE_INLINE void runLanes (OptoLanes<W>& s, float* const* left, float* const* right, int count, int n) noexcept
    {
        using K = Mask<W, VW>;

        alignas (64) double sideL[groupRunLength * W];
        alignas (64) double sideR[groupRunLength * W];
        alignas (64) double knob[groupRunLength * W];
        alignas (64) double level[groupRunLength * W];      // the detector, then by how much it stands over the threshold
        alignas (64) double thresholds[groupRunLength * W];
        alignas (64) double reduction[groupRunLength * W];
        alignas (64) double makeUpDb[groupRunLength * W];
        alignas (64) double gains[2 * groupRunLength * W];  // the reduction's gains, then the make-up's

        readLanes<W, VW> (left, right, sideL, sideR, n);

        const K settled = smoothKnobLanes<W, VW> (s, knob, n);
        const bool anyIdle = anyLaneIdles<W, VW> (knob, n);

        K working {}, moves {};
        detectLanes<W, VW> (s, knob, sideL, sideR, level, n, anyIdle, working, moves);

        if (! working.any())
        {
            runIdleLanes<W, VW> (s, sideL, sideR, n);
            writeLanes<W, VW> (sideL, sideR, left, right, count, n);
            return;
        }

        const bool anyGliding = followThresholdLanes<W, VW> (s, knob, thresholds, n, moves, settled);
        const K overshoots = overshootLanes<W, VW> (s, knob, thresholds, level, n, anyGliding);
        followReductionLanes<W, VW> (s, knob, level, reduction, makeUpDb, gains, n, anyIdle, overshoots);
        FastMathBlock::exp (gains, gains, 2 * n * W);
        applyReductionLanes<W, VW> (s, knob, reduction, makeUpDb, gains, sideL, sideR, n, anyIdle);
        writeLanes<W, VW> (sideL, sideR, left, right, count, n);
    }

    template <int W, int VW>
    ZORV_LANE_INLINE void runBlockInLanes (OptoLanes<W>& s, float* const* left, float* const* right, int count, int numSamples) noexcept
    {
        for (int start = 0; start < numSamples; start += groupRunLength)
        {
            float* l[W];
            float* r[W];

            for (int k = 0; k < W; ++k)
            {
                l[k] = left[k] + start;
                r[k] = right[k] + start;
            }

            runLanes<W, VW> (s, l, r, count, std::min (groupRunLength, numSamples - start));
        }
    }

    /** `count` units (1..W) in W lanes over a block, their knob targets set. */
    template <int W>
    void runGroupInLanes (ChannelOptoCompressor* const* units, float* const* left, float* const* right,
                          int count, int numSamples) noexcept
    {
        OptoLanes<W> s;
        float* l[W];
        float* r[W];

        for (int k = 0; k < W; ++k)
        {
            const int u = k < count ? k : 0;
            s.load (k, *units[u]);
            l[k] = left[u];
            r[k] = right[u];
        }

        // Two-wide vectors on the baseline, four-wide in the AVX2 copy.
        LaneDispatch::run ([&] () ZORV_LANE_KERNEL { runBlockInLanes<W, 2> (s, l, r, count, numSamples); },
                           [&] () ZORV_LANE_KERNEL { runBlockInLanes<W, std::min (W, 4)> (s, l, r, count, numSamples); });

        for (int k = 0; k < count; ++k)
            s.store (k, *units[k]);
    }
}

void ChannelOptoCompressor::processGroup (ChannelOptoCompressor* const* units, float* const* left, float* const* right,
                                          const double* knobValues, int count, int numSamples) noexcept
{
    if (units == nullptr || left == nullptr || right == nullptr || knobValues == nullptr || numSamples <= 0)
        return;

    // More units than a group holds run as several groups.
    if (count > maxGroup)
    {
        processGroup (units, left, right, knobValues, maxGroup, numSamples);
        processGroup (units + maxGroup, left + maxGroup, right + maxGroup, knobValues + maxGroup, count - maxGroup, numSamples);
        return;
    }

    // Units without both sides are left alone, as process() leaves them.
    ChannelOptoCompressor* live[maxGroup];
    float* liveLeft[maxGroup];
    float* liveRight[maxGroup];
    double liveKnobs[maxGroup];
    int numLive = 0;

    for (int k = 0; k < count; ++k)
    {
        if (units[k] == nullptr || left[k] == nullptr || right[k] == nullptr)
            continue;

        live[numLive] = units[k];
        liveLeft[numLive] = left[k];
        liveRight[numLive] = right[k];
        liveKnobs[numLive] = knobValues[k];
        ++numLive;
    }

    if (numLive == 1)
        live[0]->process (liveLeft[0], liveRight[0], numSamples, liveKnobs[0]);

    if (numLive < 2)
        return;

    for (int k = 0; k < numLive; ++k)
        live[k]->amount.setTarget (std::isfinite (liveKnobs[k]) ? std::clamp (liveKnobs[k], 0.0, 1.0) : liveKnobs[k]);

    if (numLive == 2)
        runGroupInLanes<2> (live, liveLeft, liveRight, numLive, numSamples);
    else if (numLive <= 4)
        runGroupInLanes<4> (live, liveLeft, liveRight, numLive, numSamples);
    else
        runGroupInLanes<8> (live, liveLeft, liveRight, numLive, numSamples);
}

template <typename Sample>
void ChannelOptoCompressor::dcBlock (Sample* left, Sample* right, int n) noexcept
{
    DcBlocker l = dcLeft, r = dcRight;

    for (int i = 0; i < n; ++i)
    {
        left[i] = (Sample) l.processSample (left[i]);
        right[i] = (Sample) r.processSample (right[i]);
    }

    dcLeft = l;
    dcRight = r;
}
