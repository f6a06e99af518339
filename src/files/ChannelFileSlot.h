#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "dsp/PolyphaseDownsampler.h"

#include "platform/WakeSignal.h"

class ByteWindow;
class ByteWindowStream;
class Mpg123Reader;
class Mp3FrameScan;
struct ChannelFileSlot;

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

/** What a slot shares with the thread that fills its ring (see
    FileReadAhead): that thread reaches the slot only through it, under its
    mutex, and never holds the mutex across a read of the file, so the slot
    (and whatever owns it) may go, or take another file, while the thread
    waits for a slow disk. */
struct ReadAheadLink
{
    std::mutex mutex;                    // held for a moment, never across a read
    ChannelFileSlot* slot = nullptr;     // under `mutex`: null once the slot has gone
    juce::uint32 generation = 0;         // under `mutex`: the thread that may serve the slot now
    WakeSignal wake;                     // wakes that thread
    std::atomic<bool> reading { false }; // that thread is inside a read of the file
};

/** The audio file loaded onto one channel, and its player.

    attach() and clear() run on the message thread, read() on the audio
    thread (or the offline render thread); `lock` serialises them. The reader
    and the read buffer are made outside the lock, so the audio thread only
    ever waits for a swap of fields. read() may read the file from disk, but
    allocates nothing: prepare() and attach() size the read buffer for the
    largest block, and a block that would need more is read in pieces.

    Playback reads the file forward, once a block: the frames of one read
    that the next still needs (the interpolator's neighbours) stay in the
    read buffer, and the reader goes on from where it stopped. Only a jump
    of the play head moves the reader, and it lands on exactly the asked
    frame in every format: whatever the position, the samples equal the
    file decoded straight through from its start (an MP3 file's decoder
    restarts a few frames before the asked one, see Mpg123Reader).

    A slot served by a FileReadAhead has a second reader of the same file,
    owned by the read-ahead thread, which decodes the frames after the play
    head into a ring (single producer: that thread; single consumer: read()).
    Playback takes its frames from the ring whenever it holds exactly those
    the read needs, and otherwise reads them itself as above and tells the
    read-ahead thread, through one atomic word, where to start again: the
    frame after those it just read. Live playback asks cue() first at every
    new place (a locate, a start) and keeps the file silent until the ring
    holds it, and reads with Reading::live, which never reads a file the
    ring serves until the ring has caught up after such a place, or, on a
    real-time device, with Reading::realTime, which never reads it at all:
    where the ring has fallen behind, the slot is silent until it catches
    up. So on a device the audio thread never decodes such a file, nor
    waits for a slow disk. While a loop is in force the read-ahead also
    keeps the frames at the loop's start ready beside the ring (the loop
    head), and a live read that plays them keeps them there too, so that
    playback that wraps there takes them at once, however little time the
    read-ahead thread gets, and the ring goes on after them. Both
    readers give every frame as the straight decode does wherever they
    started, so the samples never depend on which reader gave them, nor on
    the read-ahead thread's timing; an MP3 file whose last bits depend on
    where its decoder last started (MPEG-2, or an MPEG-1 file either reader
    finds damaged, at once or while it reads it) keeps off the ring. A
    stretch the read-ahead's reader fails on is read by read() itself, and
    the ring takes the file up again after it. An MP3 file's own reader
    reads its bytes through a window the read-ahead fetches them into
    (ByteWindow): on a device it never reads the disk either, and where the
    window does not hold the bytes yet the slot is silent until it does.
    read() never waits for the read-ahead thread; the read-ahead thread
    never takes `lock`, and holds `aheadLock` only for a moment, never
    across a read of the file: it decodes into a buffer of its own and
    copies the frames into the ring under the lock, so attach() and clear(),
    which take `aheadLock` around `lock` to swap the second reader and the
    ring, never wait for a slow disk. A read under way when a file goes
    ends on the read-ahead thread, and its frames go nowhere.

    `loaded`, `lengthInSamples` and `sampleRate` may be read without the lock
    on the message thread, the only thread that writes them.
*/
struct ChannelFileSlot
{
    ChannelFileSlot();
    ~ChannelFileSlot();

