#include "VcaCompressor.h"
#include "CompressorFilters.h"
#include "FastMath.h"
#include "FastMathBlock.h"
#include "WorkBuffer.h"
#include "FastMathLanes.h"
#include "LaneDispatch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace
{
    constexpr double ratioSteps[] { 2.0, 4.0, 10.0, 20.0 };
    constexpr double attackStepsMs[] { 0.1, 0.3, 1.0, 3.0, 10.0, 30.0 };
    constexpr double releaseStepsSeconds[] { 0.1, 0.3, 0.6, 1.2 };   // index 4 is Auto
    constexpr double sideChainStepsHz[] { 60.0, 60.0, 90.0, 150.0, 300.0 }; // Off still runs the filters at 60 Hz

    constexpr double sideChainQ = 0.707;                 // damping 1 / 0.707
    constexpr double decibelsToGain = 0.11512925464970229; // ln 10 / 20
    constexpr double silentKeyDb = -400.0;

    /** Samples worked through together: the logarithms, exponentials and
        tanh of a run this long are taken in SIMD lanes between the
        recursions. */
    constexpr int runLength = 128;

    // Stereo sides: the right side's colour bias and slow bias are skewed
    // against the left so the two halves of the bus never match exactly.
    constexpr double sideBiasSign[] { 1.0, -0.85 };
    constexpr double sideBiasWeight[] { 1.0, -0.7 };

    /** What the meter reads for a block whose deepest gain change was
        `deepestReductionDb`: switched out of the path, the compressor
        reduces nothing the listener hears, so its meter rests at 0 dB while
        its detector keeps running. */
    float meteredReductionDb (const VcaCompressor& compressor, double deepestReductionDb) noexcept
    {
        return compressor.bypassed ? 0.0f : (float) deepestReductionDb;
    }

    /** The static curve's slope above the knee for a ratio. */
    double curveSlope (double ratio) noexcept
    {
        return 1.0 / ratio - 1.0;
    }

    /** Static curve with a 6 dB soft knee: gain change in dB (<= 0) for a
        detector `overDb` above the threshold. */
    inline double staticGainChangeDb (double overDb, double slope) noexcept
    {
        if (overDb <= -3.0)
            return 0.0;

        if (overDb < 3.0)
            return slope * (overDb + 3.0) * (overDb + 3.0) / 12.0;

        return overDb * slope;
    }

    double coefficientFor (double seconds, double rate) noexcept
    {
        return seconds <= 0.0 ? 1.0 : 1.0 - std::exp (-1.0 / (seconds * rate));
    }
}

void VcaCompressor::prepare (double newSampleRate, int maxBlock)
{
    prepareWorkBuffer (dryCopy, 2, juce::jmax (1, maxBlock));

    sampleRate = newSampleRate;
    referenceRateRatio = 44100.0 / newSampleRate;

    CompressorFilters::prepare (sideChainHpf, dc, newSampleRate);

    thresholdDb.coefficient = onePoleCoefficient (newSampleRate, 0.03);
    makeupDb.coefficient = onePoleCoefficient (newSampleRate, 0.02);
    mix.coefficient = onePoleCoefficient (newSampleRate, 0.02);
    thresholdDb.current = thresholdDb.target;
    makeupDb.current = makeupDb.target;
    mix.current = mix.target;

    detectorDb = 0.0;
    releaseBlend = 0.0;
    previousReductionDb = 0.0;
    slowBias[0] = slowBias[1] = 0.0;
    gainReductionDb = 0.0f;

    updateTimeConstants();

    wet.coefficient = onePoleCoefficient (newSampleRate, 0.01);
    wet.current = wet.target = bypassed ? 0.0 : 1.0;
}

void VcaCompressor::applyUnitCharacter (const BusCharacter& t) noexcept
{
    timeScale = (t.t0 - 1.0) * 0.5 + 1.0;
    thresholdOffsetDb = 0.3 * t.t4;
    colourBias = t.t5;
    updateTimeConstants();
}

void VcaCompressor::setParameters (double newThresholdDb, int ratioIndex, int attackIndex, int releaseIndex,
                                   double newMakeupDb, double mixPercent, int newSideChainHpfIndex) noexcept
{
    thresholdDb.setTarget (newThresholdDb + thresholdOffsetDb);
    makeupDb.setTarget (newMakeupDb);
    mix.setTarget (mixPercent * 0.01);

    ratio = ratioSteps[juce::jlimit (0, 3, ratioIndex)];
    attackMs = timeScale * attackStepsMs[juce::jlimit (0, 5, attackIndex)];

    const auto release = juce::jlimit (0, 4, releaseIndex);
    autoRelease = release == 4;

    if (! autoRelease)
        releaseSeconds = timeScale * releaseStepsSeconds[release];

    sideChainHpfIndex = juce::jlimit (0, 4, newSideChainHpfIndex);
    updateTimeConstants();
}

