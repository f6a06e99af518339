#include "dsp/ChannelOptoCompressor.h"
#include "dsp/FastMath.h"
#include "dsp/FastMathBlock.h"

#include <gtest/gtest.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
    const double sampleRates[] { 44100.0, 48000.0, 96000.0 };

    ChannelOptoCompressor preparedCompressor (double sampleRate)
    {
        ChannelOptoCompressor opto;
        opto.prepare (sampleRate);
        return opto;
    }

    /** Two sides, processed by the compressor in blocks of 512 as the strip
        core does. */
    struct StereoSignal
    {
        std::vector<float> left, right;

        void runThrough (ChannelOptoCompressor& opto, double knob)
        {
            for (size_t start = 0; start < left.size(); start += 512)
                opto.process (left.data() + start, right.data() + start,
                              (int) std::min<size_t> (512, left.size() - start), knob);
        }
    };

    /** A full-swing square at half the sample rate: the peak detector sees a
        steady level, and the curves act on it as on a constant. */
    StereoSignal nyquistSquare (double amplitude, int numSamples)
    {
        StereoSignal s;
        s.left.resize ((size_t) numSamples);

        for (int n = 0; n < numSamples; ++n)
            s.left[(size_t) n] = (float) ((n & 1) == 0 ? amplitude : -amplitude);

        s.right = s.left;
        return s;
    }

    StereoSignal silence (int numSamples)
    {
        return { std::vector<float> ((size_t) numSamples), std::vector<float> ((size_t) numSamples) };
    }

    double dbToGain (double dB) { return std::pow (10.0, dB / 20.0); }

    class ChannelOptoCompressorTest : public ::testing::Test
    {
    protected:
        juce::ScopedNoDenormals noDenormals;
    };
}

//==============================================================================
// A steady level for a few seconds: the applied reduction settles on the
// target of the curve (threshold -6 dBFS at knob 0 down to -38 dBFS at 1,
// ratio growing with overshoot and knob, at most 30 dB), and the output is
// the reduced, lightly coloured, DC-blocked signal with make-up of half the
// reduction times the knob, at most 12 dB.
TEST_F (ChannelOptoCompressorTest, SteadyLevelSettlesOnTheReductionCurve)
{
    struct Case { double levelDbfs, knob, thresholdOffsetDb, reductionDb, makeUpDb; };
    const Case cases[] {
        { -30.0, 0.5,  0.0,  0.0,        0.0 },          // below the -22 dBFS threshold
        { -18.0, 1.0,  0.0, 17.5,        8.75 },         // 20 dB over at ratio 8
        { -10.0, 0.5,  0.0,  9.44680851, 2.36170213 },   // 12 dB over at ratio 4.7
        {  -6.0, 0.25, 0.0,  5.71428571, 0.71428571 },   // 8 dB over at ratio 3.5
        {  -6.0, 1.0,  0.0, 29.24137931, 12.0 },         // make-up held at 12 dB
        {   0.0, 1.0,  0.0, 30.0,        12.0 },         // 35.2 dB asked, held at 30 dB
        { -18.0, 1.7,  0.0, 17.5,        8.75 },         // the knob stops at 1
        { -18.0, 1.0,  2.0, 15.56756757, 7.78378378 },   // threshold 2 dB higher
    };

    for (double sampleRate : sampleRates)
        for (const auto& c : cases)
        {
            SCOPED_TRACE (testing::Message() << sampleRate << " Hz, " << c.levelDbfs << " dBFS, knob " << c.knob
                                             << ", offset " << c.thresholdOffsetDb);

            auto opto = preparedCompressor (sampleRate);
            opto.thresholdOffsetDb = c.thresholdOffsetDb;
            opto.amount.current = opto.amount.target = std::min (1.0, c.knob);

            const double amplitude = dbToGain (c.levelDbfs);
            auto signal = nyquistSquare (amplitude, (int) (3.0 * sampleRate));
            signal.runThrough (opto, c.knob);

            EXPECT_NEAR (-opto.reductionDb, c.reductionDb, 1e-4);

            // The square keeps its shape through gain and colour; the DC
            // blocker lifts a Nyquist square by 2 / (1 + R).
            const double knob = std::min (1.0, c.knob);
            const double reduced = amplitude * dbToGain (-c.reductionDb);
            const double colour = std::min (0.08, c.reductionDb * knob * 0.002);
            const double coloured = reduced + (colour > 1e-6 ? colour * reduced * reduced : 0.0);
            const double expected = coloured * dbToGain (c.makeUpDb) * 2.0 / (1.0 + opto.dcLeft.R);

            EXPECT_NEAR (std::abs (signal.left.back()), expected, 2e-5 * expected);
            EXPECT_NEAR (std::abs (signal.right.back()), expected, 2e-5 * expected);
        }
}

