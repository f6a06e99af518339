#include "dsp/VariMuCompressor.h"

#include "support/BypassCrossfade.h"
#include "support/MasterDynamicsChecks.h"
#include "support/DspTestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
    constexpr double pi = 3.14159265358979323846;
    const double sampleRates[] { 44100.0, 48000.0, 96000.0 };

    // Control indices of the stepped tables.
    constexpr int attack1ms = 0, attack5ms = 2, attack30ms = 5;
    constexpr int release0_1s = 0, release0_3s = 1, release1s = 3, release2s = 4, releaseAuto = 5;
    constexpr int sideChainOff = 0, sideChain300Hz = 4;

    /** Master tolerances away from neutral, at the edge of what desks draw:
        threshold offset +0.24 dB, time scale 1.0203, colour 1.5e-4. */
    const BusCharacter pinnedMaster { 1.02, 0.99, 1.01, 1.03, 0.8, 0.0005, 0.0003, 1.05, 0.0004 };
    constexpr double pinnedThresholdOffsetDb = 0.24;

    struct Controls
    {
        double thresholdDb = -20.0;
        double drive = 3.0;
        int attackIndex = attack1ms;
        int releaseIndex = release0_1s;
        double makeupDb = 0.0;
        double mixPercent = 100.0;
        int sideChainHpfIndex = sideChainOff;
    };

    void apply (VariMuCompressor& c, const Controls& k)
    {
        c.setParameters (k.thresholdDb, k.drive, k.attackIndex, k.releaseIndex, k.makeupDb, k.mixPercent,
                         k.sideChainHpfIndex);
    }

    /** A compressor prepared the way the engine prepares it, with its smoothers
        already on the given controls. */
    std::unique_ptr<VariMuCompressor> makeCompressor (double rate, const Controls& k, const BusCharacter& unit = {},
                                                      int maxBlock = 512, bool bypassed = false)
    {
        auto c = std::make_unique<VariMuCompressor>();
        c->bypassed = bypassed;
        c->applyUnitCharacter (unit);
        apply (*c, k);   // smoother targets, snapped by prepare
        c->prepare (rate, maxBlock);
        apply (*c, k);   // time constants for the new rate
        return c;
    }

    float gainOf (double db) { return (float) std::pow (10.0, db / 20.0); }

    juce::AudioBuffer<float> constant (int samples, float value)
    {
        juce::AudioBuffer<float> buffer (2, samples);

        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, samples);

        return buffer;
    }

    using DspTestSignals::sine;

    using MasterDynamicsChecks::run;

    /** Feeds a steady key (the same constant on both channels) for a second
        and returns the gain reduction of the last block. */
    double settledReductionDb (VariMuCompressor& c, double rate, float level)
    {
        juce::AudioBuffer<float> block (2, 512);

        for (int done = 0; done < (int) rate; done += block.getNumSamples())
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (block.getWritePointer (ch), level, block.getNumSamples());

            c.process (block, block.getNumSamples());
        }

        return c.gainReductionDb;
    }

    /** Gain reduction after each of `samples` samples of silence, one sample
        per block. */
    std::vector<double> releaseTrace (VariMuCompressor& c, int samples)
    {
        juce::AudioBuffer<float> one (2, 1);
        std::vector<double> trace;

        for (int i = 0; i < samples; ++i)
        {
            one.clear();
            c.process (one, 1);
            trace.push_back (c.gainReductionDb);
        }

        return trace;
    }

    double rms (const juce::AudioBuffer<float>& buffer, int channel, int start, int count)
    {
        double sum = 0.0;

        for (int i = start; i < start + count; ++i)
            sum += (double) buffer.getSample (channel, i) * buffer.getSample (channel, i);

        return std::sqrt (sum / count);
    }

    /** Amplitude of the `frequencyHz` component of a whole number of periods. */
    double amplitudeAt (const juce::AudioBuffer<float>& buffer, int channel, int start, int count, double rate,
                        double frequencyHz)
    {
        double re = 0.0, im = 0.0;

        for (int i = 0; i < count; ++i)
        {
            const double phase = 2.0 * pi * frequencyHz * (start + i) / rate;
            re += buffer.getSample (channel, start + i) * std::cos (phase);
            im += buffer.getSample (channel, start + i) * std::sin (phase);
        }

        return 2.0 * std::sqrt (re * re + im * im) / count;
    }
}

