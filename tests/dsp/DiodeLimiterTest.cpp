#include "dsp/DiodeLimiter.h"

#include "support/BypassCrossfade.h"
#include "support/MasterDynamicsChecks.h"
#include "support/DspTestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace
{
    const double sampleRates[] { 44100.0, 48000.0, 96000.0 };

    constexpr int releaseFast = 0, releaseMedium = 1, releaseSlow = 2, releaseAuto = 3;

    /** Master tolerances away from neutral, at the edge of what desks draw:
        threshold offset +0.12 dB, bias 2.5e-4, time scale 1.00024. */
    const BusCharacter pinnedMaster { 1.02, 0.99, 1.01, 1.03, 0.8, 0.0005, 0.0003, 1.05, 0.0004 };
    constexpr double pinnedThresholdOffsetDb = 0.12;

    struct Controls
    {
        double thresholdDb = 0.0;
        double ceilingDb = -0.3;
        int releaseIndex = releaseAuto;
    };

    /** A limiter prepared the way the engine prepares it, with its smoothers
        already on the given controls. */
    std::unique_ptr<DiodeLimiter> makeLimiter (double rate, const Controls& k, const BusCharacter& unit = {},
                                               int maxBlock = 512, bool bypassed = false)
    {
        auto l = std::make_unique<DiodeLimiter>();
        l->bypassed = bypassed;
        l->applyUnitCharacter (unit);
        l->setParameters (k.thresholdDb, k.ceilingDb, k.releaseIndex);   // smoother targets, snapped by prepare
        l->prepare (rate, maxBlock);
        l->setParameters (k.thresholdDb, k.ceilingDb, k.releaseIndex);
        return l;
    }

    float gainOf (double db) { return (float) std::pow (10.0, db / 20.0); }

    using DspTestSignals::sine;

    using MasterDynamicsChecks::run;

    /** Feeds a steady level (the same constant on both channels) for half a
        second and returns the gain reduction of the last block. */
    double settledReductionDb (DiodeLimiter& l, double rate, float level)
    {
        juce::AudioBuffer<float> block (2, 512);

        for (int done = 0; done < (int) (0.5 * rate); done += block.getNumSamples())
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (block.getWritePointer (ch), level, block.getNumSamples());

            l.process (block, block.getNumSamples());
        }

        return l.gainReductionDb;
    }

    /** Gain reduction after each of `samples` samples of `input` (silence
        past its end), one sample per block. */
    std::vector<double> reductionTrace (DiodeLimiter& l, const juce::AudioBuffer<float>& input, int samples)
    {
        juce::AudioBuffer<float> one (2, 1);
        std::vector<double> trace;

        for (int i = 0; i < samples; ++i)
        {
            for (int ch = 0; ch < 2; ++ch)
                one.setSample (ch, 0, i < input.getNumSamples() ? input.getSample (ch, i) : 0.0f);

            l.process (one, 1);
            trace.push_back (l.gainReductionDb);
        }

        return trace;
    }

    float peakOf (const juce::AudioBuffer<float>& buffer, int start = 0)
    {
        float peak = 0.0f;

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = start; i < buffer.getNumSamples(); ++i)
                peak = std::max (peak, std::abs (buffer.getSample (ch, i)));

        return peak;
    }
}

//==============================================================================
// Static curve on a steady level: ratio 1.5 + 3.5 (over / 3)^2 over the first
// 3 dB, 5 + 15 ((over - 3) / 3)^2 up to 6 dB, then 20 + 5 per dB up to 100;
// at most 30 dB of reduction. Expected values from the curve itself.
TEST (DiodeLimiter, SteadyLevelReachesTheStaticCurve)
{
    juce::ScopedNoDenormals noDenormals;

    struct Row { double thresholdDb, levelDb, expectedDb; };
    const Row rows[] {
        {   0.0, -1.0,   0.0 },                 // below threshold
        {   0.0,  1.5,  -0.86842105263157900 },  // ratio 2.375
        {   0.0,  3.0,  -2.4 },                 // ratio 5
        {   0.0,  4.5,  -3.98571428571428600 },  // ratio 8.75
        {   0.0,  6.0,  -5.7 },                 // ratio 20
        { -10.0, -4.0,  -5.7 },                 // the same over a lower threshold
        {   0.0, 10.0,  -9.75 },                // ratio 40
        {   0.0, 22.0, -21.78 },                // ratio 100 from 22 dB over
        { -20.0, 10.0, -29.7 },                 // ratio 100
        { -20.0, 20.0, -30.0 },                 // held at the 30 dB limit
    };

    for (const double rate : sampleRates)
    {
        for (const auto& row : rows)
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, threshold " << row.thresholdDb << ", level "
                                             << row.levelDb);
            Controls k;
            k.thresholdDb = row.thresholdDb;
            auto l = makeLimiter (rate, k);

            EXPECT_NEAR (settledReductionDb (*l, rate, gainOf (row.levelDb)), row.expectedDb, 1.0e-3);
        }
    }
}

