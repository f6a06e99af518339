/*
 * Tests VcaCompressor against worked numbers: its settled static curve and soft knee, attack and
 * automatic release timing, mix, make-up, side-chain high-pass, bypass crossfade, reset and
 * allocation-free processing. Small helpers build a prepared compressor from a Controls record and
 * an optional BusCharacter, then feed steady keys, noise or sines and read back the public meter
 * and state fields. A plain per-sample loop, processSampleBySample, restates the block algorithm
 * field by field. Two tests require process() and processGroup() to match that loop, or a lone
 * unit, bit for bit, on every SIMD lane width.
 */
#include "dsp/VcaCompressor.h"
#include "dsp/FastMath.h"
#include "dsp/FastMathBlock.h"

#include "support/NoAllocationCheck.h"
#include "support/DspTestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace
{
    // Each rate-sweeping test repeats its checks at these three rates, so the time constants must
    // scale with the rate and not count samples.
    const double sampleRates[] { 44100.0, 48000.0, 96000.0 };

    // Control indices of the stepped tables.
    constexpr int ratio2 = 0, ratio4 = 1, ratio10 = 2, ratio20 = 3;
    // Index 0 is the fastest attack step and index 4 the step the attack test times as 10 ms.
    constexpr int attack0_1ms = 0, attack10ms = 4;
    // Index 4 switches the detector to the programme-dependent release that blends releaseBlend
    // between a fast and a slow coefficient.
    constexpr int release0_1s = 0, release0_3s = 1, releaseAuto = 4;
    // The reference loop's step table maps index 2 to 90 Hz and index 3 to 150 Hz. Index 0 keys on
    // the unfiltered input, but the filters still run.
    constexpr int sideChainOff = 0, sideChain300Hz = 4;

    /** A desk tolerance record away from neutral, within the range real desks
        draw: time scale 1.015, threshold offset +0.3 dB, colour bias 8e-4. */
    const BusCharacter pinnedBus { 1.03, 0.98, 1.01, 0.97, 1.0, 0.0008, 0.0002, 1.1, 0.0006 };
    // These two constants are the expected effect of pinnedBus, and the tests fold them into their
    // expected times and curve values.
    constexpr double pinnedTimeScale = 1.015;
    constexpr double pinnedThresholdOffsetDb = 0.3;

    // The field order matches setParameters, so the brace lists in the tests read as threshold,
    // ratio, attack, release, make-up, mix, side-chain.
    struct Controls
    {
        double thresholdDb = -20.0;
        int ratioIndex = ratio4;
        int attackIndex = attack0_1ms;
        int releaseIndex = release0_1s;
        double makeupDb = 0.0;
        double mixPercent = 100.0;
        int sideChainHpfIndex = sideChainOff;
    };

    // Tests call this again before each block to move the smoothers' targets, and call it on the
    // compressor and its reference alike so both glide the same way.
    void apply (VcaCompressor& c, const Controls& k)
    {
        c.setParameters (k.thresholdDb, k.ratioIndex, k.attackIndex, k.releaseIndex, k.makeupDb, k.mixPercent,
                         k.sideChainHpfIndex);
    }

    /** A compressor whose smoothers already sit on the given controls. */
    std::unique_ptr<VcaCompressor> makeCompressor (double rate, const Controls& k, const BusCharacter& unit = {},
                                                   int maxBlock = 512, bool bypassed = false)
    {
        // The unit character and parameters are set before prepare, so prepare sees the final
        // controls.
        auto c = std::make_unique<VcaCompressor>();
        c->applyUnitCharacter (unit);
        apply (*c, k);
        // The field is written directly rather than through setBypassed, so a bypassed unit starts
        // fully dry and does not glide into bypass; BypassedAtRest relies on this.
        c->bypassed = bypassed;
        c->prepare (rate, maxBlock);
        return c;
    }

    // Converts dB to a linear amplitude, for example -20 dB to 0.1.
    float gainOf (double db) { return (float) std::pow (10.0, db / 20.0); }

    /** Feeds a steady key (the same constant on both channels) and returns the
        gain reduction of the last block. The detector starts at 0 dB and
        releases onto the key with the 0.1 s release within the run. */
    double settledReductionDb (VcaCompressor& c, double rate, double levelDb, double seconds = 2.0)
    {
        // Both channels carry the same constant, so the key equals the level whether or not the
        // detector takes the larger channel.
        juce::AudioBuffer<float> block (2, 512);
        const auto level = gainOf (levelDb);

        // Whole 512-sample blocks run until at least `seconds` are covered, so the run can
        // overshoot by up to one block. For 2 s at 44.1 kHz that is 173 blocks, or 88576 samples.
        for (int done = 0; done < (int) (seconds * rate); done += block.getNumSamples())
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (block.getWritePointer (ch), level, block.getNumSamples());

            c.process (block);
        }

        // The meter holds the deepest change of the last block. With a steady key it equals the
        // settled static-curve value.
        return c.gainReductionDb;
    }

    /** Runs `seconds` of a constant key one sample per block and returns the
        gain reduction after every sample. */
    std::vector<double> reductionTrace (VcaCompressor& c, double rate, double levelDb, double seconds)
    {
        // One-sample blocks make the meter after each call equal that sample's gain change, which
        // gives a per-sample trace.
        juce::AudioBuffer<float> one (2, 1);
        const auto level = gainOf (levelDb);
        std::vector<double> trace;

        for (int i = 0; i < (int) (seconds * rate); ++i)
        {
            one.setSample (0, 0, level);
            one.setSample (1, 0, level);
            c.process (one);
            // Entry i is the gain change after i + 1 samples, which the timing tests account for.
            trace.push_back (c.gainReductionDb);
        }

        return trace;
    }

    // A fixed seed makes each call reproduce the same uniform noise in [-peak, peak], so a test
    // and its reference copy see identical samples.
    juce::AudioBuffer<float> noise (int channels, int samples, float peak, unsigned seed)
    {
        std::mt19937 random (seed);
        std::uniform_real_distribution<float> uniform (-peak, peak);
        juce::AudioBuffer<float> buffer (channels, samples);

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (ch, i, uniform (random));

        return buffer;
    }

    using DspTestSignals::sine;

    /** Runs `input` through in blocks of `blockSize`, each block a view
        with its length, and returns the output. */
    juce::AudioBuffer<float> run (VcaCompressor& c, const juce::AudioBuffer<float>& input, int blockSize = 512)
    {
        // The per-block length argument goes unused because process takes its length from the
        // view.
        return DspTestSignals::processInBlocks (input, blockSize, [&] (juce::AudioBuffer<float>& view, [[maybe_unused]] int n) { c.process (view); });
    }

    double rmsDb (const juce::AudioBuffer<float>& b, int channel, int start, int count)
    {
        // Silence gives -400 dB rather than minus infinity, so differences of two readings stay
        // finite.
        return juce::Decibels::gainToDecibels ((double) b.getRMSLevel (channel, start, count), -400.0);
    }

    class VcaCompressorTest : public ::testing::Test
    {
    protected:
        // Flush-to-zero stays set for each test's lifetime, so a compressor and its reference run
        // under the same denormal handling.
        const juce::ScopedNoDenormals noDenormals;
    };
}

//==============================================================================
// Static curve: threshold, ratio and the 6 dB soft knee, read from the meter
// value once the detector has settled on a steady key.

namespace
{
    struct CurveCase
    {
        double thresholdDb;
        int ratioIndex;
        double levelDb;
        // The value is the static curve at the level's distance above the threshold. Above the
        // knee the slope is 1/ratio - 1, and inside ±3 dB the change is slope × (over + 3)² / 12.
        double neutralDb;   // expected gain change on a neutral desk
        double pinnedDb;    // and on the pinned desk (threshold 0.3 dB higher)
    };

