#include "Mpg123Reader.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

namespace
{
    /** Bytes read at a time while the frame headers are checked. */
    constexpr int chainChunkBytes = 1 << 16;

    /** Bytes a damaged stream is searched for the next frame header before
        the rest counts as no audio: a garbage file cannot be scanned for long. */
    constexpr long resyncLimitBytes = 65536;

    /** The most a layer III frame's main data reaches back into the frames
        before it (the bit reservoir), and the most of a frame that holds no
        main data (header, CRC and side information). */
    constexpr juce::int64 reservoirBytes = 511;
    constexpr juce::int64 frameOverheadBytes = 38;

    /** What a frame header says, as far as the stream's chain of frames
        goes: its format and its length in bytes (0 for free format). */
    struct FrameHeader
    {
        int version = 0, layer = 0, rateIndex = 0;
        bool mono = false;
        int bytes = 0;

        bool sameFormatAs (const FrameHeader& other) const noexcept
        {
            return version == other.version && layer == other.layer && rateIndex == other.rateIndex && mono == other.mono;
        }
    };

    /** Reads the four header bytes of a frame; false when they are no MPEG
        audio header. */
    bool parseFrameHeader (const juce::uint8* b, FrameHeader& header) noexcept
    {
        if (b[0] != 0xff || (b[1] & 0xe0) != 0xe0)
            return false;

        const int versionBits = (b[1] >> 3) & 3;     // 0: MPEG 2.5, 2: MPEG 2, 3: MPEG 1
        const int layerBits = (b[1] >> 1) & 3;       // 1: III, 2: II, 3: I
        const int bitrateIndex = b[2] >> 4;
        const int rateIndex = (b[2] >> 2) & 3;
        const int padding = (b[2] >> 1) & 1;

        if (versionBits == 1 || layerBits == 0 || bitrateIndex == 15 || rateIndex == 3)
            return false;

        static constexpr int kbps[5][15] = {
            { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 },   // MPEG 1 layer I
            { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 },      // MPEG 1 layer II
            { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 },       // MPEG 1 layer III
            { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 },      // MPEG 2 and 2.5 layer I
            { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 } };         // MPEG 2 and 2.5 layers II, III
        static constexpr int rates[3] = { 44100, 48000, 32000 };

        const bool mpeg1 = versionBits == 3;
        const int layer = 4 - layerBits;
        const int rate = rates[rateIndex] >> (mpeg1 ? 0 : versionBits == 2 ? 1 : 2);
        const int bitrate = 1000 * kbps[mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4)][bitrateIndex];

        header.version = versionBits;
        header.layer = layer;
        header.rateIndex = rateIndex;
        header.mono = (b[3] >> 6) == 3;
        header.bytes = bitrate == 0 ? 0
                     : layer == 1   ? (12 * bitrate / rate + padding) * 4
                     : layer == 3 && ! mpeg1 ? 72 * bitrate / rate + padding
                                             : 144 * bitrate / rate + padding;
        return true;
    }

    /** Opens the library once for the process (a no-op on current versions). */
    void initialiseLibrary()
    {
        static const bool done = [] { mpg123_init(); return true; }();
        juce::ignoreUnused (done);
    }
}

std::unique_ptr<Mpg123Reader> Mpg123Reader::open (juce::InputStream* stream)
{
    if (stream == nullptr)
        return nullptr;

    std::unique_ptr<Mpg123Reader> reader (new Mpg123Reader (stream));
    return reader->openStream() ? std::move (reader) : nullptr;
}

Mpg123Reader::Mpg123Reader (juce::InputStream* stream)
    : juce::AudioFormatReader (stream, "MP3 file")
{
}

Mpg123Reader::~Mpg123Reader()
{
    if (decoder != nullptr)
    {
        mpg123_close (decoder);
        mpg123_delete (decoder);
    }
}

long Mpg123Reader::readCallback (void* handle, void* buffer, size_t bytes)
{
    auto& self = *static_cast<Mpg123Reader*> (handle);
    auto& stream = *self.input;

    // The decoder sees the stream up to the end of its last frame: what
    // follows (garbage, a tag) is never searched for frames.
    const auto left = juce::jmax ((juce::int64) 0, self.viewEnd - stream.getPosition());
    const auto wanted = (int) juce::jmin ((juce::int64) juce::jmin (bytes, (size_t) std::numeric_limits<int>::max()), left);
    return wanted > 0 ? (long) juce::jmax (0, stream.read (buffer, wanted)) : 0;
}