TEST (DiodeLimiter, PinnedDeskShiftsTheThresholdByItsOffset)
{
    juce::ScopedNoDenormals noDenormals;

    // 6 dB over the control's threshold is 5.88 dB over the desk's: ratio
    // 18.824, 5.568 dB of reduction, against 5.7 dB on a neutral desk.
    for (const double rate : sampleRates)
    {
        SCOPED_TRACE (rate);
        auto pinned = makeLimiter (rate, {}, pinnedMaster);
        auto neutral = makeLimiter (rate, {});

        EXPECT_NEAR (pinned->thresholdOffsetDb, pinnedThresholdOffsetDb, 1.0e-12);
        EXPECT_NEAR (settledReductionDb (*pinned, rate, gainOf (6.0)), -5.56758, 1.0e-3);
        EXPECT_NEAR (settledReductionDb (*neutral, rate, gainOf (6.0)), -5.7, 1.0e-3);
    }
}

TEST (DiodeLimiter, PinnedDeskColoursTheTwoSidesDifferently)
{
    juce::ScopedNoDenormals noDenormals;
    constexpr double rate = 48000.0;

    // The same signal on both sides while limiting: the desk's bias pushes the
    // sides apart; a neutral desk keeps them identical.
    const auto input = sine (rate, 220.0, 6.0, (int) (0.5 * rate));
    auto pinned = makeLimiter (rate, {}, pinnedMaster);
    auto neutral = makeLimiter (rate, {});
    const auto pinnedOutput = run (*pinned, input);
    const auto neutralOutput = run (*neutral, input);

    double largestPinnedDifference = 0.0;

    for (int i = 0; i < input.getNumSamples(); ++i)
    {
        ASSERT_EQ (neutralOutput.getSample (0, i), neutralOutput.getSample (1, i)) << "sample " << i;
        largestPinnedDifference = std::max (largestPinnedDifference,
                                            (double) std::abs (pinnedOutput.getSample (0, i) - pinnedOutput.getSample (1, i)));
    }

    // A bias of 2.5e-4 on an output power of about 0.005: a few parts in ten
    // million, several float steps at full scale.
    EXPECT_GT (largestPinnedDifference, 3.0e-7);
    EXPECT_LT (largestPinnedDifference, 1.0e-5);
}

//==============================================================================
TEST (DiodeLimiter, CeilingHoldsOnHotSignals)
{
    juce::ScopedNoDenormals noDenormals;

    std::mt19937 random (7);
    std::uniform_real_distribution<float> uniform (-10.0f, 10.0f);

    for (const double rate : sampleRates)
    {
        const int length = (int) (0.5 * rate);

        juce::AudioBuffer<float> noise (2, length), square (2, length), spikes (2, length);
        spikes.clear();

        for (int i = 0; i < length; ++i)
        {
            for (int ch = 0; ch < 2; ++ch)
            {
                noise.setSample (ch, i, uniform (random));
                square.setSample (ch, i, (i / (int) (rate / 100.0)) % 2 == 0 ? 4.0f : -4.0f);
            }

            if (i % 4801 == 100)
                spikes.setSample (i % 2, i, i % 3 == 0 ? 30.0f : -30.0f);
        }

        struct Signal { const char* name; juce::AudioBuffer<float> buffer; };
        const Signal signals[] {
            { "1 kHz sine at +12 dBFS", sine (rate, 1000.0, 12.0, length) },
            { "50 Hz sine at +20 dBFS", sine (rate, 50.0, 20.0, length) },
            { "noise peaking at +20 dBFS", noise },
            { "50 Hz square at +12 dBFS", square },
            { "single-sample spikes at +30 dBFS", spikes },
        };

        for (const double ceilingDb : { 0.0, -0.3, -1.0, -3.0 })
        {
            for (const double thresholdDb : { 0.0, -20.0 })
            {
                for (const int release : { releaseFast, releaseAuto })
                {
                    for (const auto& signal : signals)
                    {
                        SCOPED_TRACE (testing::Message() << rate << " Hz, ceiling " << ceilingDb << ", threshold "
                                                         << thresholdDb << ", release " << release << ", "
                                                         << signal.name);
                        auto l = makeLimiter (rate, { thresholdDb, ceilingDb, release });
                        const auto output = run (*l, signal.buffer);

                        EXPECT_LE ((double) peakOf (output), std::pow (10.0, ceilingDb / 20.0));
                    }
                }
            }
        }
    }
}

