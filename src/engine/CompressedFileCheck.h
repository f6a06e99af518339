#pragma once

#include "AudioFileInspection.h"

#include <functional>
#include <memory>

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

/** Decodes a whole compressed file in this process and checks that it keeps
    to its own header: every FLAC frame has the channel count, sample rate,
    sample size and at most the block size of its STREAMINFO, every link of
    a chained Ogg file has the channel count and rate of the first. Can
    crash or hang on the files it is meant to find: call it from the checker
    process (or a fuzz target), never from the console. */
CompressedFileVerdict decodeCheckCompressedFile (const InputStreamOpener& open, AudioFileKind kind);
CompressedFileVerdict decodeCheckCompressedFile (const juce::File& file);

/** Runs the checker process on files and caches its verdicts by path, size
    and modification time. Thread-safe: attach asks it on the message thread,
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

    /** The verdict for a compressed file: from the cache when the same path
        with the same size and modification time was checked before,
        otherwise from a run of the checker (blocking). */
    CompressedFileVerdict verify (const juce::File& file);

    /** Checks files on background threads, so that attaching them later
        finds their verdicts ready; then calls onDone on the message thread
        (when given and a message manager exists). Files that are not
        compressed are skipped. */
    void verifyInBackground (const juce::Array<juce::File>& files, std::function<void()> onDone = {});

    /** How many times the checker process was started (for tests). */
    int checkerRuns() const noexcept { return runs.load(); }

    /** Forgets every cached verdict held in memory (the store on disk stays). */
    void clearCache();

    /** The file that keeps verdicts between runs of the console, so that
        reopening a session does not check its files again: by default
        "FileChecks.txt" in the Zorv folder of the user's application data.
        Setting it loads the verdicts it holds (those of the same checker
        version); every new verdict is added to it. */
    void setVerdictStore (const juce::File& store);

    ~CompressedFileVerifier();

private:
    CompressedFileVerifier();
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::atomic<int> runs { 0 };   // written by whichever thread runs a check
};

/** Runs the checker executable on a file with a time limit and turns its
    exit (a verdict, a crash, a time-out) into a verdict. */
CompressedFileVerdict runCompressedFileChecker (const juce::File& checker, const juce::File& file, int timeoutMilliseconds);

/** The checker process's main: checks the file named by its one argument
    within a time bound proportional to the file's length, prints "ok" or
    the refusal on stdout and exits 0 (ok) or 1 (refused). */
int compressedFileCheckerMain (int argc, char** argv);
