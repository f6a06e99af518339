#include "DspBuildingBlocks.h"
#include "SvfDesign.h"
#include "FastMath.h"
#include "FastMathBlock.h"
#include "LaneDispatch.h"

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
    /** The curve itself, tanh (d x) / d under the drive of x's sign: the
        anti-aliased saturator's output where the input barely moved. */
    inline double curveWhereStill (const AdaaAsymmetricState& state, double x) noexcept
    {
        const double d = x >= 0.0 ? state.drivePos : state.driveNeg;

        // tanh (d x) / d tends to x as the drive goes to 0.
        return std::abs (d) > 1e-10 ? FastMath::tanh (d * x) / d : x;
    }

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
            y = curveWhereStill (state, x);
        }

        state.prevX = x;
        state.prevFPos = Fp;
        state.prevFNeg = Fn;
        return y;
    }

    /** Entries of the rows' scratch arrays: the rows of a stretch of them
        live on the stack. */
    constexpr int adaaStretch = 1024;

    /** Lanes the rows hold at most. */
    constexpr int adaaMaxLanes = 64;

    /** The saturators of `lanes` side by side over `count` rows (entry
        i * lanes + j is sample i of lane j), in place; lanes without a state
        are left as they are. Each lane's results and final state are those
        of one adaaAsymmetricTanh() call per sample in order, bit for bit: a
        sample's antiderivative is read back (by the next sample) only under
        the drive of its own sign, so only that one is worked out, with the
        operations of normalisedLogCoshAntiderivative in their order, over
        whole stretches in SIMD lanes; a step reads nothing but the sample
        before it, so the steps run lane by lane in the vectors too. The last
        sample of a lane keeps both antiderivatives, as one call per sample
        leaves them. */
    ZORV_LANE_INLINE void adaaRowsInLanes (AdaaAsymmetricState* const* states, double* rows, int lanes, int count) noexcept
    {
        double drivePos[adaaMaxLanes], driveNeg[adaaMaxLanes], prevX[adaaMaxLanes], prevF[adaaMaxLanes];
        double live[adaaMaxLanes];    // 1 where a state takes the lane's results
        double still[adaaMaxLanes];   // 1 where the row's input barely moved

        for (int j = 0; j < lanes; ++j)
        {
            const auto* state = states[j];
            live[j] = state != nullptr ? 1.0 : 0.0;
            drivePos[j] = state != nullptr ? state->drivePos : 1.0;
            driveNeg[j] = state != nullptr ? state->driveNeg : 1.0;
            prevX[j] = state != nullptr ? state->prevX : 0.0;
            prevF[j] = state == nullptr ? 0.0 : (state->prevX >= 0.0 ? state->prevFPos : state->prevFNeg);
        }

        // A stretch's rows, and after the last stretch's rows one more: the
        // last input's antiderivative under the other drive.
        const int rowsAtOnce = adaaStretch / lanes - 1;
        double drive[adaaStretch], u[adaaStretch], t[adaaStretch];
        double otherF[adaaMaxLanes];

        for (int first = 0; first < count; first += rowsAtOnce)
        {
            const int rowCount = std::min (rowsAtOnce, count - first);
            const int m = rowCount * lanes;
            const bool last = first + rowCount == count;
            double* const x = rows + first * lanes;

            for (int r = 0; r < m; r += lanes)
            {
                for (int j = 0; j < lanes; ++j)
                {
                    const double d = x[r + j] >= 0.0 ? drivePos[j] : driveNeg[j];
                    drive[r + j] = d;
                    u[r + j] = std::abs (d * x[r + j]);
                    t[r + j] = -2.0 * u[r + j];
                }
            }

            if (last)
            {
                for (int j = 0; j < lanes; ++j)
                {
                    const double lastX = x[m - lanes + j];
                    const double d = lastX >= 0.0 ? driveNeg[j] : drivePos[j];
                    drive[m + j] = d;
                    u[m + j] = std::abs (d * lastX);
                    t[m + j] = -2.0 * u[m + j];
                }
            }

            const int worked = last ? m + lanes : m;
            FastMathBlock::exp (t, t, worked);
            FastMathBlock::log1p (t, t, worked);

            for (int e = 0; e < worked; ++e)
            {
                const double Fi = u[e] + t[e] - ln2;
                t[e] = std::abs (drive[e]) > 1e-10 ? Fi / (drive[e] * drive[e]) : Fi;
            }

            if (last)
                std::copy (t + m, t + m + lanes, otherF);

            for (int r = 0; r < m; r += lanes)
            {
                double anyStill = 0.0;

                for (int j = 0; j < lanes; ++j)
                {
                    const double in = x[r + j];
                    const double dx = in - prevX[j];
                    const bool moved = std::abs (dx) > 1e-7;
                    const double slope = (t[r + j] - prevF[j]) / dx;
                    still[j] = moved ? 0.0 : live[j];
                    anyStill += still[j];
                    x[r + j] = moved & (live[j] != 0.0) ? slope : in;
                    prevX[j] = in;
                    prevF[j] = t[r + j];
                }

                if (anyStill != 0.0)
                    for (int j = 0; j < lanes; ++j)
                        if (still[j] != 0.0)
                            x[r + j] = curveWhereStill (*states[j], x[r + j]);
            }
        }

        for (int j = 0; j < lanes; ++j)
        {
            if (auto* state = states[j])
            {
                const bool positive = prevX[j] >= 0.0;
                state->prevX = prevX[j];
                state->prevFPos = positive ? prevF[j] : otherF[j];
                state->prevFNeg = positive ? otherF[j] : prevF[j];
            }
        }
    }
}

double adaaAsymmetricTanh (AdaaAsymmetricState& state, double x) noexcept
{
    const double Fp = normalisedLogCoshAntiderivative (x, state.drivePos);
    const double Fn = normalisedLogCoshAntiderivative (x, state.driveNeg);
    return adaaStep (state, x, Fp, Fn);
}

void adaaAsymmetricTanhBlock (AdaaAsymmetricState& state, double* samples, int n) noexcept
{
    AdaaAsymmetricState* const states[] { &state };
    adaaAsymmetricTanhRows (states, samples, 1, n);
}

void adaaAsymmetricTanhRows (AdaaAsymmetricState* const* states, double* rows, int lanes, int count) noexcept
{
    if (states == nullptr || rows == nullptr || lanes < 1 || lanes > adaaMaxLanes || count < 1)
        return;

    LaneDispatch::run ([&] () ZORV_LANE_KERNEL { adaaRowsInLanes (states, rows, lanes, count); });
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
