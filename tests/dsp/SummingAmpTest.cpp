#include "dsp/SummingAmp.h"
#include "dsp/FastMath.h"
#include "dsp/FastMathBlock.h"
#include "support/NoAllocationCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
    constexpr double pi = 3.14159265358979323846;
    constexpr int blockSize = 256;

    /** The master's tolerances of a neutral desk, and one fixed desk that
        moves every value the amplifier reads. */
    const BusCharacter neutralMaster { 1.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0003 };
    const BusCharacter pinnedMaster { 1.018, 0.991, 1.007, 1.021, -0.6, 0.00042, 0.00018, 1.12, 0.0006 };

    struct Stereo
    {
        std::vector<float> left, right;
    };

    SummingAmp preparedAmp (double sampleRate, const BusCharacter& master)
    {
        SummingAmp amp;
        amp.prepare (sampleRate);
        amp.applyUnitCharacter (master);
        return amp;
    }

    /** Runs both signals through the amplifier in blocks, as the console
        does, with the given count of sounding sources on every block. */
    Stereo run (SummingAmp& amp, const Stereo& input, int sources, int block = blockSize)
    {
        const juce::ScopedNoDenormals noDenormals;
        Stereo out = input;
        juce::AudioBuffer<float> buffer (2, block);

        for (size_t start = 0; start < input.left.size(); start += (size_t) block)
        {
            const int n = (int) std::min ((size_t) block, input.left.size() - start);
            buffer.copyFrom (0, 0, input.left.data() + start, n);
            buffer.copyFrom (1, 0, input.right.data() + start, n);
            amp.activeSources = sources;
            amp.process (buffer, n);
            std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + n, out.left.begin() + (long) start);
            std::copy (buffer.getReadPointer (1), buffer.getReadPointer (1) + n, out.right.begin() + (long) start);
        }

        return out;
    }

    std::vector<float> sine (double sampleRate, double hz, double amplitude, size_t numSamples, double phase = 0.0)
    {
        std::vector<float> v (numSamples);

        for (size_t n = 0; n < numSamples; ++n)
            v[n] = (float) (amplitude * std::sin (2.0 * pi * hz * (double) n / sampleRate + phase));

        return v;
    }

    Stereo silence (size_t numSamples)
    {
        return { std::vector<float> (numSamples, 0.0f), std::vector<float> (numSamples, 0.0f) };
    }

    /** Amplitude of the component at `hz` over `length` samples from `start`;
        the windows used hold a whole number of cycles. */
    double amplitudeAt (const std::vector<float>& v, size_t start, size_t length, double hz, double sampleRate)
    {
        std::complex<double> sum;

        for (size_t n = 0; n < length; ++n)
            sum += (double) v[start + n] * std::polar (1.0, -2.0 * pi * hz * (double) n / sampleRate);

        return 2.0 * std::abs (sum) / (double) length;
    }

    double rms (const std::vector<float>& v)
    {
        double sum = 0.0;

        for (auto x : v)
            sum += (double) x * x;

        return std::sqrt (sum / (double) v.size());
    }

    double peak (const std::vector<float>& v)
    {
        double p = 0.0;

        for (auto x : v)
            p = std::max (p, (double) std::abs (x));

        return p;
    }

    /** The input of the output DC blocker, rebuilt from its output. */
    std::vector<double> undoDcBlocker (const std::vector<float>& y, double sampleRate)
    {
        const double R = std::clamp (1.0 - 2.0 * pi * 20.0 / sampleRate, 0.9, 0.9999);
        std::vector<double> x (y.size());
        double previousX = 0.0, previousY = 0.0;

        for (size_t n = 0; n < y.size(); ++n)
        {
            x[n] = previousX + (double) y[n] - R * previousY;
            previousX = x[n];
            previousY = y[n];
        }

        return x;
    }

    double toDb (double gain) { return 20.0 * std::log10 (gain); }

    //==========================================================================
    // What the amplifier is designed to be, independent of how it computes it.

    /** Drive of the tanh stage: 1.06 + 0.08 sqrt (sources / 8), plus a
        hundredth of the unit's drive offset. */
    double designedDrive (int sources, const BusCharacter& master)
    {
        return 1.06 + 0.08 * std::sqrt (sources / 8.0) + 0.01 * master.t4;
    }

    /** tanh (x g) / tanh (g): full scale in, full scale out. */
    double driveCurve (double x, double drive) { return std::tanh (x * drive) / std::tanh (drive); }

    /** The analogue bell (+1.8 dB, Q 0.5) mapped by the bilinear transform,
        which the trapezoidal filter reproduces exactly. */
    std::complex<double> bellResponse (double hz, double centreHz, double sampleRate)
    {
        const double A = std::pow (10.0, 1.8 / 40.0);
        const double damping = 1.0 / (0.5 * A);
        const std::complex<double> s (0.0, std::tan (pi * hz / sampleRate) / std::tan (pi * centreHz / sampleRate));
        return (s * s + damping * A * A * s + 1.0) / (s * s + damping * s + 1.0);
    }

    /** Second-order low-pass, Q 0.65, at 24 kHz or 0.49 of the rate. */
    std::complex<double> lowPassResponse (double hz, double sampleRate)
    {
        const double cornerHz = std::min (24000.0, 0.49 * sampleRate);
        const std::complex<double> s (0.0, std::tan (pi * hz / sampleRate) / std::tan (pi * cornerHz / sampleRate));
        return 1.0 / (s * s + s / 0.65 + 1.0);
    }

    /** The output DC blocker, pole 1 - 2 pi 20 / rate. */
    std::complex<double> dcBlockerResponse (double hz, double sampleRate)
    {
        const double R = std::clamp (1.0 - 2.0 * pi * 20.0 / sampleRate, 0.9, 0.9999);
        const auto z1 = std::polar (1.0, -2.0 * pi * hz / sampleRate);
        return (1.0 - z1) / (1.0 - R * z1);
    }

    double bellCentreHz (const BusCharacter& master) { return 70.0 * ((master.t0 - 1.0) * 0.15 + 1.0); }

    /** Small-signal gain at `hz`: the slope of the drive curve at zero, then
        the bell, the low-pass and the DC blocker. */
    double smallSignalGain (double hz, double sampleRate, int sources, const BusCharacter& master)
    {
        const double g = designedDrive (sources, master);
        return g / std::tanh (g)
             * std::abs (bellResponse (hz, bellCentreHz (master), sampleRate)
                         * lowPassResponse (hz, sampleRate) * dcBlockerResponse (hz, sampleRate));
    }
}