    /** Opens the file at an absolute path through the manager and makes it
        this slot's file. The file's first bytes name its format (not its
        extension); a WAV or AIFF file must pass the chunk walk and a
        compressed file the whole-file check of the checker process before
        any reader of the manager sees it. Returns false, leaving the slot
        as it was and saying why in refusalReason, when the file is refused,
        no reader can be made or the reader describes no playable audio (no
        frames, no channels, more than maxChannels, no usable sample rate).
        A damaged or truncated file plays as much as can be read of it, and
        its length is that much (the header's claim is not trusted). An
        MP3 file's frames are found by a scan that goes on after the call
        (see Mp3FrameScan): the file plays from the start at once, a place
        the scan has not reached yet is silent until it has, and
        `lengthInSamples` is the length known at the call until
        settleLength() takes the whole one. Leaves
        `sourceChannel` as it is, unless newSourceChannel is given: then
        the file and its source channel take over together. The file plays
        from the first read after the call. Message thread. */
    bool attach (const juce::String& newPath, juce::AudioFormatManager& manager,
                 std::optional<int> newSourceChannel = std::nullopt);
    bool attach (const juce::File& file, juce::AudioFormatManager& manager,
                 std::optional<int> newSourceChannel = std::nullopt);

    /** A file opened for a slot: everything attach() reads of it. */
    struct OpenedFile;

    /** attach()'s reading half: opens and checks the file as attach() does
        (with the read-ahead's second reader when `withReadAhead`), on any
        thread but the audio thread; it may wait for a slow disk. The
        manager must outlive the call. */
    static std::shared_ptr<OpenedFile> openFile (const juce::String& path, juce::AudioFormatManager& manager,
                                                 bool withReadAhead);

    /** Why openFile() gave no reader, in words for the user; empty when it did. */
    static juce::String refusalOf (const OpenedFile& opened);

    /** attach() of a file openFile() opened: reads nothing of the file, so
        that a slow disk never holds up the message thread. Message thread. */
    bool attach (std::shared_ptr<OpenedFile> opened, std::optional<int> newSourceChannel = std::nullopt);

    /** Whether the files attached later get a second reader for the read-ahead. */
    bool readsAhead() const noexcept { return readAheadEnabled; }

    /** The file's length is still being found (an MP3 file's scan goes on). Message thread. */
    bool isLengthPending() const noexcept { return lengthPending; }

    /** Once the scan of the file has ended, sets `lengthInSamples` to the
        whole length and returns true (once). Message thread. */
    bool settleLength();

    /** Waits for the end of the file's scan, then settleLength(). Message thread. */
    void waitForWholeLength();

    /** Waits for the end of the file's scan, changing nothing: what a
        render does before it plays. True when settleLength() has not taken
        the whole length yet (whatever else follows the file's length must
        then be worked out again). Any thread but the audio thread. */
    bool waitForFrameScan() const;

    /** The seconds of the file found so far (all of them once the scan has
        ended; 0 when nothing is attached). Any thread but the audio
        thread (takes the lock). */
    double knownSeconds() const;

    /** Removes the file: the sample rate goes back to 44100 Hz, the length
        and channel count to 0. Leaves `sourceChannel` as it is. Never waits
        for a read of the file. Message thread. */
    void clear();

    /** A file is attached. Lock-free. */
    bool isLoaded() const noexcept { return loaded.load (std::memory_order_acquire); }

    /** Sizes the read buffer for blocks of up to maximumBlockSize samples
        played at outputSampleRate, for this file and any file attached
        later. Call from the engine's preparation, while no block runs
        (allocates). */
    void prepare (int maximumBlockSize, double outputSampleRate);

