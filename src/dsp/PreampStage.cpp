#include "PreampStage.h"
#include "FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
    /** The parts of a curve that depend on the drive alone. They are worked
        out again only when the drive moves, so a settled drive costs one
        tanh or exp per channel and sample. */
    struct CurveShape
    {
        int32_t mode = PreampMode::Clean;
        double drive = 0.0;        // g, 0..1
        double slope = 1.0;        // Warm: A, Hot: u, Valve: m
        double normaliser = 1.0;   // Warm: tanh (A), Hot: tanh (min (4, u)), Valve: 1 - exp (-m)
        double memoryRate = 0.0;   // Warm only: per-sample rate of the slow follower

        void update (int32_t newMode, double g, double referenceRateRatio) noexcept
        {
            mode = newMode;
            drive = g;

            switch (newMode)
            {
                case PreampMode::Warm:
                    slope = 1.0 + 3.0 * g;
                    normaliser = FastMath::tanh (slope);
                    memoryRate = (0.0005 + 0.001 * g) * referenceRateRatio;
                    break;

                case PreampMode::Hot:
                    slope = 1.0 + 6.0 * g;
                    normaliser = FastMath::tanh (std::min (4.0, slope));
                    break;

                case PreampMode::Valve:
                    slope = 1.0 + 4.0 * g;
                    normaliser = 1.0 - FastMath::exp (-slope);
                    break;

                default:
                    break;
            }
        }

        double apply (double x, double& warmMemory) const noexcept
        {
            switch (mode)
            {
                case PreampMode::Warm:
                {
                    const double f = FastMath::tanh (slope * x) / normaliser;
                    warmMemory += memoryRate * (f - warmMemory);
                    return f + 0.15 * drive * warmMemory;
                }

                case PreampMode::Hot:
                {
                    const double f = FastMath::tanh (slope * x) / normaliser;
                    return std::clamp (f + 0.1 * drive * f * f * f, -2.0, 2.0);
                }

                case PreampMode::Valve:
                {
                    const double v = slope * x;
                    double e = v >= 0.0 ? 1.0 - FastMath::exp (-v) : FastMath::tanh (1.2 * v);
                    e = e / normaliser;
                    return e / (1.0 + 0.3 * drive * std::abs (e));
                }

                default:
                    return x;
            }
        }
    };

    bool sameBits (const void* a, const void* b, std::size_t size) noexcept
    {
        return std::memcmp (a, b, size) == 0;
    }

    /** 1 for the curves whose output is taken through the DC blocker. */
    double dcBlockedShare (int32_t mode) noexcept
    {
        return mode != PreampMode::Clean ? 1.0 : 0.0;
    }
}

void PreampStage::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    referenceRateRatio = 44100.0 / newSampleRate;
    drive.coefficient = onePoleCoefficient (newSampleRate, 0.02);
    trim.coefficient = onePoleCoefficient (newSampleRate, 0.01);

    for (auto& blocker : dc)
        blocker.prepare (newSampleRate);

    warmMemory[0] = warmMemory[1] = 0.0;
    crossfade = 1.0;
    previousMode = mode;
    crossfadeStep = 1.0 / (0.05 * newSampleRate);
}

void PreampStage::reset() noexcept
{
    warmMemory[0] = warmMemory[1] = 0.0;

    for (auto& blocker : dc)
        blocker.x1 = blocker.y1 = 0.0;

    crossfade = 1.0;
    previousMode = mode;
}

void PreampStage::setTrimDb (double trimDb) noexcept
{
    const auto limited = juce::jlimit (-18.0f, 18.0f, (float) trimDb);
    trim.setTarget ((double) std::exp (limited * 0.115129255f));
}

void PreampStage::process (juce::AudioBuffer<float>& buffer) noexcept
{
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    if (numChannels <= 0 || numSamples <= 0)
        return;

    float* const* channels = buffer.getArrayOfWritePointers();

    // A single channel reaches the preamp as the same samples on both sides.
    // While the two sides' states are the same too, the second side would
    // compute exactly what the first does: it is run once and copied.
    const bool twinSides = numChannels == 2
                        && sameBits (&warmMemory[0], &warmMemory[1], sizeof (double))
                        && sameBits (&dc[0], &dc[1], sizeof (DcBlocker))
                        && sameBits (channels[0], channels[1], sizeof (float) * (std::size_t) numSamples);
    const int sidesToRun = twinSides ? 1 : numChannels;

    const double dcShare = dcBlockedShare (mode);
    const double previousDcShare = dcBlockedShare (previousMode);

    CurveShape current, previous;
    double shapedDrive = -1.0;   // no drive yet: the first sample shapes both curves

    for (int i = 0; i < numSamples; ++i)
    {
        const double g = drive.getNextValue() / 100.0;
        const double gain = trim.getNextValue();
        const bool fading = crossfade < 1.0;

        // The previous curve is read only while a crossfade runs, and a
        // crossfade only starts between blocks, so outside one it is left
        // alone. A crossfade ending in this block leaves it stale for the
        // rest of the block, where nothing reads it.
        if (g != shapedDrive)
        {
            current.update (mode, g, referenceRateRatio);

            if (fading)
                previous.update (previousMode, g, referenceRateRatio);

            shapedDrive = g;
        }

        // Share of the DC-blocked signal, crossfading with the mode.
        const double k = previousDcShare + (dcShare - previousDcShare) * crossfade;

        for (int j = 0; j < sidesToRun; ++j)
        {
            const int side = std::min (j, 1);
            float& sample = channels[j][i];

            // A non-finite sample leaves silence and keeps the followers and
            // the DC blocker clean, so the channel comes back with the next
            // good sample.
            if (! std::isfinite (sample))
            {
                sample = 0.0f;
                continue;
            }

            const double x = (double) sample * gain;
            double y = current.apply (x, warmMemory[side]);

            if (fading)
            {
                const double yp = previous.apply (x, warmMemory[side]);
                y = (1.0 - crossfade) * yp + crossfade * y;
            }

            const double d = dc[side].processSample (y);
            const auto out = (float) (y + k * (d - y));
            sample = std::isfinite (out) ? out : 0.0f;
        }

        if (fading)
            crossfade = std::min (1.0, crossfade + crossfadeStep);
    }

    if (twinSides)
    {
        std::memcpy (channels[1], channels[0], sizeof (float) * (std::size_t) numSamples);
        warmMemory[1] = warmMemory[0];
        dc[1] = dc[0];
    }
}
