#include "dsp/PreampStage.h"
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
    constexpr double pi = 3.14159265358979323846;
    const double sampleRates[] { 44100.0, 48000.0, 96000.0 };

    //==========================================================================
    // The four curves written out from their definitions, for a settled drive
    // g (0..1). `warmMemory` is the Warm follower before the sample.
    double warmCurve (double x, double g, double& warmMemory, double rateRatio)
    {
        const double a = 1.0 + 3.0 * g;
        const double f = std::tanh (a * x) / std::tanh (a);
        warmMemory += (0.0005 + 0.001 * g) * rateRatio * (f - warmMemory);
        return f + 0.15 * g * warmMemory;
    }

    double hotCurve (double x, double g)
    {
        const double u = 1.0 + 6.0 * g;
        const double f = std::tanh (u * x) / std::tanh (std::min (4.0, u));
        return std::clamp (f + 0.1 * g * f * f * f, -2.0, 2.0);
    }

    double valveCurve (double x, double g)
    {
        const double m = 1.0 + 4.0 * g;
        const double v = m * x;
        const double e = (v >= 0.0 ? 1.0 - std::exp (-v) : std::tanh (1.2 * v)) / (1.0 - std::exp (-m));
        return e / (1.0 + 0.3 * g * std::abs (e));
    }

    double referenceCurve (int32_t mode, double x, double g, double& warmMemory, double rateRatio = 1.0)
    {
        switch (mode)
        {
            case PreampMode::Warm:  return warmCurve (x, g, warmMemory, rateRatio);
            case PreampMode::Hot:   return hotCurve (x, g);
            case PreampMode::Valve: return valveCurve (x, g);
            default:                return x;
        }
    }

    /** The drive the block set-up derives from a block peaking at `peakDbfs`. */
    double driveForPeak (double peakDbfs)
    {
        return std::clamp ((peakDbfs + 18.0) * 3.3, 0.0, 100.0);
    }

    /** A prepared stage in `mode` with no crossfade running, its drive and
        trim already settled where the block set-up would glide them. */
    PreampStage settledStage (double sampleRate, int32_t mode, double drive, double trimDb = 0.0)
    {
        PreampStage stage;
        stage.mode = mode;
        stage.prepare (sampleRate);
        stage.setTrimDb (trimDb);
        stage.trim.current = stage.trim.target;
        stage.drive.current = stage.drive.target = drive;
        return stage;
    }

    std::vector<float> sine (double sampleRate, double frequencyHz, double amplitude, int numSamples, int firstIndex = 0)
    {
        std::vector<float> samples ((size_t) numSamples);

        for (int n = 0; n < numSamples; ++n)
            samples[(size_t) n] = (float) (amplitude * std::sin (2.0 * pi * frequencyHz * (firstIndex + n) / sampleRate));

        return samples;
    }

    /** Runs mono samples through the stage in blocks of 256, in place. */
    void processMono (PreampStage& stage, std::vector<float>& samples)
    {
        for (size_t start = 0; start < samples.size(); start += 256)
        {
            float* channels[1] { samples.data() + start };
            juce::AudioBuffer<float> view (channels, 1, (int) std::min<size_t> (256, samples.size() - start));
            stage.process (view);
        }
    }

    float processOneSample (PreampStage& stage, float x)
    {
        std::vector<float> samples { x };
        processMono (stage, samples);
        return samples[0];
    }

    /** Gain of the fundamental of a settled sine, by a least-squares fit of
        sine and cosine at the input frequency. */
    double fundamentalGain (const std::vector<float>& output, double sampleRate, double frequencyHz,
                            double amplitude, int firstIndex)
    {
        double sinSum = 0.0, cosSum = 0.0, sinSq = 0.0, cosSq = 0.0, cross = 0.0;

        for (size_t n = 0; n < output.size(); ++n)
        {
            const double w = 2.0 * pi * frequencyHz * (double) (firstIndex + (int) n) / sampleRate;
            const double s = std::sin (w), c = std::cos (w);
            sinSum += output[n] * s; cosSum += output[n] * c;
            sinSq += s * s; cosSq += c * c; cross += s * c;
        }

        const double det = sinSq * cosSq - cross * cross;
        const double a = (sinSum * cosSq - cosSum * cross) / det;
        const double b = (cosSum * sinSq - sinSum * cross) / det;
        return std::sqrt (a * a + b * b) / amplitude;
    }

    /** |1 - z^-1| / |1 - R z^-1| on the unit circle at `frequencyHz`. */
    double dcBlockerGain (double R, double sampleRate, double frequencyHz)
    {
        const double w = 2.0 * pi * frequencyHz / sampleRate;
        const double numerator = 2.0 * std::sin (0.5 * w);
        return numerator / std::hypot (1.0 - R * std::cos (w), R * std::sin (w));
    }

    double mean (const std::vector<float>& samples, size_t first)
    {
        double sum = 0.0;

        for (size_t n = first; n < samples.size(); ++n)
            sum += samples[n];

        return sum / (double) (samples.size() - first);
    }

    const char* modeName (int32_t mode)
    {
        static const char* names[] { "Clean", "Warm", "Hot", "Valve" };
        return names[mode];
    }

    class PreampStageTest : public ::testing::Test
    {
    protected:
        juce::ScopedNoDenormals noDenormals;
    };
}

