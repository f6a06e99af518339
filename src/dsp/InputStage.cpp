#include "InputStage.h"
#include "FastMath.h"

#include <algorithm>
#include <cmath>

namespace
{
    // 20 log10 (e) / 12: dB above -18 dBFS per 12 dB, from the natural log.
    constexpr double nepersToTwelveDbSteps = 0.7238241365054197;
    constexpr double kneeOffsetSteps = 1.5;     // -18 dBFS is 1.5 steps of 12 dB below full scale
    constexpr double envelopeFloor = 1e-9;
    constexpr double squeeze = 0.05;
    constexpr double outputLimit = 2.0;

    double finiteOrSilence (float sample) noexcept
    {
        return std::isfinite (sample) ? (double) sample : 0.0;
    }

    double shape (double x, double offset, double drive, DcBlocker& blocker) noexcept
    {
        double y = FastMath::tanh ((x + offset) * drive) / drive;
        y = y / (std::abs (y) * squeeze + 1.0);
        y = blocker.processSample (y);
        return std::clamp (y, -outputLimit, outputLimit);
    }
}

void processInputStage (juce::AudioBuffer<float>& buffer, int numSamples, double& envelope,
                        double attackCoeff, double releaseCoeff, float headroom,
                        DcBlocker& dcLeft, DcBlocker& dcRight, double bias) noexcept
{
    const int n = juce::jmin (numSamples, buffer.getNumSamples());

    if (buffer.getNumChannels() < 1 || n < 1)
        return;

    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;

    const double h = std::max (0.1, (double) headroom);
    const double stepsPerNeper = (2.0 / h) * nepersToTwelveDbSteps;
    const double stepsAtFullScale = (2.0 / h) * kneeOffsetSteps;

    // Below the knee the drive is exactly 1: the envelope is compared with
    // the knee (less a margin far wider than the log's rounding) instead of
    // taking its log.
    const double kneeEnvelope = std::exp (-stepsAtFullScale / stepsPerNeper) * (1.0 - 1.0e-9);

    for (int i = 0; i < n; ++i)
    {
        const double l = finiteOrSilence (left[i]);
        const double r = right != nullptr ? finiteOrSilence (right[i]) : 0.0;
        const double level = right != nullptr ? std::max (std::abs (l), std::abs (r)) : std::abs (l);

        envelope += (level - envelope) * (level > envelope ? attackCoeff : releaseCoeff);

        const double floored = envelope + envelopeFloor;
        const double drive = floored < kneeEnvelope ? 1.0
                                                    : 1.0 + std::max (0.0, stepsPerNeper * FastMath::log (floored) + stepsAtFullScale);

        left[i] = (float) shape (l, ((drive - 1.0) * 0.8 + 0.2) * bias, drive, dcLeft);

        if (right != nullptr)
            right[i] = (float) shape (r, -((drive - 1.0) * 0.85 + 0.15) * bias, drive, dcRight);
    }
}
