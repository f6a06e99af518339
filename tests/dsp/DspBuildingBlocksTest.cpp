/*
 * Tests the DSP building blocks: a DC blocker, a one-pole smoother and its coefficient, a linear
 * ramp, a state-variable filter, an antiderivative-antialiased asymmetric tanh saturator in
 * single-sample, block and multi-lane row forms, and a Xoshiro256 generator. Frequency responses
 * are measured by driving a copy of each per-sample processor with a sine and least-squares
 * fitting the settled output, then compared with closed-form prototype gains. Saturator outputs
 * are compared with a Simpson-rule mean of the curve between successive samples. The block and row
 * forms must match the single-sample call bit for bit on each lane width set through the
 * FastMathBlock testing hooks. Many tests also pin how each record treats non-finite, zero or
 * out-of-range input.
 */
#include "dsp/DspBuildingBlocks.h"
#include "dsp/FastMathBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <cstdint>
#include <limits>
#include <vector>

namespace
{
    constexpr double pi = 3.14159265358979323846;
    // Every rate-dependent test loops over these three rates, so coefficients derived from the
    // rate are checked at more than one value.
    const double sampleRates[] { 44100.0, 48000.0, 96000.0 };

    /** Steady-state gain at `frequencyHz` of a per-sample processor, measured
        by running a sine through it and fitting sine and cosine to the settled
        output. */
    template <typename Process>
    double measuredGainDb (Process process, double sampleRate, double frequencyHz, double settleSeconds = 0.3)
    {
        // Radians per sample; for example 1000 Hz at 48000 Hz gives w of about 0.1309.
        const double w = 2.0 * pi * frequencyHz / sampleRate;
        // Samples run and discarded so the transient from the processor's starting state does not
        // bias the fit; the default 0.3 s is 14400 samples at 48000 Hz.
        const int settle = (int) (settleSeconds * sampleRate);
        // Half a second is fitted, 24000 samples at 48000 Hz.
        const int measure = (int) (0.5 * sampleRate);

        // The output is ignored here; these calls only advance the processor's state.
        for (int n = 0; n < settle; ++n)
            process (std::sin (w * n));

        // Accumulators for the 2x2 normal equations of the fit.
        double sinSum = 0.0, cosSum = 0.0, sinSq = 0.0, cosSq = 0.0, cross = 0.0;

        // n continues from settle, so the sine's phase runs on without a jump from the settling
        // stretch.
        for (int n = settle; n < settle + measure; ++n)
        {
            const double s = std::sin (w * n), c = std::cos (w * n);
            // The processor is stateful, so it must be called exactly once per n and in order.
            const double y = process (s);
            sinSum += y * s; cosSum += y * c;
            sinSq += s * s; cosSq += c * c; cross += s * c;
        }

        // Least-squares fit y = a sin + b cos.
        const double det = sinSq * cosSq - cross * cross;
        // Cramer's rule on the normal equations; det is nonzero only when sine and cosine are not
        // collinear over the window, which needs a frequency above zero.
        const double a = (sinSum * cosSq - cosSum * cross) / det;
        const double b = (cosSum * sinSq - sinSum * cross) / det;
        // The amplitude sqrt (a^2 + b^2) is the gain whatever the phase shift; an amplitude of 0.5
        // gives about -6.02 dB.
        return 20.0 * std::log10 (std::sqrt (a * a + b * b));
    }

    // The filter is taken by value, so the lambda runs a copy and a caller can probe one designed
    // filter at many frequencies, each run starting from that filter's unchanged state.
    double measuredGainDb (SvfFilter filter, double frequencyHz)
    {
        // The rate comes from the filter itself, so it must match the rate used when it was
        // designed.
        return measuredGainDb ([&filter] (double x) { return filter.processSample (x); },
                               filter.sampleRate, frequencyHz);
    }

    /** The analogue prototype of each response, taken to the digital domain by
        the bilinear transform prewarped at the design frequency f0:
        s = j tan (pi f / rate) / tan (pi f0 / rate). A = 10^(gainDb / 40). */
    double analyticGainDb (SvfType type, double sampleRate, double f0, double q, double gainDb, double f)
    {
        using C = std::complex<double>;
        // At f = f0 this gives s = j; for the low-pass then |h| = |1 / (j / q)| = q, the corner
        // gain that CharacteristicGains checks.
        const C s (0.0, std::tan (pi * f / sampleRate) / std::tan (pi * f0 / sampleRate));
        // A is the square root of the linear gain: 6 dB gives A of about 1.4125, and A^2 of about
        // 1.995 is the full 6 dB.
        const double A = std::pow (10.0, gainDb / 40.0);
        const double rootA = std::sqrt (A);
        C h;

        switch (type)
        {
            case SvfType::LowPass:   h = 1.0 / (s * s + s / q + 1.0); break;
            case SvfType::HighPass:  h = s * s / (s * s + s / q + 1.0); break;
            case SvfType::BandPass:  h = s / (s * s + s / q + 1.0); break;
            // At s = j the bell reduces to (j A / q) / (j / (A q)) = A^2, so the centre gain is
            // exactly gainDb.
            case SvfType::Bell:      h = (s * s + s * A / q + 1.0) / (s * s + s / (A * q) + 1.0); break;
            // As s goes to 0 this tends to A^3 / A = A^2 (full gain) and as s grows it tends to 1,
            // so the low shelf boosts or cuts only below f0.
            case SvfType::LowShelf:  h = (s * s + s * A * rootA / q + A * A * A) / (s * s + s * rootA / q + A); break;
            // The mirror of the low shelf: 1 as s goes to 0 and A^3 / A = A^2 as s grows.
            case SvfType::HighShelf: h = (A * A * A * s * s + s * A * rootA / q + 1.0) / (A * s * s + s * rootA / q + 1.0); break;
        }

        return 20.0 * std::log10 (std::abs (h));
    }

    // sampleRate is set before design because design reads it; the noRate case below shows a rate
    // of zero leaves the coefficients untouched.
    SvfFilter designed (double sampleRate, SvfType type, double f0, double q, double gainDb)
    {
        SvfFilter filter;
        filter.sampleRate = sampleRate;
        filter.design (type, f0, q, gainDb);
        return filter;
    }

    // Compares only the six coefficients, exactly; type, rate and the integrator states ic1 and
    // ic2 are ignored.
    bool sameCoefficients (const SvfFilter& a, const SvfFilter& b)
    {
        return a.a1 == b.a1 && a.a2 == b.a2 && a.a3 == b.a3
            && a.m0 == b.m0 && a.m1 == b.m1 && a.m2 == b.m2;
    }
}