//==============================================================================
// Static curve on a steady key: no ratio control; the ratio grows with the
// level over threshold and with the drive (k = 0.12 drive + 0.3), a 10 dB soft
// knee, and at most 40 dB of reduction. Expected values from the curve itself.
TEST (VariMuCompressor, SteadyKeyReachesTheStaticCurve)
{
    juce::ScopedNoDenormals noDenormals;

    struct Row { double thresholdDb, drive, levelDb, expectedDb; };
    const Row rows[] {
        { -20.0,  3.0, -26.0,   0.0 },                // 6 dB below threshold
        { -20.0,  3.0, -25.0,   0.0 },                // knee starts 5 dB below
        { -20.0,  0.0, -20.0,  -0.44678714859437750 }, // at threshold: o = 1.25, k = 0.3
        { -20.0, 10.0, -20.0,  -0.54824561403508780 }, // at threshold: o = 1.25, k = 1.5
        { -20.0,  3.0, -16.0,  -1.91948630947684060 }, // inside the knee
        { -20.0,  0.0, -10.0,  -4.62365591397849400 }, // 10 dB over, ratio 1.86
        { -20.0, 10.0, -10.0,  -6.96969696969697100 }, // 10 dB over, ratio 3.3
        { -40.0,  0.0,   0.0, -26.39455782312925400 }, // 40 dB over, ratio 2.94
        { -40.0, 10.0, -10.0, -25.65217391304348000 }, // 30 dB over, ratio 6.9
        { -40.0, 10.0,  15.0, -40.0 },                // 55 dB over: held at the 40 dB limit
    };

    for (const double rate : sampleRates)
    {
        for (const auto& row : rows)
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, threshold " << row.thresholdDb << ", drive "
                                             << row.drive << ", level " << row.levelDb);
            Controls k;
            k.thresholdDb = row.thresholdDb;
            k.drive = row.drive;
            auto c = makeCompressor (rate, k);

            EXPECT_NEAR (settledReductionDb (*c, rate, gainOf (row.levelDb)), row.expectedDb, 1.0e-3);
        }
    }
}

TEST (VariMuCompressor, DetectorReadsTheMeanSquareLevel)
{
    juce::ScopedNoDenormals noDenormals;

    // A sine peaking at -13 dBFS has an RMS level of -16.01 dB: it meets the
    // same point of the curve as a steady key at -16 dB.
    for (const double rate : sampleRates)
    {
        SCOPED_TRACE (rate);
        auto c = makeCompressor (rate, {});
        const auto input = sine (rate, 1000.0, -13.0, (int) rate);
        run (*c, input);

        EXPECT_NEAR (c->gainReductionDb, -1.919, 0.1);
    }
}

TEST (VariMuCompressor, PinnedDeskShiftsTheThresholdByItsOffset)
{
    juce::ScopedNoDenormals noDenormals;

    // 10 dB over the control's threshold is 9.76 dB over the desk's:
    // ratio 3.2568, 6.763 dB of reduction, against 6.970 dB on a neutral desk.
    Controls k;
    k.thresholdDb = -20.0;
    k.drive = 10.0;

    for (const double rate : sampleRates)
    {
        SCOPED_TRACE (rate);
        auto pinned = makeCompressor (rate, k, pinnedMaster);
        auto neutral = makeCompressor (rate, k);

        EXPECT_NEAR (pinned->thresholdOffsetDb, pinnedThresholdOffsetDb, 1.0e-12);
        EXPECT_NEAR (settledReductionDb (*pinned, rate, gainOf (-10.0)), -6.76319331859494, 1.0e-3);
        EXPECT_NEAR (settledReductionDb (*neutral, rate, gainOf (-10.0)), -6.96969696969697, 1.0e-3);
    }
}

