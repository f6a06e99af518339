/*
 * Turns the loaded channel files into one composite waveform and fits it to the screen.
 * collectSources copies what the slots say on the message thread. build reads every file in chunks
 * and adds each file's per-point extremes into shared sums, scaling them down when several files
 * contribute. resample reduces or interpolates those points to one value per pixel column.
 * ArrangementOverviewBuilder runs build on its own thread through a shared Work block. A request
 * bumps `generation` and raises `stale`; the worker clears `stale` when it takes the job. A result
 * is posted only if `stale` stayed down, and it is delivered only if `generation` still matches.
 */
#include "ArrangementOverview.h"

#include "files/AudioFileOpening.h"
#include "console/ConsoleSurface.h"
#include "platform/Platform.h"

#include <cmath>

namespace ArrangementOverview
{
    int pointCount (juce::int64 longestLength) noexcept
    {
        // For example, 3 minutes at 48 kHz is 8,640,000 samples, which gives 33,750 points. A
        // 100,000-sample file gives 390, which is raised to 3000. With nothing loaded the longest
        // length is 0, which also gives 3000 points, all left at zero.
        const auto perSlice = longestLength / samplesPerPoint;

        if (perSlice < minimumPoints)
            return minimumPoints;

        return (int) std::min<juce::int64> (perSlice, maximumPoints);
    }

    OverviewSources collectSources (const ConsoleSurface& engine)
    {
        OverviewSources sources;

        for (size_t c = 0; c < sources.size(); ++c)
        {
            const auto slot = engine.channelFile ((int) c);
            auto& source = sources[c];
            // An unloaded slot keeps the default path, length and sourceChannel, and build skips
            // it.
            source.loaded = slot.loaded;

            if (source.loaded)
            {
                source.path = slot.path;
                source.lengthInSamples = slot.lengthInSamples;
                source.sourceChannel = slot.sourceChannel;
            }
        }

        return sources;
    }

    namespace
    {
        bool stopped (const std::atomic<bool>* cancelled) noexcept
        {
            return cancelled != nullptr && cancelled->load (std::memory_order_relaxed);
        }

        /** The right half of a stereo file whose left half plays on the channel before. */
        bool isSecondHalfOfPair (const OverviewSources& sources, size_t c)
        {
            // The pair is recognised by sourceChannel alone: a right half whose neighbour below is
            // a loaded left half.
            return c > 0 && sources[c].sourceChannel == 1
                && sources[c - 1].loaded && sources[c - 1].sourceChannel == 0;
        }

        /** Adds one file's per-point extremes into the sums. False when the
            file added nothing (no reader, no samples) or the build was cancelled. */
        bool addFile (const OverviewSource& source, juce::AudioFormatManager& formats,
                      std::vector<float>& sumMin, std::vector<float>& sumMax,
                      juce::AudioBuffer<float>& chunk, const std::atomic<bool>* cancelled)
        {
            // Through the same checks as playback: the file is the user's and
            // may be anything by now.
            auto reader = openAudioFile (juce::File (source.path), formats).reader;

            if (reader == nullptr || reader->numChannels <= 0)
                return false;

            // A damaged file plays only its readable part: the slot's length, not the header's claim.
            auto length = reader->lengthInSamples;

            // A slot length of 0 or less leaves the reader's own length.
            if (source.lengthInSamples > 0)
                length = std::min (length, source.lengthInSamples);

            if (length <= 0)
                return false;

            // At most 64 channels are scanned. The chunk buffer is shared across files, so it is
            // resized with reallocation avoided.
            const int channels = (int) std::min<unsigned int> (reader->numChannels, 64);
            chunk.setSize (channels, readChunk, false, false, true);

            const auto points = (int) sumMin.size();
            // Each file is spread over all points whatever its length. For example, 10,000 samples
            // over 3000 points gives 3.33 samples per point: point 0 covers samples 0..2 and point
            // 1 covers 3..5.
            const double perPoint = (double) length / (double) points;
            juce::int64 chunkStart = 0;
            int chunkLength = 0;

            for (int k = 0; k < points; ++k)
            {
                const auto from = juce::jlimit<juce::int64> (0, length - 1, (juce::int64) std::floor (k * perPoint));
                const auto to = std::min (length, (juce::int64) std::floor ((k + 1) * perPoint));
                // Starting both extremes at 0 keeps min at or below 0 and max at or above 0, as
                // OverviewData promises.
                float low = 0.0f, high = 0.0f;

                for (auto position = from; position < to;)
                {
                    // A new chunk is read only when the point's next sample lies outside the one
                    // held. Cancellation is checked only here, so a long single read is not
                    // interrupted.
                    if (position < chunkStart || position >= chunkStart + chunkLength)
                    {
                        if (stopped (cancelled))
                            return false;

                        chunkStart = position;
                        chunkLength = (int) std::min<juce::int64> (readChunk, length - position);
                        reader->read (&chunk, 0, chunkLength, chunkStart, true, true);
                    }

                    // A point that straddles two chunks is finished in several passes of this
                    // loop, each over the samples the current chunk holds.
                    const auto count = (int) (std::min (to, chunkStart + chunkLength) - position);
                    const auto offset = (int) (position - chunkStart);

                    for (int ch = 0; ch < channels; ++ch)
                    {
                        // The extremes are taken over every channel, so a stereo file contributes
                        // the wider of its two sides.
                        const auto range = juce::FloatVectorOperations::findMinAndMax (chunk.getReadPointer (ch, offset), count);
                        low = std::min (low, range.getStart());
                        high = std::max (high, range.getEnd());
                    }

                    position += count;
                }

                sumMin[(size_t) k] += low;
                sumMax[(size_t) k] += high;
            }

            return true;
        }
    }