void VcaCompressor::updateTimeConstants() noexcept
{
    if (! (sampleRate > 0.0))
        return;

    attackCoeff = coefficientFor (attackMs * 0.001, sampleRate);

    if (! autoRelease)
        releaseCoeff = coefficientFor (releaseSeconds, sampleRate);

    autoFastCoeff = onePoleCoefficient (sampleRate, 0.05 * timeScale);
    autoSlowCoeff = onePoleCoefficient (sampleRate, 0.6 * timeScale);
    blendRiseCoeff = onePoleCoefficient (sampleRate, 0.4);
    blendFallCoeff = onePoleCoefficient (sampleRate, 0.01);
}

void VcaCompressor::setBypassed (bool shouldBeBypassed) noexcept
{
    bypassed = shouldBeBypassed;
    wet.setTarget (shouldBeBypassed ? 0.0 : 1.0);
}

void VcaCompressor::reset() noexcept
{
    detectorDb = 0.0;
    previousReductionDb = 0.0;
    gainReductionDb = 0.0f;
}

void VcaCompressor::clearState() noexcept
{
    reset();
    releaseBlend = 0.0;
    slowBias[0] = slowBias[1] = 0.0;

    CompressorFilters::clear (sideChainHpf, dc);
}

void VcaCompressor::process (juce::AudioBuffer<float>& buffer) noexcept
{
    const int channels = juce::jmin (2, buffer.getNumChannels());
    const int numSamples = buffer.getNumSamples();
    const int pieceCapacity = dryCopy.getNumChannels() >= 2 ? dryCopy.getNumSamples() : 0;

    if (channels < 1 || numSamples < 1 || pieceCapacity < 1)
    {
        gainReductionDb = 0.0f;
        return;
    }

    designSideChain();

    auto* left = buffer.getWritePointer (0);
    auto* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;
    double deepestReductionDb = 0.0;

    for (int start = 0; start < numSamples; start += pieceCapacity)
    {
        const int count = juce::jmin (pieceCapacity, numSamples - start);
        processPiece (left + start, right != nullptr ? right + start : nullptr, count, deepestReductionDb);
    }

    gainReductionDb = meteredReductionDb (*this, deepestReductionDb);
}

void VcaCompressor::designSideChain() noexcept
{
    // The side-chain filters are redesigned once per block; the frequency
    // only changes with the stepped control.
    for (auto& filter : sideChainHpf)
        filter.design (SvfType::HighPass, sideChainStepsHz[juce::jmax (1, sideChainHpfIndex)], sideChainQ, 0.0);
}

void VcaCompressor::processPiece (float* left, float* right, int numSamples, double& deepestReductionDb) noexcept
{
    const int channels = right != nullptr ? 2 : 1;
    float* io[2] { left, right };

    for (int ch = 0; ch < channels; ++ch)
        dryCopy.copyFrom (ch, 0, io[ch], numSamples);

    // The make-up gain is worked out again only when its smoothed control
    // moves (NaN: not yet worked out).
    double shapedMakeup = std::numeric_limits<double>::quiet_NaN();
    double makeupGain = 1.0;

    for (int start = 0; start < numSamples; start += runLength)
    {
        const int n = juce::jmin (runLength, numSamples - start);
        float* runIo[2] { left + start, right != nullptr ? right + start : nullptr };
        const float* dry[2] { dryCopy.getReadPointer (0, start), dryCopy.getReadPointer (1, start) };
        processRun (runIo, dry, channels, n, shapedMakeup, makeupGain, deepestReductionDb);
    }
}

ZORV_FAST_MATH_INLINE void VcaCompressor::measureKeyDb (const float* const* io, int channels, int n, double* keyDb, double* levels) noexcept
{
    // The filters always run, so switching the side-chain high-pass in
    // finds them settled.
    {
        const bool keyOnFilteredSignal = sideChainHpfIndex != 0;
        SvfFilter filterLeft = sideChainHpf[0], filterRight = sideChainHpf[1];

        for (int i = 0; i < n; ++i)
        {
            const double inLeft = io[0][i];
            const double inRight = channels > 1 ? (double) io[1][i] : 0.0;
            const double filteredLeft = filterLeft.processSample (inLeft);
            const double filteredRight = filterRight.processSample (inRight);

            keyDb[i] = keyOnFilteredSignal
                           ? std::max (std::abs (filteredLeft), channels > 1 ? std::abs (filteredRight) : 0.0)
                           : std::max (std::abs (inLeft), std::abs (inRight));
        }

        sideChainHpf[0] = filterLeft;
        sideChainHpf[1] = filterRight;
    }

    // Written so that a NaN key counts as silence.
    for (int i = 0; i < n; ++i)
        levels[i] = keyDb[i] > 1.0e-20 ? keyDb[i] : 1.0;

    FastMathBlock::log10 (levels, levels, n);

    for (int i = 0; i < n; ++i)
        keyDb[i] = keyDb[i] > 1.0e-20 ? 20.0 * levels[i] : silentKeyDb;
}

