#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

/*  The small signal records every analogue stage of the console is built from.

    All of them are plain value records of doubles: no virtual functions, no
    allocation, no locks, no references kept. They are embedded by value in
    the stage records, prepared while audio is stopped, and then stepped once
    per sample on the audio thread. Audio arrives and leaves as 32-bit floats;
    everything in here computes in double precision.
*/

//==============================================================================
/** Coefficient of a one-pole follower with a time constant of `seconds`:
    1 - exp (-1 / (sampleRate * seconds)). The follower steps as
    y += (x - y) * coefficient once per sample. */
inline double onePoleCoefficient (double sampleRate, double seconds) noexcept
{
    return 1.0 - std::exp (-1.0 / (sampleRate * seconds));
}

//==============================================================================
/** First-order DC blocker with its corner near 20 Hz. */
struct DcBlocker
{
    double x1 = 0.0;     // previous input
    double y1 = 0.0;     // previous output
    double R = 0.9995;   // pole radius

    /** Places the pole at 1 - 2 pi 20 / sampleRate, kept within [0.9, 0.9999],
        and clears the state. */
    void prepare (double sampleRate) noexcept;

    double processSample (double x) noexcept
    {
        const double y = x - x1 + R * y1;
        x1 = x;
        y1 = y;
        return y;
    }
};

//==============================================================================
/** One-pole parameter smoother. Owners construct it with coefficient 0.01 and
    snap `current` to `target` when they prepare. */
struct OnePoleSmoother
{
    double current = 0.0;
    double target = 0.0;
    double coefficient = 0.01;   // see onePoleCoefficient()

    /** Sets the value the smoother glides towards; the glide itself is
        unchanged. A non-finite value is ignored, so one bad parameter value
        cannot leave the smoother stuck on NaN. */
    void setTarget (double value) noexcept
    {
        if (std::isfinite (value))
            target = value;
    }

    double getNextValue() noexcept
    {
        current += (target - current) * coefficient;
        return current;
    }

    /** The next numSamples values of getNextValue() into `values`, bit for
        bit. A smoother that one step leaves exactly where it is (settled)
        gives that value throughout without running the recursion; returns
        true then. */
    bool getNextValues (double* values, int numSamples) noexcept
    {
        const double next = current + (target - current) * coefficient;

        if (std::memcmp (&next, &current, sizeof next) == 0)
        {
            for (int i = 0; i < numSamples; ++i)
                values[i] = next;

            return true;
        }

        double value = current;

        for (int i = 0; i < numSamples; ++i)
        {
            value += (target - value) * coefficient;
            values[i] = value;
        }

        current = value;
        return false;
    }
};

//==============================================================================
/** Linear ramp that reaches its target in exactly `steps` samples and then
    holds it, with no rounding residue. */
struct LinearRamp
{
    double current = 0.0;
    double target = 0.0;
    double step = 0.0;
    int32_t countdown = 0;
    int32_t steps = 512;

    /** steps = sampleRate * milliseconds / 1000 truncated, at least 1. A ramp
        already running keeps its step and countdown. */
    void setRampTime (double sampleRate, double milliseconds) noexcept;

    /** Starts a ramp from the current value to `value` over `steps` samples.
        A value within 1e-10 of the present target does not restart the ramp;
        a non-finite value is ignored. */
    void setTarget (double value) noexcept;

    double getNextValue() noexcept
    {
        if (countdown <= 0)
            return current;

        --countdown;
        current += step;

        if (countdown == 0)
            current = target;

        return current;
    }

    /** Advances the ramp by numSamples samples, as that many getNextValue() calls. */
    void skip (int numSamples) noexcept
    {
        for (int i = 0; i < numSamples && countdown > 0; ++i)
            getNextValue();
    }
};

//==============================================================================
/** Responses of the state-variable filter; the values are stored as int32. */
enum class SvfType : int32_t
{
    LowPass = 0,
    HighPass = 1,
    BandPass = 2,
    Bell = 3,
    LowShelf = 4,
    HighShelf = 5
};

/** Topology-preserving (trapezoidal) state-variable filter with six responses.
    A constructed filter passes its input unchanged. */
struct SvfFilter
{
    double sampleRate = 44100.0;
    int32_t type = (int32_t) SvfType::Bell;
    double a1 = 0.0, a2 = 0.0, a3 = 0.0;   // loop coefficients
    double m0 = 1.0, m1 = 0.0, m2 = 0.0;   // output mix
    double ic1 = 0.0, ic2 = 0.0;           // integrator states