//==============================================================================
TEST (DspBuildingBlocks, ConstructedValues)
{
    const DcBlocker blocker;
    EXPECT_EQ (blocker.x1, 0.0);
    EXPECT_EQ (blocker.y1, 0.0);
    // This radius holds only until prepare replaces it with one derived from the rate.
    EXPECT_EQ (blocker.R, 0.9995);

    const OnePoleSmoother smoother;
    EXPECT_EQ (smoother.current, 0.0);
    EXPECT_EQ (smoother.target, 0.0);
    EXPECT_EQ (smoother.coefficient, 0.01);

    const LinearRamp ramp;
    EXPECT_EQ (ramp.current, 0.0);
    EXPECT_EQ (ramp.target, 0.0);
    EXPECT_EQ (ramp.step, 0.0);
    EXPECT_EQ (ramp.countdown, 0);
    EXPECT_EQ (ramp.steps, 512);

    // With m0 = 1 and every other coefficient and state zero, a default filter passes its input
    // straight through, which ConstructedFilterPassesInputUnchanged relies on.
    const SvfFilter filter;
    EXPECT_EQ (filter.sampleRate, 44100.0);
    // type is held as a raw int32_t, so the enum is cast for the comparison.
    EXPECT_EQ (filter.type, (int32_t) SvfType::Bell);
    EXPECT_EQ (filter.a1, 0.0);
    EXPECT_EQ (filter.a2, 0.0);
    EXPECT_EQ (filter.a3, 0.0);
    EXPECT_EQ (filter.m0, 1.0);
    EXPECT_EQ (filter.m1, 0.0);
    EXPECT_EQ (filter.m2, 0.0);
    EXPECT_EQ (filter.ic1, 0.0);
    EXPECT_EQ (filter.ic2, 0.0);

    // The enum values are pinned because design also accepts a raw int32_t, as
    // UnknownTypeIsStoredButLeavesCoefficients shows with 6 and -1.
    EXPECT_EQ ((int) SvfType::LowPass, 0);
    EXPECT_EQ ((int) SvfType::HighPass, 1);
    EXPECT_EQ ((int) SvfType::BandPass, 2);
    EXPECT_EQ ((int) SvfType::Bell, 3);
    EXPECT_EQ ((int) SvfType::LowShelf, 4);
    EXPECT_EQ ((int) SvfType::HighShelf, 5);
}

TEST (DspBuildingBlocks, ResetClearsStateLeftNonFiniteByTheInput)
{
    // A non-finite sample stays in the feedback of these records; preparing
    // or resetting them is the way back to clean audio.
    const double badInputs[] { std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity() };

    for (double bad : badInputs)
    {
        SCOPED_TRACE (bad);

        DcBlocker blocker;
        // The bad sample is left in x1 and y1; prepare clears both, as
        // PoleRadiusFollowsRateWithinLimits shows.
        blocker.prepare (48000.0);
        blocker.processSample (bad);
        blocker.prepare (48000.0);
        // With both states zero the first output of (1 - 1/z) / (1 - R/z) is the input itself, so
        // 0.5 comes out as 0.5 exactly.
        EXPECT_EQ (blocker.processSample (0.5), 0.5);

        auto filter = designed (48000.0, SvfType::LowPass, 1000.0, 0.707, 0.0);
        // Taken before the bad sample, while ic1 and ic2 are still zero; design does not touch
        // them.
        const auto clean = filter;
        filter.processSample (bad);
        // reset must zero the integrator states while keeping the coefficients, so the filter then
        // runs identically to a fresh copy of the clean design.
        filter.reset();
        auto reference = clean;

        for (int n = 0; n < 64; ++n)
        {
            const double x = std::sin (0.05 * n);
            // Exact equality: any residue of the bad sample left in the states would show here.
            ASSERT_EQ (filter.processSample (x), reference.processSample (x));
        }
    }
}

//==============================================================================
TEST (DcBlocker, PoleRadiusFollowsRateWithinLimits)
{
    struct Case { double sampleRate, expected; };

    // The pole sits near 20 Hz, R = 1 - 2 pi 20 / rate, kept between 0.9 and 0.9999: 500 Hz gives
    // about 0.749, raised to 0.9; 10 MHz gives about 0.9999874, lowered to 0.9999; a rate of zero
    // or NaN also ends at 0.9.
    const Case cases[] {
        { 44100.0, 1.0 - 2.0 * pi * 20.0 / 44100.0 },   // 0.997150...
        { 96000.0, 1.0 - 2.0 * pi * 20.0 / 96000.0 },
        { 500.0, 0.9 },
        { 10.0e6, 0.9999 },
        { 0.0, 0.9 },
        { std::numeric_limits<double>::quiet_NaN(), 0.9 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sampleRate);
        DcBlocker blocker;
        // Nonzero states show that prepare clears them as well as setting R.
        blocker.x1 = 0.3;
        blocker.y1 = -0.2;
        blocker.prepare (c.sampleRate);
        EXPECT_DOUBLE_EQ (blocker.R, c.expected);
        EXPECT_EQ (blocker.x1, 0.0);
        EXPECT_EQ (blocker.y1, 0.0);
    }

    DcBlocker blocker;
    blocker.prepare (44100.0);
    // Cross-checks the 44100 Hz entry against the rounded decimal in its comment.
    EXPECT_NEAR (blocker.R, 0.997150, 1e-6);
}

TEST (DcBlocker, RemovesDcAndPassesAudio)
{
    for (double sampleRate : sampleRates)
    {
        SCOPED_TRACE (sampleRate);
        DcBlocker blocker;

        // A constant offset decays away.
        blocker.prepare (sampleRate);
        // After the first output of 0.5 each further output is R times the last; at 44100 Hz
        // R^44100 is about e^-126, far below the 1e-6 bound.
        double y = 0.0;
        for (int n = 0; n < (int) sampleRate; ++n)
            y = blocker.processSample (0.5);
        EXPECT_LT (std::abs (y), 1e-6);
        // Prepared again so each frequency below starts from zero states.
        blocker.prepare (sampleRate);

        // Audio passes with the gain of (1 - 1/z) / (1 - R/z): 3 dB down at
        // about 20 Hz, flat within a few hundredths of a dB above 200 Hz.
        for (double f : { 20.0, 200.0, 1000.0, 10000.0 })
        {
            SCOPED_TRACE (f);
            const double w = 2.0 * pi * f / sampleRate;
            // zInv is e^(-jw), the unit-circle point at which the transfer function is evaluated.
            const std::complex<double> zInv = std::polar (1.0, -w);
            const double expectedDb = 20.0 * std::log10 (std::abs ((1.0 - zInv) / (1.0 - blocker.R * zInv)));

            // A fresh copy per frequency so no frequency inherits the state of the previous run;
            // it settles for a full second before measuring.
            DcBlocker running = blocker;
            const double measuredDb = measuredGainDb ([&running] (double x) { return running.processSample (x); },
                                                      sampleRate, f, 1.0);
            EXPECT_NEAR (measuredDb, expectedDb, 0.01);
            // Below 200 Hz the 3.2 dB tolerance covers the roughly 3 dB drop at 20 Hz.
            EXPECT_NEAR (measuredDb, 0.0, f >= 200.0 ? 0.05 : 3.2);
        }
    }
}

