#include "ChannelFileSlotParts.h"

#include "AudioFileOpening.h"
#include "ByteWindow.h"
#include "Mp3FrameScan.h"
#include "Mpg123Reader.h"
#include "OutsideFile.h"
#include "dsp/LagrangeResampler.h"
#include "engine/BlockTimings.h"
#include "platform/WakeSignal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(_MSC_VER)
 #include <xmmintrin.h>
#endif

using namespace FileSlotParts;

namespace
{
    /** A hint to bring the cache line at `address` near; no effect where
        the compiler has no such hint. */
    inline void prefetch (const float* address) noexcept
    {
       #if defined(__GNUC__) || defined(__clang__)
        __builtin_prefetch (address);
       #elif defined(_M_X64) || defined(_M_IX86)
        _mm_prefetch (reinterpret_cast<const char*> (address), _MM_HINT_T0);
       #else
        juce::ignoreUnused (address);
       #endif
    }
}

ChannelFileSlot::ChannelFileSlot() = default;

ChannelFileSlot::~ChannelFileSlot()
{
    // A read-ahead thread inside a read of the file finds the slot gone
    // when it comes back; nothing here waits for it.
    if (readAheadLink != nullptr)
    {
        const std::lock_guard<std::mutex> held (readAheadLink->mutex);
        readAheadLink->slot = nullptr;
    }
}

//==============================================================================

int ChannelFileSlot::ringFramesFor (int channels, double fileRate) noexcept
{
    const double wanted = std::ceil (fileRate * ringSeconds);
    const double cap = (double) (maxRingSamples / juce::jmax (1, channels));
    return (int) juce::jmax ((double) minRingFrames, juce::jmin (wanted, cap));
}

void ChannelFileSlot::growScratch (int channels, int frames)
{
    // Repeats when another thread grew the buffer in between, in a way that
    // still falls short.
    for (;;)
    {
        int haveChannels = 0, haveFrames = 0;

        {
            const juce::ScopedLock sl (lock);
            haveChannels = scratch.getNumChannels();
            haveFrames = scratch.getNumSamples();
        }

        if (channels <= haveChannels && frames <= haveFrames)
            return;

        juce::AudioBuffer<float> larger (juce::jmax (channels, haveChannels), juce::jmax (frames, haveFrames));
        larger.clear();

        {
            const juce::ScopedLock sl (lock);

            if (larger.getNumChannels() >= scratch.getNumChannels() && larger.getNumSamples() >= scratch.getNumSamples())
            {
                std::swap (scratch, larger);
                windowFrames = 0;
            }
        }

        // The smaller buffer is freed here, outside the lock.
    }
}

//==============================================================================

juce::int64 ChannelFileSlot::playableLength() const noexcept
{
    return ownMp3 != nullptr ? ownMp3->knownLength() : lengthInSamples;
}

void ChannelFileSlot::prepare (int maximumBlockSize, double outputSampleRate)
{
    int channels = 0;
    int frames = 0;

    {
        const juce::ScopedLock sl (lock);
        preparedBlockSize = juce::jmax (1, maximumBlockSize);
        preparedOutputRate = usableOutputRate (outputSampleRate);
        channels = numChannels;
        frames = scratchFramesFor (preparedBlockSize, sampleRate, preparedOutputRate);
    }

    if (channels > 0)
        growScratch (channels, frames);

    setUpDownsampler();
}

//==============================================================================
void ChannelFileSlot::read (float* destination, int numSamples, double positionSeconds, double outputSampleRate,
                            Reading howToRead) noexcept
{
    if (numSamples <= 0 || destination == nullptr)
        return;

    if (! isLoaded())
    {
        writeSilence (destination, numSamples);
        return;
    }

    const BlockLock sl (lock);

    if (reader == nullptr || numChannels < 1 || ! (outputSampleRate > 0.0) || ! std::isfinite (outputSampleRate))
    {
        writeSilence (destination, numSamples);
        return;
    }

    playLength = playableLength();
    reading = howToRead;
    starved = false;
    const double filePosition = sampleRate * positionSeconds;

    // On a device the own reader never reads the file: only what its
    // window holds.
    if (ownBytesStream != nullptr)
        ownBytesStream->allowFileReads (reading != Reading::realTime);

    // Whatever is read of the file from here, the block waits for.
    const OutsideFile::BlockWaitsForReads blockWaits;

    if (sameRate (sampleRate, outputSampleRate))
        readSameRate (destination, numSamples, filePosition);
    else
        readResampled (destination, numSamples, filePosition, sampleRate / outputSampleRate);

    if (reading == Reading::offline)
        return;

    if (starved)
    {
        starvedSeconds += numSamples / outputSampleRate;
        fadeInNext = true;
        behindBlocks.fetch_add (1, std::memory_order_relaxed);
    }
    else
    {
        if (fadeInNext)
        {
            const float step = 1.0f / (float) numSamples;

            for (int i = 0; i < numSamples; ++i)
                destination[i] *= step * (float) i;

            fadeInNext = false;
            starvedSeconds = 0.0;
        }

        // Caught up: the ring holds half of what it can after the play head.
        if (awaitingRing && framesAhead() >= ringFrames / 2)
            awaitingRing = false;
    }

    // A ring or window behind, or a ring running low: its thread looks now
    // rather than at its next round.
    if (readAheadWake != nullptr && (starved || (ringInUse (0) && framesAhead() < ringFrames / 2)))
        readAheadWake->signal();
}

