#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

#include <sys/types.h>

/** Writing a file so that a failure never costs the file that was there.

    A target that is a symbolic link is written through: the link stays and
    the file it leads to (after every link on the way) gets the new content.
    A target that exists but is read-only (no write permission for anyone,
    or none for this process) is refused with that reason and kept; so is a
    target in a folder that cannot take a new file (the same rule, or the
    system's refusal), and then the folder is named as the reason.

    The new content goes into a temporary file beside that file (same
    folder, so the final step is a rename within one file system), named
    ".<target name>.<process id>-<n>.zorv-partial". When that name would be
    longer than the folder allows, the target name in it is cut short and
    followed by "~" and a hash of the whole name, so that every name the
    folder accepts can be written. The temporary file replaces the target
    only when every byte is on disk: each write wrote all it was given (a
    write cut short by a full disk counts as failed), the file was flushed,
    synced and closed without error and its size on disk is the size that
    was written. Then one rename puts it in place and the folder is synced.
    Until then the target keeps its old content; a write that fails, or an
    object destroyed without commit(), deletes the temporary file and leaves
    the target as it was.

    Opening a write also deletes what a write to the same target that was
    killed half-way left beside it (a partial file of a process that no
    longer runs); no other file is touched.

    Use the one-call helpers for content produced at once (a session, a unit
    file, the settings), or the object itself for content written over time
    (a render: create an AudioFormatWriter on createStreamForOwner(), check
    every write, destroy the writer, then commit()).

    Any thread, but one object is used by one thread at a time.
*/
class SafeFileWrite
{
public:
    /** Follows the target's links, checks the file they lead to (a path is
        given, it is not a folder, its folder exists, it is not read-only)
        and opens the temporary file beside it. On failure isOpen() is false
        and getErrorText() says why, in words for the user. */
    explicit SafeFileWrite (const juce::File& target);

    /** Deletes the temporary file unless commit() moved it into place. */
    ~SafeFileWrite();

    bool isOpen() const noexcept { return stream != nullptr; }
    const juce::File& getTargetFile() const noexcept { return target; }

    /** The file that receives the content: the target with its symbolic
        links followed (the target itself when it is no link). */
    const juce::File& getDestinationFile() const noexcept { return destination; }
    const juce::File& getTemporaryFile() const noexcept { return temporary; }
    const juce::String& getErrorText() const noexcept { return errorText; }

    /** The stream onto the temporary file; null when not open or committed. */
    juce::OutputStream* getStream() noexcept;

    /** A stream for an owner that insists on deleting the stream it writes
        to (an AudioFormatWriter): it forwards to getStream(), which this
        object keeps, so that commit() still sees a failed write or flush.
        The owner must be destroyed before commit() or this object. Null
        when not open. */
    std::unique_ptr<juce::OutputStream> createStreamForOwner();

    /** A write, seek or flush has failed so far (or the file never opened). */
    bool hasFailed() const noexcept;

    /** Makes every write that would take the file past `maxBytes` fail, so
        that commit() refuses it; wentPastSizeLimit() then says so. */
    void limitSize (juce::int64 maxBytes) noexcept;
    bool wentPastSizeLimit() const noexcept;

    /** Marks the write as failed with a reason: commit() will then refuse. */
    void fail (const juce::String& reason);

    /** Flushes, syncs and closes the temporary file, checks that every
        write succeeded and that the file holds every byte written, then
        replaces the target with it and syncs the folder.
        False, with the target untouched and the reason in getErrorText(),
        when anything failed. Call once. */
    bool commit();

    //==============================================================================
    /** Writes through `write` (false from it means failure) and commits. */
    static juce::Result writeStream (const juce::File& target,
                                     const std::function<bool (juce::OutputStream&)>& write);

    /** Writes the text as UTF-8 without a byte-order mark, with every line
        end written as `lineEnd`, and commits. */
    static juce::Result writeText (const juce::File& target, const juce::String& text,
                                   const juce::String& lineEnd = "\r\n");

    /** The partial files of writes to `target` that were killed before they
        finished: those beside it whose process no longer runs. */
    static juce::Array<juce::File> findAbandonedPartialFiles (const juce::File& target);

    /** Deletes the temporary file of every write still under way in the
        process: for a process that must end at once, without waiting for
        the threads that write (they may never come back). Such a write's
        commit() then fails and leaves its target as it was. Any thread. */
    static void removeUnfinishedFiles();

    /** The name part that marks a partial file. */
    static constexpr const char* partialFileSuffix = ".zorv-partial";

    /** What the names of the target's partial files start with (the target
        itself, not followed through links): ".<target name>." or, for a name
        too long for that, ".<its first bytes>~<hash>.". */
    static juce::String partialFilePrefix (const juce::File& target);

    /** The target with every symbolic link on the way followed, or the
        empty File (and `errorText` set) when the links lead round in a
        circle or cannot be read. */
    static juce::File followLinks (const juce::File& target, juce::String& errorText);

    //==============================================================================
    /** The system calls through which every write reaches the disk, in the
        order a write makes them: open() of the temporary file, write() to
        it, fsync() of it, rename() onto the destination, then open() and
        fsync() of the folder. The system's own, unless a test puts others
        in place (ScopedSystemCalls) to watch the calls or to make one fail;
        each returns what the system call would and sets errno on failure. */
    struct SystemCalls
    {
        virtual ~SystemCalls() = default;
        virtual int open (const char* path, int flags, mode_t mode);
        virtual ssize_t write (int fd, const void* data, size_t size);
        virtual int fsync (int fd);
        virtual int rename (const char* from, const char* to);
    };

    /** Puts `calls` in place of the system's for every write in the process
        until it is destroyed. Install it while no write runs. */
    class ScopedSystemCalls
    {
    public:
        explicit ScopedSystemCalls (SystemCalls& calls);
        ~ScopedSystemCalls();

    private:
        SystemCalls* previous;
        JUCE_DECLARE_NON_COPYABLE (ScopedSystemCalls)
    };

    class PartialFileStream;

private:
    void removeTemporary();

    juce::File target;
    juce::File destination;                    // the target, its links followed
    juce::File temporary;                      // deleted unless committed
    std::unique_ptr<PartialFileStream> stream;
    bool failed = false;
    juce::String errorText;

    JUCE_DECLARE_NON_COPYABLE (SafeFileWrite)
};
