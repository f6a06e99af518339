#include "Mp3SeekPoints.h"

#include <cmath>

namespace
{
    /** Resume points back from the wanted one that the reader may decode
        from to start where it gives the straight decode's bits (four
        frames each). */
    constexpr int maxExtraResumePoints = 4;

    /** The frame, counted from a resume point, that the reader is asked
        for: JUCE's reader resumes at the multiple of four at or below the
        frame before it, and decodes the frames before it only to warm up. */
    constexpr int askedFrameAfterPoint = 3;

    /** Samples compared per frame, and over how many frames. */
    constexpr int printOffsets[] = { 7, 301, 613, 1009 };
    constexpr int printsPerFrame = (int) std::size (printOffsets);
    constexpr int comparedFrames = 2;

    /** The furthest a resumed reader's samples were seen to lie from the
        straight decode's, in frames. */
    constexpr int maxFramesOff = 2;

    void takePrints (const juce::AudioBuffer<float>& decoded, int frames, float* prints)
    {
        for (int f = 0; f < frames; ++f)
            for (int p = 0; p < printsPerFrame; ++p)
                prints[f * printsPerFrame + p] = decoded.getSample (0, f * Mp3SeekPoints::samplesPerFrame + printOffsets[p]);
    }
}

Mp3SeekPoints Mp3SeekPoints::measure (juce::AudioFormatReader& reader)
{
    Mp3SeekPoints points;
    const int channels = (int) reader.numChannels;
    const auto frames = reader.lengthInSamples / samplesPerFrame;
    constexpr int chunkFrames = 16;

    if (channels < 1 || frames < 4 * 2 + askedFrameAfterPoint + comparedFrames + maxFramesOff)
        return points;

    // The straight decode, a few samples of every frame.
    std::vector<float> straight ((size_t) (frames * printsPerFrame));
    juce::AudioBuffer<float> decoded (channels, chunkFrames * samplesPerFrame);

    for (juce::int64 f = 0; f < frames; f += chunkFrames)
    {
        const int n = (int) juce::jmin ((juce::int64) chunkFrames, frames - f);
        reader.read (decoded.getArrayOfWritePointers(), channels, f * samplesPerFrame, n * samplesPerFrame);
        takePrints (decoded, n, straight.data() + f * printsPerFrame);
    }

    // Every resume point, in order: each read starts where the last did not
    // end, so the reader jumps to it afresh.
    const auto count = (frames - askedFrameAfterPoint - comparedFrames - maxFramesOff) / 4;
    points.framesAhead.resize ((size_t) count);
    points.exactAtOrBefore.resize ((size_t) count);
    int lastAhead = 0;
    std::int32_t lastExact = -1;

    for (juce::int64 m = 0; m < count; ++m)
    {
        const auto asked = 4 * m + askedFrameAfterPoint;
        reader.read (decoded.getArrayOfWritePointers(), channels, asked * samplesPerFrame, comparedFrames * samplesPerFrame);
        float resumed[comparedFrames * printsPerFrame];
        takePrints (decoded, comparedFrames, resumed);

        // The offset whose straight samples are nearest, the last point's
        // when several are as near (silence).
        int bestAhead = lastAhead;
        float bestError = -1.0f;

        for (int ahead = -maxFramesOff; ahead <= maxFramesOff; ++ahead)
        {
            const auto from = asked + ahead;

            if (from < 0 || from + comparedFrames > frames)
                continue;

            float error = 0.0f;

            for (int i = 0; i < comparedFrames * printsPerFrame; ++i)
                error = juce::jmax (error, std::abs (resumed[i] - straight[(size_t) (from * printsPerFrame + i)]));

            if (bestError < 0.0f || error < bestError || (error == bestError && ahead == lastAhead))
            {
                bestError = error;
                bestAhead = ahead;
            }
        }

        if (bestError == 0.0f)
            lastExact = (std::int32_t) m;

        points.framesAhead[(size_t) m] = (std::int8_t) bestAhead;
        points.exactAtOrBefore[(size_t) m] = lastExact;
        lastAhead = bestAhead;
    }

    return points;
}

Mp3SeekPoints::Entry Mp3SeekPoints::entryFor (juce::int64 sample) const noexcept
{
    const juce::int64 frame = sample / samplesPerFrame;
    constexpr juce::int64 firstReachable = askedFrameAfterPoint + maxFramesOff;

    if (frame < firstReachable + 1 || ! usable())
        return {};

    // The last point whose samples start at or before `sample` whatever
    // its offset.
    auto point = juce::jmin ((frame - firstReachable) / 4, (juce::int64) framesAhead.size() - 1);
    const auto exact = exactAtOrBefore[(size_t) point];

    if (exact >= 0 && point - exact <= maxExtraResumePoints)
        point = exact;

    const juce::int64 readerStart = (4 * point + askedFrameAfterPoint) * samplesPerFrame;
    return { readerStart, readerStart + framesAhead[(size_t) point] * samplesPerFrame };
}