//==============================================================================
// The curve of each mode, read on the first sample after preparation, where
// the DC blocker has no history and passes its input unchanged.
TEST_F (PreampStageTest, EachModeFollowsItsTransferCurve)
{
    const double inputs[] { -8.0, -1.5, -1.0, -0.5, -0.05, -1e-4, 0.0, 1e-4, 0.05, 0.5, 1.0, 1.5, 8.0 };
    const double drives[] { 0.0, 25.0, 50.0, 75.0, 100.0 };

    for (int32_t mode = PreampMode::Clean; mode <= PreampMode::Valve; ++mode)
        for (double drive : drives)
            for (double x : inputs)
            {
                SCOPED_TRACE (testing::Message() << modeName (mode) << ", drive " << drive << ", input " << x);

                auto stage = settledStage (44100.0, mode, drive);
                double memory = 0.0;
                const double expected = referenceCurve (mode, x, drive / 100.0, memory);

                EXPECT_NEAR (processOneSample (stage, (float) x), expected, 1e-6 * std::abs (expected) + 1e-12);
            }
}

TEST_F (PreampStageTest, HotCurveStaysWithinTwo)
{
    for (double drive : { 0.0, 10.0, 50.0, 100.0 })
        for (double x : { -1000.0, -7.9, 7.9, 1000.0 })
        {
            auto stage = settledStage (44100.0, PreampMode::Hot, drive, 18.0);
            EXPECT_LE (std::abs (processOneSample (stage, (float) x)), 2.0f) << "drive " << drive << ", input " << x;
        }
}

// With no drive (a block at -18 dBFS or below) Warm and Hot pass 1 at full
// scale and lift small signals by 1 / tanh (1); Valve lifts positive half
// waves by 1 / (1 - e^-1) and negative ones by 1.2 times that.
TEST_F (PreampStageTest, CurvesLiftSmallSignalsWithNoDrive)
{
    const double tanhOne = std::tanh (1.0);
    const double valveGain = 1.0 / (1.0 - std::exp (-1.0));

    struct Case { int32_t mode; double input; double expectedOutput; };
    const Case cases[] {
        { PreampMode::Warm,  1.0,   1.0 },
        { PreampMode::Hot,   1.0,   1.0 },
        { PreampMode::Warm,  1e-5,  1e-5 / tanhOne },
        { PreampMode::Hot,   -1e-5, -1e-5 / tanhOne },
        { PreampMode::Valve, 1e-5,  1e-5 * valveGain },
        { PreampMode::Valve, -1e-5, -1e-5 * 1.2 * valveGain },
        { PreampMode::Clean, 1e-5,  1e-5 },
    };

    EXPECT_NEAR (1.0 / tanhOne, 1.313, 5e-4);
    EXPECT_NEAR (valveGain, 1.582, 5e-4);

    for (const auto& c : cases)
    {
        auto stage = settledStage (44100.0, c.mode, driveForPeak (-30.0));
        EXPECT_NEAR (processOneSample (stage, (float) c.input), c.expectedOutput, 1e-4 * std::abs (c.expectedOutput))
            << modeName (c.mode) << ", input " << c.input;
    }
}

// A -80 dBFS tone through each mode, with the drive the block set-up derives
// from blocks at chosen peak levels: the colour modes add their gain as soon
// as they are switched in, and more of it the hotter the material.
TEST_F (PreampStageTest, SmallSignalGainFollowsModeAndBlockLevel)
{
    const double frequencyHz = 1000.0, amplitude = 1e-4;

    for (double sampleRate : sampleRates)
        for (double peakDbfs : { -40.0, -18.0, -6.0, 0.0, 6.0, 12.4 })
            for (int32_t mode = PreampMode::Clean; mode <= PreampMode::Valve; ++mode)
            {
                const double drive = driveForPeak (peakDbfs);
                const double g = drive / 100.0;

                double expected = 1.0;

                if (mode == PreampMode::Warm)
                    expected = (1.0 + 3.0 * g) / std::tanh (1.0 + 3.0 * g);
                else if (mode == PreampMode::Hot)
                    expected = (1.0 + 6.0 * g) / std::tanh (std::min (4.0, 1.0 + 6.0 * g));
                else if (mode == PreampMode::Valve) // the fundamental: the mean of both half-wave slopes
                    expected = 1.1 * (1.0 + 4.0 * g) / (1.0 - std::exp (-(1.0 + 4.0 * g)));

                auto stage = settledStage (sampleRate, mode, drive);

                if (mode != PreampMode::Clean)
                    expected *= dcBlockerGain (stage.dc[0].R, sampleRate, frequencyHz);

                const int settle = (int) (0.3 * sampleRate), measure = (int) (0.2 * sampleRate);
                auto samples = sine (sampleRate, frequencyHz, amplitude, settle + measure);
                processMono (stage, samples);

                const std::vector<float> settled (samples.begin() + settle, samples.end());
                const double gainDb = 20.0 * std::log10 (fundamentalGain (settled, sampleRate, frequencyHz, amplitude, settle));

                EXPECT_NEAR (gainDb, 20.0 * std::log10 (expected), 0.005)
                    << modeName (mode) << " at " << sampleRate << " Hz, block peak " << peakDbfs << " dBFS";
            }
}

