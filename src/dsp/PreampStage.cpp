#include "PreampStage.h"
#include "FastMathBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
    /** Samples per pass: the controls, then the curves' tanh and exp over
        the whole pass in SIMD lanes, then the followers and the DC blocker. */
    constexpr int maxPassLength = 64;

    /** The per-sample controls of a pass. */
    struct PassControls
    {
        double drive[maxPassLength];       // g, 0..1
        double gain[maxPassLength];        // trim
        double crossfade[maxPassLength];   // the crossfade at the sample
        double dcShare[maxPassLength];     // share of the DC-blocked signal
        int fadingSamples = 0;             // the pass's first samples that crossfade
        bool steadyDrive = true;           // every sample has the first one's drive
    };

    /** The parts of one curve that depend on the drive alone, per sample of a
        pass: Warm: A, Hot: u, Valve: m as the slope; Warm: tanh (A),
        Hot: tanh (min (4, u)), Valve: 1 - exp (-m) as the normaliser; the
        Warm follower's per-sample rate. */
    struct CurveShape
    {
        double slope[maxPassLength];
        double normaliser[maxPassLength];
        double memoryRate[maxPassLength];

        static double slopeFor (int32_t mode, double g) noexcept
        {
            switch (mode)
            {
                case PreampMode::Warm:  return 1.0 + 3.0 * g;
                case PreampMode::Hot:   return 1.0 + 6.0 * g;
                case PreampMode::Valve: return 1.0 + 4.0 * g;
                default:                return 1.0;
            }
        }

        /** Worked out for the first `m` samples: once when the drive is
            steady, else over the pass in lanes. */
        void update (int32_t mode, const PassControls& controls, int m, double referenceRateRatio) noexcept
        {
            if (mode == PreampMode::Clean || m <= 0)
                return;

            const double* g = controls.drive;
            const int count = controls.steadyDrive ? 1 : m;

            for (int i = 0; i < count; ++i)
                slope[i] = slopeFor (mode, g[i]);

            if (mode == PreampMode::Warm)
            {
                FastMathBlock::tanh (slope, normaliser, count);

                for (int i = 0; i < count; ++i)
                    memoryRate[i] = (0.0005 + 0.001 * g[i]) * referenceRateRatio;
            }
            else if (mode == PreampMode::Hot)
            {
                for (int i = 0; i < count; ++i)
                    normaliser[i] = std::min (4.0, slope[i]);

                FastMathBlock::tanh (normaliser, normaliser, count);
            }
            else
            {
                for (int i = 0; i < count; ++i)
                    normaliser[i] = -slope[i];

                FastMathBlock::exp (normaliser, normaliser, count);

                for (int i = 0; i < count; ++i)
                    normaliser[i] = 1.0 - normaliser[i];
            }

            if (controls.steadyDrive)
            {
                std::fill (slope + 1, slope + m, slope[0]);
                std::fill (normaliser + 1, normaliser + m, normaliser[0]);
                std::fill (memoryRate + 1, memoryRate + m, memoryRate[0]);
            }
        }
    };

    /** The curve of `mode` over the first `m` samples of x: Warm leaves
        tanh (A x) / tanh (A) for its follower to finish; the others give
        their output. */
    void applyCurve (int32_t mode, const CurveShape& shape, const double* g, const double* x, double* y, int m) noexcept
    {
        switch (mode)
        {
            case PreampMode::Warm:
            case PreampMode::Hot:
            {
                for (int i = 0; i < m; ++i)
                    y[i] = shape.slope[i] * x[i];

                FastMathBlock::tanh (y, y, m);

                for (int i = 0; i < m; ++i)
                    y[i] = y[i] / shape.normaliser[i];

                if (mode == PreampMode::Hot)
                    for (int i = 0; i < m; ++i)
                        y[i] = std::clamp (y[i] + 0.1 * g[i] * y[i] * y[i] * y[i], -2.0, 2.0);

                break;
            }

            case PreampMode::Valve:
            {
                // 1 - exp (-v) above zero, tanh (1.2 v) below: each side of
                // zero in its own lanes.
                double rising[maxPassLength], falling[maxPassLength];
                bool anyRising = false, anyFalling = false;

                for (int i = 0; i < m; ++i)
                {
                    const double v = shape.slope[i] * x[i];
                    rising[i] = v >= 0.0 ? -v : 0.0;
                    falling[i] = v >= 0.0 ? 0.0 : 1.2 * v;
                    anyRising = anyRising || v >= 0.0;
                    anyFalling = anyFalling || ! (v >= 0.0);
                }

                if (anyRising)
                    FastMathBlock::exp (rising, rising, m);

                if (anyFalling)
                    FastMathBlock::tanh (falling, falling, m);

                for (int i = 0; i < m; ++i)
                {
                    const double v = shape.slope[i] * x[i];
                    const double e = (v >= 0.0 ? 1.0 - rising[i] : falling[i]) / shape.normaliser[i];
                    y[i] = e / (1.0 + 0.3 * g[i] * std::abs (e));
                }

                break;
            }

            default:
                std::copy (x, x + m, y);
                break;
        }
    }

    /** The Warm follower's step: the curve's output from tanh (A x) / tanh (A). */
    double warmStep (double f, double g, double memoryRate, double& warmMemory) noexcept
    {
        warmMemory += memoryRate * (f - warmMemory);
        return f + 0.15 * g * warmMemory;
    }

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

    if (mode == PreampMode::Clean && ! (crossfade < 1.0) && sidesToRun <= 2)
        processSettledClean (channels, sidesToRun, numSamples, previousDcShare + (dcShare - previousDcShare) * crossfade);
    else
        processInPasses (channels, numChannels, sidesToRun, numSamples, dcShare, previousDcShare);

    if (twinSides)
    {
        std::memcpy (channels[1], channels[0], sizeof (float) * (std::size_t) numSamples);
        warmMemory[1] = warmMemory[0];
        dc[1] = dc[0];
    }
}