    /** Where read() may take the frames from.
        offline: from the ring where it holds them, else from the file
            (an offline render, tests, a slot without read-ahead): every
            sample as the straight decode gives it.
        live: playback beside a running read-ahead thread. From a jump (a
            locate, a start somewhere new, a ring that ran dry after one)
            until the ring holds half of what it can after the play head, a
            file the ring serves is never read: where the ring does not hold
            the frames yet, that part of the block is silent, the ring is
            pointed there (ahead of the play head by the time the slot has
            waited) and its thread woken; the first block that plays again
            fades in over the block. Otherwise, and for a file that keeps
            off the ring, as offline.
        realTime: live, with the blocks coming from a real-time device
            (each due at its time): as live, and in steady playback too a
            file the ring serves is never read. A ring that falls behind
            leaves the slot silent from there, is pointed ahead and its
            thread woken, and the slot fades back in once the ring holds
            its place again, as after a jump. Blocks fed faster than they
            play (tests, a tool) read live: a ring behind in steady
            playback is theirs to read past. */
    enum class Reading { offline, live, realTime };

    /** Writes exactly numSamples samples of the file at positionSeconds on
        the transport, converted to outputSampleRate (copied sample for
        sample when the rates are within 1 Hz; where the file's rate is the
        higher one, at the rate prepare() was given, a polyphase low-pass
        that keeps what the output rate carries, evaluated at each output
        instant; otherwise 6-point Lagrange interpolation). Every sample
        follows from its absolute position alone, so a locate plays what a
        straight play-through plays there. A position before 0 plays from frame 0; the file is silence
        after its last frame, and past the file's end and when nothing is
        attached the samples are silent. Audio
        thread; takes the lock, allocates nothing; reads the file only when
        the read-ahead does not hold the frames, and then only as `reading`
        allows. */
    void read (float* destination, int numSamples, double positionSeconds, double outputSampleRate,
               Reading reading = Reading::offline) noexcept;

    /** Whether a live read() of these samples, and of the next few blocks,
        now costs no more than a steady block: the ring holds the frames
        they need (early in a wait, as much as its thread keeps it, so that
        the thread is done with the jump), or the slot's own reader goes on
        where it stands, or the slot has no ring in use (its reader serves
        every read) or nothing to read there. Otherwise points the ring at
        those frames (at once, or, when leadSeconds is above 0, that far
        ahead of them: the time playback has already waited, so that a
        thread that cannot keep up still gets there), unless it is already
        on its way, and returns false: the caller keeps the slot silent and
        wakes the read-ahead thread, and asks again at its next block. Audio
        thread; takes the lock, allocates nothing, reads nothing from the
        file. */
    bool cue (int numSamples, double positionSeconds, double outputSampleRate, double leadSeconds = 0.0,
              Reading howToRead = Reading::live) noexcept;

    /** Makes every later attach() open a second reader of its file for the
        read-ahead thread, and a ring for its frames (and an MP3 file's
        window of bytes); a live read() that finds the ring behind wakes the
        thread through the link (when given). Message thread, before the
        read-ahead thread serves the slot. */
    void enableReadAhead (std::shared_ptr<ReadAheadLink> link = nullptr) noexcept;

    /** The read-ahead's step for this slot, on the calling thread: decodes
        up to maxFrames frames after those in the ring when the ring has
        room enough (a part of its size, or the rest of the file), or of the
        loop head, or fetches a piece of the window of bytes. Returns true
        when more is left to do. Sets `hasRing` (when given) to whether the
        slot has a ring in use at all. Read-ahead thread only (or a test
        standing in for it). */
    bool decodeAhead (int maxFrames, bool* hasRing = nullptr);

    /** What one step of a slot's read-ahead thread found. */
    struct AheadStep
    {
        bool moreWork = false;   // call again at once
        bool hasRing = false;    // the slot has a ring in use
        bool slotGone = false;   // the link serves no slot, or another thread now: end
        int waitMs = 0;          // how long there is nothing to do, as far as the step can tell
        juce::uint64 playPoint = 0;   // ringPlayPoint() at the step
    };