// Threshold 0 dB, ceiling -0.3 dB: nothing below 0 dBFS reaches the detector,
// the output is clean up to -3.3 dBFS and leans into the ceiling above it.
TEST (DiodeLimiter, CeilingCurveShapesPeaksAboveThreeDecibelsBelowIt)
{
    juce::ScopedNoDenormals noDenormals;

    for (const double rate : sampleRates)
    {
        struct Row { double peakDb, expectedPeak; };
        const Row rows[] {
            { -12.0, 0.25118864315095800 },   // clean
            {  -6.0, 0.50118723362727230 },   // clean
            {  -3.5, 0.66834391756861460 },   // clean, just under the curve
            {  -1.0, 0.86054309618314060 },   // start + span tanh ((x - start) / span)
            {  -0.1, 0.90767866714579180 },
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, sine peaking at " << row.peakDb << " dBFS");
            auto l = makeLimiter (rate, {});
            const auto output = run (*l, sine (rate, 1000.0, row.peakDb, (int) (0.5 * rate)));

            EXPECT_EQ (l->gainReductionDb, 0.0f);
            EXPECT_NEAR (peakOf (output, (int) (0.25 * rate)), row.expectedPeak, 1.0e-3);
        }
    }
}

//==============================================================================
TEST (DiodeLimiter, SingleSamplePeakHoldsTheEnvelopeForOneMillisecond)
{
    juce::ScopedNoDenormals noDenormals;

    for (const double rate : sampleRates)
    {
        for (const int release : { releaseFast, releaseSlow, releaseAuto })
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, release " << release);
            auto l = makeLimiter (rate, { -20.0, -0.3, release });

            // One sample at +6 dBFS (the larger side counts), then silence.
            juce::AudioBuffer<float> one (2, 1);
            std::vector<double> envelope, reduction;

            for (int i = 0; i < (int) (0.01 * rate); ++i)
            {
                one.setSample (0, 0, i == 0 ? -1.0f : 0.0f);
                one.setSample (1, 0, i == 0 ? 2.0f : 0.0f);
                l->process (one, 1);
                envelope.push_back (l->envelope);
                reduction.push_back (l->gainReductionDb);
            }

            const int holdSamples = (int) (rate * 0.001);

            for (int i = 1; i <= holdSamples; ++i)
                ASSERT_EQ (envelope[(size_t) i], envelope[0]) << "sample " << i;

            for (int i = holdSamples + 1; i < (int) envelope.size(); ++i)
                ASSERT_LT (envelope[(size_t) i], envelope[(size_t) i - 1]) << "sample " << i;

            // The reduction deepens through the hold and lets go after it.
            const double heldDb = reduction[(size_t) holdSamples];
            EXPECT_LT (heldDb, -3.0);
            EXPECT_EQ (*std::min_element (reduction.begin(), reduction.end()), heldDb);

            for (int i = 1; i <= holdSamples; ++i)
                ASSERT_LE (reduction[(size_t) i], reduction[(size_t) i - 1]) << "sample " << i;

            for (int i = holdSamples + 1; i < (int) reduction.size(); ++i)
                ASSERT_GE (reduction[(size_t) i], reduction[(size_t) i - 1]) << "sample " << i;

            EXPECT_GT (reduction.back(), heldDb + 0.01);
        }
    }
}

// Automatic release: after a short burst the limiter lets go at the fast
// automatic speed (between Fast and Medium); after sustained limiting deeper
// than 3 dB at the slow one (slower than Slow).
TEST (DiodeLimiter, AutoReleaseIsFastAfterABurstAndSlowAfterSustainedLimiting)
{
    juce::ScopedNoDenormals noDenormals;

    auto recoveredAfterStop = [] (double rate, double burstSeconds, int releaseIndex)
    {
        auto l = makeLimiter (rate, { -6.0, -0.3, releaseIndex });
        const int burst = (int) (burstSeconds * rate);
        auto trace = reductionTrace (*l, sine (rate, 100.0, 0.0, burst), burst + (int) (0.3 * rate));
        const double atStop = trace[(size_t) burst - 1];
        EXPECT_LT (atStop, -4.0);

        std::vector<double> recovered (trace.begin() + burst, trace.end());

        for (auto& value : recovered)
            value -= atStop;   // dB recovered since the burst stopped

        return recovered;
    };

    for (const double rate : sampleRates)
    {
        SCOPED_TRACE (rate);
        auto at = [rate] (const std::vector<double>& trace, double seconds) { return trace[(size_t) (seconds * rate)]; };

        const auto burstAuto = recoveredAfterStop (rate, 0.01, releaseAuto);
        const auto burstFast = recoveredAfterStop (rate, 0.01, releaseFast);
        const auto burstMedium = recoveredAfterStop (rate, 0.01, releaseMedium);

        for (const double t : { 0.01, 0.02, 0.05, 0.1 })
        {
            SCOPED_TRACE (testing::Message() << "burst, " << t << " s after the stop");
            EXPECT_GT (at (burstAuto, t), at (burstMedium, t));
            EXPECT_LT (at (burstAuto, t), at (burstFast, t));
        }

        const auto sustainedAuto = recoveredAfterStop (rate, 2.0, releaseAuto);
        const auto sustainedSlow = recoveredAfterStop (rate, 2.0, releaseSlow);

        for (const double t : { 0.01, 0.05, 0.1, 0.2 })
        {
            SCOPED_TRACE (testing::Message() << "sustained, " << t << " s after the stop");
            EXPECT_GT (at (sustainedAuto, t), 0.0);
            EXPECT_LT (at (sustainedAuto, t), at (sustainedSlow, t));
        }
    }
}