ZORV_FAST_MATH_INLINE void VcaCompressor::followKey (const double* keyDb, const double* thresholds, int n, double* changeDb,
                               double& deepestReductionDb) noexcept
{
    double detector = detectorDb, blend = releaseBlend, previous = previousReductionDb, deepest = deepestReductionDb;

    for (int i = 0; i < n; ++i)
    {
        const double key = keyDb[i];
        const double threshold = thresholds[i];

        // Peak detector in dB: attack towards a louder key, release
        // towards a quieter one.
        if (key > detector)
        {
            detector += (key - detector) * attackCoeff;
        }
        else
        {
            const double release = autoRelease ? autoFastCoeff + (autoSlowCoeff - autoFastCoeff) * blend
                                               : releaseCoeff;
            detector += (key - detector) * release;
        }

        // A threshold control at 0 dB switches the compressor off. The
        // test is made on the control's own value, without the unit's
        // threshold offset, so that 0 dB means off on every desk.
        const bool switchedOff = threshold - thresholdOffsetDb >= -0.25;
        const double change = switchedOff ? 0.0 : staticGainChangeDb (detector - threshold, curveSlope (ratio));

        // Automatic release: fast gain movement pulls the release towards
        // its fast time within about 10 ms, steady reduction lets it drift
        // to the slow time over about 0.4 s.
        const double movement = std::min (1.0, referenceRateRatio * 2000.0 * std::abs (change - previous));
        previous = change;
        const double blendTarget = 1.0 - movement;
        blend += (blendTarget - blend) * (blend < blendTarget ? blendRiseCoeff : blendFallCoeff);
        blend = juce::jlimit (0.0, 1.0, blend);

        deepest = std::min (deepest, change);
        changeDb[i] = change;
    }

    detectorDb = detector;
    releaseBlend = blend;
    previousReductionDb = previous;
    deepestReductionDb = deepest;
}

ZORV_FAST_MATH_INLINE void VcaCompressor::makeupGainsFor (const double* makeups, bool makeupSettled, int n, double& shapedMakeup,
                                    double& makeupGain, double* makeupGains) noexcept
{
    bool makeupMoves = false;

    for (int i = 0; i < n; ++i)
        makeupMoves = makeupMoves || ! (makeups[i] == shapedMakeup);

    if (makeupMoves && makeupSettled)
    {
        makeupGain = FastMath::exp (makeups[0] * decibelsToGain);
        shapedMakeup = makeups[0];
    }
    else if (makeupMoves)
    {
        for (int i = 0; i < n; ++i)
            makeupGains[i] = makeups[i] * decibelsToGain;

        FastMathBlock::exp (makeupGains, makeupGains, n);
        makeupGain = makeupGains[n - 1];
        shapedMakeup = makeups[n - 1];
    }

    if (! makeupMoves || makeupSettled)
        for (int i = 0; i < n; ++i)
            makeupGains[i] = makeupGain;
}

ZORV_FAST_MATH_INLINE void VcaCompressor::reduceAndColour (const float* const* io, int channels, int n, const double* changeDb,
                                     double* const* sides) const noexcept
{
    double gains[runLength];
    double colourAmounts[runLength];
    double shaped[runLength];
    int colouredSamples = 0;

    for (int i = 0; i < n; ++i)
    {
        gains[i] = changeDb[i] * decibelsToGain;
        colourAmounts[i] = 0.04 * std::abs (changeDb[i]);
        colouredSamples += colourAmounts[i] > 1.0e-6 ? 1 : 0;
    }

    FastMathBlock::exp (gains, gains, n);

    // The reduction's gain and a light saturation that grows with it.
    for (int side = 0; side < channels; ++side)
    {
        double* y = sides[side];

        for (int i = 0; i < n; ++i)
            y[i] = (double) io[side][i] * gains[i];

        if (colouredSamples == 0)
            continue;

        const double bias = sideBiasSign[side] * colourBias;

        for (int i = 0; i < n; ++i)
            shaped[i] = (bias + y[i]) * (1.0 + 0.15 * colourAmounts[i]);

        FastMathBlock::tanh (shaped, shaped, n);

        for (int i = 0; i < n; ++i)
            y[i] = colourAmounts[i] > 1.0e-6 ? y[i] + (shaped[i] - y[i]) * 0.02 * colourAmounts[i] : y[i];
    }
}