juce::int64 ChannelFileSlot::framesAhead() const noexcept
{
    const auto tail = ringTail.load (std::memory_order_acquire);
    const auto head = ringHead.load (std::memory_order_acquire);
    return epochOf (tail) == epochOf (head) ? juce::jmax ((juce::int64) 0, frameOf (head) - frameOf (tail)) : 0;
}

void ChannelFileSlot::noteReadFailure (bool played, int error) noexcept
{
    failedReadError.store (error, std::memory_order_relaxed);
    failedSinceAttach.store (true, std::memory_order_release);
    failedReads.fetch_add (1, std::memory_order_relaxed);

    if (played)
        failedPlays.fetch_add (1, std::memory_order_relaxed);
}

bool ChannelFileSlot::ringIsExact() const noexcept
{
    return (ownMp3 == nullptr || ownMp3->restartsAreExact()) && (aheadMp3 == nullptr || aheadMp3->restartsAreExact());
}

bool ChannelFileSlot::takeFromRing (int offset, int count) noexcept
{
    if (! ringInUse (count) || ! ringHolds (readerNext, readerNext + count))
        return false;

    for (int done = 0; done < count;)
    {
        const auto frame = readerNext + done;
        const int index = (int) (frame % ringFrames);
        const int piece = juce::jmin (count - done, ringFrames - index);

        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::copy (scratch.getWritePointer (ch, offset + done), ring.getReadPointer (ch, index), piece);

        done += piece;
    }

    readerNext += count;
    tailFrame = readerNext;
    cueEpoch = noEpoch;   // playback has reached a tail a cue placed ahead
    ringTail.store (ringWord (tailEpoch, tailFrame), std::memory_order_release);
    return true;
}

void ChannelFileSlot::redirectRing() noexcept
{
    if (ringFrames <= 0)
        return;

    // Still on the way: the ring's thread started from tailFrame not long
    // before, and will soon be past the play head.
    if (readerNext >= tailFrame && readerNext < tailFrame + ringFrames / 2)
        return;

    tailEpoch = (tailEpoch + 1) & epochMask;
    tailFrame = readerNext;
    ringTail.store (ringWord (tailEpoch, tailFrame), std::memory_order_release);
}

void ChannelFileSlot::pull (int offset, int count) noexcept
{
    if (takeAhead (offset, count))
        return;

    float* channels[maxChannels];

    // Where only the ring may serve (fetch() found it holding the frames,
    // and they were taken from it after all), the frames stay silent.
    if ((reading == Reading::realTime || (reading == Reading::live && awaitingRing)) && ringInUse (count))
    {
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (scratch.getWritePointer (ch, offset), count);

        readerNext += count;
        starved = true;
        return;
    }

    BlockTimings::mark (BlockTimings::ownDecode);

    // A reader that fails, or reports success without decoding, must leave
    // silence behind, never samples of an earlier read.
    for (int ch = 0; ch < numChannels; ++ch)
    {
        channels[ch] = scratch.getWritePointer (ch, offset);
        juce::FloatVectorOperations::clear (channels[ch], count);
    }

    const auto failedBefore = OutsideFile::failedReadsOnThisThread();

    if (! reader->read (channels, numChannels, readerNext, count))
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (channels[ch], count);

    // The system refused a read: whatever the decoder made of it is not
    // the file's.
    if (OutsideFile::failedReadsOnThisThread() != failedBefore)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (channels[ch], count);

        noteReadFailure (true, OutsideFile::lastReadErrorOnThisThread());
    }

    readerNext += count;
    ownNext = readerNext;

    if (OutsideFile::failedReadsOnThisThread() != failedBefore)
        windowFaultyBefore = readerNext;

    // The window did not hold every byte the decoder asked for: what it
    // decoded is not the file's, and it stands nowhere it can go on from.
    if (ownBytesStream != nullptr && ownBytesStream->takeShortRead())
    {
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (channels[ch], count);

        ownMp3->startAfreshAtNextRead();
        ownNext = -1;
        starved = true;
    }

    redirectRing();
}