    // Worked examples: threshold -20, ratio 4, level -20 gives over 0 and -0.75 × 9 / 12 =
    // -0.5625. On the pinned desk over is -0.3, giving -0.75 × 2.7² / 12 = -0.455625. The -0.5 dB
    // row is still on because it sits below the -0.25 dB off point.
    const CurveCase curveCases[] {
        { -20.0, ratio4,  -10.0, -7.5,      -7.275    },   // over 10 dB
        { -20.0, ratio2,  -10.0, -5.0,      -4.85     },
        { -30.0, ratio20,  -6.0, -22.8,     -22.515   },   // deepest setting
        { -10.0, ratio10, -12.0, -0.075,    -0.03675  },   // lower half of the knee
        { -20.0, ratio4,  -20.0, -0.5625,   -0.455625 },   // middle of the knee
        { -20.0, ratio4,  -17.0, -2.25,     -2.030625 },   // top of the knee
        { -20.0, ratio4,  -23.0,  0.0,       0.0      },   // foot of the knee
        { -10.0, ratio4,  -20.0,  0.0,       0.0      },   // well below threshold
        {   0.0, ratio20,  -3.0,  0.0,       0.0      },   // threshold 0 dB is off
        {  -0.5, ratio4,    0.0, -0.765625, -0.64     },   // highest setting that compresses
    };
}

// Each case builds a fresh compressor, so no detector state carries from one row to the next.
TEST_F (VcaCompressorTest, SettledGainReductionFollowsTheStaticCurve)
{
    for (const double rate : sampleRates)
    {
        for (const auto& row : curveCases)
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, threshold " << row.thresholdDb << ", ratio index "
                                             << row.ratioIndex << ", level " << row.levelDb);
            // The fastest attack and 0.1 s release let the detector, which starts at 0 dB, settle
            // on the key well within the 2 s run.
            const Controls k { row.thresholdDb, row.ratioIndex, attack0_1ms, release0_1s, 0.0, 100.0, sideChainOff };

            auto neutral = makeCompressor (rate, k);
            // A 1e-4 dB tolerance fits these levels because a steady key leaves the detector on
            // the exact key level.
            EXPECT_NEAR (settledReductionDb (*neutral, rate, row.levelDb), row.neutralDb, 1.0e-4);

            // The pinned desk raises the effective threshold by 0.3 dB, so every row's over value
            // shrinks by 0.3.
            auto pinned = makeCompressor (rate, k, pinnedBus);
            EXPECT_NEAR (settledReductionDb (*pinned, rate, row.levelDb), row.pinnedDb, 1.0e-4);
        }
    }
}

// The knee's value at -3 dB and its value and slope at +3 dB must meet the straight segments on
// either side. Each point is measured by settling a fresh compressor.
TEST_F (VcaCompressorTest, KneeJoinsTheStraightSegmentsWithoutStepOrKink)
{
    constexpr double rate = 44100.0, threshold = -20.0, delta = 0.01;
    const double ratios[] { 2.0, 4.0, 10.0, 20.0 };

    for (int r = ratio2; r <= ratio20; ++r)
    {
        SCOPED_TRACE (testing::Message() << "ratio " << ratios[r]);
        // Ratio 4 gives slope -0.75, so 3 dB over the threshold the curve reaches -2.25 dB.
        const double slope = 1.0 / ratios[r] - 1.0;
        const Controls k { threshold, r, attack0_1ms, release0_1s, 0.0, 100.0, sideChainOff };
        // Each probe builds a new compressor, so the three readings around a joint are independent
        // settled values.
        auto at = [&] (double overDb)
        {
            auto c = makeCompressor (rate, k);
            return settledReductionDb (*c, rate, threshold + overDb);
        };

        // Foot: the knee leaves 0 dB with zero slope.
        EXPECT_NEAR (at (-3.0 - delta), 0.0, 1.0e-6);
        // The -3 dB point gives exactly 0 because the curve returns 0 at over <= -3 dB.
        EXPECT_NEAR (at (-3.0), 0.0, 1.0e-6);
        EXPECT_NEAR (at (-3.0 + delta), 0.0, 1.0e-4);

        // Top: value and slope of the knee meet the straight segment.
        const double below = at (3.0 - delta), top = at (3.0), above = at (3.0 + delta);
        // The knee's derivative at +3 is slope × 2 × 6 / 12 = slope, so both one-sided differences
        // must match the straight segment within 1 %.
        EXPECT_NEAR (top, 3.0 * slope, 2.0e-5);
        EXPECT_NEAR ((top - below) / delta, slope, 0.01 * std::abs (slope));
        EXPECT_NEAR ((above - top) / delta, slope, 0.01 * std::abs (slope));
    }
}

// The off test compares the threshold control with the desk's offset removed against -0.25 dB, so
// a 0 dB setting stays off whatever offset the desk carries.
TEST_F (VcaCompressorTest, ThresholdAtZeroIsOffOnEveryDesk)
{
    // A desk whose threshold offset is at the low end (-0.45 dB) would put a
    // 0 dB threshold below the off point if the offset counted there.
    auto lowOffsetDesk = pinnedBus;
    // This changes one field of the pinned record to move the desk's threshold offset to its low
    // end.
    lowOffsetDesk.t4 = -1.5;

    for (const auto& desk : { BusCharacter {}, pinnedBus, lowOffsetDesk })
    {
        SCOPED_TRACE (testing::Message() << "threshold offset " << 0.3 * desk.t4 << " dB");
        auto c = makeCompressor (44100.0, { 0.0, ratio20, attack0_1ms, release0_1s, 0.0, 100.0, sideChainOff }, desk);
        // The expectation is exact: with the curve switched off, every sample's change is 0.0, so
        // the meter reads exactly 0.
        EXPECT_EQ (settledReductionDb (*c, 44100.0, 0.0), 0.0);
    }
}

//==============================================================================

TEST_F (VcaCompressorTest, AttackTimeFollowsTheStepAndTheUnitTimeScale)
{
    // The detector in dB climbs towards a louder key as a one-pole of the
    // attack time: from a steady -30 dB to a -10 dB key it reaches -15 dB
    // after attack x ln 4.
    for (const double rate : sampleRates)
    {
        // On the pinned desk the attack lengthens by the desk's 1.015 time scale and the crossing
        // level moves with its 0.3 dB threshold offset.
        for (const bool onPinnedDesk : { false, true })
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, " << (onPinnedDesk ? "pinned" : "neutral") << " desk");
            const Controls k { -20.0, ratio4, attack10ms, release0_1s, 0.0, 100.0, sideChainOff };
            auto c = makeCompressor (rate, k, onPinnedDesk ? pinnedBus : BusCharacter {});
            // A -30 dB key sits 10 dB below the threshold and under the knee's foot, so no
            // reduction is applied before the step.
            ASSERT_NEAR (settledReductionDb (*c, rate, -30.0), 0.0, 1.0e-9);

            // Gain change while the detector passes -15 dB.
            const double overDb = 5.0 - (onPinnedDesk ? pinnedThresholdOffsetDb : 0.0);
            // Detector at -15 dB with threshold -20 gives over 5 and a change of -0.75 × 5 = -3.75
            // dB. On the pinned desk over is 4.7, giving -3.525 dB.
            const double crossingDb = -0.75 * overDb;

            // The traced run starts from the detector resting at the -30 dB key, which is the
            // one-pole's starting point.
            const auto trace = reductionTrace (*c, rate, -10.0, 0.1);
            int crossed = 0;

            // The trace is counted until the change first reaches the crossing level or goes past
            // it.
            while (crossed < (int) trace.size() && trace[(size_t) crossed] > crossingDb)
                ++crossed;

            const double attackSeconds = 0.010 * (onPinnedDesk ? pinnedTimeScale : 1.0);
            // The trace index counts from zero, so one is added. At 48 kHz, 10 ms × ln 4 is about
            // 665.4 samples, checked within 1.5 samples.
            EXPECT_NEAR (crossed + 1, attackSeconds * rate * std::log (4.0), 1.5);
        }
    }
}

//==============================================================================
// Automatic release

