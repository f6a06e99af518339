#include "AudioFileInspection.h"

#include "OutsideFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
    constexpr int maxChannels = 64;
    constexpr double maxSampleRate = 1.0e6;
    constexpr int maxChunks = 4096;   // a real file has a handful

    bool isId (const juce::uint8* p, const char* id) noexcept
    {
        return std::memcmp (p, id, 4) == 0;
    }

    juce::uint32 le32 (const juce::uint8* p) noexcept { return juce::ByteOrder::littleEndianInt (p); }
    juce::uint16 le16 (const juce::uint8* p) noexcept { return juce::ByteOrder::littleEndianShort (p); }
    juce::uint32 be32 (const juce::uint8* p) noexcept { return juce::ByteOrder::bigEndianInt (p); }
    juce::uint16 be16 (const juce::uint8* p) noexcept { return juce::ByteOrder::bigEndianShort (p); }

    /** Reads exactly n bytes at a position; false when the file ends first. */
    bool readAt (juce::InputStream& in, juce::int64 position, void* dest, int n)
    {
        return in.setPosition (position) && in.read (dest, n) == n;
    }

    PcmFileLayout refuse (const juce::String& why)
    {
        PcmFileLayout layout;
        layout.refusal = why;
        return layout;
    }

    juce::String bitsRefusal (int bits, bool floatingPoint)
    {
        if (floatingPoint)
            return juce::String (bits) + "-bit floating-point samples cannot be read (only 32-bit float).";

        return juce::String (bits) + "-bit samples cannot be read (only 8, 16, 24 and 32-bit PCM).";
    }

    /** One chunk's header, read by ChunkWalk. */
    struct Chunk
    {
        juce::uint8 header[8] = {};
        juce::uint32 length = 0;
        juce::int64 position = 0, body = 0, bodyEnd = 0;

        bool is (const char* id) const noexcept { return isId (header, id); }
        juce::String name() const { return juce::String::fromUTF8 ((const char*) header, 4); }

        template <size_t n>
        bool isOneOf (const char* const (&ids)[n]) const noexcept
        {
            return std::any_of (std::begin (ids), std::end (ids), [this] (const char* id) { return is (id); });
        }
    };

    /** Reads chunk headers one after another up to the end of the outer
        chunk or of the file, whichever comes first. */
    struct ChunkWalk
    {
        juce::InputStream& in;
        juce::int64 walkEnd, fileSize;
        bool bigEndian;
        int chunks = 0;

        /** Reads the chunk header at position; false at the end of the
            walk, or when the file has more chunks than any real one has
            (then tooMany() says so). */
        bool next (juce::int64 position, Chunk& c)
        {
            if (position >= walkEnd || position + 8 > fileSize || ++chunks > maxChunks
                || ! readAt (in, position, c.header, 8))
                return false;

            c.length = bigEndian ? be32 (c.header + 4) : le32 (c.header + 4);
            c.position = position;
            c.body = position + 8;
            c.bodyEnd = c.body + (juce::int64) c.length;
            return true;
        }

        bool tooMany() const noexcept { return chunks > maxChunks; }
    };

    /** Why a data chunk may not come here; empty when it may. */
    juce::String dataChunkRefusal (bool gotFormat, bool gotData)
    {
        if (gotData)
            return "The file has more than one audio data chunk.";

        if (! gotFormat)
            return "The file has no format chunk before its audio data.";

        return {};
    }

    /** Why the format fields describe samples the readers cannot play; empty
        when they can. */
    juce::String formatRefusal (const PcmFileLayout& layout)
    {
        const int bits = layout.bitsPerSample;
        const bool bitsOk = layout.floatingPoint ? bits == 32 : (bits == 8 || bits == 16 || bits == 24 || bits == 32);

        if (! bitsOk)
            return bitsRefusal (bits, layout.floatingPoint);

        if (layout.numChannels < 1 || layout.numChannels > maxChannels)
            return "The file has " + juce::String (layout.numChannels) + " channels (1 to "
                   + juce::String (maxChannels) + " can be played).";

        if (! (layout.sampleRate >= 1.0 && layout.sampleRate <= maxSampleRate))
            return "The file's sample rate of " + juce::String ((juce::int64) layout.sampleRate) + " Hz cannot be played.";

        return {};
    }

    /** The checks every PCM layout must pass once its chunks are walked. */
    PcmFileLayout finish (PcmFileLayout layout, bool gotFormat, bool gotData, juce::int64 dataBytes)
    {
        if (! gotFormat)
            return refuse ("The file has no format chunk before its audio data.");

        if (! gotData)
            return refuse ("The file holds no audio data.");

        const auto bytesPerFrame = (juce::int64) layout.numChannels * (layout.bitsPerSample / 8);
        layout.readableFrames = juce::jmin (layout.headerFrames, dataBytes / bytesPerFrame);

        if (layout.readableFrames <= 0)
            return refuse ("The file holds no audio frames.");

        layout.ok = true;
        return layout;
    }

    //==============================================================================
    PcmFileLayout inspectWav (juce::InputStream& in)
    {
        const auto fileSize = in.getTotalLength();
        juce::uint8 head[12];

        if (! readAt (in, 0, head, 12))
            return refuse ("The file is too short to be a WAV file.");

        const bool rf64 = isId (head, "RF64");
        const juce::int64 riffEnd = rf64 ? fileSize : 8 + (juce::int64) le32 (head + 4);
        const juce::int64 walkEnd = juce::jmin (riffEnd, fileSize);

        // The chunks the reader parses for metadata: hidden from it.
        static const char* const metadataIds[] = { "bext", "smpl", "inst", "INST", "cue ", "axml",
                                                   "iXML", "LIST", "acid", "Trkn" };

        PcmFileLayout layout;
        bool gotFormat = false, gotData = false;
        juce::int64 dataBytes = 0, ds64DataSize = -1;
        ChunkWalk walk { in, walkEnd, fileSize, false };
        Chunk chunk;

        for (juce::int64 position = 12; walk.next (position, chunk);)
        {
            const auto length = chunk.length;
            const auto body = chunk.body;
            const auto bodyEnd = chunk.bodyEnd;

            if (chunk.is ("data"))
            {
                if (const auto why = dataChunkRefusal (gotFormat, gotData); why.isNotEmpty())
                    return refuse (why);

                gotData = true;
                const juce::int64 claimed = (rf64 && length == 0xFFFFFFFFu && ds64DataSize >= 0) ? ds64DataSize
                                                                                                     : (juce::int64) length;
                layout.dataStart = body;
                dataBytes = juce::jmin (claimed, fileSize - body);
                layout.headerFrames = claimed / ((juce::int64) layout.numChannels * (layout.bitsPerSample / 8));

                // A truncated file ends inside its audio data: nothing after it to walk.
                if (body + claimed > fileSize)
                    break;

                position = body + claimed + (claimed & 1);
                continue;
            }

            // Every other chunk lies whole inside the file.
            if (bodyEnd > fileSize)
                return refuse ("The \"" + chunk.name() + "\" chunk runs past the end of the file.");

            if (chunk.is ("ds64"))
            {
                if (! rf64 || chunk.position != 12 || length < 28)
                    return refuse ("The file has a damaged \"ds64\" chunk.");

                juce::uint8 sizes[16];

                if (! readAt (in, body, sizes, 16))
                    return refuse ("The file has a damaged \"ds64\" chunk.");

                ds64DataSize = (juce::int64) juce::ByteOrder::littleEndianInt64 (sizes + 8);

                if (ds64DataSize < 0)
                    return refuse ("The file has a damaged \"ds64\" chunk.");
            }
            else if (chunk.is ("fmt "))
            {
                if (gotFormat)
                    return refuse ("The file has more than one format chunk.");

                if (length < 16)
                    return refuse ("The file's format chunk is too short.");

                juce::uint8 fmt[40] = {};

                if (! readAt (in, body, fmt, (int) juce::jmin ((juce::uint32) 40, length)))
                    return refuse ("The file's format chunk is too short.");

                const int tag = le16 (fmt);
                layout.numChannels = le16 (fmt + 2);
                layout.sampleRate = (double) le32 (fmt + 4);
                layout.bitsPerSample = le16 (fmt + 14);

                if (tag == 0xFFFE)
                {
                    if (length < 40)
                        return refuse ("The file's extensible format chunk is too short.");

                    // The sub-format GUID: PCM or IEEE float (or the ambisonic PCM the reader knows).
                    static const juce::uint8 standardTail[] = { 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                                                                0x00, 0x38, 0x9B, 0x71 };
                    static const juce::uint8 ambisonicTail[] = { 0x21, 0x07, 0xD3, 0x11, 0x86, 0x44, 0xC8, 0xC1,
                                                                 0xCA, 0x00, 0x00, 0x00 };
                    const auto sub = le32 (fmt + 24);
                    const bool standard = std::memcmp (fmt + 28, standardTail, 12) == 0;
                    const bool ambisonic = std::memcmp (fmt + 28, ambisonicTail, 12) == 0;

                    if (sub == 3 && standard)
                        layout.floatingPoint = true;
                    else if (! (sub == 1 && (standard || ambisonic)))
                        return refuse ("The file's samples are compressed or in a format that cannot be read.");
                }
                else if (tag == 3)
                {
                    layout.floatingPoint = true;
                }
                else if (tag != 1)
                {
                    return refuse ("The file's samples are compressed or in a format that cannot be read (format "
                                   + juce::String (tag) + ").");
                }

                if (const auto why = formatRefusal (layout); why.isNotEmpty())
                    return refuse (why);

                gotFormat = true;
            }
            else if (chunk.isOneOf (metadataIds))
            {
                layout.maskedChunkIds.push_back (chunk.position);
            }

            // The reader stops at an empty chunk it does not parse.
            if (length == 0 && ! chunk.is ("fmt "))
                break;

            position = bodyEnd + (length & 1);
        }

        if (walk.tooMany())
            return refuse ("The file has too many chunks.");

        return finish (std::move (layout), gotFormat, gotData, dataBytes);
    }

    //==============================================================================
    PcmFileLayout inspectAiff (juce::InputStream& in)
    {
        const auto fileSize = in.getTotalLength();
        juce::uint8 head[12];

        if (! readAt (in, 0, head, 12))
            return refuse ("The file is too short to be an AIFF file.");

        const bool aifc = isId (head + 8, "AIFC");
        const juce::int64 formEnd = 8 + (juce::int64) be32 (head + 4);
        const juce::int64 walkEnd = juce::jmin (formEnd, fileSize);

        static const char* const metadataIds[] = { "MARK", "COMT", "INST", "basc", "cate" };

        PcmFileLayout layout;
        bool gotFormat = false, gotData = false;
        juce::int64 dataBytes = 0;
        ChunkWalk walk { in, walkEnd, fileSize, true };
        Chunk chunk;

        for (juce::int64 position = 12; walk.next (position, chunk);)
        {
            const auto length = chunk.length;
            const auto body = chunk.body;
            const auto bodyEnd = chunk.bodyEnd;

            if (chunk.is ("SSND"))
            {
                if (const auto why = dataChunkRefusal (gotFormat, gotData); why.isNotEmpty())
                    return refuse (why);

                juce::uint8 offsetField[4];

                if (length < 8 || ! readAt (in, body, offsetField, 4))
                    return refuse ("The file's sound data chunk is damaged.");

                const juce::int64 offset = be32 (offsetField);

                if (offset > (juce::int64) length - 8)
                    return refuse ("The file's sound data chunk is damaged.");

                gotData = true;
                layout.dataStart = body + 8 + offset;
                dataBytes = juce::jmin ((juce::int64) length - 8 - offset, juce::jmax ((juce::int64) 0, fileSize - layout.dataStart));

                if (bodyEnd > fileSize)
                    break;   // truncated inside the audio

                position = bodyEnd + (bodyEnd & 1);
                continue;
            }

            if (bodyEnd > fileSize)
                return refuse ("The \"" + chunk.name() + "\" chunk runs past the end of the file.");

            if (chunk.is ("COMM"))
            {
                if (gotFormat)
                    return refuse ("The file has more than one format chunk.");

                if (length < 18)
                    return refuse ("The file's format chunk is too short.");

                juce::uint8 comm[22] = {};

                if (! readAt (in, body, comm, (int) juce::jmin ((juce::uint32) 22, length)))
                    return refuse ("The file's format chunk is too short.");

                layout.numChannels = (juce::int16) be16 (comm);
                layout.headerFrames = be32 (comm + 2);
                layout.bitsPerSample = (juce::int16) be16 (comm + 6);

                // The 80-bit rate, decoded as the reader decodes it (whole hertz, up to 2^29).
                const juce::uint8* rate = comm + 8;

                if ((rate[0] & 0x80) != 0 || rate[0] <= 0x3F || rate[0] > 0x40 || (rate[0] == 0x40 && rate[1] > 0x1C))
                    return refuse ("The file's sample rate cannot be played.");

                layout.sampleRate = (double) (be32 (rate + 2) >> (16414 - be16 (rate)));

                if (aifc && length > 18)
                {
                    const juce::uint8* type = comm + 18;

                    if (isId (type, "fl32") || isId (type, "FL32"))
                        layout.floatingPoint = true;
                    else if (! (isId (type, "NONE") || isId (type, "twos") || isId (type, "sowt")))
                        return refuse ("The file's samples are compressed (\"" + juce::String::fromUTF8 ((const char*) type, 4)
                                       + "\") and cannot be read.");
                }

                if (const auto why = formatRefusal (layout); why.isNotEmpty())
                    return refuse (why);

                gotFormat = true;
            }
            else if (chunk.isOneOf (metadataIds))
            {
                layout.maskedChunkIds.push_back (chunk.position);
            }

            position = bodyEnd + (bodyEnd & 1);
        }

        if (walk.tooMany())
            return refuse ("The file has too many chunks.");

        return finish (std::move (layout), gotFormat, gotData, dataBytes);
    }
}

