#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

/*  Signals and block runners the stage tests share. */
namespace DspTestSignals
{
    /** A sine of `peakDb` dBFS at `frequencyHz`, the same on both channels. */
    inline juce::AudioBuffer<float> sine (double rate, double frequencyHz, double peakDb, int samples)
    {
        juce::AudioBuffer<float> buffer (2, samples);
        const double peak = std::pow (10.0, peakDb / 20.0);

        for (int i = 0; i < samples; ++i)
        {
            const auto x = (float) (peak * std::sin (2.0 * juce::MathConstants<double>::pi * frequencyHz * i / rate));
            buffer.setSample (0, i, x);
            buffer.setSample (1, i, x);
        }

        return buffer;
    }

    /** Runs a copy of `input` through `process (view, numSamples)` in blocks
        of `blockSize`, each block a view with its own length, and returns
        the output. */
    template <typename Process>
    juce::AudioBuffer<float> processInBlocks (const juce::AudioBuffer<float>& input, int blockSize, Process&& process)
    {
        juce::AudioBuffer<float> output (input);

        for (int start = 0; start < output.getNumSamples(); start += blockSize)
        {
            const int n = juce::jmin (blockSize, output.getNumSamples() - start);
            juce::AudioBuffer<float> view (output.getArrayOfWritePointers(), output.getNumChannels(), start, n);
            process (view, n);
        }

        return output;
    }
}
