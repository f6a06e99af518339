#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

/** Bytes of a file fetched ahead of a decoder that must never wait for the
    disk (one on the audio thread): a window of some hundreds of kilobytes
    of the file from the place the decoder last said it needs on, filled by
    another thread.

    One consumer, the decoder's thread (holds(), aim(), copy()), and one
    producer, the thread that fills the window (nextFill(), put()); each
    writes a word of its own, a byte and the epoch it belongs to in one. The
    window holds nothing until the consumer first aims it somewhere; a place
    it does not reach starts a new epoch, and the producer starts again
    there. The consumer never waits and never reads the file; the producer
    never overwrites the bytes from the consumer's place on. */
class ByteWindow
{
public:
    /** A window of `capacityBytes` over a file of `fileBytes` bytes. */
    ByteWindow (int capacityBytes, juce::int64 fileBytes);

    //==============================================================================
    // The consumer's side.

    /** The window holds every byte from `from` to before `to` (or to the
        file's end, where that comes first), in the epoch the consumer last
        aimed it in. */
    bool holds (juce::int64 from, juce::int64 to) const noexcept;

    /** The consumer needs the bytes from `from` on: those before it may go.
        Where the window neither holds `from` nor is on its way there, it
        starts again at `from`. */
    void aim (juce::int64 from) noexcept;

    /** Copies what the window holds of `count` bytes from `position` on: the
        number copied (up to the first byte it does not hold). */
    int copy (juce::int64 position, void* destination, int count) const noexcept;

    //==============================================================================
    // The producer's side (one thread at a time, and never two fills at once).

    /** A piece of the file the window wants next. */
    struct Fill
    {
        juce::uint32 epoch = 0;
        juce::int64 from = 0;
        int count = 0;
    };

    /** The next piece of up to maxBytes the window wants, when it has room
        worth a read (a quarter of it, or the rest of the file) or starts
        again somewhere new; false when it wants nothing. */
    bool nextFill (int maxBytes, Fill& fill) noexcept;

    /** Puts the first `count` bytes of a fill in (fewer than the fill asked
        for: the file ended there); false, with nothing put, when the
        consumer has aimed the window elsewhere meanwhile. */
    bool put (const Fill& fill, const char* bytes, int count) noexcept;

    /** The consumer has aimed the window somewhere: it has bytes to fetch,
        now or as the consumer goes on. */
    bool isAimed() const noexcept { return epochOf (tail.load (std::memory_order_acquire)) != 0; }

    int capacity() const noexcept { return size; }
    juce::int64 fileLength() const noexcept { return fileBytes; }

private:
    static constexpr int epochShift = 40;
    static constexpr juce::uint64 positionMask = (juce::uint64 (1) << epochShift) - 1;
    static constexpr juce::uint32 epochMask = (1u << (64 - epochShift)) - 1;

    static juce::uint64 word (juce::uint32 epoch, juce::int64 position) noexcept
    {
        return ((juce::uint64) epoch << epochShift) | ((juce::uint64) position & positionMask);
    }

    static juce::uint32 epochOf (juce::uint64 w) noexcept { return (juce::uint32) (w >> epochShift); }
    static juce::int64 positionOf (juce::uint64 w) noexcept { return (juce::int64) (w & positionMask); }

    juce::HeapBlock<char> bytes;
    const int size;
    const juce::int64 fileBytes;

    /** Written by the consumer: its epoch (0: not aimed yet) and the first
        byte it may still read. */
    std::atomic<juce::uint64> tail { 0 };

    /** Written by the producer: the epoch of its bytes and the byte after
        the last one it put in. */
    std::atomic<juce::uint64> head { 0 };

    // The consumer's own.
    juce::uint32 consumerEpoch = 0;

    // The producer's own.
    juce::uint32 producerEpoch = 0;
    juce::int64 producerNext = 0;

    JUCE_DECLARE_NON_COPYABLE (ByteWindow)
};

/** The stream a decoder that must not wait for the disk reads its file
    through: from a ByteWindow where it holds the bytes, else from the file
    itself while that is allowed. Used by one thread at a time. */
class ByteWindowStream final : public juce::InputStream
{
public:
    /** Reads `file` (owned) through `window`, from the file's present position. */
    ByteWindowStream (juce::InputStream* file, std::shared_ptr<ByteWindow> window);

    /** Whether a read of bytes the window does not hold may read the file
        (off the audio thread); otherwise such a read comes up short. */
    void allowFileReads (bool allowed) noexcept { fileReadsAllowed = allowed; }

    /** A read came up short for want of bytes since the last call. */
    bool takeShortRead() noexcept { return std::exchange (cameUpShort, false); }

    juce::int64 getTotalLength() override { return file->getTotalLength(); }
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64 newPosition) override;
    bool isExhausted() override { return position >= getTotalLength(); }
    int read (void* destBuffer, int maxBytesToRead) override;

private:
    std::unique_ptr<juce::InputStream> file;
    std::shared_ptr<ByteWindow> window;
    juce::int64 position = 0;
    bool fileReadsAllowed = true;
    bool cameUpShort = false;

    JUCE_DECLARE_NON_COPYABLE (ByteWindowStream)
};