TEST_F (PreampStageTest, CleanModeAtZeroDbTrimPassesTheInputExactly)
{
    for (double sampleRate : sampleRates)
    {
        PreampStage stage;
        stage.prepare (sampleRate);
        stage.setTrimDb (0.0);
        stage.drive.setTarget (60.0);

        // The trim fades in from 0 after preparation; once there, nothing is added.
        auto warmUp = sine (sampleRate, 440.0, 0.5, (int) sampleRate);
        processMono (stage, warmUp);

        juce::Random random (17);
        std::vector<float> input ((size_t) sampleRate);

        for (auto& x : input)
            x = random.nextFloat() * 2.0f - 1.0f;

        auto output = input;
        processMono (stage, output);

        EXPECT_EQ (output, input) << sampleRate;
    }
}

TEST_F (PreampStageTest, FirstBlockFadesTheTrimInOverTenMilliseconds)
{
    for (double sampleRate : sampleRates)
    {
        PreampStage stage;
        stage.prepare (sampleRate);
        stage.setTrimDb (6.0);

        std::vector<float> samples ((size_t) (0.05 * sampleRate), 0.25f);
        processMono (stage, samples);

        const double target = std::pow (10.0, 6.0 / 20.0);
        const double retention = std::exp (-1.0 / (0.01 * sampleRate));
        const int tenMs = (int) (0.01 * sampleRate);

        EXPECT_NEAR (samples[0], 0.25 * target * (1.0 - retention), 1e-7);
        EXPECT_NEAR (samples[(size_t) tenMs - 1], 0.25 * target * (1.0 - std::exp (-1.0)), 1e-5);
        EXPECT_NEAR (samples.back(), 0.25 * target * (1.0 - std::exp (-5.0)), 1e-5);
    }
}

TEST_F (PreampStageTest, TrimIsKeptWithinEighteenDecibels)
{
    for (double trimDb : { 30.0, -30.0 })
    {
        auto stage = settledStage (44100.0, PreampMode::Clean, 0.0, trimDb);
        EXPECT_NEAR (processOneSample (stage, 0.01f), 0.01 * std::pow (10.0, std::clamp (trimDb, -18.0, 18.0) / 20.0), 1e-7);
    }
}

//==============================================================================
// Warm to Valve with the drive at 0: the output is the DC-blocked blend of
// the two curves, moving linearly from Warm to Valve over 50 ms.
TEST_F (PreampStageTest, ModeChangeCrossfadesTheCurvesOverFiftyMilliseconds)
{
    for (double sampleRate : sampleRates)
    {
        SCOPED_TRACE (sampleRate);
        auto stage = settledStage (sampleRate, PreampMode::Warm, 0.0);

        const int before = (int) (0.2 * sampleRate);
        auto settle = sine (sampleRate, 110.0, 0.7, before);
        processMono (stage, settle);

        // What the block set-up does on a mode change.
        stage.previousMode = stage.mode;
        stage.mode = PreampMode::Valve;
        stage.crossfade = 0.0;

        DcBlocker reference = stage.dc[0];
        const int fadeSamples = (int) std::lround (0.05 * sampleRate);
        const int total = fadeSamples + (int) (0.05 * sampleRate);
        const auto input = sine (sampleRate, 110.0, 0.7, total, before);
        auto output = input;

        for (int i = 0; i < total; ++i)
        {
            const double share = std::min (1.0, (double) i / (0.05 * sampleRate));
            double memory = 0.0;
            const double x = input[(size_t) i];
            const double y = (1.0 - share) * referenceCurve (PreampMode::Warm, x, 0.0, memory) + share * valveCurve (x, 0.0);
            const double expected = reference.processSample (y);

            float sample[1] { input[(size_t) i] };
            float* channels[1] { sample };
            juce::AudioBuffer<float> one (channels, 1, 1);
            stage.process (one);
            output[(size_t) i] = sample[0];

            ASSERT_NEAR (output[(size_t) i], expected, 1e-6) << "sample " << i;

            if (i == fadeSamples - 2)
            {
                EXPECT_LT (stage.crossfade, 1.0);
            }
        }

        EXPECT_EQ (stage.crossfade, 1.0);
    }
}

