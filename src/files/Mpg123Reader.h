#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <limits>
#include <memory>
#include <vector>

struct mpg123_handle_struct;
class Mp3FrameScan;

/** An MP3 reader on libmpg123: 32-bit float samples at the stream's own
    rate, read from an already opened stream (the library never opens a
    path itself).

    Samples are placed as JUCE's MP3 reader places an MPEG-1 stream, so
    that sessions made with it stay aligned: every frame gives all its
    samples (the encoder's delay and padding stay in), a VBR/Info tag frame
    gives none, and the length is the frame count times the samples a frame.

    Where every frame starts comes from the stream's frame scan
    (Mp3FrameScan), which may still be going on while the reader plays:
    the reader decodes the frames it knows so far, and a read past them is
    silent (and returns false) until the scan has found them. The stream
    ends with the last frame of a chain (see Mp3FrameScan): random bytes
    after it that happen to look like frames are no audio, and the decoder
    never sees them. The decoder always starts fresh at a frame
    start, as if the stream began there: at the first frame for the straight
    decode, and after a jump at a frame some way before the asked one, far
    enough back for the bit reservoir of the frames that follow, and chosen
    so that the synthesis filter's ring (16 slots, turned by every 32 output
    samples) stands where the straight decode has it. The frames before the
    asked sample are decoded and dropped. So every sample after a jump equals
    the stream decoded straight through from its start, bit for bit, in every
    layout, unless a frame before it could not be decoded (a damaged frame
    skipped without synthesis leaves the straight decode's ring a step
    behind; the samples stay in place, their last bits may differ).

    Reading allocates nothing: real-time safe once opened. A damaged frame
    is skipped (the library searches a bounded number of bytes for the next
    header); a frame the decoder cannot get past at all is left silent and
    the decoder starts again at the next frame, so damage is searched once,
    never again on every read. A read past the last frame gives silence
    and returns false. Damage met anywhere (frames lost from the chain, a
    frame found elsewhere, a frame dropped without synthesis) makes
    restartsAreExact() false from then on.
*/
class Mpg123Reader : public juce::AudioFormatReader
{
public:
    /** A reader of the stream, or nullptr when it holds no MPEG audio the
        library can decode. Takes the stream over either way. Reads the
        whole stream's headers first, on the calling thread. */
    static std::unique_ptr<Mpg123Reader> open (juce::InputStream* stream);

    /** A reader of the stream whose frames `scan` finds (a scan of the same
        bytes, see Mp3FrameScan::forFile). Waits for the whole scan when
        wholeScan is set; otherwise only for the first frames (a few
        milliseconds whatever the length), and the length then grows as the
        scan goes on: lengthInSamples is the length known at opening,
        knownLength() the one known now. Takes the stream over either way. */
    static std::unique_ptr<Mpg123Reader> open (juce::InputStream* stream, std::shared_ptr<const Mp3FrameScan> scan,
                                               bool wholeScan);

    ~Mpg123Reader() override;

    bool readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

    /** The samples of the frames the scan has found so far: the whole
        length once it has ended. Any thread, lock-free. */
    juce::int64 knownLength() const noexcept;

    /** The scan has ended: knownLength() is the stream's whole length. Any thread. */
    bool lengthIsFinal() const noexcept;

    /** The scan the reader takes its frames from. */
    const std::shared_ptr<const Mp3FrameScan>& frameScan() const noexcept { return frames; }

    /** Samples per frame of the stream: 1152, 576 (MPEG-2 and 2.5 layer III) or 384 (layer I). */
    int samplesPerFrame() const noexcept { return frameSamples; }

    /** Whether every sample after a jump equals the straight decode bit for
        bit: MPEG-1 layer III in which no damage has been met. An MPEG-2 or 2.5
        stream is only in place after a jump: the library keeps a phase
        there that a restart cannot always reproduce, so its last bits
        depend on where the decoder last started. Other layers are not
        known to be exact. */
    bool restartsAreExact() const noexcept;

    /** The bytes of the stream a read of `numSamples` samples from
        `startSample` may ask for, from where the decoder stands or, for a
        jump, restarts, to some frames past the last one the read needs: a
        read that finds them all in its stream never comes up short. Empty
        when the read decodes nothing. */
    juce::Range<juce::int64> bytesForRead (juce::int64 startSample, int numSamples) const noexcept;

    /** The next read starts the decoder afresh, as after a jump (its stream
        came up short, so it stands nowhere it can go on from). */
    void startAfreshAtNextRead() noexcept { nextSample = -1; }

    /** Whether this reader has met damage in the stream: frames lost from
        the chain (found by the scan, which may still be going on), or a frame its decoder
        could not decode or found elsewhere than where the chain has it.
        Any thread (the reader's own thread writes it). */
    bool hasMetDamage() const noexcept;

private:
    explicit Mpg123Reader (juce::InputStream* stream);

    bool openStream (std::shared_ptr<const Mp3FrameScan> scan);

    /** The decoder gives nothing more (at the end, or where the frames
        known ended). */
    void endHere() noexcept;

    /** Points the decoder, fresh, at the start of frame `frame`. */
    bool restartAt (juce::int64 frame) noexcept;

    /** Makes the decoder give `sample` next. */
    void jumpTo (juce::int64 sample) noexcept;

    /** Decodes the next frame into `pending`; false at the end of the stream. */
    bool decodeNextFrame() noexcept;

    /** The frame the decoder restarts at so that `frame` and all after it
        come out as in the straight decode, with `usable` frames known. */
    juce::int64 restartFrameFor (juce::int64 frame, juce::int64 usable) const noexcept;

    static long readCallback (void* handle, void* buffer, size_t bytes);
    static long seekCallback (void* handle, long offset, int whence);

    mpg123_handle_struct* decoder = nullptr;
    int frameSamples = 1152;
    int ringPeriodFrames = 4;                // frames after which the synthesis ring stands where it started

    std::shared_ptr<const Mp3FrameScan> frames;   // where each frame starts, shared by the file's readers
    juce::int64 framesUsable = 0;            // the frames known at the start of the current read
    juce::int64 framesWhenEnded = 0;         // those known when the decoder last ended
    juce::int64 viewStart = 0;               // the stream byte the decoder sees as its position 0

    juce::int64 restartFrame = 0;            // the frame the decoder started at
    juce::int64 lastFrame = -1;              // the frame the decoder gave last
    bool lastHadSound = false;               // that frame held a sample other than 0
    const float* pending = nullptr;          // interleaved samples of the last decoded frame, owned by the library
    int pendingFrames = 0;                   // sample frames left in `pending`
    juce::int64 nextSample = 0;              // the sample `pending` (or the next frame) gives first
    bool ended = false;
    std::atomic<bool> damageSeen { false };
};
