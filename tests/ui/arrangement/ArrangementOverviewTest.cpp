#include "console/ConsoleSurface.h"
#include "support/AudioFileFixtures.h"
#include "support/MessageLoop.h"
#include "support/Polling.h"
#include "support/SlowFolder.h"
#include "support/TestEnvironment.h"
#include "console/ConsoleProcessor.h"
#include "support/Watchdog.h"
#include "ui/arrangement/ArrangementOverview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

/*  The composite waveform overview: how many points it has, how each file
    is spread over them, how files add up, how the strip resamples it to its
    pixel columns, and that the background build gives exactly what a build
    on the spot gives.
*/

namespace
{
    class OverviewFiles
    {
    public:
        ~OverviewFiles() { folder.deleteRecursively(); }

        /** A float WAV whose channel ch holds values[ch] over the first half of
            the file and -halfValues[ch] over the second half. */
        juce::File write (const juce::String& name, int frames, std::vector<float> firstHalf, std::vector<float> secondHalf,
                          int bits = 32)
        {
            juce::WavAudioFormat wav;
            return AudioFileFixtures::writeAudioFile (wav, folder.getChildFile (name), 48000.0, (int) firstHalf.size(), frames, bits,
                                                      [&] (int ch, double frame)
                                                      {
                                                          return frame < frames / 2 ? firstHalf[(size_t) ch] : secondHalf[(size_t) ch];
                                                      });
        }

        juce::File writeNoise (const juce::String& name, int frames, int seed)
        {
            juce::Random random (seed);
            juce::WavAudioFormat wav;
            return AudioFileFixtures::writeAudioFile (wav, folder.getChildFile (name), 44100.0, 1, frames, 24,
                                                      [&] (int, double) { return random.nextFloat() * 1.6 - 0.8; });
        }

        static OverviewSource source (const juce::File& file, int frames, int sourceChannel = -1)
        {
            return { true, file.getFullPathName(), frames, sourceChannel };
        }

        juce::File folder = TestEnvironment::freshFolder ("overview");
    };

    /** A 16-bit mono WAV at 48 kHz whose frames are all `level`, with the
        given chunks (id, body) between its format and its data. */
    juce::File writeWavWithChunks (const juce::File& file, int frames, float level,
                                   const std::vector<std::pair<juce::String, juce::MemoryBlock>>& chunks)
    {
        juce::MemoryOutputStream body;
        body.write ("WAVE", 4);
        body.write ("fmt ", 4);
        body.writeInt (16);
        body.writeShort (1);            // integer samples
        body.writeShort (1);            // one channel
        body.writeInt (48000);
        body.writeInt (48000 * 2);
        body.writeShort (2);
        body.writeShort (16);

        for (const auto& [id, data] : chunks)
        {
            body.write (id.toRawUTF8(), 4);
            body.writeInt ((int) data.getSize());
            body.write (data.getData(), data.getSize());

            if ((data.getSize() & 1) != 0)
                body.writeByte (0);
        }

        body.write ("data", 4);
        body.writeInt (frames * 2);

        for (int i = 0; i < frames; ++i)
            body.writeShort ((short) juce::roundToInt (level * 32767.0f));

        juce::FileOutputStream out (file);
        out.setPosition (0);
        out.truncate();
        out.write ("RIFF", 4);
        out.writeInt ((int) body.getDataSize());
        out.write (body.getData(), body.getDataSize());
        return file;
    }

    OverviewData buildDirect (const OverviewSources& sources)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        return ArrangementOverview::build (sources, formats);
    }
}

TEST (ArrangementOverview, PointCountFollowsTheLongestFileWithinItsBounds)
{
    struct Row { juce::int64 samples; int points; };
    const Row rows[] {
        { 0, 3000 },
        { 88200, 3000 },                 // 2 s at 44.1 kHz
        { 3000 * 256 - 1, 3000 },
        { 3001 * 256, 3001 },
        { 26460000, 103359 },            // 10 minutes at 44.1 kHz
        { 8640000, 33750 },              // 3 minutes at 48 kHz
        { 500000LL * 256 + 255, 500000 },
        { 4000000000LL, 500000 },
    };

    for (const auto& row : rows)
        EXPECT_EQ (ArrangementOverview::pointCount (row.samples), row.points) << row.samples << " samples";
}

