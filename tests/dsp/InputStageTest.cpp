#include "dsp/InputStage.h"
#include "dsp/FastMath.h"
#include "dsp/FastMathBlock.h"
#include "support/NoAllocationCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace
{
    constexpr double pi = 3.14159265358979323846;
    const double sampleRates[] { 44100.0, 48000.0, 96000.0 };
    constexpr int blockSize = 256;

    /** One strip's input-stage state, with the console's 2 ms attack and
        80 ms release. */
    struct Strip
    {
        explicit Strip (double rate, float stripHeadroom, double stripBias = 0.0)
            : sampleRate (rate), headroom (stripHeadroom), bias (stripBias),
              attack (onePoleCoefficient (rate, 0.002)), release (onePoleCoefficient (rate, 0.08))
        {
            left.prepare (rate);
            right.prepare (rate);
        }

        void process (juce::AudioBuffer<float>& buffer, int numSamples)
        {
            processInputStage (buffer, numSamples, envelope, attack, release, headroom, left, right, bias);
        }

        double sampleRate;
        float headroom;
        double bias;
        double attack, release;
        double envelope = 0.0;
        DcBlocker left, right;
    };

    struct Stereo
    {
        std::vector<float> left, right;
    };

    /** Runs the two signals through the stage in blocks. */
    Stereo run (Strip& strip, const std::vector<float>& left, const std::vector<float>& right)
    {
        Stereo out { left, right };
        juce::AudioBuffer<float> buffer (2, blockSize);

        for (size_t start = 0; start < left.size(); start += blockSize)
        {
            const int n = (int) std::min ((size_t) blockSize, left.size() - start);
            buffer.copyFrom (0, 0, left.data() + start, n);
            buffer.copyFrom (1, 0, right.data() + start, n);
            strip.process (buffer, n);
            std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + n, out.left.begin() + (long) start);
            std::copy (buffer.getReadPointer (1), buffer.getReadPointer (1) + n, out.right.begin() + (long) start);
        }

        return out;
    }

    std::vector<float> runMono (Strip& strip, const std::vector<float>& input)
    {
        std::vector<float> out (input);
        juce::AudioBuffer<float> buffer (1, blockSize);

        for (size_t start = 0; start < input.size(); start += blockSize)
        {
            const int n = (int) std::min ((size_t) blockSize, input.size() - start);
            buffer.copyFrom (0, 0, input.data() + start, n);
            strip.process (buffer, n);
            std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + n, out.begin() + (long) start);
        }

        return out;
    }

    /** +a, -a, +a, ...: the level seen by the envelope is a on every sample,
        and after the DC blocker (pole R) a settled square of amplitude v
        comes out as one of amplitude 2 v / (1 + R). */
    std::vector<float> nyquistSquare (double amplitude, int numSamples)
    {
        std::vector<float> v ((size_t) numSamples);

        for (int n = 0; n < numSamples; ++n)
            v[(size_t) n] = (float) ((n % 2 == 0) ? amplitude : -amplitude);

        return v;
    }

    std::vector<float> sine (double sampleRate, double frequencyHz, double amplitude, int numSamples)
    {
        std::vector<float> v ((size_t) numSamples);

        for (int n = 0; n < numSamples; ++n)
            v[(size_t) n] = (float) (amplitude * std::sin (2.0 * pi * frequencyHz * n / sampleRate));

        return v;
    }

    double dbToGain (double db) { return std::pow (10.0, db / 20.0); }

    /** The static curve without bias: tanh (a d) / d, then the peak squeeze. */
    double curve (double a, double drive)
    {
        const double y = std::tanh (a * drive) / drive;
        return y / (std::abs (y) * 0.05 + 1.0);
    }

    /** The drive the stage is designed to reach at a steady envelope: 1 up to
        -18 dBFS, then 2 / headroom more per 12 dB. */
    double designedDrive (double envelope, double headroom)
    {
        return 1.0 + std::max (0.0, (2.0 / headroom) * (20.0 * std::log10 (envelope) + 18.0) / 12.0);
    }

    double nyquistGain (double sampleRate)
    {
        DcBlocker blocker;
        blocker.prepare (sampleRate);
        return 2.0 / (1.0 + blocker.R);
    }

    /** Sine and cosine parts of the `frequencyHz` component of y[from ..). */
    std::pair<double, double> fittedComponent (const std::vector<float>& y, int from, double sampleRate, double frequencyHz)
    {
        const double w = 2.0 * pi * frequencyHz / sampleRate;
        double ys = 0.0, yc = 0.0, ss = 0.0, cc = 0.0, sc = 0.0;

        for (int n = from; n < (int) y.size(); ++n)
        {
            const double s = std::sin (w * n), c = std::cos (w * n), v = y[(size_t) n];
            ys += v * s; yc += v * c; ss += s * s; cc += c * c; sc += s * c;
        }

        const double det = ss * cc - sc * sc;
        return { (ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det };
    }

    double amplitudeOf (std::pair<double, double> c) { return std::sqrt (c.first * c.first + c.second * c.second); }
}

