#include "dsp/ConsoleEq.h"
#include "dsp/FastMath.h"
#include "dsp/FastMathBlock.h"
#include "support/NoAllocationCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace
{
    constexpr double pi = 3.14159265358979323846;
    const double sampleRates[] { 44100.0, 48000.0, 96000.0 };
    constexpr int blockSize = 256;

    // A desk whose bus sits off-centre on every tolerance the EQ uses
    // (within the ranges a bus can draw).
    const BusCharacter neutral;
    const BusCharacter pinned { 1.031, 0.968, 1.022, 1.043, 0.7, 0.00083, -0.00041, 1.1, 0.0006 };

    using Settings = ConsoleEq::Settings;

    Settings makeSettings (double hpfHz, double lowHz, double lowDb, double midHz, double midDb,
                           double highHz, double highDb, bool bypassed)
    {
        Settings s;
        s.hpfHz = hpfHz;
        s.lowHz = lowHz;
        s.lowGainDb = lowDb;
        s.midHz = midHz;
        s.midGainDb = midDb;
        s.highHz = highHz;
        s.highGainDb = highDb;
        s.bypassed = bypassed;
        return s;
    }

    const Settings flat = makeSettings (0.0, 100.0, 0.0, 1000.0, 0.0, 8000.0, 0.0, false);

    /** An EQ prepared with `settings` already in force: band smoothers at
        their targets, no high-pass fade, bypass at rest. The colour fades in
        from 0 as it does after every preparation. */
    ConsoleEq preparedEq (double sampleRate, const Settings& settings, const BusCharacter& character = neutral)
    {
        ConsoleEq eq;
        eq.setParameters (settings.hpfHz, settings.lowHz, settings.lowGainDb, settings.midHz, settings.midGainDb,
                          settings.highHz, settings.highGainDb);
        eq.setBypassed (settings.bypassed);
        eq.prepare (sampleRate, 512);
        eq.applyUnitCharacter (character);
        return eq;
    }

    struct Stereo
    {
        std::vector<float> left, right;
    };

    /** Runs `input` (the same on both channels) through the EQ in blocks,
        handing it `settings` at every block as the console does. */
    Stereo runEq (ConsoleEq& eq, const Settings& settings, const std::vector<float>& input)
    {
        Stereo out { input, input };
        juce::AudioBuffer<float> buffer (2, blockSize);

        for (size_t start = 0; start < input.size(); start += blockSize)
        {
            const int n = (int) std::min ((size_t) blockSize, input.size() - start);
            buffer.copyFrom (0, 0, input.data() + start, n);
            buffer.copyFrom (1, 0, input.data() + start, n);
            eq.process (buffer, n, settings);
            std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + n, out.left.begin() + (long) start);
            std::copy (buffer.getReadPointer (1), buffer.getReadPointer (1) + n, out.right.begin() + (long) start);
        }

        return out;
    }

    std::vector<float> sine (double sampleRate, double frequencyHz, double amplitude, int numSamples)
    {
        std::vector<float> v ((size_t) numSamples);

        for (int n = 0; n < numSamples; ++n)
            v[(size_t) n] = (float) (amplitude * std::sin (2.0 * pi * frequencyHz * n / sampleRate));

        return v;
    }

    std::vector<float> noise (int numSamples, float amplitude, juce::int64 seed)
    {
        juce::Random random (seed);
        std::vector<float> v ((size_t) numSamples);

        for (auto& x : v)
            x = amplitude * (2.0f * random.nextFloat() - 1.0f);

        return v;
    }

    /** Amplitude of the `frequencyHz` component of y[from .. from + count),
        by a least-squares fit of sine and cosine at the sample positions. */
    double fittedAmplitude (const std::vector<float>& y, int from, int count, double sampleRate, double frequencyHz)
    {
        const double w = 2.0 * pi * frequencyHz / sampleRate;
        double ys = 0.0, yc = 0.0, ss = 0.0, cc = 0.0, sc = 0.0;

        for (int n = from; n < from + count; ++n)
        {
            const double s = std::sin (w * n), c = std::cos (w * n), v = y[(size_t) n];
            ys += v * s; yc += v * c; ss += s * s; cc += c * c; sc += s * c;
        }

        const double det = ss * cc - sc * sc;
        const double a = (ys * cc - yc * sc) / det;
        const double b = (yc * ss - ys * sc) / det;
        return std::sqrt (a * a + b * b);
    }

    //==========================================================================
    // What the EQ is designed to do, written from the filter prototypes.

    /** The analogue prototype of a response taken to the digital domain by the
        bilinear transform prewarped at f0 (kept within [10 Hz, 0.49 rate] as
        the filter design keeps it). A = 10^(gainDb / 40). */
    std::complex<double> prototype (SvfType type, double sampleRate, double f0, double q, double gainDb, double f)
    {
        using C = std::complex<double>;
        f0 = std::max (10.0, std::min (f0, 0.49 * sampleRate));
        const C s (0.0, std::tan (pi * f / sampleRate) / std::tan (pi * f0 / sampleRate));
        const double A = std::pow (10.0, gainDb / 40.0);
        const double rootA = std::sqrt (A);

        switch (type)
        {
            case SvfType::HighPass:  return s * s / (s * s + s / q + 1.0);
            case SvfType::Bell:      return (s * s + s * A / q + 1.0) / (s * s + s / (A * q) + 1.0);
            case SvfType::LowShelf:  return (s * s + s * A * rootA / q + A * A * A) / (s * s + s * rootA / q + A);
            case SvfType::HighShelf: return (A * A * A * s * s + s * A * rootA / q + 1.0) / (A * s * s + s * rootA / q + 1.0);
            case SvfType::LowPass:
            case SvfType::BandPass:
            default:                 break;
        }

        return C (1.0);
    }

    double dcBlockerGain (double sampleRate, double f)
    {
        DcBlocker blocker;
        blocker.prepare (sampleRate);
        const auto zInv = std::polar (1.0, -2.0 * pi * f / sampleRate);
        return std::abs ((1.0 - zInv) / (1.0 - blocker.R * zInv));
    }

    /** Small-signal gain of the colour stage at full fade-in on the left side:
        the slope of tanh ((x + bias) drive) / tanh (drive) at x = 0. */
    double colourGain (const Settings& s, const BusCharacter& t)
    {
        const double setting = std::abs (s.lowGainDb) + std::abs (s.midGainDb) + std::abs (s.highGainDb)
                             + (s.hpfHz > 21.0 ? 0.3 : 0.0);

        if (setting <= 0.5)
            return 1.0;

        const double depth = std::min (1.0, (setting - 0.5) / 24.0);
        const double drive = 1.0 + 0.12 * depth;
        const double bias = depth * t.t5;
        const double sech = 1.0 / std::cosh (bias * drive);
        return drive * sech * sech / std::tanh (drive);
    }

    double expectedGainDb (const Settings& s, const BusCharacter& t, double sampleRate, double f)
    {
        std::complex<double> h (1.0);

        if (! s.bypassed)
        {
            if (s.hpfHz > 21.0)
                h *= prototype (SvfType::HighPass, sampleRate, s.hpfHz, 0.707, 0.0, f);

            h *= prototype (SvfType::LowShelf, sampleRate, s.lowHz * t.t0, 0.55, s.lowGainDb * t.t3, f);
            h *= prototype (SvfType::Bell, sampleRate, s.midHz * t.t1, 0.7, s.midGainDb * t.t3, f);
            h *= prototype (SvfType::HighShelf, sampleRate, s.highHz * t.t2, 0.55, s.highGainDb * t.t3, f);
        }

        return 20.0 * std::log10 (std::abs (h) * dcBlockerGain (sampleRate, f) * colourGain (s, t));
    }

    /** Gain in dB at `f` of a settled EQ: a quiet sine (where the colour
        stage is linear) run for `settleSeconds`, then measured over 0.5 s. */
    double measuredGainDb (ConsoleEq& eq, const Settings& settings, double sampleRate, double f,
                           double settleSeconds = 0.5)
    {
        constexpr double amplitude = 0.005;
        const int settle = (int) (settleSeconds * sampleRate);
        const int measure = (int) (0.5 * sampleRate);
        const auto out = runEq (eq, settings, sine (sampleRate, f, amplitude, settle + measure));
        return 20.0 * std::log10 (fittedAmplitude (out.left, settle, measure, sampleRate, f) / amplitude);
    }

    std::string describe (const char* name, double sampleRate, const BusCharacter& t, double f)
    {
        return std::string (name) + " at " + std::to_string ((int) sampleRate) + " Hz, "
             + (&t == &pinned ? "pinned" : "neutral") + " tolerances, probe " + std::to_string (f) + " Hz";
    }

    struct BandCase
    {
        const char* name;
        Settings settings;
        std::vector<double> probesHz;
    };

    const std::vector<BandCase> bandCases {
        { "flat", flat, { 40.0, 1000.0, 12000.0 } },
        { "high-pass 80 Hz", makeSettings (80.0, 100.0, 0.0, 1000.0, 0.0, 8000.0, 0.0, false), { 30.0, 60.0, 80.0, 120.0, 1000.0 } },
        { "low shelf +6 dB at 100 Hz", makeSettings (0.0, 100.0, 6.0, 1000.0, 0.0, 8000.0, 0.0, false), { 30.0, 100.0, 300.0, 2000.0 } },
        { "mid bell -9 dB at 3 kHz", makeSettings (0.0, 100.0, 0.0, 3000.0, -9.0, 8000.0, 0.0, false), { 1000.0, 2500.0, 3000.0, 3500.0, 9000.0 } },
        { "high shelf +12 dB at 8 kHz", makeSettings (0.0, 100.0, 0.0, 1000.0, 0.0, 8000.0, 12.0, false), { 1000.0, 8000.0, 16000.0 } },
        { "every band with the 120 Hz high-pass", makeSettings (120.0, 220.0, -4.0, 700.0, 5.0, 12000.0, -7.5, false),
          { 50.0, 120.0, 220.0, 700.0, 3000.0, 12000.0, 18000.0 } },
        { "bypassed with +6 dB low shelf", makeSettings (0.0, 100.0, 6.0, 1000.0, 0.0, 8000.0, 0.0, true), { 40.0, 100.0, 1000.0 } },
        { "bypassed with the 120 Hz high-pass", makeSettings (120.0, 100.0, 0.0, 1000.0, 0.0, 8000.0, 0.0, true), { 50.0, 1000.0 } },
    };

    constexpr double responseToleranceDb = 0.02;
}