juce::int64 ChannelFileSlot::pullStart (juce::int64 from) const noexcept
{
    // Forward, a short way: decoding on costs less than a jump.
    const int capacity = scratch.getNumSamples();
    return readerNext < 0 || from < readerNext || from - readerNext > capacity ? from : readerNext;
}

int ChannelFileSlot::framesHeldFrom (juce::int64 first) const noexcept
{
    return windowFrames > 0 && first >= windowStart && first < windowStart + windowFrames
               ? (int) (windowStart + windowFrames - first)
               : 0;
}

bool ChannelFileSlot::ringHolds (juce::int64 start, juce::int64 end) const noexcept
{
    const auto head = ringHead.load (std::memory_order_acquire);
    return epochOf (head) == tailEpoch && start >= tailFrame && end <= frameOf (head);
}

bool ChannelFileSlot::aheadHolds (juce::int64 start, juce::int64 end) const noexcept
{
    if (ringHolds (start, end))
        return true;

    // From the loop head, and past its end from the ring.
    const auto word = loopHeadWord.load (std::memory_order_acquire);
    const auto headStart = loopStartOf (word);
    const auto headEnd = headStart + loopHeadHeld (word);

    if (start < headStart || start >= headEnd)
        return false;

    return end <= headEnd || ringHolds (headEnd, end);
}

bool ChannelFileSlot::takeAhead (int offset, int count) noexcept
{
    if (takeFromRing (offset, count))
        return true;

    if (! ringInUse (count))
        return false;

    const auto word = loopHeadWord.load (std::memory_order_acquire);
    const auto headStart = loopStartOf (word);
    const auto headEnd = headStart + loopHeadHeld (word);

    if (readerNext < headStart || readerNext >= headEnd)
        return false;

    const int fromHead = (int) juce::jmin ((juce::int64) count, headEnd - readerNext);

    if (fromHead < count && ! ringHolds (headEnd, readerNext + count))
        return false;

    const int index = (int) (readerNext - headStart);

    for (int ch = 0; ch < numChannels; ++ch)
        juce::FloatVectorOperations::copy (scratch.getWritePointer (ch, offset), loopHead.getReadPointer (ch, index), fromHead);

    // The read-ahead started another head while these frames were copied
    // (the loop start moved and back): they may be torn.
    std::atomic_thread_fence (std::memory_order_acquire);

    if (loopHeadWord.load (std::memory_order_relaxed) != word)
        return false;

    readerNext += fromHead;
    return fromHead == count || takeFromRing (offset + fromHead, count - fromHead);
}

bool ChannelFileSlot::ownBytesReady (juce::int64 start, juce::int64 end) noexcept
{
    const auto bytes = ownMp3->bytesForRead (start, (int) juce::jmin ((juce::int64) std::numeric_limits<int>::max(), end - start));

    if (bytes.isEmpty())
        return true;

    ownBytes->aim (bytes.getStart());
    return ownBytes->holds (bytes.getStart(), bytes.getEnd());
}

void ChannelFileSlot::awaitRing (juce::int64 start, juce::int64 end, double leadSeconds) noexcept
{
    awaitingRing = true;

    // On its way: the ring's thread decodes from the tail on, and the tail
    // stands before the frames (or a little after, when it was placed ahead
    // of a play head that is on its way to it).
    if ((start >= tailFrame && end <= tailFrame + ringFrames) || (cueEpoch == tailEpoch && start >= cueFrom && start < tailFrame))
        return;

    // Anywhere else the ring starts again at the frames, or, when the thread
    // could not keep up with playback, that far ahead of them.
    const auto lead = (juce::int64) std::ceil (juce::jlimit (0.0, 60.0, leadSeconds) * sampleRate);
    tailEpoch = (tailEpoch + 1) & epochMask;
    tailFrame = juce::jmin (start + lead, juce::jmax ((juce::int64) 0, playLength - 1));
    cueEpoch = lead > 0 ? tailEpoch : noEpoch;
    cueFrom = start;
    windowFrames = 0;
    readerNext = tailFrame;
    ringTail.store (ringWord (tailEpoch, tailFrame), std::memory_order_release);
}

