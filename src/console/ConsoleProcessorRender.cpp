#include "ConsoleProcessor.h"
#include "session/SafeFileWrite.h"
#include "files/AudioFileOpening.h"
#include "files/OutsideFile.h"
#include "files/PathBytes.h"
#include "session/SessionFile.h"

#include <array>
#include <cstring>
#include <chrono>
#include <thread>
#include <cmath>
#include "engine/ParameterIds.h"
#include "engine/RouteWord.h"

#include <sys/stat.h>

/*  The offline render: the live engine driven block after block on the
    calling thread (the render dialog's own thread) while the device gets
    silent blocks, its capture tap resampled, dithered and written into a
    file beside the target that replaces the target only when complete.

    Failure kinds of RENDER_FAILED (a): 1 nothing to render (no session
    length), 2 the file beside the target cannot be created, 3 no writer for
    the format, 4 the engine has no sample rate, the request is invalid or
    the file is one the session plays (or the session file),
    5 a write, the closing or the replacement of the target failed,
    6 a channel's file could not be read (its disk or share erred).
*/

namespace
{
    constexpr int noLengthFailure = 1;
    constexpr int streamFailure = 2;
    constexpr int writerFailure = 3;
    constexpr int refusedFailure = 4;
    constexpr int writeFailure = 5;
    constexpr int sourceFailure = 6;

    /** The finished file reads back as what was written: two channels at
        the rate, the whole length. */
    bool renderedFileReadsBack (const juce::File& file, double sampleRate, juce::int64 expectedSamples)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();

        const auto reader = openAudioFile (file, formats, CompressedCheck::skippedForOwnOutput).reader;

