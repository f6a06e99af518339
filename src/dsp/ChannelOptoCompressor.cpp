#include "ChannelOptoCompressor.h"
#include "FastMath.h"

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

    /** 10^(dB / 20) */
    double decibelsToGain (double dB) noexcept
    {
        return FastMath::exp (dB * 0.11512925464970228);
    }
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

    for (int i = 0; i < numSamples; ++i)
    {
        const double a = amount.getNextValue();
        double l = left[i];
        double r = right[i];

        if (a < 0.001)
        {
            detector *= idleDecay;
            fastReductionDb *= idleDecay;
            slowReductionDb *= idleDecay;
            reductionDb *= idleDecay;

            left[i] = (float) dcLeft.processSample (l);
            right[i] = (float) dcRight.processSample (r);
            continue;
        }

        detector += (std::max (std::abs (l), std::abs (r)) - detector) * detectorCoeff;

        if (a != thresholdAmount)
        {
            threshold = decibelsToGain (-6.0 - 32.0 * a + thresholdOffsetDb);
            thresholdAmount = a;
        }

        double targetDb = 0.0;

        if (detector > threshold)
        {
            const double overDb = 20.0 * FastMath::log10 (detector / threshold + 1e-10);
            const double ratio = std::min (20.0, (a + 1.0) * overDb * 0.15 + 2.0);
            targetDb = (1.0 - 1.0 / ratio) * overDb;
        }

        fastReductionDb += (targetDb - fastReductionDb) * (targetDb > fastReductionDb ? fastAttackCoeff : fastReleaseCoeff);
        slowReductionDb += (targetDb - slowReductionDb) * (targetDb > slowReductionDb ? slowAttackCoeff : slowReleaseCoeff);

        const double goalDb = std::max (-30.0, -(0.7 * fastReductionDb + 0.3 * slowReductionDb));
        reductionDb += (goalDb - reductionDb) * (goalDb < reductionDb ? fastAttackCoeff : fastReleaseCoeff);

        if (reductionDb != 0.0)
        {
            const double gain = decibelsToGain (reductionDb);
            l *= gain;
            r *= gain;
        }

        // A light, slightly asymmetric colour that grows with the reduction.
        // Its square law stops growing above the input rail, so a finite
        // sample, however hot, keeps a finite colour.
        const double k = std::min (0.08, std::abs (reductionDb) * a * 0.002);

        if (k > 1e-6)
        {
            l = l + k * l * std::min (std::abs (l), colourRail) + colourBias * k;
            r = r + k * r * std::min (std::abs (r), colourRail) - 0.85 * colourBias * k;
        }

        l = dcLeft.processSample (l);
        r = dcRight.processSample (r);

        const double makeUpDb = std::min (12.0, -0.5 * reductionDb * a);

        if (makeUpDb != 0.0)
        {
            const double makeUp = decibelsToGain (makeUpDb);
            l *= makeUp;
            r *= makeUp;
        }

        left[i] = (float) l;
        right[i] = (float) r;
    }
}