bool ChannelFileSlot::fetch (juce::int64 first, int count) noexcept
{
    const int capacity = scratch.getNumSamples();
    const int have = framesHeldFrom (first);

    // The frames of the last read from `first` on move to the front.
    if (const int shift = (int) (first - windowStart); have > 0 && shift > 0)
        for (int ch = 0; ch < numChannels; ++ch)
            std::memmove (scratch.getWritePointer (ch), scratch.getReadPointer (ch, shift), (size_t) have * sizeof (float));

    windowStart = first;
    windowFrames = have;

    if (have == 0)
        windowFaultyBefore = 0;

    if (have >= count)
    {
        keepWindowInLoopHead();
        return true;
    }

    const juce::int64 from = first + have;
    const auto start = pullStart (from);

    // Live, after a jump, and in real time always, a file the ring serves
    // is read from the ring or not at all until the ring has caught up.
    const bool ringOnly = reading == Reading::realTime || (reading == Reading::live && awaitingRing);

    if (ringOnly && ringInUse (capacity) && ! aheadHolds (start, first + count))
    {
        starved = true;
        awaitRing (start, first + count, starvedSeconds);
        return false;
    }

    // On a device, an MP3 file's own reader decodes only what its window holds.
    if (reading == Reading::realTime && ! ringInUse (capacity) && ownBytes != nullptr && ! ownBytesReady (start, first + count))
    {
        starved = true;
        return false;
    }

    readerNext = start;

    while (readerNext < from && ! starved)
        pull (have, (int) juce::jmin (from - readerNext, (juce::int64) (capacity - have)));

    if (! starved)
        pull (have, count - have);

    if (starved)
    {
        windowFrames = 0;
        return false;
    }

    windowFrames = count;
    keepWindowInLoopHead();
    return true;
}

int ChannelFileSlot::usableCapacity() const noexcept
{
    return scratch.getNumChannels() >= numChannels ? scratch.getNumSamples() : 0;
}

bool ChannelFileSlot::sameRateSpan (double filePosition, int numSamples, int capacity, juce::int64& first, int& count) const noexcept
{
    // Round half away from zero; NaN and positions past the end read nothing.
    const double rounded = std::round (filePosition);

    if (! (rounded < (double) playLength) || capacity < 1)
        return false;

    first = rounded > 0.0 ? (juce::int64) rounded : 0;
    count = (int) juce::jmin (playLength - first, (juce::int64) juce::jmin (numSamples, capacity));
    return true;
}

bool ChannelFileSlot::cue (int numSamples, double positionSeconds, double outputSampleRate, double leadSeconds,
                           Reading howToRead) noexcept
{
    if (numSamples <= 0 || ! isLoaded())
        return true;

    const BlockLock sl (lock);

    // The caller fades the files in from the block that finds them ready.
    fadeInNext = false;
    starvedSeconds = 0.0;

    // Without a ring in use the slot's own reader serves every read, on a
    // device from its window of bytes (when it has one).
    const bool fromWindow = howToRead == Reading::realTime && ownBytes != nullptr;

    if (reader == nullptr || numChannels < 1 || ! (outputSampleRate > 0.0) || ! std::isfinite (outputSampleRate)
        || (! ringInUse (0) && ! fromWindow))
        return true;

    playLength = playableLength();
    const double filePosition = sampleRate * positionSeconds;
    const int capacity = usableCapacity();
    juce::int64 first = 0;
    int count = 0;

    if (sameRate (sampleRate, outputSampleRate))
    {
        if (! sameRateSpan (filePosition, numSamples, capacity, first, count))
            return true;
    }
    else
    {
        const double ratio = sampleRate / outputSampleRate;
        juce::int64 start = 0;
        double frac = 0.0;

        if (! resampledSpan (filePosition, juce::jmin (numSamples, maxResampledSpan (capacity, numSamples, ratio, resampleMargin())),
                             ratio, start, frac, first, count))
            return true;
    }

    // Where the reads from this block on take their frames from the ring:
    // after the frames scratch holds, or, when it holds the whole block,
    // where the last read stopped.
    const int have = framesHeldFrom (first);
    const auto end = first + count;
    const auto start = have >= count ? juce::jmax (end, readerNext) : pullStart (first + have);

    // A block larger than the ring, or a file kept off it: the slot's own
    // reader serves it, on a device once its window holds the bytes of
    // this block and a few more.
    if (! ringInUse (capacity))
    {
        if (! fromWindow || start >= playLength)
            return true;

        const bool ready = ownBytesReady (start, juce::jmin (juce::jmax (start, end) + readyLeadFrames, playLength));

        if (! ready && readAheadWake != nullptr)
            readAheadWake->signal();

        return ready;
    }

    // Nothing left to read, or the slot's own reader goes on where it
    // stands (the start after an attach): no jump.
    if (start >= playLength || start == ownNext)
        return true;

    // Ready when the ring holds this block's frames and a few blocks' more:
    // playback must not run dry while the ring's thread serves the other
    // slots pointed somewhere new.
    const auto lead = juce::jmin ((juce::int64) readyLeadFrames, (juce::int64) ringFrames - count);
    auto readyEnd = juce::jmax (start, end) + lead;

    // Early in the wait, ready only once the ring is as full as its thread
    // keeps it (the rest is less than the room worth waking it for): the
    // thread is then done with the jump, and the first blocks do not play
    // beside the refill of every ring, a thread decoding flat out on
    // another core, which makes each of them measurably dearer.
    if (leadSeconds < settleWaitSeconds)
        readyEnd = juce::jmax (readyEnd, tailFrame + ringFrames - ringFrames / ringRoomDivisor);

    readyEnd = juce::jmin (readyEnd, playLength);

    if (ringHolds (start, readyEnd))
    {
        prefetchRing (start, juce::jmax (start, end));
        return true;
    }

    // The loop head holds the place (a wrap to the loop's start, or a
    // locate there): in at once, and the ring goes on after it.
    if (takeUpLoopHead (start, juce::jmin (juce::jmax (start, end) + lead, playLength)))
        return true;

    awaitRing (start, readyEnd, leadSeconds);

    if (readAheadWake != nullptr)
        readAheadWake->signal();

    return false;
}