TEST_F (PreampStageTest, CrossfadeLastsFiftyMillisecondsAtEveryRate)
{
    for (double sampleRate : sampleRates)
    {
        auto stage = settledStage (sampleRate, PreampMode::Hot, 0.0);
        stage.previousMode = PreampMode::Hot;
        stage.mode = PreampMode::Clean;
        stage.crossfade = 0.0;

        int samplesToFinish = 0;

        while (stage.crossfade < 1.0 && samplesToFinish < (int) sampleRate)
        {
            processOneSample (stage, 0.1f);
            ++samplesToFinish;
        }

        const double fiftyMs = 0.05 * sampleRate;
        EXPECT_GE (samplesToFinish, (int) fiftyMs) << sampleRate;
        EXPECT_LE (samplesToFinish, (int) fiftyMs + 1) << sampleRate;
    }
}

// Valve to Clean: the curve and the share of the DC-blocked signal both move
// to Clean, after which the input passes untouched.
TEST_F (PreampStageTest, ModeChangeToCleanCrossfadesTheDcBlockerOut)
{
    const double sampleRate = 44100.0;
    auto stage = settledStage (sampleRate, PreampMode::Valve, 40.0);
    const double g = 0.4;

    const int before = (int) (0.1 * sampleRate);
    auto settle = sine (sampleRate, 50.0, 0.5, before);
    processMono (stage, settle);

    stage.previousMode = stage.mode;
    stage.mode = PreampMode::Clean;
    stage.crossfade = 0.0;

    DcBlocker reference = stage.dc[0];
    const int total = (int) (0.1 * sampleRate);
    const auto input = sine (sampleRate, 50.0, 0.5, total, before);

    for (int i = 0; i < total; ++i)
    {
        const double share = std::min (1.0, (double) i / (0.05 * sampleRate));
        const double x = input[(size_t) i];
        const double y = (1.0 - share) * valveCurve (x, g) + share * x;
        const double d = reference.processSample (y);
        const double expected = y + (1.0 - share) * (d - y);

        const float out = processOneSample (stage, input[(size_t) i]);

        ASSERT_NEAR (out, expected, 1e-6) << "sample " << i;

        if (i > (int) (0.05 * sampleRate) + 1)
        {
            ASSERT_EQ (out, input[(size_t) i]) << "sample " << i;
        }
    }
}

//==============================================================================
// Every mode but Clean takes its output through the DC blocker: an offset in
// the input and the offset Valve's asymmetry makes are both removed; Clean
// leaves the offset alone.
TEST_F (PreampStageTest, DcBlockerRemovesOffsetsFromEveryColourMode)
{
    for (double sampleRate : sampleRates)
        for (int32_t mode = PreampMode::Clean; mode <= PreampMode::Valve; ++mode)
            for (double offset : { 0.0, 0.3 })
            {
                SCOPED_TRACE (testing::Message() << modeName (mode) << " at " << sampleRate << " Hz, offset " << offset);

                auto stage = settledStage (sampleRate, mode, 50.0);
                auto samples = sine (sampleRate, 200.0, 0.5, (int) (1.5 * sampleRate));

                for (auto& x : samples)
                    x += (float) offset;

                processMono (stage, samples);

                // A whole number of 200 Hz cycles after a second of settling.
                const auto outputMean = mean (samples, (size_t) sampleRate);

                if (mode == PreampMode::Clean)
                {
                    EXPECT_NEAR (outputMean, offset, 1e-6);
                }
                else
                {
                    EXPECT_NEAR (outputMean, 0.0, 1e-4);
                }
            }
}

TEST_F (PreampStageTest, DcBlockerCornerSitsNearTwentyHertz)
{
    for (double sampleRate : sampleRates)
    {
        // Small enough for the curve to be linear: only the blocker shapes the tone.
        const double amplitude = 1e-4, slope = 1.0 / std::tanh (1.0);

        for (double frequencyHz : { 2.0, 20.0, 1000.0 })
        {
            auto stage = settledStage (sampleRate, PreampMode::Hot, 0.0);
            const int settle = (int) (1.0 * sampleRate), measure = (int) (1.0 * sampleRate);
            auto samples = sine (sampleRate, frequencyHz, amplitude, settle + measure);
            processMono (stage, samples);

            const std::vector<float> settled (samples.begin() + settle, samples.end());
            const double gainDb = 20.0 * std::log10 (fundamentalGain (settled, sampleRate, frequencyHz, amplitude, settle) / slope);

            // One pole at 20 Hz: -20 dB a decade below it, -3 dB at it, flat far above.
            const double expectedDb = -10.0 * std::log10 (1.0 + std::pow (20.0 / frequencyHz, 2.0));
            EXPECT_NEAR (gainDb, expectedDb, 0.15) << frequencyHz << " Hz at " << sampleRate;
        }
    }
}