TEST_F (ChannelOptoCompressorTest, MakeUpNeverExceedsTwelveDecibels)
{
    for (double levelDbfs : { -8.0, -6.0, -3.0, 0.0 })
    {
        auto opto = preparedCompressor (48000.0);
        opto.amount.current = opto.amount.target = 1.0;

        const double amplitude = dbToGain (levelDbfs);
        auto signal = nyquistSquare (amplitude, 96000);
        signal.runThrough (opto, 1.0);

        const double reductionDb = -opto.reductionDb;
        ASSERT_GT (0.5 * reductionDb, 12.0) << levelDbfs;

        const double reduced = amplitude * dbToGain (-reductionDb);
        const double beforeMakeUp = (reduced + std::min (0.08, reductionDb * 0.002) * reduced * reduced)
                                    * 2.0 / (1.0 + opto.dcLeft.R);
        const double makeUpDb = 20.0 * std::log10 (std::abs (signal.left.back()) / beforeMakeUp);

        EXPECT_NEAR (makeUpDb, 12.0, 1e-3) << levelDbfs;
    }
}

// The applied reduction is 70 % fast follower and 30 % slow one: once the
// signal stops, the fast part is gone within a fraction of a second and the
// slow part lets go over seconds.
TEST_F (ChannelOptoCompressorTest, ReleaseLeavesTheSlowShareBehind)
{
    for (double sampleRate : sampleRates)
    {
        auto opto = preparedCompressor (sampleRate);
        opto.amount.current = opto.amount.target = 1.0;

        auto loud = nyquistSquare (dbToGain (-18.0), (int) (3.0 * sampleRate));
        loud.runThrough (opto, 1.0);
        ASSERT_NEAR (opto.reductionDb, -17.5, 1e-4);

        auto quiet = silence ((int) (0.5 * sampleRate));
        quiet.runThrough (opto, 1.0);

        // 30 % of 17.5 dB, 0.5 s into a 2 s release.
        EXPECT_NEAR (opto.reductionDb, -0.3 * 17.5 * std::exp (-0.25), 0.1) << sampleRate;
        EXPECT_LT (opto.fastReductionDb, 1e-3) << sampleRate;
    }
}

TEST_F (ChannelOptoCompressorTest, ReductionFollowsTheKnobGlide)
{
    const double sampleRate = 44100.0;
    auto opto = preparedCompressor (sampleRate);   // knob at 0
    auto reference = preparedCompressor (sampleRate);
    reference.amount.current = reference.amount.target = 1.0;

    // The knob jumps to 1 on a -6 dBFS signal: the stage glides to it over
    // 20 ms instead of clamping down at once.
    auto signal = nyquistSquare (dbToGain (-6.0), (int) (0.005 * sampleRate));
    auto same = signal;
    signal.runThrough (opto, 1.0);
    same.runThrough (reference, 1.0);

    EXPECT_NEAR (opto.amount.current, 1.0 - std::exp (-0.25), 1e-3);
    EXPECT_GT (-opto.reductionDb, 0.0);
    EXPECT_LT (-opto.reductionDb, 0.5 * -reference.reductionDb);

    auto rest = nyquistSquare (dbToGain (-6.0), (int) (3.0 * sampleRate));
    rest.runThrough (opto, 1.0);
    EXPECT_NEAR (opto.reductionDb, -29.24137931, 1e-4);
}

