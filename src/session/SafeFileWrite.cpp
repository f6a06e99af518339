#include "SafeFileWrite.h"

#include "files/PathBytes.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <signal.h>
#include <cstring>

#include <climits>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    SafeFileWrite::SystemCalls systemsOwnCalls;
    std::atomic<SafeFileWrite::SystemCalls*> installedCalls { &systemsOwnCalls };

    /** The calls every write goes through: the system's, or a test's. */
    SafeFileWrite::SystemCalls& calls() noexcept { return *installedCalls.load(); }
}

int SafeFileWrite::SystemCalls::open (const char* path, int flags, mode_t mode) { return ::open (path, flags, mode); }
ssize_t SafeFileWrite::SystemCalls::write (int fd, const void* data, size_t size) { return ::write (fd, data, size); }
int SafeFileWrite::SystemCalls::fsync (int fd) { return ::fsync (fd); }
int SafeFileWrite::SystemCalls::rename (const char* from, const char* to) { return ::rename (from, to); }

SafeFileWrite::ScopedSystemCalls::ScopedSystemCalls (SystemCalls& replacement)
    : previous (installedCalls.exchange (&replacement))
{
}

SafeFileWrite::ScopedSystemCalls::~ScopedSystemCalls()
{
    installedCalls.store (previous);
}

/** A stream onto the open temporary file. Every write is carried out in
    full or recorded as failed: the system may write only part of what it is
    given (a disk that fills up does so on the last block), and that part is
    a failure here, never a success. Remembers the first error and the
    largest size written, which finish() checks against the file on disk. */
class SafeFileWrite::PartialFileStream final : public juce::OutputStream
{
public:
    explicit PartialFileStream (int descriptor) : fd (descriptor) {}

    ~PartialFileStream() override
    {
        if (fd >= 0)
            ::close (fd);
    }

    bool hasFailed() const noexcept { return error != 0; }

    /** Why it failed, in the system's words; empty while it has not. */
    juce::String getErrorText() const { return error != 0 ? juce::String (std::strerror (error)) : juce::String(); }

    void flush() override { flushBuffer(); }
    juce::int64 getPosition() override { return position; }

    bool setPosition (juce::int64 newPosition) override
    {
        if (error != 0 || newPosition < 0 || ! flushBuffer())
            return false;

        if (::lseek (fd, (off_t) newPosition, SEEK_SET) < 0)
            return fail (errno);

        position = newPosition;
        return true;
    }

    /** Writes that would make the file larger than this fail (EFBIG). */
    void limitSize (juce::int64 maxBytes) noexcept { largest = maxBytes; }
    bool wentPastSizeLimit() const noexcept { return pastLimit; }

    bool write (const void* data, size_t numBytes) override
    {
        if (error != 0)
            return false;

        if (position + (juce::int64) numBytes > largest)
        {
            pastLimit = true;
            return fail (EFBIG);
        }

        if (buffered + numBytes > sizeof (buffer))
        {
            if (! flushBuffer())
                return false;

            if (numBytes >= sizeof (buffer))
                return writeAll (data, numBytes) && advance (numBytes);
        }

        std::memcpy (buffer + buffered, data, numBytes);
        buffered += numBytes;
        return advance (numBytes);
    }

    /** Writes what is buffered, syncs the file to the disk, checks its size
        against the bytes written and closes it. False when any step, or any
        write before, failed. */
    bool finish()
    {
        if (error == 0 && flushBuffer() && calls().fsync (fd) != 0)
            fail (errno);

        if (error == 0)
        {
            struct stat info {};

            if (::fstat (fd, &info) != 0)
                fail (errno);
            else if ((juce::int64) info.st_size != end)
                fail (EIO);
        }

        const int closing = ::close (fd);
        fd = -1;

        if (closing != 0 && error == 0)
            fail (errno);

        return error == 0;
    }

private:
    bool advance (size_t numBytes) noexcept
    {
        position += (juce::int64) numBytes;
        end = juce::jmax (end, position);
        return true;
    }

    bool fail (int errorNumber) noexcept
    {
        if (error == 0)
            error = errorNumber != 0 ? errorNumber : EIO;

        return false;
    }

    bool flushBuffer()
    {
        if (error != 0)
            return false;

        const auto count = buffered;
        buffered = 0;
        return writeAll (buffer, count);
    }

    bool writeAll (const void* data, size_t numBytes)
    {
        auto* bytes = static_cast<const char*> (data);

        while (numBytes > 0)
        {
            const auto done = calls().write (fd, bytes, numBytes);

            if (done < 0 && errno == EINTR)
                continue;

            if (done <= 0)
                return fail (done == 0 ? ENOSPC : errno);

            bytes += done;
            numBytes -= (size_t) done;
        }

        return true;
    }