    /** decodeAhead() as the slot's read-ahead thread takes it, through the
        link: the slot is reached only under the link's mutex, and the file
        is read outside it, so the slot may go meanwhile (the step then
        says so and its frames go nowhere). `generation` is the thread's
        own, as the link gave it. */
    static AheadStep stepAhead (ReadAheadLink& link, juce::uint32 generation, int maxFrames);

    /** The read-ahead has a turn under way on the file attached now (not on
        one attached before). Message thread. */
    bool readAheadReadsItsFile() const noexcept;

    /** Asks the read-ahead to keep the frames at `loopStartSeconds` ready
        (the loop head), or none when it is below 0: the block calls it
        while a loop is in force. Audio thread (the thread that reads);
        never blocks, never allocates. */
    void keepLoopStartReady (double loopStartSeconds) noexcept;

    /** The loop head holds the frames at the loop start last asked for, as
        many as it keeps. Any thread. */
    bool holdsLoopStart() const noexcept;

    /** Counts the live blocks whose read found the file's frames not there
        yet (its ring or window behind: a disk or share too slow for it).
        Any thread. */
    juce::uint32 blocksBehind() const noexcept { return behindBlocks.load (std::memory_order_relaxed); }

    /** Counts the reads of the file that the system refused (its disk or
        share erred, or went), by either reader; never counts back, across
        attaches too. Any thread. */
    juce::uint32 readFailures() const noexcept { return failedReads.load (std::memory_order_relaxed); }

    /** Counts those of read()'s own: frames it was to play that played as
        silence. Any thread. */
    juce::uint32 playedReadFailures() const noexcept { return failedPlays.load (std::memory_order_relaxed); }

    /** The system error (errno) of the last refused read of the file. Any thread. */
    int lastReadError() const noexcept { return failedReadError.load (std::memory_order_relaxed); }

    /** A read of the file attached now was refused: a reader stops at the
        first refusal (the file ends there for it), so the file plays
        silence from that place until it is attached again. Any thread. */
    bool readerFailed() const noexcept { return failedSinceAttach.load (std::memory_order_acquire); }

    /** Frames the ring holds after the play head's frame, for the read-ahead
        thread to judge how urgent the slot is, and for tests. Any thread. */
    juce::int64 framesAhead() const noexcept;

    /** Where playback takes its frames from the ring, epoch and frame in
        one word: it stays the same while playback stands still. Any thread. */
    juce::uint64 ringPlayPoint() const noexcept { return ringTail.load (std::memory_order_relaxed); }

    /** The part of a path after its last '/' or '\\' (sessions written on
        Windows carry backslash paths); the whole path when it has neither. */
    static juce::String fileNameOfPath (const juce::String& fullPath);

    static constexpr int maxChannels = 64;

    //==============================================================================
    juce::CriticalSection lock;
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::AudioFormatManager* formatManager = nullptr;   // not owned: the one the file was opened through
    juce::String path;
    juce::String fileName;
    juce::int64 lengthInSamples = 0;                       // sample frames
    double sampleRate = 44100.0;                           // the file's, Hz
    int numChannels = 0;

    /** The file channel this slot plays; any value outside
        0 .. numChannels - 1 plays the mean of all channels. Written by whoever
        attaches the file (any thread, lock-free), read by read(). */
    std::atomic<int> sourceChannel { -1 };

    /** Written under the lock by attach() and clear(), read anywhere. */
    std::atomic<bool> loaded { false };

    /** Why the last attach() refused its file (empty after a success), in
        words for the user. Message thread. */
    juce::String refusalReason;

    /** All of the file's channels for one read; grown by prepare() and
        attach(), never shrunk, never resized by read(). Holds the frames
        from `windowStart` on that the last read fetched. */
    juce::AudioBuffer<float> scratch;

private:
    /** The frames read() may play: those the file's scan has found so far. Under `lock`. */
    juce::int64 playableLength() const noexcept;

    /** Frames of every channel that one read of blockSize output samples
        needs, capped so that an odd file cannot claim a huge buffer. */
    static int scratchFramesFor (int blockSize, double fileRate, double outputRate) noexcept;