        return reader != nullptr && reader->numChannels == 2 && reader->lengthInSamples == expectedSamples
               && std::abs (reader->sampleRate - sampleRate) < 1.0;
    }

    /** Counts one renderToFile call for as long as it runs. */
    struct RenderUnderWay
    {
        explicit RenderUnderWay (std::atomic<int>& c) noexcept : count (c) { count.fetch_add (1); }
        ~RenderUnderWay() { count.fetch_sub (1); }
        std::atomic<int>& count;
    };

    double secondsSince (juce::int64 startTicks) noexcept
    {
        return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - startTicks);
    }

    /** "48000 Hz", "44100.5 Hz". */
    juce::String hertz (double rate)
    {
        return juce::String (rate, std::floor (rate) == rate ? 0 : 1) + " Hz";
    }

    /** Why a session of this length has nothing to render, or empty when it has. */
    juce::String nothingToRenderFor (double sessionLength)
    {
        if (sessionLength > 0.0 && std::isfinite (sessionLength))
            return {};

        return "There is nothing to render: no channel has an audio file that plays.";
    }

    /** The two paths name one file on disk, after every link on their way
        (a hard link included); where one names nothing yet, the two are the
        same place once the links of the folders on their way are followed. */
    bool sameFileOnDisk (const juce::File& a, const juce::File& b)
    {
        struct stat first {}, second {};

        if (::stat (a.getFullPathName().toRawUTF8(), &first) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &second) == 0)
            return first.st_dev == second.st_dev && first.st_ino == second.st_ino;

        return PathBytes::of (PathBytes::followingLinks (a).getFullPathName())
               == PathBytes::of (PathBytes::followingLinks (b).getFullPathName());
    }

    /** Why a render must not write the file at `destination` (its links
        followed): it is a file the session plays, or would play once found
        again, or the session file itself. Empty when it may. The render
        would replace the audio under the desk, which goes on playing what
        it read before, until the session is opened again. */
    juce::String sessionFileOverwriteReason (ConsoleProcessor& engine, const juce::File& destination)
    {
        const auto refusal = [&destination] (const juce::String& what)
        {
            return "It would overwrite \"" + PathBytes::readable (PathBytes::nameOf (destination)) + "\", " + what
                   + ". Choose another file for the render.";
        };

        for (int c = 0; c < 32; ++c)
        {
            auto& slot = engine.getChannelFileSlots()[c];
            juce::String path;

            if (slot.isLoaded())
            {
                const juce::ScopedLock sl (slot.lock);
                path = slot.path;
            }

            if (path.isNotEmpty() && juce::File::isAbsolutePath (path) && sameFileOnDisk (destination, juce::File (path)))
                return refusal ("the audio file channel " + juce::String (c + 1) + " plays");
        }

        // A file that is missing is looked for again when the session is
        // opened: at its stored place and wherever the search would find it.
        const auto sessionFolder = engine.getCurrentSessionFile() != juce::File()
                                       ? PathBytes::parentOf (engine.getCurrentSessionFile()) : juce::File();

        for (const auto& missing : engine.getMissingFileEntries())
        {
            if (missing.resolved)
                continue;

            for (const auto& place : placesSearchedFor (sessionFolder, { missing.storedPath, sessionFolder }))
                if (sameFileOnDisk (destination, place))
                    return refusal ("the audio file of channel " + juce::String (missing.channel + 1)
                                    + ", which the session looks for");
        }

        if (engine.getCurrentSessionFile() != juce::File() && sameFileOnDisk (destination, engine.getCurrentSessionFile()))
            return refusal ("the session file");

        return {};
    }

    /** Why a render cannot go to this target, or empty when it can. */
    juce::String invalidTargetReason (RenderTarget target, int index)
    {
        if (target == RenderTarget::MasterOut)
            return {};

        if (target == RenderTarget::DirectOut)
            return juce::isPositiveAndBelow (index, 32) ? juce::String() : "There is no channel " + juce::String (index + 1) + " to render.";

        if (target == RenderTarget::BusOut)
            return juce::isPositiveAndBelow (index, 8) ? juce::String() : "There is no bus " + juce::String (index + 1) + " to render.";

        return "There is no such output to render.";
    }

    /** A render's output side: each block's capture resampled to the file's
        rate (or copied where the rates match), gathered, and written,
        dithered for integer formats, in flushes of at least the flush size;
        at the end the file's last samples, up to its own rate's count. A
        write that fails is kept: the render stops on it. Sized here; no
        allocation afterwards. */
    class RenderOutput
    {
    public:
        RenderOutput (juce::AudioFormatWriter& writer, const SafeFileWrite& file, RenderStatistics& renderStatistics,
                      const RenderFormat& format, double engineRate, double outputRate, int block,
                      juce::int64 samplesInFile)
            : partFile (file),
              statistics (renderStatistics),
              resampling (std::abs (engineRate - outputRate) > 1.0),
              capacity (resampling ? (int) (block / (engineRate / outputRate)) + 32 : block),
              flushSize (juce::jmax (4096, capacity)),
              outputSamples (samplesInFile)
        {
            flush.outputBuffer.setSize (2, capacity + flushSize);
            flush.writer = &writer;

            if (resampling)
                resampler.prepare (engineRate / outputRate, block);

            const int bits = renderBitDepth (format);
            flush.ditherOn = bits < 32;
            flush.ditherAmplitude = flush.ditherOn ? 1.0f / (float) (1 << (bits - 1)) : 0.0f;
            flush.dither = RenderDitherGenerator (RenderDitherGenerator::renderSeed);
        }

        /** A block's capture into the output: resampled, gathered, written. */
        void take (const juce::AudioBuffer<float>& capture, int captured)
        {
            const auto captureStart = juce::Time::getHighResolutionTicks();
            const int room = (int) juce::jmin ((juce::int64) capacity, outputSamples - written);

            if (captured > 0 && room > 0)
            {
                const float* sides[2] = { capture.getReadPointer (0),
                                          capture.getReadPointer (juce::jmin (1, capture.getNumChannels() - 1)) };
                int produced = 0;

                if (resampling)
                {
                    produced = resampler.process (sides, captured, flush.outputBuffer, flush.pendingSamples, room);
                }
                else
                {
                    produced = juce::jmin (captured, room);

                    for (int ch = 0; ch < 2; ++ch)
                        juce::FloatVectorOperations::copy (flush.outputBuffer.getWritePointer (ch, flush.pendingSamples),
                                                           sides[ch], produced);
                }

                flush.pendingSamples += produced;
                written += produced;
            }

            statistics.resampleSeconds += secondsSince (captureStart);

            if (flush.pendingSamples >= flushSize)
                flushPending();
        }

        /** The file ends at its own rate's count of samples: the last few
            come out of the resampler with silence after the audio. Then
            everything pending is written. */
        void finish()
        {
            while (! writeFailed && written < outputSamples)
            {
                const int count = (int) juce::jmin (outputSamples - written, (juce::int64) (capacity + flushSize - flush.pendingSamples));

                if (resampling)
                {
                    resampler.finish (flush.outputBuffer, flush.pendingSamples, count);
                }
                else
                {
                    for (int ch = 0; ch < 2; ++ch)
                        flush.outputBuffer.clear (ch, flush.pendingSamples, count);
                }

                flush.pendingSamples += count;
                written += count;
                flushPending();
            }

            if (! writeFailed)
                flushPending();
        }

        bool failed() const noexcept                { return writeFailed; }
        juce::int64 samplesWritten() const noexcept { return written; }

    private:
        void flushPending()
        {
            const auto writeStart = juce::Time::getHighResolutionTicks();

            if (! flush.flush() || partFile.hasFailed())
                writeFailed = true;

            statistics.writeSeconds += secondsSince (writeStart);
        }

        const SafeFileWrite& partFile;
        RenderStatistics& statistics;
        const bool resampling;
        const int capacity, flushSize;
        const juce::int64 outputSamples;
        RenderFlushContext flush;
        RenderResampler resampler;
        juce::int64 written = 0;
        bool writeFailed = false;
    };
}

