#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/*  What a file on disk really is, looked at before any decoder sees it.

    The format comes from the file's first bytes, never from its name: a WAV
    renamed to ".mp3" is read as a WAV. WAV and AIFF files are walked chunk
    by chunk: every chunk must lie inside the file (only the audio data may
    be cut short by a truncated file), the format fields must describe
    samples the reader decodes (8, 16, 24 or 32-bit integers, 32-bit float,
    1 to 64 channels, a usable rate), and the metadata chunks, which the
    console never uses and which the readers parse unsafely, are hidden from
    the reader by renaming them as they are read (PatchedHeaderInputStream).

    A WAV file whose recorder stopped before it wrote its sizes (a data size
    of 0 with audio after it, or a RIFF size of 0) is read up to the file's
    end, and a BW64 file as the RF64 (or RIFF) file it is laid out as: the
    reader is shown the sizes and the name it understands.
*/

enum class AudioFileKind
{
    unknown,
    wav,
    aiff,
    flac,
    oggVorbis,
    mp3
};

/** The format named by the file's first bytes; unknown when they name none
    the console reads (or the file cannot be opened). Reads at most a few
    kilobytes. */
AudioFileKind sniffAudioFileKind (const juce::File& file);
AudioFileKind sniffAudioFileKind (juce::InputStream& stream);

/** Byte length of the MPEG audio frame whose header starts at p (four
    bytes); 0 when p holds no valid header, or a free-format one, whose
    length the header does not give. */
int mpegFrameLength (const juce::uint8* p) noexcept;

/** What an audio file the console does not read is ("a WMA (Windows Media)
    file", "an MP4 or M4A (AAC, ALAC) file", ...), by its first bytes; empty
    when they name no format the console knows of. */
juce::String unreadableAudioFormatName (juce::InputStream& stream);

/** True for an MPEG audio stream in free format: its frame headers give no
    length (a frame ends where the next begins). JUCE's own MP3 reader
    refuses such a stream; the console's reader plays it. */
bool isFreeFormatMp3 (juce::InputStream& stream);

/** The name of a kind as the readers call it ("WAV file", ...). */
juce::String audioFileKindName (AudioFileKind kind);

/** True for the compressed formats, whose decoding is checked as a whole
    before a file of theirs is played. */
bool isCompressedKind (AudioFileKind kind) noexcept;

/** Four bytes a reader sees in place of the file's own at an offset. */
struct HeaderPatch
{
    juce::int64 offset = 0;
    char bytes[4] {};

    static HeaderPatch text (juce::int64 offset, const char* fourCharacters);
    static HeaderPatch littleEndian (juce::int64 offset, juce::uint32 value);
};

/** The result of walking a WAV or AIFF file. */
struct PcmFileLayout
{
    bool ok = false;
    juce::String refusal;                    // why the file is refused, when not ok

    int numChannels = 0;
    int bitsPerSample = 0;
    bool floatingPoint = false;
    double sampleRate = 0.0;

    juce::int64 dataStart = 0;               // byte offset of the first frame
    juce::int64 headerFrames = 0;            // frames the header claims
    juce::int64 readableFrames = 0;          // frames whose bytes are in the file (at most headerFrames)

    /** What the reader is shown in place of the file's bytes: "JUNK" over
        the names of chunks it must not parse, and the sizes and the name of
        a file it reads only once they are put right. */
    std::vector<HeaderPatch> patches;
};

/** Walks the chunks of a WAV (RIFF or RF64) or AIFF/AIFC file. */
PcmFileLayout inspectPcmFile (const juce::File& file, AudioFileKind kind);
PcmFileLayout inspectPcmStream (juce::InputStream& stream, AudioFileKind kind);

/** A stream over another that reads the patches' bytes in place of its
    own. Reading costs a compare per patch; it allocates nothing. */
class PatchedHeaderInputStream final : public juce::InputStream
{
public:
    PatchedHeaderInputStream (std::unique_ptr<juce::InputStream> source, std::vector<HeaderPatch> patches);

    juce::int64 getTotalLength() override;
    bool isExhausted() override;
    int read (void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override;
    bool setPosition (juce::int64 newPosition) override;

private:
    std::unique_ptr<juce::InputStream> source;
    std::vector<HeaderPatch> patches;   // sorted by offset
};