ZORV_FAST_MATH_INLINE void VcaCompressor::mixSides (float* const* io, int channels, int n, const double* changeDb, const double* const* sides,
                              const double* makeupGains, const double* wetShares) noexcept
{
    // The slow bias, the DC blockers and the wet/dry mix, both sides together.
    const auto finish = [&] (auto sideCount)
    {
        constexpr int count = decltype (sideCount)::value;
        double bias[2] { slowBias[0], slowBias[1] };
        DcBlocker blockers[2] { dc[0], dc[1] };
        const double rate = referenceRateRatio;

        for (int i = 0; i < n; ++i)
        {
            for (int side = 0; side < count; ++side)
            {
                const double x = io[side][i];
                bias[side] += (changeDb[i] * 2.0e-5 * sideBiasWeight[side] - bias[side]) * rate * 0.0001;
                const double y = blockers[side].processSample (sides[side][i] + bias[side]);
                io[side][i] = (float) (x + (y * makeupGains[i] - x) * wetShares[i]);
            }
        }

        for (int side = 0; side < count; ++side)
        {
            slowBias[side] = bias[side];
            dc[side] = blockers[side];
        }
    };

    if (channels > 1)
        finish (std::integral_constant<int, 2>());
    else
        finish (std::integral_constant<int, 1>());
}

ZORV_FAST_MATH_INLINE void VcaCompressor::crossfadeBypass (float* const* io, const float* const* dry, int channels, int n) noexcept
{
    // Bypass: crossfade between the dry copy and the compressed signal.
    double wets[runLength];
    wet.getNextValues (wets, n);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
        {
            const auto w = (float) wets[i];
            io[ch][i] = (1.0f - w) * dry[ch][i] + w * io[ch][i];
        }
}

/*  A run in passes over its samples, each sample's arithmetic that of a plain
    per-sample loop: the smoothed controls, the side-chain filters and the
    key; the key's log10 in SIMD lanes; the detector, the static curve and
    the automatic release; the gains' exponentials and the colour's tanh in
    SIMD lanes; the slow bias, the DC blockers and the mix; last the bypass
    crossfade. */
void VcaCompressor::processRun (float* const* io, const float* const* dry, int channels, int n,
                                double& shapedMakeup, double& makeupGain, double& deepestReductionDb) noexcept
{
    double thresholds[runLength];
    double makeups[runLength];
    double wetShares[runLength];
    double keyDb[runLength];
    double levels[runLength];
    double changeDb[runLength];
    double makeupGains[runLength];
    double sideSamples[2][runLength];
    double* sides[2] { sideSamples[0], sideSamples[1] };

    if (n < 1 || n > runLength)
        return;

    thresholdDb.getNextValues (thresholds, n);
    const bool makeupSettled = makeupDb.getNextValues (makeups, n);
    mix.getNextValues (wetShares, n);

    measureKeyDb (io, channels, n, keyDb, levels);
    followKey (keyDb, thresholds, n, changeDb, deepestReductionDb);
    makeupGainsFor (makeups, makeupSettled, n, shapedMakeup, makeupGain, makeupGains);
    reduceAndColour (io, channels, n, changeDb, sides);
    mixSides (io, channels, n, changeDb, sides, makeupGains, wetShares);
    crossfadeBypass (io, dry, channels, n);
}

//==============================================================================
namespace
{
    /** Samples a group works through together: every array holds a sample
        of each lane, so the run is shorter than a lone unit's. */
    constexpr int groupRunLength = 64;

    /** A group's compressors side by side: lane k of every array is unit
        k's controls and states. Lanes past the group's own units carry a copy
        of the first one and are thrown away. */
    template <int W>
    struct VcaLanes
    {
        // Controls, fixed over the block.
        double attack[W], fixedRelease[W], autoFast[W], autoSlow[W], autoRelease[W];
        double thresholdOffset[W], slope[W], movementScale[W], rateRatio[W], blendRise[W], blendFall[W], keyFiltered[W];
        double colourBias[2][W], dcR[2][W];
        double a1[2][W], a2[2][W], a3[2][W], m0[2][W], m1[2][W], m2[2][W];

        // States.
        double ic1[2][W], ic2[2][W];
        double detector[W], blend[W], previous[W], deepest[W];
        double slowBias[2][W], dcX[2][W], dcY[2][W];