//==============================================================================
TEST (OnePoleSmoother, CoversOneTimeConstantInRateTimesSecondsSteps)
{
    for (double sampleRate : sampleRates)
    {
        SCOPED_TRACE (sampleRate);
        const double seconds = 0.01;

        OnePoleSmoother smoother;
        // onePoleCoefficient gives 1 - exp (-1 / (rate * seconds)), as MatchesExponentialForm
        // pins.
        smoother.coefficient = onePoleCoefficient (sampleRate, seconds);
        smoother.current = 0.0;
        smoother.setTarget (2.0);

        // Each step keeps (1 - c) of the remaining distance, so after rate * seconds steps the
        // remainder is exp (-1) of the start; here 441, 480 and 960 steps.
        const int steps = (int) std::lround (sampleRate * seconds);
        double value = 0.0;
        for (int n = 0; n < steps; ++n)
            value = smoother.getNextValue();

        // After one time constant the remaining distance is 1/e of the start.
        EXPECT_NEAR ((2.0 - value) / 2.0, std::exp (-1.0), 1e-9);

        // Twenty more time constants leave about e^-21, some 1.5e-9 of the 2.0 distance, inside
        // 1e-8.
        for (int n = 0; n < 20 * steps; ++n)
            value = smoother.getNextValue();
        EXPECT_NEAR (value, 2.0, 1e-8);
    }
}

TEST (OnePoleSmoother, SetTargetChangesOnlyTheTarget)
{
    OnePoleSmoother smoother;
    smoother.current = 0.25;
    smoother.coefficient = 0.5;
    smoother.setTarget (1.25);
    EXPECT_EQ (smoother.current, 0.25);
    EXPECT_EQ (smoother.coefficient, 0.5);
    EXPECT_EQ (smoother.target, 1.25);
    // The step moves current by coefficient times the remaining distance: 0.25 + 0.5 * (1.25 -
    // 0.25) = 0.75.
    EXPECT_EQ (smoother.getNextValue(), 0.75);
}

TEST (OnePoleSmoother, NonFiniteTargetDoesNotPoisonTheValue)
{
    OnePoleSmoother smoother;
    smoother.setTarget (1.0);
    // Both non-finite targets must be rejected, leaving the target at 1.0.
    smoother.setTarget (std::numeric_limits<double>::quiet_NaN());
    smoother.setTarget (std::numeric_limits<double>::infinity());

    double value = 0.0;
    // With the default coefficient of 0.01, 5000 steps leave 0.99^5000, about e^-50, of the
    // distance.
    for (int n = 0; n < 5000; ++n)
        value = smoother.getNextValue();

    EXPECT_NEAR (value, 1.0, 1e-9);
}

TEST (OnePoleCoefficient, MatchesExponentialForm)
{
    EXPECT_DOUBLE_EQ (onePoleCoefficient (48000.0, 0.005), 1.0 - std::exp (-1.0 / 240.0));
    // Zero seconds gives exp (-infinity) = 0, a coefficient of 1, so the value reaches the target
    // in one step.
    EXPECT_DOUBLE_EQ (onePoleCoefficient (44100.0, 0.0), 1.0);
}

//==============================================================================
TEST (LinearRamp, StepCountFromRateAndTime)
{
    struct Case { double sampleRate, milliseconds; int32_t steps; };

    // steps is floor (rate * ms / 1000), at least 1 and capped at the int32_t maximum: 44100 * 5 /
    // 1000 = 220.5 gives 220, and 1e12 * 1e12 / 1000 = 1e21 saturates.
    const Case cases[] {
        { 44100.0, 5.0, 220 },     // 220.5 truncated
        { 48000.0, 5.0, 240 },
        { 96000.0, 10.0, 960 },
        { 44100.0, 20.0, 882 },
        { 48000.0, 0.0, 1 },
        { 48000.0, 0.01, 1 },      // under one sample
        { 48000.0, -5.0, 1 },
        { 48000.0, std::numeric_limits<double>::quiet_NaN(), 1 },
        { 1.0e12, 1.0e12, std::numeric_limits<int32_t>::max() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.sampleRate << " Hz, " << c.milliseconds << " ms");
        LinearRamp ramp;
        ramp.setRampTime (c.sampleRate, c.milliseconds);
        EXPECT_EQ (ramp.steps, c.steps);
    }
}

TEST (LinearRamp, ReachesTargetExactlyAfterStepsSamples)
{
    // The console's switch and fader times.
    const double rampTimesMs[] { 5.0, 10.0, 20.0, 30.0, 50.0 };

    for (double sampleRate : sampleRates)
    for (double milliseconds : rampTimesMs)
    {
        SCOPED_TRACE (testing::Message() << sampleRate << " Hz, " << milliseconds << " ms");
        LinearRamp ramp;
        ramp.setRampTime (sampleRate, milliseconds);
        const int steps = ramp.steps;
        // For these rates and times the product is at least 220, so the lower limit of one step
        // never applies.
        EXPECT_EQ (steps, (int) std::floor (sampleRate * milliseconds / 1000.0));

        ramp.current = 0.1;
        ramp.target = 0.1;
        // current and target start equal at 0.1, so 0.7 is a real change and a ramp of steps
        // samples begins.
        ramp.setTarget (0.7);

        double value = 0.0;
        double previous = 0.1;
        // The first steps - 1 values must rise strictly and stay below 0.7; only the last step
        // lands on the target.
        for (int n = 0; n < steps - 1; ++n)
        {
            value = ramp.getNextValue();
            EXPECT_GT (value, previous);
            previous = value;
        }

        EXPECT_LT (value, 0.7);
        // The final step must give exactly 0.7 rather than 0.1 plus the accumulated increments,
        // which could miss by a rounding residue.
        EXPECT_EQ (ramp.getNextValue(), 0.7);   // exactly, no rounding residue
        // Once the countdown is spent the value holds at the target.
        EXPECT_EQ (ramp.getNextValue(), 0.7);
        EXPECT_EQ (ramp.countdown, 0);
    }
}