/** A render while it holds the engine: what it renders, for the words of a
    refusal, its steps past its checks, and the words and the event of each
    way it can end. On return the engine is given back, after everything
    the render made (its temporary file among them) has gone. */
struct ConsoleProcessor::RenderHeld
{
    RenderHeld (ConsoleProcessor& e, const juce::String& description, RenderTarget renderTarget, int index,
                juce::String* failure)
        : engine (e), target (renderTarget), requestedIndex (index), failureText (failure)
    {
        const std::lock_guard<std::mutex> info (engine.renderInfoLock);
        engine.renderDescription = description;
    }

    ~RenderHeld()
    {
        {
            const std::lock_guard<std::mutex> info (engine.renderInfoLock);
            engine.renderPartialFile = juce::File();
            engine.renderDescription = {};
        }

        engine.renderPhase.store (renderIdle);
    }

    /** What the blocks came to. */
    struct Played
    {
        juce::int64 done = 0;          // engine samples rendered
        bool cancelled = false;
        juce::String sourceFailed;     // a file whose read the system refused: why

        /** Every block of the session was rendered. */
        bool wholeMix() const noexcept { return ! cancelled && sourceFailed.isEmpty(); }
    };

    bool cancel (const juce::String& text) const
    {
        engine.lastRenderStatistics.failureText = text;
        engine.diagnosticsEvents.push (RENDER_CANCELLED, (int) target, requestedIndex, 0.0f);
        giveReason();
        return false;
    }

    bool fail (int kind, const juce::String& reason) const
    {
        engine.lastRenderStatistics.failureText = "The render failed. " + reason;
        engine.diagnosticsEvents.push (RENDER_FAILED, kind, 0, 0.0f);
        giveReason();
        return false;
    }

    /** The engine's blocks from the start of the session to its end, each
        captured into the output, until a cancel, a write that failed or a
        file whose read the system refused (that file plays silence from
        there: the file written would not be the mix, so the render stops at
        once). A pipelined render's blocks come out a little later, from
        inside the blocks after them (the master, or the tap of the bus or
        channel), and its last ones as the pipeline finishes. The whole mix
        then gets the file's last samples. */
    Played play (RenderOutput& renderOutput, bool pipelined, double rate, int block, double length,
                 juce::int64 engineSamples, const juce::String* routeIds,
                 const std::function<bool (double, double)>& progress) const
    {
        auto& statistics = engine.lastRenderStatistics;
        juce::AudioBuffer<float> blockBuffer (2, block);
        Played played;

        const auto takeCapture = [&renderOutput] (const juce::AudioBuffer<float>& capture, int captured)
        {
            renderOutput.take (capture, captured);
        };

        if (pipelined)
        {
            engine.startRenderPipeline ([] (const void* context, const juce::AudioBuffer<float>& blockOutput, int numSamples)
                                        {
                                            (*static_cast<decltype (takeCapture)*> (context)) (blockOutput, numSamples);
                                        },
                                        &takeCapture);
        }

        while (played.done < engineSamples && ! played.cancelled && ! renderOutput.failed() && played.sourceFailed.isEmpty())
        {
            const int n = (int) juce::jmin (engineSamples - played.done, (juce::int64) block);
            const double seconds = (double) played.done / rate;
            const auto engineStart = juce::Time::getHighResolutionTicks();
            engine.renderBlock (blockBuffer, seconds, n, routeIds);
            statistics.engineSeconds += secondsSince (engineStart);

            if (played.sourceFailed = engine.fileReadFailureAt (seconds); played.sourceFailed.isNotEmpty())
                break;

            if (engine.renderPipeline == nullptr)
                takeCapture (engine.renderCaptureBuffer, juce::jmin (engine.renderCaptureBuffer.getNumSamples(), n));

            advanceTransport (engine.transport, n);
            played.done += n;

            if ((progress && ! progress ((double) played.done / rate, length)) || engine.rendersEnded.load()
                || engine.renderPhase.load() == renderAbandoned)
                played.cancelled = true;
        }

        if (engine.renderPipeline != nullptr)
            engine.finishRenderPipeline (played.wholeMix() && ! renderOutput.failed());

        if (played.wholeMix())
            renderOutput.finish();

        return played;
    }