//==============================================================================
TEST_F (PreampStageTest, StereoSidesKeepTheirOwnState)
{
    const double sampleRate = 48000.0;
    auto stereo = settledStage (sampleRate, PreampMode::Warm, 70.0);
    auto leftOnly = stereo, rightOnly = stereo;

    auto left = sine (sampleRate, 100.0, 0.9, 4800);
    auto right = sine (sampleRate, 330.0, 0.2, 4800);

    for (auto& x : right)
        x += 0.1f;

    auto stereoLeft = left, stereoRight = right;
    float* channels[2] { stereoLeft.data(), stereoRight.data() };
    juce::AudioBuffer<float> buffer (channels, 2, 4800);
    stereo.process (buffer);

    // Each side on its own, through the first state of a copy of the stage.
    processMono (leftOnly, left);
    processMono (rightOnly, right);

    EXPECT_EQ (stereoLeft, left);
    EXPECT_EQ (stereoRight, right);
    EXPECT_EQ (stereo.warmMemory[0], leftOnly.warmMemory[0]);
    EXPECT_EQ (stereo.warmMemory[1], rightOnly.warmMemory[0]);
    EXPECT_EQ (stereo.dc[1].y1, rightOnly.dc[0].y1);
}

//==============================================================================
// A non-finite input sample used to leave NaN in the DC blocker, after which
// the channel stayed silent in every mode.
TEST_F (PreampStageTest, NonFiniteInputDoesNotSilenceTheChannel)
{
    const float bad[] { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity() };

    for (int32_t mode = PreampMode::Clean; mode <= PreampMode::Valve; ++mode)
        for (float badSample : bad)
        {
            SCOPED_TRACE (testing::Message() << modeName (mode) << ", " << badSample);

            auto stage = settledStage (44100.0, mode, 30.0);
            auto twin = stage;

            auto input = sine (44100.0, 300.0, 0.4, 8820);
            auto withBad = input;
            withBad[100] = badSample;
            input[100] = 0.0f;

            processMono (stage, withBad);
            processMono (twin, input);

            EXPECT_EQ (withBad[100], 0.0f);

            for (size_t n = 0; n < withBad.size(); ++n)
                ASSERT_TRUE (std::isfinite (withBad[n])) << n;

            // Skipping the bad sample and feeding 0 differ only by what the
            // DC blocker remembers, which fades within a few tens of ms.
            EXPECT_NEAR (withBad.back(), input.back(), 1e-4);

            if (mode == PreampMode::Clean)
            {
                EXPECT_EQ (withBad[200], sine (44100.0, 300.0, 0.4, 1, 200)[0]);
            }
        }
}

TEST_F (PreampStageTest, ResultBeyondTheFloatRangeIsStoredAsZero)
{
    auto stage = settledStage (44100.0, PreampMode::Clean, 0.0, 18.0);
    std::vector<float> samples { 3.0e38f, 0.5f };
    processMono (stage, samples);

    EXPECT_EQ (samples[0], 0.0f);
    EXPECT_NEAR (samples[1], 0.5 * std::pow (10.0, 18.0 / 20.0), 1e-5);
}

//==============================================================================
// A mono channel brings the same samples on both sides; the second side is
// then computed once and copied. It must be what running it would give,
// through a mode crossfade too, and a side that once differed runs again.
TEST_F (PreampStageTest, IdenticalSidesGiveWhatEachSideAloneGives)
{
    const double sampleRate = 48000.0;
    auto stereo = settledStage (sampleRate, PreampMode::Clean, 40.0);
    auto leftAlone = stereo, rightAlone = stereo;
    const auto mono = sine (sampleRate, 150.0, 0.7, 256);

    for (int block = 0; block < 12; ++block)
    {
        if (block == 3)
        {
            // A crossfade to Warm: the slow follower and the DC blocker join in.
            for (auto* stage : { &stereo, &leftAlone, &rightAlone })
            {
                stage->previousMode = stage->mode;
                stage->mode = PreampMode::Warm;
                stage->crossfade = 0.0;
            }
        }

        auto left = mono, right = mono;

        // One block with a different right side puts the sides out of step.
        if (block == 7)
            right[10] += 0.25f;

        auto expectedLeft = left, expectedRight = right;
        processMono (leftAlone, expectedLeft);
        processMono (rightAlone, expectedRight);

        float* channels[2] { left.data(), right.data() };
        juce::AudioBuffer<float> buffer (channels, 2, 256);
        stereo.process (buffer);

        ASSERT_EQ (left, expectedLeft) << "block " << block;
        ASSERT_EQ (right, expectedRight) << "block " << block;
    }

    EXPECT_EQ (stereo.warmMemory[1], rightAlone.warmMemory[0]);
    EXPECT_EQ (stereo.dc[1].y1, rightAlone.dc[0].y1);
    EXPECT_NE (stereo.dc[1].y1, stereo.dc[0].y1);
}

//==============================================================================
namespace
{
    /** The stage one sample at a time, as it was written before it worked in
        passes (with the curves' shapes cached while the drive holds): the
        passes must give these bits exactly. */
    struct ReferenceCurve
    {
        int32_t mode = PreampMode::Clean;
        double drive = 0.0, slope = 1.0, normaliser = 1.0, memoryRate = 0.0;