//==============================================================================
TEST (DiodeLimiter, BypassCrossfadesOverTenMilliseconds)
{
    juce::ScopedNoDenormals noDenormals;

    for (const double rate : sampleRates)
    {
        SCOPED_TRACE (rate);
        // Peaks of +6 dBFS: bypassed they pass untouched.
        const auto input = sine (rate, 1000.0, 6.0, (int) rate);

        auto active = makeLimiter (rate, {});
        auto bypassed = makeLimiter (rate, {}, {}, 512, true);
        juce::AudioBuffer<float> leaving;
        ASSERT_NO_FATAL_FAILURE (BypassCrossfade::check (*active, *bypassed, input, rate, 0.05, leaving));

        // Out of bypass, the ceiling holds once the crossfade is done.
        EXPECT_LE ((double) peakOf (leaving, (int) (0.1 * rate)), std::pow (10.0, -0.3 / 20.0));
    }
}

//==============================================================================
// What every master dynamics stage does alike with its buffers, on a limiter
// pulling a hot sine down by more than 3 dB.
namespace
{
    auto limiterMaker (double rate, const Controls& k)
    {
        return [rate, k] (int maxBlock) { return makeLimiter (rate, k, pinnedMaster, maxBlock); };
    }
}

TEST (DiodeLimiter, NonFiniteInputSampleIsTakenAsSilence)
{
    constexpr double rate = 48000.0;
    ASSERT_NO_FATAL_FAILURE (MasterDynamicsChecks::nonFiniteSampleIsTakenAsSilence (
        limiterMaker (rate, {}), sine (rate, 220.0, 6.0, (int) rate), 1, -3.0f));
}

TEST (DiodeLimiter, LongBlockIsWorkedThroughInPiecesWithoutAllocating)
{
    constexpr double rate = 44100.0;
    ASSERT_NO_FATAL_FAILURE (MasterDynamicsChecks::longBlockIsWorkedThroughInPiecesWithoutAllocating (
        limiterMaker (rate, { -3.0, -0.5, releaseAuto }), sine (rate, 330.0, 9.0, 4000), 64));
}

TEST (DiodeLimiter, OneChannelBufferIsLimitedAsMono)
{
    constexpr double rate = 48000.0;
    ASSERT_NO_FATAL_FAILURE (MasterDynamicsChecks::oneChannelBufferIsProcessedAsMono (
        limiterMaker (rate, { -2.0, -0.3, releaseAuto }), sine (rate, 150.0, 8.0, 24000), -3.0f));
}

TEST (DiodeLimiter, UnpreparedLimiterLeavesTheBufferAlone)
{
    DiodeLimiter l;
    l.setParameters (-10.0, -0.3, releaseAuto);
    ASSERT_NO_FATAL_FAILURE (MasterDynamicsChecks::unpreparedStageLeavesTheBufferAlone (l, sine (44100.0, 1000.0, 6.0, 256)));
}

TEST (DiodeLimiter, ReleaseControlIsClampedToItsFourSteps)
{
    DiodeLimiter l;
    l.prepare (48000.0, 64);

    // Indices past Auto select Auto; below Fast select Fast.
    l.setParameters (0.0, -0.3, 5);
    EXPECT_EQ (l.releaseIndex, releaseAuto);
    l.setParameters (0.0, -0.3, -2);
    EXPECT_EQ (l.releaseIndex, releaseFast);

    // Fast falls to a ninth in 50 ms.
    EXPECT_NEAR (std::pow (l.releaseCoeff, 0.05 * 48000.0), 1.0 / 9.0, 1.0e-9);
}