    /** The file written, closed and read back whole, replaces the target.
        A render given up meanwhile never puts its file in place; one that
        has begun to is no longer given up. */
    bool putInPlace (SafeFileWrite& partFile, double outputRate, juce::int64 outputSamples) const
    {
        if (! renderedFileReadsBack (partFile.getTemporaryFile(), outputRate, outputSamples))
            return false;

        if (int running = renderRunning; engine.renderPhase.compare_exchange_strong (running, renderCommitting))
            return partFile.commit();

        return false;
    }

    /** The render's outcome: its event, and the reason when it did not
        complete. */
    bool conclude (const Played& played, bool complete, bool writeFailed, const SafeFileWrite& partFile, int index) const
    {
        if (played.cancelled)
            return cancel ("The render was cancelled.");

        if (played.sourceFailed.isNotEmpty())
            return fail (sourceFailure, played.sourceFailed);

        if (! complete)
            return fail (writeFailure, partFile.getErrorText().isNotEmpty() ? partFile.getErrorText()
                                       : writeFailed ? juce::String ("The file could not be written: the disk may be full.")
                                                     : juce::String ("The file written did not read back whole."));

        engine.diagnosticsEvents.push (RENDER_FINISHED, (int) target, index, 0.0f);
        return true;
    }

private:
    void giveReason() const
    {
        if (failureText != nullptr)
            *failureText = engine.lastRenderStatistics.failureText;
    }

    ConsoleProcessor& engine;
    const RenderTarget target;
    const int requestedIndex;          // as asked: a cancel logs it
    juce::String* const failureText;
};

juce::String ConsoleProcessor::renderWaitReason (juce::uint32 minWaitMs) const
{
    if (renderPhase.load() == renderIdle)
        return {};

    const auto read = OutsideFile::longestReadUnderWay (minWaitMs);

    if (! read)
        return {};

    const juce::File file (read->path);
    return "Waiting for \"" + file.getFileName() + "\" in " + file.getParentDirectory().getFullPathName()
           + ": its disk has not answered for " + juce::String ((int) (read->waitedMs / 1000)) + " s.";
}

juce::String ConsoleProcessor::renderUnderWayReason() const
{
    const int phase = renderPhase.load();

    if (phase == renderIdle)
        return {};

    juce::String description;

    {
        const std::lock_guard<std::mutex> info (renderInfoLock);
        description = renderDescription;
    }

    auto reason = juce::String ("The render did not start. ")
                  + (phase == renderAbandoned ? "A cancelled render is still ending" : "Another render is under way")
                  + (description.isNotEmpty() ? ": " + description + "." : juce::String ("."));

    // A render given up has been waiting since its cancel at least.
    if (const auto waiting = renderWaitReason (phase == renderAbandoned ? 250 : 1000); waiting.isNotEmpty())
        reason << " " << waiting;

    return reason + " Start it again once that one has ended.";
}

bool ConsoleProcessor::abandonRender()
{
    if (int running = renderRunning; ! renderPhase.compare_exchange_strong (running, renderAbandoned))
        return false;

    // The render's thread may be inside a read that does not come back for
    // a long time: its file goes now (its writer writes on into the
    // unlinked file), and the render deletes nothing of anyone else's when
    // it ends, since no other render starts before it has.
    juce::File partial;

    {
        const std::lock_guard<std::mutex> info (renderInfoLock);
        partial = renderPartialFile;
    }

    if (partial != juce::File())
        partial.deleteFile();

    return true;
}

