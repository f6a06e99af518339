#pragma once

#include "ParameterCache.h"

#include "dsp/DspBuildingBlocks.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

/*  Small pieces of the block that every strip kind shares: pan angles, the
    equal-power pan, silence tests, gain ramps over a block and views of a
    work buffer cut to the block's length. All real-time safe: no allocation,
    no lock.
*/
namespace BlockHelpers
{
    constexpr float halfPi = 1.5707963267948966f;

    /** A pan position -100..+100 as an angle 0..pi/2: cos is the left gain,
        sin the right gain. */
    inline float panAngle (float pan) noexcept
    {
        return (pan + 100.0f) / 200.0f * halfPi;
    }

    /** A choice parameter's index: its value rounded to nearest, ties to even. */
    inline int choiceIndex (const std::atomic<float>* p) noexcept
    {
        return (int) std::nearbyint (readParameterValue (p));
    }

    /** True when some sample's magnitude exceeds `threshold` (non-negative
        and finite); a NaN counts as below it, an infinity above. Compares
        the magnitudes' bit patterns, which order like the numbers they hold,
        in runs of 64 the compiler vectorises. */
    inline bool anySampleAbove (const float* samples, int numSamples, float threshold) noexcept
    {
        int32_t thresholdBits;
        std::memcpy (&thresholdBits, &threshold, sizeof thresholdBits);
        constexpr int32_t infinityBits = 0x7f800000;

        for (int start = 0; start < numSamples; start += 64)
        {
            const int end = std::min (numSamples, start + 64);
            int32_t above = 0;

            for (int i = start; i < end; ++i)
            {
                int32_t bits;
                std::memcpy (&bits, samples + i, sizeof bits);
                const int32_t magnitude = bits & 0x7fffffff;
                above |= (int32_t) (magnitude > thresholdBits) & (int32_t) (magnitude <= infinityBits);
            }

            if (above != 0)
                return true;
        }

        return false;
    }

    /** The most a channel's source can carry into its strip, +24 dBFS: where
        the input rails of an analogue desk clip, far above any real signal. */
    constexpr float inputRail = 16.0f;

    /** Clips a source to the input rail. A NaN passes through unchanged, for
        the preamp to take as silence. */
    inline void limitToInputRail (float* samples, int numSamples) noexcept
    {
        for (int i = 0; i < numSamples; ++i)
            samples[i] = std::min (std::max (samples[i], -inputRail), inputRail);
    }

    /** Whether one of the samples is a NaN or an infinity: one branch-free
        pass over the exponent bits. */
    inline bool holdsNonFinite (const float* samples, int numSamples) noexcept
    {
        uint32_t found = 0;

        for (int i = 0; i < numSamples; ++i)
        {
            uint32_t bits;
            std::memcpy (&bits, samples + i, sizeof (bits));
            found |= (uint32_t) ((bits & 0x7f800000u) == 0x7f800000u);
        }

        return found != 0;
    }

    /** Whether the first numSamples of some channel hold a NaN or an
        infinity (a buffer flagged clear holds none). */
    inline bool holdsNonFinite (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept
    {
        if (buffer.hasBeenCleared())
            return false;

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            if (holdsNonFinite (buffer.getReadPointer (ch), numSamples))
                return true;

        return false;
    }

    /** Every sample of every channel at most 1e-10 in magnitude (a buffer
        flagged clear is silent). */
    inline bool isBlockSilent (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept
    {
        if (buffer.hasBeenCleared())
            return true;

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            if (anySampleAbove (buffer.getReadPointer (ch), numSamples, 1e-10f))
                return false;

        return true;
    }

    /** The first numSamples samples of both sides of a stereo work buffer,
        for stages that process a whole buffer; allocates nothing. */
    inline juce::AudioBuffer<float> stereoView (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
    {
        float* channels[2] { buffer.getWritePointer (0), buffer.getWritePointer (1) };
        return juce::AudioBuffer<float> (channels, 2, numSamples);
    }

    /** A smoother's value at the start and at the end of one block. */
    struct BlockRamp
    {
        float start, end;
    };

    /** Sets the target, then advances the smoother over the block. */
    inline BlockRamp rampOverBlock (juce::SmoothedValue<float>& smoother, float target, int numSamples) noexcept
    {
        smoother.setTargetValue (target);
        const float start = smoother.getCurrentValue();
        smoother.skip (numSamples);
        return { start, smoother.getCurrentValue() };
    }

    /** Multiplies both sides of a stereo buffer by the ramp, one step a sample. */
    inline void applyLinearRamp (LinearRamp& ramp, juce::AudioBuffer<float>& buffer, int numSamples) noexcept
    {
        auto* left = buffer.getWritePointer (0);
        auto* right = buffer.getWritePointer (1);

        for (int i = 0; i < numSamples; ++i)
        {
            const auto g = (float) ramp.getNextValue();
            left[i] *= g;
            right[i] *= g;
        }
    }

    /** The equal-power pan of a stereo signal: the left side by the cosine
        and the right side by the sine of the pan angle, both interpolated
        linearly over the block from the start to the end position. */
    inline void applyEqualPowerPan (juce::AudioBuffer<float>& buffer, int numSamples, float panStart, float panEnd) noexcept
    {
        const float cosStart = std::cos (panAngle (panStart)), cosEnd = std::cos (panAngle (panEnd));
        const float sinStart = std::sin (panAngle (panStart)), sinEnd = std::sin (panAngle (panEnd));
        const float perSample = 1.0f / (float) juce::jmax (1, numSamples);
        auto* left = buffer.getWritePointer (0);
        auto* right = buffer.getWritePointer (1);

        for (int i = 0; i < numSamples; ++i)
        {
            const float t = (float) i * perSample;
            left[i] *= cosStart + (cosEnd - cosStart) * t;
            right[i] *= sinStart + (sinEnd - sinStart) * t;
        }
    }

    /** Adds a stereo source into a destination through a route gain over
        the block: at unity when the route stands fully open, with a linear
        ramp while it moves, not at all while it stands shut. */
    inline void addThroughRoute (juce::AudioBuffer<float>& destination, const juce::AudioBuffer<float>& source,
                                 int numSamples, BlockRamp route) noexcept
    {
        if (route.start >= 0.9999f && route.end >= 0.9999f)
        {
            destination.addFrom (0, 0, source, 0, 0, numSamples);
            destination.addFrom (1, 0, source, 1, 0, numSamples);
        }
        else if (route.start > 1e-4f || route.end > 1e-4f)
        {
            destination.addFromWithRamp (0, 0, source.getReadPointer (0), numSamples, route.start, route.end);
            destination.addFromWithRamp (1, 0, source.getReadPointer (1), numSamples, route.start, route.end);
        }
    }
}