        // The smoothers: threshold, make-up, mix and the bypass crossfade.
        static constexpr int smootherCount = 4;
        double current[smootherCount][W], target[smootherCount][W], coeff[smootherCount][W];

        static OnePoleSmoother& smoother (VcaCompressor& c, int which) noexcept
        {
            OnePoleSmoother* all[] { &c.thresholdDb, &c.makeupDb, &c.mix, &c.wet };
            return *all[which];
        }

        void load (int k, VcaCompressor& c) noexcept
        {
            attack[k] = c.attackCoeff;
            fixedRelease[k] = c.releaseCoeff;
            autoFast[k] = c.autoFastCoeff;
            autoSlow[k] = c.autoSlowCoeff;
            autoRelease[k] = c.autoRelease ? 1.0 : 0.0;
            thresholdOffset[k] = c.thresholdOffsetDb;
            slope[k] = curveSlope (c.ratio);
            movementScale[k] = c.referenceRateRatio * 2000.0;
            rateRatio[k] = c.referenceRateRatio;
            blendRise[k] = c.blendRiseCoeff;
            blendFall[k] = c.blendFallCoeff;
            keyFiltered[k] = c.sideChainHpfIndex != 0 ? 1.0 : 0.0;
            detector[k] = c.detectorDb;
            blend[k] = c.releaseBlend;
            previous[k] = c.previousReductionDb;
            deepest[k] = 0.0;

            for (int side = 0; side < 2; ++side)
            {
                colourBias[side][k] = sideBiasSign[side] * c.colourBias;
                dcR[side][k] = c.dc[side].R;
                dcX[side][k] = c.dc[side].x1;
                dcY[side][k] = c.dc[side].y1;
                slowBias[side][k] = c.slowBias[side];

                const auto& f = c.sideChainHpf[side];
                a1[side][k] = f.a1;
                a2[side][k] = f.a2;
                a3[side][k] = f.a3;
                m0[side][k] = f.m0;
                m1[side][k] = f.m1;
                m2[side][k] = f.m2;
                ic1[side][k] = f.ic1;
                ic2[side][k] = f.ic2;
            }

            for (int s = 0; s < smootherCount; ++s)
            {
                const auto& sm = smoother (c, s);
                current[s][k] = sm.current;
                target[s][k] = sm.target;
                coeff[s][k] = sm.coefficient;
            }
        }

        void store (int k, VcaCompressor& c) const noexcept
        {
            c.detectorDb = detector[k];
            c.releaseBlend = blend[k];
            c.previousReductionDb = previous[k];
            c.gainReductionDb = meteredReductionDb (c, deepest[k]);

            for (int side = 0; side < 2; ++side)
            {
                c.dc[side].x1 = dcX[side][k];
                c.dc[side].y1 = dcY[side][k];
                c.slowBias[side] = slowBias[side][k];
                c.sideChainHpf[side].ic1 = ic1[side][k];
                c.sideChainHpf[side].ic2 = ic2[side][k];
            }

            for (int s = 0; s < smootherCount; ++s)
                smoother (c, s).current = current[s][k];
        }
    };

    /** The next n values of each lane's smoother, sample i of lane k at
        i * W + k. A settled smoother's step leaves it bit for bit where it
        is, so it rides along in the others' recursion unchanged. Returns
        true when every lane is settled (each lane's values are then its
        current value throughout). */
    template <int W>
    ZORV_LANE_INLINE bool smootherLanes (double* current, const double* target, const double* coeff,
                                         double* values, int n) noexcept
    {
        bool moving = false;

        for (int k = 0; k < W; ++k)
        {
            const double next = current[k] + (target[k] - current[k]) * coeff[k];
            moving = moving || std::memcmp (&next, &current[k], sizeof next) != 0;
        }

        if (! moving)
        {
            for (int i = 0; i < n; ++i)
                for (int k = 0; k < W; ++k)
                    values[i * W + k] = current[k];

            return true;
        }

        double v[W];

        for (int k = 0; k < W; ++k)
            v[k] = current[k];

        for (int i = 0; i < n; ++i)
            for (int k = 0; k < W; ++k)
            {
                v[k] += (target[k] - v[k]) * coeff[k];
                values[i * W + k] = v[k];
            }

        for (int k = 0; k < W; ++k)
            current[k] = v[k];

        return false;
    }

    /** Samples of every lane over a run, interleaved (sample i of lane k at
        i * W + k). */
    template <int W>
    using VcaRun = double[groupRunLength * W];