//==============================================================================
// With the knob at 0 the stage is a DC blocker, and the followers lose
// about 99 % of what they held per second, at every rate.
TEST_F (ChannelOptoCompressorTest, IdleBranchOnlyBlocksDcAndDecaysTheFollowers)
{
    for (double sampleRate : sampleRates)
        for (double knob : { 0.0, 0.0005, -0.4 })
        {
            SCOPED_TRACE (testing::Message() << sampleRate << " Hz, knob " << knob);

            auto opto = preparedCompressor (sampleRate);
            opto.amount.current = opto.amount.target = std::max (0.0, knob);
            opto.detector = 0.5;
            opto.fastReductionDb = 10.0;
            opto.slowReductionDb = 8.0;
            opto.reductionDb = -9.0;

            const int numSamples = (int) sampleRate;
            juce::Random random (3);
            StereoSignal signal { std::vector<float> ((size_t) numSamples), std::vector<float> ((size_t) numSamples) };

            for (int n = 0; n < numSamples; ++n)
            {
                signal.left[(size_t) n] = 0.2f + random.nextFloat() - 0.5f;
                signal.right[(size_t) n] = -0.1f + random.nextFloat() - 0.5f;
            }

            auto expected = signal;
            DcBlocker left, right;
            left.prepare (sampleRate);
            right.prepare (sampleRate);

            for (int n = 0; n < numSamples; ++n)
            {
                expected.left[(size_t) n] = (float) left.processSample (expected.left[(size_t) n]);
                expected.right[(size_t) n] = (float) right.processSample (expected.right[(size_t) n]);
            }

            signal.runThrough (opto, knob);

            EXPECT_EQ (signal.left, expected.left);
            EXPECT_EQ (signal.right, expected.right);

            const double decay = std::pow (opto.idleDecay, numSamples);
            EXPECT_NEAR (opto.detector, 0.5 * decay, 1e-9);
            EXPECT_NEAR (opto.fastReductionDb, 10.0 * decay, 1e-8);
            EXPECT_NEAR (opto.slowReductionDb, 8.0 * decay, 1e-8);
            EXPECT_NEAR (opto.reductionDb, -9.0 * decay, 1e-8);

            // About exp (-4.41) of each state after one second, whatever the rate.
            EXPECT_NEAR (decay, std::exp (-4.41), 2e-4);
        }
}

TEST_F (ChannelOptoCompressorTest, TurningTheKnobDownLetsTheFollowersDecay)
{
    const double sampleRate = 48000.0;
    auto opto = preparedCompressor (sampleRate);
    opto.amount.current = opto.amount.target = 1.0;

    auto loud = nyquistSquare (dbToGain (-10.0), (int) sampleRate);
    loud.runThrough (opto, 1.0);
    ASSERT_LT (opto.reductionDb, -20.0);

    // 20 ms glide from 1 to below 0.001 takes about ln (1000) x 20 ms.
    auto turnDown = nyquistSquare (dbToGain (-10.0), (int) (0.2 * sampleRate));
    turnDown.runThrough (opto, 0.0);
    ASSERT_LT (opto.amount.current, 0.001);

    const double held = opto.slowReductionDb;
    auto more = nyquistSquare (dbToGain (-10.0), (int) sampleRate);
    more.runThrough (opto, 0.0);

    EXPECT_NEAR (opto.slowReductionDb, held * std::pow (opto.idleDecay, sampleRate), 1e-9);
    EXPECT_LT (std::abs (opto.reductionDb), 0.5);
}

TEST_F (ChannelOptoCompressorTest, PrepareClearsTheFollowersAndSnapsTheKnob)
{
    auto opto = preparedCompressor (44100.0);
    opto.amount.current = 1.0;
    opto.amount.target = 0.6;
    auto loud = nyquistSquare (0.9, 4410);
    loud.runThrough (opto, 0.6);

    opto.prepare (96000.0);

    EXPECT_EQ (opto.amount.current, 0.6);
    EXPECT_EQ (opto.detector, 0.0);
    EXPECT_EQ (opto.fastReductionDb, 0.0);
    EXPECT_EQ (opto.slowReductionDb, 0.0);
    EXPECT_EQ (opto.reductionDb, 0.0);
    EXPECT_EQ (opto.dcLeft.y1, 0.0);
    EXPECT_DOUBLE_EQ (opto.idleDecay, 1.0 - 44100.0 / 96000.0 * 0.0001);
}