//==============================================================================
// The noise floor comes from a generator that starts from a fixed state at
// every preparation, so a silent master sounds the same on every run.
TEST (SummingAmp, SilentInputGivesTheGoldenNoiseSequence)
{
    struct Golden { int index; double left, right; };
    struct Case { double sampleRate; int sources; std::vector<Golden> samples; };

    const Case cases[] {
        { 44100.0, 1, { { 0, -9.861558283e-06, -3.067172293e-05 },
                        { 1, -2.563401540e-05, -2.454687638e-05 },
                        { 2, -1.960988629e-05, 4.535717835e-06 },
                        { 63, -2.886551374e-05, -2.829251571e-06 },
                        { 64, 3.516464631e-06, -2.698985918e-05 },     // the next block runs on
                        { 65, -3.267643933e-06, -6.949939234e-06 },
                        { 127, 9.080984455e-06, -7.703689334e-06 } } },
        { 48000.0, 3, { { 0, -1.781999163e-05, -5.542429062e-05 },
                        { 1, -4.632519631e-05, -4.436942618e-05 },
                        { 2, -3.545021173e-05, 8.173044989e-06 },
                        { 127, 1.636381057e-05, -1.396401603e-05 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.sampleRate << " Hz, " << c.sources << " sources");

        for (int pass = 0; pass < 2; ++pass)   // a second amplifier gives the same sequence
        {
            auto amp = preparedAmp (c.sampleRate, neutralMaster);
            const auto out = run (amp, silence (128), c.sources, 64);

            for (const auto& g : c.samples)
            {
                EXPECT_NEAR (out.left[(size_t) g.index], g.left, 1e-12) << "sample " << g.index;
                EXPECT_NEAR (out.right[(size_t) g.index], g.right, 1e-12) << "sample " << g.index;
            }
        }
    }
}

// The whole model through one fixed desk: drive offset, bias, bell shift and
// noise tolerance all at work, with a different signal on each side. The
// second case drives the left side far past full scale at 60 Hz, where the
// bell's lift takes the fullness envelope past its 0.04 ceiling.
TEST (SummingAmp, PinnedUnitGivesTheGoldenOutput)
{
    struct Golden { int index; double left, right; };
    struct Case
    {
        double sampleRate;
        int sources;
        double leftHz, leftAmplitude, rightHz, rightAmplitude;
        std::vector<Golden> samples;
    };

    const Case cases[] {
        { 48000.0, 5, 1000.0, 0.5, 220.0, 0.25,
          { { 0, 4.269000056e-05, -1.417493040e-04 },
            { 1, 8.616463095e-02, 9.387942962e-03 },
            { 2, 1.783348918e-01, 1.990350150e-02 },
            { 3, 2.581853867e-01, 2.937465347e-02 },
            { 1000, -5.662297010e-01, -1.826231182e-01 },
            { 2047, -5.157091618e-01, 2.483813614e-01 },
            { 4095, 5.965644121e-01, -3.585904837e-01 } } },
        { 44100.0, 8, 60.0, 10.0, 90.0, 0.05,
          { { 100, 1.118542910e+00, 6.331548095e-02 },
            { 4000, 7.580439448e-01, 7.531668991e-02 },
            { 6000, 1.732423186e+00, 8.024972677e-02 },
            { 8191, 1.803431511e+00, -8.093955368e-02 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.sampleRate << " Hz, " << c.sources << " sources");

        auto amp = preparedAmp (c.sampleRate, pinnedMaster);
        const auto out = run (amp, { sine (c.sampleRate, c.leftHz, c.leftAmplitude, 8192),
                                     sine (c.sampleRate, c.rightHz, c.rightAmplitude, 8192) }, c.sources);

        for (const auto& g : c.samples)
        {
            EXPECT_NEAR (out.left[(size_t) g.index], g.left, std::abs (g.left) * 1e-6 + 1e-12) << "sample " << g.index;
            EXPECT_NEAR (out.right[(size_t) g.index], g.right, std::abs (g.right) * 1e-6 + 1e-12) << "sample " << g.index;
        }
    }
}

//==============================================================================
// Silence in: only the noise floor comes out, uniform noise of peak
// sqrt (sources) * 3.2e-5 at 44.1 kHz, scaled by sqrt (rate / 44100). Its
// RMS is that peak over sqrt 3; the DC blocker lets a peak overshoot a little.
TEST (SummingAmp, NoiseFloorGrowsWithTheSourceCountAndTheRate)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const int sources : { 1, 2, 3, 5, 8, 10 })
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, " << sources << " sources");

            auto amp = preparedAmp (rate, neutralMaster);
            const auto out = run (amp, silence ((size_t) rate), sources);
            const double noisePeak = std::sqrt ((double) sources) * 3.2e-5 * std::sqrt (rate / 44100.0);

            for (const auto* side : { &out.left, &out.right })
            {
                EXPECT_NEAR (rms (*side), noisePeak / std::sqrt (3.0), noisePeak / std::sqrt (3.0) * 0.01);
                EXPECT_GT (peak (*side), noisePeak * 0.99);
                EXPECT_LT (peak (*side), noisePeak * 1.1);
            }
        }
    }
}