    OverviewData build (const OverviewSources& sources, juce::AudioFormatManager& formats,
                        const std::atomic<bool>* cancelled)
    {
        juce::int64 longest = 0;

        for (const auto& source : sources)
            if (source.loaded)
                longest = std::max (longest, source.lengthInSamples);

        // Every file's extremes go into the same point positions, so the sums line up across files
        // whatever their lengths.
        const auto points = (size_t) pointCount (longest);
        OverviewData result;
        result.min.assign (points, 0.0f);
        result.max.assign (points, 0.0f);

        juce::AudioBuffer<float> chunk;
        int contributing = 0;

        for (size_t c = 0; c < sources.size(); ++c)
        {
            // Each cancelled path returns an empty OverviewData, not the partly summed points.
            if (stopped (cancelled))
                return {};

            if (! sources[c].loaded || isSecondHalfOfPair (sources, c))
                continue;

            if (addFile (sources[c], formats, result.min, result.max, chunk, cancelled))
                ++contributing;
            else if (stopped (cancelled))
                return {};
        }

        // With s contributing files the sums are scaled by 1/sqrt(s). For example, 4 files give a
        // scale of 0.5; a file that could not be opened is not counted.
        if (contributing > 1)
        {
            const auto scale = (float) (1.0 / std::sqrt ((double) contributing));
            juce::FloatVectorOperations::multiply (result.min.data(), scale, (int) points);
            juce::FloatVectorOperations::multiply (result.max.data(), scale, (int) points);
        }

        return result;
    }

    void resample (const std::vector<float>& overviewMin, const std::vector<float>& overviewMax,
                   double zoom, double viewStart, int columns,
                   std::vector<float>& visibleMin, std::vector<float>& visibleMax)
    {
        visibleMin.clear();
        visibleMax.clear();

        const auto n = (juce::int64) std::min (overviewMin.size(), overviewMax.size());

        // A zoom of 0, a negative zoom or NaN all fail `zoom > 0.0` and leave both outputs empty.
        if (n == 0 || columns <= 0 || ! (zoom > 0.0))
            return;

        visibleMin.resize ((size_t) columns);
        visibleMax.resize ((size_t) columns);

        const auto last = n - 1;
        // `step` is overview points per column and `origin` is the first visible point. For
        // example, 30,000 points at zoom 2 over 1000 columns gives a step of 15, so each column
        // takes the extremes of 15 points.
        const double step = (double) n / zoom / (double) columns;
        const double origin = (double) n * viewStart;

        if (step >= 1.0)
        {
            for (int i = 0; i < columns; ++i)
            {
                const auto j0 = juce::jlimit<juce::int64> (0, last, (juce::int64) std::floor (i * step + origin));
                // When j1 does not pass j0 the column takes point j0 alone.
                const auto j1 = std::min ((juce::int64) std::floor ((i + 1) * step + origin), n);
                float low = overviewMin[(size_t) j0], high = overviewMax[(size_t) j0];

                for (auto j = j0 + 1; j < j1; ++j)
                {
                    low = std::min (low, overviewMin[(size_t) j]);
                    high = std::max (high, overviewMax[(size_t) j]);
                }

                visibleMin[(size_t) i] = low;
                visibleMax[(size_t) i] = high;
            }
        }
        else
        {
            for (int i = 0; i < columns; ++i)
            {
                // Zoomed in past one point per column, each column samples the overview at its
                // centre and blends the two nearest points. For example, 3000 points at zoom 512
                // over 1000 columns gives a step of about 0.0059.
                const double f = juce::jlimit (0.0, (double) last, (i + 0.5) * step + origin);
                const auto j = (juce::int64) std::floor (f);
                const auto next = std::min (j + 1, last);
                const auto t = (float) (f - (double) j);
                visibleMin[(size_t) i] = overviewMin[(size_t) j] + (overviewMin[(size_t) next] - overviewMin[(size_t) j]) * t;
                visibleMax[(size_t) i] = overviewMax[(size_t) j] + (overviewMax[(size_t) next] - overviewMax[(size_t) j]) * t;
            }
        }
    }
}