//==============================================================================
TEST (ConsoleEq, HighPassChoiceSelectsItsStep)
{
    const struct { double choice, hz; } cases[] {
        { -1.0, 0.0 }, { 0.0, 0.0 }, { 0.5, 0.0 }, { 1.0, 30.0 }, { 1.5, 50.0 }, { 2.0, 50.0 },
        { 2.5, 50.0 }, { 3.0, 80.0 }, { 3.4, 80.0 }, { 4.0, 120.0 }, { 7.0, 120.0 },
        { std::numeric_limits<double>::quiet_NaN(), 0.0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ConsoleEq::highPassHzForChoice (c.choice), c.hz) << "choice " << c.choice;
}

// Sines through the block function, against the designed responses: the
// filters, the DC blocker and the small-signal gain of the colour stage.
TEST (ConsoleEq, BandResponsesMatchTheDesignedFilters)
{
    const juce::ScopedNoDenormals noDenormals;

    for (const auto rate : sampleRates)
        for (const auto* character : { &neutral, &pinned })
            for (const auto& c : bandCases)
                for (const auto f : c.probesHz)
                {
                    auto eq = preparedEq (rate, c.settings, *character);
                    EXPECT_NEAR (measuredGainDb (eq, c.settings, rate, f), expectedGainDb (c.settings, *character, rate, f),
                                 responseToleranceDb)
                        << describe (c.name, rate, *character, f);
                }
}

// The tolerances move the band frequencies and scale the gains: the pinned
// bus's high shelf ends 2.2 % higher and 4.3 % stronger than a neutral one.
TEST (ConsoleEq, UnitTolerancesShiftFrequenciesAndScaleGains)
{
    const juce::ScopedNoDenormals noDenormals;
    const double rate = 48000.0;
    const auto shelf = makeSettings (0.0, 100.0, 0.0, 1000.0, 0.0, 4000.0, 12.0, false);
    const auto bell = makeSettings (0.0, 100.0, 0.0, 2000.0, 10.0, 8000.0, 0.0, false);

    auto neutralShelf = preparedEq (rate, shelf, neutral);
    auto pinnedShelf = preparedEq (rate, shelf, pinned);
    const double topDifference = measuredGainDb (pinnedShelf, shelf, rate, 20000.0) - measuredGainDb (neutralShelf, shelf, rate, 20000.0);
    EXPECT_NEAR (topDifference, 12.0 * (pinned.t3 - 1.0), 0.05);

    // The pinned bell peaks at 2000 x 0.968 Hz with 10 x 1.043 dB.
    auto pinnedBell = preparedEq (rate, bell, pinned);
    const double peakDb = measuredGainDb (pinnedBell, bell, rate, 2000.0 * pinned.t1)
                        - 20.0 * std::log10 (dcBlockerGain (rate, 2000.0 * pinned.t1) * colourGain (bell, pinned));
    EXPECT_NEAR (peakDb, 10.0 * pinned.t3, 0.02);
}

// Settings that change while running glide to the new design, and the
// result is the new design exactly as if it had been set from the start.
TEST (ConsoleEq, RetunedBandsSettleOnTheNewDesign)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto before = makeSettings (30.0, 60.0, 8.0, 5000.0, -6.0, 16000.0, 4.0, false);
    const auto after = makeSettings (120.0, 300.0, -5.0, 900.0, 9.0, 6000.0, -10.0, false);

    for (const auto rate : sampleRates)
        for (const double f : { 70.0, 300.0, 900.0, 2500.0, 6000.0, 15000.0 })
        {
            auto eq = preparedEq (rate, before, pinned);
            runEq (eq, before, sine (rate, 440.0, 0.005, (int) (0.2 * rate)));
            EXPECT_NEAR (measuredGainDb (eq, after, rate, f), expectedGainDb (after, pinned, rate, f), responseToleranceDb)
                << describe ("retuned", rate, pinned, f);
        }
}