// The unit's noise tolerance scales the floor sample for sample; its bias
// only adds an offset that the DC blocker has long removed.
TEST (SummingAmp, NoiseFloorScalesWithTheUnitNoiseTolerance)
{
    constexpr double rate = 48000.0;
    auto neutral = preparedAmp (rate, neutralMaster);
    auto pinned = preparedAmp (rate, pinnedMaster);

    const auto a = run (neutral, silence (48000), 4);
    const auto b = run (pinned, silence (48000), 4);

    for (size_t n = 24000; n < 48000; ++n)
    {
        ASSERT_NEAR (b.left[n], pinnedMaster.t7 * a.left[n], 1e-10) << n;
        ASSERT_NEAR (b.right[n], pinnedMaster.t7 * a.right[n], 1e-10) << n;
    }
}

//==============================================================================
// For small signals the amplifier is the slope of its normalised tanh at
// zero, g / tanh g, where g grows with the sources: 1.06 + 0.08 sqrt (n / 8)
// (1.14 with eight), plus a hundredth of the unit's drive offset.
TEST (SummingAmp, SmallSignalGainFollowsTheSourceCount)
{
    struct Case { const BusCharacter* master; int sources; double drive; };
    const Case cases[] {
        { &neutralMaster, 1, 1.0882843 },
        { &neutralMaster, 2, 1.10 },
        { &neutralMaster, 3, 1.1089898 },
        { &neutralMaster, 4, 1.1165685 },
        { &neutralMaster, 6, 1.1292820 },
        { &neutralMaster, 8, 1.14 },
        { &neutralMaster, 10, 1.1494427 },
        { &pinnedMaster, 1, 1.0822843 },
        { &pinnedMaster, 8, 1.134 },
    };

    constexpr double rate = 48000.0;
    double previousGain = 0.0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.sources << " sources, drive offset " << c.master->t4);
        ASSERT_NEAR (designedDrive (c.sources, *c.master), c.drive, 1e-7);

        auto amp = preparedAmp (rate, *c.master);
        const auto input = sine (rate, 1000.0, 0.01, 72000);
        const auto out = run (amp, { input, input }, c.sources);

        const double expected = 0.01 * smallSignalGain (1000.0, rate, c.sources, *c.master);
        EXPECT_NEAR (toDb (amplitudeAt (out.left, 24000, 48000, 1000.0, rate) / expected), 0.0, 0.001);
        EXPECT_NEAR (toDb (amplitudeAt (out.right, 24000, 48000, 1000.0, rate) / expected), 0.0, 0.001);

        // A few tenths of a dB between one source and ten.
        if (c.master == &neutralMaster)
        {
            EXPECT_GT (expected, previousGain);
            previousGain = expected;
        }
    }
}