TEST_F (VcaCompressorTest, AutoReleaseBlendSettlesOnSteadyReductionAndDipsOnEachHit)
{
    constexpr double rate = 48000.0;
    const Controls k { -30.0, ratio4, attack0_1ms, releaseAuto, 0.0, 100.0, sideChainOff };
    // Threshold -30 with ratio 4 puts a -10 dB key 20 dB over and holds a steady -15 dB change.
    auto c = makeCompressor (rate, k);

    // A held level: steady reduction lets the release drift to its slow end.
    settledReductionDb (*c, rate, -10.0, 3.0);
    // With a steady change the movement term is 0, so the blend's target is 1 and it rises towards
    // the slow end.
    EXPECT_GT (c->releaseBlend, 0.99);

    // A drum-like loop: a 30 ms hit 6 dB above the bed every half second.
    // The gain swinging back after each hit pulls the release to its fast end.
    for (int hit = 0; hit < 4; ++hit)
    {
        SCOPED_TRACE (testing::Message() << "hit " << hit);
        // The 30 ms hit at -4 dB deepens the change to -19.5 dB. Only the swing back afterwards is
        // examined.
        reductionTrace (*c, rate, -4.0, 0.03);

        double lowest = 1.0;
        juce::AudioBuffer<float> one (2, 1);

        // The 0.47 s of bed completes the half-second cycle with the hit.
        for (int i = 0; i < (int) (0.47 * rate); ++i)
        {
            one.setSample (0, 0, gainOf (-10.0));
            one.setSample (1, 0, gainOf (-10.0));
            c->process (one);
            lowest = juce::jmin (lowest, c->releaseBlend);

            // By 50 ms after the hit the return swing must already have driven the blend below
            // 0.05, close to the fast release.
            if (i == (int) (0.05 * rate))
            {
                EXPECT_LT (lowest, 0.05);
            }
        }

        // Between the hits the gain comes to rest and the blend climbs again.
        EXPECT_GT (c->releaseBlend, 0.4);
    }
}

// Each probe settles a fresh compressor on -10 dB for 3 s and then times how long the change takes
// to cover 63 % of its way to the new settled value.
TEST_F (VcaCompressorTest, AutoReleaseLetsGoOfLargeDropsFastAndSmallDriftsSlowly)
{
    constexpr double rate = 44100.0;
    const Controls k { -30.0, ratio4, attack0_1ms, releaseAuto, 0.0, 100.0, sideChainOff };

    // Time for the gain change to cover 63 % of its way to the new level,
    // after a long hold at -10 dB.
    auto releaseSeconds = [&] (double dropToDb, int releaseIndex)
    {
        Controls withRelease = k;
        withRelease.releaseIndex = releaseIndex;
        auto c = makeCompressor (rate, withRelease);
        // The held value is -15 dB: 20 dB over at ratio 4.
        const double held = settledReductionDb (*c, rate, -10.0, 3.0);
        // A drop to -40 dB is 10 dB under the threshold, so the target is 0. A drop to -11 dB
        // gives 19 dB over, so the target is -14.25.
        const double settled = -0.75 * juce::jmax (0.0, dropToDb + 30.0);
        const auto trace = reductionTrace (*c, rate, dropToDb, 3.0);
        // For the large drop the mark is -15 × e⁻¹ ≈ -5.52 dB, and the trace is read until the
        // change recovers that far.
        const double mark = settled + (held - settled) * std::exp (-1.0);

        for (size_t i = 0; i < trace.size(); ++i)
            if (trace[i] >= mark)
                return (double) (i + 1) / rate;

        // This sentinel marks a change that never reached the mark within 3 s, and it fails every
        // bound below.
        return 1.0e9;
    };

    // A 30 dB drop releases near the fast time, quicker than the fixed 0.1 s
    // release (which takes about 55 ms to get there).
    const double largeDrop = releaseSeconds (-40.0, releaseAuto);
    // The 25 to 45 ms window places the large-drop release near the fast end of the blend.
    EXPECT_GT (largeDrop, 0.025);
    EXPECT_LT (largeDrop, 0.045);
    EXPECT_LT (largeDrop, releaseSeconds (-40.0, release0_1s));

    // A 1 dB drift barely moves the gain: the release stays near its slow
    // end, far slower than the fixed 0.1 s release.
    const double smallDrift = releaseSeconds (-11.0, releaseAuto);
    // A 0.75 dB move in the change leaves the movement term small, so the blend stays high and the
    // release slow.
    EXPECT_GT (smallDrift, 0.2);
    EXPECT_LT (smallDrift, 0.6);
    EXPECT_GT (smallDrift, 2.0 * releaseSeconds (-11.0, release0_1s));
}

//==============================================================================
// Mix, make-up and threshold off

TEST_F (VcaCompressorTest, MixZeroReturnsTheDryInputExactly)
{
    // Make-up, side-chain filter and auto release are all active, so a bit-exact dry output shows
    // that mix 0 removes every one of their contributions.
    const Controls heavy { -30.0, ratio20, attack0_1ms, releaseAuto, 12.0, 0.0, sideChain300Hz };

    for (const bool onPinnedDesk : { false, true })
    {
        for (const int channels : { 2, 1 })
        {
            SCOPED_TRACE (testing::Message() << channels << " channel(s), "
                                             << (onPinnedDesk ? "pinned" : "neutral") << " desk");
            auto c = makeCompressor (44100.0, heavy, onPinnedDesk ? pinnedBus : BusCharacter {});
            const auto input = noise (channels, 44100, 0.9f, 7u);
            // The meter is tracked per block to prove the detector is really compressing while the
            // output stays dry.
            float deepest = 0.0f;
            juce::AudioBuffer<float> output (input);

            // Blocks of 441 samples split the one second of noise into 100 views over the output
            // buffer's own channel data.
            for (int start = 0; start < output.getNumSamples(); start += 441)
            {
                // This JUCE constructor makes a view that refers to the existing channel data from
                // `start` onward without copying, so processing the view writes into output.
                juce::AudioBuffer<float> view (output.getArrayOfWritePointers(), channels, start, 441);
                c->process (view);
                deepest = juce::jmin (deepest, c->gainReductionDb);
            }

            EXPECT_LT (deepest, -10.0f);   // the compressor is working hard behind the dry signal

            // Exact equality holds because the wet share 0 turns x + (wet - x) × 0 into x for
            // finite samples, and the bypass weight 1 then passes it unchanged.
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < input.getNumSamples(); ++i)
                    ASSERT_EQ (output.getSample (ch, i), input.getSample (ch, i)) << "channel " << ch << " sample " << i;
        }
    }
}

// With the curve switched off, make-up and mix still apply. The DC offset then shows which part of
// the output came through the wet path, since only that path passes the DC blocker.
TEST_F (VcaCompressorTest, ThresholdAtZeroStillAppliesMakeupAndMix)
{
    constexpr double rate = 44100.0;
    const int n = (int) rate;
    const auto tone = sine (rate, 1000.0, -12.0, n);
    constexpr float offset = 0.1f;
    auto withOffset = tone;
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::add (withOffset.getWritePointer (ch), offset, n);

    for (const double mixPercent : { 100.0, 50.0 })
    {
        SCOPED_TRACE (testing::Message() << "mix " << mixPercent << " %");
        // Mix is in percent, so 50 becomes a wet share of 0.5.
        const double wetShare = mixPercent * 0.01;
        auto c = makeCompressor (rate, { 0.0, ratio20, attack0_1ms, release0_1s, 6.0, mixPercent, sideChainOff });
        const auto output = run (*c, withOffset);

        // A 0 dB threshold is off, so the meter must be exactly zero even though a -12 dB tone is
        // playing.
        EXPECT_EQ (c->gainReductionDb, 0.0f);

        // The wet share carries the make-up (x2) and loses the offset to the
        // DC blocker; the dry share keeps both as they were.
        double mean = 0.0;
        // Only the second half is averaged, after the DC blocker has settled. A 1 kHz tone over
        // 22050 samples averages to near zero.
        for (int i = n / 2; i < n; ++i)
            mean += output.getSample (0, i);
        mean /= n - n / 2;
        // The expected mean at 50 % mix is 0.1 × 0.5 = 0.05, and at 100 % it is 0.
        EXPECT_NEAR (mean, offset * (1.0 - wetShare), 1.0e-3);

        // Removing the measured mean leaves the tone alone, so its level can be compared with the
        // dry tone's.
        auto tonePart = output;
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::add (tonePart.getWritePointer (ch), (float) -mean, n);

        // The tone's gain is dry plus wet × make-up: 1 + 0.5 × (1.995 - 1), about 3.51 dB at 50 %
        // mix and 6 dB at 100 %.
        const double expectedDb = 20.0 * std::log10 (1.0 + wetShare * (std::pow (10.0, 6.0 / 20.0) - 1.0));
        EXPECT_NEAR (rmsDb (tonePart, 0, n / 2, n / 2) - rmsDb (tone, 0, n / 2, n / 2), expectedDb, 0.02);
    }
}

