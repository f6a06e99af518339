#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <optional>

/*  Files the user names (audio files, sessions, unit files, the pinned unit,
    the block times' file) are opened only through here. Only a regular file is read: a FIFO, a
    device, a socket or a folder is refused with its reason, without
    blocking (the file is opened without waiting for a writer and checked on
    the opened descriptor, so a file swapped for a FIFO after a look at its
    name is refused too). Its size is read when it is opened, checked
    against the caller's limit, and nothing past it is ever read: a file
    that grows while it is read is read up to the size it had. A file that
    shrinks (or fails) under a reader ends where a read first came up short:
    the stream is exhausted there from then on, so a decoder that asks for
    more bytes until the stream reports its end is never left waiting for
    bytes that will not come.
*/
namespace OutsideFile
{
    /** A read stream over a regular file opened as above, ending at the size
        the file had when it was opened, or earlier where a read found the
        file ended (or failed) before that size. */
    class Stream final : public juce::InputStream
    {
    public:
        /** Takes over an open descriptor of the regular file at `filePath`,
            of `size` bytes. */
        Stream (int descriptor, juce::int64 size, const juce::String& filePath = {})
            : fd (descriptor), length (size), path (filePath)
        {
        }
        ~Stream() override;

        juce::int64 getTotalLength() override { return length; }
        juce::int64 getPosition() override { return position; }
        bool setPosition (juce::int64 newPosition) override;
        bool isExhausted() override { return position >= length; }
        int read (void* destBuffer, int maxBytesToRead) override;

    private:
        int fd = -1;
        juce::int64 length = 0;     // lowered to where a short read found the file's end
        juce::int64 position = 0;
        juce::String path;          // the file's, for slowReadsUnder()
    };

    /** A stream, or why there is none, in words for the user that follow
        the file's name ("is a FIFO (named pipe), not a regular file."). */
    struct Opening
    {
        std::unique_ptr<Stream> stream;
        juce::String refusal;

        bool ok() const noexcept { return stream != nullptr; }
    };

    /** Opens the file for reading when it is a regular file of at most
        maxBytes; `what` names what it must be in the refusal of a larger
        one ("is too large to be <what>."). Never blocks on a special file. */
    Opening open (const juce::File& file, juce::int64 maxBytes, const juce::String& what = "read");

    /** The whole file as bytes, through open(); the refusal, or empty. Read
        a piece at a time: once cancelled is raised, "was not read." */
    juce::String readAll (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes,
                          const juce::String& what = "read", const std::atomic<bool>* cancelled = nullptr);

    /** The whole file as UTF-8 text (a byte-order mark is skipped), through
        open(); the refusal, or empty. */
    juce::String readText (const juce::File& file, juce::int64 maxBytes, juce::String& text,
                           const juce::String& what = "read");

    /** Writes the text (UTF-8) into a regular file, created when there is
        none, replacing what it held or after it (`replace` false). Like a
        read, never waits on a special file: a FIFO (with or without a
        reader), a device, a socket or a folder is refused. The refusal in
        the words above ("is a FIFO (named pipe), not a regular file."), or
        empty when all of it was written. */
    juce::String writeText (const juce::File& file, const juce::String& text, bool replace);

    /** Makes every read of every Stream wait this long first, as a slow
        disk or a network share would: for benchmarks that measure who
        waits for the files. 0 (the default) waits for nothing. Any thread. */
    void setReadDelayForBenchmarks (int microseconds) noexcept;

    /** How many reads every Stream has asked of the system since the
        program started: for tests and benchmarks that count who reads how
        often. Any thread. */
    juce::int64 systemReadsSoFar() noexcept;

    /** The same, of the calling thread alone. */
    juce::int64 systemReadsOnThisThread() noexcept;

    /** Makes every read of a Stream of a file inside `folder` (and its
        subfolders) wait `delayMs` first, as a slow disk or a network share
        would, or, with a delay below 0, wait until the rule changes, as a
        share that has stalled: for tests and for trying the console on a
        slow disk. The rule holds for streams opened before it too; a new
        rule replaces it (and ends the waits under it), and an empty folder
        lifts it. Any thread. */
    void slowReadsUnder (const juce::File& folder, int delayMs);

    /** How many reads wait under the rule of slowReadsUnder() now. Any thread. */
    int readsHeldBySlowFolder() noexcept;

    /** Makes every read of a Stream of a file inside `folder` (and its
        subfolders) fail with the system error `error` (EIO as a disk that
        errs, ENODEV as one pulled out), as from now for `durationMs`, or,
        below 0, until the rule changes; then they succeed again. A Stream
        whose read failed ends there, as after any failed read. For tests
        and for trying the console on a disk that errs. The rule holds for
        streams opened before it too; a new rule replaces it, and an empty
        folder lifts it. Any thread. */
    void failReadsUnder (const juce::File& folder, int error, int durationMs);

    /** How many reads of a Stream the system refused (an error, not the
        end of the file) on the calling thread since it started: a reader
        compares it before and after its reads to learn that they failed.
        Lock-free, allocates nothing. */
    juce::int64 failedReadsOnThisThread() noexcept;

    /** The system error (errno) of the last such refusal on the calling
        thread; 0 before the first. Lock-free. */
    int lastReadErrorOnThisThread() noexcept;

    /** While in scope on a thread, every read of a Stream on that thread
        notes in `since` when it began (on the millisecond counter; 0 while
        none is under way), so that another thread can tell a read that
        does not return (a stalled share) from one that is merely slow.
        One at a time on a thread. */
    class ReadWatch
    {
    public:
        explicit ReadWatch (std::atomic<juce::uint32>& since) noexcept;
        ~ReadWatch();

    private:
        std::atomic<juce::uint32>* previous = nullptr;
        JUCE_DECLARE_NON_COPYABLE (ReadWatch)
    };

    /** A read of a Stream that has not come back yet. */
    struct ReadUnderWay
    {
        juce::String path;          // the file's full path
        juce::uint32 waitedMs = 0;  // since the read was asked of the system
    };

    /** While in scope, the reads of this thread are ones that a block
        waits for (an offline render's block reading its files itself), as
        opposed to reads ahead of the play head on threads of their own,
        which no block waits for. Nests. */
    class BlockWaitsForReads
    {
    public:
        BlockWaitsForReads() noexcept;
        ~BlockWaitsForReads();

    private:
        bool previous = false;
        JUCE_DECLARE_NON_COPYABLE (BlockWaitsForReads)
    };

    /** The read under way now that a block waits for (see
        BlockWaitsForReads) and has waited longest, when it has waited at
        least minWaitMs: a disk or share that has stopped answering under
        the block. Every Stream's read is known here while it runs (up to a
        few dozen at once); a read registers and leaves without locks or
        allocation. Any thread. */
    std::optional<ReadUnderWay> longestReadUnderWay (juce::uint32 minWaitMs);

    /** The largest audio file opened. */
    constexpr juce::int64 largestAudioFileBytes = (juce::int64) 64 << 30;
}
