#include "BandLimiter.h"

#include "KaiserSinc.h"
#include "LaneDispatch.h"

#include <algorithm>
#include <cmath>

namespace
{
    // The limit relative to the output rate: the passband's edge, the
    // stopband's edge (the output's Nyquist), and the stopband's depth.
    constexpr double passEdge = 0.41;
    constexpr double stopEdge = 0.5;
    constexpr double stopbandDb = 100.0;

    // The highest frequency, relative to the band-limited signal's own
    // rate, at which the interpolator's worst image still lies about 88 dB
    // (six points) or 90 dB (five points) under the audio.
    constexpr double sixPointReach = 0.09;
    constexpr double fivePointReach = 0.062;

    constexpr int maxFactor = 16;
    constexpr int maxHalfSpan = 512;

    /** The window's half length in input frames for a transition band of
        `width` cycles per input frame (Kaiser's estimate). */
    double halfLengthFor (double width) noexcept
    {
        return KaiserSinc::halfLengthFor (stopbandDb, width);
    }

    bool isWholeRatio (double ratio) noexcept
    {
        return std::abs (ratio - std::round (ratio)) < 1.0e-9;
    }

    int64_t floorDivide (int64_t a, int64_t b) noexcept
    {
        const auto q = a / b;
        return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
    }
}

int BandLimiter::halfSpanFor (double ratio) noexcept
{
    if (! (ratio > 1.0) || ! std::isfinite (ratio))
        return 0;

    const double width = (stopEdge - passEdge) / ratio;
    return std::min (maxHalfSpan, (int) std::ceil (halfLengthFor (width)) + 1);
}

int BandLimiter::factorFor (double ratio, int lagrangePoints) noexcept
{
    if (! (ratio > 1.0) || ! std::isfinite (ratio))
        return 0;

    if (isWholeRatio (ratio))
        return 1;

    const double cutoff = 0.5 * (passEdge + stopEdge) / ratio;   // cycles per input frame
    const double reach = lagrangePoints >= 6 ? sixPointReach : fivePointReach;
    return std::clamp ((int) std::ceil (cutoff / reach), 1, maxFactor);
}

void BandLimiter::clear() noexcept
{
    factor = 0;
    halfSpan = 0;
    taps = 0;
}

void BandLimiter::design (double ratio, int lagrangePoints)
{
    clear();
    const int newFactor = factorFor (ratio, lagrangePoints);

    if (newFactor < 1)
        return;

    const double width = (stopEdge - passEdge) / ratio;                  // cycles per input frame
    const double cutoff = 0.5 * (passEdge + stopEdge) / ratio;
    const double halfLength = std::min (halfLengthFor (width), (double) maxHalfSpan - 1.0);
    const KaiserSinc::Shape shape (stopbandDb);

    factor = newFactor;
    halfSpan = halfSpanFor (ratio);
    taps = 2 * halfSpan + 1;
    coefficients.assign ((size_t) (factor * taps), 0.0f);

    // Phase r: the point a fraction r / factor of a frame after frame k,
    // from frames k - halfSpan .. k + halfSpan. Each phase sums to one, so
    // a steady signal passes unchanged at every point.
    for (int r = 0; r < factor; ++r)
    {
        double weights[2 * maxHalfSpan + 1];
        double sum = 0.0;

        for (int t = 0; t < taps; ++t)
        {
            const double distance = (double) r / factor - (double) (t - halfSpan);   // in frames
            const double weight = shape.at (distance, cutoff, halfLength);
            weights[t] = weight;
            sum += weight;
        }

        for (int t = 0; t < taps; ++t)
            coefficients[(size_t) (r * taps + t)] = (float) (weights[t] / sum);
    }
}

int64_t BandLimiter::firstFrameFor (int64_t firstPoint) const noexcept
{
    return floorDivide (firstPoint, getFactor()) - halfSpan;
}

int64_t BandLimiter::endFrameFor (int64_t firstPoint, int count) const noexcept
{
    return floorDivide (firstPoint + std::max (1, count) - 1, getFactor()) + halfSpan + 1;
}

namespace
{
    /** Points one frame apart, in runs of `run`: every tap adds its frames
        to the run's sums side by side (the same order for every point,
        whatever lanes the loop runs in), then the run goes to its places
        among the other phases' points, `stride` apart. A whole run has its
        length fixed where the loop is compiled, and fills the lanes. */
    constexpr int run = 64;

    template <bool wholeRun>
    ZORV_LANE_INLINE void runOfPoints (const float* coefficients, int taps, const float* frames, int numPoints,
                                       float* out, int stride) noexcept
    {
        const int n = wholeRun ? run : numPoints;
        float sums[run] {};

        for (int t = 0; t < taps; ++t)
        {
            const float c = coefficients[t];

            for (int i = 0; i < n; ++i)
                sums[i] += c * frames[t + i];
        }

        for (int i = 0; i < n; ++i)
            out[(int64_t) i * stride] = sums[i];
    }

    ZORV_LANE_INLINE void phasePoints (const float* coefficients, int taps, const float* frames, int numPoints,
                                       float* out, int stride) noexcept
    {
        int done = 0;

        for (; done + run <= numPoints; done += run)
            runOfPoints<true> (coefficients, taps, frames + done, run, out + (int64_t) done * stride, stride);

        if (done < numPoints)
            runOfPoints<false> (coefficients, taps, frames + done, numPoints - done, out + (int64_t) done * stride, stride);
    }
}

void BandLimiter::points (const float* frames, int64_t firstFrame, int64_t firstPoint, int count, float* out) const noexcept
{
    if (! isOn() || count <= 0)
        return;

    for (int r = 0; r < factor; ++r)
    {
        // The first point of this phase from firstPoint on.
        const auto offset = (int) (((r - firstPoint) % factor + factor) % factor);

        if (offset >= count)
            continue;

        const int numPoints = (count - offset + factor - 1) / factor;
        const int64_t firstK = floorDivide (firstPoint + offset, factor);
        const float* phase = coefficients.data() + (size_t) (r * taps);
        const float* x = frames + (firstK - halfSpan - firstFrame);
        float* o = out + offset;
        const int stride = factor;
        const int numTaps = taps;

        LaneDispatch::run ([&] () ZORV_LANE_KERNEL { phasePoints (phase, numTaps, x, numPoints, o, stride); });
    }
}