        void update (int32_t newMode, double g, double referenceRateRatio)
        {
            mode = newMode;
            drive = g;

            switch (newMode)
            {
                case PreampMode::Warm:
                    slope = 1.0 + 3.0 * g;
                    normaliser = FastMath::tanh (slope);
                    memoryRate = (0.0005 + 0.001 * g) * referenceRateRatio;
                    break;
                case PreampMode::Hot:
                    slope = 1.0 + 6.0 * g;
                    normaliser = FastMath::tanh (std::min (4.0, slope));
                    break;
                case PreampMode::Valve:
                    slope = 1.0 + 4.0 * g;
                    normaliser = 1.0 - FastMath::exp (-slope);
                    break;
                default:
                    break;
            }
        }

        double apply (double x, double& warmMemory) const
        {
            switch (mode)
            {
                case PreampMode::Warm:
                {
                    const double f = FastMath::tanh (slope * x) / normaliser;
                    warmMemory += memoryRate * (f - warmMemory);
                    return f + 0.15 * drive * warmMemory;
                }
                case PreampMode::Hot:
                {
                    const double f = FastMath::tanh (slope * x) / normaliser;
                    return std::clamp (f + 0.1 * drive * f * f * f, -2.0, 2.0);
                }
                case PreampMode::Valve:
                {
                    const double v = slope * x;
                    double e = v >= 0.0 ? 1.0 - FastMath::exp (-v) : FastMath::tanh (1.2 * v);
                    e = e / normaliser;
                    return e / (1.0 + 0.3 * drive * std::abs (e));
                }
                default:
                    return x;
            }
        }
    };

    void referenceProcess (PreampStage& stage, juce::AudioBuffer<float>& buffer)
    {
        const int numChannels = buffer.getNumChannels();
        const int numSamples = buffer.getNumSamples();
        float* const* channels = buffer.getArrayOfWritePointers();

        const bool twinSides = numChannels == 2
                            && std::memcmp (&stage.warmMemory[0], &stage.warmMemory[1], sizeof (double)) == 0
                            && std::memcmp (&stage.dc[0], &stage.dc[1], sizeof (DcBlocker)) == 0
                            && std::memcmp (channels[0], channels[1], sizeof (float) * (size_t) numSamples) == 0;
        const int sidesToRun = twinSides ? 1 : numChannels;
        const double dcShare = stage.mode != PreampMode::Clean ? 1.0 : 0.0;
        const double previousDcShare = stage.previousMode != PreampMode::Clean ? 1.0 : 0.0;

        ReferenceCurve current, previous;
        double shapedDrive = -1.0;

        for (int i = 0; i < numSamples; ++i)
        {
            const double g = stage.drive.getNextValue() / 100.0;
            const double gain = stage.trim.getNextValue();
            const bool fading = stage.crossfade < 1.0;

            if (g != shapedDrive)
            {
                current.update (stage.mode, g, stage.referenceRateRatio);

                if (fading)
                    previous.update (stage.previousMode, g, stage.referenceRateRatio);

                shapedDrive = g;
            }

            const double k = previousDcShare + (dcShare - previousDcShare) * stage.crossfade;

            for (int j = 0; j < sidesToRun; ++j)
            {
                const int side = std::min (j, 1);
                float& sample = channels[j][i];

                if (! std::isfinite (sample))
                {
                    sample = 0.0f;
                    continue;
                }

                const double x = (double) sample * gain;
                double y = current.apply (x, stage.warmMemory[side]);

                if (fading)
                {
                    const double yp = previous.apply (x, stage.warmMemory[side]);
                    y = (1.0 - stage.crossfade) * yp + stage.crossfade * y;
                }

                const double d = stage.dc[side].processSample (y);
                const auto out = (float) (y + k * (d - y));
                sample = std::isfinite (out) ? out : 0.0f;
            }

            if (fading)
                stage.crossfade = std::min (1.0, stage.crossfade + stage.crossfadeStep);
        }

        if (twinSides)
        {
            std::memcpy (channels[1], channels[0], sizeof (float) * (size_t) numSamples);
            stage.warmMemory[1] = stage.warmMemory[0];
            stage.dc[1] = stage.dc[0];
        }
    }

    template <typename T>
    bool sameBits (const T& a, const T& b) { return std::memcmp (&a, &b, sizeof (T)) == 0; }

    bool sameState (const PreampStage& a, const PreampStage& b)
    {
        return sameBits (a.warmMemory, b.warmMemory) && sameBits (a.dc[0], b.dc[0]) && sameBits (a.dc[1], b.dc[1])
            && sameBits (a.crossfade, b.crossfade) && sameBits (a.drive.current, b.drive.current)
            && sameBits (a.trim.current, b.trim.current);
    }
}