    /** Frames a resampled read takes beyond those its output covers: the
        interpolator's, and the down-conversion's on either side. Under `lock`. */
    int resampleMargin() const noexcept;

    /** Frames the converter reads before the frame of a read's first output
        instant: the interpolation's two and, where the file's rate goes down
        to the output's, the down-conversion's reach. */
    static int framesReadBefore (const PolyphaseDownsampler& converter) noexcept;

    /** Designs the down-conversion for the file's rate and the prepared
        output rate (where the file's is the higher), and sizes its buffer
        for the read buffer. Message thread. */
    void setUpDownsampler();

    /** A span of output converted down to the output rate, from the frames
        fetch() has put into scratch from `first` on (count of them). */
    void downsample (float* destination, int numSamples, double filePosition, juce::int64 first, int count) noexcept;

    /** Grows `scratch` to at least (channels, frames): the new buffer is
        made outside the lock and swapped in under it. Never on the audio
        thread. */
    void growScratch (int channels, int frames);

    /** The frames scratch holds for every channel of the file (0 when it
        has fewer channels). */
    int usableCapacity() const noexcept;

    /** The longest span of output, at most numSamples, whose frames (with
        `margin` more) fit into a read buffer of `capacity` frames at this
        rate ratio. */
    static int maxResampledSpan (int capacity, int numSamples, double ratio, int margin) noexcept;

    /** The frames one piece of a read needs at the file's own rate: false
        when the position is past the end (or not a number). */
    bool sameRateSpan (double filePosition, int numSamples, int capacity, juce::int64& first, int& count) const noexcept;

    /** The frames a resampled span needs, its start frame and phase: false
        when the position is past the end (or not a number). */
    bool resampledSpan (double filePosition, int numSamples, double ratio, juce::int64& start, double& frac,
                        juce::int64& first, int& count) const noexcept;

    /** The frames from `first` on that scratch still holds from the last read. */
    int framesHeldFrom (juce::int64 first) const noexcept;

    /** Where fetch() starts to pull when it needs the frames from `from`
        on: there, or, a short way before, where the last read stopped. */
    juce::int64 pullStart (juce::int64 from) const noexcept;

    /** Makes scratch hold `count` frames from `first` on: the frames
        already there are kept, the rest read on from the reader's place,
        which jumps only when `first` is behind it or far ahead. False, with
        `starved` set, when a live read finds the ring behind (nothing is
        read then). */
    bool fetch (juce::int64 first, int count) noexcept;

    /** Reads the next `count` frames of the file into scratch at `offset`. */
    void pull (int offset, int count) noexcept;

    /** Copies `count` frames of scratch from `offset` on: the channel this
        slot plays, or the mean of all the file's channels. */
    void copySource (float* destination, int offset, int count) const noexcept;

    void readSameRate (float* destination, int numSamples, double filePosition) noexcept;
    void readResampled (float* destination, int numSamples, double filePosition, double ratio) noexcept;
    bool resampleSpan (float* destination, int numSamples, double filePosition, double ratio) noexcept;

    /** The frames a ring of the file holds: some hundreds of milliseconds,
        capped in bytes for files of many channels. */
    static int ringFramesFor (int channels, double fileRate) noexcept;

    /** Copies `count` frames from the ring into scratch at `offset` when the
        ring holds the frames from readerNext on; false otherwise. */
    bool takeFromRing (int offset, int count) noexcept;

    /** Copies `count` frames into scratch at `offset` from the ring, or
        from the loop head and past its end from the ring, when they hold
        the frames from readerNext on; false otherwise. */
    bool takeAhead (int offset, int count) noexcept;

    /** The ring serves read()'s pieces of up to `count` frames: the file
        has a ring, its restarts are exact and the ring's thread has not
        given up in read()'s epoch. */
    bool ringInUse (int count) const noexcept
    {
        return ringFrames > 0 && count <= ringFrames && ! ringOffIn (tailEpoch) && ringIsExact();
    }