    int fd = -1;
    int error = 0;
    juce::int64 position = 0;    // where the next byte goes
    juce::int64 end = 0;         // the size the file must have
    juce::int64 largest = std::numeric_limits<juce::int64>::max();
    bool pastLimit = false;
    size_t buffered = 0;
    char buffer[65536];
};

namespace
{
    /** Writes to a stream someone else keeps; deleting it flushes that stream
        and leaves it open. Any write or seek that fails is recorded in
        `failed`. */
    class ForwardingStream final : public juce::OutputStream
    {
    public:
        ForwardingStream (juce::OutputStream& destination, bool& failedFlag) : out (destination), failed (failedFlag) {}

        /** The owner's last writes (a format writer's header) reach the file
            before anyone reads it back. */
        ~ForwardingStream() override { out.flush(); }

        void flush() override { out.flush(); }
        bool setPosition (juce::int64 newPosition) override { return check (out.setPosition (newPosition)); }
        juce::int64 getPosition() override { return out.getPosition(); }
        bool write (const void* data, size_t numBytes) override { return check (out.write (data, numBytes)); }
        bool writeRepeatedByte (juce::uint8 byte, size_t numTimesToRepeat) override
        {
            return check (out.writeRepeatedByte (byte, numTimesToRepeat));
        }

    private:
        bool check (bool ok) noexcept
        {
            if (! ok)
                failed = true;

            return ok;
        }

        juce::OutputStream& out;
        bool& failed;
    };

    juce::String quoted (const juce::File& f) { return "\"" + PathBytes::readable (f) + "\""; }

    std::atomic<int> partialFileCounter { 0 };

    /** The most a partial name adds after its prefix: "<pid>-<n>" with both
        numbers at their longest, and the suffix. */
    constexpr size_t longestPartialTail = 10 + 1 + 10 + 13;

    /** The longest file name the folder takes, in bytes. */
    size_t nameLimitOf (const juce::File& folder)
    {
        const auto limit = ::pathconf (folder.getFullPathName().toRawUTF8(), _PC_NAME_MAX);
        return limit > 0 ? (size_t) limit : (size_t) NAME_MAX;
    }

    /** 64-bit FNV-1a of the name's bytes, as 16 hexadecimal digits. */
    juce::String nameHash (const juce::String& name)
    {
        uint64_t h = 14695981039346656037ull;

        for (auto* p = name.toRawUTF8(); *p != 0; ++p)
            h = (h ^ (uint8_t) *p) * 1099511628211ull;

        return juce::String::toHexString ((juce::int64) h).paddedLeft ('0', 16);
    }

    /** The name's first characters that take at most `bytes` bytes in UTF-8. */
    juce::String firstBytesOf (const juce::String& name, size_t bytes)
    {
        size_t used = 0;
        auto end = name.getCharPointer();

        while (! end.isEmpty())
        {
            const auto size = juce::CharPointer_UTF8::getBytesRequiredFor (*end);

            if (used + size > bytes)
                break;

            used += size;
            ++end;
        }

        return juce::String (name.getCharPointer(), end);
    }

    /** The path's text with its last component replaced by `relative`, as
        the system reads a relative link: from the folder the link is in,
        with ".." taken by the system, not by cutting the text. */
    juce::String besideLink (const juce::String& linkPath, const juce::String& relative)
    {
        const auto bytes = PathBytes::of (linkPath);
        return PathBytes::toString (bytes.substr (0, bytes.find_last_of ('/') + 1)) + relative;
    }

    /** The folder's path with every link followed, or the path as it is
        when the system cannot say. */
    juce::File physicalFolder (const juce::File& folder)
    {
        char resolved[PATH_MAX];

        if (::realpath (folder.getFullPathName().toRawUTF8(), resolved) != nullptr)
            return juce::File (PathBytes::toString (resolved));

        return folder;
    }

    /** The file exists and nobody may write it, or this process may not. */
    bool isReadOnly (const juce::File& file)
    {
        struct stat info {};

        if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
            return false;

        // Write permission checked for anyone first: a process with every
        // right (root) would otherwise replace a file that is marked read-only.
        return (info.st_mode & 0222) == 0 || ::access (file.getFullPathName().toRawUTF8(), W_OK) != 0;
    }

    /** Why the folder cannot take a new file, or nothing when it can: this
        process may not write it, or nobody may (the same rule as for a file). */
    juce::String whyFolderTakesNoFile (const juce::File& folder)
    {
        const auto path = folder.getFullPathName().toRawUTF8();
        struct stat info {};

        if (::stat (path, &info) != 0)
            return {};

        if (::access (path, W_OK | X_OK) != 0)
            return std::strerror (errno);

        return (info.st_mode & 0222) == 0 ? "it is read-only" : "";
    }

