#include "SafeFileWrite.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <signal.h>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

    bool write (const void* data, size_t numBytes) override
    {
        if (error != 0)
            return false;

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
        if (error == 0 && flushBuffer() && ::fsync (fd) != 0)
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
            const auto done = ::write (fd, bytes, numBytes);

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

    juce::String quoted (const juce::File& f) { return "\"" + f.getFullPathName() + "\""; }

    juce::String partialPrefixOf (const juce::File& target) { return "." + target.getFileName() + "."; }

    std::atomic<int> partialFileCounter { 0 };

    /** The process that wrote a partial file of `target`, or 0 when `name`
        is not one: ".<target name>.<pid>-<n>.zorv-partial". */
    int writerOfPartialFile (const juce::String& name, const juce::File& target)
    {
        const auto prefix = partialPrefixOf (target);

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
        const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

        if (fd < 0)
            return false;

        const bool synced = ::fsync (fd) == 0 || errno == EINVAL;   // a file system that cannot sync folders
        ::close (fd);
        return synced;
    }
}

juce::Array<juce::File> SafeFileWrite::findAbandonedPartialFiles (const juce::File& target)
{
    juce::Array<juce::File> abandoned;
    const auto folder = target.getParentDirectory();
    const int self = (int) ::getpid();

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, partialPrefixOf (target) + "*",
                                                           juce::File::findFiles))
    {
        const auto pid = writerOfPartialFile (entry.getFile().getFileName(), target);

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

    if (target.isDirectory())
    {
        errorText = quoted (target) + " is a folder.";
        return;
    }

    if (! target.getParentDirectory().isDirectory())
    {
        errorText = "The folder " + quoted (target.getParentDirectory()) + " does not exist.";
        return;
    }

    for (const auto& stale : findAbandonedPartialFiles (target))
        stale.deleteFile();

    const auto name = partialPrefixOf (target) + juce::String ((int) ::getpid()) + "-"
                      + juce::String (partialFileCounter.fetch_add (1)) + partialFileSuffix;
    const auto candidate = target.getSiblingFile (name);
    const int fd = ::open (candidate.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);

    if (fd < 0)
    {
        errorText = quoted (target) + " could not be written: " + juce::String (std::strerror (errno)) + ".";
        return;
    }

    // The new file keeps the permissions of the one it replaces.
    struct stat old {};

    if (::stat (target.getFullPathName().toRawUTF8(), &old) == 0 && S_ISREG (old.st_mode))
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

    if (::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        const auto why = juce::String (std::strerror (errno));
        errorText = quoted (target) + " could not be replaced: " + why + ".";
        removeTemporary();
        return false;
    }

    temporary = juce::File();

    if (! syncFolder (target.getParentDirectory()))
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
