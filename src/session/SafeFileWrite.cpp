#include "SafeFileWrite.h"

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

    temporary = std::make_unique<juce::TemporaryFile> (target, juce::TemporaryFile::useHiddenFile);
    auto opened = std::make_unique<juce::FileOutputStream> (temporary->getFile());

    if (! opened->openedOk())
    {
        errorText = quoted (target) + " could not be written.";
        return;
    }

    stream = std::move (opened);
}

SafeFileWrite::~SafeFileWrite()
{
    stream.reset();   // closed before the temporary file is deleted
}

std::unique_ptr<juce::OutputStream> SafeFileWrite::createStreamForOwner()
{
    if (stream == nullptr)
        return {};

    return std::make_unique<ForwardingStream> (*stream, failed);
}

bool SafeFileWrite::hasFailed() const noexcept
{
    return failed || stream == nullptr || stream->getStatus().failed();
}

void SafeFileWrite::fail (const juce::String& reason)
{
    failed = true;

    if (errorText.isEmpty())
        errorText = reason;
}

bool SafeFileWrite::commit()
{
    if (stream == nullptr)
    {
        if (errorText.isEmpty())
            errorText = quoted (target) + " could not be written.";

        return false;
    }

    stream->flush();
    const bool written = ! failed && stream->getStatus().wasOk();
    stream.reset();

    if (! written)
    {
        if (errorText.isEmpty())
            errorText = quoted (target) + " could not be written.";

        return false;
    }

    if (! temporary->overwriteTargetFileWithTemporary())
    {
        errorText = quoted (target) + " could not be replaced.";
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
