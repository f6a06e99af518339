#include "Mpg123Reader.h"

#include "Mp3FrameScan.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

namespace
{
    /** The most a layer III frame's main data reaches back into the frames
        before it (the bit reservoir), and the most of a frame that holds no
        main data (header, CRC and side information). */
    constexpr juce::int64 reservoirBytes = 511;
    constexpr juce::int64 frameOverheadBytes = 38;

    /** The frames of a file whose scan goes on after the reader is open
        that open() waits for: some seconds of audio to play from the start
        (the scan runs thousands of times faster than playback). */
    constexpr juce::int64 framesBeforePlaying = 256;

    /** For a free-format stream, a frame's length without its header and
        padding byte, from the distance between the first two frames the
        scan found; 0 for any other stream. */
    long freeFormatFrameBytes (juce::InputStream& stream, const Mp3FrameScan& scan)
    {
        if (scan.framesKnown() < 2)
            return 0;

        const auto first = scan.frameOffset (0);
        juce::uint8 header[4] {};

        if (! stream.setPosition (first) || stream.read (header, 4) != 4 || header[0] != 0xFF || (header[2] >> 4) != 0)
            return 0;

        const auto padding = (header[2] >> 1) & 1;
        return (long) juce::jmax ((juce::int64) 0, scan.frameOffset (1) - first - padding - 4);
    }
}

std::unique_ptr<Mpg123Reader> Mpg123Reader::open (juce::InputStream* stream)
{
    if (stream == nullptr)
        return nullptr;

    std::unique_ptr<juce::InputStream> owned (stream);
    auto scan = Mp3FrameScan::scanNow (*owned);
    return open (owned.release(), std::move (scan), true);
}

std::unique_ptr<Mpg123Reader> Mpg123Reader::open (juce::InputStream* stream, std::shared_ptr<const Mp3FrameScan> scan,
                                                  bool wholeScan)
{
    if (stream == nullptr)
        return nullptr;

    std::unique_ptr<Mpg123Reader> reader (new Mpg123Reader (stream));

    if (scan == nullptr)
        return nullptr;

    scan->waitFor (wholeScan ? std::numeric_limits<juce::int64>::max() : framesBeforePlaying);
    return reader->openStream (std::move (scan)) ? std::move (reader) : nullptr;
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
    const auto left = juce::jmax ((juce::int64) 0, self.frames->audioEnd() - stream.getPosition());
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
        const auto total = juce::jmin (stream.getTotalLength(), self.frames->audioEnd());

        if (total < 0)
            return -1;

        target += total - self.viewStart;
    }

    if (target < 0 || ! stream.setPosition (self.viewStart + target))
        return -1;

    return (long) (stream.getPosition() - self.viewStart);
}

bool Mpg123Reader::openStream (std::shared_ptr<const Mp3FrameScan> scan)
{
    frames = std::move (scan);
    const auto known = frames->framesKnown();

    if ((frames->hasFinished() && frames->hasFailed()) || known <= 0 || frames->samplesPerFrame() < 32)
        return false;

    frameSamples = frames->samplesPerFrame();

    // The ring turns by one slot every 32 samples a channel.
    ringPeriodFrames = 16 / std::gcd (16, frameSamples / 32);

    // The decoder proper: it only ever starts at a frame (a tag before the
    // first one is never seen) and never seeks itself, so it keeps no index
    // and does not look for the stream's end.
    decoder = Mp3FrameScan::newLibraryHandle (MPG123_NO_PEEK_END | MPG123_SKIP_ID3V2, 0);

    if (decoder == nullptr || mpg123_replace_reader_handle (decoder, readCallback, seekCallback, nullptr) != MPG123_OK)
        return false;

    // The frames of a free-format stream give no length: the library would
    // look ahead for the next frame to learn it, which a decoder that never
    // seeks cannot do. It is told the length the scan found.
    if (const auto bytes = freeFormatFrameBytes (*input, *frames); bytes > 0)
        mpg123_param (decoder, MPG123_FREEFORMAT_SIZE, bytes, 0.0);

    sampleRate = (double) frames->sampleRate();
    numChannels = (unsigned int) frames->numChannels();
    bitsPerSample = 32;
    usesFloatingPointData = true;
    lengthInSamples = known * frameSamples;
    framesUsable = known;

    // Decodes the first frame here, so the decoder has made its buffers
    // before any read.
    return restartAt (0) && decodeNextFrame();
}

bool Mpg123Reader::restartsAreExact() const noexcept
{
    return frames->isMpeg1Layer3() && ! hasMetDamage();
}

bool Mpg123Reader::hasMetDamage() const noexcept
{
    return damageSeen.load (std::memory_order_relaxed) || frames->hasDamage();
}

bool Mpg123Reader::lengthIsFinal() const noexcept
{
    return frames->hasFinished();
}

