#include "ChannelFileSlotParts.h"

#include "AudioFileOpening.h"
#include "Mp3FrameScan.h"
#include "OutsideFile.h"
#include "dsp/LagrangeResampler.h"
#include "platform/WakeSignal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

/*  The read-ahead: turns of the read-ahead thread that decode a slot's file
    into its ring, its loop head or its own reader's window of bytes. */

using namespace FileSlotParts;

void ChannelFileSlot::enableReadAhead (std::shared_ptr<ReadAheadLink> link) noexcept
{
    readAheadEnabled = true;
    readAheadLink = std::move (link);
    readAheadWake = readAheadLink != nullptr ? &readAheadLink->wake : nullptr;
}

void ChannelFileSlot::restartRing (juce::int64 frame) noexcept
{
    // Under both locks: neither thread is between its reads of the words
    // (a turn of the read-ahead's under way belongs to another source).
    tailEpoch = (tailEpoch + 1) & epochMask;
    tailFrame = frame;

    if (aheadSource != nullptr)
    {
        aheadSource->epoch = tailEpoch;
        aheadSource->next = frame;
    }

    awaitingRing = false;
    ringOffEpoch.store (noEpoch, std::memory_order_relaxed);
    ringHead.store (ringWord (tailEpoch, frame), std::memory_order_release);
    ringTail.store (ringWord (tailEpoch, frame), std::memory_order_release);
}

bool ChannelFileSlot::decodeAhead (int maxFrames, bool* hasRing)
{
    AheadTurn turn;
    AheadStep step;

    {
        const juce::ScopedLock al (aheadLock);
        const bool began = beginTurn (maxFrames, turn, step);

        if (hasRing != nullptr)
            *hasRing = step.hasRing;

        if (! began)
            return false;
    }

    readForTurn (turn);

    const juce::ScopedLock al (aheadLock);
    return finishTurn (turn);
}

ChannelFileSlot::AheadStep ChannelFileSlot::stepAhead (ReadAheadLink& link, juce::uint32 generation, int maxFrames)
{
    AheadStep step;
    AheadTurn turn;

    {
        const std::lock_guard<std::mutex> held (link.mutex);

        if (link.slot == nullptr || link.generation != generation)
        {
            step.slotGone = true;
            return step;
        }

        const juce::ScopedLock al (link.slot->aheadLock);
        step.playPoint = link.slot->ringPlayPoint();

        if (! link.slot->beginTurn (maxFrames, turn, step))
            return step;

        link.reading.store (true);
    }

    // The file is read here, with no lock held: a slow disk or a stalled
    // share holds up this thread alone.
    readForTurn (turn);

    const std::lock_guard<std::mutex> held (link.mutex);
    link.reading.store (false);

    if (link.slot == nullptr || link.generation != generation)
    {
        // The slot went, or another thread serves it now: the frames go
        // nowhere, and that thread may read through the source again.
        turn.source->inTurn.store (false);
        step.slotGone = true;
        return step;
    }

    const juce::ScopedLock al (link.slot->aheadLock);
    step.moreWork = link.slot->finishTurn (turn);
    return step;
}

