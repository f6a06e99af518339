#pragma once

#include "DspBuildingBlocks.h"
#include "FastMath.h"

#include <cmath>

/** The arithmetic of SvfFilter::designPrewarped(), for owners that design
    many filters at once (an EQ group gliding side by side) and keep the
    square-root amplitude while only the frequency moves. */
namespace SvfDesign
{
    /** A design's loop coefficients and output mix; `finite` is false when
        any of them is not a finite number (the design is then not used). */
    struct Coefficients
    {
        double a1, a2, a3, m0, m1, m2;
        bool finite;
    };

    /** exp (gainDb * this) = 10^(gainDb / 40): the amplitude square root the
        bell and shelves are built on. */
    constexpr double dbToSqrtGain = 0.057564627324851146;

    /** FastMath's exp, so that designs many at a time can take the square
        roots from FastMathBlock::exp with the same bits. */
    inline double sqrtGainOf (double gainDb) noexcept { return FastMath::exp (gainDb * dbToSqrtGain); }

    /** The coefficients of one of the six responses from the prewarped
        frequency, q and sqrtGainOf (gainDb). */
    inline Coefficients coefficientsFor (SvfType type, double prewarped, double q, double sqrtGain) noexcept
    {
        const double Q = q > 18.0 ? 18.0 : (q < 0.1 ? 0.1 : q);
        const double k = 1.0 / Q;
        const double A = sqrtGain;
        const double g = prewarped;

        double G = g, damping = k;
        double n0 = 1.0, n1 = 0.0, n2 = 0.0;

        switch (type)
        {
            case SvfType::LowPass:   n0 = 0.0; n1 = 0.0; n2 = 1.0; break;
            case SvfType::HighPass:  n0 = 1.0; n1 = -k;  n2 = -1.0; break;
            case SvfType::BandPass:  n0 = 0.0; n1 = 1.0; n2 = 0.0; break;

            case SvfType::Bell:
                damping = 1.0 / (Q * A);
                n0 = 1.0; n1 = damping * (A * A - 1.0); n2 = 0.0;
                break;

            case SvfType::LowShelf:
                G = g * std::sqrt (A);
                n0 = 1.0; n1 = k * (A - 1.0); n2 = A * A - 1.0;
                break;

            case SvfType::HighShelf:
                G = g / std::sqrt (A);
                n0 = A * A; n1 = k * (1.0 - A) * A; n2 = 1.0 - A * A;
                break;
        }

        const double c1 = 1.0 / (1.0 + G * (G + damping));
        const double c2 = G * c1;
        const double c3 = G * c2;

        return { c1, c2, c3, n0, n1, n2,
                 std::isfinite (c1) && std::isfinite (c2) && std::isfinite (c3)
                     && std::isfinite (n0) && std::isfinite (n1) && std::isfinite (n2) };
    }
}