//==============================================================================
// A steady level drives the stage by 2 / headroom per 12 dB above -18 dBFS:
// drive 2.0 at 0 dBFS on a bus, 1.75 on an aux return, 1.667 on the master.
TEST (InputStage, DriveFollowsLevelAgainstHeadroom)
{
    const juce::ScopedNoDenormals noDenormals;
    const struct { float headroom; double levelDb, drive; } cases[] {
        { busInputHeadroom, -30.0, 1.0 }, { busInputHeadroom, -18.0, 1.0 }, { busInputHeadroom, -12.0, 4.0 / 3.0 },
        { busInputHeadroom, -6.0, 5.0 / 3.0 }, { busInputHeadroom, 0.0, 2.0 }, { busInputHeadroom, 6.0, 7.0 / 3.0 },
        { auxReturnInputHeadroom, -24.0, 1.0 }, { auxReturnInputHeadroom, -12.0, 1.25 }, { auxReturnInputHeadroom, -6.0, 1.5 },
        { auxReturnInputHeadroom, 0.0, 1.75 }, { auxReturnInputHeadroom, 6.0, 2.0 },
        { masterInputHeadroom, -18.0, 1.0 }, { masterInputHeadroom, -12.0, 1.0 + 1.0 / 4.5 }, { masterInputHeadroom, -6.0, 1.0 + 2.0 / 4.5 },
        { masterInputHeadroom, 0.0, 1.0 + 3.0 / 4.5 }, { masterInputHeadroom, 6.0, 1.0 + 4.0 / 4.5 },
    };

    for (const auto rate : sampleRates)
        for (const auto& c : cases)
        {
            const double a = (float) dbToGain (c.levelDb);   // the level the float samples carry
            ASSERT_NEAR (designedDrive (a, c.headroom), c.drive, 1e-6);

            Strip strip (rate, c.headroom);
            const auto square = nyquistSquare (a, (int) (0.5 * rate));
            const auto out = run (strip, square, square);

            const double expected = curve (a, designedDrive (a, c.headroom)) * nyquistGain (rate);
            EXPECT_NEAR (strip.envelope, a, 1e-9 * a);
            EXPECT_NEAR (std::abs (out.left.back()), expected, 2e-6 * expected)
                << c.levelDb << " dBFS, headroom " << c.headroom << ", " << rate << " Hz";
            EXPECT_NEAR (std::abs (out.right.back()), expected, 2e-6 * expected);
        }
}

// A 0 dBFS sine on a bus is held well under full scale by tanh (2x) / 2 and
// the squeeze.
TEST (InputStage, FullScaleSineOnABusIsHeldWellBelowFullScale)
{
    const juce::ScopedNoDenormals noDenormals;
    Strip strip (48000.0, busInputHeadroom, 0.0006);
    const auto input = sine (48000.0, 1000.0, 1.0, 24000);
    const auto out = run (strip, input, input);

    const auto peak = *std::max_element (out.left.begin() + 12000, out.left.end(),
                                         [] (float a, float b) { return std::abs (a) < std::abs (b); });
    EXPECT_LT (std::abs (peak), 0.5f);
    EXPECT_GT (std::abs (peak), 0.45f);

    // The envelope rides a little below the peaks, so the drive stays just under 2.
    const double drive = designedDrive (strip.envelope, busInputHeadroom);
    EXPECT_GT (drive, 1.9);
    EXPECT_LE (drive, 2.0);
}