// The stage works in passes (the controls, then each curve's tanh or exp over
// the pass in lanes, then the followers and the DC blocker): every mode, mode
// changes in and out of crossfades, a gliding and a held drive, trim moves,
// non-finite samples, mono, twin, distinct and three-channel buffers, odd
// block lengths and every lane width must give the bits of the sample-by-
// sample stage.
TEST_F (PreampStageTest, PassesGiveTheBitsOfTheSampleBySampleStage)
{
    enum Layout { mono, twin, distinct, three };
    struct Case { Layout layout; int blockSize; int lanes; };
    const Case cases[] {
        { twin, 256, 8 }, { distinct, 256, 4 }, { mono, 256, 1 }, { distinct, 1, 8 },
        { twin, 7, 4 }, { mono, 64, 8 }, { distinct, 65, 1 }, { twin, 1024, 4 },
        { three, 100, 8 }, { mono, 130, 4 },
    };

    // Each mode's stretch, then the changes: the first lands in the middle of
    // the previous crossfade.
    const int32_t modeAtBlock[] { PreampMode::Warm, PreampMode::Hot, PreampMode::Valve, PreampMode::Clean,
                                  PreampMode::Valve, PreampMode::Warm, PreampMode::Clean, PreampMode::Hot };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "layout " << c.layout << ", block " << c.blockSize << ", lanes " << c.lanes);
        FastMathBlock::limitLaneWidthForTesting (c.lanes);

        const double rate = 48000.0;
        PreampStage stage;
        stage.prepare (rate);
        auto reference = stage;

        const int channels = c.layout == mono ? 1 : (c.layout == three ? 3 : 2);
        const int blocks = (int) (3.0 * rate) / c.blockSize;
        const int blocksPerMode = std::max (1, blocks / 8);
        juce::AudioBuffer<float> a (channels, c.blockSize), b (channels, c.blockSize);
        int sampleIndex = 0;

        for (int block = 0; block < blocks; ++block)
        {
            // A mode change every eighth of the run, and one early change that
            // interrupts the first crossfade.
            const int32_t wanted = block == blocksPerMode + 2 ? PreampMode::Valve
                                                              : modeAtBlock[std::min (7, block / blocksPerMode)];

            for (auto* s : { &stage, &reference })
            {
                if (wanted != s->mode)
                {
                    s->previousMode = s->mode;
                    s->mode = wanted;
                    s->crossfade = 0.0;
                }

                // The drive follows a level that swings block by block, and
                // holds still (settled) for a stretch of every mode.
                const bool held = (block % blocksPerMode) > blocksPerMode / 2 && (block % blocksPerMode) < (3 * blocksPerMode) / 4;
                s->drive.setTarget (50.0 + 45.0 * std::sin (block * 0.37));

                if (held)
                    s->drive.current = s->drive.target = 70.0;

                if (block % 13 == 0)
                    s->setTrimDb (-12.0 + (block % 5) * 6.0);
            }

            for (int i = 0; i < c.blockSize; ++i, ++sampleIndex)
            {
                const double level = 0.05 + 1.2 * (0.5 + 0.5 * std::sin (sampleIndex * 0.0003));
                for (int ch = 0; ch < channels; ++ch)
                {
                    const bool sameAsLeft = c.layout == twin && block % 17 != 5;
                    const double hz = sameAsLeft ? 110.0 : 110.0 + 70.0 * ch;
                    float v = (float) (level * std::sin (2.0 * pi * hz * sampleIndex / rate));

                    if (sampleIndex % 9973 == 17)
                        v = std::numeric_limits<float>::quiet_NaN();
                    else if (sampleIndex % 7919 == 3)
                        v = -std::numeric_limits<float>::infinity();
                    else if (sampleIndex % 5003 == 0)
                        v = -0.0f;

                    a.setSample (ch, i, v);
                    b.setSample (ch, i, v);
                }
            }

            stage.process (a);
            referenceProcess (reference, b);

            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < c.blockSize; ++i)
                    ASSERT_TRUE (sameBits (a.getSample (ch, i), b.getSample (ch, i)))
                        << "block " << block << ", channel " << ch << ", sample " << i << ": "
                        << a.getSample (ch, i) << " against " << b.getSample (ch, i);

            ASSERT_TRUE (sameState (stage, reference)) << "after block " << block;
        }
    }

    FastMathBlock::allowWideLanesForTesting (true);
}

