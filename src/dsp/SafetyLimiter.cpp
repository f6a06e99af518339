/*
 * Limits the master output in place: a one-pole follower of the louder side's magnitude divides
 * the signal by the envelope while it exceeds 1, then a hard clip to [-1, +1] catches what the
 * follower lags behind.
 */
#include "SafetyLimiter.h"

#include <cmath>

void processSafetyLimiter (juce::AudioBuffer<float>& buffer, int numSamples, double& envelope,
                           double attackCoeff, double releaseCoeff) noexcept
{
    if (buffer.getNumChannels() < 1)
        return;

    const int n = juce::jmin (numSamples, buffer.getNumSamples());
    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;

    if (! std::isfinite (envelope))
        envelope = 0.0;

    for (int i = 0; i < n; ++i)
    {
        if (! std::isfinite (left[i]))
            left[i] = 0.0f;

        if (right != nullptr && ! std::isfinite (right[i]))
            right[i] = 0.0f;

        const double peak = right != nullptr ? juce::jmax (std::abs (left[i]), std::abs (right[i]))
                                             : (double) std::abs (left[i]);
        const double a = envelope < peak ? attackCoeff : releaseCoeff;
        // The attack factor applies whenever the peak is above the envelope, otherwise the release
        // factor.
        envelope = (1.0 - a) * peak + a * envelope;

        // Example: an envelope of 1.25 gives gain 0.8, so a sample of 1.25 leaves at 1.0.
        const float gain = envelope > 1.0 ? (float) (1.0 / envelope) : 1.0f;
        left[i] = juce::jlimit (-1.0f, 1.0f, left[i] * gain);

        if (right != nullptr)
            right[i] = juce::jlimit (-1.0f, 1.0f, right[i] * gain);
    }
}