// The gentle gain reduction follows the summed power of both sides,
// (a^2 + b^2) (0.005 s + 0.003) with s = sqrt (sources / 8), as 1 / (1 + that).
// A steady level on the left (through the drive and the fullness term,
// which the filters pass unchanged at DC) sets it; a quiet probe tone on the
// right shows the gain it gives both sides.
TEST (SummingAmp, GainReductionFollowsTheLevelAndTheSourceCount)
{
    struct Case { const BusCharacter* master; int sources; double leftLevel; };
    const Case cases[] {
        { &neutralMaster, 1, 0.25 }, { &neutralMaster, 1, 1.0 }, { &neutralMaster, 1, 2.0 },
        { &neutralMaster, 4, 0.25 }, { &neutralMaster, 4, 1.0 }, { &neutralMaster, 4, 2.0 },
        { &neutralMaster, 8, 0.25 }, { &neutralMaster, 8, 1.0 }, { &neutralMaster, 8, 2.0 },
        { &neutralMaster, 10, 1.0 }, { &neutralMaster, 10, -2.0 },
        { &pinnedMaster, 8, 1.0 },
    };

    constexpr double rate = 48000.0;
    constexpr size_t length = 72000;
    const auto probe = sine (rate, 1000.0, 0.01, length);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.sources << " sources, left level " << c.leftLevel
                                         << ", drive offset " << c.master->t4);

        // The level reached: the drive (with the unit's left bias), then the
        // fullness term with its envelope settled on the steady value.
        const double s = std::sqrt (c.sources / 8.0);
        const double f = 0.08 * s + 0.06;
        const double a = driveCurve (c.leftLevel + f * c.master->t5, designedDrive (c.sources, *c.master));
        const double full = a + std::min (0.04, 0.03 * std::abs (a)) * a * std::abs (a);
        const double expectedGain = 1.0 / (1.0 + full * full * (0.005 * s + 0.003));

        auto quiet = preparedAmp (rate, *c.master);
        auto loud = preparedAmp (rate, *c.master);
        const auto reference = run (quiet, { std::vector<float> (length, 0.0f), probe }, c.sources);
        const auto reduced = run (loud, { std::vector<float> (length, (float) c.leftLevel), probe }, c.sources);

        const double gain = amplitudeAt (reduced.right, 24000, 48000, 1000.0, rate)
                          / amplitudeAt (reference.right, 24000, 48000, 1000.0, rate);
        EXPECT_NEAR (gain, expectedGain, 2e-5);
    }
}

// Both sides at full scale with eight sources: a^2 + b^2 = 2 and the level
// term settles at 2 * 0.008 = 0.016, a gain of about 0.984. Steady opposite
// levels on the two sides, chosen so that drive and fullness bring each to
// exactly full scale, show it once the DC blocker is undone.
TEST (SummingAmp, FullScaleOnBothSidesSettlesAtTheDesignedGain)
{
    struct Case { int sources; double expectedGain; };
    const Case cases[] { { 8, 1.0 / 1.016 }, { 4, 1.0 / (1.0 + 2.0 * (0.005 * std::sqrt (0.5) + 0.003)) },
                         { 1, 1.0 / (1.0 + 2.0 * (0.005 * std::sqrt (0.125) + 0.003)) } };

    constexpr double rate = 48000.0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.sources << " sources");

        // y + 0.03 y^3 = 1 after the curve, for an input just below full scale.
        double y = 1.0;
        for (int k = 0; k < 50; ++k)
            y -= (y + 0.03 * y * y * y - 1.0) / (1.0 + 0.09 * y * y);

        const double g = designedDrive (c.sources, neutralMaster);
        const double input = std::atanh (y * std::tanh (g)) / g;
        const double curve = driveCurve (input, g);
        ASSERT_NEAR (curve + 0.03 * curve * curve * curve, 1.0, 1e-6);

        // The filters ring over full scale as the level steps in; the level
        // catches that within its 0.3 ms attack and lets go over its 80 ms
        // release, so it is read after a second.
        auto amp = preparedAmp (rate, neutralMaster);
        const auto out = run (amp, { std::vector<float> (72000, (float) input),
                                     std::vector<float> (72000, (float) -input) }, c.sources);

        const auto left = undoDcBlocker (out.left, rate);
        const auto right = undoDcBlocker (out.right, rate);
        double meanLeft = 0.0, meanRight = 0.0;

        for (size_t n = 48000; n < 72000; ++n)
        {
            meanLeft += left[n] / 24000.0;
            meanRight += right[n] / 24000.0;
        }

        EXPECT_NEAR (meanLeft, c.expectedGain, 2e-6);
        EXPECT_NEAR (meanRight, -c.expectedGain, 2e-6);
    }
}