//==============================================================================
// A high-pass step fades from the old filter, which keeps running, to the new
// one, which starts from rest, linearly over 20 ms; the reference below is
// that description built from the same filter and DC blocker.
TEST (ConsoleEq, HighPassStepCrossfadesOverTwentyMilliseconds)
{
    const juce::ScopedNoDenormals noDenormals;
    const struct { double fromHz, toHz; } steps[] { { 80.0, 120.0 }, { 0.0, 30.0 }, { 120.0, 0.0 }, { 30.0, 50.0 } };

    for (const auto rate : sampleRates)
        for (const auto& step : steps)
        {
            const auto from = makeSettings (step.fromHz, 100.0, 0.0, 1000.0, 0.0, 8000.0, 0.0, false);
            const auto to = makeSettings (step.toHz, 100.0, 0.0, 1000.0, 0.0, 8000.0, 0.0, false);
            const int switchAt = blockSize * (int) (0.25 * rate / blockSize);
            const int total = switchAt + (int) (0.06 * rate);
            const auto input = noise (total, 0.25f, 7);

            auto stepped = preparedEq (rate, from);
            auto unchanged = preparedEq (rate, from);
            const std::vector<float> head (input.begin(), input.begin() + switchAt), tail (input.begin() + switchAt, input.end());
            const auto steppedHead = runEq (stepped, from, head);
            const auto steppedTail = runEq (stepped, to, tail);
            const auto unchangedOut = runEq (unchanged, from, input);

            // The fade starts on the old filter: no step at the switch.
            EXPECT_EQ (steppedHead.left.back(), unchangedOut.left[(size_t) switchAt - 1]);
            EXPECT_EQ (steppedTail.left.front(), unchangedOut.left[(size_t) switchAt]);

            SvfFilter oldFilter, newFilter;
            oldFilter.sampleRate = newFilter.sampleRate = rate;
            oldFilter.design (SvfType::HighPass, step.fromHz, 0.707, 0.0);
            newFilter.design (SvfType::HighPass, step.toHz, 0.707, 0.0);
            DcBlocker blocker;
            blocker.prepare (rate);

            const float fadeStep = (float) (1.0 / (0.02 * rate));
            float fade = 0.0f;
            int fadeEnd = -1;
            double worst = 0.0;

            for (int n = 0; n < total; ++n)
            {
                const double x = input[(size_t) n];
                const double old = step.fromHz > 21.0 ? oldFilter.processSample (x) : x;
                double y = old;

                if (n >= switchAt)
                {
                    const double fresh = step.toHz > 21.0 ? newFilter.processSample (x) : x;
                    y = (1.0 - fade) * old + fade * fresh;

                    if (fade >= 1.0f && fadeEnd < 0)
                        fadeEnd = n - switchAt;

                    fade = std::min (1.0f, fade + fadeStep);
                }

                const float expected = (float) blocker.processSample ((float) y);
                const float actual = n < switchAt ? steppedHead.left[(size_t) n] : steppedTail.left[(size_t) (n - switchAt)];
                worst = std::max (worst, (double) std::abs (actual - expected));
            }

            EXPECT_LT (worst, 1e-6) << step.fromHz << " -> " << step.toHz << " Hz at " << rate;
            EXPECT_NEAR (fadeEnd, 0.02 * rate, 2.0) << "fade length in samples at " << rate;
        }
}

TEST (ConsoleEq, HighPassChangesOfHalfAHertzOrLessAreIgnored)
{
    const juce::ScopedNoDenormals noDenormals;
    const double rate = 44100.0;
    const auto base = makeSettings (80.0, 100.0, 0.0, 1000.0, 0.0, 8000.0, 0.0, false);
    const struct { double newHz; bool changesSound; } cases[] { { 80.5, false }, { 79.5, false }, { 80.6, true }, { 79.0, true } };

    for (const auto& c : cases)
    {
        auto moved = preparedEq (rate, base);
        auto kept = preparedEq (rate, base);
        const auto input = noise ((int) (0.1 * rate), 0.25f, 3);
        runEq (moved, base, input);
        runEq (kept, base, input);

        auto changed = base;
        changed.hpfHz = c.newHz;
        const auto a = runEq (moved, changed, input);
        const auto b = runEq (kept, base, input);
        EXPECT_EQ (a.left != b.left, c.changesSound) << c.newHz;
    }
}

//==============================================================================
TEST (ConsoleEq, BypassedFlatEqIsTheDrySignalThroughTheDcBlockers)
{
    const juce::ScopedNoDenormals noDenormals;

    for (const auto rate : sampleRates)
    {
        auto settings = flat;
        settings.bypassed = true;
        auto eq = preparedEq (rate, settings, pinned);
        const auto input = noise ((int) (0.2 * rate), 0.5f, 11);
        const auto out = runEq (eq, settings, input);

        DcBlocker left, right;
        left.prepare (rate);
        right.prepare (rate);

        for (size_t n = 0; n < input.size(); ++n)
        {
            ASSERT_EQ (out.left[n], (float) left.processSample (input[n])) << n;
            ASSERT_EQ (out.right[n], (float) right.processSample (input[n])) << n;
        }
    }
}