juce::int64 Mpg123Reader::knownLength() const noexcept
{
    return frames->framesKnown() * frameSamples;
}

void Mpg123Reader::endHere() noexcept
{
    ended = true;
    framesWhenEnded = framesUsable;
}

bool Mpg123Reader::restartAt (juce::int64 frame) noexcept
{
    pending = nullptr;
    pendingFrames = 0;
    restartFrame = frame;
    lastFrame = frame - 1;
    lastHadSound = false;
    nextSample = frame * frameSamples;
    endHere();

    if (! juce::isPositiveAndBelow (frame, framesUsable))
        return false;

    mpg123_close (decoder);
    viewStart = frames->frameOffset (frame);

    if (! input->setPosition (viewStart) || mpg123_open_handle (decoder, this) != MPG123_OK)
        return false;

    ended = false;
    return true;
}

juce::int64 Mpg123Reader::restartFrameFor (juce::int64 frame, juce::int64 usable) const noexcept
{
    // The two frames before the target must come out whole: the last one's
    // overlap and the synthesis filter's memory carry into the target, and
    // the library keeps of the bytes before a frame only those the frame
    // before it held. Each frame's main data may start up to the reservoir's
    // size back; the first frame decoded has none, its bytes only serve the
    // frames after it.
    juce::int64 start = juce::jmin (frame - 2, usable - 1);
    juce::int64 bytes = 0;

    while (start > 0 && bytes < reservoirBytes)
    {
        --start;
        bytes += juce::jmax ((juce::int64) 0, frames->frameOffset (start + 1) - frames->frameOffset (start) - frameOverheadBytes);
    }

    // A fresh decoder's ring stands where the straight decode's stood at
    // the first frame: so it does again every ringPeriodFrames frames.
    return juce::jmax ((juce::int64) 0, start - 1) / ringPeriodFrames * ringPeriodFrames;
}

juce::Range<juce::int64> Mpg123Reader::bytesForRead (juce::int64 startSample, int numSamples) const noexcept
{
    // The frames after the last one a read needs that the library may still
    // look at (the next frame's header, a resync's few bytes), and slack.
    constexpr juce::int64 framesPeeked = 3;
    constexpr juce::int64 slackBytes = 4096;

    const auto known = frames->framesKnown();
    startSample = juce::jmax ((juce::int64) 0, startSample);

    if (numSamples <= 0 || known <= 0 || startSample / frameSamples >= known)
        return {};

    // As readSamples() decides it.
    const bool jumps = startSample != nextSample || (ended && known > framesWhenEnded);

    if (! jumps && ended)
        return {};

    const auto firstFrame = startSample / frameSamples;
    const auto lastNeeded = juce::jmin (known - 1, (startSample + numSamples - 1) / frameSamples);
    const auto audioEnd = frames->audioEnd();
    const auto from = jumps ? frames->frameOffset (restartFrameFor (firstFrame, known)) : input->getPosition();
    const auto to = lastNeeded + framesPeeked < known ? frames->frameOffset (lastNeeded + framesPeeked) + slackBytes : audioEnd;
    return { from, juce::jmax (from, juce::jmin (to, audioEnd)) };
}

void Mpg123Reader::jumpTo (juce::int64 sample) noexcept
{
    const auto frame = sample / frameSamples;

    if (! restartAt (restartFrameFor (frame, framesUsable)))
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

            if (result != MPG123_DONE && failed + 1 < framesUsable)
            {
                damageSeen.store (true, std::memory_order_relaxed);

                if (restartAt (failed + 1))
                    continue;
            }

            endHere();
            return false;
        }

        // The decoder counts frames from where it started. A frame found
        // elsewhere than the scan found it: the stream is damaged there.
        lastFrame = restartFrame + (juce::int64) frameNumber;
        nextSample = lastFrame * frameSamples;
        pending = reinterpret_cast<const float*> (audio);
        pendingFrames = (int) (bytes / (sizeof (float) * numChannels));

        if (juce::isPositiveAndBelow (lastFrame, framesUsable)
            && mpg123_framepos (decoder) + viewStart != frames->frameOffset (lastFrame))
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

    // Past the last frame known there is nothing to decode, nor to search
    // for (yet, while the scan goes on).
    framesUsable = frames->framesKnown();
    const auto known = framesUsable * frameSamples;

    if (startSampleInFile >= known)
    {
        clearFrom (0, numSamples);
        return false;
    }

    const int wanted = numSamples;
    numSamples = (int) juce::jmin ((juce::int64) numSamples, known - startSampleInFile);

    // A decoder that stopped where the frames known ended goes on once the
    // scan has found more.
    if (startSampleInFile != nextSample || (ended && framesUsable > framesWhenEnded))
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

    if (done < wanted)
    {
        clearFrom (done, wanted - done);
        return false;
    }

    return true;
}