//==============================================================================
// Colour: with more sources the drive grows, and a loud tone gains third
// harmonic as the static curve says. A quadrature pair keeps the level term
// steady, so the harmonic ratio is the drive curve's (with the small
// fullness term) seen through the filters.
TEST (SummingAmp, ColourThickensAsSourcesAreAdded)
{
    constexpr double rate = 48000.0;
    constexpr double amplitude = 0.5;
    constexpr int points = 4096;

    struct Case { const BusCharacter* master; int sources; };
    const Case cases[] {
        { &neutralMaster, 1 }, { &neutralMaster, 2 }, { &neutralMaster, 4 },
        { &neutralMaster, 8 }, { &neutralMaster, 10 }, { &pinnedMaster, 8 },
    };

    double previousDb = -1000.0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.sources << " sources, drive offset " << c.master->t4);
        const double g = designedDrive (c.sources, *c.master);

        // The static curve and its fullness term over one cycle.
        double meanAbs = 0.0;

        for (int k = 0; k < points; ++k)
            meanAbs += std::abs (driveCurve (amplitude * std::sin (2.0 * pi * (k + 0.5) / points), g)) / points;

        const double fullness = std::min (0.04, 0.03 * meanAbs);
        double h1 = 0.0, h3 = 0.0;

        for (int k = 0; k < points; ++k)
        {
            const double theta = 2.0 * pi * (k + 0.5) / points;
            const double y = driveCurve (amplitude * std::sin (theta), g);
            const double shaped = y + fullness * y * std::abs (y);
            h1 += shaped * std::sin (theta) * 2.0 / points;
            h3 += shaped * std::sin (3.0 * theta) * 2.0 / points;
        }

        const auto filters = [&] (double hz)
        {
            return std::abs (bellResponse (hz, bellCentreHz (*c.master), rate) * lowPassResponse (hz, rate)
                             * dcBlockerResponse (hz, rate));
        };

        const double expectedDb = toDb (std::abs (h3) * filters (3000.0) / (h1 * filters (1000.0)));

        auto amp = preparedAmp (rate, *c.master);
        const auto out = run (amp, { sine (rate, 1000.0, amplitude, 72000),
                                     sine (rate, 1000.0, amplitude, 72000, pi / 2) }, c.sources);

        for (const auto* side : { &out.left, &out.right })
        {
            const double measuredDb = toDb (amplitudeAt (*side, 24000, 48000, 3000.0, rate)
                                            / amplitudeAt (*side, 24000, 48000, 1000.0, rate));
            EXPECT_NEAR (measuredDb, expectedDb, 0.05);
        }

        if (c.master == &neutralMaster)
        {
            EXPECT_GT (expectedDb, previousDb + 0.1);
            previousDb = expectedDb;
        }
    }
}

//==============================================================================
// The 70 Hz bell (+1.8 dB, Q 0.5) lifts the low end; the unit's t0 moves its
// centre by 0.15 of its deviation.
TEST (SummingAmp, BellLiftsTheLowEndAroundSeventyHertz)
{
    constexpr double rate = 44100.0;

    for (const auto* master : { &neutralMaster, &pinnedMaster })
    {
        for (const double hz : { 20.0, 35.0, 50.0, 70.0, 100.0, 140.0, 200.0, 400.0, 1000.0 })
        {
            SCOPED_TRACE (testing::Message() << hz << " Hz, t0 " << master->t0);

            auto amp = preparedAmp (rate, *master);
            const auto input = sine (rate, hz, 0.01, 66150);
            const auto out = run (amp, { input, input }, 1);

            const double measured = amplitudeAt (out.left, 22050, 44100, hz, rate) / 0.01;
            EXPECT_NEAR (toDb (measured / smallSignalGain (hz, rate, 1, *master)), 0.0, 0.001);
        }
    }

    // The bell's own lift at its centre.
    EXPECT_NEAR (toDb (std::abs (bellResponse (70.0, 70.0, rate))), 1.8, 1e-9);
    EXPECT_NEAR (bellCentreHz (pinnedMaster), 70.189, 1e-9);
}

// Moving the bell by a fraction of a percent is small, but it shows: below
// the centre the pinned desk lifts a little less, above it a little more.
TEST (SummingAmp, UnitToleranceMovesTheBell)
{
    constexpr double rate = 44100.0;
    BusCharacter shiftedOnly = neutralMaster;
    shiftedOnly.t0 = pinnedMaster.t0;

    for (const double hz : { 30.0, 160.0 })
    {
        auto neutral = preparedAmp (rate, neutralMaster);
        auto shifted = preparedAmp (rate, shiftedOnly);
        const auto input = sine (rate, hz, 0.01, 66150);
        const double a = amplitudeAt (run (neutral, { input, input }, 1).left, 22050, 44100, hz, rate);
        const double b = amplitudeAt (run (shifted, { input, input }, 1).left, 22050, 44100, hz, rate);

        const double expectedDb = toDb (std::abs (bellResponse (hz, bellCentreHz (shiftedOnly), rate)
                                                  / bellResponse (hz, 70.0, rate)));
        EXPECT_NEAR (toDb (b / a), expectedDb, 2e-4) << hz << " Hz";
        EXPECT_GT (std::abs (expectedDb), 1e-3);
    }
}

// The 24 kHz low-pass (Q 0.65) is limited to 0.49 of the rate: at 96 kHz it
// sits at 24 kHz (-3.7 dB there), at 44.1 kHz at 21.6 kHz.
TEST (SummingAmp, LowPassAtTwentyFourKilohertzIsKeptBelowNyquist)
{
    struct Case { double sampleRate; double hz; };
    const Case cases[] {
        { 44100.0, 10000.0 }, { 44100.0, 18000.0 }, { 44100.0, 21000.0 }, { 44100.0, 21609.0 },
        { 48000.0, 10000.0 }, { 48000.0, 20000.0 }, { 48000.0, 23000.0 },
        { 96000.0, 10000.0 }, { 96000.0, 20000.0 }, { 96000.0, 24000.0 }, { 96000.0, 30000.0 }, { 96000.0, 40000.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.hz << " Hz at " << c.sampleRate);

        auto amp = preparedAmp (c.sampleRate, neutralMaster);
        const auto input = sine (c.sampleRate, c.hz, 0.01, (size_t) (c.sampleRate * 1.5));
        const auto out = run (amp, { input, input }, 1);

        const auto window = (size_t) c.sampleRate;
        const double measured = amplitudeAt (out.right, window / 2, window, c.hz, c.sampleRate) / 0.01;
        EXPECT_NEAR (toDb (measured / smallSignalGain (c.hz, c.sampleRate, 1, neutralMaster)), 0.0, 0.002);
    }

    EXPECT_NEAR (toDb (std::abs (lowPassResponse (24000.0, 96000.0))), toDb (0.65), 1e-9);
    EXPECT_NEAR (toDb (std::abs (lowPassResponse (21609.0, 44100.0))), toDb (0.65), 1e-9);
}

