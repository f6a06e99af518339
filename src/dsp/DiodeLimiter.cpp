#include "DiodeLimiter.h"
#include "FastMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
    constexpr double ln9 = 2.1972245773362196;

    // Index 3 (Auto) holds 0.15 s; with Auto the release uses the two
    // automatic speeds instead, so that value has no effect.
    constexpr double releaseStepsSeconds[] { 0.05, 0.15, 0.4, 0.15 };

    constexpr double decibelsToGain = 0.11512925464970229;   // ln 10 / 20
    constexpr double kneeGain = 0.70794578438413791;         // -3 dB: the ceiling curve starts here

    /** Ratio of the limiter's static curve for `overDb` (> 0) above the
        threshold: it rises steeply over the first 6 dB, then by 5 per dB up
        to 100. */
    double ratioFor (double overDb) noexcept
    {
        if (overDb < 3.0)
            return 1.5 + 3.5 * (overDb / 3.0) * (overDb / 3.0);

        if (overDb < 6.0)
            return 5.0 + 15.0 * ((overDb - 3.0) / 3.0) * ((overDb - 3.0) / 3.0);

        return std::min (100.0, 20.0 + 5.0 * (overDb - 6.0));
    }

    /** Folds a sample beyond +-1.02 back into a narrow soft band above it. */
    double fold (double y) noexcept
    {
        const double magnitude = std::abs (y);

        if (magnitude <= 1.02)
            return y;

        return std::copysign (1.02 + 0.005 * FastMath::tanh (4.0 * (magnitude - 1.02)), y);
    }
}

void DiodeLimiter::prepare (double newSampleRate, int maxBlock)
{
    prepareBase (newSampleRate, maxBlock);
    averageCoeff = 1.0 - (1.0 - 0.9998) * 44100.0 / newSampleRate;

    for (auto& blocker : dc)
        blocker.prepare (newSampleRate);

    thresholdDb.coefficient = onePoleCoefficient (newSampleRate, 0.03);
    ceilingDb.coefficient = onePoleCoefficient (newSampleRate, 0.02);
    thresholdDb.current = thresholdDb.target;
    ceilingDb.current = ceilingDb.target;

    attackCoeff = onePoleCoefficient (newSampleRate, 0.0001);
    holdSamples = (int32_t) (newSampleRate * 0.001);
    holdCounter = 0;
    outputPowerCoeff = onePoleCoefficient (newSampleRate, 0.2);

    updateTimeConstants();
    reset();
}

void DiodeLimiter::applyUnitCharacter (const BusCharacter& master) noexcept
{
    thresholdOffsetDb = master.t4 * 0.15;
    bias = master.t5 * 0.5;
    timeScale = (master.t3 - 1.0) * 0.008 + 1.0;
}

void DiodeLimiter::setParameters (double newThresholdDb, double newCeilingDb, int newReleaseIndex) noexcept
{
    thresholdDb.setTarget (newThresholdDb + thresholdOffsetDb);
    ceilingDb.setTarget (newCeilingDb);
    releaseIndex = juce::jlimit (0, 3, newReleaseIndex);
    updateTimeConstants();
}

void DiodeLimiter::updateTimeConstants() noexcept
{
    const auto seconds = releaseStepsSeconds[juce::jlimit (0, 3, (int) releaseIndex)];
    releaseCoeff = std::exp (-ln9 / (timeScale * seconds * sampleRate));
    autoFastCoeff = std::exp (-ln9 / (sampleRate * 0.06 * timeScale));
    autoSlowCoeff = std::exp (-ln9 / (sampleRate * 0.5 * timeScale));
}

void DiodeLimiter::reset() noexcept
{
    for (auto& blocker : dc)
        blocker.x1 = blocker.y1 = 0.0;

    envelope = 0.0;
    holdCounter = 0;
    reductionDb = 0.0;
    reductionAverageDb = 0.0;
    meanSquare[0] = meanSquare[1] = 0.0;
    gainReductionDb = 0.0f;
}

double DiodeLimiter::releaseCoefficient() const noexcept
{
    if (releaseIndex != 3)
        return releaseCoeff;

    // Automatic release: after sustained limiting deeper than 3 dB the slow
    // speed, otherwise the fast one.
    return reductionAverageDb < -3.0 ? autoSlowCoeff : autoFastCoeff;
}

void DiodeLimiter::process (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    double deepestReductionDb = 0.0;

    processInPieces (buffer, numSamples, [this, &deepestReductionDb] (float* left, float* right, int count) noexcept
    {
        processPiece (left, right, count, deepestReductionDb);
    });

    gainReductionDb = meteredReductionDb (deepestReductionDb);
}