long Mpg123Reader::seekCallback (void* handle, long offset, int whence)
{
    auto& self = *static_cast<Mpg123Reader*> (handle);
    auto& stream = *self.input;
    juce::int64 target = offset;

    if (whence == SEEK_CUR)
    {
        target += stream.getPosition() - self.viewStart;
    }
    else if (whence == SEEK_END)
    {
        const auto total = juce::jmin (stream.getTotalLength(), self.viewEnd);

        if (total < 0)
            return -1;

        target += total - self.viewStart;
    }

    if (target < 0 || ! stream.setPosition (self.viewStart + target))
        return -1;

    return (long) (stream.getPosition() - self.viewStart);
}

namespace
{
    /** A library handle reading through the reader's callbacks, with
        float output at any rate. */
    mpg123_handle* makeHandle (long extraFlags, long indexSize)
    {
        int error = MPG123_OK;
        auto* handle = mpg123_new (nullptr, &error);

        if (handle == nullptr)
            return nullptr;

        mpg123_param (handle, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET | extraFlags, 0.0);
        mpg123_param (handle, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0);
        mpg123_param (handle, MPG123_RESYNC_LIMIT, resyncLimitBytes, 0.0);
        mpg123_param (handle, MPG123_INDEX_SIZE, indexSize, 0.0);

        mpg123_format_none (handle);
        const long* rates = nullptr;
        size_t numRates = 0;
        mpg123_rates (&rates, &numRates);

        for (size_t i = 0; i < numRates; ++i)
            mpg123_format (handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

        return handle;
    }

    struct HandleDeleter
    {
        void operator() (mpg123_handle* handle) const
        {
            mpg123_close (handle);
            mpg123_delete (handle);
        }
    };
}

bool Mpg123Reader::openStream()
{
    initialiseLibrary();

    // A first handle finds every frame (the headers only: nothing is
    // decoded) and the stream's format.
    std::unique_ptr<mpg123_handle, HandleDeleter> scanner (makeHandle (0, -1024));

    if (scanner == nullptr
        || mpg123_replace_reader_handle (scanner.get(), readCallback, seekCallback, nullptr) != MPG123_OK
        || mpg123_open_handle (scanner.get(), this) != MPG123_OK)
        return false;

    long rate = 0;
    int channels = 0, encoding = 0;

    if (mpg123_getformat (scanner.get(), &rate, &channels, &encoding) != MPG123_OK
        || encoding != MPG123_ENC_FLOAT_32 || rate <= 0 || channels < 1 || channels > 2
        || mpg123_scan (scanner.get()) != MPG123_OK)
        return false;

    off_t* offsets = nullptr;
    off_t step = 0;
    size_t fill = 0;

    if (mpg123_index (scanner.get(), &offsets, &step, &fill) != MPG123_OK || step != 1 || offsets == nullptr || fill == 0)
        return false;

    frameOffsets.assign (offsets, offsets + fill);
    frameSamples = mpg123_spf (scanner.get());
    scanner.reset();
    checkFrameChain();

    if (frameSamples < 32)
        return false;

    // The ring turns by one slot every 32 samples a channel.
    ringPeriodFrames = 16 / std::gcd (16, frameSamples / 32);

    // The decoder proper: it only ever starts at a frame (a tag before the
    // first one is never seen) and never seeks itself, so it keeps no index
    // and does not look for the stream's end.
    decoder = makeHandle (MPG123_NO_PEEK_END | MPG123_SKIP_ID3V2, 0);

    if (decoder == nullptr || mpg123_replace_reader_handle (decoder, readCallback, seekCallback, nullptr) != MPG123_OK)
        return false;

    sampleRate = (double) rate;
    numChannels = (unsigned int) channels;
    bitsPerSample = 32;
    usesFloatingPointData = true;
    lengthInSamples = (juce::int64) frameOffsets.size() * frameSamples;

    // Decodes the first frame here, so the decoder has made its buffers
    // before any read.
    return restartAt (0) && decodeNextFrame();
}

bool Mpg123Reader::restartAt (juce::int64 frame) noexcept
{
    pending = nullptr;
    pendingFrames = 0;
    restartFrame = frame;
    lastFrame = frame - 1;
    lastHadSound = false;
    nextSample = frame * frameSamples;
    ended = true;

    if (! juce::isPositiveAndBelow (frame, (juce::int64) frameOffsets.size()))
        return false;

    mpg123_close (decoder);
    viewStart = frameOffsets[(size_t) frame];

    if (! input->setPosition (viewStart) || mpg123_open_handle (decoder, this) != MPG123_OK)
        return false;

    ended = false;
    return true;
}

void Mpg123Reader::checkFrameChain()
{
    const auto total = input->getTotalLength();
    viewEnd = total;

    // The header of each frame the scan found, read in large steps.
    juce::HeapBlock<juce::uint8> chunk (chainChunkBytes);
    juce::int64 chunkStart = -1, chunkEnd = -1;

    const auto headerAt = [&] (size_t frame, FrameHeader& header)
    {
        const auto at = frameOffsets[frame];

        if (at < chunkStart || at + 4 > chunkEnd)
        {
            if (! input->setPosition (at))
                return false;

            chunkStart = at;
            chunkEnd = at + juce::jmax (0, input->read (chunk.get(), chainChunkBytes));

            if (at + 4 > chunkEnd)
                return false;
        }

        return parseFrameHeader (chunk.get() + (at - chunkStart), header);
    };

    const size_t count = frameOffsets.size();
    FrameHeader first;

    if (count == 0 || ! headerAt (0, first) || first.bytes == 0)
    {
        // Free format or no readable header: the scan's frames are taken as they are.
        restartsExact = false;
        return;
    }

    restartsExact = first.version == 3 && first.layer == 3;

    // chained[k]: frame k is of the stream's format and ends where frame k + 1 starts.
    std::vector<bool> chained (count, false);
    std::vector<int> bytes (count, 0);

    for (size_t k = 0; k < count; ++k)
    {
        FrameHeader header;

        if (headerAt (k, header) && header.sameFormatAs (first) && header.bytes > 0)
        {
            bytes[k] = header.bytes;
            chained[k] = k + 1 < count && frameOffsets[k] + header.bytes == frameOffsets[k + 1];
        }
    }

    // The stream ends with the last frame of a run of three chained ones:
    // frames found after it are garbage that happened to look like frames.
    size_t end = count;

    if (count >= 3)
    {
        end = 0;

        for (size_t k = count; k-- > 2;)
        {
            if (chained[k - 2] && chained[k - 1] && bytes[k] > 0)
            {
                end = k + 1;
                break;
            }
        }

        if (end == 0)
            end = count;
    }

    const auto lastFrameEnd = bytes[end - 1] > 0 ? frameOffsets[end - 1] + bytes[end - 1]
                            : end < count        ? frameOffsets[end]
                                                 : total;
    viewEnd = juce::jmin (total, lastFrameEnd);

    frameOffsets.resize (end);

    // A break in the chain before the end: frames lost to damage, whose
    // last bits after them depend on where the decoder started.
    for (size_t k = 0; k + 1 < end; ++k)
        if (! chained[k])
            damageSeen.store (true, std::memory_order_relaxed);
}

juce::int64 Mpg123Reader::restartFrameFor (juce::int64 frame) const noexcept
{
    // The two frames before the target must come out whole: the last one's
    // overlap and the synthesis filter's memory carry into the target, and
    // the library keeps of the bytes before a frame only those the frame
    // before it held. Each frame's main data may start up to the reservoir's
    // size back; the first frame decoded has none, its bytes only serve the
    // frames after it.
    juce::int64 start = juce::jmin (frame - 2, (juce::int64) frameOffsets.size() - 1);
    juce::int64 bytes = 0;

    while (start > 0 && bytes < reservoirBytes)
    {
        --start;
        bytes += juce::jmax ((juce::int64) 0, frameOffsets[(size_t) start + 1] - frameOffsets[(size_t) start] - frameOverheadBytes);
    }

    // A fresh decoder's ring stands where the straight decode's stood at
    // the first frame: so it does again every ringPeriodFrames frames.
    return juce::jmax ((juce::int64) 0, start - 1) / ringPeriodFrames * ringPeriodFrames;
}

void Mpg123Reader::jumpTo (juce::int64 sample) noexcept
{
    const auto frame = sample / frameSamples;

    if (! restartAt (restartFrameFor (frame)))
        return;

    // Whole frames before the asked sample are dropped, then the part of
    // its own frame before it.
    for (;;)
    {
        if (pendingFrames <= 0 && ! decodeNextFrame())
            return;

        if (nextSample + pendingFrames > sample)
            break;

        pendingFrames = 0;
    }

    const auto skip = (int) juce::jlimit ((juce::int64) 0, (juce::int64) pendingFrames, sample - nextSample);
    pending += (size_t) skip * numChannels;
    pendingFrames -= skip;
    nextSample += skip;
}

bool Mpg123Reader::decodeNextFrame() noexcept
{
    for (;;)
    {
        off_t frameNumber = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const auto result = mpg123_decode_frame (decoder, &frameNumber, &audio, &bytes);

        if (result == MPG123_NEW_FORMAT)
            continue;

        if (result != MPG123_OK)
        {
            pending = nullptr;
            pendingFrames = 0;

            // A frame the decoder cannot get past: the decoder starts again
            // at the frame after it, so a damaged stretch is searched once,
            // never again block after block. The frame stays silent.
            const auto failed = lastFrame + 1;

            if (result != MPG123_DONE && failed + 1 < (juce::int64) frameOffsets.size())
            {
                damageSeen.store (true, std::memory_order_relaxed);

                if (restartAt (failed + 1))
                    continue;
            }

            ended = true;
            return false;
        }

        // The decoder counts frames from where it started. A frame found
        // elsewhere than the scan found it: the stream is damaged there.
        lastFrame = restartFrame + (juce::int64) frameNumber;
        nextSample = lastFrame * frameSamples;
        pending = reinterpret_cast<const float*> (audio);
        pendingFrames = (int) (bytes / (sizeof (float) * numChannels));

        if (juce::isPositiveAndBelow (lastFrame, (juce::int64) frameOffsets.size())
            && mpg123_framepos (decoder) + viewStart != frameOffsets[(size_t) lastFrame])
            damageSeen.store (true, std::memory_order_relaxed);

        // A frame of exact zeros right after one with sound: the synthesis
        // filter's memory would have rung on, so the library dropped the
        // frame without synthesis (its side information is damaged), which
        // leaves the filter where a restart after it does not.
        const auto values = (size_t) pendingFrames * numChannels;
        const bool sound = pending != nullptr && std::any_of (pending, pending + values, [] (float v) { return v != 0.0f; });

        if (lastHadSound && ! sound && pendingFrames > 0)
            damageSeen.store (true, std::memory_order_relaxed);

        lastHadSound = sound;

        if (pendingFrames > 0)
            return true;
    }
}

bool Mpg123Reader::readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                                juce::int64 startSampleInFile, int numSamples)
{
    if (numSamples <= 0)
        return true;

    auto* const* dest = reinterpret_cast<float* const*> (destSamples);
    const int channels = (int) numChannels;

    const auto clearFrom = [&] (int offset, int count)
    {
        for (int ch = 0; ch < numDestChannels; ++ch)
            if (dest[ch] != nullptr)
                std::memset (dest[ch] + startOffsetInDestBuffer + offset, 0, (size_t) count * sizeof (float));
    };

    if (startSampleInFile < 0)
    {
        const auto silent = (int) juce::jmin ((juce::int64) numSamples, -startSampleInFile);
        clearFrom (0, silent);
        startOffsetInDestBuffer += silent;
        numSamples -= silent;
        startSampleInFile += silent;

        if (numSamples <= 0)
            return true;
    }

    // Past the last frame there is nothing to decode, nor to search for.
    if (startSampleInFile >= lengthInSamples)
    {
        clearFrom (0, numSamples);
        return false;
    }

    if (startSampleInFile != nextSample)
        jumpTo (startSampleInFile);

    int done = 0;

    while (done < numSamples)
    {
        if (pendingFrames <= 0 && (ended || ! decodeNextFrame()))
            break;

        // A frame lost to damage leaves a gap of silence where it stood.
        if (nextSample > startSampleInFile + done)
        {
            const auto gap = (int) juce::jmin ((juce::int64) (numSamples - done), nextSample - (startSampleInFile + done));
            clearFrom (done, gap);
            done += gap;
            continue;
        }

        const int count = juce::jmin (pendingFrames, numSamples - done);

        for (int ch = 0; ch < numDestChannels; ++ch)
        {
            auto* out = dest[ch];

            if (out == nullptr)
                continue;

            out += startOffsetInDestBuffer + done;
            const float* in = pending + juce::jmin (ch, channels - 1);

            for (int i = 0; i < count; ++i)
                out[i] = in[(size_t) i * (size_t) channels];
        }

        pending += (size_t) count * (size_t) channels;
        pendingFrames -= count;
        nextSample += count;
        done += count;
    }

    if (done < numSamples)
    {
        clearFrom (done, numSamples - done);
        return false;
    }

    return true;
}