//==============================================================================
AudioFileKind sniffAudioFileKind (const juce::File& file)
{
    auto opening = OutsideFile::open (file, OutsideFile::largestAudioFileBytes, "an audio file");
    return opening.ok() ? sniffAudioFileKind (*opening.stream) : AudioFileKind::unknown;
}

AudioFileKind sniffAudioFileKind (juce::InputStream& in)
{
    in.setPosition (0);
    juce::uint8 head[16] = {};

    if (in.read (head, 12) != 12)
        return AudioFileKind::unknown;

    if ((isId (head, "RIFF") || isId (head, "RF64")) && isId (head + 8, "WAVE"))
        return AudioFileKind::wav;

    if (isId (head, "FORM") && (isId (head + 8, "AIFF") || isId (head + 8, "AIFC")))
        return AudioFileKind::aiff;

    if (isId (head, "fLaC"))
        return AudioFileKind::flac;

    if (isId (head, "OggS"))
        return AudioFileKind::oggVorbis;

    // An ID3v2 tag may come first (before MPEG frames, or before a FLAC stream).
    juce::int64 start = 0;

    if (head[0] == 'I' && head[1] == 'D' && head[2] == '3' && head[3] != 0xFF && head[4] != 0xFF
        && ((head[6] | head[7] | head[8] | head[9]) & 0x80) == 0)
    {
        const juce::int64 size = ((juce::int64) head[6] << 21) | ((juce::int64) head[7] << 14)
                               | ((juce::int64) head[8] << 7) | (juce::int64) head[9];
        start = 10 + size + ((head[5] & 0x10) != 0 ? 10 : 0);

        if (! in.setPosition (start) || in.read (head, 4) != 4)
            return AudioFileKind::unknown;

        if (isId (head, "fLaC"))
            return AudioFileKind::flac;
    }

    // MPEG frames: at once (perhaps after zero padding), or after some junk
    // (a stream cut in a frame), where two frames must follow one another.
    juce::uint8 window[16384];
    in.setPosition (start);
    const int got = in.read (window, (int) sizeof (window));
    int i = 0;

    while (i < got && window[i] == 0)
        ++i;

    if (i + 4 <= got && mpegFrameLength (window + i) > 0)
        return AudioFileKind::mp3;

    for (int p = i; p + 4 <= got; ++p)
    {
        const int length = mpegFrameLength (window + p);

        if (length > 0 && p + length + 4 <= got && mpegFrameLength (window + p + length) > 0
            && (window[p + 1] & 0xFE) == (window[p + length + 1] & 0xFE)          // same version and layer
            && ((window[p + 2] ^ window[p + length + 2]) & 0x0C) == 0)            // same sample rate
            return AudioFileKind::mp3;
    }

    return AudioFileKind::unknown;
}