juce::String ConsoleProcessor::nothingToRenderReason() const
{
    return nothingToRenderFor (transport.sessionLength.load());
}

//==============================================================================
bool ConsoleProcessor::renderMasterOut (const RenderFormat& format, const juce::File& output, double outputRate,
                                        std::function<bool (double, double)> progress)
{
    return renderToFile (RenderTarget::MasterOut, 0, format, output, outputRate, std::move (progress));
}

bool ConsoleProcessor::renderBusOut (int bus, const RenderFormat& format, const juce::File& output, double outputRate,
                                     std::function<bool (double, double)> progress)
{
    return renderToFile (RenderTarget::BusOut, bus, format, output, outputRate, std::move (progress));
}

bool ConsoleProcessor::renderDirectOut (int channel, const RenderFormat& format, const juce::File& output,
                                        double outputRate, std::function<bool (double, double)> progress)
{
    return renderToFile (RenderTarget::DirectOut, channel, format, output, outputRate, std::move (progress));
}

void ConsoleProcessor::applyRoutingAutomationAt (double seconds, const juce::String* routeIds)
{
    const auto routeAt = [this, seconds] (const juce::String& id)
    {
        float value = 0.0f;
        return automationManager.playbackValueAt (id, seconds, value) ? routeWordFromAutomation (value) : -1;
    };

    for (int c = 0; c < 32; ++c)
        channelSection.setRouteOverride (c, routeAt (routeIds[c]));

    for (int b = 0; b < 8; ++b)
        busSection.setRouteOverride (b, routeAt (routeIds[32 + b]));
}

void ConsoleProcessor::bringToRest (BlockKind kind)
{
    // The stage states as Reset Engine clears them (fader ramps at their
    // targets), then what that and the preparation leave gliding on purpose
    // for live play: the preamps start without drive at their trim, and the
    // tape's wow and flutter from the start of their cycles.
    const auto settle = [this]
    {
        clearStageStates();
        tapeDeck.wowPhase = 0.0;
        tapeDeck.flutterPhase = 0.0;
        prepareToPlay (sampleRate, blockSize);

        channelSection.restPreamps();
    };

    settle();

    // A desk that has never played has no targets from its parameters yet
    // (its EQ glides would start from nothing): one quiet block with the
    // transport stopped gives every stage its targets, silent buses
    // included, and the second settling puts it at rest on them.
    const bool wasPlaying = transport.playing.load();
    transport.playing.store (false);
    juce::AudioBuffer<float> quiet (2, juce::jmax (1, blockSize));
    quiet.clear();
    primingStages = true;
    runBlock (quiet, kind);
    primingStages = false;
    transport.playing.store (wasPlaying);

    settle();
}

