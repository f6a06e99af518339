#include "PreampStage.h"
#include "FastMathBlock.h"
#include "FastMathLanes.h"
#include "LaneDispatch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
    /** Samples per pass: the controls, then the curves' tanh and exp over
        the whole pass in SIMD lanes, then the followers and the DC blocker. */
    constexpr int maxPassLength = 64;

    /** The per-sample controls of a pass. */
    struct PassControls
    {
        double drive[maxPassLength];       // g, 0..1
        double gain[maxPassLength];        // trim
        double crossfade[maxPassLength];   // the crossfade at the sample
        double dcShare[maxPassLength];     // share of the DC-blocked signal
        int fadingSamples = 0;             // the pass's first samples that crossfade
        bool steadyDrive = true;           // every sample has the first one's drive

        /** Sets steadyDrive from the first `m` drives. */
        void findSteadyDrive (int m) noexcept
        {
            int moves = 0;

            for (int i = 1; i < m; ++i)
                moves += drive[i] == drive[0] ? 0 : 1;

            steadyDrive = moves == 0;
        }
    };

    /** The parts of one curve that depend on the drive alone, per sample of a
        pass: Warm: A, Hot: u, Valve: m as the slope; Warm: tanh (A),
        Hot: tanh (min (4, u)), Valve: 1 - exp (-m) as the normaliser; the
        Warm follower's per-sample rate. */
    struct CurveShape
    {
        double slope[maxPassLength];
        double normaliser[maxPassLength];
        double memoryRate[maxPassLength];

        /** The slope is 1 + this times g: Warm 3, Hot 6, Valve 4. */
        static double slopePerDrive (int32_t mode) noexcept
        {
            return mode == PreampMode::Warm ? 3.0 : (mode == PreampMode::Hot ? 6.0 : 4.0);
        }

        /** What the arrays hold while every sample has one drive: the
            mode, drive and rate ratio they were worked out for, over the
            first `steadyLength` samples (0: not steady). */
        int32_t steadyMode = PreampMode::Clean;
        double steadyG = 0.0, steadyRatio = 0.0;
        int steadyLength = 0;

        /** Worked out for the first `m` samples: once when the drive is
            steady (not at all when the arrays already hold that drive's
            shape: the same arguments give the same bits), else over the
            pass in lanes. */
        ZORV_LANE_INLINE void update (int32_t mode, const double* g, bool steadyDrive, int m, double referenceRateRatio) noexcept
        {
            if (mode == PreampMode::Clean || m <= 0)
                return;

            if (steadyDrive && m <= steadyLength && mode == steadyMode
                && std::memcmp (&g[0], &steadyG, sizeof (double)) == 0
                && std::memcmp (&referenceRateRatio, &steadyRatio, sizeof (double)) == 0)
                return;

            steadyLength = 0;
            const int count = steadyDrive ? 1 : m;

            const double perDrive = slopePerDrive (mode);

            for (int i = 0; i < count; ++i)
                slope[i] = 1.0 + perDrive * g[i];

            if (mode == PreampMode::Warm)
            {
                FastMathBlock::tanh (slope, normaliser, count);

                for (int i = 0; i < count; ++i)
                    memoryRate[i] = (0.0005 + 0.001 * g[i]) * referenceRateRatio;
            }
            else if (mode == PreampMode::Hot)
            {
                for (int i = 0; i < count; ++i)
                    normaliser[i] = std::min (4.0, slope[i]);

                FastMathBlock::tanh (normaliser, normaliser, count);
            }
            else
            {
                for (int i = 0; i < count; ++i)
                    normaliser[i] = -slope[i];

                FastMathBlock::exp (normaliser, normaliser, count);

                for (int i = 0; i < count; ++i)
                    normaliser[i] = 1.0 - normaliser[i];
            }

            if (steadyDrive)
            {
                std::fill (slope + 1, slope + m, slope[0]);
                std::fill (normaliser + 1, normaliser + m, normaliser[0]);
                std::fill (memoryRate + 1, memoryRate + m, memoryRate[0]);
                steadyMode = mode;
                steadyG = g[0];
                steadyRatio = referenceRateRatio;
                steadyLength = m;
            }
        }
    };

    /** The curve of `mode` over the first `m` samples of x: Warm leaves
        tanh (A x) / tanh (A) for its follower to finish; the others give
        their output. */
    ZORV_LANE_INLINE void applyCurve (int32_t mode, const CurveShape& shape, const double* g, const double* x, double* y, int m) noexcept
    {
        switch (mode)
        {
            case PreampMode::Warm:
            case PreampMode::Hot:
            {
                for (int i = 0; i < m; ++i)
                    y[i] = shape.slope[i] * x[i];

                FastMathBlock::tanh (y, y, m);

                for (int i = 0; i < m; ++i)
                    y[i] = y[i] / shape.normaliser[i];

                if (mode == PreampMode::Hot)
                    for (int i = 0; i < m; ++i)
                        y[i] = std::clamp (y[i] + 0.1 * g[i] * y[i] * y[i] * y[i], -2.0, 2.0);

                break;
            }

            case PreampMode::Valve:
            {
                // 1 - exp (-v) above zero, tanh (1.2 v) below: each side of
                // zero in its own lanes.
                double rising[maxPassLength], falling[maxPassLength];
                bool anyRising = false, anyFalling = false;

                for (int i = 0; i < m; ++i)
                {
                    const double v = shape.slope[i] * x[i];
                    rising[i] = v >= 0.0 ? -v : 0.0;
                    falling[i] = v >= 0.0 ? 0.0 : 1.2 * v;
                    anyRising = anyRising || v >= 0.0;
                    anyFalling = anyFalling || ! (v >= 0.0);
                }

                if (anyRising)
                    FastMathBlock::exp (rising, rising, m);

                if (anyFalling)
                    FastMathBlock::tanh (falling, falling, m);

                for (int i = 0; i < m; ++i)
                {
                    const double v = shape.slope[i] * x[i];
                    const double e = (v >= 0.0 ? 1.0 - rising[i] : falling[i]) / shape.normaliser[i];
                    y[i] = e / (1.0 + 0.3 * g[i] * std::abs (e));
                }

                break;
            }

            default:
                std::copy (x, x + m, y);
                break;
        }
    }

    /** The Warm follower's step: the curve's output from tanh (A x) / tanh (A). */
    double warmStep (double f, double g, double memoryRate, double& warmMemory) noexcept
    {
        warmMemory += memoryRate * (f - warmMemory);
        return f + 0.15 * g * warmMemory;
    }

    bool sameBits (const void* a, const void* b, std::size_t size) noexcept
    {
        return std::memcmp (a, b, size) == 0;
    }

    /** 1 for the curves whose output is taken through the DC blocker. */
    double dcBlockedShare (int32_t mode) noexcept
    {
        return mode != PreampMode::Clean ? 1.0 : 0.0;
    }

    //==========================================================================
    // Several preamps side by side. Each side of each preamp is a lane; the
    // per-sample recursions (the drive and trim smoothers, the Warm follower
    // and the DC blocker) step every lane at once, so their chains overlap,
    // while the curves' tanh and exp still run per preamp over the samples of
    // a pass. Every lane does the arithmetic of processInPasses, operation for
    // operation, so each preamp ends with the bits it would have alone.

    constexpr int maxLanes = 2 * PreampStage::maxGroup;

    /** The lanes' states, one entry per lane. Lanes past the last side are
        padding: zero states that nothing reads back. */
    struct LaneStates
    {
        alignas (32) double driveCurrent[maxLanes] {}, driveTarget[maxLanes] {}, driveCoefficient[maxLanes] {};
        alignas (32) double trimCurrent[maxLanes] {}, trimTarget[maxLanes] {}, trimCoefficient[maxLanes] {};
        alignas (32) double shapedDrive[maxLanes] {};
        alignas (32) double memory[maxLanes] {}, rateRatio[maxLanes] {};
        alignas (32) int64_t warm[maxLanes] {};   // all ones in Warm mode
        alignas (32) double dcInput[maxLanes] {}, dcOutput[maxLanes] {}, dcPole[maxLanes] {}, dcShare[maxLanes] {};
    };

    /** Four lanes: GCC's vector types, whose operators work lane by lane
        with the scalar operations' rounding (no contraction: no FMA); a
        scalar operand stands for four copies of itself, a comparison gives
        all ones or zero per lane, and `mask ? a : b` selects per lane. On
        the baseline each is a pair of SSE2 vectors. The lane rows are read
        and written in place through the unaligned forms. */
    typedef double Doubles4 __attribute__ ((vector_size (32)));
    typedef int64_t Mask4 __attribute__ ((vector_size (32)));
    typedef float Floats4 __attribute__ ((vector_size (16)));
    typedef double Doubles4InPlace __attribute__ ((vector_size (32), aligned (8), may_alias));
    typedef int64_t Mask4InPlace __attribute__ ((vector_size (32), aligned (8), may_alias));

    #define ZORV_LANES_AT(p)  (*(Doubles4InPlace*) (p))
    #define ZORV_MASKS_AT(p)  (*(const Mask4InPlace*) (p))

    /** Rows of four lanes to columns of four samples and back:
        a b c d hold one lane each over four samples, or one sample each over
        four lanes. */
    ZORV_LANE_INLINE void transpose4 (Doubles4& a, Doubles4& b, Doubles4& c, Doubles4& d) noexcept
    {
        const Doubles4 ab0 = __builtin_shufflevector (a, b, 0, 4, 2, 6), ab1 = __builtin_shufflevector (a, b, 1, 5, 3, 7);
        const Doubles4 cd0 = __builtin_shufflevector (c, d, 0, 4, 2, 6), cd1 = __builtin_shufflevector (c, d, 1, 5, 3, 7);
        a = __builtin_shufflevector (ab0, cd0, 0, 1, 4, 5);
        b = __builtin_shufflevector (ab1, cd1, 0, 1, 4, 5);
        c = __builtin_shufflevector (ab0, cd0, 2, 3, 6, 7);
        d = __builtin_shufflevector (ab1, cd1, 2, 3, 6, 7);
    }

    /** A pass's values per lane are kept as columns, each lane's samples in
        a row of the array (`columnLength` apart), so that the curves read
        them as plain arrays; the lanes step through them four samples at a
        time, turned into rows of lanes and back in registers. Columns are
        filled to a whole number of quads. */
    constexpr int columnLength = maxPassLength;

    template <int V>
    ZORV_LANE_INLINE void loadQuad (Doubles4 (&rows)[4][V], const double* columns, int start) noexcept
    {
        for (int v = 0; v < V; ++v)
        {
            const double* lane = columns + 4 * v * columnLength + start;

            for (int r = 0; r < 4; ++r)
                rows[r][v] = ZORV_LANES_AT (lane + r * columnLength);

            transpose4 (rows[0][v], rows[1][v], rows[2][v], rows[3][v]);
        }
    }

    template <int V>
    ZORV_LANE_INLINE void storeQuad (Doubles4 (&rows)[4][V], double* columns, int start) noexcept
    {
        for (int v = 0; v < V; ++v)
        {
            transpose4 (rows[0][v], rows[1][v], rows[2][v], rows[3][v]);
            double* lane = columns + 4 * v * columnLength + start;

            for (int r = 0; r < 4; ++r)
                ZORV_LANES_AT (lane + r * columnLength) = rows[r][v];
        }
    }

    /** Runs `step (rows[r], r + start)` for the r < n samples of a quad
        starting at `start`: with a constant count for a whole quad, so the
        rows stay in registers. Rows past n are set to 0. */
    template <int V, typename Step>
    ZORV_LANE_INLINE void forQuad (Doubles4 (&rows)[4][V], int start, int n, Step&& step) noexcept
    {
        if (n == 4)
        {
            for (int r = 0; r < 4; ++r)
                step (rows[r], start + r);
        }
        else
        {
            for (int r = 0; r < n; ++r)
                step (rows[r], start + r);

            for (int r = n; r < 4; ++r)
                for (int v = 0; v < V; ++v)
                    rows[r][v] = Doubles4 {};
        }
    }

    /** Each lane's drive (g, 0..1) and trim gain over a pass, as columns;
        `moved` gets all ones for a lane whose drive moved after the pass's
        first sample. */
    template <int V>
    ZORV_LANE_INLINE void stepControls (LaneStates& s, double* drive, double* gain, int64_t* moved, int m) noexcept
    {
        Doubles4 driveNow[V], driveTo[V], driveK[V], trimNow[V], trimTo[V], trimK[V], shaped[V], first[V];
        Mask4 movedMask[V];

        for (int v = 0; v < V; ++v)
        {
            driveNow[v] = ZORV_LANES_AT (s.driveCurrent + 4 * v);
            driveTo[v] = ZORV_LANES_AT (s.driveTarget + 4 * v);
            driveK[v] = ZORV_LANES_AT (s.driveCoefficient + 4 * v);
            trimNow[v] = ZORV_LANES_AT (s.trimCurrent + 4 * v);
            trimTo[v] = ZORV_LANES_AT (s.trimTarget + 4 * v);
            trimK[v] = ZORV_LANES_AT (s.trimCoefficient + 4 * v);
            shaped[v] = ZORV_LANES_AT (s.shapedDrive + 4 * v);
            first[v] = shaped[v];
            movedMask[v] = Mask4 {};
        }

        for (int start = 0; start < m; start += 4)
        {
            Doubles4 driveRows[4][V], gainRows[4][V];

            forQuad<V> (driveRows, start, std::min (4, m - start), [&] (Doubles4 (&row)[V], int i)
            {
                for (int v = 0; v < V; ++v)
                {
                    // OnePoleSmoother::getNextValue(); the curves keep the drive
                    // of the last sample where it moved (a -0 after a +0 is no move).
                    driveNow[v] = driveNow[v] + (driveTo[v] - driveNow[v]) * driveK[v];
                    const Doubles4 g = driveNow[v] / 100.0;
                    shaped[v] = g != shaped[v] ? g : shaped[v];
                    row[v] = shaped[v];

                    // A NaN drive counts as moving at once: the curves then
                    // work it out per sample, to the same bits.
                    first[v] = i == 0 ? shaped[v] : first[v];
                    movedMask[v] |= shaped[v] != first[v];

                    trimNow[v] = trimNow[v] + (trimTo[v] - trimNow[v]) * trimK[v];
                    gainRows[i - start][v] = trimNow[v];
                }
            });

            for (int r = std::min (4, m - start); r < 4; ++r)
                for (int v = 0; v < V; ++v)
                    gainRows[r][v] = Doubles4 {};

            storeQuad<V> (driveRows, drive, start);
            storeQuad<V> (gainRows, gain, start);
        }

        for (int v = 0; v < V; ++v)
        {
            ZORV_LANES_AT (s.driveCurrent + 4 * v) = driveNow[v];
            ZORV_LANES_AT (s.trimCurrent + 4 * v) = trimNow[v];
            ZORV_LANES_AT (s.shapedDrive + 4 * v) = shaped[v];
            *(Mask4InPlace*) (moved + 4 * v) = movedMask[v];
        }
    }

    /** The Warm follower and the DC blocker of every lane over a pass, from
        the columns of the curves' outputs `y` and the drive; `good` is 0
        where the input sample was not finite (silence out, states
        untouched), else 1. `out` gets each sample's float as a double, 0
        where it would not be finite. */
    template <int V>
    ZORV_LANE_INLINE void stepFollowers (LaneStates& s, const double* y, const double* drive, const double* good,
                                         double* out, int m) noexcept
    {
        constexpr double largestFloat = (double) std::numeric_limits<float>::max();
        Doubles4 memory[V], dcInput[V], dcOutput[V], ratio[V], pole[V], share[V];
        Mask4 warm[V];

        for (int v = 0; v < V; ++v)
        {
            memory[v] = ZORV_LANES_AT (s.memory + 4 * v);
            dcInput[v] = ZORV_LANES_AT (s.dcInput + 4 * v);
            dcOutput[v] = ZORV_LANES_AT (s.dcOutput + 4 * v);
            ratio[v] = ZORV_LANES_AT (s.rateRatio + 4 * v);
            pole[v] = ZORV_LANES_AT (s.dcPole + 4 * v);
            share[v] = ZORV_LANES_AT (s.dcShare + 4 * v);
            warm[v] = ZORV_MASKS_AT (s.warm + 4 * v);
        }

        for (int start = 0; start < m; start += 4)
        {
            Doubles4 yRows[4][V], driveRows[4][V], goodRows[4][V], outRows[4][V];
            loadQuad<V> (yRows, y, start);
            loadQuad<V> (driveRows, drive, start);
            loadQuad<V> (goodRows, good, start);

            forQuad<V> (outRows, start, std::min (4, m - start), [&] (Doubles4 (&row)[V], int i)
            {
                const int r = i - start;

                for (int v = 0; v < V; ++v)
                {
                    const Doubles4 f = yRows[r][v];
                    const Doubles4 g = driveRows[r][v];
                    const Mask4 finite = goodRows[r][v] != 0.0;

                    // warmStep()
                    const Doubles4 rate = (0.0005 + 0.001 * g) * ratio[v];
                    const Doubles4 stepped = memory[v] + rate * (f - memory[v]);
                    const Doubles4 x = warm[v] ? f + 0.15 * g * stepped : f;
                    memory[v] = (finite & warm[v]) ? stepped : memory[v];

                    // DcBlocker::processSample()
                    const Doubles4 d = x - dcInput[v] + pole[v] * dcOutput[v];
                    dcInput[v] = finite ? x : dcInput[v];
                    dcOutput[v] = finite ? d : dcOutput[v];

                    const Doubles4 result = __builtin_convertvector (__builtin_convertvector (x + share[v] * (d - x), Floats4), Doubles4);
                    const Mask4 keep = finite & (result <= largestFloat) & (result >= -largestFloat);
                    row[v] = keep ? result : Doubles4 {};
                }
            });

            storeQuad<V> (outRows, out, start);
        }

        for (int v = 0; v < V; ++v)
        {
            ZORV_LANES_AT (s.memory + 4 * v) = memory[v];
            ZORV_LANES_AT (s.dcInput + 4 * v) = dcInput[v];
            ZORV_LANES_AT (s.dcOutput + 4 * v) = dcOutput[v];
        }
    }

    #undef ZORV_LANES_AT
    #undef ZORV_MASKS_AT

    /** The preamps of one processGroup() call that run in the lanes. */
    struct GroupRun
    {
        struct Unit
        {
            PreampStage* stage = nullptr;
            juce::AudioBuffer<float>* buffer = nullptr;
            float* const* channels = nullptr;
            int sides = 1;            // sides run: 1 for twin sides
            bool twinSides = false;
            int firstLane = 0;
        };

        Unit unit[PreampStage::maxGroup];
        int units = 0, lanes = 0, numSamples = 0;

        void add (PreampStage& stage, juce::AudioBuffer<float>& buffer, int sides, bool twinSides) noexcept
        {
            unit[units++] = { &stage, &buffer, buffer.getArrayOfWritePointers(), sides, twinSides, lanes };
            lanes += sides;
            numSamples = buffer.getNumSamples();
        }

        void process() noexcept;

        /** The pass loop over 4 V lanes, compiled for AVX2 (the curves'
            elementwise loops included). */
        template <int V>
        ZORV_LANE_INLINE void processLanes() noexcept
        {
            constexpr int W = 4 * V;
            LaneStates s;

            for (int u = 0; u < units; ++u)
            {
                const auto& stage = *unit[u].stage;

                for (int side = 0; side < unit[u].sides; ++side)
                {
                    const int k = unit[u].firstLane + side;
                    s.driveCurrent[k] = stage.drive.current;
                    s.driveTarget[k] = stage.drive.target;
                    s.driveCoefficient[k] = stage.drive.coefficient;
                    s.trimCurrent[k] = stage.trim.current;
                    s.trimTarget[k] = stage.trim.target;
                    s.trimCoefficient[k] = stage.trim.coefficient;
                    s.shapedDrive[k] = -1.0;
                    s.memory[k] = stage.warmMemory[side];
                    s.rateRatio[k] = stage.referenceRateRatio;
                    s.warm[k] = stage.mode == PreampMode::Warm ? -1 : 0;
                    s.dcInput[k] = stage.dc[side].x1;
                    s.dcOutput[k] = stage.dc[side].y1;
                    s.dcPole[k] = stage.dc[side].R;

                    // With no crossfade the share holds for the block.
                    const double share = dcBlockedShare (stage.mode), previousShare = dcBlockedShare (stage.previousMode);
                    s.dcShare[k] = previousShare + (share - previousShare) * stage.crossfade;
                }
            }

            // Columns of the pass per lane; the padding lanes' curves and
            // flags stay 0 throughout.
            double drive[W * columnLength], gain[W * columnLength];
            double y[W * columnLength], good[W * columnLength];
            double* const out = gain;   // the gains are spent once the curves have run
            int64_t moved[W];

            std::fill (y + lanes * columnLength, y + W * columnLength, 0.0);
            std::fill (good + lanes * columnLength, good + W * columnLength, 0.0);

            CurveShape shapes[PreampStage::maxGroup];   // each preamp's, kept from pass to pass
            double x[maxPassLength];

            for (int start = 0; start < numSamples; start += maxPassLength)
            {
                const int m = std::min (maxPassLength, numSamples - start);
                const int quads = (m + 3) & ~3;
                stepControls<V> (s, drive, gain, moved, m);

                for (int u = 0; u < units; ++u)
                {
                    const auto& stage = *unit[u].stage;
                    const int first = unit[u].firstLane;
                    const double* g = drive + first * columnLength;

                    auto& shape = shapes[u];
                    shape.update (stage.mode, g, moved[first] == 0, m, stage.referenceRateRatio);

                    for (int side = 0; side < unit[u].sides; ++side)
                    {
                        const int k = first + side;
                        const float* samples = unit[u].channels[side] + start;
                        const double* trim = gain + k * columnLength;
                        double* finite = good + k * columnLength;

                        for (int i = 0; i < m; ++i)
                        {
                            const bool isFinite = std::abs (samples[i]) <= std::numeric_limits<float>::max();
                            finite[i] = isFinite ? 1.0 : 0.0;
                            x[i] = isFinite ? (double) samples[i] * trim[i] : 0.0;
                        }

                        double* curve = y + k * columnLength;
                        applyCurve (stage.mode, shape, g, x, curve, m);
                        std::fill (curve + m, curve + quads, 0.0);
                        std::fill (finite + m, finite + quads, 0.0);
                    }
                }

                stepFollowers<V> (s, y, drive, good, out, m);

                for (int u = 0; u < units; ++u)
                {
                    for (int side = 0; side < unit[u].sides; ++side)
                    {
                        const double* result = out + (unit[u].firstLane + side) * columnLength;
                        float* samples = unit[u].channels[side] + start;

                        for (int i = 0; i < m; ++i)
                            samples[i] = (float) result[i];
                    }
                }
            }

            for (int u = 0; u < units; ++u)
            {
                auto& stage = *unit[u].stage;
                const int first = unit[u].firstLane;
                stage.drive.current = s.driveCurrent[first];
                stage.trim.current = s.trimCurrent[first];

                for (int side = 0; side < unit[u].sides; ++side)
                {
                    stage.warmMemory[side] = s.memory[first + side];
                    stage.dc[side].x1 = s.dcInput[first + side];
                    stage.dc[side].y1 = s.dcOutput[first + side];
                }
            }
        }
    };

    /** Four doubles wide the lanes pay; on the baseline's two-wide vectors
        they would cost more than the preamps alone, which run there instead
        (see processGroup()). */
    void GroupRun::process() noexcept
    {
        if (lanes <= 4)       LaneDispatch::runWide ([this] () ZORV_LANE_KERNEL { processLanes<1>(); });
        else if (lanes <= 8)  LaneDispatch::runWide ([this] () ZORV_LANE_KERNEL { processLanes<2>(); });
        else                  LaneDispatch::runWide ([this] () ZORV_LANE_KERNEL { processLanes<4>(); });
    }
}

