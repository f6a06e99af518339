/*
 * Tests the decibel level functions peakDb and rmsDb, the resetting and bypass-clearing of a
 * MeterSnapshot, and how the engine's bypassed block updates the master peaks. forEachLevel walks
 * every float level with a printable name, so one check covers the whole record. fillEverything
 * first sets every level, flag and count away from its default, so a test can see exactly which
 * fields an operation resets. keptByBypass lists the levels that clearMetersForBypass must leave
 * alone; the test of that function checks every other level against silence.
 */
#include "console/ConsoleProcessor.h"
#include "engine/MeterSnapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{
    // The level reported for silent, empty or invalid input. Any non-zero sample can still read
    // lower than this (see the quiet-levels test).
    constexpr float silence = -100.0f;

    /** Every float level of the snapshot with its name, for whole-record checks. */
    template <typename Fn>
    void forEachLevel (MeterSnapshot& m, Fn&& fn)
    {
        // Builds names such as "busPeakL[3]" so a failing check points at one element.
        auto each = [&fn] (const char* name, MeterSnapshot::Level* levels, int count)
        {
            for (int i = 0; i < count; ++i)
                fn (juce::String (name) + "[" + juce::String (i) + "]", levels[i]);
        };

        // The counts (32 channels, 8 buses, 2 aux) must match the snapshot's array lengths. A
        // smaller count leaves elements unchecked, and a larger one runs past the array.
        each ("channelPeakL", m.channelPeakL, 32);
        each ("channelPeakR", m.channelPeakR, 32);
        each ("channelRmsL", m.channelRmsL, 32);
        each ("channelRmsR", m.channelRmsR, 32);
        each ("busPeakL", m.busPeakL, 8);
        each ("busPeakR", m.busPeakR, 8);
        each ("busRmsL", m.busRmsL, 8);
        each ("busRmsR", m.busRmsR, 8);
        // Single fields go in by address with a count of 1.
        each ("masterPeakL", &m.masterPeakL, 1);
        each ("masterPeakR", &m.masterPeakR, 1);
        each ("masterRmsL", &m.masterRmsL, 1);
        each ("masterRmsR", &m.masterRmsR, 1);
        each ("auxPeakL", m.auxPeakL, 2);
        each ("auxPeakR", m.auxPeakR, 2);
        each ("auxRmsL", m.auxRmsL, 2);
        each ("auxRmsR", m.auxRmsR, 2);
        each ("channelTrimPeak", m.channelTrimPeak, 32);
        each ("tapeTrackPeak", m.tapeTrackPeak, 32);
        each ("tapeOutPeakL", &m.tapeOutPeakL, 1);
        each ("tapeOutPeakR", &m.tapeOutPeakR, 1);
    }

    // Also sets every presence flag and inputChannelCount to 2, so reset and bypass tests can
    // check those fields too.
    void fillEverything (MeterSnapshot& m, float level)
    {
        forEachLevel (m, [level] (const juce::String&, MeterSnapshot::Level& l) { l = level; });

        for (auto& present : m.channelSignalPresent)
            present = true;

        m.inputChannelCount = 2;
    }

    bool keptByBypass (const juce::String& name)
    {
        return name.startsWith ("masterPeak") || name.startsWith ("channelTrimPeak")
               || (name.startsWith ("tapeTrackPeak") && name.fromFirstOccurrenceOf ("[", false, false).getIntValue() >= 16);
    }
}

//==============================================================================
struct LevelCase
{
    const char* name;
    std::vector<float> samples;
    // A NaN here means the RMS check is skipped for that case.
    float peak;
    float rms;
};

