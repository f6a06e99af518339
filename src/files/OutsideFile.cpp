#include "OutsideFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OutsideFile
{
    namespace
    {
        /** What a file that is not a regular file is instead. */
        juce::String kindOf (mode_t mode)
        {
            if (S_ISDIR (mode))  return "a folder";
            if (S_ISFIFO (mode)) return "a FIFO (named pipe)";
            if (S_ISSOCK (mode)) return "a socket";
            if (S_ISCHR (mode))  return "a character device";
            if (S_ISBLK (mode))  return "a block device";
            return "not a regular file";
        }
    }

    Stream::~Stream()
    {
        if (fd >= 0)
            ::close (fd);
    }

    bool Stream::setPosition (juce::int64 newPosition)
    {
        position = juce::jlimit ((juce::int64) 0, length, newPosition);
        return position == newPosition;
    }

    namespace
    {
        std::atomic<int> readDelayMicroseconds { 0 };
        std::atomic<juce::int64> systemReads { 0 };
        thread_local juce::int64 systemReadsHere = 0;

        /** The folder whose reads slowReadsUnder() holds up, and how. */
        struct SlowFolder
        {
            std::mutex lock;
            std::condition_variable changed;
            juce::String prefix;      // the folder's path and a separator; empty: no rule
            int delayMs = 0;          // below 0: until the rule changes
            juce::uint64 rule = 0;    // counts the rules set
        };

        SlowFolder& slowFolder()
        {
            static SlowFolder folder;
            return folder;
        }

        std::atomic<bool> anySlowFolder { false };
        std::atomic<int> readsHeld { 0 };

        thread_local juce::int64 failedReadsHere = 0;
        thread_local std::atomic<juce::uint32>* readWatchHere = nullptr;
        thread_local int lastErrorHere = 0;
        thread_local bool blockWaitsHere = false;

        /** The folder whose reads failReadsUnder() makes fail, and how. */
        struct FailingFolder
        {
            std::mutex lock;
            juce::String prefix;      // the folder's path and a separator; empty: no rule
            int error = 0;
            juce::uint32 untilMs = 0; // on the millisecond counter
            bool forever = false;     // until the rule changes
        };

        FailingFolder& failingFolder()
        {
            static FailingFolder folder;
            return folder;
        }

        std::atomic<bool> anyFailingFolder { false };

        /** The error a read of the file meets under the rule of
            failReadsUnder(), or 0 when it goes through. */
        int errorTheFolderGives (const juce::String& path)
        {
            if (! anyFailingFolder.load (std::memory_order_acquire) || path.isEmpty())
                return 0;

            auto& failing = failingFolder();
            const std::lock_guard<std::mutex> held (failing.lock);

            if (failing.prefix.isEmpty() || ! path.startsWith (failing.prefix))
                return 0;

            const auto now = juce::Time::getMillisecondCounter();
            return failing.forever || (juce::int32) (failing.untilMs - now) > 0 ? failing.error : 0;
        }

        /** Waits as the rule for the file's folder says, if one does. */
        void waitAsTheFolderDoes (const juce::String& path)
        {
            if (! anySlowFolder.load (std::memory_order_acquire) || path.isEmpty())
                return;

            auto& slow = slowFolder();
            std::unique_lock<std::mutex> held (slow.lock);

            if (slow.prefix.isEmpty() || ! path.startsWith (slow.prefix))
                return;

            const auto rule = slow.rule;
            const auto ruleChanged = [&slow, rule] { return slow.rule != rule; };
            readsHeld.fetch_add (1);

            if (slow.delayMs < 0)
                slow.changed.wait (held, ruleChanged);
            else if (slow.delayMs > 0)
                slow.changed.wait_for (held, std::chrono::milliseconds (slow.delayMs), ruleChanged);

            readsHeld.fetch_sub (1);
        }
    }

    namespace
    {
        /** One read of a Stream under way: published by the reading thread
            for as long as its read runs, looked at by whoever asks
            longestReadUnderWay(). The path belongs to the stream, which
            cannot go while its own read runs; the record is taken back only
            once nobody looks at it. */
        struct ReadRecord
        {
            enum : int { free, writing, published, lookedAt };
            std::atomic<int> state { free };
            const juce::String* path = nullptr;   // written while `writing`
            juce::uint32 startMs = 0;
            bool blockWaits = false;
        };

        constexpr int readRecordCount = 64;
        ReadRecord readRecords[readRecordCount];

        /** Publishes a read for its duration (none when every record is in use). */
        class ReadUnderWayScope
        {
        public:
            explicit ReadUnderWayScope (const juce::String& path) noexcept
            {
                if (path.isEmpty())
                    return;

                for (auto& r : readRecords)
                {
                    int expected = ReadRecord::free;

                    if (r.state.compare_exchange_strong (expected, ReadRecord::writing, std::memory_order_acquire))
                    {
                        r.path = &path;
                        r.startMs = juce::Time::getMillisecondCounter();
                        r.blockWaits = blockWaitsHere;
                        r.state.store (ReadRecord::published, std::memory_order_release);
                        record = &r;
                        return;
                    }
                }
            }

            ~ReadUnderWayScope()
            {
                if (record == nullptr)
                    return;

                // Someone copying the path holds the record for a moment.
                for (;;)
                {
                    int expected = ReadRecord::published;

                    if (record->state.compare_exchange_weak (expected, ReadRecord::free, std::memory_order_acq_rel))
                        return;

                    std::this_thread::yield();
                }
            }

        private:
            ReadRecord* record = nullptr;
        };
    }

    std::optional<ReadUnderWay> longestReadUnderWay (juce::uint32 minWaitMs)
    {
        std::optional<ReadUnderWay> longest;
        const auto now = juce::Time::getMillisecondCounter();

        for (auto& r : readRecords)
        {
            int expected = ReadRecord::published;

            if (! r.state.compare_exchange_strong (expected, ReadRecord::lookedAt, std::memory_order_acquire))
                continue;

            const auto waited = now - r.startMs;

            if (r.blockWaits && waited >= minWaitMs && (! longest || waited > longest->waitedMs))
                longest = ReadUnderWay { *r.path, waited };

            r.state.store (ReadRecord::published, std::memory_order_release);
        }

        return longest;
    }

    void slowReadsUnder (const juce::File& folder, int delayMs)
    {
        auto& slow = slowFolder();

        {
            const std::lock_guard<std::mutex> held (slow.lock);
            const auto path = folder.getFullPathName();
            slow.prefix = path.isEmpty() ? juce::String() : path.trimCharactersAtEnd ("/") + "/";
            slow.delayMs = delayMs;
            ++slow.rule;
            anySlowFolder.store (slow.prefix.isNotEmpty(), std::memory_order_release);
        }

        slow.changed.notify_all();
    }

    void failReadsUnder (const juce::File& folder, int error, int durationMs)
    {
        auto& failing = failingFolder();
        const std::lock_guard<std::mutex> held (failing.lock);
        const auto path = folder.getFullPathName();
        failing.prefix = path.isEmpty() || error == 0 ? juce::String() : path.trimCharactersAtEnd ("/") + "/";
        failing.error = error;
        failing.forever = durationMs < 0;
        failing.untilMs = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, durationMs);
        anyFailingFolder.store (failing.prefix.isNotEmpty(), std::memory_order_release);
    }

    BlockWaitsForReads::BlockWaitsForReads() noexcept : previous (blockWaitsHere)
    {
        blockWaitsHere = true;
    }

    BlockWaitsForReads::~BlockWaitsForReads()
    {
        blockWaitsHere = previous;
    }

    ReadWatch::ReadWatch (std::atomic<juce::uint32>& since) noexcept : previous (readWatchHere)
    {
        readWatchHere = &since;
    }

    ReadWatch::~ReadWatch()
    {
        readWatchHere = previous;
    }

    juce::int64 failedReadsOnThisThread() noexcept
    {
        return failedReadsHere;
    }

    int lastReadErrorOnThisThread() noexcept
    {
        return lastErrorHere;
    }

    int readsHeldBySlowFolder() noexcept
    {
        return readsHeld.load();
    }

    juce::int64 systemReadsOnThisThread() noexcept
    {
        return systemReadsHere;
    }

    void setReadDelayForBenchmarks (int microseconds) noexcept
    {
        readDelayMicroseconds.store (juce::jmax (0, microseconds), std::memory_order_relaxed);
    }

    juce::int64 systemReadsSoFar() noexcept
    {
        return systemReads.load (std::memory_order_relaxed);
    }

    int Stream::read (void* destBuffer, int maxBytesToRead)
    {
        systemReads.fetch_add (1, std::memory_order_relaxed);
        ++systemReadsHere;

        struct Watched
        {
            Watched() noexcept
            {
                if (readWatchHere != nullptr)
                    readWatchHere->store (juce::jmax ((juce::uint32) 1, juce::Time::getMillisecondCounter()));
            }

            ~Watched()
            {
                if (readWatchHere != nullptr)
                    readWatchHere->store (0);
            }
        } watched;

        const ReadUnderWayScope underWay (path);
        waitAsTheFolderDoes (path);

        if (const int delay = readDelayMicroseconds.load (std::memory_order_relaxed); delay > 0)
            std::this_thread::sleep_for (std::chrono::microseconds (delay));

        const auto wanted = (size_t) juce::jmin ((juce::int64) juce::jmax (0, maxBytesToRead), length - position);
        auto* bytes = static_cast<char*> (destBuffer);
        size_t got = 0;
        const int givenError = wanted > 0 ? errorTheFolderGives (path) : 0;

        while (got < wanted)
        {
            auto n = givenError != 0 ? (errno = givenError, (ssize_t) -1)
                                     : ::pread (fd, bytes + got, wanted - got, (off_t) (position + (juce::int64) got));

            if (n < 0 && errno == EINTR)
                continue;

            // The system refused the read (the disk erred, or went): counted
            // for the thread, so that its reader can tell this from the end
            // of the file and say so.
            if (n < 0)
            {
                lastErrorHere = errno;
                ++failedReadsHere;
            }

            if (n <= 0)
                break;

            got += (size_t) n;
        }

        position += (juce::int64) got;

        // Less than the file should still hold: it has shrunk (or cannot be
        // read any further). The stream ends here, so every reader sees its
        // end instead of asking again for bytes that are not there.
        if (got < wanted)
            length = position;

        return (int) got;
    }

    namespace
    {
        /** A descriptor of the regular file at the path, opened with these
            flags and without waiting (no FIFO is waited for, by a reader or
            a writer) and checked on the opened descriptor; or -1 and why not. */
        int openRegularFile (const juce::File& file, int flags, struct stat& info, juce::String& refusal)
        {
            const auto path = file.getFullPathName();

            if (path.isEmpty())
            {
                refusal = "is not a path.";
                return -1;
            }

            // Without O_NONBLOCK, opening a FIFO waits for the other end for ever.
            const int fd = ::open (path.toRawUTF8(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);

            if (fd < 0)
            {
                const int error = errno;

                // A socket cannot be opened at all, nor a FIFO for writing
                // without a reader: say what it is.
                if (::stat (path.toRawUTF8(), &info) == 0 && ! S_ISREG (info.st_mode) && ! S_ISDIR (info.st_mode))
                {
                    refusal = "is " + kindOf (info.st_mode) + ", not a regular file.";
                    return -1;
                }

                refusal = error == ENOENT || error == ENOTDIR ? juce::String ("does not exist.")
                        : error == EISDIR                     ? "is " + kindOf (S_IFDIR) + ", not a regular file."
                                                              : "cannot be opened: " + juce::String (std::strerror (error)) + ".";
                return -1;
            }

            if (::fstat (fd, &info) != 0)
            {
                refusal = "cannot be opened: " + juce::String (std::strerror (errno)) + ".";
                ::close (fd);
                return -1;
            }

            if (! S_ISREG (info.st_mode))
            {
                refusal = "is " + kindOf (info.st_mode) + ", not a regular file.";
                ::close (fd);
                return -1;
            }

            return fd;
        }
    }

    Opening open (const juce::File& file, juce::int64 maxBytes, const juce::String& what)
    {
        Opening result;
        struct stat info {};
        const int fd = openRegularFile (file, O_RDONLY, info, result.refusal);

        if (fd < 0)
            return result;

        if ((juce::int64) info.st_size > maxBytes)
        {
            result.refusal = "is too large to be " + what + ".";
            ::close (fd);
            return result;
        }

        // Reads of a regular file never wait anyway; the flag goes so that
        // nothing downstream sees a descriptor it does not expect.
        ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) & ~O_NONBLOCK);
        result.stream.reset (new Stream (fd, (juce::int64) info.st_size, file.getFullPathName()));
        return result;
    }

    juce::String readAll (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes, const juce::String& what,
                          const std::atomic<bool>* cancelled)
    {
        auto opening = open (file, juce::jmin (maxBytes, (juce::int64) std::numeric_limits<int>::max()), what);
        bytes.reset();

        if (! opening.ok())
            return opening.refusal;

        const auto length = opening.stream->getTotalLength();
        bytes.setSize ((size_t) length);

        // A piece at a time, so that a cancel ends a long read.
        constexpr juce::int64 piece = 8 << 20;

        for (juce::int64 done = 0; done < length; done += piece)
        {
            if (cancelled != nullptr && cancelled->load())
            {
                bytes.reset();
                return "was not read.";
            }

            const auto size = (int) juce::jmin (piece, length - done);

            if (opening.stream->read (static_cast<char*> (bytes.getData()) + done, size) != size)
                return "could not be read.";
        }

        return {};
    }

    juce::String readText (const juce::File& file, juce::int64 maxBytes, juce::String& text, const juce::String& what)
    {
        juce::MemoryBlock bytes;
        const auto refusal = readAll (file, maxBytes, bytes, what);
        text = refusal.isEmpty() ? juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize()) : juce::String();
        return refusal;
    }

    juce::String writeText (const juce::File& file, const juce::String& text, bool replace)
    {
        struct stat info {};
        juce::String refusal;
        const int fd = openRegularFile (file, O_WRONLY | O_CREAT | (replace ? 0 : O_APPEND), info, refusal);

        if (fd < 0)
            return refusal;

        const char* data = text.toRawUTF8();
        auto left = std::strlen (data);
        int error = 0;

        if (replace && ::ftruncate (fd, 0) != 0)
            error = errno;

        while (error == 0 && left > 0)
        {
            const auto written = ::write (fd, data, left);

            if (written < 0 && errno == EINTR)
                continue;

            if (written <= 0)
            {
                error = written < 0 ? errno : EIO;
                break;
            }

            data += written;
            left -= (size_t) written;
        }

        ::close (fd);
        return error == 0 ? juce::String() : "cannot be written: " + juce::String (std::strerror (error)) + ".";
    }
}