void ChannelFileSlot::prefetchRing (juce::int64 start, juce::int64 end) const noexcept
{
    constexpr int floatsPerLine = 64 / (int) sizeof (float);

    // The read buffer the frames are copied to too, idle while the slot waited.
    const int copied = (int) juce::jmin (end - start, (juce::int64) scratch.getNumSamples());

    for (int ch = 0; ch < juce::jmin (numChannels, scratch.getNumChannels()); ++ch)
        for (int i = 0; i < copied; i += floatsPerLine)
            prefetch (scratch.getReadPointer (ch, i));

    for (auto frame = start; frame < end;)
    {
        const int index = (int) (frame % ringFrames);
        const int piece = (int) juce::jmin (end - frame, (juce::int64) (ringFrames - index));

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const float* samples = ring.getReadPointer (ch, index);

            for (int i = 0; i < piece; i += floatsPerLine)
                prefetch (samples + i);

            prefetch (samples + piece - 1);
        }

        frame += piece;
    }
}

void ChannelFileSlot::copySource (float* destination, int offset, int count) const noexcept
{
    const int source = sourceChannel.load (std::memory_order_relaxed);

    if (juce::isPositiveAndBelow (source, numChannels) || numChannels == 1)
    {
        juce::FloatVectorOperations::copy (destination, scratch.getReadPointer (juce::isPositiveAndBelow (source, numChannels) ? source : 0, offset), count);
        return;
    }

    const float meanScale = 1.0f / (float) numChannels;
    juce::FloatVectorOperations::copyWithMultiply (destination, scratch.getReadPointer (0, offset), meanScale, count);

    for (int ch = 1; ch < numChannels; ++ch)
        juce::FloatVectorOperations::addWithMultiply (destination, scratch.getReadPointer (ch, offset), meanScale, count);
}

void ChannelFileSlot::readSameRate (float* destination, int numSamples, double filePosition) noexcept
{
    const int capacity = usableCapacity();
    juce::int64 frame = 0;
    int firstCount = 0;   // the loop below takes each piece's count afresh

    if (! sameRateSpan (filePosition, numSamples, capacity, frame, firstCount))
    {
        writeSilence (destination, numSamples);
        return;
    }

    int written = 0;

    // One piece normally; more only when the block outgrows the prepared size.
    while (written < numSamples && frame < playLength)
    {
        const int count = (int) juce::jmin (playLength - frame, (juce::int64) juce::jmin (numSamples - written, capacity));

        if (! fetch (frame, count))
            break;

        copySource (destination + written, 0, count);

        written += count;
        frame += count;
    }

    writeSilence (destination + written, numSamples - written);
}

