#pragma once

#include "support/DspTestSignals.h"
#include "support/NoAllocationCheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

/*  What the master dynamics stages (the compressor and the limiter) must do
    alike with the buffers they are handed, checked the same way for each: a
    sample that is not a number, a block longer than the stage was prepared
    for, a one-channel buffer, and no preparation at all. A stage's test
    gives a maker, `make (maxBlock)`, returning the stage prepared as the
    engine prepares it (a std::unique_ptr) on settings that make it work,
    and the signal that drives it. Call each under ASSERT_NO_FATAL_FAILURE.
*/
namespace MasterDynamicsChecks
{
    /** `input` through `stage` in blocks of `blockSize`, each a view with its length. */
    template <typename Stage>
    juce::AudioBuffer<float> run (Stage& stage, const juce::AudioBuffer<float>& input, int blockSize = 512)
    {
        return DspTestSignals::processInBlocks (input, blockSize, [&] (juce::AudioBuffer<float>& view, int n) { stage.process (view, n); });
    }

    /** NaN, +inf and -inf at sample 1000 of `channel` give, sample for sample,
        what a 0 there gives, and the reduction stays finite and deeper than
        `reductionBelowDb`. */
    template <typename Make>
    void nonFiniteSampleIsTakenAsSilence (Make&& make, const juce::AudioBuffer<float>& input, int channel, float reductionBelowDb)
    {
        juce::ScopedNoDenormals noDenormals;

        for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity() })
        {
            SCOPED_TRACE (bad);
            auto withBad = input, withZero = input;
            withBad.setSample (channel, 1000, bad);
            withZero.setSample (channel, 1000, 0.0f);

            auto stage = make (512);
            auto twin = make (512);
            const auto output = run (*stage, withBad);
            const auto expected = run (*twin, withZero);

            for (int ch = 0; ch < output.getNumChannels(); ++ch)
                for (int i = 0; i < output.getNumSamples(); ++i)
                    ASSERT_EQ (output.getSample (ch, i), expected.getSample (ch, i)) << "channel " << ch << " sample " << i;

            EXPECT_TRUE (std::isfinite (stage->gainReductionDb));
            EXPECT_LT (stage->gainReductionDb, reductionBelowDb);
        }
    }

    /** Calls of 1000 samples against a stage prepared for `prepared`, each on
        a view that runs 200 samples further (those are left for the next
        call), allocate nothing and give what blocks of `prepared` give. */
    template <typename Make>
    void longBlockIsWorkedThroughInPiecesWithoutAllocating (Make&& make, const juce::AudioBuffer<float>& input, int prepared)
    {
        juce::ScopedNoDenormals noDenormals;
        const int length = input.getNumSamples();
        const int channels = input.getNumChannels();

        auto inSmallBlocks = make (prepared);
        const auto expected = run (*inSmallBlocks, input, prepared);

        auto stage = make (prepared);
        juce::AudioBuffer<float> output (input);

        for (int start = 0; start < length; start += 1000)
        {
            const int viewLength = juce::jmin (1200, length - start);
            const int n = juce::jmin (1000, viewLength);
            juce::AudioBuffer<float> view (output.getArrayOfWritePointers(), channels, start, viewLength);
            juce::AudioBuffer<float> beyond (channels, viewLength - n);

            for (int ch = 0; ch < channels; ++ch)
                beyond.copyFrom (ch, 0, view, ch, n, viewLength - n);

            ScopedAllocationCounter allocations;
            stage->process (view, n);
            EXPECT_NO_ALLOCATIONS (allocations.count());

            for (int ch = 0; ch < channels; ++ch)
                for (int i = n; i < viewLength; ++i)
                    ASSERT_EQ (view.getSample (ch, i), beyond.getSample (ch, i - n)) << "touched beyond the call, channel " << ch;
        }

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < length; ++i)
                ASSERT_EQ (output.getSample (ch, i), expected.getSample (ch, i)) << "channel " << ch << " sample " << i;
    }

    /** The first channel of `stereoInput` alone in a one-channel buffer comes
        out as that channel of the stereo run, with the same reduction, deeper
        than `reductionBelowDb`. */
    template <typename Make>
    void oneChannelBufferIsProcessedAsMono (Make&& make, const juce::AudioBuffer<float>& stereoInput, float reductionBelowDb)
    {
        juce::ScopedNoDenormals noDenormals;
        juce::AudioBuffer<float> monoInput (1, stereoInput.getNumSamples());
        monoInput.copyFrom (0, 0, stereoInput, 0, 0, stereoInput.getNumSamples());

        auto stereo = make (512);
        auto mono = make (512);
        const auto stereoOutput = run (*stereo, stereoInput);
        const auto monoOutput = run (*mono, monoInput);

        for (int i = 0; i < monoOutput.getNumSamples(); ++i)
            ASSERT_EQ (monoOutput.getSample (0, i), stereoOutput.getSample (0, i)) << "sample " << i;

        EXPECT_EQ (mono->gainReductionDb, stereo->gainReductionDb);
        EXPECT_LT (mono->gainReductionDb, reductionBelowDb);
    }

    /** A stage given its controls but never prepared passes `input` as it is
        and shows no reduction. */
    template <typename Stage>
    void unpreparedStageLeavesTheBufferAlone (Stage& stage, juce::AudioBuffer<float> input)
    {
        const auto original = input;
        stage.process (input, input.getNumSamples());

        for (int ch = 0; ch < input.getNumChannels(); ++ch)
            for (int i = 0; i < input.getNumSamples(); ++i)
                ASSERT_EQ (input.getSample (ch, i), original.getSample (ch, i)) << "channel " << ch << " sample " << i;

        EXPECT_EQ (stage.gainReductionDb, 0.0f);
    }
}