//==============================================================================
// The envelope rises with a 2 ms one-pole and falls with an 80 ms one-pole,
// on the louder of the two sides.
TEST (InputStage, EnvelopeAttacksInTwoAndReleasesInEightyMilliseconds)
{
    const juce::ScopedNoDenormals noDenormals;
    enum Side { leftOnly, rightOnly, both };

    for (const auto rate : sampleRates)
        for (const auto side : { leftOnly, rightOnly, both })
        {
            const double a = 0.5;
            const int attackSamples = (int) std::lround (0.002 * rate);
            const int releaseSamples = (int) std::lround (0.08 * rate);
            const auto loud = nyquistSquare (a, attackSamples);
            const std::vector<float> silence ((size_t) attackSamples, 0.0f);

            Strip strip (rate, busInputHeadroom);
            run (strip, side == rightOnly ? silence : loud, side == leftOnly ? silence : loud);
            EXPECT_NEAR (strip.envelope / a, 1.0 - std::exp (-attackSamples / (0.002 * rate)), 1e-9) << rate;
            EXPECT_NEAR (strip.envelope / a, 1.0 - std::exp (-1.0), 0.002);

            const auto longLoud = nyquistSquare (a, (int) (0.1 * rate));
            const std::vector<float> longSilence (longLoud.size(), 0.0f);
            run (strip, side == rightOnly ? longSilence : longLoud, side == leftOnly ? longSilence : longLoud);
            const double held = strip.envelope;
            EXPECT_NEAR (held, a, 1e-9);

            const std::vector<float> quiet ((size_t) releaseSamples, 0.0f);
            run (strip, quiet, quiet);
            EXPECT_NEAR (strip.envelope / held, std::exp (-releaseSamples / (0.08 * rate)), 1e-9);
            EXPECT_NEAR (strip.envelope / held, std::exp (-1.0), 0.002);
        }
}

// After a full-scale burst a -12 dBFS signal is driven harder while the
// envelope releases towards its level (80 ms), and then settles on its own
// drive.
TEST (InputStage, DriveRecoversWithTheRelease)
{
    const juce::ScopedNoDenormals noDenormals;

    for (const auto rate : sampleRates)
    {
        Strip strip (rate, busInputHeadroom);
        const auto burst = nyquistSquare (1.0, (int) (0.2 * rate));
        run (strip, burst, burst);

        const double quietLevel = (float) dbToGain (-12.0);
        const auto quiet = nyquistSquare (quietLevel, (int) (1.5 * rate));
        const auto out = run (strip, quiet, quiet);

        for (const double ms : { 20.0, 60.0, 100.0, 200.0 })
        {
            const int n = (int) (ms * 0.001 * rate);
            const double envelope = quietLevel + (1.0 - quietLevel) * std::exp (-(n + 1) / (0.08 * rate));
            const double expected = curve (quietLevel, designedDrive (envelope, busInputHeadroom)) * nyquistGain (rate);

            // Half the swing between neighbours: the DC blocker's own decay
            // after the level change cancels out.
            const double swing = 0.5 * std::abs (out.left[(size_t) n] - out.left[(size_t) n + 1]);
            EXPECT_NEAR (swing, expected, 2e-3 * expected) << ms << " ms at " << rate;
        }

        const double settled = curve (quietLevel, designedDrive (quietLevel, busInputHeadroom)) * nyquistGain (rate);
        EXPECT_NEAR (designedDrive (quietLevel, busInputHeadroom), 4.0 / 3.0, 1e-6);
        EXPECT_NEAR (std::abs (out.left.back()), settled, 2e-6 * settled);
    }
}