TEST (LinearRamp, ZeroTimeJumpsOnTheNextSample)
{
    LinearRamp ramp;
    // Zero milliseconds is raised to one step, so current stays put until the next sample takes it
    // to the target.
    ramp.setRampTime (48000.0, 0.0);
    ramp.setTarget (0.3);
    EXPECT_EQ (ramp.current, 0.0);
    EXPECT_EQ (ramp.getNextValue(), 0.3);
}

TEST (LinearRamp, TargetWithinToleranceDoesNotRestart)
{
    LinearRamp ramp;
    // Ten steps, of which four are taken below, leaving a countdown of 6.
    ramp.steps = 10;
    ramp.setTarget (1.0);

    for (int n = 0; n < 4; ++n)
        ramp.getNextValue();

    const double stepBefore = ramp.step;
    // A difference of 5e-11 is within the tolerance, so the ramp neither restarts nor changes its
    // step, and the stored target stays at 1.0.
    ramp.setTarget (1.0 + 5e-11);
    EXPECT_EQ (ramp.countdown, 6);
    EXPECT_EQ (ramp.step, stepBefore);
    EXPECT_EQ (ramp.target, 1.0);

    // A real change restarts from where the ramp stands.
    const double from = ramp.current;
    ramp.setTarget (0.0);
    // A restart resets the countdown to the full steps and takes the new step from the current
    // value: (0 - from) / 10.
    EXPECT_EQ (ramp.countdown, 10);
    EXPECT_DOUBLE_EQ (ramp.step, -from / 10.0);
}

TEST (LinearRamp, NewRampTimeKeepsRunningRamp)
{
    LinearRamp ramp;
    ramp.steps = 100;
    ramp.setTarget (1.0);
    ramp.getNextValue();

    // floor (48000 * 1 / 1000) = 48 steps apply only to later ramps; the running one keeps its 99
    // remaining samples and its step of 1 / 100.
    ramp.setRampTime (48000.0, 1.0);
    EXPECT_EQ (ramp.steps, 48);
    EXPECT_EQ (ramp.countdown, 99);
    EXPECT_DOUBLE_EQ (ramp.step, 0.01);

    for (int n = 0; n < 99; ++n)
        ramp.getNextValue();
    // The running ramp finishes on the target after its remaining 99 samples, unaffected by the
    // new step count.
    EXPECT_EQ (ramp.current, 1.0);
}

TEST (LinearRamp, NonFiniteTargetIsIgnored)
{
    LinearRamp ramp;
    ramp.steps = 4;
    // Neither NaN nor negative infinity may reach the target or start a countdown.
    ramp.setTarget (std::numeric_limits<double>::quiet_NaN());
    ramp.setTarget (-std::numeric_limits<double>::infinity());
    EXPECT_EQ (ramp.target, 0.0);
    EXPECT_EQ (ramp.countdown, 0);

    // A finite target after the ignored ones ramps normally, arriving in the four steps set above.
    ramp.setTarget (0.5);
    for (int n = 0; n < 4; ++n)
        ramp.getNextValue();
    EXPECT_EQ (ramp.current, 0.5);
}

//==============================================================================
TEST (SvfFilter, ConstructedFilterPassesInputUnchanged)
{
    // Default coefficients and zero states; no design call is made.
    SvfFilter filter;
    const double inputs[] { 0.0, 1.0, -0.5, 0.25, 0.9, -1.0, 1e-5 };

    for (double x : inputs)
        EXPECT_EQ (filter.processSample (x), x);
}

TEST (SvfFilter, ResponsesMatchBilinearPrototypes)
{
    struct Case { SvfType type; double f0, q, gainDb; };

    // Each of the six types at a low and a high Q, with both boosts and cuts for the gain types.
    const Case cases[] {
        { SvfType::LowPass,   1000.0, 0.707, 0.0 },
        { SvfType::LowPass,   5000.0, 4.0,   0.0 },
        { SvfType::HighPass,  200.0,  0.707, 0.0 },
        { SvfType::HighPass,  2000.0, 2.5,   0.0 },
        { SvfType::BandPass,  1000.0, 1.0,   0.0 },
        { SvfType::BandPass,  3000.0, 6.0,   0.0 },
        { SvfType::Bell,      1000.0, 1.0,   6.0 },
        { SvfType::Bell,      4000.0, 3.0,  -9.0 },
        { SvfType::LowShelf,  150.0,  0.707, 6.0 },
        { SvfType::LowShelf,  400.0,  0.707, -4.0 },
        { SvfType::HighShelf, 8000.0, 0.707, 5.0 },
        { SvfType::HighShelf, 3000.0, 0.9,  -6.0 },
    };

    // Probes span the band; 15000 Hz stays below the lowest Nyquist frequency in use, 22050 Hz.
    const double probes[] { 50.0, 150.0, 400.0, 1000.0, 3000.0, 8000.0, 15000.0 };

    for (double sampleRate : sampleRates)
    {
        for (const auto& c : cases)
        {
            // const because measuredGainDb copies it, so every probe starts from the same zero
            // states.
            const auto filter = designed (sampleRate, c.type, c.f0, c.q, c.gainDb);

            for (double f : probes)
            {
                SCOPED_TRACE (testing::Message() << "rate " << sampleRate << ", type " << (int) c.type
                                                 << ", f0 " << c.f0 << ", q " << c.q << ", "
                                                 << c.gainDb << " dB, probe " << f << " Hz");
                // Measured and analytic gains must agree within 0.02 dB at every rate, type and
                // probe.
                EXPECT_NEAR (measuredGainDb (filter, f),
                             analyticGainDb (c.type, sampleRate, c.f0, c.q, c.gainDb, f), 0.02);
            }
        }
    }
}