int mpegFrameLength (const juce::uint8* p) noexcept
{
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return 0;

    const int version = (p[1] >> 3) & 3;   // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = 4 - ((p[1] >> 1) & 3);
    const int bitrateIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    const int padding = (p[2] >> 1) & 1;

    if (version == 1 || layer == 4 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return 0;

    static const short kbps[5][15] = {
        { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 },   // MPEG-1 layer I
        { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 },      // MPEG-1 layer II
        { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 },       // MPEG-1 layer III
        { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 },      // MPEG-2 layer I
        { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 },           // MPEG-2 layers II, III
    };
    static const int rates[3] = { 44100, 48000, 32000 };

    const bool mpeg1 = version == 3;
    const int rate = rates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const int bitrate = 1000 * kbps[mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4)][bitrateIndex];

    if (layer == 1)
        return (12 * bitrate / rate + padding) * 4;

    return (layer == 3 && ! mpeg1 ? 72 : 144) * bitrate / rate + padding;
}


juce::String audioFileKindName (AudioFileKind kind)
{
    switch (kind)
    {
        case AudioFileKind::wav:       return "WAV file";
        case AudioFileKind::aiff:      return "AIFF file";
        case AudioFileKind::flac:      return "FLAC file";
        case AudioFileKind::oggVorbis: return "Ogg-Vorbis file";
        case AudioFileKind::mp3:       return "MP3 file";
        case AudioFileKind::unknown:   break;
    }

    return {};
}