    /** Why the folder refused a new file, when the refusal is the folder's. */
    bool isFoldersRefusal (int errorNumber) noexcept
    {
        return errorNumber == EACCES || errorNumber == EPERM || errorNumber == EROFS;
    }

    /** The process that wrote a partial file of `target`, or 0 when `name`
        is not one: ".<target name>.<pid>-<n>.zorv-partial". */
    int writerOfPartialFile (const juce::String& name, const juce::File& target)
    {
        const auto prefix = SafeFileWrite::partialFilePrefix (target);

        if (! name.startsWith (prefix) || ! name.endsWith (SafeFileWrite::partialFileSuffix))
            return 0;

        const auto middle = name.substring (prefix.length(), name.length() - (int) std::strlen (SafeFileWrite::partialFileSuffix));
        const auto pid = middle.upToFirstOccurrenceOf ("-", false, false);
        const auto n = middle.fromFirstOccurrenceOf ("-", false, false);

        if (pid.isEmpty() || n.isEmpty() || ! pid.containsOnly ("0123456789") || ! n.containsOnly ("0123456789")
            || pid.length() > 9)
            return 0;

        return pid.getIntValue();
    }

    bool processIsRunning (int pid)
    {
        return ::kill ((pid_t) pid, 0) == 0 || errno != ESRCH;
    }

    /** Makes the rename that put the file in place durable. */
    bool syncFolder (const juce::File& folder)
    {
        const int fd = calls().open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);

        if (fd < 0)
            return false;

        const bool synced = calls().fsync (fd) == 0 || errno == EINVAL;   // a file system that cannot sync folders
        ::close (fd);
        return synced;
    }
}

juce::String SafeFileWrite::partialFilePrefix (const juce::File& target)
{
    const auto name = PathBytes::nameOf (target);
    const auto whole = "." + name + ".";
    const auto limit = nameLimitOf (PathBytes::parentOf (target));

    if (whole.getNumBytesAsUTF8() + longestPartialTail <= limit)
        return whole;

    // "." + cut name + "~" + 16 digits + "."
    const size_t fixed = 1 + 1 + 16 + 1 + longestPartialTail;
    const auto room = limit > fixed ? limit - fixed : 0;
    return "." + firstBytesOf (name, room) + "~" + nameHash (name) + ".";
}

juce::File SafeFileWrite::followLinks (const juce::File& target, juce::String& error)
{
    auto path = target.getFullPathName();

    // As many links as the system itself follows before it gives up.
    for (int hop = 0; hop < 40; ++hop)
    {
        struct stat info {};

        if (::lstat (path.toRawUTF8(), &info) != 0 || ! S_ISLNK (info.st_mode))
        {
            // Not a link (or nothing there yet): the content goes here. A
            // path put together from links is named from its real folder.
            const juce::File file (path);
            const auto folder = PathBytes::parentOf (file);
            return hop > 0 && folder.isDirectory() ? physicalFolder (folder).getChildFile (PathBytes::nameOf (file)) : file;
        }

        char text[PATH_MAX];
        const auto length = ::readlink (path.toRawUTF8(), text, sizeof (text));

        if (length <= 0 || (size_t) length >= sizeof (text))
        {
            error = quoted (target) + " is a link that cannot be followed"
                    + (length < 0 ? ": " + juce::String (std::strerror (errno)) : juce::String()) + ".";
            return {};
        }

        const auto destination = PathBytes::toString (std::string (text, (size_t) length));
        path = destination.startsWithChar ('/') ? destination : besideLink (path, destination);
    }

    error = quoted (target) + " is a link that leads round in a circle.";
    return {};
}

juce::Array<juce::File> SafeFileWrite::findAbandonedPartialFiles (const juce::File& target)
{
    juce::Array<juce::File> abandoned;
    const auto folder = PathBytes::parentOf (target);
    const int self = (int) ::getpid();

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, partialFilePrefix (target) + "*",
                                                           juce::File::findFiles))
    {
        const auto pid = writerOfPartialFile (PathBytes::nameOf (entry.getFile()), target);

        if (pid > 0 && pid != self && ! processIsRunning (pid))
            abandoned.add (entry.getFile());
    }

    return abandoned;
}

