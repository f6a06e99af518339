#include "AudioFileInspection.h"

#include "OutsideFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace
{
    constexpr int maxChannels = 64;
    constexpr double maxSampleRate = 1.0e6;
    constexpr int maxChunks = 4096;   // a real file has a handful

    bool isId (const juce::uint8* p, const char* id) noexcept
    {
        return std::memcmp (p, id, 4) == 0;
    }

    /** What an Ogg stream's first packet says it carries, for the codecs the
        console does not decode: "Opus", "FLAC" or "Speex"; empty for Vorbis,
        and for a first page too damaged to say (the Vorbis reader then says
        the file is damaged). */
    juce::String oggCodecNotRead (juce::InputStream& in)
    {
        // A page: "OggS", version, flags, granule (8), serial, sequence,
        // checksum, the segment count at 26, the segment table, the packet.
        juce::uint8 page[27 + 255 + 8] = {};

        if (! in.setPosition (0) || in.read (page, 27) != 27 || ! isId (page, "OggS"))
            return {};

        const int segments = page[26];
        const int packetStart = 27 + segments;

        if (in.read (page + 27, segments + 8) != segments + 8)
            return {};

        const auto* packet = page + packetStart;

        if (std::memcmp (packet, "OpusHead", 8) == 0)   return "Opus";
        if (std::memcmp (packet, "\x7f" "FLAC", 5) == 0)  return "FLAC";
        if (std::memcmp (packet, "Speex   ", 8) == 0)   return "Speex";

        return {};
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

    /** Whether a chunk header (a printable name and a length that ends
        inside the file) starts at position. */
    bool chunkHeaderAt (juce::InputStream& in, juce::int64 position, juce::int64 fileSize)
    {
        juce::uint8 header[8];

        if (position + 8 > fileSize || ! readAt (in, position, header, 8))
            return false;

        for (int i = 0; i < 4; ++i)
            if (header[i] < 0x20 || header[i] > 0x7E)
                return false;

        return position + 8 + (juce::int64) le32 (header + 4) <= fileSize;
    }

    /** Whether p starts a free-format MPEG audio stream: a header whose
        bitrate field says "free" (the frame's length is not given), then two
        more of the same format a frame's length apart, as the frames of
        such a stream follow one another (a padding byte aside). */
    bool freeFormatStreamAt (const juce::uint8* window, int p, int got) noexcept
    {
        constexpr int shortestFrame = 16;
        const auto* h = window + p;

        if (p + 4 > got || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
            return false;

        const int version = (h[1] >> 3) & 3, layerBits = (h[1] >> 1) & 3;
        const int bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3;

        if (version == 1 || layerBits == 0 || bitrateIndex != 0 || rateIndex == 3)
            return false;

        // The same version, layer and protection, a free bitrate and the same rate.
        const auto sameFormatAt = [window, got, h] (int q)
        {
            return q + 4 <= got && window[q] == 0xFF && window[q + 1] == h[1] && (window[q + 2] & 0xFC) == (h[2] & 0xFC);
        };

        for (int q = p + shortestFrame; q + 4 <= got; ++q)
        {
            if (! sameFormatAt (q))
                continue;

            const int unpadded = q - p - ((h[2] >> 1) & 1);

            if (sameFormatAt (q + unpadded + ((window[q + 2] >> 1) & 1)))
                return true;
        }

        return false;
    }

    /** Where the data after an ID3v2 tag starts, for a file whose first ten
        bytes are `head`; 0 without a tag. */
    juce::int64 id3TagEnd (const juce::uint8* head) noexcept
    {
        if (! (head[0] == 'I' && head[1] == 'D' && head[2] == '3' && head[3] != 0xFF && head[4] != 0xFF
               && ((head[6] | head[7] | head[8] | head[9]) & 0x80) == 0))
            return 0;

        const juce::int64 size = ((juce::int64) head[6] << 21) | ((juce::int64) head[7] << 14)
                               | ((juce::int64) head[8] << 7) | (juce::int64) head[9];
        return 10 + size + ((head[5] & 0x10) != 0 ? 10 : 0);
    }

    /** The first bytes of an MPEG stream, with the zero padding before its
        first frame skipped. */
    struct MpegWindow
    {
        juce::uint8 bytes[16384];
        int got = 0, first = 0;

        void read (juce::InputStream& in, juce::int64 start)
        {
            in.setPosition (start);
            got = juce::jmax (0, in.read (bytes, (int) sizeof (bytes)));
            first = 0;

            while (first < got && bytes[first] == 0)
                ++first;
        }
    };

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

        bool isOneOf (const char* const* ids, size_t n) const noexcept
        {
            return std::any_of (ids, ids + n, [this] (const char* id) { return is (id); });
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

    /** The chunk layout of a PCM container, for walkPcmChunks(). */
    struct PcmChunks
    {
        bool bigEndian;                      // the byte order of the chunk lengths
        const char* dataId;                  // the audio data chunk
        const char* formatId;                // the format chunk
        juce::uint32 shortestFormat;         // the least length a format chunk may have
        int formatBytes;                     // how much of it the format is read from (at most 40)
        const char* const* metadataIds;      // the chunks the reader parses for metadata: hidden from it
        size_t numMetadataIds;
        bool stopsAtEmptyChunk;              // the reader stops at an empty chunk it does not parse
    };

    /** What reading the audio data chunk gave: a refusal, or the bytes of
        audio the file holds and where the audio ends (past the file's end
        when the file is truncated inside it). */
    struct DataChunkRead
    {
        juce::String refusal;
        juce::int64 dataBytes = 0;
        juce::int64 end = 0;
    };

    /** Walks the chunks of a PCM container from byte 12 up to `walkEnd`,
        each starting at an even offset, and hands back the layout finished,
        or refused. A second data chunk, or one before the format, is
        refused; otherwise `readData (chunk, layout)` reads it (the walk ends
        there when the audio runs past the file's end). Every other chunk
        must lie whole inside the file. The format chunk is refused when it
        is the second one or shorter than the container's shortest; else
        `readFormat (bytes, length, layout)` reads the format from its first
        bytes, then the format must be one the readers can play. Metadata
        chunks are hidden from the reader; `readOther (chunk)` takes every
        other chunk and may refuse it. */
    template <typename ReadData, typename ReadFormat, typename ReadOther>
    PcmFileLayout walkPcmChunks (juce::InputStream& in, juce::int64 walkEnd, const PcmChunks& container,
                                 PcmFileLayout layout, ReadData&& readData, ReadFormat&& readFormat,
                                 ReadOther&& readOther)
    {
        const auto fileSize = in.getTotalLength();
        bool gotFormat = false, gotData = false;
        juce::int64 dataBytes = 0;
        ChunkWalk walk { in, walkEnd, fileSize, container.bigEndian };
        Chunk chunk;

        const auto evenAfter = [] (juce::int64 end) { return end + (end & 1); };

        for (juce::int64 position = 12; walk.next (position, chunk);)
        {
            if (chunk.is (container.dataId))
            {
                if (const auto why = dataChunkRefusal (gotFormat, gotData); why.isNotEmpty())
                    return refuse (why);

                const auto data = readData (chunk, layout);

                if (data.refusal.isNotEmpty())
                    return refuse (data.refusal);

                gotData = true;
                dataBytes = data.dataBytes;

                // A truncated file ends inside its audio data: nothing after it to walk.
                if (data.end > fileSize)
                    break;

                position = evenAfter (data.end);
                continue;
            }

            // Every other chunk lies whole inside the file.
            if (chunk.bodyEnd > fileSize)
                return refuse ("The \"" + chunk.name() + "\" chunk runs past the end of the file.");

            const bool isFormat = chunk.is (container.formatId);

            if (isFormat)
            {
                if (gotFormat)
                    return refuse ("The file has more than one format chunk.");

                if (chunk.length < container.shortestFormat)
                    return refuse ("The file's format chunk is too short.");

                juce::uint8 bytes[40] = {};
                jassert (container.formatBytes <= (int) sizeof (bytes));

                if (! readAt (in, chunk.body, bytes, (int) juce::jmin ((juce::uint32) container.formatBytes, chunk.length)))
                    return refuse ("The file's format chunk is too short.");

                if (const auto why = readFormat (bytes, chunk.length, layout); why.isNotEmpty())
                    return refuse (why);

                if (const auto why = formatRefusal (layout); why.isNotEmpty())
                    return refuse (why);

                gotFormat = true;
            }
            else if (chunk.isOneOf (container.metadataIds, container.numMetadataIds))
            {
                layout.patches.push_back (HeaderPatch::text (chunk.position, "JUNK"));
            }
            else if (const auto why = readOther (chunk); why.isNotEmpty())
            {
                return refuse (why);
            }

            if (container.stopsAtEmptyChunk && chunk.length == 0 && ! isFormat)
                break;

            position = evenAfter (chunk.bodyEnd);
        }

        if (walk.tooMany())
            return refuse ("The file has too many chunks.");

        return finish (std::move (layout), gotFormat, gotData, dataBytes);
    }

    //==============================================================================
    PcmFileLayout inspectWav (juce::InputStream& in)
    {
        const auto fileSize = in.getTotalLength();
        juce::uint8 head[12];

        if (! readAt (in, 0, head, 12))
            return refuse ("The file is too short to be a WAV file.");

        PcmFileLayout layout;

        // A BW64 file is laid out as an RF64 file when its sizes are in a
        // ds64 chunk, else as a RIFF file: the reader is shown that name.
        juce::uint8 firstChunk[4] = {};
        const bool bw64 = isId (head, "BW64");
        const bool rf64 = isId (head, "RF64") || (bw64 && readAt (in, 12, firstChunk, 4) && isId (firstChunk, "ds64"));

        if (bw64)
            layout.patches.push_back (HeaderPatch::text (0, rf64 ? "RF64" : "RIFF"));

        // A RIFF size too small to hold even the "WAVE" name was never
        // written: the chunks run to the file's end.
        const juce::int64 riffSizeField = le32 (head + 4);
        const bool riffSizeUnwritten = ! rf64 && riffSizeField < 4;
        const juce::int64 riffEnd = rf64 || riffSizeUnwritten ? fileSize : 8 + riffSizeField;
        const juce::int64 walkEnd = juce::jmin (riffEnd, fileSize);

        if (riffSizeUnwritten)
            layout.patches.push_back (HeaderPatch::littleEndian (4, (juce::uint32) juce::jmin (fileSize - 8, (juce::int64) 0xFFFFFFFEu)));

        static const char* const metadataIds[] = { "bext", "smpl", "inst", "INST", "cue ", "axml",
                                                   "iXML", "LIST", "acid", "Trkn" };
        static const PcmChunks wav { false, "data", "fmt ", 16, 40, metadataIds, std::size (metadataIds), true };

        juce::int64 ds64DataSize = -1;

        const auto readData = [&] (const Chunk& chunk, PcmFileLayout& l)
        {
            const auto body = chunk.body;
            juce::int64 claimed = (rf64 && chunk.length == 0xFFFFFFFFu && ds64DataSize >= 0) ? ds64DataSize
                                                                                             : (juce::int64) chunk.length;

            // A data size of 0 with audio after it (no further chunk) is
            // a recording whose sizes were never written: its audio runs
            // to the end of the RIFF chunk, or of the file when the RIFF
            // size ends before it. The reader is shown those sizes.
            if (! rf64 && claimed == 0 && body < fileSize && ! chunkHeaderAt (in, body, fileSize))
            {
                const auto audioEnd = riffEnd > body ? walkEnd : fileSize;
                claimed = juce::jmin (audioEnd - body, (juce::int64) 0xFFFFFFFEu);
                l.patches.push_back (HeaderPatch::littleEndian (chunk.position + 4, (juce::uint32) claimed));

                if (riffEnd < body + claimed)
                    l.patches.push_back (HeaderPatch::littleEndian (4, (juce::uint32) juce::jmin (body + claimed - 8, (juce::int64) 0xFFFFFFFEu)));
            }

            l.dataStart = body;
            l.headerFrames = claimed / ((juce::int64) l.numChannels * (l.bitsPerSample / 8));

            DataChunkRead data;
            data.dataBytes = juce::jmin (claimed, fileSize - body);
            data.end = body + claimed;
            return data;
        };

        const auto readFormat = [] (const juce::uint8* fmt, juce::uint32 length, PcmFileLayout& l) -> juce::String
        {
            const int tag = le16 (fmt);
            l.numChannels = le16 (fmt + 2);
            l.sampleRate = (double) le32 (fmt + 4);
            l.bitsPerSample = le16 (fmt + 14);

            if (tag == 0xFFFE)
            {
                if (length < 40)
                    return "The file's extensible format chunk is too short.";

                // The sub-format GUID: PCM or IEEE float (or the ambisonic PCM the reader knows).
                static const juce::uint8 standardTail[] = { 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                                                            0x00, 0x38, 0x9B, 0x71 };
                static const juce::uint8 ambisonicTail[] = { 0x21, 0x07, 0xD3, 0x11, 0x86, 0x44, 0xC8, 0xC1,
                                                             0xCA, 0x00, 0x00, 0x00 };
                const auto sub = le32 (fmt + 24);
                const bool standard = std::memcmp (fmt + 28, standardTail, 12) == 0;
                const bool ambisonic = std::memcmp (fmt + 28, ambisonicTail, 12) == 0;

                if (sub == 3 && standard)
                    l.floatingPoint = true;
                else if (! (sub == 1 && (standard || ambisonic)))
                    return "The file's samples are compressed or in a format that cannot be read.";
            }
            else if (tag == 3)
            {
                l.floatingPoint = true;
            }
            else if (tag != 1)
            {
                return "The file's samples are compressed or in a format that cannot be read (format "
                       + juce::String (tag) + ").";
            }

            return {};
        };

        const auto readOther = [&] (const Chunk& chunk) -> juce::String
        {
            if (! chunk.is ("ds64"))
                return {};

            if (! rf64 || chunk.position != 12 || chunk.length < 28)
                return "The file has a damaged \"ds64\" chunk.";

            juce::uint8 sizes[16];

            if (! readAt (in, chunk.body, sizes, 16))
                return "The file has a damaged \"ds64\" chunk.";

            ds64DataSize = (juce::int64) juce::ByteOrder::littleEndianInt64 (sizes + 8);

            if (ds64DataSize < 0)
                return "The file has a damaged \"ds64\" chunk.";

            return {};
        };

        return walkPcmChunks (in, walkEnd, wav, std::move (layout), readData, readFormat, readOther);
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
        static const PcmChunks aiff { true, "SSND", "COMM", 18, 22, metadataIds, std::size (metadataIds), false };

        const auto readData = [&] (const Chunk& chunk, PcmFileLayout& l)
        {
            DataChunkRead data;
            juce::uint8 offsetField[4];

            if (chunk.length < 8 || ! readAt (in, chunk.body, offsetField, 4))
            {
                data.refusal = "The file's sound data chunk is damaged.";
                return data;
            }

            const juce::int64 offset = be32 (offsetField);

            if (offset > (juce::int64) chunk.length - 8)
            {
                data.refusal = "The file's sound data chunk is damaged.";
                return data;
            }

            l.dataStart = chunk.body + 8 + offset;
            data.dataBytes = juce::jmin ((juce::int64) chunk.length - 8 - offset, juce::jmax ((juce::int64) 0, fileSize - l.dataStart));
            data.end = chunk.bodyEnd;
            return data;
        };

        const auto readFormat = [aifc] (const juce::uint8* comm, juce::uint32 length, PcmFileLayout& l) -> juce::String
        {
            l.numChannels = (juce::int16) be16 (comm);
            l.headerFrames = be32 (comm + 2);
            l.bitsPerSample = (juce::int16) be16 (comm + 6);

            // The 80-bit rate, decoded as the reader decodes it (whole hertz, up to 2^29).
            const juce::uint8* rate = comm + 8;

            if ((rate[0] & 0x80) != 0 || rate[0] <= 0x3F || rate[0] > 0x40 || (rate[0] == 0x40 && rate[1] > 0x1C))
                return "The file's sample rate cannot be played.";

            l.sampleRate = (double) (be32 (rate + 2) >> (16414 - be16 (rate)));

            if (aifc && length > 18)
            {
                const juce::uint8* type = comm + 18;

                if (isId (type, "fl32") || isId (type, "FL32"))
                    l.floatingPoint = true;
                else if (! (isId (type, "NONE") || isId (type, "twos") || isId (type, "sowt")))
                    return "The file's samples are compressed (\"" + juce::String::fromUTF8 ((const char*) type, 4)
                           + "\") and cannot be read.";
            }

            return {};
        };

        const auto readOther = [] (const Chunk&) { return juce::String(); };

        return walkPcmChunks (in, walkEnd, aiff, {}, readData, readFormat, readOther);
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

    if ((isId (head, "RIFF") || isId (head, "RF64") || isId (head, "BW64")) && isId (head + 8, "WAVE"))
        return AudioFileKind::wav;

    if (isId (head, "FORM") && (isId (head + 8, "AIFF") || isId (head + 8, "AIFC")))
        return AudioFileKind::aiff;

    if (isId (head, "fLaC"))
        return AudioFileKind::flac;

    if (isId (head, "OggS"))
        return oggCodecNotRead (in).isEmpty() ? AudioFileKind::oggVorbis : AudioFileKind::unknown;

    // An ID3v2 tag may come first (before MPEG frames, or before a FLAC stream).
    const auto start = id3TagEnd (head);

    if (start > 0)
    {
        if (! in.setPosition (start) || in.read (head, 4) != 4)
            return AudioFileKind::unknown;

        if (isId (head, "fLaC"))
            return AudioFileKind::flac;
    }

    // MPEG frames: at once (perhaps after zero padding), or after some junk
    // (a stream cut in a frame), where two frames must follow one another.
    MpegWindow mpeg;
    mpeg.read (in, start);
    const auto* window = mpeg.bytes;
    const int got = mpeg.got, i = mpeg.first;

    if (i + 4 <= got && (mpegFrameLength (window + i) > 0 || freeFormatStreamAt (window, i, got)))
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

juce::String unreadableAudioFormatName (juce::InputStream& in)
{
    juce::uint8 head[16] = {};
    in.setPosition (0);

    if (in.read (head, 16) != 16)
        return {};

    static const juce::uint8 asfHeader[] { 0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                           0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C };
    static const juce::uint8 wave64Riff[] { 'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11,
                                            0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 };

    if (std::memcmp (head, asfHeader, 16) == 0)
        return "a WMA (Windows Media) file";

    if (std::memcmp (head, wave64Riff, 16) == 0)
        return "a Wave64 (W64) file";

    if (isId (head + 4, "ftyp"))
        return "an MP4 or M4A (AAC, ALAC) file";

    if (isId (head, "caff"))
        return "a Core Audio (CAF) file";

    if (isId (head, "OggS"))
        if (const auto codec = oggCodecNotRead (in); codec.isNotEmpty())
            return "an Ogg " + codec + " file";

    if (isId (head, "RIFX") && isId (head + 8, "WAVE"))
        return "a big-endian WAV (RIFX) file";

    if ((isId (head, "RIFF") || isId (head, "RF64") || isId (head, "BW64")) && ! isId (head + 8, "WAVE"))
        return "a RIFF file that holds no WAVE audio";

    if (isId (head, "FORM") && ! (isId (head + 8, "AIFF") || isId (head + 8, "AIFC")))
        return "an IFF file that holds no AIFF audio";

    return {};
}

bool isFreeFormatMp3 (juce::InputStream& in)
{
    juce::uint8 head[10] = {};
    in.setPosition (0);

    if (in.read (head, 10) != 10)
        return false;

    MpegWindow mpeg;
    mpeg.read (in, id3TagEnd (head));
    return freeFormatStreamAt (mpeg.bytes, mpeg.first, mpeg.got);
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
HeaderPatch HeaderPatch::text (juce::int64 offset, const char* fourCharacters)
{
    HeaderPatch patch;
    patch.offset = offset;
    std::memcpy (patch.bytes, fourCharacters, 4);
    return patch;
}

HeaderPatch HeaderPatch::littleEndian (juce::int64 offset, juce::uint32 value)
{
    HeaderPatch patch;
    patch.offset = offset;

    for (int k = 0; k < 4; ++k)
        patch.bytes[k] = (char) (juce::uint8) (value >> (8 * k));

    return patch;
}

PatchedHeaderInputStream::PatchedHeaderInputStream (std::unique_ptr<juce::InputStream> sourceToUse,
                                                    std::vector<HeaderPatch> patchesToUse)
    : source (std::move (sourceToUse)), patches (std::move (patchesToUse))
{
    std::sort (patches.begin(), patches.end(), [] (const auto& a, const auto& b) { return a.offset < b.offset; });
}

juce::int64 PatchedHeaderInputStream::getTotalLength() { return source->getTotalLength(); }
bool PatchedHeaderInputStream::isExhausted()           { return source->isExhausted(); }
juce::int64 PatchedHeaderInputStream::getPosition()    { return source->getPosition(); }
bool PatchedHeaderInputStream::setPosition (juce::int64 p) { return source->setPosition (p); }

int PatchedHeaderInputStream::read (void* destBuffer, int maxBytesToRead)
{
    const auto start = source->getPosition();
    const int got = source->read (destBuffer, maxBytesToRead);

    if (got <= 0 || patches.empty() || start >= patches.back().offset + 4)
        return got;

    auto* bytes = static_cast<char*> (destBuffer);

    for (const auto& patch : patches)
        for (int k = 0; k < 4; ++k)
            if (patch.offset + k >= start && patch.offset + k < start + got)
                bytes[patch.offset + k - start] = patch.bytes[k];

    return got;
}