TEST_F (ChannelOptoCompressorTest, HugeFiniteSamplesKeepTheColourFinite)
{
    // The colour's square law would carry a sample of 2e21 past the float
    // range while the compressor reduces; above the input rail it turns
    // linear, so every finite input leaves a finite output.
    for (const float spike : { 1.0e20f, 2.0e21f, -2.0e21f, 1.0e30f, 1.0e37f })
    {
        auto opto = preparedCompressor (48000.0);
        auto signal = nyquistSquare (0.9, 48000);
        signal.runThrough (opto, 1.0);
        ASSERT_LT (opto.reductionDb, -3.0);

        std::vector<float> left { spike, 0.0f, 0.0f, 0.0f }, right (left);
        opto.process (left.data(), right.data(), 4, 1.0);

        for (size_t i = 0; i < left.size(); ++i)
        {
            EXPECT_TRUE (std::isfinite (left[i])) << spike << " sample " << i;
            EXPECT_TRUE (std::isfinite (right[i])) << spike << " sample " << i;
        }
    }
}

//==============================================================================
namespace
{
    /** The compressor as a plain loop, one sample at a time from knob to
        make-up: what the stage's passes over a run must reproduce bit for
        bit. */
    void processSampleBySample (ChannelOptoCompressor& c, float* left, float* right, int numSamples, double knobValue)
    {
        c.amount.setTarget (std::isfinite (knobValue) ? std::clamp (knobValue, 0.0, 1.0) : knobValue);

        const auto decibelsToGain = [] (double dB) { return FastMath::exp (dB * 0.11512925464970228); };
        double thresholdAmount = -1.0;
        double threshold = 0.0;

        for (int i = 0; i < numSamples; ++i)
        {
            const double a = c.amount.getNextValue();
            double l = left[i];
            double r = right[i];

            if (a < 0.001)
            {
                c.detector *= c.idleDecay;
                c.fastReductionDb *= c.idleDecay;
                c.slowReductionDb *= c.idleDecay;
                c.reductionDb *= c.idleDecay;
                left[i] = (float) c.dcLeft.processSample (l);
                right[i] = (float) c.dcRight.processSample (r);
                continue;
            }

            c.detector += (std::max (std::abs (l), std::abs (r)) - c.detector) * c.detectorCoeff;

            if (a != thresholdAmount)
            {
                threshold = decibelsToGain (-6.0 - 32.0 * a + c.thresholdOffsetDb);
                thresholdAmount = a;
            }

            double targetDb = 0.0;

            if (c.detector > threshold)
            {
                const double overDb = 20.0 * FastMath::log10 (c.detector / threshold + 1e-10);
                const double ratio = std::min (20.0, (a + 1.0) * overDb * 0.15 + 2.0);
                targetDb = (1.0 - 1.0 / ratio) * overDb;
            }

            c.fastReductionDb += (targetDb - c.fastReductionDb) * (targetDb > c.fastReductionDb ? c.fastAttackCoeff : c.fastReleaseCoeff);
            c.slowReductionDb += (targetDb - c.slowReductionDb) * (targetDb > c.slowReductionDb ? c.slowAttackCoeff : c.slowReleaseCoeff);

            const double goalDb = std::max (-30.0, -(0.7 * c.fastReductionDb + 0.3 * c.slowReductionDb));
            c.reductionDb += (goalDb - c.reductionDb) * (goalDb < c.reductionDb ? c.fastAttackCoeff : c.fastReleaseCoeff);

            if (c.reductionDb != 0.0)
            {
                const double gain = decibelsToGain (c.reductionDb);
                l *= gain;
                r *= gain;
            }

            const double k = std::min (0.08, std::abs (c.reductionDb) * a * 0.002);

            if (k > 1e-6)
            {
                l = l + k * l * std::min (std::abs (l), 16.0) + c.colourBias * k;
                r = r + k * r * std::min (std::abs (r), 16.0) - 0.85 * c.colourBias * k;
            }

            l = c.dcLeft.processSample (l);
            r = c.dcRight.processSample (r);

            const double makeUpDb = std::min (12.0, -0.5 * c.reductionDb * a);

            if (makeUpDb != 0.0)
            {
                const double makeUp = decibelsToGain (makeUpDb);
                l *= makeUp;
                r *= makeUp;
            }

            left[i] = (float) l;
            right[i] = (float) r;
        }
    }