//==============================================================================
// Preamps run side by side through processGroup() must each end, samples and
// state, bit for bit as process() leaves them run alone: groups of one to
// eight of every mode at two rates, one-channel sides, twin and distinct
// stereo sides (up to sixteen lanes), with preamps the lanes leave to
// process() mixed in (three channels, a shorter buffer, a mode crossfade);
// drives gliding and held, trims moving, resets, silence, loud and
// non-finite samples and results beyond the float range, at odd block
// lengths, in the eight- and four-wide lanes and without them (each preamp alone).
TEST_F (PreampStageTest, GroupGivesEachPreampTheBitsItHasAlone)
{
    // Per preamp: 'm' one channel (a side of a linked pair), 't' two equal
    // sides (a single channel), 'd' two different sides, '3' three channels,
    // 's' one channel a sample shorter than the others.
    struct Case { const char* layouts; int blockSize; int lanes; };
    const Case cases[] {
        { "t", 256, 8 }, { "tm", 7, 4 }, { "mtd", 1, 8 }, { "tttt", 64, 1 },
        { "mmmmm", 129, 4 }, { "tdtmtt", 1000, 8 }, { "t3tmstd", 256, 1 },
        { "tttttttt", 256, 4 }, { "mmmmmmmm", 1000, 1 }, { "dddddddd", 64, 8 },
        { "ddddtttt", 7, 1 }, { "smtttttt", 129, 4 },
    };

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "layouts " << c.layouts << ", block " << c.blockSize << ", lanes " << c.lanes);
        FastMathBlock::limitLaneWidthForTesting (c.lanes);

        const int count = (int) std::strlen (c.layouts);
        std::vector<PreampStage> grouped ((size_t) count), alone;
        std::vector<juce::AudioBuffer<float>> groupBuffers, aloneBuffers;

        for (int k = 0; k < count; ++k)
        {
            auto& stage = grouped[(size_t) k];
            stage.mode = (k + 1) % 4;   // Warm first
            stage.prepare (k % 3 == 2 ? 44100.0 : 48000.0);
            stage.setTrimDb (-12.0 + 5.0 * k);
            stage.drive.current = 12.0 * k;

            const char layout = c.layouts[k];
            const int channels = layout == '3' ? 3 : (layout == 't' || layout == 'd' ? 2 : 1);
            groupBuffers.emplace_back (channels, c.blockSize - (layout == 's' ? 1 : 0));
        }

        alone = grouped;
        aloneBuffers = groupBuffers;

        std::vector<PreampStage*> stagePointers;
        std::vector<juce::AudioBuffer<float>*> bufferPointers;

        for (int k = 0; k < count; ++k)
        {
            stagePointers.push_back (&grouped[(size_t) k]);
            bufferPointers.push_back (&groupBuffers[(size_t) k]);
        }

        const int blocks = std::max (40, 20000 / c.blockSize);

        for (int block = 0, sampleIndex = 0; block < blocks; ++block, sampleIndex += c.blockSize)
        {
            for (int k = 0; k < count; ++k)
            {
                for (auto* s : { &grouped[(size_t) k], &alone[(size_t) k] })
                {
                    // Now and then a mode change (whose crossfade the preamp
                    // runs alone) or a reset.
                    const int phase = sampleIndex + 1700 * k;

                    if (phase / 6000 != (phase + c.blockSize) / 6000)
                    {
                        s->previousMode = s->mode;
                        s->mode = (s->mode + 1 + k % 2) % 4;
                        s->crossfade = 0.0;
                    }
                    else if (block % 29 == k + 3)
                    {
                        s->reset();
                    }

                    s->drive.setTarget (50.0 + 45.0 * std::sin (block * 0.37 + k));

                    if ((block / 4 + k) % 5 == 0)
                        s->drive.current = s->drive.target = 70.0;   // held

                    if ((block + k) % 13 == 0)
                        s->setTrimDb (-18.0 + 9.0 * ((block + k) % 5));
                }

                auto& buffer = groupBuffers[(size_t) k];
                const bool silent = (block + k) % 7 == 0;

                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                {
                    const bool sameAsLeft = c.layouts[k] == 't' && block % 17 != 5;

                    for (int i = 0; i < buffer.getNumSamples(); ++i)
                    {
                        const int n = sampleIndex + i;
                        const double level = 2.0 * (0.5 + 0.5 * std::sin (n * 0.0007 + k));
                        const double hz = 90.0 + 31.0 * k + (sameAsLeft ? 0.0 : 50.0 * ch);
                        float v = silent ? 0.0f : (float) (level * std::sin (2.0 * pi * hz * n / 48000.0));

                        if ((n + 11 * k) % 4001 == 17)
                            v = nan;
                        else if ((n + 5 * k) % 3119 == 3)
                            v = ch == 0 ? -infinity : infinity;
                        else if ((n + k) % 2003 == 0)
                            v = -0.0f;
                        else if ((n + 3 * k) % 6007 == 9)
                            v = 3.0e38f;   // beyond the float range after the trim

                        buffer.setSample (ch, i, v);
                    }
                }

                aloneBuffers[(size_t) k].makeCopyOf (buffer, true);
            }

            PreampStage::processGroup (stagePointers.data(), bufferPointers.data(), count);

            for (int k = 0; k < count; ++k)
                alone[(size_t) k].process (aloneBuffers[(size_t) k]);

            for (int k = 0; k < count; ++k)
            {
                const auto& a = groupBuffers[(size_t) k];
                const auto& b = aloneBuffers[(size_t) k];

                for (int ch = 0; ch < a.getNumChannels(); ++ch)
                    for (int i = 0; i < a.getNumSamples(); ++i)
                        ASSERT_TRUE (sameBits (a.getSample (ch, i), b.getSample (ch, i)))
                            << "block " << block << ", preamp " << k << ", channel " << ch << ", sample " << i << ": "
                            << a.getSample (ch, i) << " against " << b.getSample (ch, i);

                ASSERT_TRUE (sameState (grouped[(size_t) k], alone[(size_t) k])) << "after block " << block << ", preamp " << k;
            }
        }
    }

    FastMathBlock::allowWideLanesForTesting (true);
}