//==============================================================================
// Side-chain high-pass

TEST_F (VcaCompressorTest, SideChainHighPassStopsLowNotesFromPumpingTheBus)
{
    constexpr double rate = 44100.0;
    const int n = (int) (1.5 * rate);

    // The deepest meter reading is taken only from the second half of each 1.5 s run, after the
    // detector has settled on the sine's peak.
    auto deepestReduction = [&] (double frequencyHz, int sideChainIndex)
    {
        auto c = makeCompressor (rate, { -20.0, ratio4, attack0_1ms, release0_1s, 0.0, 100.0, sideChainIndex });
        const auto input = sine (rate, frequencyHz, -6.0, n);
        float deepest = 0.0f;
        juce::AudioBuffer<float> output (input);

        for (int start = 0; start < n; start += 500)
        {
            const int count = juce::jmin (500, n - start);
            juce::AudioBuffer<float> view (output.getArrayOfWritePointers(), 2, start, count);
            c->process (view);

            // Blocks start every 500 samples, and the last block is shortened by count.
            if (start > n / 2)
                deepest = juce::jmin (deepest, c->gainReductionDb);
        }

        // A -6 dB sine keys by its peak. Threshold -20 leaves 14 dB over, and at ratio 4 that is
        // -10.5 dB.
        return (double) deepest;
    };

    // 14 dB over threshold, keyed on the unfiltered signal when the
    // side-chain filter is off.
    EXPECT_NEAR (deepestReduction (40.0, sideChainOff), -10.5, 0.2);

    // At 300 Hz the 40 Hz note is keyed some 17 dB lower and barely touches
    // the knee; a 3 kHz note is keyed as before.
    EXPECT_GT (deepestReduction (40.0, sideChain300Hz), -0.5);
    // At 3 kHz the 300 Hz high-pass leaves the key nearly unchanged, so both settings must reduce
    // within 0.2 dB of each other.
    EXPECT_NEAR (deepestReduction (3000.0, sideChain300Hz), deepestReduction (3000.0, sideChainOff), 0.2);
}

//==============================================================================
// Bypass

TEST_F (VcaCompressorTest, BypassedAtRestPassesTheInputUntouched)
{
    // Heavy settings show that, starting bypassed, neither the curve, the 12 dB make-up nor the
    // pinned desk's colour reaches the output.
    auto c = makeCompressor (44100.0, { -30.0, ratio20, attack0_1ms, release0_1s, 12.0, 100.0, sideChainOff },
                             pinnedBus, 512, true);
    // Half a second of noise run through in 512-sample blocks must come out bit-identical.
    const auto input = noise (2, 22050, 0.9f, 11u);
    const auto output = run (*c, input);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (ch, i), input.getSample (ch, i)) << "channel " << ch << " sample " << i;
}

// The expected output is rebuilt sample by sample from an unbypassed twin, using a dry share that
// rises one pole per sample towards 1.
TEST_F (VcaCompressorTest, BypassCrossfadesOverTenMilliseconds)
{
    // Two identical compressors on the same programme; one is bypassed half
    // way. The compressor keeps running under the bypass, so the bypassed
    // output is the dry input and the other's output mixed by the 10 ms glide.
    constexpr double rate = 48000.0;
    const Controls k { -30.0, ratio10, attack0_1ms, releaseAuto, 6.0, 100.0, sideChainOff };
    auto reference = makeCompressor (rate, k, pinnedBus);
    auto switched = makeCompressor (rate, k, pinnedBus);

    const auto warmUp = noise (2, 24000, 0.5f, 3u);
    run (*reference, warmUp);
    run (*switched, warmUp);

    const auto input = noise (2, 9600, 0.5f, 5u);   // 200 ms
    switched->setBypassed (true);
    const auto compressed = run (*reference, input, 480);
    const auto output = run (*switched, input, 480);

    // This is a 10 ms one-pole retention per sample. At 48 kHz it is exp(-1/480).
    const double retention = std::exp (-1.0 / (rate * 0.01));
    double dryShare = 0.0;

    for (int i = 0; i < input.getNumSamples(); ++i)
    {
        // After i + 1 samples the dry share is 1 - retention^(i+1). At sample 479 it is 1 - e⁻¹ ≈
        // 0.63.
        dryShare = 1.0 - (1.0 - dryShare) * retention;

        for (int ch = 0; ch < 2; ++ch)
        {
            // Both twins saw the same warm-up and input, so their detectors agree. Only the
            // crossfade weight separates their outputs.
            const double expected = dryShare * input.getSample (ch, i) + (1.0 - dryShare) * compressed.getSample (ch, i);
            ASSERT_NEAR (output.getSample (ch, i), expected, 2.0e-6) << "channel " << ch << " sample " << i;
        }
    }

    // No step at the switch, two thirds of the way after 10 ms, gone after 150 ms.
    EXPECT_LT (std::abs (output.getSample (0, 0) - compressed.getSample (0, 0)),
               0.01f * std::abs (input.getSample (0, 0) - compressed.getSample (0, 0)) + 1.0e-6f);
    // By sample 7200 (150 ms) the compressed share has fallen to e⁻¹⁵, so the output must match
    // the dry input within 1e-3.
    for (int i = 7200; i < 9600; ++i)
        ASSERT_NEAR (output.getSample (0, i), input.getSample (0, i), 1.0e-3) << "sample " << i;

    // And back: leaving bypass glides into the settled compressor.
    switched->setBypassed (false);
    const auto later = noise (2, 9600, 0.5f, 9u);
    const auto compressedLater = run (*reference, later);
    const auto back = run (*switched, later);

    // Right after leaving bypass the output still starts at the dry signal, because the glide back
    // has only begun.
    EXPECT_NEAR (back.getSample (0, 0), later.getSample (0, 0), 0.01);
    // After 150 ms the glide back has finished, and the output matches the twin that was never
    // bypassed.
    for (int i = 7200; i < 9600; ++i)
        ASSERT_NEAR (back.getSample (0, i), compressedLater.getSample (0, i), 1.0e-3) << "sample " << i;
}

//==============================================================================
// Real-time safety and reset

TEST_F (VcaCompressorTest, BlockLongerThanPreparedIsCompressedWholeWithoutAllocating)
{
    // A 4000-sample block against prepared sizes of 64 and 4096 checks that the longer block is
    // handled in prepared-size pieces that join seamlessly.
    const Controls k { -24.0, ratio4, attack0_1ms, releaseAuto, 3.0, 70.0, sideChainOff };
    auto small = makeCompressor (44100.0, k, pinnedBus, 64);
    auto large = makeCompressor (44100.0, k, pinnedBus, 4096);

    const auto input = noise (2, 4000, 0.8f, 13u);
    juce::AudioBuffer<float> fromSmall (input), fromLarge (input);
    // The bypass glide spans many 64-sample pieces, so its state has to carry exactly from one
    // piece to the next.
    small->setBypassed (true);   // a crossfade in progress across the pieces
    large->setBypassed (true);

    {
        // Only the small unit's call is counted, since that is the one that has to work inside its
        // prepared buffer.
        ScopedAllocationCounter allocations;
        small->process (fromSmall);
        EXPECT_NO_ALLOCATIONS (allocations.count());
    }

    large->process (fromLarge);

    // The meter is the minimum over the whole block, so piecewise processing must not reset it
    // between pieces.
    EXPECT_EQ (small->gainReductionDb, large->gainReductionDb);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (fromSmall.getSample (ch, i), fromLarge.getSample (ch, i)) << "channel " << ch << " sample " << i;
}

