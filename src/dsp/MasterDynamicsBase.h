#pragma once

#include "DspBuildingBlocks.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

/** The leading fields the master's two dynamics stages share: the rate, the
    retention factor of the slow gain-reduction average behind the automatic
    release, and the true bypass crossfaded against a dry copy.

    The dry copy is sized once, at preparation, to the largest block; the
    stages never grow it on the audio thread and work through a longer block
    in pieces of the prepared length instead. */
struct MasterDynamicsBase
{
    explicit MasterDynamicsBase (double initialAverageCoeff) noexcept : averageCoeff (initialAverageCoeff) {}

    double sampleRate = 44100.0;
    double averageCoeff;
    bool bypassed = false;
    OnePoleSmoother wet;                // 1 = processed
    juce::AudioBuffer<float> dryCopy;

    /** Sets `bypassed` and points the bypass crossfade at the dry signal (0)
        or the processed one (1); the crossfade glides over 10 ms. Called once
        per block before `process`. */
    void setBypassed (bool shouldBeBypassed) noexcept;

    /** Per sample the wet share steps once and each channel becomes
        (1 - w) dry + w processed, over the first `numSamples` samples (at most
        the buffer's and the dry copy's length); the right channel only when
        both the buffer and the dry copy have one. */
    void crossfadeBypass (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;

protected:
    /** What the meter reads for a block whose deepest gain change was
        `deepestReductionDb`: a stage switched out of the path reduces
        nothing the listener hears, so its meter rests at 0 dB while its
        detector keeps running. */
    float meteredReductionDb (double deepestReductionDb) const noexcept
    {
        return bypassed ? 0.0f : (float) deepestReductionDb;
    }

    /** Sizes the dry copy (allocates), stores the rate and primes the bypass
        crossfade at rest: 0 when bypassed, else 1. */
    void prepareBase (double newSampleRate, int maxBlock);

    /** The bypass crossfade of one piece held in the dry copy's first
        `numSamples` samples; `right` is null for a one-channel piece. */
    void crossfadeBypass (float* left, float* right, int numSamples) noexcept;

    /** Splits the first `numSamples` samples of the first one or two channels
        into pieces no longer than the dry copy. For each piece, samples that
        are not finite become 0 (so one bad sample cannot stay in a detector
        or a filter for good), the dry copy receives the piece,
        `processPiece (left, right, count)` works on it in place (`right` is
        null for a one-channel buffer), and the piece is crossfaded against
        the dry copy. Returns false, leaving the buffer untouched, when there
        is nothing to process or the stage has not been prepared. */
    template <typename PieceFunction>
    bool processInPieces (juce::AudioBuffer<float>& buffer, int numSamples, PieceFunction&& processPiece) noexcept
    {
        const int channels = juce::jmin (2, buffer.getNumChannels());
        const int total = juce::jmin (numSamples, buffer.getNumSamples());
        const int capacity = dryCopy.getNumChannels() >= 2 ? dryCopy.getNumSamples() : 0;

        if (channels < 1 || total < 1 || capacity < 1)
            return false;

        float* const left = buffer.getWritePointer (0);
        float* const right = channels > 1 ? buffer.getWritePointer (1) : nullptr;

        for (int start = 0; start < total; start += capacity)
        {
            const int count = juce::jmin (capacity, total - start);
            float* const pieceLeft = left + start;
            float* const pieceRight = right != nullptr ? right + start : nullptr;

            replaceNonFinite (pieceLeft, count);
            dryCopy.copyFrom (0, 0, pieceLeft, count);

            if (pieceRight != nullptr)
            {
                replaceNonFinite (pieceRight, count);
                dryCopy.copyFrom (1, 0, pieceRight, count);
            }

            processPiece (pieceLeft, pieceRight, count);
            crossfadeBypass (pieceLeft, pieceRight, count);
        }

        return true;
    }

    static void replaceNonFinite (float* samples, int numSamples) noexcept
    {
        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (samples[i]))
                samples[i] = 0.0f;
    }
};