bool ChannelFileSlot::beginTurn (int maxFrames, AheadTurn& turn, AheadStep& step) noexcept
{
    auto* source = aheadSource.get();
    const bool ringOn = source != nullptr && source->reader != nullptr && ringFrames > 0 && ringIsExact();
    const bool windowOn = source != nullptr && source->bytesFile != nullptr && ownBytes != nullptr;

    step.hasRing = ringOn;
    step.waitMs = ringOn ? longestWaitMs : noRingWaitMs;

    if (windowOn && ownBytes->isAimed())
        step.waitMs = juce::jmin (step.waitMs, windowWaitMs);

    if ((! ringOn && ! windowOn) || maxFrames <= 0)
        return false;

    // A turn that is still reading through the source (a thread that waits
    // for a slow disk and is no longer this slot's): nothing to do until it ends.
    if (source->inTurn.exchange (true))
        return false;

    turn.source = aheadSource;
    turn.channels = numChannels;

    // The ring: where read() has pointed it somewhere new, the reader starts
    // there.
    bool restarted = false, ringWants = false, ringLow = false;
    juce::int64 ringEnd = 0, ringRoom = 0, length = 0;

    if (ringOn)
    {
        const auto tail = ringTail.load (std::memory_order_acquire);
        const auto from = frameOf (tail);

        if (epochOf (tail) != source->epoch || source->next < from)
        {
            source->epoch = epochOf (tail);
            source->next = from;
            ringHead.store (ringWord (source->epoch, source->next), std::memory_order_release);
            restarted = true;
        }

        // read() may still take every frame from `from` on: the ring never
        // holds more than one lap after it. An MP3 file's scan may still be
        // finding frames: the ring goes as far as it has.
        length = source->mp3 != nullptr ? source->mp3->knownLength() : ringLength;
        ringEnd = juce::jmin (from + ringFrames, length);
        ringRoom = ringEnd - source->next;
        ringWants = ! ringOffIn (source->epoch) && ringRoom > 0 && (ringRoom >= ringFrames / ringRoomDivisor || ringEnd >= length);
        ringLow = ringWants && (restarted || source->next - from < ringFrames / 2);

        // Until the ring has room worth a turn, as playback makes it.
        if (! ringWants && ringEnd < length)
        {
            const auto framesToRoom = (juce::int64) (ringFrames / ringRoomDivisor) - juce::jmax ((juce::int64) 0, ringRoom);
            const auto ms = (int) (1000.0 * (double) framesToRoom / juce::jmax (1.0, sampleRate));
            step.waitMs = juce::jmin (step.waitMs, juce::jlimit (shortestWaitMs, longestWaitMs, ms));
        }
    }

    const auto planRing = [&]
    {
        // Right after a restart, a short turn: playback waits for the first
        // frames of the new place.
        turn.kind = AheadTurn::Kind::ring;
        turn.epoch = source->epoch;
        turn.from = source->next;
        turn.count = (int) juce::jmin (ringRoom, (juce::int64) (restarted ? juce::jmin (maxFrames, firstTurnFrames) : maxFrames));
        turn.moreAfter = ringRoom > turn.count;
        source->loopHeadLast = false;
        return true;
    };

    // The loop head still to fill: a few turns, once for a loop start.
    juce::int64 loopStart = -1, loopHeld = 0, loopTotal = 0;

    if (ringOn && loopHeadFrames > 0)
    {
        loopStart = loopHeadStartFor (loopStartWanted.load (std::memory_order_relaxed));
        const auto word = loopHeadWord.load (std::memory_order_relaxed);
        loopHeld = loopStart >= 0 && loopStartOf (word) == loopStart ? loopHeldOf (word) : 0;
        loopTotal = loopStart >= 0 && loopStart != source->loopHeadFailedAt ? juce::jmin ((juce::int64) loopHeadFrames, length - loopStart) : 0;
    }

    const bool loopHeadWants = loopTotal > loopHeld;

    // A ring pointed somewhere new, or running low, comes first, taking
    // turns with the loop head while that is being filled (blocks fed
    // faster than they play keep a ring low all the time).
    if (ringLow && (! loopHeadWants || source->loopHeadLast))
        return planRing();

    // Then the own reader's window of bytes.
    if (windowOn && ownBytes->nextFill (bytesPerTurn, turn.fill))
    {
        turn.kind = AheadTurn::Kind::bytes;
        return true;
    }

    // Then the loop head, taking turns with the ring's top-ups.
    if (loopHeadWants && (! ringWants || ! source->loopHeadLast))
    {
        turn.kind = AheadTurn::Kind::loopHead;
        turn.loopStart = loopStart;
        turn.from = loopStart + loopHeld;
        turn.count = (int) juce::jmin (loopTotal - loopHeld, (juce::int64) maxFrames);
        source->loopHeadLast = true;
        return true;
    }

    if (ringWants)
        return planRing();

    source->inTurn.store (false);
    turn.source.reset();
    return false;
}

bool ChannelFileSlot::readAheadReadsItsFile() const noexcept
{
    return aheadSource != nullptr && aheadSource->inTurn.load();
}