void PreampStage::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    referenceRateRatio = 44100.0 / newSampleRate;
    drive.coefficient = onePoleCoefficient (newSampleRate, 0.02);
    trim.coefficient = onePoleCoefficient (newSampleRate, 0.01);

    for (auto& blocker : dc)
        blocker.prepare (newSampleRate);

    warmMemory[0] = warmMemory[1] = 0.0;
    crossfade = 1.0;
    previousMode = mode;
    crossfadeStep = 1.0 / (0.05 * newSampleRate);
}

void PreampStage::reset() noexcept
{
    warmMemory[0] = warmMemory[1] = 0.0;

    for (auto& blocker : dc)
        blocker.x1 = blocker.y1 = 0.0;

    crossfade = 1.0;
    previousMode = mode;
}

void PreampStage::setTrimDb (double trimDb) noexcept
{
    const auto limited = juce::jlimit (-18.0f, 18.0f, (float) trimDb);
    trim.setTarget ((double) std::exp (limited * 0.115129255f));
}

bool PreampStage::sidesAreTwins (float* const* channels, int numChannels, int numSamples) const noexcept
{
    return numChannels == 2
        && sameBits (&warmMemory[0], &warmMemory[1], sizeof (double))
        && sameBits (&dc[0], &dc[1], sizeof (DcBlocker))
        && sameBits (channels[0], channels[1], sizeof (float) * (std::size_t) numSamples);
}