//==============================================================================
// Below -18 dBFS the stage has unity small-signal gain; the bias only adds a
// DC offset, which the DC blockers take out. (At -60 dBFS the squeeze costs
// less than 0.001 dB.)
TEST (InputStage, QuietSignalPassesAtUnityWithoutOffset)
{
    const juce::ScopedNoDenormals noDenormals;

    for (const auto rate : sampleRates)
    {
        Strip strip (rate, busInputHeadroom, 0.0006);
        const double amplitude = 0.001;
        const auto input = sine (rate, 1000.0, amplitude, (int) rate);
        const auto out = run (strip, input, input);
        const int from = (int) (0.5 * rate);

        DcBlocker blocker;
        blocker.prepare (rate);
        const auto zInv = std::polar (1.0, -2.0 * pi * 1000.0 / rate);
        const double blockerGain = std::abs ((1.0 - zInv) / (1.0 - blocker.R * zInv));

        for (const auto* side : { &out.left, &out.right })
        {
            const double gainDb = 20.0 * std::log10 (amplitudeOf (fittedComponent (*side, from, rate, 1000.0)) / amplitude);
            EXPECT_NEAR (gainDb, 20.0 * std::log10 (blockerGain), 0.001) << rate;

            double mean = 0.0;

            for (size_t n = (size_t) from; n < side->size(); ++n)
                mean += (*side)[n];

            EXPECT_LT (std::abs (mean / (double) (side->size() - (size_t) from)), 1e-7);
        }
    }
}

// The bias leans the left side one way and the right side the other, weighted
// (drive - 1) 0.8 + 0.2 on the left and (drive - 1) 0.85 + 0.15 on the right:
// the second harmonics it makes come out in opposite phase, in that ratio.
TEST (InputStage, BiasSaturatesTheSidesInOppositeDirections)
{
    const juce::ScopedNoDenormals noDenormals;
    const double rate = 48000.0;
    const auto input = sine (rate, 1000.0, dbToGain (-12.0), (int) (0.5 * rate));
    const int from = (int) (0.25 * rate);

    Strip unbiased (rate, busInputHeadroom, 0.0);
    const auto clean = run (unbiased, input, input);
    EXPECT_LT (amplitudeOf (fittedComponent (clean.left, from, rate, 2000.0)), 1e-6);

    Strip biased (rate, busInputHeadroom, 0.01);
    const auto out = run (biased, input, input);
    const auto left = fittedComponent (out.left, from, rate, 2000.0);
    const auto right = fittedComponent (out.right, from, rate, 2000.0);
    EXPECT_GT (amplitudeOf (left), 1e-4);
    EXPECT_LT (left.first * right.first + left.second * right.second, 0.0);

    const double drive = designedDrive (biased.envelope, busInputHeadroom);
    const double expectedRatio = ((drive - 1.0) * 0.8 + 0.2) / ((drive - 1.0) * 0.85 + 0.15);
    EXPECT_NEAR (amplitudeOf (left) / amplitudeOf (right), expectedRatio, 0.01);
}

//==============================================================================
TEST (InputStage, OutputStaysWithinTwoForAnyInput)
{
    const juce::ScopedNoDenormals noDenormals;
    juce::Random random (17);
    std::vector<float> left (20000), right (20000);

    for (size_t n = 0; n < left.size(); ++n)
    {
        // Bursts of huge noise, full-scale swings and sudden reversals.
        const float scale = (n / 1000) % 2 == 0 ? 1.0e6f : 3.0f;
        left[n] = scale * (2.0f * random.nextFloat() - 1.0f);
        right[n] = (n / 37) % 2 == 0 ? scale : -scale;
    }

    for (const float headroom : { 0.0f, busInputHeadroom, masterInputHeadroom })
        for (const double bias : { 0.0, 0.0006, -5.0, 5.0 })
        {
            Strip strip (44100.0, headroom, bias);
            const auto out = run (strip, left, right);

            for (const auto* side : { &out.left, &out.right })
                for (const float y : *side)
                {
                    ASSERT_TRUE (std::isfinite (y));
                    ASSERT_LE (std::abs (y), 2.0f);
                }
        }
}

// A sample that is not a number is taken as silence: the envelope and the DC
// blockers carry on as if a 0 had arrived.
TEST (InputStage, NonFiniteSamplesAreTakenAsSilence)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto input = sine (44100.0, 440.0, 0.8, 4096);
    auto broken = input, zeroed = input;

    for (const size_t n : { size_t (100), size_t (1000), size_t (3000) })
    {
        broken[n] = n == 1000 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
        zeroed[n] = 0.0f;
    }

    Strip hit (44100.0, busInputHeadroom, 0.0006), clean (44100.0, busInputHeadroom, 0.0006);
    const auto a = run (hit, broken, broken);
    const auto b = run (clean, zeroed, zeroed);

    EXPECT_EQ (a.left, b.left);
    EXPECT_EQ (a.right, b.right);
    EXPECT_EQ (hit.envelope, clean.envelope);
}