// Bypass crossfades between the EQ and the dry signal with a 10 ms one-pole.
// At the centre of a +12 dB bell the two are in phase, so the level at 1 kHz
// tells the wet share w directly.
TEST (ConsoleEq, BypassCrossfadesOverTenMilliseconds)
{
    const juce::ScopedNoDenormals noDenormals;

    for (const auto rate : sampleRates)
        for (const bool toBypassed : { true, false })
        {
            auto start = makeSettings (0.0, 100.0, 0.0, 1000.0, 12.0, 8000.0, 0.0, ! toBypassed);
            auto end = start;
            end.bypassed = toBypassed;

            auto eq = preparedEq (rate, start);
            const int settle = blockSize * (int) (0.4 * rate / blockSize);
            const auto input = sine (rate, 1000.0, 0.005, settle + (int) (0.06 * rate));
            const std::vector<float> head (input.begin(), input.begin() + settle), tail (input.begin() + settle, input.end());
            runEq (eq, start, head);
            const auto out = runEq (eq, end, tail);

            // Everything after the mix is a fixed linear gain for a quiet sine.
            const double after = dcBlockerGain (rate, 1000.0) * colourGain (end, neutral) * 0.005;
            const double bell = std::pow (10.0, 12.0 / 20.0);

            for (const double ms : { 2.0, 5.0, 10.0, 20.0, 40.0 })
            {
                const int window = (int) (0.001 * rate);
                const int centre = (int) (ms * 0.001 * rate);
                const double level = fittedAmplitude (out.left, centre - window / 2, window, rate, 1000.0) / after;
                const double wet = (level - 1.0) / (bell - 1.0);
                const double decay = std::exp (-ms / 10.0);
                EXPECT_NEAR (wet, toBypassed ? decay : 1.0 - decay, 0.01) << ms << " ms at " << rate;
            }
        }
}

//==============================================================================
// The colour stage switches in once the gains add up to more than 0.5 dB,
// bypassed or not, and lifts quiet signals by drive / tanh (drive): about
// 2.37 dB just past the threshold and 2.84 dB at full depth.
TEST (ConsoleEq, ColourStageAddsItsSmallSignalGainWhenSwitchedIn)
{
    const juce::ScopedNoDenormals noDenormals;
    const struct { const char* name; Settings settings; double gainDb; } cases[] {
        { "all gains at 0", makeSettings (0.0, 100.0, 0.0, 1000.0, 0.0, 8000.0, 0.0, true), 0.0 },
        { "0.4 dB in all", makeSettings (0.0, 100.0, 0.2, 1000.0, -0.2, 8000.0, 0.0, true), 0.0 },
        { "high-pass alone", makeSettings (80.0, 100.0, 0.0, 1000.0, 0.0, 8000.0, 0.0, true), 0.0 },
        { "high-pass and 0.3 dB", makeSettings (80.0, 100.0, 0.0, 1000.0, 0.3, 8000.0, 0.0, true), 2.3675 },
        { "0.6 dB", makeSettings (0.0, 100.0, 0.0, 1000.0, 0.6, 8000.0, 0.0, true), 2.3675 },
        { "+6 dB low", makeSettings (0.0, 100.0, 6.0, 1000.0, 0.0, 8000.0, 0.0, true), 2.4731 },
        { "-12 dB high", makeSettings (0.0, 100.0, 0.0, 1000.0, 0.0, 8000.0, -12.0, true), 2.5915 },
        { "12 dB on every band", makeSettings (0.0, 100.0, 12.0, 1000.0, 12.0, 8000.0, -12.0, true), 2.8408 },
    };

    for (const auto rate : sampleRates)
        for (const auto* character : { &neutral, &pinned })
            for (const auto& c : cases)
            {
                auto eq = preparedEq (rate, c.settings, *character);
                const double colourDb = measuredGainDb (eq, c.settings, rate, 1000.0)
                                      - 20.0 * std::log10 (dcBlockerGain (rate, 1000.0));
                EXPECT_NEAR (colourDb, c.gainDb, 0.005) << describe (c.name, rate, *character, 1000.0);
            }
}

// The colour fades in over 30 ms (one-pole) and, once the gains are back at
// 0, fades out again until only the DC blockers remain.
TEST (ConsoleEq, ColourFadesInAndOut)
{
    const juce::ScopedNoDenormals noDenormals;
    const double rate = 48000.0;
    const auto coloured = makeSettings (0.0, 100.0, 6.0, 1000.0, 0.0, 8000.0, 0.0, true);
    auto cleared = coloured;
    cleared.lowGainDb = 0.0;

    auto eq = preparedEq (rate, coloured);
    const auto out = runEq (eq, coloured, sine (rate, 1000.0, 0.005, (int) (0.2 * rate)));
    const double full = colourGain (coloured, neutral);
    const double dc = dcBlockerGain (rate, 1000.0);

    for (const double ms : { 10.0, 30.0, 60.0, 120.0 })
    {
        const int window = (int) (0.001 * rate);
        const int centre = (int) (ms * 0.001 * rate);
        const double gain = fittedAmplitude (out.left, centre - window / 2, window, rate, 1000.0) / (0.005 * dc);
        EXPECT_NEAR ((gain - 1.0) / (full - 1.0), 1.0 - std::exp (-ms / 30.0), 0.01) << ms << " ms";
    }

    runEq (eq, cleared, sine (rate, 1000.0, 0.005, (int) (1.5 * rate)));
    EXPECT_NEAR (measuredGainDb (eq, cleared, rate, 1000.0, 0.0), 20.0 * std::log10 (dc), 0.001);
}

//==============================================================================
TEST (ConsoleEq, SidesShareTheirDesignAndMonoMatchesTheLeftSide)
{
    const juce::ScopedNoDenormals noDenormals;
    const double rate = 44100.0;
    const auto settings = makeSettings (50.0, 150.0, 7.0, 2500.0, -5.0, 9000.0, 3.0, false);
    const auto input = noise ((int) (0.3 * rate), 0.3f, 5);

    // Neutral tolerances: no colour bias, so the two sides are the same.
    auto stereo = preparedEq (rate, settings);
    const auto both = runEq (stereo, settings, input);
    EXPECT_EQ (both.left, both.right);

    // A one-channel buffer runs the left side only.
    auto pinnedStereo = preparedEq (rate, settings, pinned);
    auto pinnedMono = preparedEq (rate, settings, pinned);
    const auto reference = runEq (pinnedStereo, settings, input);

    juce::AudioBuffer<float> mono (1, blockSize);
    std::vector<float> monoOut;

    for (size_t start = 0; start < input.size(); start += blockSize)
    {
        const int n = (int) std::min ((size_t) blockSize, input.size() - start);
        mono.copyFrom (0, 0, input.data() + start, n);
        pinnedMono.process (mono, n, settings);
        monoOut.insert (monoOut.end(), mono.getReadPointer (0), mono.getReadPointer (0) + n);
    }

    EXPECT_EQ (monoOut, reference.left);
    EXPECT_EQ (pinnedMono.dc[1].x1, 0.0);
    EXPECT_EQ (pinnedMono.dc[1].y1, 0.0);
}

TEST (ConsoleEq, ProcessesOnlyTheSamplesOfTheBlock)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto settings = makeSettings (80.0, 100.0, 6.0, 1000.0, 3.0, 8000.0, -2.0, false);
    auto eq = preparedEq (48000.0, settings);

    juce::AudioBuffer<float> buffer (2, 512);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            buffer.setSample (ch, i, 0.25f);

    eq.process (buffer, 100, settings);

    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_NE (buffer.getSample (ch, 99), 0.25f);

        for (int i = 100; i < 512; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), 0.25f) << ch << ", " << i;
    }
}

