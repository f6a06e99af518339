#pragma once

#include "AudioFileInspection.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

/*  Whole-file checks of the compressed formats (FLAC, Ogg Vorbis, MP3).

    Their decoders can crash or spin on damaged data that no header check
    reveals, so a compressed file is decoded completely once, through the
    same readers that play it, before it is attached. That decode runs in a
    separate small process (`zorv_file_check`, built beside the application):
    a file that crashes it or does not finish in time is refused, and the
    console itself never meets it. CompressedFileVerifier runs that process
    and remembers its verdicts.
*/

struct CompressedFileVerdict
{
    bool ok = false;
    juce::String refusal;   // why the file is refused, when not ok
};

using InputStreamOpener = std::function<std::unique_ptr<juce::InputStream>()>;

/** Told, as a check goes on, the byte offset up to which the file has been
    decoded without harm (a decoder that goes on to crash or hang has not
    yet reached it). */
using CheckProgress = std::function<void (juce::int64 verifiedBytes)>;

/** Decodes a whole compressed file in this process and checks that it keeps
    to its own header: every FLAC frame has the channel count, sample rate,
    sample size and at most the block size of its STREAMINFO, every link of
    a chained Ogg file has the channel count and rate of the first. Can
    crash or hang on the files it is meant to find: call it from the checker
    process (or a fuzz target), never from the console. */
CompressedFileVerdict decodeCheckCompressedFile (const InputStreamOpener& open, AudioFileKind kind,
                                                 const CheckProgress& progress = {});
CompressedFileVerdict decodeCheckCompressedFile (const juce::File& file);

/** Runs the checker process on files and caches its verdicts by path and
    by what a change of the file's content cannot keep: its size, its times
    (the change time included, which a program that writes the file cannot
    set back), its inode and a hash of its headers and a sample of its
    frames. Thread-safe: attach asks it on the message thread,
    a session load can have it check many files on background threads first
    (a later verify() of such a file waits for that check instead of starting
    another). */
class CompressedFileVerifier
{
public:
    static CompressedFileVerifier& instance();

    /** The checker executable; by default `zorv_file_check` beside the
        running executable. Tests point it at their build's checker. */
    void setCheckerExecutable (const juce::File& executable);
    juce::File getCheckerExecutable() const;

    /** Checks each file in this process (decodeCheckCompressedFile, the
        checker's own decoding) instead of starting the checker for it. A
        file that crashes or hangs a decoder then crashes or hangs this
        process: for a fuzz target, which is after exactly those files and
        would otherwise spend its time starting processes; never for the
        console. */
    void setCheckInThisProcess (bool inThisProcess);

    /** The verdict for a compressed file: from the cache when the same file,
        unchanged, was checked before,
        otherwise from a run of the checker (blocking). When the checker
        runs for this call, progress hears how far it has decoded the file
        (an MP3 is then decoded in order, from its start). */
    CompressedFileVerdict verify (const juce::File& file, const CheckProgress& progress = {});

    /** Checks files on background threads, so that attaching them later
        finds their verdicts ready; then calls onDone on the message thread
        (when given and a message manager exists). Files that are not
        compressed are skipped. */
    void verifyInBackground (const juce::Array<juce::File>& files, std::function<void()> onDone = {});

    /** How many times a file was checked: the checker process started, or
        the check run in this process (for tests). */
    int checkerRuns() const noexcept { return runs.load(); }

    /** Forgets every cached verdict held in memory (the store on disk stays). */
    void clearCache();

    /** The file that keeps verdicts between runs of the console, so that
        reopening a session does not check its files again: by default
        "FileChecks.txt" in the Zorv folder of the user's application data.
        Setting it loads the verdicts it holds (those of the same checker
        version); every new verdict is added to it. With no file (a default
        juce::File) verdicts are kept in memory only. */
    void setVerdictStore (const juce::File& store);

    ~CompressedFileVerifier();

private:
    CompressedFileVerifier();
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::atomic<int> runs { 0 };   // written by whichever thread runs a check
};

/** How far the checker has decoded a file without harm, shared by the
    thread that waits for its verdict (advance, finish) and a thread that
    reads the file behind it through a CheckedInputStream. */
struct CheckedExtent
{
    void advance (juce::int64 verifiedBytes);
    void finish (bool passed);

    std::mutex mutex;
    std::condition_variable moved;
    juce::int64 bytes = 0;                // under mutex
    bool failed = false;                  // under mutex: the file was refused
    std::atomic<bool> whole { false };    // written once by the waiting thread: all of it passed
};

/** A stream that hands out no byte the checker has not decoded yet: a read
    waits until the check has passed its end, and the stream ends when the
    file is refused. Once the whole file has passed it reads straight
    through, with one atomic load a read and no waiting (the audio thread
    reads through it). */
class CheckedInputStream final : public juce::InputStream
{
public:
    CheckedInputStream (std::unique_ptr<juce::InputStream> source, std::shared_ptr<CheckedExtent> extent);

    juce::int64 getTotalLength() override;
    juce::int64 getPosition() override;
    bool setPosition (juce::int64 newPosition) override;
    bool isExhausted() override;
    int read (void* destBuffer, int maxBytesToRead) override;

private:
    std::unique_ptr<juce::InputStream> source;
    std::shared_ptr<CheckedExtent> extent;
};

/** Runs the checker executable on a file with a time limit and turns its
    exit (a verdict, a crash, a time-out) into a verdict. */
CompressedFileVerdict runCompressedFileChecker (const juce::File& checker, const juce::File& file, int timeoutMilliseconds,
                                                const CheckProgress& progress = {});

/** The checker process's main: `zorv_file_check [--progress] <file>`
    checks the file within a time bound proportional to its length, prints
    "ok" or the refusal on stdout and exits 0 (ok) or 1 (refused). With
    --progress it also prints "at <bytes>" lines as it goes. */
int compressedFileCheckerMain (int argc, char** argv);
