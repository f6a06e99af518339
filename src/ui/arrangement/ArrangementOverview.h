#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ConsoleSurface;

/** What the overview needs of one channel's file, copied on the message
    thread so that the build never touches the engine's slots. */
struct OverviewSource
{
    bool loaded = false;
    juce::String path;
    juce::int64 lengthInSamples = 0;   // the length the slot plays (a damaged file's readable part)
    int sourceChannel = -1;            // 0 left half, 1 right half of a split stereo file, else the mix
};

using OverviewSources = std::array<OverviewSource, 32>;

/** The composite waveform of everything loaded: N points spread over the
    whole timeline; every file is spread over all N points whatever its
    length. min holds values of 0 or below, max of 0 or above. */
struct OverviewData
{
    std::vector<float> min, max;

    bool operator== (const OverviewData& other) const { return min == other.min && max == other.max; }
};

namespace ArrangementOverview
{
    constexpr int minimumPoints = 3000;
    constexpr int maximumPoints = 500000;
    constexpr int samplesPerPoint = 256;
    constexpr int readChunk = 4096;

    /** N for the longest file: L / 256 when that is at least 3000, else
        3000; never above 500000. */
    int pointCount (juce::int64 longestLength) noexcept;

    /** The channel files of the engine. Message thread. */
    OverviewSources collectSources (const ConsoleSurface& engine);

    /** Builds the overview from the files (any thread; the manager must be
        used by this thread alone). Every contributing file adds its per-point
        minimum and maximum over all its channels; the right half of a
        stereo file split over a pair (the left half on the channel before)
        counts once; with s > 1 files both sums are scaled by 1/sqrt(s).
        Returns early with an empty result when `cancelled` becomes true. */
    OverviewData build (const OverviewSources& sources, juce::AudioFormatManager& formats,
                        const std::atomic<bool>* cancelled = nullptr);

    /** The overview resampled to one value per pixel column for the visible
        range viewStart .. viewStart + 1/zoom: several points per column take
        their extremes, fewer than one interpolate linearly. Both outputs are
        emptied first and stay empty without an overview. */
    void resample (const std::vector<float>& overviewMin, const std::vector<float>& overviewMax,
                   double zoom, double viewStart, int columns,
                   std::vector<float>& visibleMin, std::vector<float>& visibleMax);
}

/** Builds the overview on a thread of its own, so that reading every loaded
    file in full never stalls the interface.

    request() hands a new set of files to the worker, which abandons a build
    still running for an older set; the finished overview is handed to the
    callback on the message thread, and only if no newer request came in
    meanwhile. The builder opens files through its own format manager (the
    basic formats), never the engine's. Destroying it stops the worker and
    drops any result still on its way, without waiting for a read of a file
    (a slow disk or a stalled share): a worker inside one ends by itself
    once it returns. Message thread, apart from the worker. */
class ArrangementOverviewBuilder
{
public:
    using Callback = std::function<void (OverviewData&&)>;

    ArrangementOverviewBuilder();
    ~ArrangementOverviewBuilder();

    /** Starts a build of these files; `onFinished` gets its result on the
        message thread. Returns at once. */
    void request (const OverviewSources& sources, Callback onFinished);

    /** Abandons the build in progress and any result not yet delivered. */
    void cancel();

    /** A request is being built or its result has not been delivered yet. */
    bool isBusy() const noexcept;

private:
    struct Work;

    /** The worker's loop, on what it shares with the builder. */
    static void run (std::shared_ptr<Work> work);

    std::shared_ptr<Work> work;   // shared with the worker, which may outlive the builder inside a read
    std::thread worker;

    JUCE_DECLARE_NON_COPYABLE (ArrangementOverviewBuilder)
};