void ConsoleProcessor::endRenders() noexcept
{
    rendersEnded.store (true);

    // A render looks at the flag after every block and cleans up after
    // itself (the engine prepared again, its temporary file deleted).
    while (rendersUnderWay.load() > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

//==============================================================================
bool ConsoleProcessor::renderToFile (RenderTarget target, int index, const RenderFormat& format,
                                     const juce::File& output, double outputRate,
                                     std::function<bool (double secondsDone, double totalSeconds)> progress,
                                     juce::String* failureText)
{
    // Counted before the end of renders is looked at: endRenders() raises
    // its flag before it reads the count, so either this render sees the
    // flag or endRenders() waits for it.
    const RenderUnderWay underWay (rendersUnderWay);

    // One render holds the engine at a time. Another is refused before it
    // touches anything the running one owns (its pipeline, capture,
    // statistics and held desk), which is left to go on undisturbed.
    if (int idle = renderIdle; ! renderPhase.compare_exchange_strong (idle, renderRunning))
    {
        const auto running = renderUnderWayReason();
        diagnosticsEvents.push (RENDER_FAILED, refusedFailure, 0, 0.0f);

        if (failureText != nullptr)
            *failureText = running.isNotEmpty() ? running : juce::String ("The render did not start: another render was under way.");
        return false;
    }

    const RenderHeld render (*this, renderTargetLabel (target, target == RenderTarget::MasterOut ? 0 : index)
                                        + " into \"" + output.getFileName() + "\"",
                             target, index, failureText);
    const auto startTicks = juce::Time::getHighResolutionTicks();
    lastRenderStatistics = {};

    if (rendersEnded.load())
        return render.cancel ("The render was cancelled: the console is closing.");

    // The files' whole lengths: a render plays every frame of them.
    if (waitForFileScans())
        updateSessionLength();
    const double length = transport.sessionLength.load();

    if (const auto nothing = nothingToRenderFor (length); nothing.isNotEmpty())
        return render.fail (noLengthFailure, nothing);

    if (const auto refusal = renderRequestRefusal (target, index, outputRate); refusal.isNotEmpty())
        return render.fail (refusedFailure, refusal);

    const double rate = sampleRate;
    const int block = blockSize;

    if (target == RenderTarget::MasterOut)
        index = 0;

    // The render goes into a file beside the target; the target is only
    // replaced by a complete file. The file's own checks (no name, a
    // folder, a folder that does not exist, read-only) say why not.
    SafeFileWrite partFile (output);

    if (! partFile.isOpen())
        return render.fail (streamFailure, partFile.getErrorText());

    if (const auto overwrite = sessionFileOverwriteReason (*this, partFile.getDestinationFile()); overwrite.isNotEmpty())
        return render.fail (refusedFailure, overwrite);

    // From here a render given up deletes this file at once (abandonRender).
    {
        const std::lock_guard<std::mutex> info (renderInfoLock);
        renderPartialFile = partFile.getTemporaryFile();
    }

    if (renderPhase.load() == renderAbandoned)
        return render.cancel ("The render was cancelled.");

    auto stream = partFile.createStreamForOwner();
    auto writer = createRenderWriter (format, stream.get(), outputRate);

    if (writer == nullptr)
        return render.fail (writerFailure, "This format cannot be written at " + hertz (outputRate) + ".");

    stream.release();   // the writer's from here on

    const bool pipelined = holdEngineForRender (rate, block);

    const auto engineSamples = (juce::int64) (rate * length);
    const auto outputSamples = (juce::int64) (outputRate * length);
    RenderOutput renderOutput (*writer, partFile, lastRenderStatistics, format, rate, outputRate, block, outputSamples);

    const auto routeIds = ParameterIds::routes();

    startRenderAtRest (target, index, rate, routeIds.data());

    auto played = render.play (renderOutput, pipelined, rate, block, length, engineSamples, routeIds.data(), progress);

    releaseEngineAfterRender();

    // Closing the writer completes the file (the header, the last frames);
    // every write of it is checked through the stream.
    const auto closeStart = juce::Time::getHighResolutionTicks();
    writer.reset();

    const bool writeFailed = renderOutput.failed();
    const bool complete = played.wholeMix() && ! writeFailed && ! partFile.hasFailed()
                          && render.putInPlace (partFile, outputRate, outputSamples);

    if (renderPhase.load() == renderAbandoned)
        played.cancelled = true;

    auto& statistics = lastRenderStatistics;
    statistics.writeSeconds += secondsSince (closeStart);
    statistics.totalSeconds = secondsSince (startTicks);
    statistics.renderedSeconds = (double) played.done / rate;
    statistics.outputSamples = renderOutput.samplesWritten();

    return render.conclude (played, complete, writeFailed, partFile, index);
}

juce::String ConsoleProcessor::fileReadFailureAt (double seconds) const
{
    for (size_t c = 0; c < std::size (channelFileSlots); ++c)
    {
        const auto& slot = channelFileSlots[c];

        if (! slot.isLoaded() || ! slot.readerFailed())
            continue;

        return "The file \"" + slot.fileName + "\" on Ch " + juce::String ((int) c + 1) + " could not be read at "
               + juce::String (seconds, 2) + " s: " + juce::String (std::strerror (slot.lastReadError()))
               + ". Nothing was written.";
    }

    return {};
}

juce::String ConsoleProcessor::renderRequestRefusal (RenderTarget target, int index, double outputRate) const
{
    // Without a preparation the engine has no rate to render at and no
    // buffers to render into.
    const bool engineReady = sampleRate > 0.0 && std::isfinite (sampleRate) && blockSize > 0 && buffersHold (blockSize);

    if (! engineReady)
        return "The console is not prepared to play: it has no sample rate or block size.";

    if (const auto invalid = invalidTargetReason (target, index); invalid.isNotEmpty())
        return invalid;

    if (! (outputRate > 0.0) || ! std::isfinite (outputRate))
        return "A file cannot be written at " + hertz (outputRate) + ".";

    return {};
}

bool ConsoleProcessor::holdEngineForRender (double rate, int block)
{
    // Hold: from here every device block is silent, and the fence waits for
    // a device block still under way to leave the engine.
    preRenderSampleRate = rate;
    preRenderBlockSize = block;
    renderActive.store (true);
    waitForBlocksToLeave();

    // What the editor's timer does for the engine between live blocks, this
    // thread does at each block's own time: the queued parameter values are
    // applied inside the block that decided them.
    parameterQueue.claimConsumer();
    keepDeskForRender();

    // Every block from here runs offline: hosted plug-ins may take their
    // offline quality.
    setNonRealtime (true);

    // The block's stages spread over helper threads, started for this render.
    // From three threads on, a render pipelines its blocks: two threads take
    // the buses and the tail of the blocks before while the rest run the
    // channels, whichever output is rendered. A desk whose blocks would not
    // overlap (the tape on the channels) keeps every thread for the stages
    // of one block.
    const int threads = renderThreads > 0 ? juce::jmin (renderThreads, RenderWorkers::maxThreads)
                                          : RenderWorkers::threadsForMachine();
    const bool pipelined = threads >= 3 && requestedRoutingMode != tapeRoutingChannels;
    const int channelThreads = pipelined ? threads - 2 : threads;

    if (channelThreads > 1)
    {
        renderWorkers = std::make_unique<RenderWorkers> (channelThreads);
        renderWorkers->trackHelperCpu (&lastRenderStatistics.helperCpuSeconds);
    }

    lastRenderStatistics.threads = threads;
    return pipelined;
}

void ConsoleProcessor::startRenderAtRest (RenderTarget target, int index, double rate, const juce::String* routeIds)
{
    // Every render starts from the desk at rest at the session's start,
    // whatever played or was recalled before: the routes, the sections and
    // automation at 0 s are on the parameters and every glide has arrived.
    // So the same session always renders the same file.
    transport.looping.store (false);
    transport.playing.store (false);
    transport.position.store (0.0);
    transport.sampleRate.store (rate);
    applyRoutingAutomationAt (0.0, routeIds);
    prepareSectionDesksForRender();
    restartSectionRecall();
    bringToRest (BlockKind::render);

    renderCaptureActive = true;
    renderTarget = (int) target;
    renderIndex = index;
    startTransport (transport);
}

void ConsoleProcessor::renderBlock (juce::AudioBuffer<float>& blockBuffer, double seconds,
                                    int numSamples, const juce::String* routeIds)
{
    blockBuffer.setSize (2, numSamples, false, false, true);
    blockBuffer.clear();

    // What the editor applies from the play position while playing live
    // is applied here from the render's own time.
    applyRoutingAutomationAt (seconds, routeIds);

    if (onRenderBlock)
        onRenderBlock (seconds);

    // A target the block skips leaves silence, never the last block.
    renderCaptureBuffer.setSize (2, numSamples, false, false, true);
    renderCaptureBuffer.clear();

    runBlock (blockBuffer, BlockKind::render);
}

void ConsoleProcessor::finishRenderPipeline (bool drain)
{
    // The blocks still in the pipeline finish.
    if (drain)
    {
        const auto engineStart = juce::Time::getHighResolutionTicks();
        drainRenderPipeline();
        lastRenderStatistics.engineSeconds += secondsSince (engineStart);
    }

    endRenderPipeline();
}

void ConsoleProcessor::releaseEngineAfterRender()
{
    // The desk and its parameters as the render found them, the engine back
    // at its own rate, then the transport and the recall's memory as they
    // were: all still held, so the next live block goes on from there.
    transport.playing.store (false);
    restoreDeskAfterRender();
    putParametersBackAfterRender();
    handPutBackValuesToPlugIns();
    renderWorkers.reset();
    renderCaptureActive = false;
    renderTarget = 2;
    renderIndex = 0;
    setNonRealtime (false);

    if (preRenderSampleRate > 0.0)
        prepareToPlay (preRenderSampleRate, preRenderBlockSize);

    putTransportBackAfterRender();
    parameterQueue.releaseConsumer();
    renderActive.store (false);
}