TEST_F (VcaCompressorTest, ResetClearsTheMeterAndReleasesTheDetectorFromZeroDecibels)
{
    constexpr double rate = 44100.0;
    const Controls k { -20.0, ratio4, attack0_1ms, release0_1s, 0.0, 100.0, sideChainOff };
    auto c = makeCompressor (rate, k);
    // A -10 dB key with threshold -20 settles at -7.5 dB, which shows the detector state is loaded
    // before the reset.
    ASSERT_LT (settledReductionDb (*c, rate, -10.0), -7.0);

    // reset must zero the meter, the detector and the previous reduction used by the movement
    // term.
    c->reset();
    EXPECT_EQ (c->gainReductionDb, 0.0f);
    EXPECT_EQ (c->detectorDb, 0.0);
    EXPECT_EQ (c->previousReductionDb, 0.0);

    // As after preparation: the first sample keys a detector sitting at 0 dB.
    const auto trace = reductionTrace (*c, rate, -40.0, 0.001);
    // The detector starts at 0 dB, and a 0.1 s release barely moves it in one sample, so the first
    // change is about 20 dB over at ratio 4, or -15.
    EXPECT_NEAR (trace.front(), -0.75 * 20.0, 0.05);
}

TEST_F (VcaCompressorTest, ResetLeavesTheSlowStatesWhereClearingTakesEverythingBackToRest)
{
    // Reset Engine resets the detector and the gain state only; a strip
    // that went non-finite clears every state.
    constexpr double rate = 44100.0;
    // Auto release and the 300 Hz key are chosen so that the release blend, the slow bias and the
    // side-chain filter all hold non-zero state before reset.
    const Controls k { -30.0, ratio4, attack0_1ms, releaseAuto, 0.0, 100.0, sideChain300Hz };
    auto c = makeCompressor (rate, k);

    // A second of a 1 kHz tone at -6 dBFS: the side-chain filter passes it.
    juce::AudioBuffer<float> block (2, 441);

    // The sine phase is taken from the absolute sample index, so the tone runs on unbroken across
    // the 441-sample blocks.
    for (int b = 0; b < 100; ++b)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block.getNumSamples(); ++i)
                block.setSample (ch, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (b * 441 + i) / rate));

        c->process (block);
    }

    // A 0.5 amplitude is -6 dB, 24 dB over the -30 threshold, so the meter must show deep
    // reduction.
    ASSERT_LT (c->gainReductionDb, -10.0f);

    // These values are recorded before reset so they can be compared bit for bit afterwards.
    const double blend = c->releaseBlend;
    const double bias = c->slowBias[0];
    const double sideChain = c->sideChainHpf[0].ic1;
    ASSERT_NE (blend, 0.0);
    ASSERT_NE (bias, 0.0);
    ASSERT_NE (sideChain, 0.0);

    // reset must leave the blend, the slow bias and the side-chain filter exactly as they were.
    c->reset();
    EXPECT_EQ (c->detectorDb, 0.0);
    EXPECT_EQ (c->releaseBlend, blend);
    EXPECT_EQ (c->slowBias[0], bias);
    EXPECT_EQ (c->sideChainHpf[0].ic1, sideChain);

    // clearState must zero the slow states as well, including the DC blocker's output memory.
    c->clearState();
    EXPECT_EQ (c->releaseBlend, 0.0);
    EXPECT_EQ (c->slowBias[0], 0.0);
    EXPECT_EQ (c->slowBias[1], 0.0);
    EXPECT_EQ (c->sideChainHpf[0].ic1, 0.0);
    EXPECT_EQ (c->sideChainHpf[1].ic2, 0.0);
    EXPECT_EQ (c->dc[0].y1, 0.0);
}

//==============================================================================
// The compressor works through its samples in runs, pass by pass. Whatever
// the block size, the controls' glides, the bypass crossfade, one channel or
// two and the signal, each output sample and each state it leaves must carry
// the bits of a plain loop that takes one sample at a time from the
// side-chain filters to the bypass crossfade, on every width of SIMD lanes.

