/*
 * Fills and clears the MeterSnapshot fields, and turns sample blocks into peak and RMS levels in
 * dB. peakDb takes the largest magnitude sixteen samples at a time in four SSE-width vectors, then
 * a scalar tail. rmsDb sums squares in four double accumulators. Both map a zero, empty or null
 * input to silenceDb. resetMeterSnapshot, which the constructor runs, and clearMetersForBypass
 * share silenceStripLevels for the per-strip arrays. Each then sets its own further fields.
 */
#include "MeterSnapshot.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <cstddef>

namespace
{
    // The array size is deduced, so one call covers every element of any fixed array of meter
    // values.
    template <typename Field, std::size_t size>
    void fill (Field (&fields)[size], float value) noexcept
    {
        for (auto& field : fields)
            field = value;
    }

    /** The larger of the two; a NaN sample never wins. */
    inline float larger (float held, float candidate) noexcept
    {
        // Any comparison with NaN is false, so a NaN candidate leaves the held value in place.
        return candidate > held ? candidate : held;
    }

    /** Four floats side by side (one SSE register). */
    using Floats4 = float __attribute__ ((vector_size (16)));
    using Bits4 = int32_t __attribute__ ((vector_size (16)));

    /** The largest magnitude: sixteen samples per step in four vectors, then
        a scalar tail. The largest of a set is the same whatever order it is
        taken in, and a NaN never wins in any of them. */
    float largestMagnitude (const float* samples, int count) noexcept
    {
        // Four independent maxima, zero-initialised, start every call afresh.
        Floats4 held[4] {};
        int i = 0;

        // For count 37, two passes cover samples 0-31, and the scalar loop takes 32-36.
        for (; i + 16 <= count; i += 16)
        {
            for (int k = 0; k < 4; ++k)
            {
                Floats4 x;
                std::memcpy (&x, samples + i + 4 * k, sizeof x);
                // Clearing the sign bit gives each lane's absolute value without a branch; a NaN
                // stays NaN.
                const Floats4 magnitude = (Floats4) ((Bits4) x & 0x7fffffff);
                // A lane-wise select: each lane keeps its own running maximum, and NaN lanes keep
                // the held value.
                held[k] = magnitude > held[k] ? magnitude : held[k];
            }
        }

        float m = 0.0f;

        // Folds the sixteen lanes into one scalar before the tail is added.
        for (const auto& lanes : held)
            for (int j = 0; j < 4; ++j)
                m = larger (m, lanes[j]);

        for (; i < count; ++i)
            m = larger (m, std::fabs (samples[i]));

        return m;
    }

    /** The sum of squares in double precision, four samples per step with a
        scalar tail. */
    double sumOfSquares (const float* samples, int count) noexcept
    {
        // Four separate sums let the additions proceed without waiting on one another.
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        int i = 0;

        for (; i + 4 <= count; i += 4)
        {
            const double x0 = samples[i], x1 = samples[i + 1], x2 = samples[i + 2], x3 = samples[i + 3];
            s0 += x0 * x0;
            s1 += x1 * x1;
            s2 += x2 * x2;
            s3 += x3 * x3;
        }

        // The leftover one to three samples all go into s0.
        for (; i < count; ++i)
        {
            const double x = samples[i];
            s0 += x * x;
        }

        // Summing in pairs adds values of similar size together.
        return (s0 + s1) + (s2 + s3);
    }
}

MeterSnapshot::MeterSnapshot() noexcept
{
    resetMeterSnapshot (*this);
}

namespace
{
    /** The four level arrays of every channel, bus and aux return. */
    void silenceStripLevels (MeterSnapshot& meters) noexcept
    {
        constexpr float silence = MeterSnapshot::silenceDb;

        // The initializer list needs one pointer type, so the arrays are grouped by size: 32 per
        // channel, 8 per bus, 2 per aux return.
        for (auto* levels : { &meters.channelPeakL, &meters.channelPeakR, &meters.channelRmsL, &meters.channelRmsR })
            fill (*levels, silence);

        for (auto* levels : { &meters.busPeakL, &meters.busPeakR, &meters.busRmsL, &meters.busRmsR })
            fill (*levels, silence);

        for (auto* levels : { &meters.auxPeakL, &meters.auxPeakR, &meters.auxRmsL, &meters.auxRmsR })
            fill (*levels, silence);
    }
}

void resetMeterSnapshot (MeterSnapshot& meters) noexcept
{
    constexpr float silence = MeterSnapshot::silenceDb;

    silenceStripLevels (meters);
    meters.masterPeakL = silence;
    meters.masterPeakR = silence;
    meters.masterRmsL = silence;
    meters.masterRmsR = silence;
    fill (meters.channelTrimPeak, silence);

    for (auto& present : meters.channelSignalPresent)
        present = false;

    fill (meters.tapeTrackPeak, silence);
    meters.tapeOutPeakL = silence;
    meters.tapeOutPeakR = silence;
    meters.inputChannelCount = 0;
    // Gain reduction rests at 0 dB, not at silenceDb, since 0 means no reduction.
    fill (meters.busCompGainReductionDb, 0.0f);
    meters.masterCompGainReductionDb = 0.0f;
    meters.limiterGainReductionDb = 0.0f;
}

float peakDb (const float* samples, int count) noexcept
{
    // A null pointer or a count of zero or less reads as silence, not an error.
    if (samples == nullptr || count <= 0)
        return MeterSnapshot::silenceDb;

    const float m = largestMagnitude (samples, count);
    // For example, m = 0.5 gives 20·log10(0.5) ≈ -6.02 dB, and m = 1 gives 0 dB.
    return m > 0.0f ? 20.0f * std::log10 (m) : MeterSnapshot::silenceDb;
}

float rmsDb (const float* samples, int count) noexcept
{
    if (samples == nullptr || count <= 0)
        return MeterSnapshot::silenceDb;

    // Four samples of 0.5 give a sum of 1.0, a mean of 0.25, and an RMS of 0.5, about -6.02 dB. A
    // NaN sample makes r NaN, which fails r > 0.0 and so yields silence.
    const double r = std::sqrt (sumOfSquares (samples, count) / (double) count);
    return r > 0.0 ? (float) (20.0 * std::log10 (r)) : MeterSnapshot::silenceDb;
}

void clearMetersForBypass (MeterSnapshot& meters) noexcept
{
    constexpr float silence = MeterSnapshot::silenceDb;

    silenceStripLevels (meters);
    meters.masterRmsL = silence;
    meters.masterRmsR = silence;

    // Entries 0-15 only; entries 16-31 are not touched here.
    for (int track = 0; track < 16; ++track)
        meters.tapeTrackPeak[track] = silence;

    meters.tapeOutPeakL = silence;
    meters.tapeOutPeakR = silence;
}