//==============================================================================
TEST (SummingAmp, OneChannelBufferFeedsBothSidesAndWritesItsChannel)
{
    constexpr double rate = 48000.0;
    const auto input = sine (rate, 440.0, 0.7, 4096);

    auto stereoAmp = preparedAmp (rate, pinnedMaster);
    const auto stereo = run (stereoAmp, { input, input }, 3);

    auto monoAmp = preparedAmp (rate, pinnedMaster);
    juce::AudioBuffer<float> buffer (1, blockSize);
    const juce::ScopedNoDenormals noDenormals;

    for (size_t start = 0; start < input.size(); start += blockSize)
    {
        buffer.copyFrom (0, 0, input.data() + start, blockSize);
        monoAmp.activeSources = 3;
        monoAmp.process (buffer, blockSize);

        for (int i = 0; i < blockSize; ++i)
            ASSERT_EQ (buffer.getSample (0, i), stereo.left[start + (size_t) i]) << start + (size_t) i;
    }
}

// The master buffer is sized for the largest block; only the block's own
// samples are processed, and the noise advances only over them.
TEST (SummingAmp, ProcessesOnlyTheRequestedSamples)
{
    constexpr double rate = 44100.0;
    const auto input = sine (rate, 300.0, 0.5, 300);

    auto whole = preparedAmp (rate, neutralMaster);
    juce::AudioBuffer<float> one (2, 512);
    one.clear();
    one.copyFrom (0, 0, input.data(), 300);
    one.copyFrom (1, 0, input.data(), 300);
    whole.activeSources = 2;
    whole.process (one, 300);

    auto split = preparedAmp (rate, neutralMaster);
    juce::AudioBuffer<float> two (2, 512);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            two.setSample (ch, i, 7.0f);

    split.activeSources = 2;
    split.process (two, 0);     // nothing at all
    split.process (two, -5);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (two.getSample (ch, i), 7.0f);

    two.copyFrom (0, 0, input.data(), 300);
    two.copyFrom (1, 0, input.data(), 300);
    split.process (two, 120);

    juce::AudioBuffer<float> view (two.getArrayOfWritePointers(), 2, 120, 180);
    split.process (view, 180);

    for (int ch = 0; ch < 2; ++ch)
    {
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ (two.getSample (ch, i), one.getSample (ch, i)) << ch << ", " << i;

        for (int i = 300; i < 512; ++i)
            ASSERT_EQ (two.getSample (ch, i), 7.0f) << ch << ", " << i;
    }

    // A count past the buffer's end stops at the end.
    juce::AudioBuffer<float> shortBuffer (2, 64);
    shortBuffer.clear();
    split.process (shortBuffer, 4096);

    for (int i = 0; i < 64; ++i)
        EXPECT_TRUE (std::isfinite (shortBuffer.getSample (0, i)));
}

// One bad sample must not leave the bells, low-passes, envelopes, level or
// DC blockers on NaN for good: it is heard as silence.
TEST (SummingAmp, NonFiniteInputIsTakenAsSilence)
{
    constexpr double rate = 48000.0;
    const float bad[] { std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity() };

    const Stereo clean { sine (rate, 100.0, 0.6, 8192), sine (rate, 150.0, 0.4, 8192) };

    for (const float value : bad)
    {
        for (const int side : { 0, 1 })
        {
            SCOPED_TRACE (testing::Message() << value << " on side " << side);

            Stereo poisoned = clean, zeroed = clean;
            auto& p = side == 0 ? poisoned.left : poisoned.right;
            auto& z = side == 0 ? zeroed.left : zeroed.right;
            p[1000] = value;
            p[5000] = value;
            z[1000] = 0.0f;
            z[5000] = 0.0f;

            auto a = preparedAmp (rate, pinnedMaster);
            auto b = preparedAmp (rate, pinnedMaster);
            const auto out = run (a, poisoned, 6);
            const auto expected = run (b, zeroed, 6);

            for (size_t n = 0; n < clean.left.size(); ++n)
            {
                ASSERT_TRUE (std::isfinite (out.left[n]) && std::isfinite (out.right[n])) << n;
                ASSERT_EQ (out.left[n], expected.left[n]) << n;
                ASSERT_EQ (out.right[n], expected.right[n]) << n;
            }
        }
    }
}

