#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

/** Writing a file so that a failure never costs the file that was there.

    The new content goes into a temporary file beside the target (same
    folder, so the final step is a rename within one file system); only when
    every write to it succeeded and it was flushed does it replace the target,
    in one rename. Until then the target keeps its old content; a write that
    fails, or an object destroyed without commit(), deletes the temporary
    file and leaves the target as it was.

    Use the one-call helpers for content produced at once (a session, a unit
    file), or the object itself for content written over time (a render:
    create an AudioFormatWriter on createStreamForOwner(), check every
    write, destroy the writer, then commit()).

    Any thread, but one object is used by one thread at a time.
*/
class SafeFileWrite
{
public:
    /** Checks the target (a path is given, it is not a folder, its folder
        exists) and opens the temporary file beside it. On failure isOpen()
        is false and getErrorText() says why, in words for the user. */
    explicit SafeFileWrite (const juce::File& target);

    /** Deletes the temporary file unless commit() moved it into place. */
    ~SafeFileWrite();

    bool isOpen() const noexcept { return stream != nullptr; }
    const juce::File& getTargetFile() const noexcept { return target; }
    juce::File getTemporaryFile() const { return temporary != nullptr ? temporary->getFile() : juce::File(); }
    const juce::String& getErrorText() const noexcept { return errorText; }

    /** The stream onto the temporary file; null when not open or released. */
    juce::FileOutputStream* getStream() noexcept { return stream.get(); }

    /** A stream for an owner that insists on deleting the stream it writes
        to (an AudioFormatWriter): it forwards to getStream(), which this
        object keeps, so that commit() still sees a failed write or flush.
        The owner must be destroyed before commit() or this object. Null
        when not open. */
    std::unique_ptr<juce::OutputStream> createStreamForOwner();

    /** A write, seek or flush has failed so far (or the file never opened). */
    bool hasFailed() const noexcept;

    /** Marks the write as failed with a reason: commit() will then refuse. */
    void fail (const juce::String& reason);

    /** Flushes and closes the stream (when still held), checks that every
        write succeeded and replaces the target with the temporary file.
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

private:
    juce::File target;
    std::unique_ptr<juce::TemporaryFile> temporary;   // deletes the file when it goes
    std::unique_ptr<juce::FileOutputStream> stream;
    bool failed = false;
    juce::String errorText;

    JUCE_DECLARE_NON_COPYABLE (SafeFileWrite)
};