void DiodeLimiter::processPiece (float* left, float* right, int numSamples, double& deepestReductionDb) noexcept
{
    // A one-channel buffer runs as a stereo pair with both sides the same.
    const float* const input[2] { left, right != nullptr ? right : left };
    float* const output[2] { left, right };
    const int channels = right != nullptr ? 2 : 1;

    // The threshold's and the ceiling's gains are worked out again only when
    // their smoothed controls move (NaN: not yet worked out).
    double shapedThreshold = std::numeric_limits<double>::quiet_NaN();
    double shapedCeiling = std::numeric_limits<double>::quiet_NaN();
    double thresholdGain = 0.0, thresholdLevelDb = 0.0;
    double ceilingGain = 0.0, kneeStart = 0.0, span = 0.0;

    for (int i = 0; i < numSamples; ++i)
    {
        const double threshold = thresholdDb.getNextValue();
        const double ceiling = ceilingDb.getNextValue();

        if (! (threshold == shapedThreshold))
        {
            thresholdGain = FastMath::exp (threshold * decibelsToGain);
            thresholdLevelDb = 20.0 * FastMath::log10 (thresholdGain);
            shapedThreshold = threshold;
        }

        if (! (ceiling == shapedCeiling))
        {
            ceilingGain = FastMath::exp (ceiling * decibelsToGain);
            kneeStart = ceilingGain * kneeGain;
            span = ceilingGain - kneeStart;
            shapedCeiling = ceiling;
        }

        const double in[2] { (double) input[0][i], (double) input[1][i] };

        // Peak detector: fast attack, then a hold before it releases.
        const double peak = std::max (std::abs (in[0]), std::abs (in[1]));

        if (peak > envelope)
        {
            holdCounter = holdSamples;
            envelope += (peak - envelope) * attackCoeff;
        }
        else if (holdCounter >= 1)
        {
            --holdCounter;
        }
        else
        {
            if (releaseIndex == 3)
                reductionAverageDb = (1.0 - averageCoeff) * reductionDb + averageCoeff * reductionAverageDb;

            const double coeff = releaseCoefficient();
            envelope = (1.0 - coeff) * peak + coeff * envelope;
        }

        // Static curve.
        double goal = 0.0;

        if (thresholdGain > 1.0e-10 && envelope > thresholdGain)
        {
            const double over = 20.0 * FastMath::log10 (envelope + 1.0e-10) - thresholdLevelDb;

            if (over > 0.0)
                goal = -(1.0 - 1.0 / ratioFor (over)) * over;
        }

        if (reductionDb <= goal)
        {
            const double coeff = releaseCoefficient();
            reductionDb = coeff * reductionDb + (1.0 - coeff) * goal;
        }
        else
        {
            reductionDb += (goal - reductionDb) * 2.0 * attackCoeff;
        }

        reductionDb = std::max (-30.0, reductionDb);
        deepestReductionDb = std::min (deepestReductionDb, reductionDb);

        const double gain = FastMath::exp (reductionDb * decibelsToGain);
        double y[2] { in[0] * gain, in[1] * gain };

        // Diode colour: a cubic term that grows with the gain reduction, a
        // small level-dependent offset (opposite and a little weaker on the
        // right), and a soft fold just above full scale.
        const double cubic = std::min (0.12, 0.004 * std::abs (reductionDb));

        for (int side = 0; side < 2; ++side)
            meanSquare[side] += (0.01 * y[side] * y[side] - meanSquare[side]) * outputPowerCoeff;

        if (cubic > 1.0e-6)
        {
            y[0] = fold (y[0] - cubic * y[0] * y[0] * y[0] + bias * meanSquare[0]);
            y[1] = fold (y[1] - cubic * y[1] * y[1] * y[1] - 0.9 * bias * meanSquare[1]);
        }

        // Soft ceiling: clean up to 3 dB below it, then a tanh shoulder that
        // approaches it without reaching it.
        for (int side = 0; side < 2; ++side)
        {
            const double out = dc[side].processSample (y[side]);
            const double magnitude = std::abs (out);

            if (side >= channels)
                continue;

            if (magnitude <= kneeStart)
            {
                output[side][i] = (float) out;
                continue;
            }

            const double shaped = span <= 1.0e-12 ? ceilingGain
                                                  : kneeStart + span * FastMath::tanh ((magnitude - kneeStart) / span);

            // Rounding to single precision must not carry the sample past the
            // ceiling.
            auto shapedFloat = (float) std::min (shaped, ceilingGain);

            if ((double) shapedFloat > ceilingGain)
                shapedFloat = std::nextafter (shapedFloat, 0.0f);

            output[side][i] = std::copysign (shapedFloat, (float) out);
        }
    }
}