// The bypass needs no copy of the block, so no block length makes the EQ
// allocate, not even one longer than it was prepared for.
TEST (ConsoleEq, ProcessingDoesNotAllocate)
{
    const juce::ScopedNoDenormals noDenormals;
    auto settings = makeSettings (120.0, 100.0, 6.0, 1000.0, 3.0, 8000.0, -2.0, true);
    auto eq = preparedEq (44100.0, settings, pinned);
    juce::AudioBuffer<float> buffer (2, 2048);
    buffer.clear();
    buffer.setSample (0, 10, 0.5f);

    const ScopedAllocationCounter counter;
    eq.process (buffer, 256, settings);
    settings.bypassed = false;
    settings.hpfHz = 30.0;
    eq.process (buffer, 2048, settings);
    EXPECT_NO_ALLOCATIONS (counter.count());
}

//==============================================================================
// A freshly prepared EQ used to sweep every band up from 0 Hz to its set
// frequency over its first second (audible on a set bell as a whoop through
// the spectrum, and a redesign every sample meanwhile). The first block now
// starts the bands at their frequencies and only fades the gains in: just as
// an EQ that had the frequencies in place before its preparation.
TEST (ConsoleEq, FirstBlockAfterPreparationStartsTheBandsAtTheirFrequencies)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto active = makeSettings (0.0, 220.0, 6.0, 3000.0, 9.0, 12000.0, -6.0, false);
    const auto frequenciesOnly = makeSettings (0.0, 220.0, 0.0, 3000.0, 0.0, 12000.0, 0.0, false);

    for (const auto rate : sampleRates)
    {
        ConsoleEq fresh;
        fresh.prepare (rate, 512);
        fresh.applyUnitCharacter (pinned);

        auto tuned = preparedEq (rate, frequenciesOnly, pinned);

        const auto input = noise ((int) (0.3 * rate), 0.3f, 11);
        const auto out = runEq (fresh, active, input);
        const auto expected = runEq (tuned, active, input);

        EXPECT_EQ (out.left, expected.left) << rate;
        EXPECT_EQ (out.right, expected.right) << rate;
    }
}

//==============================================================================
namespace
{
    /** The EQ worked out the plain way, sample by sample: every smoother
        stepped and every band designed at every sample, the colour's tanh
        called per sample. Without `landNearTargets` the smoothers never land
        on their targets but crawl on (as the EQ once did). */
    void processPlainly (ConsoleEq& eq, juce::AudioBuffer<float>& buffer, int numSamples, const Settings& s,
                         bool landNearTargets = true)
    {
        eq.setParameters (s.hpfHz, s.lowHz, s.lowGainDb, s.midHz, s.midGainDb, s.highHz, s.highGainDb);
        eq.setBypassed (s.bypassed);

        const int numChannels = std::min (2, buffer.getNumChannels());
        const int n = std::min (numSamples, buffer.getNumSamples());
        float* channels[2] { buffer.getWritePointer (0), numChannels > 1 ? buffer.getWritePointer (1) : nullptr };

        if (eq.bandFrequenciesStartAtTargets)
        {
            for (auto* band : { &eq.lowHz, &eq.midHz, &eq.highHz })
                band->current = band->target;

            eq.bandFrequenciesStartAtTargets = false;
        }

        // At a block's start, a band value within a billionth of its target lands on it.
        for (auto* band : { &eq.lowHz, &eq.lowGainDb, &eq.midHz, &eq.midGainDb, &eq.highHz, &eq.highGainDb })
            if (landNearTargets && std::abs (band->target - band->current) <= 1.0e-9 * std::max (1.0, std::abs (band->target)))
                band->current = band->target;

        const bool highPassOn = eq.hpfHz > 21.0;
        const bool crossfading = eq.hpfCrossfade < 1.0f;
        const bool useOld = crossfading && eq.previousHpfActive;

        for (int side = 0; side < 2; ++side)
        {
            if (highPassOn)
                eq.filters[side].design (SvfType::HighPass, eq.hpfHz, 0.707, 0.0);

            if (useOld)
                eq.previousHpf[side].design (SvfType::HighPass, eq.previousHpfHz, 0.707, 0.0);
        }

        for (int i = 0; i < n; ++i)
        {
            for (auto* band : { &eq.lowHz, &eq.lowGainDb, &eq.midHz, &eq.midGainDb, &eq.highHz, &eq.highGainDb })
                band->getNextValue();

            for (int side = 0; side < 2; ++side)
            {
                eq.filters[2 + side].design (SvfType::LowShelf, eq.lowHz.current * eq.lowFrequencyScale, 0.55,
                                             eq.lowGainDb.current * eq.gainScale);
                eq.filters[4 + side].design (SvfType::Bell, eq.midHz.current * eq.midFrequencyScale, 0.7,
                                             eq.midGainDb.current * eq.gainScale);
                eq.filters[6 + side].design (SvfType::HighShelf, eq.highHz.current * eq.highFrequencyScale, 0.55,
                                             eq.highGainDb.current * eq.gainScale);
            }

            const double fade = eq.hpfCrossfade;
            const double w = (double) (float) eq.wet.getNextValue();

            for (int side = 0; side < numChannels; ++side)
            {
                const double dry = channels[side][i];
                double x = dry;

                if (! crossfading)
                {
                    if (highPassOn)
                        x = eq.filters[side].processSample (x);
                }
                else
                {
                    const double fresh = highPassOn ? eq.filters[side].processSample (x) : x;
                    const double old = useOld ? eq.previousHpf[side].processSample (x) : x;
                    x = (1.0 - fade) * old + fade * fresh;
                }

                for (int band = 1; band < 4; ++band)
                    x = eq.filters[band * 2 + side].processSample (x);

                channels[side][i] = (float) ((1.0 - w) * dry + w * x);
            }

            if (eq.hpfCrossfade < 1.0f)
                eq.hpfCrossfade = std::min (1.0f, eq.hpfCrossfade + eq.hpfCrossfadeStep);
        }

        const double setting = std::abs (eq.lowGainDb.current) + std::abs (eq.midGainDb.current)
                             + std::abs (eq.highGainDb.current) + (highPassOn ? 0.3 : 0.0);
        const double target = setting > 0.5 ? 1.0 : 0.0;
        eq.colourAmount.setTarget (target);

        if (! (std::abs (eq.colourAmount.current - target) > 1e-8 || eq.colourAmount.current >= 1e-6))
        {
            for (int side = 0; side < numChannels; ++side)
                for (int i = 0; i < n; ++i)
                    channels[side][i] = (float) eq.dc[side].processSample (channels[side][i]);

            return;
        }

        const double depth = std::clamp ((setting - 0.5) / 24.0, 0.0, 1.0);
        const double drive = 1.0 + 0.12 * depth;
        const double curveAtOne = std::tanh (std::min (2.5, drive));
        const double norm = curveAtOne > 1e-12 ? 1.0 / curveAtOne : 1.0;
        const double bias[2] { depth * eq.colourBias, -0.85 * depth * eq.colourBias };

        for (int i = 0; i < n; ++i)
        {
            const double a = eq.colourAmount.getNextValue();

            for (int side = 0; side < numChannels; ++side)
            {
                const double x = channels[side][i];
                const double y = FastMath::tanh ((x + bias[side]) * drive) * norm * a + x * (1.0 - a);
                channels[side][i] = (float) eq.dc[side].processSample (y);
            }
        }
    }

