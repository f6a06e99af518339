#pragma once

#include "DspBuildingBlocks.h"

#include <juce_audio_basics/juce_audio_basics.h>

/** The leading fields the master's two dynamics stages share: the rate, the
    retention factor of the slow gain-reduction average behind the automatic
    release, and the true bypass crossfaded against a dry copy. */
struct MasterDynamicsBase
{
    explicit MasterDynamicsBase (double initialAverageCoeff) noexcept : averageCoeff (initialAverageCoeff) {}

    double sampleRate = 44100.0;
    double averageCoeff;
    bool bypassed = false;
    OnePoleSmoother wet;                // 1 = processed
    juce::AudioBuffer<float> dryCopy;

    /** Per sample the wet share steps once and each channel becomes
        (1 - w) dry + w processed; the right channel only when both the
        buffer and the dry copy have one. */
    void crossfadeBypass (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;

protected:
    /** Sizes the dry copy (allocates), stores the rate and primes the bypass
        crossfade at rest: 0 when bypassed, else 1. */
    void prepareBase (double newSampleRate, int maxBlock);
};