    bool sameBits (double a, double b)  { return std::memcmp (&a, &b, sizeof a) == 0; }
    bool sameBits (float a, float b)    { return std::memcmp (&a, &b, sizeof a) == 0; }

    /** Knob values block by block, from the start of a run at a given rate. */
    struct KnobSchedule
    {
        const char* name;
        double startKnob;                         // where the smoother stands at first
        double (*knobAt) (double seconds);
    };

    const KnobSchedule knobSchedules[] {
        { "settled at 0.6",         0.6,    [] (double) { return 0.6; } },
        { "settled at 1",           1.0,    [] (double) { return 1.0; } },
        { "settled at 0.001",       0.001,  [] (double) { return 0.001; } },
        { "idle at 0.0005",         0.0005, [] (double) { return 0.0005; } },
        { "up from 0",              0.0,    [] (double) { return 1.0; } },
        { "down to 0",              1.0,    [] (double s) { return s < 0.05 ? 1.0 : 0.0; } },
        { "in and out every 30 ms", 0.0,    [] (double s) { return (int) (s / 0.03) % 2 == 0 ? 0.0 : 0.3; } },
        { "small steps",            0.4,    [] (double s) { return 0.4 + 0.01 * (int) (s / 0.007); } },
        { "out of range and NaN",   0.5,    [] (double s) { return s < 0.1 ? 1.7 : s < 0.2 ? std::nan ("") : -0.4; } },
    };

    /** Level bursts over noise, a hot signal past the input rail, silence,
        and a signal that turns non-finite part way. */
    std::vector<StereoSignal> comparisonSignals (int numSamples)
    {
        juce::Random random (41);
        std::vector<StereoSignal> signals (4, silence (numSamples));

        for (int n = 0; n < numSamples; ++n)
        {
            const auto i = (size_t) n;
            const float burst = (n / 2400) % 3 == 0 ? 0.9f : (n / 2400) % 3 == 1 ? 0.05f : 0.3f;
            signals[0].left[i] = burst * (random.nextFloat() * 2.0f - 1.0f);
            signals[0].right[i] = burst * (random.nextFloat() * 2.0f - 1.0f) * 0.7f;
            signals[1].left[i] = 30.0f * (random.nextFloat() * 2.0f - 1.0f);
            signals[1].right[i] = n % 2 == 0 ? 12.0f : -20.0f;
            signals[3].left[i] = signals[0].left[i];
            signals[3].right[i] = signals[0].right[i];
        }

        signals[3].left[(size_t) numSamples / 2] = std::numeric_limits<float>::infinity();
        signals[3].right[(size_t) numSamples / 2 + 100] = std::numeric_limits<float>::quiet_NaN();
        return signals;
    }
}

