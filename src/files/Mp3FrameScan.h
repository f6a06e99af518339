#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

struct mpg123_handle_struct;

/** Where every frame of an MP3 stream starts, found by reading the frame
    headers through once (nothing is decoded), and shared by every reader
    of the file.

    The stream ends with the last frame of a chain (frames of the stream's
    format, each starting where the one before it ends): random bytes after
    it that happen to look like frames are no audio. A break in the chain
    before that end is damage: frames were lost there.

    A scan of a file runs on a thread of its own and hands out what it has
    found as it goes: the frames known so far are always frames of the
    stream's audio (a frame is counted only once the chain after it says it
    is no garbage), their number only grows, and the bytes up to the end of
    the last of them (audioEnd) hold nothing else. A reader may decode any
    known frame at once, from any thread, without waiting and without a
    lock; what is not known yet plays silent until it is. Every reader of a
    file asks forFile(), which gives the scan already under way for the
    same file (path, size and modification time), so a file is scanned once
    however many readers it has. The scan stops once its last reader has
    gone; that reader does not wait for it.
*/
class Mp3FrameScan
{
public:
    /** The scan of the file, shared with every other holder of a scan of
        the same unchanged file; a new one is started on its own thread.
        nullptr when the file cannot be opened. Any thread. */
    static std::shared_ptr<Mp3FrameScan> forFile (const juce::File& file);

    /** Scans the stream on the calling thread, from its start; the stream
        is only borrowed. */
    static std::shared_ptr<Mp3FrameScan> scanNow (juce::InputStream& stream);

    ~Mp3FrameScan();

    /** Blocks until the scan has ended or knows at least `frames` frames.
        Never on the audio thread. */
    void waitFor (juce::int64 frames) const;
    void waitUntilFinished() const { waitFor (std::numeric_limits<juce::int64>::max()); }

    /** The scan has ended: framesKnown(), audioEnd() and hasDamage() are
        final. Any thread. */
    bool hasFinished() const noexcept { return finished.load (std::memory_order_acquire); }

    /** The stream holds no MPEG audio the library can decode (once
        hasFinished()), or a part of it could not be scanned. */
    bool hasFailed() const noexcept { return failed.load (std::memory_order_acquire); }

    /** The frames of audio found so far. Any thread, lock-free. */
    juce::int64 framesKnown() const noexcept { return knownFrames.load (std::memory_order_acquire); }

    /** Where frame `frame` (below framesKnown()) starts. Any thread, lock-free. */
    juce::int64 frameOffset (juce::int64 frame) const noexcept
    {
        return chunks[(size_t) (frame >> chunkShift)][(size_t) (frame & (chunkFrames - 1))];
    }

    /** The byte after the last known frame (after all of them once the
        scan has ended): a decoder never needs the bytes from here on. */
    juce::int64 audioEnd() const noexcept { return endByte.load (std::memory_order_acquire); }

    /** A break in the chain of frames before the last known frame. */
    bool hasDamage() const noexcept { return damage.load (std::memory_order_acquire); }

    /** The stream's format, known from the first waitFor() that returns
        with a frame known. */
    int sampleRate() const noexcept { return rate; }
    int numChannels() const noexcept { return channels; }
    int samplesPerFrame() const noexcept { return frameSamples; }

    /** The first frame is MPEG-1 layer III with a readable header. */
    bool isMpeg1Layer3() const noexcept { return mpeg1Layer3; }

    /** A library handle reading through callbacks, with float output at
        any rate, the library opened first. For the readers too. */
    static mpg123_handle_struct* newLibraryHandle (long extraFlags, long indexSize);

    /** Called on the scanning thread before each of its reads, with the
        byte the read starts at: lets a test hold a scan at a place. */
    using ReadHook = void (*) (juce::int64 position);
    static void setReadHookForTests (ReadHook hook) noexcept { readHook.store (hook); }

private:
    struct Scanner;

    Mp3FrameScan() = default;

    void run (juce::InputStream& stream);

    /** Takes the frames the library has indexed since the last call. */
    void takeNewFrames (Scanner& scanner);
    void addFrame (Scanner& scanner, juce::int64 offset);
    void finish (Scanner& scanner, bool scanned);
    void publish (juce::int64 frames, juce::int64 end);

    static constexpr int chunkShift = 12;
    static constexpr juce::int64 chunkFrames = (juce::int64) 1 << chunkShift;

    // Written by the scanning thread before it publishes the frames in them;
    // the directory is sized once, before the scan starts, and never moves.
    std::vector<std::unique_ptr<juce::int64[]>> chunks;
    juce::int64 framesTaken = 0;                 // the scanning thread's own

    int rate = 0, channels = 0, frameSamples = 0;
    bool mpeg1Layer3 = false;

    std::atomic<juce::int64> knownFrames { 0 };
    std::atomic<juce::int64> endByte { 0 };
    std::atomic<bool> damage { false };
    std::atomic<bool> failed { false };
    std::atomic<bool> finished { false };
    std::atomic<bool> stopRequested { false };

    mutable std::mutex waitLock;
    mutable std::condition_variable progressed;
    juce::int64 framesAtLastSignal = 0;          // the scanning thread's own

    std::unique_ptr<juce::InputStream> ownStream;   // a scan on a thread of its own reads the file through it

    static std::atomic<ReadHook> readHook;

    JUCE_DECLARE_NON_COPYABLE (Mp3FrameScan)
};
