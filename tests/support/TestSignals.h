#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

/*  Test signals for the engine. Every channel path runs a DC-removing
    high-pass, so levels are measured on a tone: 3 kHz at 48 kHz is a
    period of exactly 16 samples, and a block of a multiple of 16 samples
    holds whole periods, so its RMS times sqrt 2 is the tone's amplitude.
*/
namespace TestSignals
{
    constexpr double toneHz = 3000.0;

    /** Sample n of a sine of `amplitude` at `hz`, sampled at `rate`. */
    inline float tone (double amplitude, juce::int64 n, double rate = 48000.0, double hz = toneHz)
    {
        return (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * hz * (double) n / rate));
    }

    /** sqrt 2 x the RMS of the first numSamples of a channel. */
    inline float amplitude (const juce::AudioBuffer<float>& buffer, int channel, int numSamples = -1)
    {
        const int n = numSamples < 0 ? buffer.getNumSamples() : numSamples;
        return buffer.getRMSLevel (channel, 0, n) * std::sqrt (2.0f);
    }
}