TEST (ArrangementOverview, NoFilesGiveAFlatOverviewOfTheMinimumLength)
{
    const auto data = buildDirect ({});
    ASSERT_EQ (data.min.size(), 3000u);
    ASSERT_EQ (data.max.size(), 3000u);
    EXPECT_TRUE (std::all_of (data.min.begin(), data.min.end(), [] (float v) { return v == 0.0f; }));
    EXPECT_TRUE (std::all_of (data.max.begin(), data.max.end(), [] (float v) { return v == 0.0f; }));
}

TEST (ArrangementOverview, AShortFileIsSpreadOverTheWholeWidthAndTwoFilesAreScaledByOneOverRootTwo)
{
    OverviewFiles files;
    // Both files: +0.5 over their first half, -0.25 over their second half.
    const auto longer = files.write ("long.wav", 6000, { 0.5f }, { -0.25f });
    const auto shorter = files.write ("short.wav", 3000, { 0.5f }, { -0.25f });

    OverviewSources one;
    one[0] = OverviewFiles::source (longer, 6000);
    const auto single = buildDirect (one);
    ASSERT_EQ (single.max.size(), 3000u);
    EXPECT_FLOAT_EQ (single.max[0], 0.5f);       // one file: no scaling
    EXPECT_FLOAT_EQ (single.min[0], 0.0f);       // min starts at 0
    EXPECT_FLOAT_EQ (single.min[2999], -0.25f);
    EXPECT_FLOAT_EQ (single.max[2999], 0.0f);

    OverviewSources both = one;
    both[5] = OverviewFiles::source (shorter, 3000);
    const auto sum = buildDirect (both);
    ASSERT_EQ (sum.max.size(), 3000u);

    const float scale = 1.0f / std::sqrt (2.0f);

    // The half-length file reaches its own middle at the overview's middle,
    // not at its quarter.
    for (int k : { 0, 700, 1499 })
    {
        EXPECT_NEAR (sum.max[(size_t) k], 1.0f * scale, 1e-6f) << "point " << k;
        EXPECT_NEAR (sum.min[(size_t) k], 0.0f, 1e-6f) << "point " << k;
    }

    for (int k : { 1500, 2200, 2999 })
    {
        EXPECT_NEAR (sum.min[(size_t) k], -0.5f * scale, 1e-6f) << "point " << k;
        EXPECT_NEAR (sum.max[(size_t) k], 0.0f, 1e-6f) << "point " << k;
    }
}

TEST (ArrangementOverview, AStereoFileSplitOverAPairCountsOnceWithBothChannelsInEveryPoint)
{
    OverviewFiles files;
    const auto stereo = files.write ("stereo.wav", 9000, { 0.5f, -0.3f }, { 0.5f, -0.3f });

    OverviewSources pair;
    pair[2] = OverviewFiles::source (stereo, 9000, 0);
    pair[3] = OverviewFiles::source (stereo, 9000, 1);
    const auto data = buildDirect (pair);

    // Counted twice, it would read 2 x 0.5 / sqrt (2).
    EXPECT_FLOAT_EQ (data.max[10], 0.5f);
    EXPECT_FLOAT_EQ (data.min[10], -0.3f);
    EXPECT_FLOAT_EQ (data.max[2990], 0.5f);

    // A right half whose left half is not on the channel before counts on its own.
    OverviewSources apart;
    apart[2] = OverviewFiles::source (stereo, 9000, 0);
    apart[4] = OverviewFiles::source (stereo, 9000, 1);
    const auto twice = buildDirect (apart);
    EXPECT_NEAR (twice.max[10], 1.0f / std::sqrt (2.0f), 1e-6f);
}

TEST (ArrangementOverview, UnreadableFilesAddNothingAndDoNotCountAsSources)
{
    OverviewFiles files;
    const auto good = files.write ("good.wav", 3000, { 0.5f }, { 0.5f });
    const auto junk = files.folder.getChildFile ("junk.wav");
    junk.replaceWithText ("not audio at all");

    OverviewSources sources;
    sources[0] = OverviewFiles::source (good, 3000);
    sources[1] = OverviewFiles::source (junk, 3000);
    sources[2] = OverviewFiles::source (files.folder.getChildFile ("missing.wav"), 3000);

    const auto data = buildDirect (sources);
    EXPECT_FLOAT_EQ (data.max[100], 0.5f);   // one contributing file: no 1/sqrt (3)
}