namespace
{
    /** The compressor's block as a plain per-sample loop. */
    void processSampleBySample (VcaCompressor& c, juce::AudioBuffer<float>& buffer)
    {
        // The table is indexed by max(1, index), so index 0 designs a 60 Hz filter that still runs
        // but does not feed the key.
        constexpr double sideChainStepsHz[] { 60.0, 60.0, 90.0, 150.0, 300.0 };
        // The two channels take opposite-signed colour bias and differently weighted slow bias, so
        // a stereo result is not simply the mono one doubled.
        constexpr double sideBiasSign[] { 1.0, -0.85 };
        constexpr double sideBiasWeight[] { 1.0, -0.7 };
        // Multiplied by a dB value, this factor gives the exponent FastMath::exp uses to produce
        // the linear gain.
        constexpr double toGain = 0.11512925464970229;

        // The curve: 0 at or below -3 dB over, a quadratic knee across ±3 dB, then a straight
        // slope. For ratio 2 at 1 dB over: -0.5 × 16 / 12 ≈ -0.667.
        const auto staticGainChangeDb = [] (double overDb, double ratio)
        {
            const double slope = 1.0 / ratio - 1.0;

            if (overDb <= -3.0)
                return 0.0;

            if (overDb < 3.0)
                return slope * (overDb + 3.0) * (overDb + 3.0) / 12.0;

            return overDb * slope;
        };

        // A buffer with more than two channels is processed on its first two only, and mono leaves
        // the second side-chain input at 0.
        const int channels = juce::jmin (2, buffer.getNumChannels());
        const int numSamples = buffer.getNumSamples();
        // Work proceeds in pieces no longer than the prepared dry copy, which is how a block
        // longer than the prepared size fits in.
        const int capacity = c.dryCopy.getNumSamples();

        // The filters are designed on every call, so a changed side-chain index takes effect from
        // the next block.
        for (auto& filter : c.sideChainHpf)
            filter.design (SvfType::HighPass, sideChainStepsHz[juce::jmax (1, c.sideChainHpfIndex)], 0.707, 0.0);

        double deepest = 0.0;

        // Each piece runs two passes: first the compressor and mix per sample, then the bypass
        // crossfade against the dry copy saved at the start of that piece.
        for (int start = 0; start < numSamples; start += capacity)
        {
            const int count = juce::jmin (capacity, numSamples - start);
            // A mono buffer gets a null second pointer, and every use of it is guarded by the
            // channel count.
            float* io[2] { buffer.getWritePointer (0, start), channels > 1 ? buffer.getWritePointer (1, start) : nullptr };

            for (int ch = 0; ch < channels; ++ch)
                c.dryCopy.copyFrom (ch, 0, io[ch], count);

            // NaN never compares equal, so the first sample of every piece always computes the
            // make-up gain. After that it is recomputed only when the smoothed make-up changes.
            double shapedMakeup = std::numeric_limits<double>::quiet_NaN();
            double makeupGain = 1.0;

            for (int i = 0; i < count; ++i)
            {
                const double threshold = c.thresholdDb.getNextValue();
                const double makeup = c.makeupDb.getNextValue();
                const double wetShare = c.mix.getNextValue();
                // Each smoother advances exactly once per sample, even when its value goes unused,
                // so glides stay in step with process().
                const double in[2] { (double) io[0][i], channels > 1 ? (double) io[1][i] : 0.0 };

                // Both filters run every sample whatever the index, so their state evolves the
                // same way whether or not they feed the key.
                const double filteredLeft = c.sideChainHpf[0].processSample (in[0]);
                const double filteredRight = c.sideChainHpf[1].processSample (in[1]);
                // The key is the larger channel magnitude, filtered or raw. In the filtered case a
                // mono buffer ignores the second filter.
                const double key = c.sideChainHpfIndex != 0
                                       ? std::max (std::abs (filteredLeft), channels > 1 ? std::abs (filteredRight) : 0.0)
                                       : std::max (std::abs (in[0]), std::abs (in[1]));
                // Keys at or below 1e-20, silence included, map to -400 dB rather than a log of
                // zero.
                const double keyDb = key > 1.0e-20 ? 20.0 * FastMath::log10 (key) : -400.0;

                // The detector moves towards the key in dB. It rises with the attack coefficient
                // and falls with either the fixed release or a fast-to-slow mix set by
                // releaseBlend (0 fast, 1 slow).
                if (keyDb > c.detectorDb)
                    c.detectorDb += (keyDb - c.detectorDb) * c.attackCoeff;
                else
                    c.detectorDb += (keyDb - c.detectorDb) * (c.autoRelease ? c.autoFastCoeff + (c.autoSlowCoeff - c.autoFastCoeff) * c.releaseBlend
                                                                           : c.releaseCoeff);

                // The off test uses the control value: the smoothed threshold minus the desk's
                // offset. Any setting at or above -0.25 dB turns the curve off.
                const bool switchedOff = threshold - c.thresholdOffsetDb >= -0.25;
                const double changeDb = switchedOff ? 0.0 : staticGainChangeDb (c.detectorDb - threshold, c.ratio);
                // Movement is the per-sample change in gain reduction times 2000 and
                // referenceRateRatio, capped at 1. A steady reduction gives 0, which makes the
                // blend target 1.
                const double movement = std::min (1.0, c.referenceRateRatio * 2000.0 * std::abs (changeDb - c.previousReductionDb));
                c.previousReductionDb = changeDb;
                const double blendTarget = 1.0 - movement;
                // The blend uses separate rise and fall coefficients towards its target, then is
                // clamped to [0, 1] so NaN-free input keeps it a valid mix weight.
                c.releaseBlend += (blendTarget - c.releaseBlend) * (c.releaseBlend < blendTarget ? c.blendRiseCoeff : c.blendFallCoeff);
                c.releaseBlend = juce::jlimit (0.0, 1.0, c.releaseBlend);
                deepest = std::min (deepest, changeDb);

                // The curve's result is applied as a gain, and the meter keeps the deepest change
                // of the block.
                const double gain = FastMath::exp (changeDb * toGain);

                // The negated equality also treats a NaN make-up as changed, so it is recomputed
                // rather than held over.
                if (! (makeup == shapedMakeup))
                {
                    makeupGain = FastMath::exp (makeup * toGain);
                    shapedMakeup = makeup;
                }

                // Colour grows with reduction depth: 0.04 per dB, so 10 dB gives 0.4.
                const double colourAmount = 0.04 * std::abs (changeDb);

                for (int side = 0; side < channels; ++side)
                {
                    const double x = in[side];
                    double y = x * gain;

                    // Below 1e-6 the tanh term is skipped, so a unit doing no reduction passes y =
                    // x × gain unaltered by colour.
                    if (colourAmount > 1.0e-6)
                        y += (FastMath::tanh ((sideBiasSign[side] * c.colourBias + y) * (1.0 + 0.15 * colourAmount)) - y)
                             * 0.02 * colourAmount;

                    // The slow bias follows a scaled copy of the reduction through a very slow
                    // one-pole and is added before the DC blocker.
                    c.slowBias[side] += (changeDb * 2.0e-5 * sideBiasWeight[side] - c.slowBias[side]) * c.referenceRateRatio * 0.0001;
                    y += c.slowBias[side];
                    // The DC blocker sits on the wet path only, so the dry share keeps any offset,
                    // as ThresholdAtZeroStillAppliesMakeupAndMix measures.
                    y = c.dc[side].processSample (y);
                    // The wet mix applies make-up after the DC blocker and blends against the
                    // unprocessed input x.
                    io[side][i] = (float) (x + (y * makeupGain - x) * wetShare);
                }
            }

            // The bypass weight glides separately per sample. At 1 it keeps the processed sample,
            // and at 0 it restores the dry copy.
            for (int i = 0; i < count; ++i)
            {
                // The wet weight is used as float, so the crossfade is computed in float, matching
                // the output buffer's type.
                const auto w = (float) c.wet.getNextValue();

                for (int ch = 0; ch < channels; ++ch)
                    io[ch][i] = (1.0f - w) * c.dryCopy.getSample (ch, i) + w * io[ch][i];
            }
        }

        // Bypassed, the detector runs on but the meter rests at 0 dB.
        c.gainReductionDb = c.bypassed ? 0.0f : (float) deepest;
    }

    // memcmp compares the bit pattern, so +0 and -0 differ and identical NaNs match, which is
    // stricter than ==.
    bool sameBits (double a, double b)  { return std::memcmp (&a, &b, sizeof a) == 0; }
    bool sameBits (float a, float b)    { return std::memcmp (&a, &b, sizeof a) == 0; }

    // Each case sets controls and bypass for the first quarter of a run and for the rest, so
    // glides and bypass switches fall mid-run.
    struct RunCase
    {
        const char* name;
        Controls start;
        // The switch happens at the first block that starts at or after numSamples / 4, so its
        // exact sample depends on the block size.
        Controls later;            // from a quarter of the way in
        bool bypassed, bypassedLater;
        bool pinned;
    };

    // "controls glide" moves every control at once, including the side-chain to 90 Hz. "switched
    // on from 0 dB" crosses the -0.25 dB off point while the threshold glides.
    const RunCase runCases[] {
        { "at rest, bypassed",          { 0.0, ratio4, attack0_1ms, releaseAuto, 0.0, 100.0, sideChainOff },
                                        { 0.0, ratio4, attack0_1ms, releaseAuto, 0.0, 100.0, sideChainOff }, true, true, true },
        { "working, auto release",      { -20.0, ratio4, 2, releaseAuto, 4.0, 100.0, sideChainOff },
                                        { -20.0, ratio4, 2, releaseAuto, 4.0, 100.0, sideChainOff }, false, false, true },
        { "deep, fixed release, 300 Hz key, half mix",
                                        { -30.0, ratio20, attack0_1ms, release0_3s, 12.0, 50.0, sideChain300Hz },
                                        { -30.0, ratio20, attack0_1ms, release0_3s, 12.0, 50.0, sideChain300Hz }, false, false, true },
        { "controls glide",             { -10.0, ratio2, attack10ms, releaseAuto, 0.0, 100.0, sideChainOff },
                                        { -28.0, ratio10, attack0_1ms, release0_1s, 9.0, 30.0, 2 }, false, false, false },
        { "switched on from 0 dB",      { 0.0, ratio4, attack0_1ms, releaseAuto, 3.0, 100.0, sideChainOff },
                                        { -25.0, ratio4, attack0_1ms, releaseAuto, 3.0, 100.0, sideChainOff }, false, false, true },
        { "leaving bypass",             { -20.0, ratio4, attack0_1ms, releaseAuto, 6.0, 100.0, sideChainOff },
                                        { -20.0, ratio4, attack0_1ms, releaseAuto, 6.0, 100.0, sideChainOff }, true, false, true },
        { "entering bypass",            { -20.0, ratio10, attack0_1ms, release0_1s, 6.0, 80.0, 3 },
                                        { -20.0, ratio10, attack0_1ms, release0_1s, 6.0, 80.0, 3 }, false, true, true },
    };

