#include "AudioFileOpening.h"

#include "ChannelFileSlot.h"
#include "CompressedFileCheck.h"
#include "Mp3FrameScan.h"
#include "Mpg123Reader.h"
#include "OutsideFile.h"

#include <FLAC/stream_decoder.h>

#include <cmath>

namespace
{
    constexpr double maxFileSampleRate = 1.0e6;

    /** How much of a WAV or AIFF file is read from the system at once. */
    constexpr int pcmReadBufferBytes = 32768;

    /** The same for a compressed file: its decoders ask for a few kilobytes
        at a time (Ogg Vorbis for 2 KB), and on a slow disk or share each
        call costs the read-ahead its wait. Through the buffer, the rings of
        a locate fill in a few calls a file. */
    constexpr int compressedReadBufferBytes = 32768;

    bool isPlayable (const juce::AudioFormatReader& reader) noexcept
    {
        return reader.numChannels >= 1
            && reader.numChannels <= (unsigned int) ChannelFileSlot::maxChannels
            && std::isfinite (reader.sampleRate)
            && reader.sampleRate >= 1.0
            && reader.sampleRate <= maxFileSampleRate
            && reader.lengthInSamples > 0;
    }

    /** How many frames of a FLAC file its decoder can seek to: the claimed
        length when the last frame is reachable, else the frames before the
        first unreachable one (a truncated or damaged end). A seek that fails
        leaves a FLAC decoder unusable until it is flushed, and the reader
        that plays the file never flushes, so it must never be asked to seek
        beyond this point. */
    juce::int64 seekableFlacLength (const juce::File& file, juce::int64 claimedLength)
    {
        if (claimedLength <= 0)
            return 0;

        auto* decoder = FLAC__stream_decoder_new();

        if (decoder == nullptr)
            return 0;

        const FLAC__StreamDecoderWriteCallback ignoreAudio
            = [] (const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const[], void*)
              { return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE; };
        const FLAC__StreamDecoderErrorCallback ignoreErrors
            = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};

        juce::int64 seekable = 0;

        if (FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), ignoreAudio, nullptr,
                                            ignoreErrors, nullptr) == FLAC__STREAM_DECODER_INIT_STATUS_OK
            && FLAC__stream_decoder_process_until_end_of_metadata (decoder))
        {
            const auto canSeekTo = [decoder] (juce::int64 frame)
            {
                if (FLAC__stream_decoder_seek_absolute (decoder, (FLAC__uint64) frame))
                    return true;

                FLAC__stream_decoder_flush (decoder);
                return false;
            };

            if (canSeekTo (claimedLength - 1))
            {
                seekable = claimedLength;
            }
            else if (canSeekTo (0))
            {
                juce::int64 reachable = 0, unreachable = claimedLength - 1;

                while (unreachable - reachable > 1)
                {
                    const auto middle = reachable + (unreachable - reachable) / 2;
                    (canSeekTo (middle) ? reachable : unreachable) = middle;
                }

                seekable = reachable + 1;
            }
        }

        FLAC__stream_decoder_delete (decoder);
        return seekable;
    }

    /** The format of the manager's that reads files of this kind. */
    juce::AudioFormat* formatOfKind (juce::AudioFormatManager& manager, AudioFileKind kind)
    {
        const auto name = audioFileKindName (kind);

        for (auto* format : manager)
            if (format->getFormatName() == name)
                return format;

        return nullptr;
    }
}

AudioFileOpening openAudioFile (const juce::File& file, juce::AudioFormatManager& manager, CompressedCheck check,
                                Mp3FrameWait mp3Wait)
{
    AudioFileOpening result;

    const auto refuse = [&result] (const juce::String& why)
    {
        result.reader.reset();
        result.refusal = why;
        return std::move (result);
    };

    auto opening = OutsideFile::open (file, OutsideFile::largestAudioFileBytes, "an audio file");

    if (! opening.ok())
        return refuse ("The file " + opening.refusal);

    std::unique_ptr<juce::InputStream> stream = std::move (opening.stream);

    // The file's own first bytes say what it is, whatever its name says.
    result.kind = sniffAudioFileKind (*stream);
    const auto kind = result.kind;
    auto* format = formatOfKind (manager, kind);

    if (format == nullptr)
    {
        const auto what = kind == AudioFileKind::unknown ? unreadableAudioFormatName (*stream) : juce::String();

        return refuse (what.isNotEmpty() ? "The file is " + what + ", which the console cannot read: it reads WAV, "
                                           "AIFF, FLAC, Ogg Vorbis and MP3 files."
                                         : juce::String ("The file is not a WAV, AIFF, FLAC, Ogg Vorbis or MP3 file."));
    }

    stream->setPosition (0);

    if (isCompressedKind (kind))
        stream = std::make_unique<juce::BufferedInputStream> (stream.release(), compressedReadBufferBytes, true);

    std::unique_ptr<juce::InputStream> input;
    std::unique_ptr<juce::AudioFormatReader> newReader;
    juce::int64 pcmFrames = -1;

    if (isCompressedKind (kind) && check == CompressedCheck::skippedForOwnOutput)
    {
        input = std::move (stream);
    }
    else if (kind == AudioFileKind::mp3)
    {
        const auto verdict = CompressedFileVerifier::instance().verify (file);

        if (! verdict.ok)
            return refuse (verdict.refusal);

        // The frames are found once for every reader of the file.
        newReader = Mpg123Reader::open (stream.release(), Mp3FrameScan::forFile (file), mp3Wait == Mp3FrameWait::whole);
    }
    else if (isCompressedKind (kind))
    {
        // Decoded once as a whole, in the checker process, before the
        // console's own reader ever sees it.
        const auto verdict = CompressedFileVerifier::instance().verify (file);

        if (! verdict.ok)
            return refuse (verdict.refusal);

        input = std::move (stream);
    }
    else
    {
        auto layout = inspectPcmStream (*stream, kind);

        if (! layout.ok)
            return refuse (layout.refusal);

        pcmFrames = layout.readableFrames;
        stream->setPosition (0);
        // The block reads a few kilobytes a channel: through a buffer, the
        // file is read from the system in larger steps, one call in many blocks.
        input = std::make_unique<juce::BufferedInputStream> (
            new PatchedHeaderInputStream (std::move (stream), std::move (layout.patches)), pcmReadBufferBytes, true);
    }

    // MP3 files are decoded by libmpg123, which is exact after a jump; the
    // format only says the manager plays MP3 at all.
    if (input != nullptr && kind == AudioFileKind::mp3)
        newReader = Mpg123Reader::open (input.release());
    else if (input != nullptr)
        newReader.reset (format->createReaderFor (input.release(), true));

    if (newReader == nullptr)
        return refuse ("The file cannot be read as a " + format->getFormatName() + ".");

    if (! isPlayable (*newReader))
        return refuse ("The file holds no audio that can be played (no frames, too many channels or an unusable sample rate).");

    // A damaged or truncated file is played as far as it can be read, and
    // its length is what it really holds.
    const auto readable = kind == AudioFileKind::flac ? seekableFlacLength (file, newReader->lengthInSamples)
                        : pcmFrames >= 0              ? juce::jmin (pcmFrames, newReader->lengthInSamples)
                                                      : newReader->lengthInSamples;

    if (readable <= 0)
        return refuse ("The file holds no audio that can be read.");

    if (readable < newReader->lengthInSamples)
        newReader = std::make_unique<juce::AudioSubsectionReader> (newReader.release(), 0, readable, true);

    result.reader = std::move (newReader);
    return result;
}