//==============================================================================
// A mono buffer runs channel 0 as a stereo buffer's left side with a silent
// right side, and never touches the right DC blocker.
TEST (InputStage, MonoBufferUsesOnlyTheLeftSide)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto input = sine (44100.0, 220.0, 0.9, 8192);
    const std::vector<float> silence (input.size(), 0.0f);

    Strip mono (44100.0, busInputHeadroom, 0.0006), stereo (44100.0, busInputHeadroom, 0.0006);
    const auto monoOut = runMono (mono, input);
    const auto stereoOut = run (stereo, input, silence);

    EXPECT_EQ (monoOut, stereoOut.left);
    EXPECT_EQ (mono.envelope, stereo.envelope);
    EXPECT_EQ (mono.right.x1, 0.0);
    EXPECT_EQ (mono.right.y1, 0.0);
    EXPECT_NE (stereo.right.y1, 0.0);
}

TEST (InputStage, ProcessesOnlyTheSamplesOfTheBlock)
{
    const juce::ScopedNoDenormals noDenormals;
    Strip strip (48000.0, busInputHeadroom, 0.0006);
    juce::AudioBuffer<float> buffer (2, 512);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            buffer.setSample (ch, i, 0.5f);

    const ScopedAllocationCounter counter;
    strip.process (buffer, 100);
    EXPECT_NO_ALLOCATIONS (counter.count());

    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_NE (buffer.getSample (ch, 99), 0.5f);

        for (int i = 100; i < 512; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), 0.5f) << ch << ", " << i;
    }
}

//==============================================================================
namespace
{
    /** The stage one sample at a time, as it was written before it worked in
        passes: the passes must give these bits exactly. */
    void referenceInputStage (juce::AudioBuffer<float>& buffer, int numSamples, double& envelope,
                              double attackCoeff, double releaseCoeff, float headroom,
                              DcBlocker& dcLeft, DcBlocker& dcRight, double bias)
    {
        const auto finiteOrSilence = [] (float s) { return std::isfinite (s) ? (double) s : 0.0; };
        const auto shape = [] (double x, double offset, double drive, DcBlocker& blocker)
        {
            double y = FastMath::tanh ((x + offset) * drive) / drive;
            y = y / (std::abs (y) * 0.05 + 1.0);
            y = blocker.processSample (y);
            return std::clamp (y, -2.0, 2.0);
        };

        const int n = juce::jmin (numSamples, buffer.getNumSamples());
        auto* left = buffer.getWritePointer (0);
        auto* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;

        const double h = std::max (0.1, (double) headroom);
        const double stepsPerNeper = (2.0 / h) * 0.7238241365054197;
        const double stepsAtFullScale = (2.0 / h) * 1.5;
        const double kneeEnvelope = std::exp (-stepsAtFullScale / stepsPerNeper) * (1.0 - 1.0e-9);

        for (int i = 0; i < n; ++i)
        {
            const double l = finiteOrSilence (left[i]);
            const double r = right != nullptr ? finiteOrSilence (right[i]) : 0.0;
            const double level = right != nullptr ? std::max (std::abs (l), std::abs (r)) : std::abs (l);

            envelope += (level - envelope) * (level > envelope ? attackCoeff : releaseCoeff);

            const double floored = envelope + 1e-9;
            const double drive = floored < kneeEnvelope ? 1.0
                                                        : 1.0 + std::max (0.0, stepsPerNeper * FastMath::log (floored) + stepsAtFullScale);

            left[i] = (float) shape (l, ((drive - 1.0) * 0.8 + 0.2) * bias, drive, dcLeft);

            if (right != nullptr)
                right[i] = (float) shape (r, -((drive - 1.0) * 0.85 + 0.15) * bias, drive, dcRight);
        }
    }

    bool sameBits (double a, double b) { return std::memcmp (&a, &b, sizeof a) == 0; }
    bool sameBits (float a, float b)   { return std::memcmp (&a, &b, sizeof a) == 0; }