TEST (MeterSnapshotTest, PeakAndRmsLevels)
{
    std::vector<float> square (512), sine (4800), tailPeak (7, 0.1f);

    for (size_t i = 0; i < square.size(); ++i)
        square[i] = (i / 8) % 2 == 0 ? 1.0f : -1.0f;

    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = (float) std::sin (2.0 * juce::MathConstants<double>::pi * 100.0 * (double) i / 48000.0);

    // The RMS works out as sqrt((6 × 0.01 + 0.25) / 7) ≈ 0.2104, which is −13.537 dB, while the
    // peak is 20·log10(0.5) = −6.0206 dB.
    tailPeak[6] = -0.5f;   // the largest magnitude sits in the scalar tail

    const LevelCase cases[] = {
        { "no samples", {}, silence, silence },
        { "one zero", { 0.0f }, silence, silence },
        { "a block of zeros", std::vector<float> (512, 0.0f), silence, silence },
        { "a single sample of 0.5", { 0.5f }, -6.0206f, -6.0206f },
        { "full-scale square wave", square, 0.0f, 0.0f },
        { "full-scale sine", sine, 0.0f, -3.0103f },
        { "negative peak in the tail", tailPeak, -6.0206f, -13.5374f },
        { "a NaN sample is no peak", { 0.25f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f, 0.0f }, -12.0412f, std::numeric_limits<float>::quiet_NaN() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto n = (int) c.samples.size();
        // The 1e-3 dB tolerance absorbs float rounding in the log.
        EXPECT_NEAR (peakDb (c.samples.data(), n), c.peak, 1.0e-3f);

        if (! std::isnan (c.rms))
        {
            // The NaN case only fixes the peak. What RMS does with a NaN is left unchecked.
            EXPECT_NEAR (rmsDb (c.samples.data(), n), c.rms, 1.0e-3f);
        }
    }
}

TEST (MeterSnapshotTest, PeakIsFoundWhereverItSitsAndNaNsNeverWin)
{
    // The peak (of either sign) at every position of blocks of several
    // lengths, with NaN samples scattered before and after it.
    for (int count : { 1, 15, 16, 17, 64, 256, 259 })
    {
        for (int at = 0; at < count; ++at)
        {
            std::vector<float> samples ((size_t) count);

            for (int i = 0; i < count; ++i)
                samples[(size_t) i] = 0.01f * (float) ((i * 7) % 13) - 0.06f;

            for (int i = 3; i < count; i += 11)
                samples[(size_t) i] = std::numeric_limits<float>::quiet_NaN();

            const float peak = at % 2 == 0 ? 0.75f : -0.75f;
            // The peak is written after the NaNs, so when `at` is a NaN position the NaN is
            // overwritten rather than hiding the peak.
            samples[(size_t) at] = peak;
            // Comparing against a one-sample call gives an exact expected value, and the sign
            // flips with position to check that the magnitude is used.
            EXPECT_EQ (peakDb (samples.data(), count), peakDb (&peak, 1)) << count << " samples, peak at " << at;
        }
    }
}

TEST (MeterSnapshotTest, CountsBelowOneAreSilence)
{
    const float samples[] = { 1.0f, 1.0f };

    for (int count : { 0, -1, -512 })
    {
        EXPECT_EQ (peakDb (samples, count), silence) << count;
        EXPECT_EQ (rmsDb (samples, count), silence) << count;
    }

    // A null pointer reads as silence even with a positive count.
    EXPECT_EQ (peakDb (nullptr, 16), silence);
    EXPECT_EQ (rmsDb (nullptr, 16), silence);
}

TEST (MeterSnapshotTest, RmsOfALongBlockStaysExact)
{
    // A million squares of 0.01 summed in single precision drift by tenths
    // of a dB; in double precision the level stays at -20 dB.
    std::vector<float> samples (1 << 20, 0.1f);
    // Each square is 0.01 and so is the mean, so sqrt gives 0.1, which is exactly −20 dB.
    EXPECT_NEAR (rmsDb (samples.data(), (int) samples.size()), -20.0f, 1.0e-4f);
}

TEST (MeterSnapshotTest, QuietLevelsAreNotClampedToSilence)
{
    const float samples[] = { 1.0e-6f };
    // 1e-6 is −120 dB, below the −100 silence value, so silence is no floor for non-zero input.
    EXPECT_NEAR (peakDb (samples, 1), -120.0f, 1.0e-3f);
    EXPECT_NEAR (rmsDb (samples, 1), -120.0f, 1.0e-3f);
}

//==============================================================================
TEST (MeterSnapshotTest, ResetSilencesEveryLevel)
{
    // A default-constructed snapshot is expected to match one that was reset.
    MeterSnapshot constructed;
    MeterSnapshot meters;
    fillEverything (meters, 3.0f);
    resetMeterSnapshot (meters);

    for (auto* m : { &constructed, &meters })
    {
        forEachLevel (*m, [] (const juce::String& name, MeterSnapshot::Level& level)
        {
            EXPECT_EQ ((float) level, silence) << name;
        });

        for (int i = 0; i < 32; ++i)
            EXPECT_FALSE (m->channelSignalPresent[i]) << i;

        EXPECT_EQ ((int) m->inputChannelCount, 0);
    }
}

TEST (MeterSnapshotTest, EngineStartsWithSilentMeters)
{
    ConsoleProcessor engine;

    forEachLevel (engine.getMeterSnapshot(), [] (const juce::String& name, MeterSnapshot::Level& level)
    {
        EXPECT_EQ ((float) level, silence) << name;
    });

    EXPECT_EQ ((int) engine.getMeterSnapshot().inputChannelCount, 0);
}

TEST (MeterSnapshotTest, BypassClearsWhatItCannotMeasure)
{
    MeterSnapshot meters;
    fillEverything (meters, -6.0f);

    clearMetersForBypass (meters);

    forEachLevel (meters, [] (const juce::String& name, MeterSnapshot::Level& level)
    {
        EXPECT_EQ ((float) level, keptByBypass (name) ? -6.0f : silence) << name;
    });

    // The bypass leaves the presence flags and the channel count as fillEverything set them.
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE (meters.channelSignalPresent[i]) << i;

    EXPECT_EQ ((int) meters.inputChannelCount, 2);
}

TEST (MeterSnapshotTest, CopyHoldsTheValuesOfTheOriginal)
{
    MeterSnapshot meters;
    meters.busPeakL[3] = -12.5f;
    meters.channelSignalPresent[7] = true;
    meters.inputChannelCount = 4;

    const MeterSnapshot copy = meters;
    EXPECT_EQ ((float) copy.busPeakL[3], -12.5f);
    EXPECT_TRUE (copy.channelSignalPresent[7]);
    EXPECT_EQ ((int) copy.inputChannelCount, 4);
    // An element the test never wrote still holds the constructor's silence.
    EXPECT_EQ ((float) copy.busPeakL[2], silence);
}

//==============================================================================
// The bypassed block of the engine: audio passes, the master peaks follow it.

TEST (MeterSnapshotTest, BypassedStereoBlockPassesAudioAndMetersBothMasterPeaks)
{
    ConsoleProcessor engine;
    fillEverything (engine.getMeterSnapshot(), -6.0f);

    juce::AudioBuffer<float> buffer (2, 256);
    buffer.clear();
    // 0.5 peaks at −6.0206 dB on the left. The −0.25 on the right peaks at −12.0412 dB by
    // magnitude.
    buffer.setSample (0, 10, 0.5f);
    buffer.setSample (1, 20, -0.25f);
    juce::AudioBuffer<float> original (buffer);
    juce::MidiBuffer midi;

    engine.processBlockBypassed (buffer, midi);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), original.getSample (ch, i));

    EXPECT_NEAR ((float) engine.getMeterSnapshot().masterPeakL, -6.0206f, 1.0e-3f);
    EXPECT_NEAR ((float) engine.getMeterSnapshot().masterPeakR, -12.0412f, 1.0e-3f);
    // Levels the bypass cannot measure are cleared, while the channel trim peak keeps its filled
    // −6 dB.
    EXPECT_EQ ((float) engine.getMeterSnapshot().masterRmsL, silence);
    EXPECT_EQ ((float) engine.getMeterSnapshot().channelPeakL[0], silence);
    EXPECT_EQ ((float) engine.getMeterSnapshot().channelTrimPeak[0], -6.0f);
}