TEST (SvfFilter, CharacteristicGains)
{
    for (double sampleRate : sampleRates)
    {
        SCOPED_TRACE (sampleRate);

        // Low-pass at its corner: gain Q; band-pass at its centre: gain Q.
        EXPECT_NEAR (measuredGainDb (designed (sampleRate, SvfType::LowPass, 1000.0, 2.0, 0.0), 1000.0),
                     20.0 * std::log10 (2.0), 0.01);
        EXPECT_NEAR (measuredGainDb (designed (sampleRate, SvfType::BandPass, 2000.0, 3.0, 0.0), 2000.0),
                     20.0 * std::log10 (3.0), 0.01);

        // A bell reaches its gain at its centre.
        EXPECT_NEAR (measuredGainDb (designed (sampleRate, SvfType::Bell, 2500.0, 1.5, 7.5), 2500.0), 7.5, 0.01);

        // Shelves: full gain far on their own side, none on the other.
        const auto low = designed (sampleRate, SvfType::LowShelf, 500.0, 0.707, 6.0);
        // 20 Hz is far below the 500 Hz shelf, so nearly the full 6 dB applies.
        EXPECT_NEAR (measuredGainDb (low, 20.0), 6.0, 0.05);
        EXPECT_NEAR (measuredGainDb (low, 15000.0), 0.0, 0.05);

        const auto high = designed (sampleRate, SvfType::HighShelf, 2000.0, 0.707, -6.0);
        EXPECT_NEAR (measuredGainDb (high, 30.0), 0.0, 0.05);
        // 0.45 of the rate is near Nyquist, where the prewarped high shelf approaches its full -6
        // dB; the wider 0.1 dB tolerance covers the remaining distance.
        EXPECT_NEAR (measuredGainDb (high, 0.45 * sampleRate), -6.0, 0.1);
    }
}

TEST (SvfFilter, DesignLimitsFrequencyAndQ)
{
    for (double sampleRate : sampleRates)
    {
        SCOPED_TRACE (sampleRate);
        // The frequency is limited to at most 0.49 of the rate, so 60000 Hz designs the same as
        // 0.49 * rate, for example 21609 Hz at 44100 Hz.
        EXPECT_TRUE (sameCoefficients (designed (sampleRate, SvfType::LowPass, 60000.0, 0.7, 0.0),
                                       designed (sampleRate, SvfType::LowPass, 0.49 * sampleRate, 0.7, 0.0)));
        // The lower frequency limit is 10 Hz, so 2 Hz designs the same as 10 Hz.
        EXPECT_TRUE (sameCoefficients (designed (sampleRate, SvfType::HighPass, 2.0, 0.7, 0.0),
                                       designed (sampleRate, SvfType::HighPass, 10.0, 0.7, 0.0)));
        // Q is limited to between 0.1 and 18; 50 and 0.01 collapse onto those ends.
        EXPECT_TRUE (sameCoefficients (designed (sampleRate, SvfType::Bell, 1000.0, 50.0, 3.0),
                                       designed (sampleRate, SvfType::Bell, 1000.0, 18.0, 3.0)));
        EXPECT_TRUE (sameCoefficients (designed (sampleRate, SvfType::Bell, 1000.0, 0.01, 3.0),
                                       designed (sampleRate, SvfType::Bell, 1000.0, 0.1, 3.0)));
        // A Q of 10 lies inside the range, so it must give coefficients different from 18, showing
        // the limit does not fire early.
        EXPECT_FALSE (sameCoefficients (designed (sampleRate, SvfType::Bell, 1000.0, 10.0, 3.0),
                                        designed (sampleRate, SvfType::Bell, 1000.0, 18.0, 3.0)));
    }
}

TEST (SvfFilter, DesignKeepsRateAndStates)
{
    SvfFilter filter;
    filter.sampleRate = 96000.0;
    filter.ic1 = 0.125;
    filter.ic2 = -0.5;
    // design updates type and coefficients only; the rate and integrator states carry over, so the
    // response can change without clearing the filter.
    filter.design (SvfType::LowShelf, 300.0, 0.707, 3.0);
    EXPECT_EQ (filter.sampleRate, 96000.0);
    EXPECT_EQ (filter.type, (int32_t) SvfType::LowShelf);
    EXPECT_EQ (filter.ic1, 0.125);
    EXPECT_EQ (filter.ic2, -0.5);
}

TEST (SvfFilter, UnknownTypeIsStoredButLeavesCoefficients)
{
    for (int32_t badType : { 6, -1 })
    {
        SCOPED_TRACE (badType);
        auto filter = designed (48000.0, SvfType::LowPass, 1000.0, 0.707, 0.0);
        const auto before = filter;
        // A type outside 0 to 5 is still stored, while the previous coefficients stay in force.
        filter.design (badType, 5000.0, 2.0, 6.0);
        EXPECT_EQ (filter.type, badType);
        EXPECT_TRUE (sameCoefficients (filter, before));
    }
}

TEST (SvfFilter, NonFiniteDesignKeepsLastGoodCoefficients)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    struct Case { double frequencyHz, q, gainDb; };
    // A NaN in any parameter, or an infinite gain, must be rejected as a whole.
    const Case cases[] { { nan, 0.7, 3.0 }, { 1000.0, nan, 3.0 }, { 1000.0, 0.7, nan },
                         { 1000.0, 0.7, inf }, { 1000.0, 0.7, -inf } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.frequencyHz << " Hz, q " << c.q << ", " << c.gainDb << " dB");
        auto filter = designed (48000.0, SvfType::Bell, 1000.0, 0.707, 3.0);
        const auto before = filter;
        filter.design (SvfType::Bell, c.frequencyHz, c.q, c.gainDb);
        // The earlier good design stays in force, and the loop below shows the output stays
        // finite.
        EXPECT_TRUE (sameCoefficients (filter, before));

        for (int n = 0; n < 100; ++n)
            EXPECT_TRUE (std::isfinite (filter.processSample (std::sin (0.1 * n))));
    }

    // An infinite frequency is simply limited to the top of the range.
    EXPECT_TRUE (sameCoefficients (designed (48000.0, SvfType::LowPass, inf, 0.7, 0.0),
                                   designed (48000.0, SvfType::LowPass, 0.49 * 48000.0, 0.7, 0.0)));

    // A filter without a usable rate keeps its pass-through coefficients.
    SvfFilter noRate;
    // With a rate of zero, design leaves the default pass-through coefficients in place.
    noRate.sampleRate = 0.0;
    noRate.design (SvfType::LowPass, 1000.0, 0.7, 0.0);
    EXPECT_TRUE (sameCoefficients (noRate, SvfFilter()));
}