    /** Quiet and loud sine bursts across the knee, full-scale steps, a few
        non-finite samples and -0, then a long silence (long enough for the
        envelope and the DC blockers to come to rest), then signal again. */
    std::vector<float> passTestSignal (double rate, double hz, int restSamples)
    {
        std::vector<float> v;

        for (int n = 0; n < 30000; ++n)
        {
            const double level = 0.02 + 1.4 * (0.5 + 0.5 * std::sin (n * 0.0007));
            v.push_back ((float) (level * std::sin (2.0 * pi * hz * n / rate)));
        }

        v[1234] = std::numeric_limits<float>::quiet_NaN();
        v[5000] = std::numeric_limits<float>::infinity();
        v[7000] = -0.0f;
        v.insert (v.end(), (size_t) restSamples, 0.0f);
        v.push_back (-0.0f);
        v.insert (v.end(), 3000, 0.0f);

        for (int n = 0; n < 5000; ++n)
            v.push_back ((float) (0.5 * std::sin (2.0 * pi * hz * n / rate)));

        return v;
    }
}

// The stage works in passes (envelope, then the logs and tanhs of a whole
// pass, then the DC blockers) and lets a block of silence through untouched
// once the strip has come to rest on it: neither may change a single bit.
TEST (InputStage, PassesGiveTheBitsOfTheSampleBySampleStage)
{
    struct Case { float headroom; double bias; bool stereo; int blockSize; bool flushDenormals; int lanes; };
    const Case cases[] {
        { busInputHeadroom,       0.0006,  true,  256,  true, 8 },
        { busInputHeadroom,       0.0006,  true,  1,    true, 4 },
        { auxReturnInputHeadroom, -0.0004, true,  7,    true, 8 },
        { masterInputHeadroom,    0.0003,  true,  64,   true, 1 },
        { masterInputHeadroom,    0.0,     true,  65,   false, 4 },
        { busInputHeadroom,       0.0,     false, 256,  true, 8 },
        { 0.0f,                   2.0,     true,  1024, true, 4 },
        { busInputHeadroom,       -0.0009, false, 1000, false, 1 },
        { auxReturnInputHeadroom, 0.0002,  true,  130,  false, 8 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "headroom " << c.headroom << ", bias " << c.bias << ", stereo " << c.stereo
                                         << ", block " << c.blockSize << ", flush " << c.flushDenormals << ", lanes " << c.lanes);
        std::unique_ptr<juce::ScopedNoDenormals> noDenormals;

        if (c.flushDenormals)
            noDenormals = std::make_unique<juce::ScopedNoDenormals>();

        FastMathBlock::limitLaneWidthForTesting (c.lanes);
        const double rate = 48000.0;
        const auto leftIn = passTestSignal (rate, 330.0, 20 * 48000);
        const auto rightIn = passTestSignal (rate, 97.0, 20 * 48000);

        Strip strip (rate, c.headroom, c.bias), reference (rate, c.headroom, c.bias);
        const int channels = c.stereo ? 2 : 1;
        juce::AudioBuffer<float> a (channels, c.blockSize + 3), b (channels, c.blockSize + 3);

        for (size_t start = 0; start < leftIn.size(); start += (size_t) c.blockSize)
        {
            const int n = (int) std::min ((size_t) c.blockSize, leftIn.size() - start);

            for (int ch = 0; ch < channels; ++ch)
            {
                a.copyFrom (ch, 0, (ch == 0 ? leftIn : rightIn).data() + start, n);
                b.copyFrom (ch, 0, (ch == 0 ? leftIn : rightIn).data() + start, n);
            }

            strip.process (a, n);
            referenceInputStage (b, n, reference.envelope, reference.attack, reference.release, reference.headroom,
                                 reference.left, reference.right, reference.bias);

            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)
                    ASSERT_TRUE (sameBits (a.getSample (ch, i), b.getSample (ch, i)))
                        << "channel " << ch << ", sample " << start + (size_t) i << ": "
                        << a.getSample (ch, i) << " against " << b.getSample (ch, i);

            ASSERT_TRUE (sameBits (strip.envelope, reference.envelope)) << "after sample " << start;
            ASSERT_TRUE (sameBits (strip.left.x1, reference.left.x1) && sameBits (strip.left.y1, reference.left.y1));
            ASSERT_TRUE (sameBits (strip.right.x1, reference.right.x1) && sameBits (strip.right.y1, reference.right.y1));
        }
    }

    FastMathBlock::allowWideLanesForTesting (true);
}