TEST (SummingAmp, SourceCountsBelowOneCountAsOne)
{
    constexpr double rate = 44100.0;
    const Stereo input { sine (rate, 200.0, 0.8, 2048), sine (rate, 300.0, 0.8, 2048) };

    auto one = preparedAmp (rate, neutralMaster);
    const auto expected = run (one, input, 1);

    for (const int sources : { 0, -3 })
    {
        auto amp = preparedAmp (rate, neutralMaster);
        const auto out = run (amp, input, sources);
        EXPECT_EQ (out.left, expected.left) << sources;
        EXPECT_EQ (out.right, expected.right) << sources;
    }
}

//==============================================================================
// Preparation restarts the noise from its fixed state and clears every
// running value, at the old rate or a new one.
TEST (SummingAmp, PrepareRestartsTheNoiseAndClearsTheState)
{
    const Stereo loud { sine (44100.0, 60.0, 1.5, 22050), sine (44100.0, 90.0, 1.5, 22050) };
    const Stereo signal { sine (48000.0, 500.0, 0.3, 4096), sine (48000.0, 700.0, 0.2, 4096) };

    for (const double rate : { 44100.0, 48000.0 })
    {
        auto used = preparedAmp (44100.0, pinnedMaster);
        run (used, loud, 9);
        used.prepare (rate);
        used.applyUnitCharacter (pinnedMaster);

        auto fresh = preparedAmp (rate, pinnedMaster);

        const auto a = run (used, signal, 2);
        const auto b = run (fresh, signal, 2);
        EXPECT_EQ (a.left, b.left) << rate;
        EXPECT_EQ (a.right, b.right) << rate;
    }
}

// Reset clears the filters, envelopes, level and DC blockers, keeps the
// unit's settings, and lets the noise run on.
TEST (SummingAmp, ResetClearsTheSignalStateButTheNoiseRunsOn)
{
    constexpr double rate = 48000.0;
    const Stereo loud { sine (rate, 60.0, 1.5, 24000), sine (rate, 90.0, 1.5, 24000) };
    const Stereo signal { sine (rate, 500.0, 0.3, 4096), sine (rate, 700.0, 0.2, 4096) };

    auto afterLoud = preparedAmp (rate, pinnedMaster);
    run (afterLoud, loud, 8);
    afterLoud.reset();

    auto afterSilence = preparedAmp (rate, pinnedMaster);
    run (afterSilence, silence (24000), 8);
    afterSilence.reset();

    const auto a = run (afterLoud, signal, 3);
    const auto b = run (afterSilence, signal, 3);
    EXPECT_EQ (a.left, b.left);
    EXPECT_EQ (a.right, b.right);

    // Not the noise of a fresh start, yet the same signal within the floor.
    auto fresh = preparedAmp (rate, pinnedMaster);
    const auto c = run (fresh, signal, 3);
    const double floorPeak = std::sqrt (3.0) * 3.2e-5 * std::sqrt (rate / 44100.0) * pinnedMaster.t7;

    EXPECT_NE (a.left, c.left);
    for (size_t n = 0; n < signal.left.size(); ++n)
    {
        ASSERT_NEAR (a.left[n], c.left[n], 2.5 * floorPeak) << n;
        ASSERT_NEAR (a.right[n], c.right[n], 2.5 * floorPeak) << n;
    }
}

// A damaged record (not a number) must not silence or poison the master:
// each such value leaves the setting as it was.
TEST (SummingAmp, NonFiniteUnitTolerancesAreIgnored)
{
    constexpr double rate = 48000.0;
    BusCharacter damaged = pinnedMaster;
    damaged.t0 = damaged.t4 = damaged.t5 = damaged.t7 = std::numeric_limits<double>::quiet_NaN();

    auto pinned = preparedAmp (rate, pinnedMaster);
    auto afterDamage = preparedAmp (rate, pinnedMaster);
    afterDamage.applyUnitCharacter (damaged);

    const Stereo input { sine (rate, 70.0, 0.5, 4096), sine (rate, 1000.0, 0.5, 4096) };
    const auto a = run (pinned, input, 4);
    const auto b = run (afterDamage, input, 4);
    EXPECT_EQ (a.left, b.left);
    EXPECT_EQ (a.right, b.right);
}

TEST (SummingAmp, ProcessDoesNotAllocate)
{
    auto amp = preparedAmp (48000.0, pinnedMaster);
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    buffer.setSample (0, 3, 0.5f);

    const ScopedAllocationCounter counter;
    amp.activeSources = 7;
    amp.process (buffer, 512);
    EXPECT_NO_ALLOCATIONS (counter.count());
}