    /** A bus's settings over time: each row takes over at its block (of 256). */
    struct SettingsChange
    {
        int atBlock;
        Settings settings;
    };

    const std::vector<SettingsChange>& settingsChanges()
    {
        static const std::vector<SettingsChange> changes {
            { 0, makeSettings (30.0, 120.0, 3.0, 1500.0, -2.0, 9000.0, 4.0, false) },   // gains glide in
            { 12, makeSettings (30.0, 120.0, -6.0, 1500.0, -2.0, 9000.0, 4.0, false) }, // a gain moves mid-glide
            { 30, makeSettings (80.0, 300.0, -6.0, 700.0, 5.0, 6000.0, 0.0, false) },   // high-pass step, frequencies glide
            { 60, makeSettings (80.0, 300.0, 0.0, 700.0, 0.0, 6000.0, 0.0, true) },     // bypassed, gains back to 0 dB
            { 150, makeSettings (0.0, 300.0, 0.0, 700.0, 0.0, 6000.0, 0.0, true) },     // at rest, high-pass off
            { 200, makeSettings (120.0, 60.0, 12.0, 4000.0, -12.0, 12000.0, 8.0, false) } // hard settings, settling from 330
        };
        return changes;
    }

    /** Runs the settings changes through `process` at `blockLength` on a stereo
        (or mono) test signal, `totalBlocks` 256-sample blocks long; returns
        the output's channels one after the other. */
    template <typename Process>
    std::vector<float> renderChanges (ConsoleEq& eq, int blockLength, int numChannels, int totalBlocks, Process&& process)
    {
        const int total = totalBlocks * 256;
        std::vector<float> out ((size_t) (total * numChannels));
        juce::AudioBuffer<float> buffer (numChannels, blockLength);
        size_t change = 0;
        Settings settings;

        for (int start = 0; start < total; start += blockLength)
        {
            const int n = std::min (blockLength, total - start);

            while (change < settingsChanges().size() && settingsChanges()[change].atBlock * 256 <= start)
                settings = settingsChanges()[change++].settings;

            for (int i = 0; i < n; ++i)
            {
                const double t = (start + i) / 48000.0;
                buffer.setSample (0, i, (float) (0.7 * std::sin (2.0 * pi * 110.0 * t) + 0.2 * std::sin (2.0 * pi * 5100.0 * t)));

                if (numChannels > 1)
                    buffer.setSample (1, i, (float) (0.8 * std::sin (2.0 * pi * 1900.0 * t + 1.0)));
            }

            process (eq, buffer, n, settings);

            for (int ch = 0; ch < numChannels; ++ch)
                std::copy (buffer.getReadPointer (ch), buffer.getReadPointer (ch) + n, out.begin() + ch * total + start);
        }

        return out;
    }
}

// The block's shortcuts (bands designed once while their smoothers are at
// rest, the two sides side by side in lanes while settled, the colour's
// curve over whole chunks in SIMD lanes) must give what the plain
// per-sample arithmetic gives, bit for bit: through glides, a high-pass
// step, the bypass and the colour fading both ways, a long settled stretch,
// in stereo and mono, at block sizes across the chunk edges.
TEST (ConsoleEq, BlockShortcutsGiveThePlainPerSampleResultBitForBit)
{
    const juce::ScopedNoDenormals noDenormals;

    for (const int blockLength : { 1, 7, 64, 100, 256, 1024 })
    {
        for (const int numChannels : { 1, 2 })
        {
            ConsoleEq fast, plain;

            for (auto* eq : { &fast, &plain })
            {
                eq->prepare (48000.0, blockLength);
                eq->applyUnitCharacter (pinned);
            }

            const auto out = renderChanges (fast, blockLength, numChannels, 400,
                                            [] (ConsoleEq& eq, juce::AudioBuffer<float>& b, int n, const Settings& s)
                                            { eq.process (b, n, s); });
            const auto expected = renderChanges (plain, blockLength, numChannels, 400,
                                                 [] (ConsoleEq& eq, juce::AudioBuffer<float>& b, int n, const Settings& s)
                                                 { processPlainly (eq, b, n, s); });

            ASSERT_EQ (std::memcmp (out.data(), expected.data(), out.size() * sizeof (float)), 0)
                << "block size " << blockLength << ", channels " << numChannels;

            for (int side = 0; side < 2; ++side)
                ASSERT_EQ (std::memcmp (&fast.dc[side], &plain.dc[side], sizeof (DcBlocker)), 0) << blockLength;
        }
    }
}

// A one-pole bound for 0 dB never lands: it crawls on through ever smaller
// numbers for some fifteen seconds, the bands redesigned at every sample all
// the while. Landing within a billionth of the target ends a gain's glide
// half a second after the move and a frequency's within 0.7 s, and moves the
// output by no more than a float step against the crawl.
TEST (ConsoleEq, GlidesLandOnTheirTargetsWithinASecond)
{
    const juce::ScopedNoDenormals noDenormals;
    const int blocks = 400;

    for (const int numChannels : { 1, 2 })
    {
        ConsoleEq landing, crawling;

        for (auto* eq : { &landing, &crawling })
        {
            eq->prepare (48000.0, 256);
            eq->applyUnitCharacter (pinned);
        }

        const auto out = renderChanges (landing, 256, numChannels, blocks,
                                        [] (ConsoleEq& eq, juce::AudioBuffer<float>& b, int n, const Settings& s)
                                        { eq.process (b, n, s); });
        const auto crawled = renderChanges (crawling, 256, numChannels, blocks,
                                            [] (ConsoleEq& eq, juce::AudioBuffer<float>& b, int n, const Settings& s)
                                            { processPlainly (eq, b, n, s, false); });

        // A billionth of a band's gain or frequency only ever flips the last
        // bit of a rounding: of the block the EQ hands its colour stage (up
        // to 2 here, where a float step is 1.2e-7), seen through the colour
        // and the DC blockers.
        double worst = 0.0;

        for (size_t i = 0; i < out.size(); ++i)
            worst = std::max (worst, std::abs ((double) out[i] - (double) crawled[i]));

        std::cout << "landing on the targets moves the output by at most " << worst << std::endl;
        EXPECT_LE (worst, 1.2e-7);

        // The last move came at block 200; a second on every band value
        // stands on its target.
        for (const auto* band : { &landing.lowHz, &landing.lowGainDb, &landing.midHz,
                                  &landing.midGainDb, &landing.highHz, &landing.highGainDb })
            EXPECT_EQ (band->current, band->target);

        EXPECT_NE (crawling.midGainDb.current, crawling.midGainDb.target);
    }
}

