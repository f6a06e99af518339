#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

/** Where JUCE's MP3 reader can be asked to start so that what it gives
    from there equals the file decoded straight through from its start.

    After a jump the reader resumes at a frame whose index is a multiple of
    four, with its decoder state cleared, and counts its samples from there
    as if every frame gave 1152: a VBR tag frame, or a frame whose main data
    begins in a frame it never read (the bit reservoir), gives none, so its
    samples can sit a frame or two off the straight decode's, and the first
    frames it gives lack their predecessors' overlap. A frame it cannot
    decode also leaves its synthesis filter (a ring of sixteen slots that
    an MPEG-1 frame turns by four) out of step with the straight decode's
    for good: the same sums added in another order, equal but for the
    last bit, unless a multiple of four frames was lost. Where they land, and
    whether they then match bit for bit, is measured here once for every
    resume point, off the audio thread; entryFor() only looks up.
*/
class Mp3SeekPoints
{
public:
    static constexpr int samplesPerFrame = 1152;

    /** Makes another reader of the same stream, one that may jump
        anywhere (it has found all its frames), or nullptr. Called on a
        thread of measure()'s own. */
    using ReaderMaker = std::function<std::unique_ptr<juce::AudioFormatReader>()>;

    /** Asked between steps of a measurement (from both of its threads):
        true ends it early, with no resume points. */
    using StopAsker = std::function<bool()>;

    /** Decodes the whole stream through `reader` from its start (a reader
        that has not jumped yet, and need not have found its frames: it
        has found them all on return, so that its later jumps decode only
        the frames they need), resumes a reader at every fourth frame and
        finds where its samples fall in the straight decode. Resuming at
        every point takes a quarter longer than the straight decode; given
        makeReader, a second reader on a second thread resumes at half the
        points beside the straight decode. Without, `reader` resumes at
        all, and the whole takes as long as decoding the stream about
        twice. Given shouldStop, it ends within a few frames' decoding
        once that says so, and then has no resume points. */
    static Mp3SeekPoints measure (juce::AudioFormatReader& reader, const ReaderMaker& makeReader = {},
                                  const StopAsker& shouldStop = {});

    /** Resume points were measured: entryFor() can place the reader. */
    bool usable() const noexcept { return ! framesAhead.empty(); }

    struct Entry
    {
        juce::int64 readerStart = 0;   // the reader's sample position to ask for
        juce::int64 fileStart = 0;     // the sample of the file it gives there
    };

    /** Where to start the reader for the file's sample `sample`: fileStart
        at or before it, the reader readerStart - fileStart samples away from
        the file from then on. A point that gives the straight decode's bits
        is taken when one lies at most a few frames earlier; otherwise the
        nearest, whose samples are in place. From the start a reader decodes
        as a fresh one. Real-time safe. */
    Entry entryFor (juce::int64 sample) const noexcept;

private:
    /** Per resume point (frame 4 m): how many frames after the straight
        decode's the reader's samples lie once it resumes there. */
    std::vector<std::int8_t> framesAhead;

    /** Per resume point: the nearest at or before it whose samples match
        the straight decode bit for bit; -1 when none does. */
    std::vector<std::int32_t> exactAtOrBefore;
};
