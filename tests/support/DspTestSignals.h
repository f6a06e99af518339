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

    /** The amplitude in dB (0 dB: a sine of peak 1) of the component at
        `hz` in n samples, under a Hann window: a tone far from `hz` leaks
        nothing measurable into it. */
    inline double levelAtDb (const float* samples, int n, double rate, double hz)
    {
        double re = 0.0, im = 0.0, windowSum = 0.0;
        const double twoPi = 2.0 * juce::MathConstants<double>::pi;

        for (int i = 0; i < n; ++i)
        {
            const double w = 0.5 - 0.5 * std::cos (twoPi * (i + 0.5) / n);
            const double phase = twoPi * hz * i / rate;
            re += w * samples[i] * std::cos (phase);
            im -= w * samples[i] * std::sin (phase);
            windowSum += w;
        }

        return 20.0 * std::log10 (2.0 * std::sqrt (re * re + im * im) / windowSum + 1.0e-30);
    }

    /** A tone at `hz` fitted to n samples (with a constant), in dB as
        above, and what is left of the samples once it is taken away, in dB
        under the tone: every other component together. */
    struct ToneFit
    {
        double levelDb = -600.0;
        double restUnderToneDb = 0.0;
    };

    inline ToneFit fitTone (const float* samples, int n, double rate, double hz)
    {
        const double twoPi = 2.0 * juce::MathConstants<double>::pi;

        // Least squares over sine, cosine and a constant.
        double m[3][3] {}, v[3] {};

        for (int i = 0; i < n; ++i)
        {
            const double basis[3] = { std::sin (twoPi * hz * i / rate), std::cos (twoPi * hz * i / rate), 1.0 };

            for (int r = 0; r < 3; ++r)
            {
                v[r] += basis[r] * samples[i];

                for (int c = 0; c < 3; ++c)
                    m[r][c] += basis[r] * basis[c];
            }
        }

        // Gaussian elimination of the 3 x 3 system.
        for (int col = 0; col < 3; ++col)
        {
            for (int row = col + 1; row < 3; ++row)
            {
                const double f = m[row][col] / m[col][col];

                for (int c = col; c < 3; ++c)
                    m[row][c] -= f * m[col][c];

                v[row] -= f * v[col];
            }
        }

        double x[3] {};

        for (int row = 2; row >= 0; --row)
        {
            double sum = v[row];

            for (int c = row + 1; c < 3; ++c)
                sum -= m[row][c] * x[c];

            x[row] = sum / m[row][row];
        }

        double rest = 0.0;

        for (int i = 0; i < n; ++i)
        {
            const double fitted = x[0] * std::sin (twoPi * hz * i / rate) + x[1] * std::cos (twoPi * hz * i / rate) + x[2];
            rest += (samples[i] - fitted) * (samples[i] - fitted);
        }

        const double amplitude = std::sqrt (x[0] * x[0] + x[1] * x[1]);
        ToneFit fit;
        fit.levelDb = 20.0 * std::log10 (amplitude + 1.0e-30);
        fit.restUnderToneDb = 20.0 * std::log10 (std::sqrt (2.0 * rest / n) + 1.0e-30) - fit.levelDb;
        return fit;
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