//==============================================================================
namespace
{
    /** Every field of an EQ's state, as doubles. */
    std::vector<double> stateOf (const ConsoleEq& eq)
    {
        std::vector<double> v { (double) eq.bypassed, eq.sampleRate, eq.hpfHz, eq.previousHpfHz,
                                (double) eq.previousHpfActive, (double) eq.hpfCrossfade, (double) eq.hpfCrossfadeStep,
                                eq.lowFrequencyScale, eq.midFrequencyScale, eq.highFrequencyScale, eq.gainScale,
                                eq.colourBias, (double) eq.bandFrequenciesStartAtTargets };

        for (const auto* s : { &eq.wet, &eq.lowHz, &eq.lowGainDb, &eq.midHz, &eq.midGainDb, &eq.highHz,
                               &eq.highGainDb, &eq.colourAmount })
            v.insert (v.end(), { s->current, s->target, s->coefficient });

        for (const auto& f : eq.filters)
            v.insert (v.end(), { f.sampleRate, (double) f.type, f.a1, f.a2, f.a3, f.m0, f.m1, f.m2, f.ic1, f.ic2 });

        for (const auto& f : eq.previousHpf)
            v.insert (v.end(), { f.sampleRate, (double) f.type, f.a1, f.a2, f.a3, f.m0, f.m1, f.m2, f.ic1, f.ic2 });

        for (const auto& d : eq.dc)
            v.insert (v.end(), { d.x1, d.y1, d.R });

        for (const auto* d : { &eq.highPassDesign, &eq.previousHighPassDesign, &eq.lowShelfDesign,
                               &eq.midBellDesign, &eq.highShelfDesign })
            v.insert (v.end(), { d->frequencyHz, d->gainDb, d->prewarped });

        return v;
    }

    /** Equal bits, or not a number on both sides (which NaN an operation on
        two of them passes on is the processor's affair). */
    template <typename T>
    bool sameBits (T a, T b)
    {
        return std::memcmp (&a, &b, sizeof a) == 0 || (a != a && b != b);
    }

    /** Unit k of a group: its own tolerances, signal and settings over time. */
    struct GroupUnit
    {
        int channels;
        BusCharacter character;
        int firstChange;     // block of 256 at which its settings schedule starts
        double gainFactor;
        int signal;          // 0 tones, 1 loud, 2 silence, 3 noise, then non-finite samples
    };

    const GroupUnit groupUnits[] {
        { 2, pinned, 0, 1.0, 0 },
        { 2, { 0.97, 1.04, 0.99, 0.95, 0.6, -0.0012, 0.0007, 0.9, -0.0004 }, 5, -1.3, 1 },
        { 2, neutral, 11, 0.0, 2 },          // flat all along: the colour stays out
        { 2, { 1.01, 0.98, 1.03, 1.02, 0.8, 0.0004, 0.0, 1.0, 0.0 }, 2, 0.6, 3 },
        { 1, pinned, 7, 1.1, 0 },            // mono: runs alone
        { 2, pinned, 19, 2.0, 1 },
        { 2, neutral, 3, -0.8, 4 },          // a NaN late in the run
        { 2, pinned, 13, 1.5, 5 },           // an infinity late in the run
    };

    Settings scheduledSettings (const GroupUnit& unit, int block)
    {
        Settings s = flat;
        s.bypassed = true;

        for (const auto& change : settingsChanges())
            if (change.atBlock + unit.firstChange <= block)
                s = change.settings;

        s.lowGainDb *= unit.gainFactor;
        s.midGainDb *= unit.gainFactor;
        s.highGainDb *= unit.gainFactor;
        return s;
    }

    float groupSample (const GroupUnit& unit, int side, int i, juce::Random& random)
    {
        const double t = i / 48000.0;
        const double tone = 0.6 * std::sin (2.0 * pi * (90.0 + 700.0 * side) * t) + 0.2 * std::sin (2.0 * pi * 6100.0 * t);

        switch (unit.signal)
        {
            case 1: return (float) (6.0 * tone);
            case 2: return 0.0f;
            case 3: return random.nextFloat() - 0.5f;
            case 4: return i == 50000 + side ? std::numeric_limits<float>::quiet_NaN() : (float) tone;
            case 5: return i == 52000 ? std::numeric_limits<float>::infinity() : (float) tone;
            default: return (float) tone;
        }
    }
}