//==============================================================================
namespace
{
    // The drive is picked by the sign of x; tanh (d x) / d has slope 1 at zero on both sides, so
    // the two halves join at 0 with value 0. Both drives must be nonzero here.
    double saturator (double x, double drivePos, double driveNeg)
    {
        const double d = x >= 0.0 ? drivePos : driveNeg;
        return std::tanh (d * x) / d;
    }

    /** Integral of the saturator over [a, b] by composite Simpson integration. */
    double integralOfSaturator (double a, double b, double drivePos, double driveNeg)
    {
        // Simpson's rule needs an even number of intervals; 20000 is far finer than the 1e-10
        // tolerances the callers use need.
        const int intervals = 20000;
        const double h = (b - a) / intervals;
        double sum = saturator (a, drivePos, driveNeg) + saturator (b, drivePos, driveNeg);

        for (int i = 1; i < intervals; ++i)
            sum += (i % 2 == 1 ? 4.0 : 2.0) * saturator (a + i * h, drivePos, driveNeg);

        return sum * h / 3.0;
    }

    /** Mean of the saturator over [a, b]; the two curves meet at 0 with a
        kink in their higher derivatives, so each side is integrated alone. */
    double meanOfSaturator (double a, double b, double drivePos, double driveNeg)
    {
        // When a and b lie on opposite sides of zero the integral is split at 0, so each piece
        // integrates one smooth curve.
        if ((a < 0.0) != (b < 0.0))
            return (integralOfSaturator (a, 0.0, drivePos, driveNeg)
                    + integralOfSaturator (0.0, b, drivePos, driveNeg)) / (b - a);

        // Requires a different from b; every caller passes distinct endpoints.
        return integralOfSaturator (a, b, drivePos, driveNeg) / (b - a);
    }
}

// The function is ln cosh (a x) / a^2, whose derivative is the saturator half tanh (a x) / a; the
// difference of it between two samples divided by their distance is their mean over the curve.
TEST (NormalisedLogCoshAntiderivative, ClosedForm)
{
    struct Case { double x, a; };
    const Case cases[] { { 0.5, 1.0 }, { -0.7, 0.92 }, { 2.0, 1.08 }, { -3.0, 2.5 }, { 0.01, 0.3 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "x " << c.x << ", a " << c.a);
        EXPECT_NEAR (normalisedLogCoshAntiderivative (c.x, c.a),
                     std::log (std::cosh (c.a * c.x)) / (c.a * c.a), 1e-14);
    }

    // Exactly zero at x = 0, since cosh 0 = 1.
    EXPECT_EQ (normalisedLogCoshAntiderivative (0.0, 1.3), 0.0);

    // Far beyond where cosh overflows: |a x| - ln 2, over a^2.
    EXPECT_NEAR (normalisedLogCoshAntiderivative (1000.0, 1.2), (1200.0 - std::log (2.0)) / 1.44, 1e-9);
    EXPECT_NEAR (normalisedLogCoshAntiderivative (-1.0e6, 1.0), 1.0e6 - std::log (2.0), 1e-6);

    // A vanishing drive skips the division.
    EXPECT_DOUBLE_EQ (normalisedLogCoshAntiderivative (2.0, 1e-11), std::log (std::cosh (2e-11)));
}

// Each output after the first is the mean of the saturator between the previous and the current
// input, including when the two samples lie on opposite sides of zero.
TEST (AdaaAsymmetricTanh, EqualsMeanOfSaturatorBetweenSamples)
{
    struct Case { double from, to; };
    const Case cases[] {
        { 0.1, 0.9 },     // both positive
        { -0.2, -1.5 },   // both negative
        { -0.6, 0.8 },    // crossing upward
        { 1.2, -0.4 },    // crossing downward
        { 3.0, 2.5 },
        { 400.0, 500.0 },   // cosh (1.08 x) and cosh (0.92 x) would overflow here
        { -700.0, 800.0 },
        { 900.0, -650.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.from << " -> " << c.to);
        AdaaAsymmetricState state;
        state.drivePos = 0.92;
        state.driveNeg = 1.08;
        // As in every test here, the drives are set before reset.
        state.reset();

        // The first call only primes the state with the from value; the second output is the mean
        // over from to to.
        adaaAsymmetricTanh (state, c.from);
        const double y = adaaAsymmetricTanh (state, c.to);
        EXPECT_NEAR (y, meanOfSaturator (c.from, c.to, 0.92, 1.08), 1e-10);

        // The state keeps the last input and its antiderivative at both drives, so the next call
        // does not recompute them for the previous sample.
        EXPECT_EQ (state.prevX, c.to);
        EXPECT_DOUBLE_EQ (state.prevFPos, normalisedLogCoshAntiderivative (c.to, 0.92));
        EXPECT_DOUBLE_EQ (state.prevFNeg, normalisedLogCoshAntiderivative (c.to, 1.08));
    }
}

TEST (AdaaAsymmetricTanh, ConstantInputGivesTheCurveFromSecondSample)
{
    for (double x : { 0.8, -0.8, 2.0, -3.0, 0.0 })
    {
        SCOPED_TRACE (x);
        AdaaAsymmetricState state;
        state.drivePos = 0.8;
        state.driveNeg = 1.2;
        state.reset();

        // Priming call; from the second call equal consecutive inputs would make the divided
        // difference 0 / 0, so the curve value itself must come out.
        adaaAsymmetricTanh (state, x);

        for (int n = 0; n < 3; ++n)
            EXPECT_DOUBLE_EQ (adaaAsymmetricTanh (state, x), saturator (x, 0.8, 1.2));
    }
}

TEST (AdaaAsymmetricTanh, TinyStepUsesTheCurve)
{
    AdaaAsymmetricState state;
    state.drivePos = 0.92;
    state.driveNeg = 1.08;
    state.reset();

    adaaAsymmetricTanh (state, 0.5);
    // A step of 5e-8 is small enough that the curve at the new sample is used instead of the
    // divided difference, exactly.
    EXPECT_DOUBLE_EQ (adaaAsymmetricTanh (state, 0.5 + 5e-8), saturator (0.5 + 5e-8, 0.92, 1.08));
}

TEST (AdaaAsymmetricTanh, RecoversAfterANonFiniteInput)
{
    AdaaAsymmetricState state;
    state.drivePos = 0.92;
    state.driveNeg = 1.08;
    state.reset();

    adaaAsymmetricTanh (state, 0.3);
    // After a NaN the next sample must give the curve value, and the one after that the ordinary
    // mean over 0.4 to 0.5, showing the state was rebuilt from 0.4.
    adaaAsymmetricTanh (state, std::numeric_limits<double>::quiet_NaN());
    EXPECT_DOUBLE_EQ (adaaAsymmetricTanh (state, 0.4), saturator (0.4, 0.92, 1.08));
    EXPECT_NEAR (adaaAsymmetricTanh (state, 0.5), meanOfSaturator (0.4, 0.5, 0.92, 1.08), 1e-10);
}