void ChannelFileSlot::readForTurn (AheadTurn& turn) noexcept
{
    auto& source = *turn.source;
    const auto failedBefore = OutsideFile::failedReadsOnThisThread();

    if (turn.kind == AheadTurn::Kind::bytes)
    {
        turn.bytesRead = source.bytesFile->setPosition (turn.fill.from)
                             ? juce::jmax (0, source.bytesFile->read (source.fetched.get(), turn.fill.count))
                             : 0;
        turn.ok = turn.bytesRead > 0;
    }
    else
    {
        // The frames go into a buffer of the turn's own: the ring and the
        // loop head take them under the lock once the read is done.
        source.decoded.setSize (turn.channels, turn.count, false, false, true);
        source.decoded.clear();
        turn.ok = source.reader->read (source.decoded.getArrayOfWritePointers(), turn.channels, turn.from, turn.count);
    }

    // A decoder may report success over a read the system refused (it
    // fills in silence): the frames are not the file's.
    if (OutsideFile::failedReadsOnThisThread() != failedBefore)
    {
        turn.ok = false;
        turn.bytesRead = 0;
        turn.readError = OutsideFile::lastReadErrorOnThisThread();
    }
}

bool ChannelFileSlot::finishTurn (AheadTurn& turn) noexcept
{
    auto& source = *turn.source;
    const struct TurnEnds { AheadSource& s; ~TurnEnds() { s.inTurn.store (false); } } ends { source };

    // Another file (or none) since the turn began: the frames go nowhere.
    if (turn.source != aheadSource)
        return aheadSource != nullptr;

    if (turn.readError != 0)
        noteReadFailure (false, turn.readError);

    const auto copyInto = [&turn, &source] (juce::AudioBuffer<float>& target, int targetFrames, juce::int64 firstIndex)
    {
        for (int done = 0; done < turn.count;)
        {
            const int index = (int) ((firstIndex + done) % targetFrames);
            const int piece = juce::jmin (turn.count - done, targetFrames - index);

            for (int ch = 0; ch < turn.channels; ++ch)
                juce::FloatVectorOperations::copy (target.getWritePointer (ch, index), source.decoded.getReadPointer (ch, done), piece);

            done += piece;
        }
    };

    switch (turn.kind)
    {
        case AheadTurn::Kind::bytes:
            // Nothing read (the file failed there): the next look is the
            // thread's next round, not at once.
            return ownBytes->put (turn.fill, source.fetched.get(), turn.bytesRead) && turn.bytesRead > 0;

        case AheadTurn::Kind::loopHead:
        {
            if (! turn.ok)
            {
                source.loopHeadFailedAt = turn.loopStart;
                return false;
            }

            // The loop start asked for has moved meanwhile: the next turn
            // starts its head.
            if (loopHeadStartFor (loopStartWanted.load (std::memory_order_relaxed)) != turn.loopStart)
                return true;

            // The reading thread writes the head now (for a moment): the
            // next turn plans again from what it holds then.
            const LoopHeadClaim claim (loopHeadWriting);

            if (! claim.taken)
                return true;

            const auto word = loopHeadWord.load (std::memory_order_relaxed);
            const auto held = loopStartOf (word) == turn.loopStart ? loopHeldOf (word) : 0;

            if (turn.from != turn.loopStart + held || held + turn.count > loopHeadFrames)
                return true;

            // A head for a new start: nothing of it is held before its
            // frames are written (a read() that took the old one's frames
            // meanwhile finds the word changed and drops them).
            if (held == 0)
            {
                loopHeadWord.store (loopWord (turn.loopStart, 0), std::memory_order_relaxed);
                std::atomic_thread_fence (std::memory_order_release);
            }

            copyInto (loopHead, loopHeadFrames, held);
            loopHeadWord.store (loopWord (turn.loopStart, held + turn.count), std::memory_order_release);
            return true;
        }

        case AheadTurn::Kind::ring:
        default:
        {
            // A failing read leaves what read() would make of it to read() itself.
            if (! turn.ok)
            {
                ringOffEpoch.store (turn.epoch, std::memory_order_relaxed);
                return false;
            }

            // read() pointed the ring somewhere else meanwhile: the next turn
            // starts there.
            const auto tail = ringTail.load (std::memory_order_acquire);

            if (epochOf (tail) != turn.epoch || source.epoch != turn.epoch || source.next != turn.from)
                return true;

            // read() may take every frame from the tail on, and the tail has
            // only moved on in this epoch: the frames written here (after
            // the head, less than a lap after the tail when the turn began)
            // are none it may still take.
            copyInto (ring, ringFrames, turn.from);
            source.next += turn.count;
            ringHead.store (ringWord (source.epoch, source.next), std::memory_order_release);
            return turn.moreAfter;
        }
    }
}
