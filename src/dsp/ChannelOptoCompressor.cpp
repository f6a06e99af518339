#include "ChannelOptoCompressor.h"
#include "FastMath.h"
#include "FastMathBlock.h"

#include <algorithm>
#include <cmath>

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
    double sideL[runLength];
    double sideR[runLength];

    // The knob and the peak detector.
    const bool knobSettled = amount.getNextValues (knob, n);
    int working = 0;
    bool thresholdMoves = false;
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

    if (working == 0)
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
        dcBlock (left, right, n);
        return;
    }

    // The thresholds: one for a settled knob, one a sample while it moves.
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

    // How far the detector stands over the threshold, in dB.
    int overshoots = 0;

    for (int i = 0; i < n; ++i)
    {
        const bool above = ! (knob[i] < 0.001) && level[i] > thresholds[i];
        level[i] = above ? level[i] / thresholds[i] + 1e-10 : 1.0;
        overshoots += above ? 1 : 0;
    }

    if (overshoots > 0)
        FastMathBlock::log10 (level, level, n);

    // The followers.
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

            if (overshoots > 0 && level[i] != 0.0)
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

    for (int i = 0; i < n; ++i)
    {
        makeUpDb[i] = std::min (12.0, -0.5 * reduction[i] * knob[i]);
        gains[i] = reduction[i] * decibelsToExponent;
        gains[n + i] = makeUpDb[i] * decibelsToExponent;
    }

    FastMathBlock::exp (gains, gains, 2 * n);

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

void ChannelOptoCompressor::processGroup (ChannelOptoCompressor* const* units, float* const* left, float* const* right,
                                          const double* knobValues, int count, int numSamples) noexcept
{
    for (int k = 0; k < count; ++k)
        units[k]->process (left[k], right[k], numSamples, knobValues[k]);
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