    /** The side-chain filters (always running) and the key of every lane,
        in dB; `levels` is scratch. */
    template <int W>
    ZORV_LANE_INLINE void keyLanes (VcaLanes<W>& s, const VcaRun<W> (&in)[2], VcaRun<W>& keys, VcaRun<W>& levels,
                                    int n) noexcept
    {
        {
            double ic1L[W], ic2L[W], ic1R[W], ic2R[W];

            for (int k = 0; k < W; ++k)
            {
                ic1L[k] = s.ic1[0][k];
                ic2L[k] = s.ic2[0][k];
                ic1R[k] = s.ic1[1][k];
                ic2R[k] = s.ic2[1][k];
            }

            for (int i = 0; i < n; ++i)
                for (int k = 0; k < W; ++k)
                {
                    const double inLeft = in[0][i * W + k];
                    const double inRight = in[1][i * W + k];
                    const double filteredLeft = SvfFilter::step (inLeft, ic1L[k], ic2L[k], s.a1[0][k], s.a2[0][k], s.a3[0][k],
                                                                 s.m0[0][k], s.m1[0][k], s.m2[0][k]);
                    const double filteredRight = SvfFilter::step (inRight, ic1R[k], ic2R[k], s.a1[1][k], s.a2[1][k], s.a3[1][k],
                                                                  s.m0[1][k], s.m1[1][k], s.m2[1][k]);
                    keys[i * W + k] = s.keyFiltered[k] != 0.0 ? std::max (std::abs (filteredLeft), std::abs (filteredRight))
                                                               : std::max (std::abs (inLeft), std::abs (inRight));
                }

            for (int k = 0; k < W; ++k)
            {
                s.ic1[0][k] = ic1L[k];
                s.ic2[0][k] = ic2L[k];
                s.ic1[1][k] = ic1R[k];
                s.ic2[1][k] = ic2R[k];
            }
        }

        const int total = n * W;

        for (int j = 0; j < total; ++j)
            levels[j] = keys[j] > 1.0e-20 ? keys[j] : 1.0;

        FastMathBlock::log10 (levels, levels, total);

        for (int j = 0; j < total; ++j)
            keys[j] = keys[j] > 1.0e-20 ? 20.0 * levels[j] : silentKeyDb;
    }

    /** The detectors, the static curve and the automatic release: each
        key in dB becomes its sample's gain change in dB. */
    template <int W>
    ZORV_LANE_INLINE void followKeyLanes (VcaLanes<W>& s, const VcaRun<W>& thresholds, VcaRun<W>& keys, int n) noexcept
    {
        double detector[W], blend[W], previous[W], deepest[W];

        for (int k = 0; k < W; ++k)
        {
            detector[k] = s.detector[k];
            blend[k] = s.blend[k];
            previous[k] = s.previous[k];
            deepest[k] = s.deepest[k];
        }

        for (int i = 0; i < n; ++i)
            for (int k = 0; k < W; ++k)
            {
                const double key = keys[i * W + k];
                const double threshold = thresholds[i * W + k];

                const double release = s.autoRelease[k] != 0.0 ? s.autoFast[k] + (s.autoSlow[k] - s.autoFast[k]) * blend[k]
                                                                : s.fixedRelease[k];
                detector[k] += (key - detector[k]) * (key > detector[k] ? s.attack[k] : release);

                const bool switchedOff = threshold - s.thresholdOffset[k] >= -0.25;
                const double curve = staticGainChangeDb (detector[k] - threshold, s.slope[k]);
                const double change = switchedOff ? 0.0 : curve;

                const double movement = std::min (1.0, s.movementScale[k] * std::abs (change - previous[k]));
                previous[k] = change;
                const double blendTarget = 1.0 - movement;
                blend[k] += (blendTarget - blend[k]) * (blend[k] < blendTarget ? s.blendRise[k] : s.blendFall[k]);
                blend[k] = juce::jlimit (0.0, 1.0, blend[k]);

                deepest[k] = std::min (deepest[k], change);
                keys[i * W + k] = change;
            }

        for (int k = 0; k < W; ++k)
        {
            s.detector[k] = detector[k];
            s.blend[k] = blend[k];
            s.previous[k] = previous[k];
            s.deepest[k] = deepest[k];
        }
    }

    /** The make-ups in dB become their gains: one exponential a lane while
        every make-up is settled. */
    template <int W>
    ZORV_LANE_INLINE void makeupGainLanes (VcaRun<W>& makeups, bool makeupSettled, int n) noexcept
    {
        const int total = n * W;

        if (makeupSettled)
        {
            double gain[W];

            for (int k = 0; k < W; ++k)
                gain[k] = FastMath::exp (makeups[k] * decibelsToGain);

            for (int i = 0; i < n; ++i)
                for (int k = 0; k < W; ++k)
                    makeups[i * W + k] = gain[k];
        }
        else
        {
            for (int j = 0; j < total; ++j)
                makeups[j] *= decibelsToGain;

            FastMathBlock::exp (makeups, makeups, total);
        }
    }