TEST (ArrangementOverview, ResamplingTakesExtremesWhenZoomedOutAndInterpolatesWhenZoomedIn)
{
    std::vector<float> lows (3000), highs (3000);

    for (size_t j = 0; j < highs.size(); ++j)
    {
        highs[j] = (float) j / 3000.0f;
        lows[j] = -highs[j];
    }

    highs[31] = 0.9f;    // a spike inside column 10 at 3 points a column
    lows[32] = -0.95f;

    std::vector<float> visibleMin, visibleMax;

    // Zoom 1, 1000 columns: each column covers three points.
    ArrangementOverview::resample (lows, highs, 1.0, 0.0, 1000, visibleMin, visibleMax);
    ASSERT_EQ (visibleMax.size(), 1000u);
    EXPECT_FLOAT_EQ (visibleMax[10], 0.9f);
    EXPECT_FLOAT_EQ (visibleMin[10], -0.95f);
    EXPECT_FLOAT_EQ (visibleMax[11], 35.0f / 3000.0f);   // points 33..35
    EXPECT_FLOAT_EQ (visibleMin[11], -35.0f / 3000.0f);
    EXPECT_FLOAT_EQ (visibleMax[999], 2999.0f / 3000.0f);

    // Zoom 4 from a quarter in, 1000 columns: 0.75 points a column, read
    // between neighbouring points at the column's centre.
    ArrangementOverview::resample (lows, highs, 4.0, 0.25, 1000, visibleMin, visibleMax);
    ASSERT_EQ (visibleMax.size(), 1000u);

    for (int i : { 0, 1, 500, 999 })
    {
        const double f = (i + 0.5) * 0.75 + 750.0;
        EXPECT_NEAR (visibleMax[(size_t) i], f / 3000.0, 1e-6) << "column " << i;
        EXPECT_NEAR (visibleMin[(size_t) i], -f / 3000.0, 1e-6) << "column " << i;
    }

    // Zoomed in at the end of the session: the last point, never beyond.
    ArrangementOverview::resample (lows, highs, 512.0, 1.0 - 1.0 / 512.0, 800, visibleMin, visibleMax);
    EXPECT_NEAR (visibleMax.back(), 2999.0f / 3000.0f, 1e-6f);

    // Without an overview nothing is shown.
    ArrangementOverview::resample ({}, {}, 1.0, 0.0, 1000, visibleMin, visibleMax);
    EXPECT_TRUE (visibleMin.empty());
    EXPECT_TRUE (visibleMax.empty());
}

TEST (ArrangementOverviewBuilder, TheBackgroundBuildGivesTheSameVectorsAsADirectOne)
{
    OverviewFiles files;
    OverviewSources sources;
    sources[0] = OverviewFiles::source (files.writeNoise ("a.wav", 900001, 1), 900001);
    sources[1] = OverviewFiles::source (files.writeNoise ("b.wav", 12345, 2), 12345);
    sources[7] = OverviewFiles::source (files.writeNoise ("c.wav", 441000, 3), 441000);

    const auto direct = buildDirect (sources);
    ASSERT_EQ (direct.min.size(), (size_t) ArrangementOverview::pointCount (900001));

    ArrangementOverviewBuilder builder;
    std::optional<OverviewData> delivered;
    builder.request (sources, [&] (OverviewData&& data) { delivered = std::move (data); });
    EXPECT_TRUE (builder.isBusy());
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return delivered.has_value(); }, 20000));
    EXPECT_FALSE (builder.isBusy());
    EXPECT_TRUE (*delivered == direct);
}

TEST (ArrangementOverviewBuilder, ANewerRequestMakesTheOlderBuildStaleAndOnlyTheNewestIsDelivered)
{
    OverviewFiles files;
    OverviewSources older, newer;
    older[0] = OverviewFiles::source (files.writeNoise ("old.wav", 2000000, 4), 2000000);
    newer[0] = OverviewFiles::source (files.write ("new.wav", 6000, { 0.25f }, { -0.5f }), 6000);

    ArrangementOverviewBuilder builder;
    int olderCalls = 0, newerCalls = 0;
    OverviewData result;
    builder.request (older, [&] (OverviewData&&) { ++olderCalls; });
    builder.request (newer, [&] (OverviewData&& data) { ++newerCalls; result = std::move (data); });

    ASSERT_TRUE (MessageLoop::runUntil ([&] { return newerCalls > 0; }, 20000));
    MessageLoop::runFor (50);
    EXPECT_EQ (olderCalls, 0);
    EXPECT_EQ (newerCalls, 1);
    EXPECT_TRUE (result == buildDirect (newer));

    // Cancelled, or destroyed before its result arrives: nothing is delivered.
    int cancelledCalls = 0;
    builder.request (older, [&] (OverviewData&&) { ++cancelledCalls; });
    builder.cancel();
    EXPECT_FALSE (builder.isBusy());

    {
        ArrangementOverviewBuilder shortLived;
        shortLived.request (newer, [&] (OverviewData&&) { ++cancelledCalls; });
        juce::Thread::sleep (20);   // long enough for the worker to finish and post its result
    }

    MessageLoop::runFor (300);
    EXPECT_EQ (cancelledCalls, 0);
}

