#pragma once

#include "support/DspTestSignals.h"

#include <gtest/gtest.h>

#include <cmath>

/*  The bypass crossfade of the master dynamics stages, checked the same way
    for each: a stage held in bypass, taken out of it and put back. */
namespace BypassCrossfade
{
    /** `input` (a second at `rate`) runs through `active` whole, and through
        `bypassed` (prepared in bypass) in two halves: the first bypassed,
        which must give the input exactly; then out of bypass, where on every
        sample whose processed output stands at least `minimumDifference`
        from the input the processed share, (out - in) / (processed - in),
        follows 1 - exp (-t / 10 ms) and never falls, and reaches the whole
        by the end. Put back in bypass, the stage gives the input within
        1e-6 over the input's last tenth. Each channel is checked; `leaving`
        receives the half run out of bypass. Call it under
        ASSERT_NO_FATAL_FAILURE. */
    template <typename Stage>
    void check (Stage& active, Stage& bypassed, const juce::AudioBuffer<float>& input, double rate,
                double minimumDifference, juce::AudioBuffer<float>& leaving)
    {
        const auto run = [] (Stage& stage, const juce::AudioBuffer<float>& signal)
        {
            return DspTestSignals::processInBlocks (signal, 512, [&] (juce::AudioBuffer<float>& view, int n) { stage.process (view, n); });
        };

        const int numChannels = input.getNumChannels();
        const auto processed = run (active, input);

        const int half = input.getNumSamples() / 2;
        juce::AudioBuffer<float> firstHalf (numChannels, half), secondHalf (numChannels, input.getNumSamples() - half);

        for (int ch = 0; ch < numChannels; ++ch)
        {
            firstHalf.copyFrom (ch, 0, input, ch, 0, half);
            secondHalf.copyFrom (ch, 0, input, ch, half, secondHalf.getNumSamples());
        }

        // Bypassed: the input exactly.
        const auto dry = run (bypassed, firstHalf);

        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < half; ++i)
                ASSERT_EQ (dry.getSample (ch, i), input.getSample (ch, i)) << "channel " << ch << ", sample " << i;

        // Leaving bypass: the processed share follows 1 - exp (-t / 10 ms).
        bypassed.setBypassed (false);
        leaving = run (bypassed, secondHalf);

        for (int ch = 0; ch < numChannels; ++ch)
        {
            double previousShare = 0.0;

            for (int i = 0; i < leaving.getNumSamples(); ++i)
            {
                const double x = input.getSample (ch, half + i);
                const double y = processed.getSample (ch, half + i);

                if (std::abs (y - x) < minimumDifference)
                    continue;

                const double share = (leaving.getSample (ch, i) - x) / (y - x);
                const double t = (i + 1) / rate;

                ASSERT_NEAR (share, 1.0 - std::exp (-t / 0.01), 2.0e-3) << "channel " << ch << ", sample " << i;
                ASSERT_GE (share, previousShare - 1.0e-4) << "channel " << ch << ", sample " << i;
                previousShare = share;
            }

            EXPECT_GT (previousShare, 0.9999) << "channel " << ch;
        }

        // Entering bypass again settles back on the input.
        bypassed.setBypassed (true);
        const auto back = run (bypassed, input);

        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = (int) (0.9 * rate); i < back.getNumSamples(); ++i)
                ASSERT_NEAR (back.getSample (ch, i), input.getSample (ch, i), 1.0e-6) << "channel " << ch << ", sample " << i;
    }
}