    /** The ring holds the frames from `start` to before `end`, in read()'s epoch. */
    bool ringHolds (juce::int64 start, juce::int64 end) const noexcept;

    /** The ring, or the loop head and past its end the ring, holds the
        frames from `start` to before `end`. Under `lock`. */
    bool aheadHolds (juce::int64 start, juce::int64 end) const noexcept;

    /** For frames from `start` to before `end` the ring does not hold yet:
        unless its thread is on its way there, points it at `start` (or
        leadSeconds of the file after it) in a new epoch. Under `lock`. */
    void awaitRing (juce::int64 start, juce::int64 end, double leadSeconds) noexcept;

    /** Asks the processor to bring the ring's frames from `start` to before
        `end` into its cache: the block that reads them next then does not
        wait for the memory the read-ahead thread wrote them to. Under `lock`. */
    void prefetchRing (juce::int64 start, juce::int64 end) const noexcept;

    /** Empties the ring and points its thread at `frame`. Under both locks. */
    void restartRing (juce::int64 frame) noexcept;

    /** After a read of the reader's own: the ring starts again at readerNext
        unless its thread is already on the way to it. */
    void redirectRing() noexcept;

    //==============================================================================
    // The loop head: the frames at the loop's start, kept ready beside the
    // ring by the read-ahead thread, and by every read that plays them.
    // Its word holds the first frame in the low bits and the frames held
    // above them; whoever writes the head writes it (holding
    // `loopHeadWriting`), and starts a head for a new loop start by
    // setting the count to 0 before it writes a frame.

    static constexpr int loopHeldShift = 40;
    static juce::uint64 loopWord (juce::int64 start, juce::int64 held) noexcept
    {
        return ((juce::uint64) held << loopHeldShift) | ((juce::uint64) start & ((juce::uint64 (1) << loopHeldShift) - 1));
    }
    static juce::int64 loopStartOf (juce::uint64 word) noexcept { return (juce::int64) (word & ((juce::uint64 (1) << loopHeldShift) - 1)); }
    static juce::int64 loopHeldOf (juce::uint64 word) noexcept { return (juce::int64) (word >> loopHeldShift); }

    /** The first frame of the loop head for a loop that starts at
        `seconds`: the first frame a read there takes (a resampled read
        starts before its frame); -1 for none. */
    juce::int64 loopHeadStartFor (double seconds) const noexcept;

    /** The frames the loop head for the loop start asked for holds now
        (from loopStartOf() of `word` on; 0 when it holds none of it). Under `lock`. */
    juce::int64 loopHeadHeld (juce::uint64 word) const noexcept;

    /** Keeps in the loop head the frames of scratch from `offset` on
        (count of them, the file's from `from` on) where they go
        on from where the head ends: a play that passes the loop start has
        the head whole by then, however little time the read-ahead thread
        got. Skipped (never waited for) while the read-ahead thread writes
        the head. Under `lock`, on the reading thread. */
    void feedLoopHead (juce::int64 from, int offset, int count) noexcept;

    /** feedLoopHead() with the frames scratch holds after a read, but those
        a failed read left silent. Under `lock`. */
    void keepWindowInLoopHead() noexcept;

    /** The loop head holds the frames from `start` to before `end`: the
        ring is pointed at the frame after it (unless it is already) and
        the caller may take them from now on. Under `lock`. */
    bool takeUpLoopHead (juce::int64 start, juce::int64 end) noexcept;

    //==============================================================================
    // The own MP3 reader's window of bytes.

    /** The window holds the bytes the own reader needs for the frames from
        `start` to before `end`, or it has nothing to read there; otherwise
        points the window at them. Under `lock`. */
    bool ownBytesReady (juce::int64 start, juce::int64 end) noexcept;

    //==============================================================================
    // The read-ahead thread's turns: one piece of work, planned under
    // `aheadLock`, done (reading the file) without any lock, and taken into
    // the ring, the loop head or the window under `aheadLock` again.

    struct AheadSource;
    struct AheadTurn;

