/*
 * A ring of file bytes shared by one consumer thread and one producer thread: each publishes a
 * word packing an epoch and a byte position, tail for the consumer's aim and head for the
 * producer's fill. The producer asks nextFill() for a piece, reads it from the file itself and
 * hands it to put(), which only then advances head. ByteWindowStream reads from the window first
 * and falls back to the file only while file reads are allowed.
 */
#include "ByteWindow.h"

#include <cstring>
#include <utility>

// Capacity is kept at least one byte so the modulo in copy() and put() never divides by zero.
ByteWindow::ByteWindow (int capacityBytes, juce::int64 fileBytesToUse)
    : bytes ((size_t) juce::jmax (1, capacityBytes)), size (juce::jmax (1, capacityBytes)),
      fileBytes (juce::jmax ((juce::int64) 0, fileBytesToUse))
{
}

bool ByteWindow::holds (juce::int64 from, juce::int64 to) const noexcept
{
    if (consumerEpoch == 0)
        return false;

    const auto t = tail.load (std::memory_order_relaxed);
    const auto h = head.load (std::memory_order_acquire);
    return epochOf (h) == consumerEpoch && from >= positionOf (t) && juce::jmin (to, fileBytes) <= positionOf (h);
}

void ByteWindow::aim (juce::int64 from) noexcept
{
    from = juce::jlimit ((juce::int64) 0, fileBytes, from);
    const auto t = tail.load (std::memory_order_relaxed);
    const auto h = head.load (std::memory_order_acquire);

    // On its way: from the consumer's last place on, the window holds the
    // byte or its producer is a short way before it, in this epoch.
    const auto reached = epochOf (h) == consumerEpoch ? positionOf (h) : positionOf (t);

    // Example with size 262144: tail at 100000 and head at 150000 accept an aim at 200000 (at most
    // 150000 + 65536), keeping the epoch; an aim at 90000 lies before the tail, where the producer
    // may already have overwritten bytes, so it starts a new epoch.
    if (consumerEpoch != 0 && from >= positionOf (t) && from <= reached + size / 4)
    {
        tail.store (word (consumerEpoch, from), std::memory_order_release);
        return;
    }

    // Epochs cycle from 1 to epochMask, so a wrapped epoch can only collide with one aimed some 16
    // million restarts earlier.
    consumerEpoch = (consumerEpoch % epochMask) + 1;   // never 0: that is "not aimed yet"
    tail.store (word (consumerEpoch, from), std::memory_order_release);
}

int ByteWindow::copy (juce::int64 position, void* destination, int count) const noexcept
{
    if (consumerEpoch == 0 || count <= 0)
        return 0;

    const auto t = tail.load (std::memory_order_relaxed);
    const auto h = head.load (std::memory_order_acquire);

    if (epochOf (h) != consumerEpoch || position < positionOf (t) || position >= positionOf (h))
        return 0;

    // A window of 1000 bytes holding up to position 2500 returns 300 for a request of 500 from
    // 2200.
    const int n = (int) juce::jmin ((juce::int64) count, positionOf (h) - position);
    auto* out = static_cast<char*> (destination);

    for (int done = 0; done < n;)
    {
        const int index = (int) ((position + done) % size);
        const int piece = juce::jmin (n - done, size - index);
        std::memcpy (out + done, bytes.get() + index, (size_t) piece);
        done += piece;
    }

    return n;
}

bool ByteWindow::nextFill (int maxBytes, Fill& fill) noexcept
{
    const auto t = tail.load (std::memory_order_acquire);

    if (epochOf (t) == 0 || maxBytes <= 0)
        return false;

    const auto from = positionOf (t);
    bool restarted = false;

    // A new epoch, or a tail that moved past what was filled, restarts the fill at the tail; head
    // is published empty first, so holds() and copy() see nothing until put() runs.
    if (epochOf (t) != producerEpoch || producerNext < from)
    {
        producerEpoch = epochOf (t);
        producerNext = from;
        head.store (word (producerEpoch, producerNext), std::memory_order_release);
        restarted = true;
    }

    // The fill never reaches beyond tail + size, which keeps every byte from the consumer's tail
    // on intact.
    const auto end = juce::jmin (from + size, fileBytes);
    const auto room = end - producerNext;

    // A small gap is left until a quarter of the window is free, unless this is a restart or the
    // gap reaches the file's end.
    if (room <= 0 || (! restarted && room < size / 4 && end < fileBytes))
        return false;

    fill.epoch = producerEpoch;
    fill.from = producerNext;
    fill.count = (int) juce::jmin (room, (juce::int64) maxBytes);
    return true;
}

bool ByteWindow::put (const Fill& fill, const char* source, int count) noexcept
{
    const auto t = tail.load (std::memory_order_acquire);

    // The consumer aimed elsewhere meanwhile: these bytes belong to no one.
    if (epochOf (t) != fill.epoch || fill.epoch != producerEpoch || fill.from != producerNext)
        return false;

    count = juce::jlimit (0, fill.count, count);

    for (int done = 0; done < count;)
    {
        const int index = (int) ((fill.from + done) % size);
        const int piece = juce::jmin (count - done, size - index);
        std::memcpy (bytes.get() + index, source + done, (size_t) piece);
        done += piece;
    }

    producerNext += count;
    head.store (word (producerEpoch, producerNext), std::memory_order_release);
    return true;
}

//==============================================================================
ByteWindowStream::ByteWindowStream (juce::InputStream* fileToOwn, std::shared_ptr<ByteWindow> windowToUse)
    : file (fileToOwn), window (std::move (windowToUse))
{
    position = file->getPosition();
}

bool ByteWindowStream::setPosition (juce::int64 newPosition)
{
    position = juce::jlimit ((juce::int64) 0, getTotalLength(), newPosition);
    // False when the position had to be clamped to the stream's range.
    return position == newPosition;
}

int ByteWindowStream::read (void* destBuffer, int maxBytesToRead)
{
    const int wanted = (int) juce::jmin ((juce::int64) juce::jmax (0, maxBytesToRead), getTotalLength() - position);

    if (wanted <= 0)
        return 0;

    auto* out = static_cast<char*> (destBuffer);
    int got = window->copy (position, out, wanted);

    if (got < wanted)
    {
        // With file reads refused, the missing bytes are flagged for takeShortRead() rather than
        // fetched.
        if (fileReadsAllowed && file->setPosition (position + got))
            got += juce::jmax (0, file->read (out + got, wanted - got));
        else
            cameUpShort = true;
    }

    position += got;
    return got;
}
