#pragma once

#include "session/SafeFileWrite.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

/** Stands in for the system calls of every safe file write while it lives
    (SafeFileWrite::ScopedSystemCalls): records each call with the file it
    reached, and fails the calls a test chooses as the system would. */
class FileCallRecorder final : public SafeFileWrite::SystemCalls
{
public:
    FileCallRecorder() : installed (*this) {}

    /** fsync fails with EIO on each file (or folder) this says true for. */
    std::function<bool (const juce::File&)> failFsyncOf;

    /** open fails with this error on files (not folders); 0: it does not. */
    int failOpenWith = 0;

    /** The calls so far that reached the folder or a file directly in it,
        in order, as "<call> <name>": the name relative to the folder, "."
        for the folder itself and "<partial>" for a write's temporary file;
        a rename as "rename <from> <to>"; writes in a row as one "write". */
    juce::StringArray callsIn (const juce::File& folder) const
    {
        const auto real = realFolder (folder);
        const std::lock_guard<std::mutex> hold (lock);
        juce::StringArray list;

        for (const auto& call : calls)
        {
            if (! (inFolder (call.file, real) && (call.to == juce::File() || inFolder (call.to, real))))
                continue;

            auto text = call.name + " " + nameIn (call.file, real);

            if (call.to != juce::File())
                text << " " << nameIn (call.to, real);

            if (! (call.name == "write" && list.size() > 0 && list[list.size() - 1] == text))
                list.add (text);
        }

        return list;
    }

    /** What callsIn gives for a whole write that replaces `name`: the file
        written, synced, renamed onto the name, then the folder synced. */
    static juce::StringArray callsReplacing (const juce::String& name)
    {
        return { "open <partial>", "write <partial>", "fsync <partial>", "rename <partial> " + name, "open .", "fsync ." };
    }

    /** Chooses a write's temporary files (for failFsyncOf). */
    static bool isPartialFile (const juce::File& file)
    {
        return file.getFileName().endsWith (SafeFileWrite::partialFileSuffix);
    }

    int open (const char* path, int flags, mode_t mode) override
    {
        const juce::File file (juce::String::fromUTF8 (path));
        record ("open", file);

        if (failOpenWith != 0 && (flags & O_DIRECTORY) == 0)
        {
            errno = failOpenWith;
            return -1;
        }

        return SystemCalls::open (path, flags, mode);
    }

    ssize_t write (int fd, const void* data, size_t size) override
    {
        record ("write", fileOf (fd));
        return SystemCalls::write (fd, data, size);
    }

    int fsync (int fd) override
    {
        const auto file = fileOf (fd);
        record ("fsync", file);

        if (failFsyncOf && failFsyncOf (file))
        {
            errno = EIO;
            return -1;
        }

        return SystemCalls::fsync (fd);
    }

    int rename (const char* from, const char* to) override
    {
        record ("rename", juce::File (juce::String::fromUTF8 (from)), juce::File (juce::String::fromUTF8 (to)));
        return SystemCalls::rename (from, to);
    }

private:
    struct Call
    {
        juce::String name;
        juce::File file, to;
    };

    void record (const juce::String& name, const juce::File& file, const juce::File& to = {})
    {
        const std::lock_guard<std::mutex> hold (lock);
        calls.push_back ({ name, file, to });
    }

    /** The file an open descriptor reaches, by the system's own name for it. */
    static juce::File fileOf (int fd)
    {
        char path[PATH_MAX];
        const auto link = "/proc/self/fd/" + std::to_string (fd);
        const auto length = ::readlink (link.c_str(), path, sizeof (path) - 1);
        return length > 0 ? juce::File (juce::String::fromUTF8 (path, (int) length)) : juce::File();
    }

    static juce::File realFolder (const juce::File& folder)
    {
        char path[PATH_MAX];
        return ::realpath (folder.getFullPathName().toRawUTF8(), path) != nullptr ? juce::File (juce::String::fromUTF8 (path)) : folder;
    }

    static bool inFolder (const juce::File& file, const juce::File& folder)
    {
        return realFolder (file) == folder || realFolder (file.getParentDirectory()) == folder;
    }

    static juce::String nameIn (const juce::File& file, const juce::File& folder)
    {
        if (realFolder (file) == folder)
            return ".";

        return isPartialFile (file) ? "<partial>" : file.getFileName();
    }

    mutable std::mutex lock;
    std::vector<Call> calls;
    SafeFileWrite::ScopedSystemCalls installed;   // last: in place once the rest is ready
};
