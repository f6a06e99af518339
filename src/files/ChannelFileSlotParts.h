#pragma once

#include "ChannelFileSlot.h"
#include "ByteWindow.h"
#include "Mpg123Reader.h"
#include "engine/BlockTimings.h"

#include <cmath>

/*  What the slot's own source files share, and nothing else includes: the
    slot's tuning, the lock as a block takes it, and the read-ahead's source
    and turn. The slot's parts, a file each:

      ChannelFileSlot.cpp            preparation, and a block's read: the
                                     ring, the frames ahead, the cue
      ChannelFileSlotOpening.cpp     opening and attaching a file, clearing
                                     the slot, the length of a file still
                                     being scanned
      ChannelFileSlotReadAhead.cpp   the read-ahead thread's turns
      ChannelFileSlotLoopHead.cpp    the loop head: the frames after a loop's
                                     start, kept for the blocks after a wrap
      ChannelFileSlotResampling.cpp  a read at another rate: its span, the
                                     interpolation and the band limit
*/

namespace FileSlotParts
{
    /** The slot's lock as a block takes it: a wait for another thread's
        hold is marked in the block's timings. */
    struct BlockLock
    {
        explicit BlockLock (const juce::CriticalSection& l) noexcept : lock (l)
        {
            if (! lock.tryEnter())
            {
                BlockTimings::mark (BlockTimings::slotLockWait);
                lock.enter();
            }
        }

        ~BlockLock() { lock.exit(); }

        const juce::CriticalSection& lock;
    };

    inline bool sameRate (double fileRate, double outputRate) noexcept
    {
        return std::abs (fileRate - outputRate) <= 1.0;
    }

    inline double usableOutputRate (double rate) noexcept
    {
        return std::isfinite (rate) && rate > 0.0 ? rate : 44100.0;
    }

    inline void writeSilence (float* destination, int numSamples) noexcept
    {
        if (numSamples > 0)
            juce::FloatVectorOperations::clear (destination, numSamples);
    }

    constexpr int minScratchFrames = 64;
    constexpr int maxScratchFrames = 1 << 16;

    // Frames a resampled read needs beyond the span the output covers: two
    // before the first output instant, the interpolator's three after the
    // last, and headroom for the fractional phase.
    constexpr int resampleMarginFrames = 12;

    /** Frames read at attach, off the audio thread, so that every decoder
        has made its tables and buffers before the first block. */
    constexpr int primingFrames = 64;

    /** How far the read-ahead decodes after the play head, and the most a
        ring may hold of all the file's channels together. */
    constexpr double ringSeconds = 0.5;
    constexpr int maxRingSamples = 1 << 20;
    constexpr int minRingFrames = 1024;

    /** The least room, as a part of the ring, worth waking a decoder for
        (unless the rest of the file is less). */
    constexpr int ringRoomDivisor = 8;

    /** What a ring must hold after a block's frames before cue() calls
        the slot ready: the blocks that play while the read-ahead thread
        serves the other slots pointed somewhere new. */
    constexpr int readyLeadFrames = 2048;

    /** How long a cue waits for a ring to fill as far as its thread keeps
        it, before the lead above is enough: a slow disk or share waits
        no longer than this, or than the lead takes. */
    constexpr double settleWaitSeconds = 0.1;

    /** What the read-ahead decodes first for a slot whose ring starts
        again somewhere new: a block and the ready lead, so that every such
        slot is served soon, before any is served far. */
    constexpr int firstTurnFrames = 4096;

    /** The loop head holds this part of a ring: the blocks after a wrap
        while the ring's thread starts again after it. */
    constexpr int loopHeadDivisor = 2;

    /** An MP3 file's window of bytes for its own reader, and the most one
        turn of the read-ahead reads into it (as every audio file is read
        from the system: 32 KB at a time). */
    constexpr int ownWindowBytes = 1 << 18;
    constexpr int bytesPerTurn = 32768;

    /** How long the read-ahead thread sleeps at most when nothing is to
        be done, and at least; and without a ring at all (an attach, a cue
        and a read that finds the ring behind wake it anyway). An aimed
        window of bytes is looked at this often. */
    constexpr int longestWaitMs = 50;
    constexpr int shortestWaitMs = 4;
    constexpr int noRingWaitMs = 500;
    constexpr int windowWaitMs = 20;
}

/** The read-ahead's reader of the file, and what its turns read into: a
    turn holds it (and so the reader) while it reads, without a lock, and
    is the only one that reads through it then. */
struct ChannelFileSlot::AheadSource
{
    std::unique_ptr<juce::AudioFormatReader> reader;   // the ring's reader (none: no ring)
    const Mpg123Reader* mp3 = nullptr;                 // it, as an MP3 reader
    std::unique_ptr<juce::InputStream> bytesFile;      // the file again, for the own reader's window (none: no window)
    std::atomic<bool> inTurn { false };                // a turn reads through it now

    // A turn's frames or bytes, before they go into the ring, the loop
    // head or the window (the turn's own while it reads).
    juce::AudioBuffer<float> decoded;
    juce::HeapBlock<char> fetched;                     // bytesPerTurn, with a bytesFile

    // Under `aheadLock`: where the ring's reader gives its next frames.
    juce::uint32 epoch = 0;
    juce::int64 next = 0;
    bool loopHeadLast = false;                         // the last turn was the loop head's
    juce::int64 loopHeadFailedAt = -1;                 // a loop head whose read failed is not tried again
};

/** One piece of the read-ahead's work. */
struct ChannelFileSlot::AheadTurn
{
    enum class Kind { ring, loopHead, bytes };

    Kind kind = Kind::ring;
    std::shared_ptr<AheadSource> source;
    int channels = 0;
    juce::uint32 epoch = 0;        // the ring's epoch (ring)
    juce::int64 from = 0;          // the first frame (ring, loop head)
    int count = 0;                 // frames (ring, loop head)
    juce::int64 loopStart = 0;     // the loop head's start (loop head)
    bool moreAfter = false;        // room is left after this turn (ring)
    ByteWindow::Fill fill;         // the bytes (bytes)
    int bytesRead = 0;
    bool ok = false;
    int readError = 0;             // the system refused a read of the turn's: its error
};