// The stage works through its samples in runs, pass by pass; whatever the
// block size, the knob's moves (across 0.001 within a block, out of range,
// NaN) and the signal, every output sample and every state it leaves must
// carry the bits of the plain per-sample loop, on every width of SIMD lanes.
TEST_F (ChannelOptoCompressorTest, RunsGiveTheBitsOfTheSampleBySampleLoop)
{
    struct LanesRestorer { ~LanesRestorer() { FastMathBlock::allowWideLanesForTesting (true); } } restorer;
    const double sampleRate = 48000.0;
    const int numSamples = 18000;
    const auto signals = comparisonSignals (numSamples);

    for (const int width : { 1, 4, 8 })
    {
        FastMathBlock::limitLaneWidthForTesting (width);

        for (const auto& schedule : knobSchedules)
            for (size_t s = 0; s < signals.size(); ++s)
                for (int blockSize : { 1, 7, 64, 127, 128, 129, 256, 1024, 0 })
                {
                    SCOPED_TRACE (testing::Message() << schedule.name << ", signal " << s << ", block " << blockSize
                                                     << ", lanes " << width << " wide");

                    auto opto = preparedCompressor (sampleRate);
                    opto.thresholdOffsetDb = -1.3;
                    opto.colourBias = 0.02;
                    opto.amount.current = opto.amount.target = schedule.startKnob;
                    auto reference = opto;

                    auto out = signals[s];
                    auto expected = signals[s];
                    int mismatches = 0, first = -1;

                    // Block size 0: irregular blocks of 1 to 300 samples.
                    juce::Random sizes (7);

                    for (int start = 0; start < numSamples;)
                    {
                        const int length = std::min (numSamples - start, blockSize > 0 ? blockSize : 1 + sizes.nextInt (300));
                        const double knob = schedule.knobAt (start / sampleRate);
                        opto.process (out.left.data() + start, out.right.data() + start, length, knob);
                        processSampleBySample (reference, expected.left.data() + start, expected.right.data() + start, length, knob);
                        start += length;
                    }

                    for (int n = 0; n < numSamples; ++n)
                    {
                        const auto i = (size_t) n;

                        if (! sameBits (out.left[i], expected.left[i]) || ! sameBits (out.right[i], expected.right[i]))
                        {
                            ++mismatches;
                            first = first < 0 ? n : first;
                        }
                    }

                    EXPECT_EQ (mismatches, 0) << "first at sample " << first;
                    EXPECT_TRUE (sameBits (opto.amount.current, reference.amount.current));
                    EXPECT_TRUE (sameBits (opto.detector, reference.detector));
                    EXPECT_TRUE (sameBits (opto.fastReductionDb, reference.fastReductionDb));
                    EXPECT_TRUE (sameBits (opto.slowReductionDb, reference.slowReductionDb));
                    EXPECT_TRUE (sameBits (opto.reductionDb, reference.reductionDb));
                    EXPECT_TRUE (sameBits (opto.dcLeft.y1, reference.dcLeft.y1) && sameBits (opto.dcRight.y1, reference.dcRight.y1));
                    EXPECT_TRUE (sameBits (opto.dcLeft.x1, reference.dcLeft.x1) && sameBits (opto.dcRight.x1, reference.dcRight.x1));
                }
    }
}

// A group of compressors run side by side must leave every unit and every
// sample with the bits of the same units run one by one: whatever the group
// size, the units' rates, characters, states, knob moves and signals (hot,
// silent, non-finite), the block size, and on every width of SIMD lanes.
TEST_F (ChannelOptoCompressorTest, GroupGivesTheBitsOfEachUnitRunAlone)
{
    struct LanesRestorer { ~LanesRestorer() { FastMathBlock::allowWideLanesForTesting (true); } } restorer;
    const int numSamples = 12000;
    const auto signals = comparisonSignals (numSamples);
    const int inAndOut = 6;   // every unit idle at first, then in and out together
    static_assert (sizeof (ChannelOptoCompressor) % sizeof (double) == 0, "compared as a whole: doubles only");

    for (const int width : { 1, 4, 8 })
    {
        FastMathBlock::limitLaneWidthForTesting (width);

        for (int count = 1; count <= ChannelOptoCompressor::maxGroup; ++count)
            for (int blockSize : { 1, 7, 64, 129, 256, 1000, 0 })
                for (const bool together : { false, true })
                {
                    SCOPED_TRACE (testing::Message() << count << " units, block " << blockSize
                                                     << (together ? ", knobs in and out together" : ", mixed knobs")
                                                     << ", lanes " << width << " wide");

                    std::vector<ChannelOptoCompressor> grouped;
                    std::vector<const KnobSchedule*> schedules;
                    std::vector<StereoSignal> out, expected;

                    for (int u = 0; u < count; ++u)
                    {
                        const auto& schedule = knobSchedules[together ? inAndOut : (u * 4 + count + blockSize) % std::size (knobSchedules)];
                        auto opto = preparedCompressor (sampleRates[(size_t) (u + count) % std::size (sampleRates)]);
                        opto.thresholdOffsetDb = -1.3 + 0.4 * u;
                        opto.colourBias = 0.02 - 0.007 * u;
                        opto.amount.current = opto.amount.target = schedule.startKnob;
                        opto.detector = 0.1 * u;
                        opto.fastReductionDb = 1.0 * u;
                        opto.slowReductionDb = 0.5 * u;
                        opto.reductionDb = -0.7 * u;
                        opto.dcLeft.y1 = 0.01 * u;
                        grouped.push_back (opto);
                        schedules.push_back (&schedule);
                        out.push_back (signals[(size_t) (u + count) % signals.size()]);
                    }

                    auto alone = grouped;
                    expected = out;
                    juce::Random sizes (7);   // block size 0: irregular blocks of 1 to 300 samples

                    for (int start = 0; start < numSamples;)
                    {
                        const int length = std::min (numSamples - start, blockSize > 0 ? blockSize : 1 + sizes.nextInt (300));
                        ChannelOptoCompressor* units[ChannelOptoCompressor::maxGroup];
                        float* left[ChannelOptoCompressor::maxGroup];
                        float* right[ChannelOptoCompressor::maxGroup];
                        double knobs[ChannelOptoCompressor::maxGroup];

                        for (int u = 0; u < count; ++u)
                        {
                            const auto k = (size_t) u;
                            units[u] = &grouped[k];
                            left[u] = out[k].left.data() + start;
                            right[u] = out[k].right.data() + start;
                            knobs[u] = schedules[k]->knobAt (start / grouped[k].sampleRate);
                            alone[k].process (expected[k].left.data() + start, expected[k].right.data() + start, length, knobs[u]);
                        }

                        ChannelOptoCompressor::processGroup (units, left, right, knobs, count, length);
                        start += length;
                    }

                    for (size_t u = 0; u < (size_t) count; ++u)
                    {
                        int mismatches = 0, first = -1;

                        for (size_t i = 0; i < (size_t) numSamples; ++i)
                            if (! sameBits (out[u].left[i], expected[u].left[i]) || ! sameBits (out[u].right[i], expected[u].right[i]))
                            {
                                ++mismatches;
                                first = first < 0 ? (int) i : first;
                            }

                        EXPECT_EQ (mismatches, 0) << "unit " << u << ", first at sample " << first;
                        EXPECT_EQ (std::memcmp (&grouped[u], &alone[u], sizeof (ChannelOptoCompressor)), 0) << "state of unit " << u;
                    }
                }
    }
}

