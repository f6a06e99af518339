#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

/** The last stage of the master output: a fast peak follower (0.2 ms
    attack, 50 ms release, both given as retention factors) scales the
    output down while its envelope is above full scale, then every sample
    is clipped to [-1, +1]. Processes channel 0 and, when present, channel 1
    of the first numSamples samples in place.

    A non-finite sample is taken as silence before it reaches the envelope
    and leaves as 0, so one bad value can neither reach the device nor stop
    the limiting. */
void processSafetyLimiter (juce::AudioBuffer<float>& buffer, int numSamples, double& envelope,
                           double attackCoeff, double releaseCoeff) noexcept;