//==============================================================================
TEST (VariMuCompressor, LongerAttackStepsReachTheReductionLater)
{
    juce::ScopedNoDenormals noDenormals;

    for (const double rate : sampleRates)
    {
        SCOPED_TRACE (rate);
        double previousDb = -100.0;

        for (const int attack : { attack1ms, attack5ms, attack30ms })
        {
            Controls k;
            k.thresholdDb = -30.0;
            k.attackIndex = attack;
            auto c = makeCompressor (rate, k);

            // 3 ms of a loud key from silence.
            const auto input = constant ((int) (0.003 * rate), 1.0f);
            run (*c, input, input.getNumSamples());

            EXPECT_GT (c->gainReductionDb, previousDb + 1.0) << "attack index " << attack;
            previousDb = c->gainReductionDb;
        }
    }
}

// Automatic release: light compression lets go at the fast automatic speed
// (0.15 s, between the 0.1 s and 0.3 s steps); after deep compression the
// release starts at the slow speed (1.5 s, between the 1 s and 2 s steps) and
// speeds up once the compressor has let go of most of it.
TEST (VariMuCompressor, AutoReleaseIsFastAfterLightAndStartsSlowAfterDeepCompression)
{
    juce::ScopedNoDenormals noDenormals;

    auto recoveredAfterStop = [] (double rate, double thresholdDb, int releaseIndex)
    {
        Controls k;
        k.thresholdDb = thresholdDb;
        k.releaseIndex = releaseIndex;
        auto c = makeCompressor (rate, k);
        run (*c, sine (rate, 100.0, 0.0, (int) rate), 1);

        const double atStop = c->gainReductionDb;
        auto trace = releaseTrace (*c, (int) (0.25 * rate));

        for (auto& value : trace)
            value -= atStop;   // dB recovered since the key stopped

        return trace;
    };

    for (const double rate : sampleRates)
    {
        SCOPED_TRACE (rate);
        auto at = [rate] (const std::vector<double>& trace, double seconds) { return trace[(size_t) (seconds * rate)]; };

        // About 3 dB of reduction.
        const auto lightAuto = recoveredAfterStop (rate, -9.0, releaseAuto);
        const auto lightFast = recoveredAfterStop (rate, -9.0, release0_1s);
        const auto lightSlower = recoveredAfterStop (rate, -9.0, release0_3s);

        for (const double t : { 0.02, 0.05, 0.1, 0.2 })
        {
            SCOPED_TRACE (testing::Message() << "light, " << t << " s after the stop");
            EXPECT_GT (at (lightAuto, t), at (lightSlower, t));
            EXPECT_LT (at (lightAuto, t), at (lightFast, t));
        }

        // About 20 dB of reduction.
        const auto deepAuto = recoveredAfterStop (rate, -30.0, releaseAuto);
        const auto deep1s = recoveredAfterStop (rate, -30.0, release1s);
        const auto deep2s = recoveredAfterStop (rate, -30.0, release2s);
        const auto deep0_1s = recoveredAfterStop (rate, -30.0, release0_1s);
        const auto deep0_3s = recoveredAfterStop (rate, -30.0, release0_3s);

        for (const double t : { 0.01, 0.02, 0.03 })
        {
            SCOPED_TRACE (testing::Message() << "deep, " << t << " s after the stop");
            EXPECT_GT (at (deepAuto, t), at (deep2s, t));
            EXPECT_LT (at (deepAuto, t), at (deep1s, t));
        }

        SCOPED_TRACE ("deep, 0.2 s after the stop");
        EXPECT_GT (at (deepAuto, 0.2), at (deep0_3s, 0.2));
        EXPECT_LT (at (deepAuto, 0.2), at (deep0_1s, 0.2));
    }
}

