#include "Mp3SeekPoints.h"

#include <cmath>
#include <thread>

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

    /** A shorter stream is played from its start after every jump. */
    constexpr int minimumResumePoints = 2;

    void takePrints (const juce::AudioBuffer<float>& decoded, int frames, float* prints)
    {
        for (int f = 0; f < frames; ++f)
            for (int p = 0; p < printsPerFrame; ++p)
                prints[f * printsPerFrame + p] = decoded.getSample (0, f * Mp3SeekPoints::samplesPerFrame + printOffsets[p]);
    }

    bool stopped (const Mp3SeekPoints::StopAsker& shouldStop)
    {
        return shouldStop && shouldStop();
    }

    /** The whole stream decoded from its start, and a few samples of every
        whole frame: `reader` must not have jumped beyond its start yet.
        False when told to stop first. */
    bool decodeStraight (juce::AudioFormatReader& reader, float* prints, const Mp3SeekPoints::StopAsker& shouldStop)
    {
        constexpr int chunkFrames = 16;
        constexpr int chunkSamples = chunkFrames * Mp3SeekPoints::samplesPerFrame;
        const auto frames = reader.lengthInSamples / Mp3SeekPoints::samplesPerFrame;
        juce::AudioBuffer<float> decoded ((int) reader.numChannels, chunkSamples);

        for (juce::int64 at = 0; at < reader.lengthInSamples; at += chunkSamples)
        {
            if (stopped (shouldStop))
                return false;

            const auto f = at / Mp3SeekPoints::samplesPerFrame;
            reader.read (decoded.getArrayOfWritePointers(), (int) reader.numChannels, at,
                         (int) juce::jmin ((juce::int64) chunkSamples, reader.lengthInSamples - at));
            takePrints (decoded, (int) juce::jmin ((juce::int64) chunkFrames, frames - f), prints + f * printsPerFrame);
        }

        return true;
    }

    /** The prints of the frames the reader gives once resumed at each point
        from `first` to before `end`, in order: each read starts where the
        last did not end, so the reader jumps to every point afresh. False
        when told to stop first. */
    bool decodeResumePoints (juce::AudioFormatReader& reader, juce::int64 first, juce::int64 end, float* prints,
                             const Mp3SeekPoints::StopAsker& shouldStop)
    {
        juce::AudioBuffer<float> decoded ((int) reader.numChannels, comparedFrames * Mp3SeekPoints::samplesPerFrame);

        for (auto m = first; m < end; ++m)
        {
            if (stopped (shouldStop))
                return false;

            const auto asked = 4 * m + askedFrameAfterPoint;
            reader.read (decoded.getArrayOfWritePointers(), (int) reader.numChannels, asked * Mp3SeekPoints::samplesPerFrame,
                         comparedFrames * Mp3SeekPoints::samplesPerFrame);
            takePrints (decoded, comparedFrames, prints + m * comparedFrames * printsPerFrame);
        }

        return true;
    }
}

Mp3SeekPoints Mp3SeekPoints::measure (juce::AudioFormatReader& reader, const ReaderMaker& makeReader,
                                      const StopAsker& shouldStop)
{
    Mp3SeekPoints points;
    const int channels = (int) reader.numChannels;
    const auto frames = reader.lengthInSamples / samplesPerFrame;

    if (channels < 1 || reader.lengthInSamples <= 0)
        return points;

    const auto count = juce::jmax ((juce::int64) 0, (frames - askedFrameAfterPoint - comparedFrames - maxFramesOff) / 4);
    std::vector<float> straight ((size_t) (frames * printsPerFrame));
    std::vector<float> resumed ((size_t) (count * comparedFrames * printsPerFrame));

    // A second reader, made and used on a thread of its own, resumes at
    // the first half of the points while `reader` decodes the stream
    // straight through; `reader` then resumes at the rest, or at all of
    // them when there is no second reader.
    const auto half = count / 2;
    bool firstHalfDone = false;
    std::thread resuming;

    if (makeReader && count >= minimumResumePoints)
    {
        resuming = std::thread ([&]
        {
            auto other = makeReader();

            if (other != nullptr && (int) other->numChannels == channels && other->lengthInSamples == reader.lengthInSamples)
                firstHalfDone = decodeResumePoints (*other, 0, half, resumed.data(), shouldStop);
        });
    }

    bool complete = decodeStraight (reader, straight.data(), shouldStop)
                    && count >= minimumResumePoints
                    && decodeResumePoints (reader, half, count, resumed.data(), shouldStop);

    if (resuming.joinable())
        resuming.join();

    if (complete && ! firstHalfDone)
        complete = decodeResumePoints (reader, 0, half, resumed.data(), shouldStop);

    if (! complete)
        return points;

    // Every resume point, in order, against the straight decode.
    points.framesAhead.resize ((size_t) count);
    points.exactAtOrBefore.resize ((size_t) count);
    int lastAhead = 0;
    std::int32_t lastExact = -1;

    for (juce::int64 m = 0; m < count; ++m)
    {
        const auto asked = 4 * m + askedFrameAfterPoint;
        const float* prints = resumed.data() + m * comparedFrames * printsPerFrame;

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
                error = juce::jmax (error, std::abs (prints[i] - straight[(size_t) (from * printsPerFrame + i)]));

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