// Strips of one kind run side by side must each give exactly what they give
// alone: groups of every size, strips at rest on silence beside loud ones, a
// mono strip among stereo ones, non-finite samples, blocks shorter and
// longer than a pass.
TEST (InputStage, AGroupOfStripsGivesTheBitsOfEachStripAlone)
{
    const double rate = 48000.0;
    struct Case { int strips; int blockSize; bool monoAmongThem; int lanes; };
    const Case cases[] { { 1, 256, false, 8 }, { 3, 7, false, 4 }, { 8, 256, false, 8 },
                         { 8, 65, true, 4 }, { 5, 1000, false, 1 }, { 8, 1, false, 8 }, { 8, 1, false, 4 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.strips << " strips, block " << c.blockSize << ", mono " << c.monoAmongThem
                                         << ", lanes " << c.lanes);
        FastMathBlock::limitLaneWidthForTesting (c.lanes);

        std::vector<Strip> grouped, alone;
        std::vector<std::vector<float>> inputs;

        for (int k = 0; k < c.strips; ++k)
        {
            const double bias = 0.0002 * (k - 3);
            grouped.emplace_back (rate, busInputHeadroom, bias);
            alone.emplace_back (rate, busInputHeadroom, bias);

            // Some strips fall silent for long enough to come to rest, one stays silent throughout.
            auto signal = passTestSignal (rate, 90.0 + 70.0 * k, (k % 3) * 4 * 48000);

            if (k == 2)
                std::fill (signal.begin(), signal.end(), 0.0f);

            inputs.push_back (std::move (signal));
        }

        const size_t length = std::min_element (inputs.begin(), inputs.end(),
                                                [] (const auto& x, const auto& y) { return x.size() < y.size(); })->size();
        std::vector<juce::AudioBuffer<float>> a, b;

        for (int k = 0; k < c.strips; ++k)
        {
            const int channels = c.monoAmongThem && k == 4 ? 1 : 2;
            a.emplace_back (channels, c.blockSize);
            b.emplace_back (channels, c.blockSize);
        }

        for (size_t start = 0; start < length; start += (size_t) c.blockSize)
        {
            const int n = (int) std::min ((size_t) c.blockSize, length - start);
            std::vector<InputStageUnit> units;

            for (int k = 0; k < c.strips; ++k)
            {
                for (int ch = 0; ch < a[(size_t) k].getNumChannels(); ++ch)
                {
                    const auto& in = inputs[(size_t) ((k + ch) % c.strips)];
                    a[(size_t) k].copyFrom (ch, 0, in.data() + start, n);
                    b[(size_t) k].copyFrom (ch, 0, in.data() + start, n);
                }

                auto& s = grouped[(size_t) k];
                units.push_back ({ &a[(size_t) k], &s.envelope, &s.left, &s.right, s.bias });
                alone[(size_t) k].process (b[(size_t) k], n);
            }

            processInputStageGroup (units.data(), c.strips, n, grouped[0].attack, grouped[0].release, busInputHeadroom);

            for (int k = 0; k < c.strips; ++k)
            {
                const auto& g = grouped[(size_t) k];
                const auto& r = alone[(size_t) k];

                for (int ch = 0; ch < a[(size_t) k].getNumChannels(); ++ch)
                    for (int i = 0; i < n; ++i)
                        ASSERT_TRUE (sameBits (a[(size_t) k].getSample (ch, i), b[(size_t) k].getSample (ch, i)))
                            << "strip " << k << ", channel " << ch << ", sample " << start + (size_t) i;

                ASSERT_TRUE (sameBits (g.envelope, r.envelope)) << "strip " << k << " after sample " << start;
                ASSERT_TRUE (sameBits (g.left.x1, r.left.x1) && sameBits (g.left.y1, r.left.y1)) << "strip " << k;
                ASSERT_TRUE (sameBits (g.right.x1, r.right.x1) && sameBits (g.right.y1, r.right.y1)) << "strip " << k;
            }
        }
    }

    FastMathBlock::allowWideLanesForTesting (true);
}