//==============================================================================
TEST (VariMuCompressor, SideChainHighPassKeepsLowFrequenciesFromDrivingTheReduction)
{
    juce::ScopedNoDenormals noDenormals;

    for (const double rate : sampleRates)
    {
        SCOPED_TRACE (rate);
        auto reductionFor = [rate] (double frequencyHz, int sideChainIndex)
        {
            Controls k;
            k.thresholdDb = -40.0;
            k.sideChainHpfIndex = sideChainIndex;
            auto c = makeCompressor (rate, k);
            run (*c, sine (rate, frequencyHz, -6.0, (int) rate));
            return (double) c->gainReductionDb;
        };

        // 40 Hz: each step of the high-pass takes more of the key away.
        double previousDb = reductionFor (40.0, sideChainOff);
        EXPECT_LT (previousDb, -10.0);

        for (int index = 1; index <= sideChain300Hz; ++index)
        {
            const double db = reductionFor (40.0, index);
            EXPECT_GT (db, previousDb + 0.5) << "side-chain index " << index;
            previousDb = db;
        }

        EXPECT_GT (previousDb, -1.0);

        // 2 kHz passes every step: the reduction stays where it was.
        EXPECT_NEAR (reductionFor (2000.0, sideChain300Hz), reductionFor (2000.0, sideChainOff), 0.3);
    }
}

TEST (VariMuCompressor, MakeUpRaisesTheOutputByItsGain)
{
    juce::ScopedNoDenormals noDenormals;

    for (const double rate : sampleRates)
    {
        auto outputLevelDb = [rate] (double makeupDb)
        {
            Controls k;
            k.thresholdDb = 0.0;   // 40 dB above the tone: no reduction
            k.drive = 0.0;         // no valve colour on a neutral desk
            k.makeupDb = makeupDb;
            auto c = makeCompressor (rate, k);
            const auto output = run (*c, sine (rate, 1000.0, -40.0, (int) rate));
            const int tail = (int) (0.5 * rate);
            return 20.0 * std::log10 (rms (output, 0, tail, tail));
        };

        const double unityDb = outputLevelDb (0.0);
        EXPECT_NEAR (unityDb, -43.0103, 0.02) << rate;   // the tone's own RMS level

        for (const double makeupDb : { 3.0, 6.0, 12.0 })
            EXPECT_NEAR (outputLevelDb (makeupDb) - unityDb, makeupDb, 1.0e-3) << rate << " Hz, make-up " << makeupDb;
    }
}

TEST (VariMuCompressor, ValveColourAddsAThirdHarmonicThatGrowsWithDrive)
{
    juce::ScopedNoDenormals noDenormals;
    constexpr double rate = 48000.0;
    constexpr double peak = 0.5;

    for (const double drive : { 0.0, 5.0, 10.0 })
    {
        SCOPED_TRACE (drive);
        Controls k;
        k.thresholdDb = 0.0;   // below the knee
        k.drive = drive;
        auto c = makeCompressor (rate, k);
        const auto output = run (*c, sine (rate, 1000.0, 20.0 * std::log10 (peak), (int) rate));

        // y - c |y| y on a sine: the third harmonic is c peak^2 8 / (15 pi).
        const int start = (int) (0.5 * rate), count = (int) (0.25 * rate);
        const double third = amplitudeAt (output, 0, start, count, rate, 3000.0);
        const double expected = 0.003 * drive * peak * peak * 8.0 / (15.0 * pi);

        EXPECT_NEAR (third, expected, 0.05 * expected + 1.0e-6);
    }
}