    /** The reduction's gain and the colour's amount of each sample; the
        count of samples the colour touches. */
    template <int W>
    ZORV_LANE_INLINE int reductionGainLanes (const VcaRun<W>& changeDb, VcaRun<W>& gains, VcaRun<W>& amounts, int n) noexcept
    {
        const int total = n * W;
        int colouredSamples = 0;

        for (int j = 0; j < total; ++j)
        {
            gains[j] = changeDb[j] * decibelsToGain;
            amounts[j] = 0.04 * std::abs (changeDb[j]);
            colouredSamples += amounts[j] > 1.0e-6 ? 1 : 0;
        }

        FastMathBlock::exp (gains, gains, total);
        return colouredSamples;
    }

    /** Each side times the reduction's gain, with a light saturation that
        grows with it (where `colouredSamples` says any sample has one), into
        `sides`; `shaped` is scratch. */
    template <int W>
    ZORV_LANE_INLINE void colourSideLanes (const VcaLanes<W>& s, const VcaRun<W> (&in)[2], const VcaRun<W>& gains,
                                           const VcaRun<W>& amounts, int colouredSamples, VcaRun<W> (&sides)[2],
                                           VcaRun<W>& shaped, int n) noexcept
    {
        const int total = n * W;

        for (int side = 0; side < 2; ++side)
        {
            double* y = sides[side];

            for (int j = 0; j < total; ++j)
                y[j] = in[side][j] * gains[j];

            if (colouredSamples == 0)
                continue;

            for (int i = 0; i < n; ++i)
                for (int k = 0; k < W; ++k)
                    shaped[i * W + k] = (s.colourBias[side][k] + y[i * W + k]) * (1.0 + 0.15 * amounts[i * W + k]);

            FastMathBlock::tanh (shaped, shaped, total);

            for (int j = 0; j < total; ++j)
                y[j] = amounts[j] > 1.0e-6 ? y[j] + (shaped[j] - y[j]) * 0.02 * amounts[j] : y[j];
        }
    }

    /*  One run of every lane: the passes of VcaCompressor::processRun, each
        sample's arithmetic unchanged, with the lanes' samples interleaved so
        that each recursion steps all its lanes at once. Per-sample branches
        are selects; a lane whose work a pass does not need computes it and
        throws it away. `lefts` and `rights` hold W pointers (the padding
        lanes the first unit's), already advanced to the run. */
    template <int W>
    ZORV_LANE_INLINE void runVcaLanes (VcaLanes<W>& s, float* const* lefts, float* const* rights, int count, int n) noexcept
    {
        alignas (64) VcaRun<W> in[2];
        alignas (64) VcaRun<W> thresholds;
        alignas (64) VcaRun<W> makeups;      // the make-up in dB, then its gain
        alignas (64) VcaRun<W> wetShares;
        alignas (64) VcaRun<W> wets;
        alignas (64) VcaRun<W> keys;         // the key, then in dB, then the gain change
        alignas (64) VcaRun<W> levels;       // the key's log10, then the change's gain
        alignas (64) VcaRun<W> amounts;      // the colour's amount
        alignas (64) VcaRun<W> sides[2];
        alignas (64) VcaRun<W> shaped;
        alignas (64) float out[2][groupRunLength * W];

        for (int k = 0; k < W; ++k)
            for (int i = 0; i < n; ++i)
            {
                in[0][i * W + k] = lefts[k][i];
                in[1][i * W + k] = rights[k][i];
            }

        smootherLanes<W> (s.current[0], s.target[0], s.coeff[0], thresholds, n);
        const bool makeupSettled = smootherLanes<W> (s.current[1], s.target[1], s.coeff[1], makeups, n);
        smootherLanes<W> (s.current[2], s.target[2], s.coeff[2], wetShares, n);
        smootherLanes<W> (s.current[3], s.target[3], s.coeff[3], wets, n);

        keyLanes<W> (s, in, keys, levels, n);
        followKeyLanes<W> (s, thresholds, keys, n);
        const int colouredSamples = reductionGainLanes<W> (keys, levels, amounts, n);
        makeupGainLanes<W> (makeups, makeupSettled, n);
        colourSideLanes<W> (s, in, levels, amounts, colouredSamples, sides, shaped, n);

        // The slow bias, the DC blockers, the wet/dry mix and the bypass
        // crossfade, both sides together. (In the kernel's own body: as a
        // function of its own it compiles to other, larger code.)
        {
            const double* changeDb = keys;
            double bias[2][W], x1[2][W], y1[2][W];

            for (int side = 0; side < 2; ++side)
                for (int k = 0; k < W; ++k)
                {
                    bias[side][k] = s.slowBias[side][k];
                    x1[side][k] = s.dcX[side][k];
                    y1[side][k] = s.dcY[side][k];
                }

            for (int i = 0; i < n; ++i)
                for (int side = 0; side < 2; ++side)
                    for (int k = 0; k < W; ++k)
                    {
                        const int j = i * W + k;
                        const double x = in[side][j];
                        bias[side][k] += (changeDb[j] * 2.0e-5 * sideBiasWeight[side] - bias[side][k]) * s.rateRatio[k] * 0.0001;
                        const double blockerIn = sides[side][j] + bias[side][k];
                        const double y = blockerIn - x1[side][k] + s.dcR[side][k] * y1[side][k];
                        x1[side][k] = blockerIn;
                        y1[side][k] = y;
                        const auto mixed = (float) (x + (y * makeups[j] - x) * wetShares[j]);
                        const auto w = (float) wets[j];
                        out[side][j] = (1.0f - w) * (float) x + w * mixed;
                    }

            for (int side = 0; side < 2; ++side)
                for (int k = 0; k < W; ++k)
                {
                    s.slowBias[side][k] = bias[side][k];
                    s.dcX[side][k] = x1[side][k];
                    s.dcY[side][k] = y1[side][k];
                }
        }

        for (int k = 0; k < count; ++k)
            for (int i = 0; i < n; ++i)
            {
                lefts[k][i] = out[0][i * W + k];
                rights[k][i] = out[1][i * W + k];
            }
    }

