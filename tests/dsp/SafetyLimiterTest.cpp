/*
 * Tests processSafetyLimiter on JUCE buffers. Each test fills a buffer, passes it with a
 * caller-held envelope and fixed attack and release coefficients, then checks the samples and the
 * envelope afterwards. The caller owns the envelope between calls, so each fresh signal starts it
 * at zero, and reusing it checks that limiting carries across blocks.
 */
#include "dsp/SafetyLimiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
    constexpr double rate = 48000.0;
    // One-pole coefficient exp(-1 / (rate * tau)) with tau 0.2 ms: rate * tau is 9.6 samples, so
    // about 0.901 at 48 kHz; release uses 50 ms, 2400 samples, about 0.99958.
    const double attack = std::exp (-1.0 / (rate * 0.0002));
    const double release = std::exp (-1.0 / (rate * 0.05));

    // Peak absolute sample over every channel; 0 for a buffer with no samples.
    float largestMagnitude (const juce::AudioBuffer<float>& buffer)
    {
        float largest = 0.0f;

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                largest = juce::jmax (largest, std::abs (buffer.getSample (ch, i)));

        return largest;
    }
}

TEST (SafetyLimiter, NoSampleLeavesAboveFullScale)
{
    const juce::ScopedNoDenormals noDenormals;

    // Levels run from below full scale up to float max, so inputs reach enormous magnitudes; seed
    // 7 makes every run draw the same noise.
    for (const float level : { 0.5f, 1.0f, 1.5f, 4.0f, 1000.0f, std::numeric_limits<float>::max() })
    {
        for (const int channels : { 1, 2 })
        {
            juce::AudioBuffer<float> buffer (channels, 512);
            juce::Random random (7);

            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample (ch, i, level * (random.nextFloat() * 2.0f - 1.0f));

            // Reset per case so no earlier case's envelope softens this one.
            double envelope = 0.0;
            processSafetyLimiter (buffer, 512, envelope, attack, release);
            EXPECT_LE (largestMagnitude (buffer), 1.0f) << level << " x" << channels;
        }
    }
}

TEST (SafetyLimiter, QuietSignalPassesUntouchedAndLoudSignalIsScaledByItsEnvelope)
{
    juce::AudioBuffer<float> buffer (2, 64);

    for (int i = 0; i < 64; ++i)
    {
        buffer.setSample (0, i, 0.5f * std::sin ((float) i * 0.3f));
        buffer.setSample (1, i, 0.25f);
    }

    // Both peaks (0.5 and 0.25) stay under 1, so ASSERT_EQ demands the exact original bits.
    juce::AudioBuffer<float> original (buffer);
    double envelope = 0.0;
    processSafetyLimiter (buffer, 64, envelope, attack, release);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), original.getSample (ch, i));

    // A steady 2.0: once the envelope has caught up, the gain is 1 / envelope.
    juce::AudioBuffer<float> loud (1, 4800);
    juce::FloatVectorOperations::fill (loud.getWritePointer (0), 2.0f, 4800);
    envelope = 0.0;
    processSafetyLimiter (loud, 4800, envelope, attack, release);
    // 4800 samples is 100 ms, far past the 9.6-sample attack, so the envelope sits at 2 and the
    // gain of 1/2 brings 2.0 to 1.0.
    EXPECT_NEAR (envelope, 2.0, 1e-9);
    EXPECT_NEAR (loud.getSample (0, 4799), 1.0f, 1e-6f);
}

TEST (SafetyLimiter, NonFiniteSamplesLeaveAsSilenceAndLimitingGoesOn)
{
    for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity() })
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 3.0f, 256);
        juce::FloatVectorOperations::fill (buffer.getWritePointer (1), -3.0f, 256);
        buffer.setSample (0, 10, bad);
        buffer.setSample (1, 20, bad);

        double envelope = 0.0;
        processSafetyLimiter (buffer, 256, envelope, attack, release);

        EXPECT_TRUE (std::isfinite (envelope));
        EXPECT_EQ (buffer.getSample (0, 10), 0.0f);
        EXPECT_EQ (buffer.getSample (1, 20), 0.0f);

        for (int i = 0; i < 256; ++i)
        {
            ASSERT_TRUE (std::isfinite (buffer.getSample (0, i)));
            // The -3.0 channel must come out limited despite the bad sample on it.
            ASSERT_LE (std::abs (buffer.getSample (1, i)), 1.0f);
        }

        // The next block is still limited by a working envelope.
        juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 3.0f, 256);
        juce::FloatVectorOperations::fill (buffer.getWritePointer (1), 3.0f, 256);
        processSafetyLimiter (buffer, 256, envelope, attack, release);
        // The carried envelope tracks the steady 3.0, giving a gain of 1/3.
        EXPECT_NEAR (envelope, 3.0, 1e-6);
        EXPECT_NEAR (buffer.getSample (0, 255), 1.0f, 1e-6f);
    }

    // A non-finite envelope left by anything else is restarted.
    juce::AudioBuffer<float> buffer (1, 16);
    juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 0.5f, 16);
    double envelope = std::numeric_limits<double>::quiet_NaN();
    processSafetyLimiter (buffer, 16, envelope, attack, release);
    EXPECT_TRUE (std::isfinite (envelope));
    // A quiet 0.5 passes unchanged, so the restarted envelope adds no gain reduction.
    EXPECT_EQ (buffer.getSample (0, 15), 0.5f);
}