void PreampStage::copyFirstSide (float* const* channels, int numSamples) noexcept
{
    std::memcpy (channels[1], channels[0], sizeof (float) * (std::size_t) numSamples);
    warmMemory[1] = warmMemory[0];
    dc[1] = dc[0];
}

void PreampStage::process (juce::AudioBuffer<float>& buffer) noexcept
{
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    if (numChannels <= 0 || numSamples <= 0)
        return;

    float* const* channels = buffer.getArrayOfWritePointers();

    // A single channel reaches the preamp as the same samples on both sides.
    const bool twinSides = sidesAreTwins (channels, numChannels, numSamples);
    const int sidesToRun = twinSides ? 1 : numChannels;

    const double dcShare = dcBlockedShare (mode);
    const double previousDcShare = dcBlockedShare (previousMode);

    if (mode == PreampMode::Clean && ! (crossfade < 1.0) && sidesToRun <= 2)
        processSettledClean (channels, sidesToRun, numSamples, previousDcShare + (dcShare - previousDcShare) * crossfade);
    else
        processInPasses (channels, numChannels, sidesToRun, numSamples, dcShare, previousDcShare);

    if (twinSides)
        copyFirstSide (channels, numSamples);
}

void PreampStage::processGroup (PreampStage* const* stages, juce::AudioBuffer<float>* const* buffers, int count) noexcept
{
    if (! LaneDispatch::wideLanesInUse())
    {
        for (int k = 0; k < count; ++k)
            stages[k]->process (*buffers[k]);

        return;
    }

    GroupRun run;

    for (int k = 0; k < count; ++k)
    {
        auto& stage = *stages[k];
        auto& buffer = *buffers[k];
        const int numChannels = buffer.getNumChannels();
        const int numSamples = buffer.getNumSamples();

        if (numChannels <= 0 || numSamples <= 0)
            continue;

        // The lanes take one or two sides with no crossfade, all of one
        // length (the block's); any other preamp runs alone.
        if (numChannels > 2 || stage.crossfade < 1.0 || run.units == maxGroup
            || (run.units > 0 && numSamples != run.numSamples))
        {
            stage.process (buffer);
            continue;
        }

        float* const* channels = buffer.getArrayOfWritePointers();
        const bool twinSides = stage.sidesAreTwins (channels, numChannels, numSamples);
        run.add (stage, buffer, twinSides ? 1 : numChannels, twinSides);
    }

    if (run.units == 1)
    {
        // One preamp gains nothing from the lanes.
        run.unit[0].stage->process (*run.unit[0].buffer);
        return;
    }

    if (run.units == 0)
        return;

    run.process();

    for (int u = 0; u < run.units; ++u)
        if (run.unit[u].twinSides)
            run.unit[u].stage->copyFirstSide (run.unit[u].channels, run.numSamples);
}

