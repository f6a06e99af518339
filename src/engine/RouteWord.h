#pragma once

#include <cmath>

/** The largest route word: bit 0 the master, bits 1..8 the eight buses. */
constexpr int maxRouteWord = 0x1FF;

/** The route word (bit 0 the master, bit k + 1 bus k) that an automated
    route value stands for, or -1 when it stands for none and the strip
    follows its own routes: a value that is not finite, or that rounds to a
    number outside 0..maxRouteWord. Halves round to the even word. Both the
    live desk (set between blocks) and an offline render (set at each
    block's own time) read a route lane through this, so what a strip shows
    is what plays. Any thread; no allocation. */
inline int routeWordFromAutomation (float value) noexcept
{
    if (! std::isfinite (value))
        return -1;

    // Rounded here rather than through the floating-point unit's rounding
    // mode, which a hosted plug-in may have changed on this thread.
    const double below = std::floor ((double) value);
    const double fraction = (double) value - below;
    const bool up = fraction > 0.5 || (fraction == 0.5 && std::fmod (below, 2.0) != 0.0);
    const double rounded = up ? below + 1.0 : below;
    return rounded >= 0.0 && rounded <= (double) maxRouteWord ? (int) rounded : -1;
}