    /** Plans the next piece of work; false when there is none (`step` then
        says how long there is nothing to do). Under `aheadLock`. */
    bool beginTurn (int maxFrames, AheadTurn& turn, AheadStep& step) noexcept;

    /** Reads the turn's frames or bytes, holding no lock. */
    static void readForTurn (AheadTurn& turn) noexcept;

    /** Takes the turn's frames or bytes in, unless the file or the place
        changed meanwhile; true when more is left to do. Under `aheadLock`. */
    bool finishTurn (AheadTurn& turn) noexcept;

    // The words the two threads share; a frame and the epoch it belongs to
    // in one: the epoch in the top bits, the frame below.
    static constexpr int epochShift = 40;
    static constexpr juce::uint64 frameMask = (juce::uint64 (1) << epochShift) - 1;
    static juce::uint64 ringWord (juce::uint32 epoch, juce::int64 frame) noexcept
    {
        return ((juce::uint64) epoch << epochShift) | ((juce::uint64) frame & frameMask);
    }
    static juce::uint32 epochOf (juce::uint64 word) noexcept { return (juce::uint32) (word >> epochShift); }
    static juce::int64 frameOf (juce::uint64 word) noexcept { return (juce::int64) (word & frameMask); }
    static constexpr juce::uint32 epochMask = (1u << (64 - epochShift)) - 1;

    // What each thread writes often sits on cache lines of its own: while
    // the read-ahead thread refills the rings after a locate, its writes
    // would otherwise take from the audio thread, block after block, the
    // lines of every slot it reads.
    static constexpr size_t cacheLine = 64;

    bool readAheadEnabled = false;       // message thread
    std::shared_ptr<ReadAheadLink> readAheadLink;   // set with readAheadEnabled
    WakeSignal* readAheadWake = nullptr; // the link's, when there is one

    // Under both locks to write; read() reads them under `lock`, the
    // read-ahead thread under `aheadLock`.
    juce::AudioBuffer<float> ring;       // channels x ringFrames, the frame f at f % ringFrames
    int ringFrames = 0;                  // 0: no read-ahead for this file
    juce::int64 ringLength = 0;          // the file's length, for the read-ahead thread
    juce::AudioBuffer<float> loopHead;   // channels x loopHeadFrames: the frames from the loop head's start
    int loopHeadFrames = 0;              // 0: no loop head for this file

    /** Written by read(): the epoch it reads the ring in, and the frame from
        which it may still read, so the first frame the read-ahead thread
        must not overwrite. A new epoch asks the thread to start again there. */
    alignas (cacheLine) std::atomic<juce::uint64> ringTail { 0 };

    /** The loop start the reading thread wants ready, in seconds (below 0: none). */
    std::atomic<double> loopStartWanted { -1.0 };

    /** Counts the live reads that found the frames not there yet. */
    std::atomic<juce::uint32> behindBlocks { 0 };

    // Reads of the file the system refused: all of them, read()'s own, the
    // error of the last, and whether one was of the file attached now
    // (cleared by attach() and clear(), under both locks).
    std::atomic<juce::uint32> failedReads { 0 }, failedPlays { 0 };
    std::atomic<int> failedReadError { 0 };
    std::atomic<bool> failedSinceAttach { false };

    /** Counts a refused read of the file attached now, with its error. */
    void noteReadFailure (bool played, int error) noexcept;

    /** Written by the read-ahead thread: the epoch its frames belong to and
        the frame after the last one it put into the ring. */
    alignas (cacheLine) std::atomic<juce::uint64> ringHead { 0 };

    /** Written by whoever writes the loop head: its start and the frames
        it holds (see loopWord()). */
    std::atomic<juce::uint64> loopHeadWord { 0 };

    /** Taken by whoever writes the loop head, for the moment of a write:
        the read-ahead thread (under `aheadLock`) and the reading thread
        (under `lock`, feedLoopHead()). Neither waits for it. */
    std::atomic<bool> loopHeadWriting { false };