SafeFileWrite::SafeFileWrite (const juce::File& targetFile) : target (targetFile)
{
    if (target.getFullPathName().isEmpty())
    {
        errorText = "No file was given.";
        return;
    }

    // A link stays a link: what it leads to gets the content.
    destination = followLinks (target, errorText);

    if (destination == juce::File())
        return;

    const auto named = [this]
    {
        return destination == target ? quoted (target) : quoted (target) + " (a link to " + quoted (destination) + ")";
    };

    if (destination.isDirectory())
    {
        errorText = named() + " is a folder.";
        return;
    }

    if (! PathBytes::parentOf (destination).isDirectory())
    {
        errorText = "The folder " + quoted (PathBytes::parentOf (destination)) + " does not exist.";
        return;
    }

    if (isReadOnly (destination))
    {
        errorText = named() + " is read-only, so it was left as it is.";
        return;
    }

    // The new file is made in the folder and renamed there: a folder that
    // takes no new file is the reason, not the file.
    const auto folder = PathBytes::parentOf (destination);
    const auto folderRefused = [&] (const juce::String& why)
    {
        errorText = "The folder " + quoted (folder) + " cannot be written to (" + why + "), so " + named() + " could not be written.";
    };

    if (const auto why = whyFolderTakesNoFile (folder); why.isNotEmpty())
    {
        folderRefused (why);
        return;
    }

    for (const auto& stale : findAbandonedPartialFiles (destination))
        stale.deleteFile();

    const auto name = partialFilePrefix (destination) + juce::String ((int) ::getpid()) + "-"
                      + juce::String (partialFileCounter.fetch_add (1)) + partialFileSuffix;
    const auto candidate = PathBytes::siblingOf (destination, name);
    const int fd = calls().open (candidate.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);

    if (fd < 0)
    {
        const int why = errno;

        if (isFoldersRefusal (why))
            folderRefused (std::strerror (why));
        else
            errorText = named() + " could not be written: " + juce::String (std::strerror (why)) + ".";

        return;
    }

    // The new file keeps the permissions of the one it replaces.
    struct stat old {};

    if (::stat (destination.getFullPathName().toRawUTF8(), &old) == 0 && S_ISREG (old.st_mode))
        ::fchmod (fd, old.st_mode & 07777);

    temporary = candidate;
    stream = std::make_unique<PartialFileStream> (fd);
}

SafeFileWrite::~SafeFileWrite()
{
    removeTemporary();
}

void SafeFileWrite::removeTemporary()
{
    stream.reset();   // closed before the temporary file is deleted

    if (temporary != juce::File())
        temporary.deleteFile();

    temporary = juce::File();
}

juce::OutputStream* SafeFileWrite::getStream() noexcept
{
    return stream.get();
}

std::unique_ptr<juce::OutputStream> SafeFileWrite::createStreamForOwner()
{
    if (stream == nullptr)
        return {};

    return std::make_unique<ForwardingStream> (*stream, failed);
}

bool SafeFileWrite::hasFailed() const noexcept
{
    return failed || stream == nullptr || stream->hasFailed();
}

void SafeFileWrite::limitSize (juce::int64 maxBytes) noexcept
{
    if (stream != nullptr)
        stream->limitSize (maxBytes);
}

bool SafeFileWrite::wentPastSizeLimit() const noexcept
{
    return stream != nullptr && stream->wentPastSizeLimit();
}

void SafeFileWrite::fail (const juce::String& reason)
{
    failed = true;

    if (errorText.isEmpty())
        errorText = reason;
}

bool SafeFileWrite::commit()
{
    const auto refuse = [this] (const juce::String& why)
    {
        if (errorText.isEmpty())
            errorText = quoted (target) + " could not be written" + (why.isEmpty() ? juce::String() : ": " + why) + ".";

        removeTemporary();
        return false;
    };

    if (stream == nullptr)
        return refuse ({});

    if (! stream->finish() || failed)
        return refuse (stream->getErrorText());

    stream.reset();

    if (calls().rename (temporary.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()) != 0)
    {
        const auto why = juce::String (std::strerror (errno));
        errorText = quoted (target) + " could not be replaced: " + why + ".";
        removeTemporary();
        return false;
    }

    temporary = juce::File();

    if (! syncFolder (PathBytes::parentOf (destination)))
    {
        errorText = "The folder of " + quoted (target) + " could not be synced to the disk.";
        return false;
    }

    return true;
}

juce::Result SafeFileWrite::writeStream (const juce::File& target,
                                         const std::function<bool (juce::OutputStream&)>& write)
{
    SafeFileWrite file (target);

    if (auto* out = file.getStream())
        if (! write (*out))
            file.fail (quoted (target) + " could not be written.");

    return file.commit() ? juce::Result::ok() : juce::Result::fail (file.getErrorText());
}

juce::Result SafeFileWrite::writeText (const juce::File& target, const juce::String& text,
                                       const juce::String& lineEnd)
{
    return writeStream (target, [&] (juce::OutputStream& out)
    {
        const auto normalised = text.replace ("\r\n", "\n").replace ("\n", lineEnd);
        return out.writeText (normalised, false, false, nullptr);
    });
}
