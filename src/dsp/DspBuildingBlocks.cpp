#include "DspBuildingBlocks.h"
#include "SvfDesign.h"
#include "FastMath.h"
#include "FastMathBlock.h"

#include <algorithm>

#include <limits>

namespace
{
    constexpr double pi = 3.14159265358979323846;
    constexpr double ln2 = 0.69314718055994530942;
}

//==============================================================================
void DcBlocker::prepare (double sampleRate) noexcept
{
    const double radius = 1.0 - 2.0 * pi * 20.0 / sampleRate;

    // Written so that an unusable rate (NaN) also lands on the lower limit.
    R = radius > 0.9999 ? 0.9999 : (radius >= 0.9 ? radius : 0.9);
    x1 = y1 = 0.0;
}

//==============================================================================
void LinearRamp::setRampTime (double sampleRate, double milliseconds) noexcept
{
    const double length = sampleRate * milliseconds * 0.001;

    // Truncation toward zero; anything below one sample (or not a number)
    // means a single step, and the count cannot overflow.
    if (! (length >= 1.0))
        steps = 1;
    else if (length >= (double) std::numeric_limits<int32_t>::max())
        steps = std::numeric_limits<int32_t>::max();
    else
        steps = (int32_t) length;
}

void LinearRamp::setTarget (double value) noexcept
{
    if (! std::isfinite (value) || std::abs (value - target) <= 1e-10)
        return;

    target = value;
    countdown = steps;
    step = (value - current) / steps;
}

//==============================================================================
void SvfFilter::design (SvfType newType, double frequencyHz, double q, double gainDb) noexcept
{
    design ((int32_t) newType, frequencyHz, q, gainDb);
}

void SvfFilter::design (int32_t newType, double frequencyHz, double q, double gainDb) noexcept
{
    type = newType;

    if ((uint32_t) newType > 5u)
        return;

    designPrewarped ((SvfType) newType, prewarp (frequencyHz), q, gainDb);
}

double SvfFilter::prewarp (double frequencyHz) const noexcept
{
    double f = frequencyHz;

    if (f > 0.49 * sampleRate)
        f = 0.49 * sampleRate;
    else if (f < 10.0)
        f = 10.0;

    return std::tan (pi * f / sampleRate);
}

void SvfFilter::designPrewarped (SvfType newType, double prewarped, double q, double gainDb) noexcept
{
    type = (int32_t) newType;

    if ((uint32_t) newType > 5u)
        return;

    const auto c = SvfDesign::coefficientsFor (newType, prewarped, q, SvfDesign::sqrtGainOf (gainDb));

    // A design that cannot be evaluated keeps the filter running on its last
    // good coefficients rather than filling the integrators with NaN.
    if (! c.finite)
        return;

    a1 = c.a1; a2 = c.a2; a3 = c.a3;
    m0 = c.m0; m1 = c.m1; m2 = c.m2;
}

//==============================================================================
double normalisedLogCoshAntiderivative (double x, double a) noexcept
{
    const double u = std::abs (a * x);
    const double F = u + FastMath::log1p (FastMath::exp (-2.0 * u)) - ln2;

    return std::abs (a) > 1e-10 ? F / (a * a) : F;
}

void AdaaAsymmetricState::reset() noexcept
{
    prevX = 0.0;
    prevFPos = normalisedLogCoshAntiderivative (0.0, drivePos);
    prevFNeg = normalisedLogCoshAntiderivative (0.0, driveNeg);
}

namespace
{
    /** One step of the anti-aliased saturator, given the antiderivatives of
        the new input under both drives. */
    inline double adaaStep (AdaaAsymmetricState& state, double x, double Fp, double Fn) noexcept
    {
        const double dx = x - state.prevX;

        double y;

        if (std::abs (dx) > 1e-7)
        {
            const double F = x >= 0.0 ? Fp : Fn;
            const double prevF = state.prevX >= 0.0 ? state.prevFPos : state.prevFNeg;
            y = (F - prevF) / dx;
        }
        else
        {
            const double d = x >= 0.0 ? state.drivePos : state.driveNeg;

            // tanh (d x) / d tends to x as the drive goes to 0.
            y = std::abs (d) > 1e-10 ? FastMath::tanh (d * x) / d : x;
        }

        state.prevX = x;
        state.prevFPos = Fp;
        state.prevFNeg = Fn;
        return y;
    }

    /** Stretch of the block versions: their scratch arrays live on the stack. */
    constexpr int adaaStretch = 64;
}

double adaaAsymmetricTanh (AdaaAsymmetricState& state, double x) noexcept
{
    const double Fp = normalisedLogCoshAntiderivative (x, state.drivePos);
    const double Fn = normalisedLogCoshAntiderivative (x, state.driveNeg);
    return adaaStep (state, x, Fp, Fn);
}

void adaaAsymmetricTanhBlock (AdaaAsymmetricState& state, double* samples, int n) noexcept
{
    if (n <= 0)
        return;

    // A sample's antiderivative is read back (by the next sample) only under
    // the drive of its own sign: only that one is worked out, with the same
    // operations in the same order as normalisedLogCoshAntiderivative. The
    // last sample keeps both, as one call per sample leaves them.
    const double drivePos = state.drivePos, driveNeg = state.driveNeg;
    const double lastX = samples[n - 1];
    double drive[adaaStretch], u[adaaStretch], t[adaaStretch];

    for (int start = 0; start < n; start += adaaStretch)
    {
        const int m = std::min (adaaStretch, n - start);
        double* const x = samples + start;

        for (int i = 0; i < m; ++i)
        {
            drive[i] = x[i] >= 0.0 ? drivePos : driveNeg;
            u[i] = std::abs (drive[i] * x[i]);
            t[i] = -2.0 * u[i];
        }

        FastMathBlock::exp (t, t, m);
        FastMathBlock::log1p (t, t, m);

        for (int i = 0; i < m; ++i)
        {
            const double Fi = u[i] + t[i] - ln2;
            t[i] = std::abs (drive[i]) > 1e-10 ? Fi / (drive[i] * drive[i]) : Fi;
        }

        for (int i = 0; i < m; ++i)
            x[i] = adaaStep (state, x[i], t[i], t[i]);
    }

    state.prevFPos = normalisedLogCoshAntiderivative (lastX, drivePos);
    state.prevFNeg = normalisedLogCoshAntiderivative (lastX, driveNeg);
}

//==============================================================================
void Xoshiro256::seed (uint64_t seed64) noexcept
{
    uint64_t splitMixState = seed64;

    auto splitMix64 = [&splitMixState]
    {
        uint64_t z = (splitMixState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };

    s0 = splitMix64();
    s1 = splitMix64();
    s2 = splitMix64();
    s3 = splitMix64();
}
