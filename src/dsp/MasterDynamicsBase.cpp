/*
 * Keeps the true bypass of the master dynamics stages: preparation sizes a two-channel dry copy
 * and sets the wet smoother, setBypassed retargets it, and each crossfade blends processed samples
 * with that copy. The buffer overload trims the length to what both buffers hold.
 */
#include "MasterDynamicsBase.h"
#include "WorkBuffer.h"

void MasterDynamicsBase::prepareBase (double newSampleRate, int maxBlock)
{
    prepareWorkBuffer (dryCopy, 2, juce::jmax (1, maxBlock));
    wet.coefficient = onePoleCoefficient (newSampleRate, 0.01);
    // Starting at rest keeps the first block from fading in or out.
    wet.current = wet.target = bypassed ? 0.0 : 1.0;
    sampleRate = newSampleRate;
}

void MasterDynamicsBase::setBypassed (bool shouldBeBypassed) noexcept
{
    bypassed = shouldBeBypassed;
    wet.setTarget (shouldBeBypassed ? 0.0 : 1.0);
}

void MasterDynamicsBase::crossfadeBypass (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    if (buffer.getNumChannels() < 1 || dryCopy.getNumChannels() < 1)
        return;

    const auto n = juce::jmin (numSamples, buffer.getNumSamples(), dryCopy.getNumSamples());
    const bool stereo = buffer.getNumChannels() > 1 && dryCopy.getNumChannels() > 1;

    // Null right makes the piece crossfade mono.
    crossfadeBypass (buffer.getWritePointer (0), stereo ? buffer.getWritePointer (1) : nullptr, n);
}

void MasterDynamicsBase::crossfadeBypass (float* left, float* right, int numSamples) noexcept
{
    const auto* dryLeft = dryCopy.getReadPointer (0);
    const auto* dryRight = right != nullptr ? dryCopy.getReadPointer (1) : nullptr;

    for (int i = 0; i < numSamples; ++i)
    {
        // One step per sample, stereo or mono, so the glide lasts equally.
        const auto w = (float) wet.getNextValue();
        left[i] = (1.0f - w) * dryLeft[i] + w * left[i];

        if (right != nullptr)
            right[i] = (1.0f - w) * dryRight[i] + w * right[i];
    }
}