void PreampStage::processSettledClean (float* const* channels, int sidesToRun, int numSamples, double dcShare) noexcept
{
    // No curve reads the drive: its smoother only steps on. The trim, the
    // DC blocker (kept running for the next colour mode) and the output
    // share one loop, so their chains overlap; the blockers are held in
    // locals so that their chains stay in registers.
    DcBlocker blockers[2] { dc[0], dc[1] };

    for (int i = 0; i < numSamples; ++i)
    {
        drive.getNextValue();
        const double gain = trim.getNextValue();

        for (int side = 0; side < sidesToRun; ++side)
        {
            float& sample = channels[side][i];

            if (! std::isfinite (sample))
            {
                sample = 0.0f;
                continue;
            }

            const double y = (double) sample * gain;
            const double d = blockers[side].processSample (y);
            const auto out = (float) (y + dcShare * (d - y));
            sample = std::isfinite (out) ? out : 0.0f;
        }
    }

    for (int side = 0; side < sidesToRun; ++side)
        dc[side] = blockers[side];
}

void PreampStage::processInPasses (float* const* channels, int numChannels, int sidesToRun, int numSamples,
                                   double dcShare, double previousDcShare) noexcept
{
    // Channels beyond the second share the second side's state sample by
    // sample: one sample per pass keeps them in that order.
    const int passLength = numChannels > 2 ? 1 : maxPassLength;

    PassControls controls;
    CurveShape current, previous;
    double shapedDrive = -1.0;
    double x[maxPassLength], y[maxPassLength], yPrevious[maxPassLength];
    bool finite[maxPassLength];

    for (int start = 0; start < numSamples; start += passLength)
    {
        const int m = std::min (passLength, numSamples - start);

        // The smoothers and the crossfade step on every sample; the previous
        // curve is read only while a crossfade runs, which is always the
        // first samples of a pass (a crossfade only starts between blocks).
        controls.fadingSamples = 0;
        OnePoleSmoother driveSmoother = drive, trimSmoother = trim;   // in registers for the loop
        double fade = crossfade;

        for (int i = 0; i < m; ++i)
        {
            // The curves keep the drive of the last sample where it moved:
            // a -0 after a +0 is no move.
            const double g = driveSmoother.getNextValue() / 100.0;

            if (g != shapedDrive)
                shapedDrive = g;

            controls.drive[i] = shapedDrive;
            controls.gain[i] = trimSmoother.getNextValue();
            controls.crossfade[i] = fade;
            controls.dcShare[i] = previousDcShare + (dcShare - previousDcShare) * fade;

            if (fade < 1.0)
            {
                controls.fadingSamples = i + 1;
                fade = std::min (1.0, fade + crossfadeStep);
            }
        }

        drive = driveSmoother;
        trim = trimSmoother;
        crossfade = fade;

        controls.findSteadyDrive (m);

        const int fading = controls.fadingSamples;
        current.update (mode, controls.drive, controls.steadyDrive, m, referenceRateRatio);
        previous.update (previousMode, controls.drive, controls.steadyDrive, fading, referenceRateRatio);

        for (int j = 0; j < sidesToRun; ++j)
        {
            const int side = std::min (j, 1);
            float* samples = channels[j] + start;

            // A non-finite sample leaves silence and keeps the followers and
            // the DC blocker clean, so the channel comes back with the next
            // good sample.
            for (int i = 0; i < m; ++i)
            {
                finite[i] = std::isfinite (samples[i]);
                x[i] = finite[i] ? (double) samples[i] * controls.gain[i] : 0.0;
            }

            applyCurve (mode, current, controls.drive, x, y, m);
            applyCurve (previousMode, previous, controls.drive, x, yPrevious, fading);

            // Held in locals for the loop, so the followers' chains stay in
            // registers rather than going through memory on every sample.
            double memory = warmMemory[side];
            DcBlocker blocker = dc[side];

            for (int i = 0; i < m; ++i)
            {
                if (! finite[i])
                {
                    samples[i] = 0.0f;
                    continue;
                }

                double out = mode == PreampMode::Warm ? warmStep (y[i], controls.drive[i], current.memoryRate[i], memory) : y[i];

                if (i < fading)
                {
                    const double cf = controls.crossfade[i];
                    const double yp = previousMode == PreampMode::Warm
                                        ? warmStep (yPrevious[i], controls.drive[i], previous.memoryRate[i], memory)
                                        : yPrevious[i];
                    out = (1.0 - cf) * yp + cf * out;
                }

                const double d = blocker.processSample (out);
                const auto result = (float) (out + controls.dcShare[i] * (d - out));
                samples[i] = std::isfinite (result) ? result : 0.0f;
            }

            warmMemory[side] = memory;
            dc[side] = blocker;
        }
    }
}