// Up to eight EQs side by side must leave every EQ, and every sample of its
// buffer, exactly as its own block would: through glides, high-pass steps,
// the bypass and the colour fading, settled stretches, silence, loud and
// non-finite input, a mono EQ among stereo ones, at block sizes across the
// sub-block edges, with the lanes eight wide, four wide and on the baseline.
TEST (ConsoleEq, GroupLeavesEachEqAsItsOwnBlockWouldBitForBit)
{
    const juce::ScopedNoDenormals noDenormals;
    constexpr int totalBlocks = 240;   // of 256 samples
    constexpr int total = totalBlocks * 256;
    struct LanesRestorer { ~LanesRestorer() { FastMathBlock::allowWideLanesForTesting (true); } } restorer;

    for (const int width : { 1, 4, 8 })
    {
        FastMathBlock::limitLaneWidthForTesting (width);

        for (const int blockLength : { 1, 7, 64, 129, 256, 1000 })
        {
            for (int count = 1; count <= ConsoleEq::maxGroup; ++count)
            {
                std::vector<ConsoleEq> grouped ((size_t) count), alone ((size_t) count);
                std::vector<juce::AudioBuffer<float>> groupBuffers, aloneBuffers;
                std::vector<juce::Random> randoms;

                for (int k = 0; k < count; ++k)
                {
                    const auto& unit = groupUnits[k];

                    for (auto* eq : { &grouped[(size_t) k], &alone[(size_t) k] })
                    {
                        eq->prepare (48000.0, blockLength);
                        eq->applyUnitCharacter (unit.character);
                    }

                    groupBuffers.emplace_back (unit.channels, blockLength);
                    aloneBuffers.emplace_back (unit.channels, blockLength);
                    randoms.emplace_back (k + 1);
                }

                for (int start = 0; start < total; start += blockLength)
                {
                    const int n = std::min (blockLength, total - start);
                    ConsoleEq* eqs[ConsoleEq::maxGroup];
                    juce::AudioBuffer<float>* buffers[ConsoleEq::maxGroup];
                    Settings settings[ConsoleEq::maxGroup];

                    for (int k = 0; k < count; ++k)
                    {
                        const auto& unit = groupUnits[k];

                        for (int ch = 0; ch < unit.channels; ++ch)
                            for (int i = 0; i < n; ++i)
                            {
                                const float x = groupSample (unit, ch, start + i, randoms[(size_t) k]);
                                groupBuffers[(size_t) k].setSample (ch, i, x);
                                aloneBuffers[(size_t) k].setSample (ch, i, x);
                            }

                        eqs[k] = &grouped[(size_t) k];
                        buffers[k] = &groupBuffers[(size_t) k];
                        settings[k] = scheduledSettings (unit, start / 256);
                        alone[(size_t) k].process (aloneBuffers[(size_t) k], n, settings[k]);
                    }

                    ConsoleEq::processGroup (eqs, buffers, settings, count, n);

                    for (int k = 0; k < count; ++k)
                        for (int ch = 0; ch < groupUnits[k].channels; ++ch)
                            for (int i = 0; i < n; ++i)
                                ASSERT_TRUE (sameBits (groupBuffers[(size_t) k].getSample (ch, i),
                                                       aloneBuffers[(size_t) k].getSample (ch, i)))
                                    << "EQ " << k << " of " << count << ", channel " << ch << ", sample " << start + i
                                    << ", blocks of " << blockLength << ", lanes " << width << " wide" << ": "
                                    << groupBuffers[(size_t) k].getSample (ch, i) << " against "
                                    << aloneBuffers[(size_t) k].getSample (ch, i);

                    // Every state field, now and then and at the end.
                    if ((start + n) % 4096 >= n && start + n < total)
                        continue;

                    for (int k = 0; k < count; ++k)
                    {
                        const auto a = stateOf (grouped[(size_t) k]), b = stateOf (alone[(size_t) k]);

                        for (size_t f = 0; f < a.size(); ++f)
                            ASSERT_TRUE (sameBits (a[f], b[f]))
                                << "EQ " << k << " of " << count << ", state field " << f << " after sample "
                                << start + n << ", blocks of " << blockLength << ", lanes " << width << " wide";
                    }
                }
            }
        }
    }
}

// EQs whose bands glide are designed side by side, sample by sample: each
// must still end exactly as its own block would, whatever moves. Eight EQs
// get new targets for every band value at random blocks (frequencies past
// both ends of the design's range, gains from -30 to +30 dB, the high-pass
// and the bypass switched), so that some glide while others settle or fade
// their high-pass; one EQ's tolerances make its designs overflow, which
// keeps its last good coefficients.
TEST (ConsoleEq, GlidingEqsSideBySideKeepTheirOwnBitsWhateverMoves)
{
    const juce::ScopedNoDenormals noDenormals;
    constexpr int blockLength = 96;
    constexpr int blocks = 400;
    struct LanesRestorer { ~LanesRestorer() { FastMathBlock::allowWideLanesForTesting (true); } } restorer;

    for (const int width : { 1, 4, 8 })
    {
        FastMathBlock::limitLaneWidthForTesting (width);

        std::vector<ConsoleEq> grouped (ConsoleEq::maxGroup), alone (ConsoleEq::maxGroup);
        std::vector<juce::AudioBuffer<float>> groupBuffers, aloneBuffers;
        Settings settings[ConsoleEq::maxGroup];
        juce::Random random (17);

        for (int k = 0; k < ConsoleEq::maxGroup; ++k)
        {
            auto character = k % 2 == 0 ? pinned : neutral;

            if (k == 5)
                character.t3 = 400.0;   // gains scaled past what exp can give

            for (auto* eq : { &grouped[(size_t) k], &alone[(size_t) k] })
            {
                eq->prepare (48000.0, blockLength);
                eq->applyUnitCharacter (character);
            }

            groupBuffers.emplace_back (2, blockLength);
            aloneBuffers.emplace_back (2, blockLength);
            settings[k] = makeSettings (k % 3 == 0 ? 30.0 : 0.0, 100.0, 0.0, 1000.0, 0.0, 8000.0, 0.0, false);
        }

        const auto frequency = [&random]
        {
            const double choices[] { 5.0, 40.0, 180.0, 900.0, 3500.0, 15000.0, 30000.0 };
            return choices[random.nextInt (7)] * (0.8 + 0.4 * random.nextDouble());
        };

        for (int block = 0; block < blocks; ++block)
        {
            ConsoleEq* eqs[ConsoleEq::maxGroup];
            juce::AudioBuffer<float>* buffers[ConsoleEq::maxGroup];

            for (int k = 0; k < ConsoleEq::maxGroup; ++k)
            {
                auto& s = settings[k];

                if (random.nextInt (4) == 0)
                {
                    s.lowHz = frequency();
                    s.midHz = frequency();
                    s.highHz = frequency();
                    s.lowGainDb = random.nextDouble() * 60.0 - 30.0;
                    s.midGainDb = random.nextInt (3) == 0 ? 0.0 : random.nextDouble() * 60.0 - 30.0;
                    s.highGainDb = random.nextDouble() * 60.0 - 30.0;
                }

                if (random.nextInt (40) == 0)
                    s.hpfHz = ConsoleEq::highPassHzForChoice (random.nextInt (5));

                if (random.nextInt (60) == 0)
                    s.bypassed = ! s.bypassed;

                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < blockLength; ++i)
                    {
                        const double t = (block * blockLength + i) / 48000.0;
                        const auto x = (float) (0.5 * std::sin (2.0 * pi * (70.0 + 310.0 * k + 900.0 * ch) * t)
                                                + 0.05 * (random.nextDouble() - 0.5));
                        groupBuffers[(size_t) k].setSample (ch, i, x);
                        aloneBuffers[(size_t) k].setSample (ch, i, x);
                    }

                eqs[k] = &grouped[(size_t) k];
                buffers[k] = &groupBuffers[(size_t) k];
                alone[(size_t) k].process (aloneBuffers[(size_t) k], blockLength, s);
            }

            ConsoleEq::processGroup (eqs, buffers, settings, ConsoleEq::maxGroup, blockLength);

            for (int k = 0; k < ConsoleEq::maxGroup; ++k)
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < blockLength; ++i)
                        ASSERT_TRUE (sameBits (groupBuffers[(size_t) k].getSample (ch, i),
                                               aloneBuffers[(size_t) k].getSample (ch, i)))
                            << "EQ " << k << ", channel " << ch << ", sample " << block * blockLength + i
                            << ", lanes " << width << " wide";

                const auto a = stateOf (grouped[(size_t) k]), b = stateOf (alone[(size_t) k]);

                for (size_t f = 0; f < a.size(); ++f)
                    ASSERT_TRUE (sameBits (a[f], b[f]))
                        << "EQ " << k << ", state field " << f << " after block " << block << ", lanes " << width << " wide";
            }
        }
    }
}