//==============================================================================
/** What the builder shares with its worker: the worker holds it too, so a
    worker still inside a read of a file when the builder goes finds it
    there when the read returns, and ends. */
struct ArrangementOverviewBuilder::Work
{
    // Held through a shared_ptr by both builder and worker, so a worker still reading when the
    // builder is destroyed keeps this block alive until it ends.
    std::mutex lock;
    std::condition_variable wake;
    bool quit = false;                        // under lock
    bool jobWaiting = false;                  // under lock
    bool building = false;                    // under lock: the worker is inside a build
    OverviewSources nextSources;              // under lock
    Callback nextCallback;                    // under lock
    // Compared in the posted result against the job's own value: any request or cancel since the
    // job was taken makes them differ, and the result is dropped.
    std::atomic<int> generation { 0 };        // written by the message thread: the newest request
    // Doubles as the build's cancellation flag, since build receives its address.
    std::atomic<bool> stale { false };        // written by the message thread, read by the worker
    std::atomic<bool> busy { false };         // written by both

    juce::AudioFormatManager formats;         // worker thread only

    /** Whether the builder still lives, for a result posted to the message
        thread. Message thread only. */
    bool ownerAlive = true;
};

ArrangementOverviewBuilder::ArrangementOverviewBuilder()
    : work (std::make_shared<Work>())
{
    work->formats.registerBasicFormats();
    worker = std::thread (&ArrangementOverviewBuilder::run, work);
}

ArrangementOverviewBuilder::~ArrangementOverviewBuilder()
{
    // Set before anything else, so a result already queued on the message thread finds the builder
    // gone.
    work->ownerAlive = false;
    bool building = false;

    {
        const std::lock_guard<std::mutex> sl (work->lock);
        work->quit = true;
        work->stale.store (true);
        // `building` is read under the lock, so when it is false the worker is waiting or about to
        // wait, will see `quit`, and the join returns promptly.
        building = work->building;
    }

    work->wake.notify_all();

    // A build ends at its next look at `stale`, which a read of a slow or
    // stalled share may hold up for long: the worker is left to end then.
    if (building)
        worker.detach();
    else
        worker.join();
}

bool ArrangementOverviewBuilder::isBusy() const noexcept
{
    return work->busy.load();
}

void ArrangementOverviewBuilder::request (const OverviewSources& sources, Callback onFinished)
{
    {
        const std::lock_guard<std::mutex> sl (work->lock);
        work->stale.store (true);   // the build in progress, if any, is for older files
        work->nextSources = sources;
        work->nextCallback = std::move (onFinished);
        work->jobWaiting = true;
        // Both the new generation and `busy` are set under the lock with the job, so the worker
        // never takes a job whose generation differs from the one it records.
        work->generation.fetch_add (1);
        work->busy.store (true);
    }

    work->wake.notify_all();
}

void ArrangementOverviewBuilder::cancel()
{
    const std::lock_guard<std::mutex> sl (work->lock);
    work->stale.store (true);
    work->jobWaiting = false;
    // The queued job is dropped with its callback and the generation moves on, so a result already
    // posted is refused. `busy` clears here because nothing will be delivered.
    work->nextCallback = nullptr;
    work->generation.fetch_add (1);
    work->busy.store (false);
}

void ArrangementOverviewBuilder::run (std::shared_ptr<Work> work)
{
    Platform::useCrashStackOnThisThread();

    for (;;)
    {
        OverviewSources sources;
        Callback callback;
        int jobGeneration = 0;

        {
            std::unique_lock<std::mutex> sl (work->lock);
            // Cleared on every pass, including the one after a stale build, so the destructor only
            // detaches while a build is actually running.
            work->building = false;
            work->wake.wait (sl, [&work] { return work->quit || work->jobWaiting; });

            if (work->quit)
                return;

            sources = std::move (work->nextSources);
            callback = std::move (work->nextCallback);
            jobGeneration = work->generation.load();
            work->jobWaiting = false;
            work->building = true;
            // Clearing `stale` inside the lock orders it before any later request, whose own store
            // under the same lock then cancels this build.
            work->stale.store (false);   // under the lock: a newer request sets it after this
        }

        auto result = std::make_shared<OverviewData> (ArrangementOverview::build (sources, work->formats, &work->stale));

        // A stale build posts nothing: a newer job is waiting, or the builder was cancelled or
        // destroyed.
        if (work->stale.load())
            continue;

        // The lambda holds its own reference to Work, so the generation and `ownerAlive` checks
        // stay valid even after the builder is gone.
        juce::MessageManager::callAsync ([target = work, jobGeneration, result, callback = std::move (callback)]
        {
            if (! target->ownerAlive || target->generation.load() != jobGeneration)
                return;

            // `busy` clears only on delivery of the current generation; a dropped result leaves it
            // as the newer request set it.
            target->busy.store (false);

            if (callback)
                callback (std::move (*result));
        });
    }
}
