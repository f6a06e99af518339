#include "OverviewBench.h"

#include "console/ConsoleProcessor.h"
#include "console/ConsoleSurface.h"
#include "ui/arrangement/ArrangementOverview.h"
#include "ui/arrangement/ArrangementStrip.h"

#include <chrono>
#include <cstdio>

/*  Scenario "overview": the arrangement strip's waveform overview of 32
    channels, each holding its own 3-minute 48 kHz mono WAV file (generated
    in a temporary folder). Prints

        overview.points:               overview points of the longest file
        overview.direct_build_ms:      the whole build on the calling thread,
                                       what the message thread would wait for
        overview.build_ms:             request to delivered result through the
                                       background builder
        overview.request_ms:           collecting the files and starting the build
        overview.hand_over_ms:         moving the result into the strip and
                                       resampling it for the screen
        overview.max_message_block_ms: the longest stretch the message thread
                                       was busy meanwhile (the request, each
                                       turn of its loop, the hand-over to the
                                       strip); goal under 20 ms
        overview.idle_max_loop_ms:     the longest turn of the same loop
                                       without a build, for comparison

    Both builds must give the same vectors, else the run fails.
*/

namespace
{
    using Clock = std::chrono::steady_clock;

    double millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    juce::File writeOverviewFile (const juce::File& folder, int index, juce::AudioBuffer<float>& data)
    {
        const auto file = folder.getChildFile ("overview" + juce::String (index + 1) + ".wav");
        juce::Random random (index + 101);
        const float frequency = 60.0f + 17.0f * (float) index;

        for (int i = 0; i < data.getNumSamples(); ++i)
        {
            const float swell = 0.5f + 0.5f * std::sin ((float) i * 0.00001f * (float) (index + 1));
            data.setSample (0, i, 0.6f * swell * std::sin (2.0f * juce::MathConstants<float>::pi * frequency * (float) i / 48000.0f)
                                      + 0.02f * (random.nextFloat() - 0.5f));
        }

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file),
                                                                              48000.0, 1, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (data, 0, data.getNumSamples());
        return file;
    }
}

/** Returns false when a file would not load or the two builds differ. */
bool runOverviewScenario()
{
    const juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    folder.createDirectory();

    ConsoleProcessor engine;
    engine.getAudioFileFormats().registerBasicFormats();

    {
        juce::AudioBuffer<float> data (1, (int) (48000.0 * 180.0));

        for (int c = 0; c < 32; ++c)
        {
            if (! engine.loadChannelFile (c, writeOverviewFile (folder, c, data).getFullPathName(), -1))
            {
                std::fprintf (stderr, "overview: channel %d file refused\n", c + 1);
                folder.deleteRecursively();
                return false;
            }
        }
    }

    const auto sources = ArrangementOverview::collectSources (ConsoleSurface (engine));

    auto start = Clock::now();
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto direct = ArrangementOverview::build (sources, formats);
    const double directMs = millisecondsSince (start);

    // The same message loop left alone for as long: what it costs anyway
    // (the engine's own timer, the machine's other work).
    double idleMs = 0.0;
    start = Clock::now();

    while (millisecondsSince (start) < directMs)
    {
        const auto turn = Clock::now();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        idleMs = juce::jmax (idleMs, millisecondsSince (turn));
    }

    ArrangementStrip strip;
    strip.setSize (1920, 62);
    ArrangementOverviewBuilder builder;
    bool delivered = false;
    bool identical = false;
    double longestMs = 0.0;

    start = Clock::now();
    auto turn = Clock::now();
    double handOverMs = 0.0;
    builder.request (ArrangementOverview::collectSources (ConsoleSurface (engine)), [&] (OverviewData&& data)
    {
        identical = data == direct;
        const auto handOver = Clock::now();
        strip.setOverview (std::move (data));
        handOverMs = millisecondsSince (handOver);
        delivered = true;
    });
    const double requestMs = millisecondsSince (turn);
    longestMs = requestMs;

    while (! delivered && millisecondsSince (start) < 600000.0)
    {
        turn = Clock::now();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        longestMs = juce::jmax (longestMs, millisecondsSince (turn));
    }

    const double buildMs = millisecondsSince (start);

    std::printf ("overview.points: %d\n", (int) direct.max.size());
    std::printf ("overview.direct_build_ms: %.1f\n", directMs);
    std::printf ("overview.build_ms: %.1f\n", buildMs);
    std::printf ("overview.request_ms: %.3f\n", requestMs);
    std::printf ("overview.hand_over_ms: %.3f\n", handOverMs);
    std::printf ("overview.max_message_block_ms: %.2f\n", longestMs);
    std::printf ("overview.idle_max_loop_ms: %.2f\n", idleMs);
    std::fflush (stdout);

    folder.deleteRecursively();

    if (! delivered || ! identical)
    {
        std::fprintf (stderr, "overview: the background build %s\n", delivered ? "differs from the direct one" : "never arrived");
        return false;
    }

    return true;
}