void PreampStage::processGroup (PreampStage* const* stages, juce::AudioBuffer<float>* const* buffers, int count) noexcept
{
    for (int k = 0; k < count; ++k)
        stages[k]->process (*buffers[k]);
}

void PreampStage::processSettledClean (float* const* channels, int sidesToRun, int numSamples, double dcShare) noexcept
{
    // No curve reads the drive: its smoother only steps on. The trim, the
    // DC blocker (kept running for the next colour mode) and the output
    // share one loop, so their chains overlap; the blockers are held in
    // locals so that their chains stay in registers.
    DcBlocker blockers[2] { dc[0], dc[1] };

    for (int i = 0; i < numSamples; ++i)
    {
        drive.getNextValue();
        const double gain = trim.getNextValue();

        for (int side = 0; side < sidesToRun; ++side)
        {
            float& sample = channels[side][i];

            if (! std::isfinite (sample))
            {
                sample = 0.0f;
                continue;
            }

            const double y = (double) sample * gain;
            const double d = blockers[side].processSample (y);
            const auto out = (float) (y + dcShare * (d - y));
            sample = std::isfinite (out) ? out : 0.0f;
        }
    }

    for (int side = 0; side < sidesToRun; ++side)
        dc[side] = blockers[side];
}

void PreampStage::processInPasses (float* const* channels, int numChannels, int sidesToRun, int numSamples,
                                   double dcShare, double previousDcShare) noexcept
{
    // Channels beyond the second share the second side's state sample by
    // sample: one sample per pass keeps them in that order.
    const int passLength = numChannels > 2 ? 1 : maxPassLength;

    PassControls controls;
    CurveShape current, previous;
    double shapedDrive = -1.0;
    double x[maxPassLength], y[maxPassLength], yPrevious[maxPassLength];
    bool finite[maxPassLength];

    for (int start = 0; start < numSamples; start += passLength)
    {
        const int m = std::min (passLength, numSamples - start);

        // The smoothers and the crossfade step on every sample; the previous
        // curve is read only while a crossfade runs, which is always the
        // first samples of a pass (a crossfade only starts between blocks).
        controls.fadingSamples = 0;
        OnePoleSmoother driveSmoother = drive, trimSmoother = trim;   // in registers for the loop
        double fade = crossfade;

        for (int i = 0; i < m; ++i)
        {
            // The curves keep the drive of the last sample where it moved:
            // a -0 after a +0 is no move.
            const double g = driveSmoother.getNextValue() / 100.0;

            if (g != shapedDrive)
                shapedDrive = g;

            controls.drive[i] = shapedDrive;
            controls.gain[i] = trimSmoother.getNextValue();
            controls.crossfade[i] = fade;
            controls.dcShare[i] = previousDcShare + (dcShare - previousDcShare) * fade;

            if (fade < 1.0)
            {
                controls.fadingSamples = i + 1;
                fade = std::min (1.0, fade + crossfadeStep);
            }
        }

        drive = driveSmoother;
        trim = trimSmoother;
        crossfade = fade;

        controls.steadyDrive = true;

        for (int i = 1; i < m; ++i)
            controls.steadyDrive = controls.steadyDrive && controls.drive[i] == controls.drive[0];

        const int fading = controls.fadingSamples;
        current.update (mode, controls, m, referenceRateRatio);
        previous.update (previousMode, controls, fading, referenceRateRatio);

        for (int j = 0; j < sidesToRun; ++j)
        {
            const int side = std::min (j, 1);
            float* samples = channels[j] + start;

            // A non-finite sample leaves silence and keeps the followers and
            // the DC blocker clean, so the channel comes back with the next
            // good sample.
            for (int i = 0; i < m; ++i)
            {
                finite[i] = std::isfinite (samples[i]);
                x[i] = finite[i] ? (double) samples[i] * controls.gain[i] : 0.0;
            }

            applyCurve (mode, current, controls.drive, x, y, m);
            applyCurve (previousMode, previous, controls.drive, x, yPrevious, fading);

            // Held in locals for the loop, so the followers' chains stay in
            // registers rather than going through memory on every sample.
            double memory = warmMemory[side];
            DcBlocker blocker = dc[side];

            for (int i = 0; i < m; ++i)
            {
                if (! finite[i])
                {
                    samples[i] = 0.0f;
                    continue;
                }

                double out = mode == PreampMode::Warm ? warmStep (y[i], controls.drive[i], current.memoryRate[i], memory) : y[i];

                if (i < fading)
                {
                    const double cf = controls.crossfade[i];
                    const double yp = previousMode == PreampMode::Warm
                                        ? warmStep (yPrevious[i], controls.drive[i], previous.memoryRate[i], memory)
                                        : yPrevious[i];
                    out = (1.0 - cf) * yp + cf * out;
                }

                const double d = blocker.processSample (out);
                const auto result = (float) (out + controls.dcShare[i] * (d - out));
                samples[i] = std::isfinite (result) ? result : 0.0f;
            }

            warmMemory[side] = memory;
            dc[side] = blocker;
        }
    }
}