//==============================================================================
TEST (VariMuCompressor, MixBlendsTheInputWithTheCompressedSignal)
{
    juce::ScopedNoDenormals noDenormals;

    for (const double rate : sampleRates)
    {
        SCOPED_TRACE (rate);
        Controls k;
        k.thresholdDb = -30.0;
        k.makeupDb = 6.0;
        const auto input = sine (rate, 220.0, -3.0, (int) (0.5 * rate));

        auto full = makeCompressor (rate, k);
        const auto compressed = run (*full, input);

        for (const double mixPercent : { 0.0, 25.0, 50.0, 75.0 })
        {
            SCOPED_TRACE (mixPercent);
            k.mixPercent = mixPercent;
            auto c = makeCompressor (rate, k);
            const auto output = run (*c, input);
            const double w = mixPercent * 0.01;

            for (int ch = 0; ch < 2; ++ch)
            {
                for (int i = 0; i < input.getNumSamples(); ++i)
                {
                    const double x = input.getSample (ch, i);
                    const double expected = x + (compressed.getSample (ch, i) - x) * w;

                    if (mixPercent == 0.0)
                        ASSERT_EQ (output.getSample (ch, i), input.getSample (ch, i)) << "sample " << i;
                    else
                        ASSERT_NEAR (output.getSample (ch, i), expected, 1.0e-6) << "sample " << i;
                }
            }
        }
    }
}

TEST (VariMuCompressor, BypassCrossfadesOverTenMilliseconds)
{
    juce::ScopedNoDenormals noDenormals;

    for (const double rate : sampleRates)
    {
        SCOPED_TRACE (rate);
        Controls k;
        k.thresholdDb = 0.0;
        k.drive = 0.0;
        k.makeupDb = 12.0;   // processed = about 4 x dry
        const auto input = sine (rate, 1000.0, -20.0, (int) rate);

        auto active = makeCompressor (rate, k);
        auto bypassed = makeCompressor (rate, k, {}, 512, true);
        juce::AudioBuffer<float> leaving;
        ASSERT_NO_FATAL_FAILURE (BypassCrossfade::check (*active, *bypassed, input, rate, 0.02, leaving));
    }
}

//==============================================================================
// What every master dynamics stage does alike with its buffers, on a
// compressor working well below its threshold.
namespace
{
    auto compressorMaker (double rate, const Controls& k, const BusCharacter& unit = {})
    {
        return [rate, k, unit] (int maxBlock) { return makeCompressor (rate, k, unit, maxBlock); };
    }
}

TEST (VariMuCompressor, NonFiniteInputSampleIsTakenAsSilence)
{
    constexpr double rate = 48000.0;
    Controls k;
    k.thresholdDb = -30.0;
    k.releaseIndex = releaseAuto;
    k.sideChainHpfIndex = 2;
    ASSERT_NO_FATAL_FAILURE (MasterDynamicsChecks::nonFiniteSampleIsTakenAsSilence (
        compressorMaker (rate, k), sine (rate, 220.0, -3.0, (int) rate), 0, -5.0f));
}

TEST (VariMuCompressor, LongBlockIsWorkedThroughInPiecesWithoutAllocating)
{
    constexpr double rate = 44100.0;
    Controls k;
    k.thresholdDb = -30.0;
    k.makeupDb = 3.0;
    k.mixPercent = 70.0;
    ASSERT_NO_FATAL_FAILURE (MasterDynamicsChecks::longBlockIsWorkedThroughInPiecesWithoutAllocating (
        compressorMaker (rate, k), sine (rate, 330.0, -3.0, 4000), 64));
}

TEST (VariMuCompressor, OneChannelBufferIsCompressedAsMono)
{
    constexpr double rate = 48000.0;
    Controls k;
    k.thresholdDb = -30.0;
    ASSERT_NO_FATAL_FAILURE (MasterDynamicsChecks::oneChannelBufferIsProcessedAsMono (
        compressorMaker (rate, k, pinnedMaster), sine (rate, 150.0, -3.0, 24000), -3.0f));
}

TEST (VariMuCompressor, UnpreparedCompressorLeavesTheBufferAlone)
{
    VariMuCompressor c;
    apply (c, {});
    ASSERT_NO_FATAL_FAILURE (MasterDynamicsChecks::unpreparedStageLeavesTheBufferAlone (c, sine (44100.0, 1000.0, 0.0, 256)));
}
