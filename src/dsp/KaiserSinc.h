#pragma once

#include <algorithm>
#include <cmath>

/*  The Kaiser-windowed sinc the rate converters' low-passes are made of:
    the window's shape for a stopband depth, its length for a transition
    band, and the filter's value at a distance from its centre. Designs
    only (doubles, a loop per value): never on the audio thread.
*/
namespace KaiserSinc
{
    constexpr double pi = 3.14159265358979323846;

    /** The zeroth-order modified Bessel function of the first kind. */
    inline double besselI0 (double x) noexcept
    {
        double sum = 1.0, term = 1.0;
        const double quarterSquare = 0.25 * x * x;

        for (int k = 1; k < 300 && term > 1.0e-17 * sum; ++k)
        {
            term *= quarterSquare / ((double) k * (double) k);
            sum += term;
        }

        return sum;
    }

    /** Kaiser's estimate of the window's half length, in frames, for a
        stopband `stopbandDb` down and a transition band `width` cycles per
        frame wide. */
    inline double halfLengthFor (double stopbandDb, double width) noexcept
    {
        return 0.5 * (stopbandDb - 7.95) / (2.285 * 2.0 * pi * width);
    }

    /** The low-pass's shape for a stopband `stopbandDb` down (above 50 dB). */
    struct Shape
    {
        explicit Shape (double stopbandDb) noexcept
            : beta (0.1102 * (stopbandDb - 8.7)), windowScale (1.0 / besselI0 (beta)) {}

        /** The low-pass with its edge at `cutoff` cycles per frame, windowed
            over halfLength frames either side, at `distance` frames from its
            centre (0 beyond the window). */
        double at (double distance, double cutoff, double halfLength) const noexcept
        {
            if (! (std::abs (distance) <= halfLength))
                return 0.0;

            const double x = 2.0 * cutoff * distance;
            const double sinc = std::abs (x) < 1.0e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
            const double edge = distance / halfLength;
            return 2.0 * cutoff * sinc * besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - edge * edge))) * windowScale;
        }

        double beta, windowScale;
    };
}