TEST (AdaaAsymmetricTanh, ZeroDriveHoldsACleanValue)
{
    AdaaAsymmetricState state;
    state.drivePos = 0.0;
    state.driveNeg = 0.0;
    state.reset();

    adaaAsymmetricTanh (state, 0.25);
    // With zero drives the output equals the input, the limit of tanh (d x) / d as d goes to 0.
    EXPECT_EQ (adaaAsymmetricTanh (state, 0.25), 0.25);
}

TEST (AdaaAsymmetricTanh, BlockGivesTheBitsOfOneCallPerSample)
{
    // Inputs that take every path: steps, tiny steps, zero, both signs,
    // overload far beyond where cosh overflows, and values that are not
    // numbers; over stretches of several lengths and on every lane width.
    std::vector<double> input;

    // 300 samples of a sine of amplitude 2.5, with a 1e-8 nudge on every seventh sample to reach
    // the tiny-step path.
    for (int n = 0; n < 300; ++n)
        input.push_back (2.5 * std::sin (0.07 * n) + (n % 7 == 0 ? 1e-8 : 0.0));

    for (double x : { 0.0, 0.0, 5e-8, -5e-8, -0.0, 900.0, -750.0, 1e300, -1e300,
                      std::numeric_limits<double>::quiet_NaN(), 0.3,
                      std::numeric_limits<double>::infinity(), -0.2,
                      -std::numeric_limits<double>::infinity(), 4e-320, 0.7, 0.7, 0.7 })
        input.push_back (x);

    // Bitwise comparison, so NaN matches NaN and -0.0 is told apart from 0.0, which == would not
    // do.
    auto sameBits = [] (double a, double b) { return std::memcmp (&a, &b, sizeof a) == 0; };

    struct Drives { double pos, neg; };

    for (const int width : { 1, 4, 8 })
    {
        // Sets the lane width used by the block code in the runs below.
        FastMathBlock::limitLaneWidthForTesting (width);

        // Drive pairs include a zero drive and a vanishing one, which the closed form treats
        // specially.
        for (const auto drives : { Drives { 0.92, 1.08 }, Drives { 0.0, 2.0 }, Drives { 1e-11, 0.5 } })
        {
            // Stretch lengths include 1 and odd sizes, so the state carried between block calls
            // must join stretches exactly; with 318 inputs a length of 200 gives stretches of 200
            // and 118.
            for (int length : { 1, 7, 64, 65, 200, (int) input.size() })
            {
                SCOPED_TRACE (testing::Message() << "lanes " << width << " wide, drives " << drives.pos << "/"
                                                 << drives.neg << ", stretches of " << length);
                AdaaAsymmetricState one, block;
                one.drivePos = block.drivePos = drives.pos;
                one.driveNeg = block.driveNeg = drives.neg;
                one.reset();
                block.reset();

                auto output = input;

                // The last stretch is cut to what remains of the input.
                for (size_t start = 0; start < input.size(); start += (size_t) length)
                    adaaAsymmetricTanhBlock (block, output.data() + start,
                                             (int) std::min ((size_t) length, input.size() - start));

                for (size_t i = 0; i < input.size(); ++i)
                    ASSERT_TRUE (sameBits (output[i], adaaAsymmetricTanh (one, input[i]))) << "sample " << i;

                // The state after the blocks must also match bit for bit, so a later block
                // continues exactly.
                EXPECT_TRUE (sameBits (one.prevX, block.prevX));
                EXPECT_TRUE (sameBits (one.prevFPos, block.prevFPos));
                EXPECT_TRUE (sameBits (one.prevFNeg, block.prevFNeg));
            }
        }
    }

    // Last lane hook call of the test, leaving the lane setting for the tests that follow.
    FastMathBlock::allowWideLanesForTesting (true);
}

TEST (AdaaAsymmetricTanh, RowsGiveEachLaneTheBitsOfOneCallPerSample)
{
    // Lanes side by side, each with its own drives and its own input (every
    // path of the block test, shifted per lane), over row counts that cross
    // the inner stretches, on every lane width; lanes without a state keep
    // their samples.
    std::vector<double> pattern;

    for (int n = 0; n < 150; ++n)
        pattern.push_back (2.5 * std::sin (0.07 * n) + (n % 7 == 0 ? 1e-8 : 0.0));

    for (double x : { 0.0, 0.0, 5e-8, -5e-8, -0.0, 900.0, -750.0, 1e300,
                      std::numeric_limits<double>::quiet_NaN(), 0.3,
                      -std::numeric_limits<double>::infinity(), 4e-320, 0.7, 0.7, 0.7 })
        pattern.push_back (x);

    auto sameBits = [] (double a, double b) { return std::memcmp (&a, &b, sizeof a) == 0; };
    // Lane j uses drive pair j % 5, so neighbouring lanes differ in drives.
    const double drives[][2] { { 0.92, 1.08 }, { 0.0, 2.0 }, { 1e-11, 0.5 }, { 0.7, 1.4 }, { 1.3, 0.6 } };

    for (int width : { 8, 4, 1 })
    {
        FastMathBlock::limitLaneWidthForTesting (width);

        for (int lanes : { 1, 3, 16, 64 })
        {
            for (int rowCount : { 1, 5, 64, 300 })
            {
                SCOPED_TRACE (testing::Message() << "width " << width << ", " << lanes << " lanes, "
                                                 << rowCount << " rows");
                std::vector<AdaaAsymmetricState> one ((size_t) lanes), rowState ((size_t) lanes);
                // A null entry marks a lane with no saturator, whose samples must come through
                // unchanged.
                std::vector<AdaaAsymmetricState*> states ((size_t) lanes, nullptr);
                std::vector<double> rows ((size_t) (lanes * rowCount));

                for (int j = 0; j < lanes; ++j)
                {
                    for (auto* s : { &one[(size_t) j], &rowState[(size_t) j] })
                    {
                        s->drivePos = drives[j % 5][0];
                        s->driveNeg = drives[j % 5][1];
                        s->reset();
                    }

                    // Every fourth lane of a wide group has no saturator.
                    if (lanes == 1 || j % 4 != 2)
                        states[(size_t) j] = &rowState[(size_t) j];

                    for (int i = 0; i < rowCount; ++i)
                        rows[(size_t) (i * lanes + j)] = pattern[(size_t) (i + 11 * j) % pattern.size()];
                }

                // Copied before the call because adaaAsymmetricTanhRows works in place.
                const auto input = rows;
                adaaAsymmetricTanhRows (states.data(), rows.data(), lanes, rowCount);

                for (int j = 0; j < lanes; ++j)
                {
                    auto& reference = one[(size_t) j];

                    for (int i = 0; i < rowCount; ++i)
                    {
                        const auto e = (size_t) (i * lanes + j);
                        // Each reference state is advanced only for lanes that have a saturator,
                        // in row order.
                        const double expected = states[(size_t) j] != nullptr ? adaaAsymmetricTanh (reference, input[e])
                                                                              : input[e];
                        ASSERT_TRUE (sameBits (rows[e], expected)) << "lane " << j << ", row " << i;
                    }

                    EXPECT_TRUE (sameBits (reference.prevX, rowState[(size_t) j].prevX)) << "lane " << j;
                    EXPECT_TRUE (sameBits (reference.prevFPos, rowState[(size_t) j].prevFPos)) << "lane " << j;
                    EXPECT_TRUE (sameBits (reference.prevFNeg, rowState[(size_t) j].prevFNeg)) << "lane " << j;
                }
            }
        }
    }

    // Sets the lane width to 8 after the test, so the width-1 cap from the last loop pass does not
    // carry over.
    FastMathBlock::limitLaneWidthForTesting (8);
}