TEST (MeterSnapshotTest, BypassedMonoBlockKeepsTheRightMasterPeak)
{
    ConsoleProcessor engine;
    // With only one channel, nothing should overwrite this right-hand value.
    engine.getMeterSnapshot().masterPeakR = -30.0f;

    juce::AudioBuffer<float> buffer (1, 128);
    buffer.clear();
    buffer.setSample (0, 0, 1.0f);
    juce::MidiBuffer midi;

    engine.processBlockBypassed (buffer, midi);

    // A full-scale 1.0 sample reads 0 dB.
    EXPECT_NEAR ((float) engine.getMeterSnapshot().masterPeakL, 0.0f, 1.0e-6f);
    EXPECT_EQ ((float) engine.getMeterSnapshot().masterPeakR, -30.0f);
}

TEST (MeterSnapshotTest, BypassedEmptyBlockChangesNoMeter)
{
    ConsoleProcessor engine;
    fillEverything (engine.getMeterSnapshot(), -6.0f);
    juce::MidiBuffer midi;

    // Zero channels and zero samples are both tried.
    for (auto [channels, samples] : { std::pair { 0, 64 }, std::pair { 2, 0 } })
    {
        juce::AudioBuffer<float> buffer (channels, samples);
        engine.processBlockBypassed (buffer, midi);
    }

    // Every level keeps its filled −6 dB, so neither a peak nor the bypass clear touched the
    // snapshot.
    forEachLevel (engine.getMeterSnapshot(), [] (const juce::String& name, MeterSnapshot::Level& level)
    {
        EXPECT_EQ ((float) level, -6.0f) << name;
    });
}