    struct LoopHeadClaim
    {
        explicit LoopHeadClaim (std::atomic<bool>& f) noexcept : flag (f), taken (! f.exchange (true, std::memory_order_acquire)) {}
        ~LoopHeadClaim() { if (taken) flag.store (false, std::memory_order_release); }
        std::atomic<bool>& flag;
        const bool taken;
        JUCE_DECLARE_NON_COPYABLE (LoopHeadClaim)
    };

    /** Held for a moment by the read-ahead thread while it plans a turn and
        while it takes the turn's frames in, never across a read; and by
        attach() and clear() (outside `lock`) while they swap what follows. */
    alignas (cacheLine) juce::CriticalSection aheadLock;

    // Under both locks to swap: the read-ahead's reader of the file and what
    // its turns read into (a turn holds it while it reads, without the lock).
    std::shared_ptr<AheadSource> aheadSource;

    // The own MP3 reader's window of bytes and the stream it reads through
    // (owned by the reader); under both locks to swap.
    std::shared_ptr<ByteWindow> ownBytes;
    ByteWindowStream* ownBytesStream = nullptr;

    // read()'s own (under `lock`).
    alignas (cacheLine) juce::uint32 tailEpoch = 0;
    juce::int64 tailFrame = 0;
    Reading reading = Reading::offline;  // the read under way
    bool starved = false;                // the read under way found the ring behind
    double starvedSeconds = 0.0;         // how long live reads have found the ring behind
    bool awaitingRing = false;           // since a jump, until the ring has caught up: live reads never read the file
    bool fadeInNext = false;             // the next block played after a starved one fades in

    /** The epoch in which the second reader failed: the ring stays off
        until read() points it somewhere else (a new epoch), and read()
        decodes the failing stretch itself meanwhile. */
    static constexpr juce::uint32 noEpoch = epochMask + 1;
    std::atomic<juce::uint32> ringOffEpoch { noEpoch };
    bool ringOffIn (juce::uint32 epoch) const noexcept { return ringOffEpoch.load (std::memory_order_relaxed) == epoch; }

    /** The two readers as MP3 readers (null for other formats), under both
        locks to write, like the readers. */
    Mpg123Reader* ownMp3 = nullptr;
    const Mpg123Reader* aheadMp3 = nullptr;

    /** Whether the file's samples are the same bits whichever reader gave
        them, wherever it started: not so for an MP3 file either reader has
        found damaged (from then on the file keeps off the ring). Under
        `lock` or `aheadLock`. */
    bool ringIsExact() const noexcept;

    bool lengthPending = false;          // message thread (written under both locks)
    juce::int64 playLength = 0;          // read()'s and cue()'s own: playableLength() at their start

    int preparedBlockSize = 512;         // under `lock`
    double preparedOutputRate = 44100.0; // under `lock`

    // The down-conversion of a file above the output rate, for the ratio it
    // was designed for, and the frames it reads: the channel played (or
    // the mix of the file's channels). Swapped in under `lock`.
    PolyphaseDownsampler downsampler;
    std::vector<float> downsampleFrames;

    // Where a read at a place starts, for the loop head, which starts
    // exactly there: framesReadBefore() of the conversion in force for a
    // resampled read, -1 for a file copied sample for sample (it starts at
    // the rounded frame).
    std::atomic<int> converterFramesBefore { -1 };

    // Under `lock`, like the reader they describe.
    juce::int64 windowStart = 0;         // the file frame at scratch's sample 0
    int windowFrames = 0;                // frames of the file held in scratch
    juce::int64 windowFaultyBefore = 0;  // scratch's frames before this one may be silence a failed read left
    juce::int64 readerNext = -1;         // the file frame the next pull starts at; -1 unknown
    juce::int64 ownNext = -1;            // the file frame `reader` itself gives next; -1 unknown
    juce::uint32 cueEpoch = noEpoch;     // the epoch a cue placed ahead of the play head, if any
    juce::int64 cueFrom = 0;             // where the play head stood then

    JUCE_DECLARE_NON_COPYABLE (ChannelFileSlot)
};