//==============================================================================
// Reference values computed from the published SplitMix64 and xoshiro256++
// algorithms by an independent implementation. The sequence from the state
// {1, 2, 3, 4} is the one commonly used to check xoshiro256++ ports, and the
// seed-0 words are SplitMix64's well-known first outputs.
TEST (Xoshiro256, SeedTakesFirstFourSplitMix64Outputs)
{
    Xoshiro256 rng;
    // seed fills s0 to s3 with the first four outputs of SplitMix64 started from the given value.
    rng.seed (1234567);
    EXPECT_EQ (rng.s0, 6457827717110365317ull);
    EXPECT_EQ (rng.s1, 3203168211198807973ull);
    EXPECT_EQ (rng.s2, 9817491932198370423ull);
    EXPECT_EQ (rng.s3, 4593380528125082431ull);

    rng.seed (0);
    EXPECT_EQ (rng.s0, 0xe220a8397b1dcdafull);
    EXPECT_EQ (rng.s1, 0x6e789e6aa1b965f4ull);
    EXPECT_EQ (rng.s2, 0x06c45d188009454full);
    EXPECT_EQ (rng.s3, 0xf88bb8a8724c81ecull);
}

TEST (Xoshiro256, NextFollowsXoshiro256PlusPlus)
{
    Xoshiro256 rng;
    // The state is set directly, without seed, so next is checked on its own.
    rng.s0 = 1; rng.s1 = 2; rng.s2 = 3; rng.s3 = 4;

    const uint64_t fromState1234[] { 41943041ull, 58720359ull, 3588806011781223ull,
                                     3591011842654386ull, 9228616714210784205ull, 9973669472204895162ull,
                                     14011001112246962877ull, 12406186145184390807ull,
                                     15849039046786891736ull, 10450023813501588000ull };
    for (auto expected : fromState1234)
        EXPECT_EQ (rng.next(), expected);

    // Reseeding restarts the sequence from the seed-0 state checked above.
    rng.seed (0);
    const uint64_t fromSeed0[] { 0x53175d61490b23dfull, 0x61da6f3dc380d507ull, 0x5c0fdf91ec9a7bfcull,
                                 0x02eebf8c3bbe5e1aull, 0x7eca04ebaf4a5eeaull, 0x0543c37757f08d9aull };
    for (auto expected : fromSeed0)
        EXPECT_EQ (rng.next(), expected);
}

TEST (Xoshiro256, NextBipolarValues)
{
    Xoshiro256 rng;
    rng.seed (0x0123456789ABCDEFull);
    // Fixed outputs from a fixed seed, so a change to the bit-to-double mapping shows here.
    EXPECT_DOUBLE_EQ (rng.nextBipolar(), 0.39802969289561796);
    EXPECT_DOUBLE_EQ (rng.nextBipolar(), 0.41602734027325283);
    EXPECT_DOUBLE_EQ (rng.nextBipolar(), 0.059956152644247585);
    EXPECT_DOUBLE_EQ (rng.nextBipolar(), 0.8846795727889243);
}

TEST (Xoshiro256, NextBipolarStaysInHalfOpenRange)
{
    // With s0 = 0 the next output is rotl (s3, 23): choose s3 to pick it.
    auto bipolarForOutput = [] (uint64_t output)
    {
        Xoshiro256 rng;
        // Rotating right by 23 undoes the rotl by 23, so the output equals the given value; this
        // needs the default s0 of zero.
        rng.s3 = (output >> 23) | (output << 41);
        return rng.nextBipolar();
    };

    // The top 53 bits scaled by 2^-52, minus 1: all ones gives (2^53 - 1) * 2^-52 - 1 = 1 - 2^-52,
    // the largest value below 1.
    EXPECT_EQ (bipolarForOutput (~0ull), 1.0 - 0x1.0p-52);
    EXPECT_EQ (bipolarForOutput (0), -1.0);
    // 2047 has no bits above the low 11, which are dropped, so it maps to -1 like 0; 2048 sets the
    // lowest kept bit and gives -1 + 2^-52.
    EXPECT_EQ (bipolarForOutput (2047), -1.0);
    EXPECT_GT (bipolarForOutput (2048), -1.0);

    Xoshiro256 rng;
    rng.seed (42);
    double low = 1.0, high = -1.0, sum = 0.0;
    // With 200000 draws the mean of a uniform on [-1, 1) has a standard deviation of about 0.0013,
    // so 0.01 is a wide margin; missing either end beyond 0.999 has a chance near e^-100.
    const int count = 200000;

    for (int n = 0; n < count; ++n)
    {
        const double u = rng.nextBipolar();
        ASSERT_GE (u, -1.0);
        ASSERT_LT (u, 1.0);
        low = std::min (low, u);
        high = std::max (high, u);
        sum += u;
    }

    EXPECT_LT (low, -0.999);
    EXPECT_GT (high, 0.999);
    EXPECT_NEAR (sum / count, 0.0, 0.01);
}