bool isCompressedKind (AudioFileKind kind) noexcept
{
    return kind == AudioFileKind::flac || kind == AudioFileKind::oggVorbis || kind == AudioFileKind::mp3;
}

PcmFileLayout inspectPcmStream (juce::InputStream& stream, AudioFileKind kind)
{
    if (kind == AudioFileKind::wav)
        return inspectWav (stream);

    if (kind == AudioFileKind::aiff)
        return inspectAiff (stream);

    return refuse ("Not a WAV or AIFF file.");
}

PcmFileLayout inspectPcmFile (const juce::File& file, AudioFileKind kind)
{
    auto opening = OutsideFile::open (file, OutsideFile::largestAudioFileBytes, "an audio file");

    if (! opening.ok())
        return refuse (opening.refusal);

    return inspectPcmStream (*opening.stream, kind);
}

//==============================================================================
MaskedChunkInputStream::MaskedChunkInputStream (std::unique_ptr<juce::InputStream> sourceToUse,
                                                std::vector<juce::int64> maskedIds)
    : source (std::move (sourceToUse)), masked (std::move (maskedIds))
{
    std::sort (masked.begin(), masked.end());
}

juce::int64 MaskedChunkInputStream::getTotalLength() { return source->getTotalLength(); }
bool MaskedChunkInputStream::isExhausted()           { return source->isExhausted(); }
juce::int64 MaskedChunkInputStream::getPosition()    { return source->getPosition(); }
bool MaskedChunkInputStream::setPosition (juce::int64 p) { return source->setPosition (p); }

int MaskedChunkInputStream::read (void* destBuffer, int maxBytesToRead)
{
    const auto start = source->getPosition();
    const int got = source->read (destBuffer, maxBytesToRead);

    if (got <= 0 || masked.empty() || start >= masked.back() + 4)
        return got;

    auto* bytes = static_cast<char*> (destBuffer);
    static constexpr char junk[4] = { 'J', 'U', 'N', 'K' };

    for (const auto id : masked)
        for (int k = 0; k < 4; ++k)
            if (id + k >= start && id + k < start + got)
                bytes[id + k - start] = junk[k];

    return got;
}