/*  A file of the overview on a share that has stalled: the builder goes
    (the editor closes, the console quits) without waiting for the read,
    and nothing is delivered once the share comes back. */
TEST (ArrangementOverviewBuilder, GoesWithoutWaitingForAReadOfAStalledShare)
{
    OverviewFiles files;
    OverviewSources sources;
    sources[0] = OverviewFiles::source (files.writeNoise ("stalled.wav", 2000000, 5), 2000000);

    SlowFolder share (files.folder);
    share.stall();
    int calls = 0;
    auto builder = std::make_unique<ArrangementOverviewBuilder>();
    builder->request (sources, [&] (OverviewData&&) { ++calls; });
    ASSERT_TRUE (Polling::waitUntil ([] { return SlowFolder::aReadWaits(); }, std::chrono::seconds (20)));

    EXPECT_TRUE (share.finishesWhileStalled ([&] { builder.reset(); }))
        << "the builder waited for the stalled read";

    share.release();
    MessageLoop::runFor (300);
    EXPECT_EQ (calls, 0);
}

TEST (ArrangementOverview, MetadataChunksThatHurtAReaderNeitherCrashNorStallTheOverview)
{
    // iXML nested far deeper than a parser's stack goes, and a LIST/adtl
    // chunk of 50,000 empty labels (a reader that looks for each label
    // through the rest of the file reads it 50,000 times). The file plays,
    // and its overview is drawn from its samples alone.
    const Watchdog watchdog ("overview of files with hostile metadata", 120);
    OverviewFiles files;

    juce::MemoryBlock nested;
    {
        juce::MemoryOutputStream xml (nested, false);
        xml << "<?xml version=\"1.0\"?>";

        for (int i = 0; i < 200000; ++i)
            xml << "<a>";
    }

    juce::MemoryBlock labels;
    {
        juce::MemoryOutputStream list (labels, false);
        list.write ("adtl", 4);

        for (int i = 0; i < 50000; ++i)
        {
            list.write ("labl", 4);
            list.writeInt (4);
            list.writeInt (i + 1);   // cue point id, no text
        }
    }

    const int frames = 48000 * 5;
    const auto deep = writeWavWithChunks (files.folder.getChildFile ("deep-ixml.wav"), frames, 0.5f, { { "iXML", nested } });
    const auto labelled = writeWavWithChunks (files.folder.getChildFile ("many-labels.wav"), frames, 0.25f, { { "LIST", labels } });

    ConsoleProcessor engine;
    engine.getAudioFileFormats().registerBasicFormats();
    engine.prepareToPlay (48000.0, 512);
    ASSERT_TRUE (engine.loadChannelFile (0, deep.getFullPathName(), -1)) << engine.getChannelFileSlots()[0].refusalReason;
    ASSERT_TRUE (engine.loadChannelFile (1, labelled.getFullPathName(), -1)) << engine.getChannelFileSlots()[1].refusalReason;

    for (const auto& file : { deep, labelled })
    {
        SCOPED_TRACE (file.getFileName().toStdString());
        OverviewSources sources;
        sources[0] = OverviewFiles::source (file, frames);
        const auto data = buildDirect (sources);
        ASSERT_FALSE (data.max.empty());
        EXPECT_NEAR (data.max[data.max.size() / 2], file == deep ? 0.5f : 0.25f, 1e-3f);
    }

    const auto both = buildDirect (ArrangementOverview::collectSources (ConsoleSurface (engine)));
    EXPECT_NEAR (both.max[both.max.size() / 2], 0.75f / std::sqrt (2.0f), 1e-3f);
}