    /** Level bursts over noise, a hot signal, silence, and a signal that
        turns non-finite part way. */
    std::vector<juce::AudioBuffer<float>> runSignals (int channels, int numSamples)
    {
        // The signals use fixed seeds, so every run case and block size sees identical input.
        std::vector<juce::AudioBuffer<float>> signals;
        auto bursts = noise (channels, numSamples, 1.0f, 5u);

        // The gain cycles every 2400 samples through 0.9, 0.02 and 0.3, giving loud hits, near
        // silence and a middle level.
        for (int i = 0; i < numSamples; ++i)
            for (int ch = 0; ch < channels; ++ch)
                bursts.setSample (ch, i, bursts.getSample (ch, i) * ((i / 2400) % 3 == 0 ? 0.9f : (i / 2400) % 3 == 1 ? 0.02f : 0.3f));

        signals.push_back (bursts);
        // A 6.0 peak is far above full scale, which drives the curve and colour hard.
        signals.push_back (noise (channels, numSamples, 6.0f, 9u));

        juce::AudioBuffer<float> quiet (channels, numSamples);
        quiet.clear();
        signals.push_back (quiet);

        // The broken copy of the bursts has infinity on channel 0 at mid-run and NaN 300 samples
        // later on the last channel (channel 0 again in mono).
        auto broken = bursts;
        broken.setSample (0, numSamples / 2, std::numeric_limits<float>::infinity());
        broken.setSample (channels - 1, numSamples / 2 + 300, std::numeric_limits<float>::quiet_NaN());
        signals.push_back (broken);
        return signals;
    }
}

TEST_F (VcaCompressorTest, RunsGiveTheBitsOfTheSampleBySampleLoop)
{
    // This destructor re-enables wide lanes when the test leaves by any path, including a failed
    // ASSERT, so later tests are not stuck at a narrow width.
    struct LanesRestorer { ~LanesRestorer() { FastMathBlock::allowWideLanesForTesting (true); } } restorer;
    const double rate = 48000.0;
    const int numSamples = 14400;
    const int preparedBlock = 512;

    // Widths 1, 4 and 8 force scalar, four-lane and eight-lane code paths through FastMathBlock.
    for (const int width : { 1, 4, 8 })
    {
        FastMathBlock::limitLaneWidthForTesting (width);

        for (const int channels : { 2, 1 })
        {
            const auto signals = runSignals (channels, numSamples);

            for (const auto& runCase : runCases)
                for (size_t s = 0; s < signals.size(); ++s)
                    for (const int blockSize : { 1, 7, 127, 128, 129, 256, 512, 1000, 0 })
                    {
                        // A block size of 1000 exceeds the prepared 512, so that case also takes
                        // the piece-splitting path.
                        SCOPED_TRACE (testing::Message() << runCase.name << ", " << channels << " channel(s), signal " << s
                                                         << ", block " << blockSize << ", lanes " << width << " wide");

                        auto c = makeCompressor (rate, runCase.start, runCase.pinned ? pinnedBus : BusCharacter {},
                                                 preparedBlock, runCase.bypassed);
                        // The reference is a copy made before any processing, so both start from
                        // the same prepared state.
                        auto reference = std::make_unique<VcaCompressor> (*c);

                        auto out = signals[s];
                        auto expected = signals[s];
                        // The generator is reseeded for every case, so size 0 gives the same
                        // irregular lengths to both compressors in every run.
                        juce::Random sizes (3);   // block size 0: irregular blocks of 1 to 700 samples

                        for (int start = 0; start < numSamples;)
                        {
                            // The last block is cut short so that the run ends exactly at
                            // numSamples.
                            const int length = std::min (numSamples - start, blockSize > 0 ? blockSize : 1 + sizes.nextInt (700));

                            // Controls are applied to both units before each block, so their
                            // smoothers receive identical targets at identical times.
                            for (auto* compressor : { c.get(), reference.get() })
                            {
                                const bool later = start >= numSamples / 4;
                                apply (*compressor, later ? runCase.later : runCase.start);
                                compressor->setBypassed (later ? runCase.bypassedLater : runCase.bypassed);
                            }

                            juce::AudioBuffer<float> view (out.getArrayOfWritePointers(), channels, start, length);
                            juce::AudioBuffer<float> expectedView (expected.getArrayOfWritePointers(), channels, start, length);
                            c->process (view);
                            // The reference path is the plain loop above, and the unit under test
                            // takes its own block path.
                            processSampleBySample (*reference, expectedView);
                            // The meter is checked after every block, since it is overwritten each
                            // call.
                            ASSERT_TRUE (sameBits (c->gainReductionDb, reference->gainReductionDb)) << "block at " << start;
                            start += length;
                        }

                        // Every mismatch is counted and the earliest reported, so a failure shows
                        // how far it spread.
                        int mismatches = 0, first = -1;

                        for (int ch = 0; ch < channels; ++ch)
                            for (int i = 0; i < numSamples; ++i)
                                if (! sameBits (out.getSample (ch, i), expected.getSample (ch, i)))
                                {
                                    ++mismatches;
                                    first = first < 0 ? i : std::min (first, i);
                                }

                        EXPECT_EQ (mismatches, 0) << "first at sample " << first;

                        // The final states are compared bit for bit as well, because a state that
                        // differed only in its last bit would change later output.
                        const double states[][2] {
                            { c->detectorDb, reference->detectorDb },
                            { c->releaseBlend, reference->releaseBlend },
                            { c->previousReductionDb, reference->previousReductionDb },
                            { c->slowBias[0], reference->slowBias[0] },
                            { c->slowBias[1], reference->slowBias[1] },
                            { c->dc[0].y1, reference->dc[0].y1 },
                            { c->dc[1].y1, reference->dc[1].y1 },
                            { c->sideChainHpf[0].ic1, reference->sideChainHpf[0].ic1 },
                            { c->sideChainHpf[1].ic2, reference->sideChainHpf[1].ic2 },
                            { c->thresholdDb.current, reference->thresholdDb.current },
                            { c->makeupDb.current, reference->makeupDb.current },
                            { c->mix.current, reference->mix.current },
                            { c->wet.current, reference->wet.current },
                        };

                        // Index k in the failure message points to a row of the table above.
                        for (size_t k = 0; k < std::size (states); ++k)
                            EXPECT_TRUE (sameBits (states[k][0], states[k][1])) << "state " << k;
                    }
        }
    }
}

//==============================================================================
// A group of compressors runs side by side; every unit must come out of it
// bit for bit as it would from its own process(): each sample, the meter and
// each state it keeps, whatever the group's size, the block size, the units'
// controls and their moves, the signal (non-finite samples too), and with
// units that cannot join the lanes (one channel, a block of another length)
// in the group.

namespace
{
    /** The same bits, or NaN in both. Which of two NaNs an addition or a
        multiplication passes on depends on the order the compiler gives its
        operands, which the source does not fix; no number ever depends on
        it. */
    template <typename Value>
    bool sameValue (Value a, Value b)   { return sameBits (a, b) || (std::isnan (a) && std::isnan (b)); }

    // Compares the filter coefficients as well as every state, so a redesign that differs between
    // the paths is caught.
    void expectSameState (const VcaCompressor& a, const VcaCompressor& b)
    {
        const double fields[][2] {
            { a.detectorDb, b.detectorDb },
            { a.releaseBlend, b.releaseBlend },
            { a.previousReductionDb, b.previousReductionDb },
            { a.slowBias[0], b.slowBias[0] },
            { a.slowBias[1], b.slowBias[1] },
            { a.dc[0].x1, b.dc[0].x1 },
            { a.dc[0].y1, b.dc[0].y1 },
            { a.dc[1].x1, b.dc[1].x1 },
            { a.dc[1].y1, b.dc[1].y1 },
            { a.sideChainHpf[0].ic1, b.sideChainHpf[0].ic1 },
            { a.sideChainHpf[0].ic2, b.sideChainHpf[0].ic2 },
            { a.sideChainHpf[1].ic1, b.sideChainHpf[1].ic1 },
            { a.sideChainHpf[1].ic2, b.sideChainHpf[1].ic2 },
            { a.sideChainHpf[0].a1, b.sideChainHpf[0].a1 },
            { a.sideChainHpf[1].m2, b.sideChainHpf[1].m2 },
            { a.thresholdDb.current, b.thresholdDb.current },
            { a.makeupDb.current, b.makeupDb.current },
            { a.mix.current, b.mix.current },
            { a.wet.current, b.wet.current },
        };

        for (size_t f = 0; f < std::size (fields); ++f)
            EXPECT_TRUE (sameValue (fields[f][0], fields[f][1])) << "state " << f << ": " << fields[f][0] << " vs " << fields[f][1];

        // The meter is compared by raw bits, with no NaN allowance.
        EXPECT_TRUE (sameBits (a.gainReductionDb, b.gainReductionDb));
    }
}

