#include "StandalonePlayHead.h"

#include <cmath>
#include <limits>

namespace
{
    /** The time in samples a client sees: truncated toward zero, and 0 for a
        value that no 64-bit count can hold (so a stray NaN or infinity never
        reaches the integer conversion). */
    juce::int64 samplesAt (double seconds, double rate) noexcept
    {
        const double samples = seconds * rate;
        constexpr double limit = 9.2e18;

        if (! std::isfinite (samples) || samples >= limit || samples <= -limit)
            return 0;

        return (juce::int64) samples;
    }

    /** Replaces `position` only if it still holds `expected`; a seek that
        landed since it was read makes this fail, and the seek stands. */
    bool replacePositionIfUnchanged (StandalonePlayHead& playHead, double expected, double replacement) noexcept
    {
        return playHead.position.compare_exchange_strong (expected, replacement);
    }
}

juce::Optional<juce::AudioPlayHead::PositionInfo> StandalonePlayHead::getPosition() const
{
    PositionInfo info;
    const auto seconds = position.load();
    info.setTimeInSeconds (seconds);
    info.setTimeInSamples (samplesAt (seconds, sampleRate.load()));
    info.setBpm (bpm.load());
    info.setIsPlaying (playing.load());
    return info;
}

bool StandalonePlayHead::hasValidLoopRange() const noexcept
{
    return loopEnd.load() > loopStart.load() + minimumLoopSeconds;
}

void startTransport (StandalonePlayHead& playHead) noexcept
{
    const double p = playHead.position.load();
    double start = p;

    const double length = playHead.sessionLength.load();

    if (length > 0.0 && p >= length - StandalonePlayHead::minimumLoopSeconds)
        start = 0.0;

    if (playHead.looping.load() && playHead.hasValidLoopRange()
        && p >= playHead.loopEnd.load() - StandalonePlayHead::minimumLoopSeconds)
        start = playHead.loopStart.load();

    if (start != p)
        replacePositionIfUnchanged (playHead, p, start);

    playHead.playing.store (true);
}

TransportAdvance planTransportAdvance (const StandalonePlayHead& playHead, int numSamples) noexcept
{
    TransportAdvance advance;

    if (numSamples < 1 || ! playHead.playing.load())
        return advance;

    // The position is read first: any seek after this read is seen by the commit.
    advance.from = playHead.position.load();

    double rate = playHead.sampleRate.load();

    if (! (rate > 0.0) || ! std::isfinite (rate))
        rate = 44100.0;

    double p = advance.from + (double) numSamples / rate;

    if (playHead.looping.load() && playHead.hasValidLoopRange() && playHead.loopEnd.load() <= p)
        p = playHead.loopStart.load();

    const double length = playHead.sessionLength.load();

    if (length > 0.0 && p >= length)
    {
        advance.stopsAtEnd = true;
        p = length;
    }

    advance.moves = true;
    advance.to = p;
    return advance;
}

bool commitTransportAdvance (StandalonePlayHead& playHead, const TransportAdvance& advance) noexcept
{
    if (! advance.moves)
        return true;

    if (! replacePositionIfUnchanged (playHead, advance.from, advance.to))
        return false;

    if (advance.stopsAtEnd)
        playHead.playing.store (false);

    return true;
}

void advanceTransport (StandalonePlayHead& playHead, int numSamples) noexcept
{
    commitTransportAdvance (playHead, planTransportAdvance (playHead, numSamples));
}
