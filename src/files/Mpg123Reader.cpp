#include "Mpg123Reader.h"

#include <mpg123.h>

#include <cstring>
#include <limits>
#include <numeric>

namespace
{
    /** Bytes a damaged stream is searched for the next frame header before
        the rest counts as no audio: a garbage file cannot be scanned for long. */
    constexpr long resyncLimitBytes = 65536;

    /** The most a layer III frame's main data reaches back into the frames
        before it (the bit reservoir), and the most of a frame that holds no
        main data (header, CRC and side information). */
    constexpr juce::int64 reservoirBytes = 511;
    constexpr juce::int64 frameOverheadBytes = 38;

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
    auto& stream = *static_cast<Mpg123Reader*> (handle)->input;
    const auto wanted = (int) juce::jmin (bytes, (size_t) std::numeric_limits<int>::max());
    return (long) juce::jmax (0, stream.read (buffer, wanted));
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
        const auto total = stream.getTotalLength();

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

    mpg123_frameinfo info {};

    if (mpg123_info (scanner.get(), &info) == MPG123_OK)
        restartsExact = info.version == MPG123_1_0 && info.layer == 3;

    if (frameSamples < 32)
        return false;

    // The ring turns by one slot every 32 samples a channel.
    ringPeriodFrames = 16 / std::gcd (16, frameSamples / 32);
    scanner.reset();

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
            ended = true;
            pending = nullptr;
            pendingFrames = 0;
            return false;
        }

        // The decoder counts frames from where it started.
        nextSample = (restartFrame + (juce::int64) frameNumber) * frameSamples;
        pending = reinterpret_cast<const float*> (audio);
        pendingFrames = (int) (bytes / (sizeof (float) * numChannels));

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