    /** Computes the coefficients for the current `sampleRate`. The frequency
        is kept within [10 Hz, 0.49 * sampleRate], q within [0.1, 18]; gainDb
        applies to the bell and the shelves. The states are kept, so this may
        be called per sample while audio runs.

        The type is always stored. An unknown type, or a design that would
        give non-finite coefficients (a NaN frequency, q or gain, an unusable
        sample rate), leaves the coefficients as they were. */
    void design (SvfType newType, double frequencyHz, double q, double gainDb) noexcept;
    void design (int32_t newType, double frequencyHz, double q, double gainDb) noexcept;

    /** The prewarped frequency design() works from: tan (pi f / sampleRate),
        with f kept within [10 Hz, 0.49 * sampleRate]. */
    double prewarp (double frequencyHz) const noexcept;

    /** design() from a frequency prewarp() gave at the current rate: the
        same coefficients, without the tangent, for an owner that keeps it
        while only the gain moves. */
    void designPrewarped (SvfType newType, double prewarped, double q, double gainDb) noexcept;

    double processSample (double x) noexcept
    {
        return step (x, ic1, ic2, a1, a2, a3, m0, m1, m2);
    }

    /** One sample through the filter's integrators: for a double, or for a
        vector of doubles that runs several filters side by side. */
    template <typename Value>
    static Value step (Value x, Value& ic1, Value& ic2, Value a1, Value a2, Value a3,
                       Value m0, Value m1, Value m2) noexcept
    {
        const Value d = x - ic2;
        const Value bp = a1 * ic1 + a2 * d;
        const Value lp = ic2 + a2 * ic1 + a3 * d;
        ic1 = 2.0 * bp - ic1;
        ic2 = 2.0 * lp - ic2;
        return m0 * x + m1 * bp + m2 * lp;
    }

    /** Clears the integrators; the coefficients stay. */
    void reset() noexcept { ic1 = ic2 = 0.0; }
};

//==============================================================================
/** State of the anti-aliased asymmetric tanh saturator: the previous input,
    its antiderivative under each drive, and the drives for inputs >= 0 and
    for inputs < 0. Owners set the drives. */
struct AdaaAsymmetricState
{
    double prevX = 0.0;
    double prevFPos = 0.0;
    double prevFNeg = 0.0;
    double drivePos = 1.0;
    double driveNeg = 1.0;

    /** Forgets the previous input (as if it had been 0). */
    void reset() noexcept;
};

/** ln cosh (a x) / a^2, evaluated without overflow: the antiderivative of
    tanh (a x) / a, 0 at x = 0. For |a| <= 1e-10 the division is skipped and
    ln cosh (a x) is returned as it is. */
double normalisedLogCoshAntiderivative (double x, double a) noexcept;

/** First-order antiderivative anti-aliasing of tanh (d x) / d, with
    d = state.drivePos for x >= 0 and d = state.driveNeg for x < 0. When the
    input barely moves (by 1e-7 or less) the curve itself is returned. */
double adaaAsymmetricTanh (AdaaAsymmetricState& state, double x) noexcept;

/** adaaAsymmetricTanh over n consecutive inputs, in place: the results and
    the final state are bit for bit those of n calls in order, but the
    antiderivatives (which depend on the input alone) are worked out a
    stretch at a time in SIMD lanes. No allocation. */
void adaaAsymmetricTanhBlock (AdaaAsymmetricState& state, double* samples, int n) noexcept;

/** adaaAsymmetricTanhBlock for `lanes` saturators side by side (1..64), in
    place: entry i * lanes + j of `rows` is sample i of lane j, whose state is
    states[j]. Each lane ends bit for bit as its own block would leave it; a
    lane whose state is null is left as it is. No allocation. */
void adaaAsymmetricTanhRows (AdaaAsymmetricState* const* states, double* rows, int lanes, int count) noexcept;

//==============================================================================
/** xoshiro256++ pseudo-random generator, seeded through SplitMix64. The same
    seed always gives the same sequence. */
struct Xoshiro256
{
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;

    /** The state words become, in order, the first four outputs of SplitMix64
        started at `seed64`. */
    void seed (uint64_t seed64) noexcept;

    uint64_t next() noexcept
    {
        const uint64_t result = rotl (s0 + s3, 23) + s0;
        const uint64_t t = s1 << 17;
        s2 ^= s0;
        s3 ^= s1;
        s1 ^= s2;
        s0 ^= s3;
        s2 ^= t;
        s3 = rotl (s3, 45);
        return result;
    }

    /** Uniform in [-1, 1): the top 53 bits of next() scaled to [0, 2) less 1. */
    double nextBipolar() noexcept
    {
        return (double) (next() >> 11) * 0x1.0p-53 * 2.0 - 1.0;
    }

    static uint64_t rotl (uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
};