// Each grouped unit is paired with a copy that processes alone. After every block the two must
// agree on output, meter and state.
TEST_F (VcaCompressorTest, GroupLeavesEachUnitAsItsOwnProcessWould)
{
    // Wide lanes are restored on exit by any path, as in the previous test.
    struct LanesRestorer { ~LanesRestorer() { FastMathBlock::allowWideLanesForTesting (true); } } restorer;
    const double rate = 48000.0;
    const int numSamples = 3000;
    // Entry 0 holds the mono signals and entry 1 the stereo ones, indexed by a unit's channel
    // count minus one.
    const std::vector<juce::AudioBuffer<float>> signals[] { runSignals (1, numSamples), runSignals (2, numSamples) };

    for (const int width : { 1, 4, 8 })
    {
        FastMathBlock::limitLaneWidthForTesting (width);

        // Every group size from 1 to maxGroup runs at each lane width, with and without the odd
        // units.
        for (int groupSize = 1; groupSize <= VcaCompressor::maxGroup; ++groupSize)
            for (const bool mixed : { false, true })
                for (const int blockSize : { 1, 7, 64, 129, 256, 1000 })
                {
                    SCOPED_TRACE (testing::Message() << groupSize << " units" << (mixed ? " with odd ones" : "")
                                                     << ", block " << blockSize << ", lanes " << width << " wide");

                    // Unit 1 of a mixed group has one channel, unit 2 blocks one sample shorter.
                    const auto channelsOf = [&] (int k) { return mixed && k == 1 ? 1 : 2; };
                    // A block length of 1 is kept as is, so a unit never gets an empty block. Unit
                    // 2 then falls one sample further behind per block and its tail stays
                    // unprocessed in both copies alike.
                    const auto lengthOf = [&] (int k, int length) { return mixed && k == 2 && length > 1 ? length - 1 : length; };

                    std::vector<std::unique_ptr<VcaCompressor>> grouped, alone;
                    std::vector<juce::AudioBuffer<float>> groupedOut, aloneOut;
                    // Each unit keeps its own write position, because mixed groups advance units
                    // by different amounts.
                    std::vector<int> positions ((size_t) groupSize, 0);

                    for (int k = 0; k < groupSize; ++k)
                    {
                        // The case rotates with the group size, so different groups pair different
                        // runCases.
                        const auto& runCase = runCases[(size_t) (k + groupSize) % std::size (runCases)];
                        // Unit 3 is prepared for 100 samples, so blocks longer than that make it
                        // split into pieces inside the group.
                        grouped.push_back (makeCompressor (rate, runCase.start, runCase.pinned ? pinnedBus : BusCharacter {},
                                                           k == 3 ? 100 : 512, runCase.bypassed));
                        alone.push_back (std::make_unique<VcaCompressor> (*grouped.back()));
                        // The signal is rotated by block size, so each combination sees different
                        // input.
                        const auto& signal = signals[channelsOf (k) - 1][(size_t) (k + blockSize) % signals[0].size()];
                        groupedOut.push_back (signal);
                        aloneOut.push_back (signal);
                    }

                    // The loop is driven by unit 0's progress, and each unit's length is clipped
                    // to what it has left.
                    for (int block = 0; positions[0] < numSamples; ++block)
                    {
                        // The final block is shortened to what unit 0 has left.
                        const int length = std::min (blockSize, numSamples - positions[0]);
                        std::vector<juce::AudioBuffer<float>> views, aloneViews;
                        std::vector<VcaCompressor*> units;
                        std::vector<juce::AudioBuffer<float>*> buffers;
                        views.reserve ((size_t) groupSize);
                        aloneViews.reserve ((size_t) groupSize);

                        for (int k = 0; k < groupSize; ++k)
                        {
                            const auto& runCase = runCases[(size_t) (k + groupSize) % std::size (runCases)];
                            // Each unit switches to its later controls by its own position, which
                            // can lag behind unit 0.
                            const bool later = positions[(size_t) k] >= numSamples / 4;

                            for (auto* c : { grouped[(size_t) k].get(), alone[(size_t) k].get() })
                            {
                                apply (*c, later ? runCase.later : runCase.start);
                                c->setBypassed (later ? runCase.bypassedLater : runCase.bypassed);
                            }

                            // A unit's length is clipped to its remaining samples, so no view runs
                            // past its buffer.
                            const int n = std::min (lengthOf (k, length), numSamples - positions[(size_t) k]);
                            const int channels = channelsOf (k);
                            views.emplace_back (groupedOut[(size_t) k].getArrayOfWritePointers(), channels, positions[(size_t) k], n);
                            aloneViews.emplace_back (aloneOut[(size_t) k].getArrayOfWritePointers(), channels, positions[(size_t) k], n);
                            // Positions advance before processing, because the views already hold
                            // their start offsets.
                            positions[(size_t) k] += n;
                        }

                        for (int k = 0; k < groupSize; ++k)
                        {
                            units.push_back (grouped[(size_t) k].get());
                            buffers.push_back (&views[(size_t) k]);
                        }

                        // All units go through processGroup in one call, with units and buffers
                        // matched by index.
                        VcaCompressor::processGroup (units.data(), buffers.data(), groupSize);

                        for (int k = 0; k < groupSize; ++k)
                        {
                            // The lone twin processes the same view through its own process() for
                            // the bit-for-bit comparison.
                            alone[(size_t) k]->process (aloneViews[(size_t) k]);
                            ASSERT_TRUE (sameBits (grouped[(size_t) k]->gainReductionDb, alone[(size_t) k]->gainReductionDb))
                                << "unit " << k << ", block " << block;
                        }
                    }

                    // NaN outputs are accepted when both sides are NaN, since the broken signal
                    // can produce them.
                    for (int k = 0; k < groupSize; ++k)
                    {
                        SCOPED_TRACE (testing::Message() << "unit " << k);
                        int mismatches = 0, first = -1;

                        for (int ch = 0; ch < channelsOf (k); ++ch)
                            for (int i = 0; i < numSamples; ++i)
                                if (! sameValue (groupedOut[(size_t) k].getSample (ch, i), aloneOut[(size_t) k].getSample (ch, i)))
                                {
                                    ++mismatches;
                                    first = first < 0 ? i : std::min (first, i);
                                }

                        EXPECT_EQ (mismatches, 0) << "first at sample " << first;
                        expectSameState (*grouped[(size_t) k], *alone[(size_t) k]);
                    }
                }
    }
}

// A full group of maxGroup units with 1000-sample blocks, longer than the prepared 256, must still
// process without touching the heap.
TEST_F (VcaCompressorTest, GroupDoesNotAllocate)
{
    std::vector<std::unique_ptr<VcaCompressor>> units;
    std::vector<juce::AudioBuffer<float>> blocks;
    std::vector<VcaCompressor*> pointers;
    std::vector<juce::AudioBuffer<float>*> buffers;

    for (int k = 0; k < VcaCompressor::maxGroup; ++k)
    {
        // The settings turn on every path: auto release, make-up, partial mix, the 150 Hz
        // side-chain and the pinned desk's colour.
        units.push_back (makeCompressor (48000.0, { -30.0, ratio10, attack0_1ms, releaseAuto, 6.0, 70.0, 3 }, pinnedBus, 256));
        blocks.push_back (noise (2, 1000, 1.0f, (unsigned) k + 1));
    }

    for (int k = 0; k < VcaCompressor::maxGroup; ++k)
    {
        pointers.push_back (units[(size_t) k].get());
        buffers.push_back (&blocks[(size_t) k]);
    }

    ScopedAllocationCounter allocations;
    // Only the group call is counted, because the setup above allocates freely.
    VcaCompressor::processGroup (pointers.data(), buffers.data(), VcaCompressor::maxGroup);
    EXPECT_NO_ALLOCATIONS (allocations.count());
}