//==============================================================================
namespace
{
    /** The amplifier one sample at a time, as it was written before it took
        its tanhs a pass at a time: the passes must give these bits exactly. */
    void referenceProcess (SummingAmp& amp, juce::AudioBuffer<float>& buffer, int numSamples)
    {
        const auto finiteOrSilence = [] (float s) { return std::isfinite (s) ? (double) s : 0.0; };
        const int n = juce::jmin (numSamples, buffer.getNumSamples());
        auto* left = buffer.getWritePointer (0);
        auto* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;

        const double sources = (double) std::max<int32_t> (1, amp.activeSources);
        const double s = std::sqrt (sources / 8.0);
        const double f = 0.08 * s + 0.06;
        const double drive = 1.0 + f + 0.01 * amp.driveOffset;
        const double norm = std::tanh (drive);
        const double leftOffset = f * amp.bias;
        const double rightOffset = -0.9 * f * amp.bias;
        const double levelScale = 0.005 * s + 0.003;
        const double noiseAmplitude = std::sqrt (sources) * amp.noiseScale * amp.noiseTolerance;

        for (int i = 0; i < n; ++i)
        {
            const double l = finiteOrSilence (left[i]);
            const double r = right != nullptr ? finiteOrSilence (right[i]) : l;

            double a = FastMath::tanh ((l + leftOffset) * drive) / norm;
            double b = FastMath::tanh ((r + rightOffset) * drive) / norm;

            a = amp.bell[0].processSample (a);
            b = amp.bell[1].processSample (b);

            amp.fullnessEnvelope[0] += (std::abs (a) - amp.fullnessEnvelope[0]) * amp.fullnessCoeff;
            amp.fullnessEnvelope[1] += (std::abs (b) - amp.fullnessEnvelope[1]) * amp.fullnessCoeff;
            a += std::min (0.04, 0.03 * amp.fullnessEnvelope[0]) * a * std::abs (a);
            b += std::min (0.04, 0.03 * amp.fullnessEnvelope[1]) * b * std::abs (b);

            a = amp.lowPass[0].processSample (a);
            b = amp.lowPass[1].processSample (b);

            const double power = (a * a + b * b) * levelScale;
            amp.level += (power - amp.level) * (power > amp.level ? amp.levelAttackCoeff : amp.levelReleaseCoeff);
            const double gain = 1.0 / (amp.level + 1.0);

            const double noiseLeft = (double) (int64_t) amp.noise.next() * 0x1.0p-63;
            const double noiseRight = (double) (int64_t) amp.noise.next() * 0x1.0p-63;

            left[i] = (float) amp.dc[0].processSample (noiseLeft * noiseAmplitude + gain * a);
            const double outRight = amp.dc[1].processSample (noiseRight * noiseAmplitude + gain * b);

            if (right != nullptr)
                right[i] = (float) outRight;
        }
    }

    template <typename T>
    bool sameBits (const T& a, const T& b) { return std::memcmp (&a, &b, sizeof (T)) == 0; }
}

// The drive's tanhs are taken a pass at a time: mono and stereo buffers,
// blocks shorter than the buffer, odd lengths, non-finite samples, silence
// (one tanh a side for a pass of one value), changing
// source counts and every lane width must give the sample-by-sample bits.
TEST (SummingAmp, PassesGiveTheBitsOfTheSampleBySampleAmplifier)
{
    struct Case { int channels; int bufferLength; int blockSize; int lanes; };
    const Case cases[] {
        { 2, 256, 256, 8 }, { 2, 256, 1, 4 }, { 1, 256, 200, 8 }, { 2, 300, 65, 1 },
        { 2, 1024, 1000, 4 }, { 1, 64, 7, 1 }, { 2, 64, 64, 8 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.channels << " channels, block " << c.blockSize << ", lanes " << c.lanes);
        FastMathBlock::limitLaneWidthForTesting (c.lanes);

        auto amp = preparedAmp (48000.0, pinnedMaster);
        auto reference = amp;
        juce::AudioBuffer<float> a (c.channels, c.bufferLength), b (c.channels, c.bufferLength);
        int index = 0;

        for (int block = 0; block < 40000 / c.blockSize; ++block)
        {
            amp.activeSources = reference.activeSources = 1 + (block / 7) % 9;

            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < c.bufferLength; ++i)
                {
                    const int k = index + i;
                    float v = (float) ((0.1 + 2.0 * (0.5 + 0.5 * std::sin (k * 0.0004))) * std::sin (k * (0.03 + 0.05 * ch)));

                    if (k % 4099 == 11)
                        v = std::numeric_limits<float>::quiet_NaN();
                    else if (k % 6007 == 5)
                        v = std::numeric_limits<float>::infinity();
                    else if ((k / 3000) % 4 == 3)
                        v = 0.0f;

                    a.setSample (ch, i, v);
                    b.setSample (ch, i, v);
                }

            amp.process (a, c.blockSize);
            referenceProcess (reference, b, c.blockSize);
            index += c.blockSize;

            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < c.bufferLength; ++i)
                    ASSERT_TRUE (sameBits (a.getSample (ch, i), b.getSample (ch, i)))
                        << "block " << block << ", channel " << ch << ", sample " << i;

            ASSERT_TRUE (sameBits (amp.level, reference.level) && sameBits (amp.fullnessEnvelope, reference.fullnessEnvelope)
                         && sameBits (amp.dc[0], reference.dc[0]) && sameBits (amp.dc[1], reference.dc[1])
                         && sameBits (amp.noise.s0, reference.noise.s0));
        }
    }

    FastMathBlock::allowWideLanesForTesting (true);
}
