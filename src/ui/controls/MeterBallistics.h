#pragma once

#include <cmath>

/** One 33 ms tick of each meter's movement towards its target: a fraction of
    the distance, larger when rising than when falling. */
namespace MeterBallistics
{
    constexpr int tickMs = 33;

    /** Ticks the VU meter's peak lamp stays lit after a target above -0.1 dB. */
    constexpr int peakLampHoldTicks = 24;

    /** Closer to its target than this, a meter stands on the target itself:
        it comes to rest instead of creeping towards it for ever. */
    constexpr float snapDb = 0.01f;

    inline float approach (float shown, float target, float riseFactor, float fallFactor) noexcept
    {
        const auto d = target - shown;
        const auto next = shown + d * (d > 0.0f ? riseFactor : fallFactor);
        return std::abs (target - next) < snapDb ? target : next;
    }

    /** InterStageMeter: 0.6 rising, 0.12 falling. */
    inline float interStage (float level, float target) noexcept
    {
        return approach (level, target, 0.6f, 0.12f);
    }

    /** VintageGRMeter: 0.35 rising, 0.08 falling; below 0.01 dB it rests at 0. */
    inline float gainReduction (float value, float target) noexcept
    {
        const auto next = approach (value, target, 0.35f, 0.08f);
        return next < 0.01f ? 0.0f : next;
    }

    /** VintageVUMeter: 0.4 / 0.08 in Peak mode, 0.3 / 0.06 in RMS mode. */
    inline float vu (float level, float target, bool rmsMode) noexcept
    {
        return rmsMode ? approach (level, target, 0.3f, 0.06f) : approach (level, target, 0.4f, 0.08f);
    }

    /** Whether a meter that last painted `painted` and now shows `shown` on
        its way to `target` must paint again: after a move past its
        threshold, and once more when it has come to rest on the target, so
        that it never stays on a value short of where its source rests. */
    inline bool repaintDue (float shown, float painted, float target, float thresholdDb) noexcept
    {
        const auto moved = std::abs (shown - painted);
        return moved > thresholdDb || (shown == target && moved >= snapDb);
    }

    /** Position of a level on the meters' -60..+6 dB scale, 0..1. */
    inline float scaleFraction (float levelDb) noexcept
    {
        const auto a = (levelDb + 60.0f) / 66.0f;
        return a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a);
    }
}
