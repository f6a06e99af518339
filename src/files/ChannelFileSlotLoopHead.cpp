#include "ChannelFileSlotParts.h"

#include "AudioFileOpening.h"
#include "Mp3FrameScan.h"
#include "OutsideFile.h"
#include "dsp/LagrangeResampler.h"
#include "platform/WakeSignal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

/*  The loop head: the frames from a loop's start, decoded ahead and kept
    for the blocks after a wrap while the ring starts again there. */

using namespace FileSlotParts;

juce::int64 ChannelFileSlot::loopHeadStartFor (double seconds) const noexcept
{
    if (! (seconds >= 0.0) || ! std::isfinite (seconds))
        return -1;

    // Exactly the first frame that a read at the loop start takes (the
    // frame sameRateSpan() or resampledSpan() starts from): a play from the
    // loop start, or one that passes it, reads the head's frames from its
    // first on, and keeps them (feedLoopHead()).
    const double position = seconds * sampleRate;
    const int before = converterFramesBefore.load (std::memory_order_relaxed);

    if (before < 0)
        return (juce::int64) std::round (position);

    return juce::jmax ((juce::int64) 0, (juce::int64) position - before);
}

juce::int64 ChannelFileSlot::loopHeadHeld (juce::uint64 word) const noexcept
{
    const auto start = loopHeadStartFor (loopStartWanted.load (std::memory_order_relaxed));
    return loopHeadFrames > 0 && start >= 0 && loopStartOf (word) == start ? loopHeldOf (word) : 0;
}

bool ChannelFileSlot::takeUpLoopHead (juce::int64 start, juce::int64 end) noexcept
{
    const auto word = loopHeadWord.load (std::memory_order_acquire);
    const auto headStart = loopStartOf (word);
    const auto held = loopHeadHeld (word);

    // Only a whole head: its thread has done with it, and the ring has the
    // blocks it covers to start again after it.
    if (held < juce::jmin ((juce::int64) loopHeadFrames, ringLength - headStart) || start < headStart || end > headStart + held)
        return false;

    // The ring goes on after the head, in a new epoch unless it is on its
    // way there already; the reads until then take the head's frames.
    const auto headEnd = headStart + held;

    if (! (tailFrame == headEnd && cueEpoch == tailEpoch && ! ringOffIn (tailEpoch)))
    {
        tailEpoch = (tailEpoch + 1) & epochMask;
        tailFrame = headEnd;
        cueEpoch = tailEpoch;
        ringTail.store (ringWord (tailEpoch, tailFrame), std::memory_order_release);

        if (readAheadWake != nullptr)
            readAheadWake->signal();
    }

    cueFrom = start;
    awaitingRing = false;
    return true;
}

void ChannelFileSlot::feedLoopHead (juce::int64 from, int offset, int count) noexcept
{
    // Renders and slots without read-ahead have no head to keep; a file
    // whose restarts are not exact keeps off it.
    if (reading == Reading::offline || loopHeadFrames <= 0 || count <= 0 || ! ringIsExact())
        return;

    const auto start = loopHeadStartFor (loopStartWanted.load (std::memory_order_relaxed));

    if (start < 0)
        return;

    const auto total = juce::jmin ((juce::int64) loopHeadFrames, ringLength - start);
    const auto heldNow = [this, start]
    {
        const auto word = loopHeadWord.load (std::memory_order_acquire);
        return loopStartOf (word) == start ? loopHeldOf (word) : (juce::int64) -1;
    };

    // Only frames that go on where the head ends (or, for a head not begun,
    // its first frame on): nothing when the play head is elsewhere.
    const auto extends = [&] (juce::int64 held)
    {
        const auto next = start + juce::jmax ((juce::int64) 0, held);
        return held < total && from <= next && next < from + count;
    };

    if (! extends (heldNow()))
        return;

    // Never waits: the read-ahead thread writes the head for a moment only,
    // and then from where it ends, which covers these frames.
    const LoopHeadClaim claim (loopHeadWriting);

    if (! claim.taken)
        return;

    auto held = heldNow();

    if (! extends (held))
        return;

    // A head for a new start: nothing of it is held before its frames are
    // written (as the read-ahead starts one).
    if (held < 0)
    {
        held = 0;
        loopHeadWord.store (loopWord (start, 0), std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
    }

    const auto next = start + held;
    const int frames = (int) juce::jmin (from + count - next, total - held);
    const int source = offset + (int) (next - from);

    for (int ch = 0; ch < juce::jmin (numChannels, loopHead.getNumChannels()); ++ch)
        juce::FloatVectorOperations::copy (loopHead.getWritePointer (ch, (int) held), scratch.getReadPointer (ch, source), frames);

    loopHeadWord.store (loopWord (start, held + frames), std::memory_order_release);
}

void ChannelFileSlot::keepLoopStartReady (double loopStartSeconds) noexcept
{
    const double wanted = loopStartSeconds >= 0.0 && std::isfinite (loopStartSeconds) ? loopStartSeconds : -1.0;

    if (loopStartWanted.load (std::memory_order_relaxed) == wanted)
        return;

    loopStartWanted.store (wanted, std::memory_order_relaxed);

    if (readAheadWake != nullptr && wanted >= 0.0)
        readAheadWake->signal();
}

bool ChannelFileSlot::holdsLoopStart() const noexcept
{
    const juce::ScopedLock al (aheadLock);
    const auto start = loopHeadStartFor (loopStartWanted.load (std::memory_order_relaxed));
    const auto word = loopHeadWord.load (std::memory_order_acquire);

    return start >= 0 && loopHeadFrames > 0 && loopStartOf (word) == start
        && loopHeldOf (word) >= juce::jmin ((juce::int64) loopHeadFrames, ringLength - start);
}

void ChannelFileSlot::keepWindowInLoopHead() noexcept
{
    // The frames the window holds past any a failed read left silent.
    const auto from = juce::jmax (windowStart, windowFaultyBefore);
    const auto end = windowStart + windowFrames;

    if (from < end)
        feedLoopHead (from, (int) (from - windowStart), (int) (end - from));
}