    /** A group's block, run after run. */
    template <int W>
    ZORV_LANE_INLINE void processVcaLanes (VcaCompressor* const* units, float* const* lefts, float* const* rights,
                                           int count, int numSamples) noexcept
    {
        VcaLanes<W> lanes;

        for (int k = 0; k < W; ++k)
            lanes.load (k, *units[k < count ? k : 0]);

        for (int start = 0; start < numSamples; start += groupRunLength)
        {
            const int n = juce::jmin (groupRunLength, numSamples - start);
            float* runLefts[W];
            float* runRights[W];

            for (int k = 0; k < W; ++k)
            {
                runLefts[k] = lefts[k < count ? k : 0] + start;
                runRights[k] = rights[k < count ? k : 0] + start;
            }

            runVcaLanes<W> (lanes, runLefts, runRights, count, n);
        }

        for (int k = 0; k < count; ++k)
            lanes.store (k, *units[k]);
    }

    template <int W>
    void processVcaLanesOnThisMachine (VcaCompressor* const* units, float* const* lefts, float* const* rights,
                                       int count, int numSamples) noexcept
    {
        LaneDispatch::run ([&] () ZORV_LANE_KERNEL { processVcaLanes<W> (units, lefts, rights, count, numSamples); });
    }
}

/*  Stereo units with a block of the same length run side by side in lanes;
    any other unit (one channel, an unprepared unit, a block of another
    length) runs alone. */
void VcaCompressor::processGroup (VcaCompressor* const* units, juce::AudioBuffer<float>* const* buffers, int count) noexcept
{
    VcaCompressor* laneUnits[maxGroup];
    juce::AudioBuffer<float>* laneBuffers[maxGroup];
    float* lefts[maxGroup];
    float* rights[maxGroup];
    int lanes = 0;
    int numSamples = 0;

    for (int k = 0; k < juce::jmin (count, (int) maxGroup); ++k)
    {
        auto& unit = *units[k];
        auto& buffer = *buffers[k];
        const bool fits = buffer.getNumChannels() >= 2 && buffer.getNumSamples() >= 1
                          && unit.dryCopy.getNumChannels() >= 2 && unit.dryCopy.getNumSamples() >= 1
                          && (lanes == 0 || buffer.getNumSamples() == numSamples);

        if (! fits)
        {
            unit.process (buffer);
            continue;
        }

        numSamples = buffer.getNumSamples();
        laneUnits[lanes] = &unit;
        laneBuffers[lanes] = &buffer;
        lefts[lanes] = buffer.getWritePointer (0);
        rights[lanes] = buffer.getWritePointer (1);
        ++lanes;
    }

    if (lanes < 2)
    {
        if (lanes == 1)
            laneUnits[0]->process (*laneBuffers[0]);

        return;
    }

    for (int k = 0; k < lanes; ++k)
        laneUnits[k]->designSideChain();

    if (lanes <= 4)
        processVcaLanesOnThisMachine<4> (laneUnits, lefts, rights, lanes, numSamples);
    else
        processVcaLanesOnThisMachine<8> (laneUnits, lefts, rights, lanes, numSamples);
}