// A unit handed without both sides, or an empty block, is left exactly as
// process() leaves it: untouched, its knob still heading where it was. The
// rest run as they would alone, more units than a group holds included.
TEST_F (ChannelOptoCompressorTest, GroupLeavesUnitsWithoutSidesAloneAndTakesAnyCount)
{
    const int numSamples = 300;
    const size_t count = ChannelOptoCompressor::maxGroup + 3;
    const size_t sideless = 1;
    const auto signal = nyquistSquare (0.8, numSamples);
    std::vector<ChannelOptoCompressor> grouped (count, preparedCompressor (48000.0));
    auto alone = grouped;
    std::vector<StereoSignal> out (count, signal), expected (count, signal);
    std::vector<ChannelOptoCompressor*> units;
    std::vector<float*> left, right;
    std::vector<double> knobs;

    for (size_t u = 0; u < count; ++u)
    {
        units.push_back (&grouped[u]);
        left.push_back (out[u].left.data());
        right.push_back (u == sideless ? nullptr : out[u].right.data());
        knobs.push_back (0.1 + 0.08 * (double) u);

        if (u != sideless)
            alone[u].process (expected[u].left.data(), expected[u].right.data(), numSamples, knobs[u]);
    }

    ChannelOptoCompressor::processGroup (units.data(), left.data(), right.data(), knobs.data(), (int) count, 0);

    for (size_t u = 0; u < count; ++u)
        EXPECT_EQ (std::memcmp (&grouped[u], &alone[sideless], sizeof (ChannelOptoCompressor)), 0) << "empty block, unit " << u;

    ChannelOptoCompressor::processGroup (units.data(), left.data(), right.data(), knobs.data(), (int) count, numSamples);

    for (size_t u = 0; u < count; ++u)
    {
        EXPECT_EQ (std::memcmp (&grouped[u], &alone[u], sizeof (ChannelOptoCompressor)), 0) << "unit " << u;
        EXPECT_EQ (std::memcmp (out[u].left.data(), expected[u].left.data(), numSamples * sizeof (float)), 0) << "unit " << u;
        EXPECT_EQ (std::memcmp (out[u].right.data(), expected[u].right.data(), numSamples * sizeof (float)), 0) << "unit " << u;
    }
}
