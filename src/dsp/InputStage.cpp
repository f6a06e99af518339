#include "InputStage.h"
#include "FastMath.h"
#include "FastMathBlock.h"
#include "LaneDispatch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{
    // 20 log10 (e) / 12: dB above -18 dBFS per 12 dB, from the natural log.
    constexpr double nepersToTwelveDbSteps = 0.7238241365054197;
    constexpr double kneeOffsetSteps = 1.5;     // -18 dBFS is 1.5 steps of 12 dB below full scale
    constexpr double envelopeFloor = 1e-9;
    constexpr double squeeze = 0.05;
    constexpr double outputLimit = 2.0;

    /** Samples per pass: the envelope, the logs and tanhs, then the DC
        blockers run over this many samples at a time. */
    constexpr int passLength = 64;

    double finiteOrSilence (float sample) noexcept
    {
        return std::isfinite (sample) ? (double) sample : 0.0;
    }

    /** The per-strip constants of the drive law. */
    struct DriveLaw
    {
        double stepsPerNeper;
        double stepsAtFullScale;
        double kneeEnvelope;

        explicit DriveLaw (float headroom) noexcept
        {
            const double h = std::max (0.1, (double) headroom);
            stepsPerNeper = (2.0 / h) * nepersToTwelveDbSteps;
            stepsAtFullScale = (2.0 / h) * kneeOffsetSteps;

            // Below the knee the drive is exactly 1: the envelope is compared
            // with the knee (less a margin far wider than the log's rounding)
            // instead of taking its log.
            kneeEnvelope = std::exp (-stepsAtFullScale / stepsPerNeper) * (1.0 - 1.0e-9);
        }

        bool aboveKnee (double flooredEnvelope) const noexcept    { return ! (flooredEnvelope < kneeEnvelope); }

        /** The drive for an envelope (plus its floor) whose log is logOfFloored;
            the log is read only above the knee. */
        double drive (double flooredEnvelope, double logOfFloored) const noexcept
        {
            return flooredEnvelope < kneeEnvelope ? 1.0
                                                  : 1.0 + std::max (0.0, stepsPerNeper * logOfFloored + stepsAtFullScale);
        }
    };

    double advanceEnvelope (double& envelope, double level, double attackCoeff, double releaseCoeff) noexcept
    {
        envelope += (level - envelope) * (level > envelope ? attackCoeff : releaseCoeff);
        return envelope + envelopeFloor;
    }

    double leftOffset (double drive, double bias) noexcept    { return ((drive - 1.0) * 0.8 + 0.2) * bias; }
    double rightOffset (double drive, double bias) noexcept   { return -((drive - 1.0) * 0.85 + 0.15) * bias; }

    double tanhArgument (double x, double offset, double drive) noexcept   { return (x + offset) * drive; }

    /** The saturated sample, brought back to unity small-signal gain, with its peaks squeezed. */
    double squeezed (double tanhOfArgument, double drive) noexcept
    {
        const double y = tanhOfArgument / drive;
        return y / (std::abs (y) * squeeze + 1.0);
    }

    double blockAndLimit (double y, DcBlocker& blocker) noexcept
    {
        return std::clamp (blocker.processSample (y), -outputLimit, outputLimit);
    }

    bool allPositiveZero (const float* samples, int n) noexcept
    {
        uint32_t any = 0;

        for (int i = 0; i < n; ++i)
        {
            uint32_t bits;
            std::memcpy (&bits, samples + i, sizeof bits);
            any |= bits;
        }

        return any == 0;
    }

    bool sameBits (double a, double b) noexcept
    {
        return std::memcmp (&a, &b, sizeof a) == 0;
    }

    /** Takes a block of +0 samples through a strip that has come to rest on
        silence, and returns true; returns false, having changed nothing,
        where the stage must run in full.

        At rest the drive is 1 all through the block (the envelope stays
        below the knee), so every sample reaches each DC blocker as the same
        value; when the blocker already holds that value with no output, one
        step changes neither its state nor the +0 sample, and so neither does
        any later step of the block. Only the envelope moves: it is advanced
        exactly as the full stage advances it. A silent strip settles there a
        few seconds after its signal stops, and then costs its envelope alone
        instead of a block of logs and tanhs. */
    bool passSilenceAtRest (const float* left, const float* right, int n, double& envelope,
                            double attackCoeff, double releaseCoeff, const DriveLaw& law,
                            const DcBlocker& dcLeft, const DcBlocker& dcRight, double bias) noexcept
    {
        if (! allPositiveZero (left, n) || (right != nullptr && ! allPositiveZero (right, n)))
            return false;

        double settled = envelope;

        if (law.aboveKnee (advanceEnvelope (settled, 0.0, attackCoeff, releaseCoeff)))
            return false;

        const double drive = 1.0;   // below the knee

        const auto sideRests = [drive] (double offset, const DcBlocker& blocker)
        {
            const double y = squeezed (FastMath::tanh (tanhArgument (0.0, offset, drive)), drive);
            auto next = blocker;
            const auto out = (float) blockAndLimit (y, next);
            uint32_t outBits;
            std::memcpy (&outBits, &out, sizeof outBits);

            return outBits == 0 && sameBits (next.x1, blocker.x1) && sameBits (next.y1, blocker.y1);
        };

        if (! sideRests (leftOffset (drive, bias), dcLeft)
            || (right != nullptr && ! sideRests (rightOffset (drive, bias), dcRight)))
            return false;

        // An envelope that no longer moves (it has decayed to where its
        // release step rounds away) needs no steps at all.
        if (sameBits (settled, envelope))
            return true;

        settled = envelope;

        for (int i = 0; i < n; ++i)
            if (law.aboveKnee (advanceEnvelope (settled, 0.0, attackCoeff, releaseCoeff)))
                return false;

        envelope = settled;
        return true;
    }
}

namespace
{
    /** One strip's stage over a block that must run in full, compiled for
        each lane width LaneDispatch picks. */
    ZORV_LANE_INLINE void runStage (float* left, float* right, int n, double& envelope, double attackCoeff,
                                    double releaseCoeff, const DriveLaw& law, DcBlocker& dcLeft, DcBlocker& dcRight,
                                    double bias) noexcept
    {
        // Per pass: the envelope (a cheap recursion), then the logs of the drive
        // and the tanhs of both sides over the whole pass, then the DC blockers.
        // Every sample sees the same arithmetic as one taken alone.
        double in[2][passLength];
        double floored[passLength], logs[passLength], drives[passLength];
        double shaped[2 * passLength];   // left, then right

        // The recursions' states in locals, so their chains stay in registers.
        double follower = envelope;
        DcBlocker blockLeft = dcLeft, blockRight = dcRight;

        for (int start = 0; start < n; start += passLength)
        {
            const int m = std::min (passLength, n - start);
            bool anyAboveKnee = false;

            for (int i = 0; i < m; ++i)
            {
                const double l = finiteOrSilence (left[start + i]);
                const double r = right != nullptr ? finiteOrSilence (right[start + i]) : 0.0;
                const double level = right != nullptr ? std::max (std::abs (l), std::abs (r)) : std::abs (l);

                in[0][i] = l;
                in[1][i] = r;
                floored[i] = advanceEnvelope (follower, level, attackCoeff, releaseCoeff);
                anyAboveKnee = anyAboveKnee || law.aboveKnee (floored[i]);
            }

            if (anyAboveKnee)
                FastMathBlock::log (floored, logs, m);

            for (int i = 0; i < m; ++i)
                drives[i] = law.drive (floored[i], anyAboveKnee ? logs[i] : 0.0);

            for (int i = 0; i < m; ++i)
                shaped[i] = tanhArgument (in[0][i], leftOffset (drives[i], bias), drives[i]);

            const int sides = right != nullptr ? 2 : 1;

            if (right != nullptr)
                for (int i = 0; i < m; ++i)
                    shaped[m + i] = tanhArgument (in[1][i], rightOffset (drives[i], bias), drives[i]);

            FastMathBlock::tanh (shaped, shaped, sides * m);

            for (int i = 0; i < m; ++i)
                shaped[i] = squeezed (shaped[i], drives[i]);

            if (right != nullptr)
            {
                for (int i = 0; i < m; ++i)
                    shaped[m + i] = squeezed (shaped[m + i], drives[i]);

                for (int i = 0; i < m; ++i)
                {
                    left[start + i] = (float) blockAndLimit (shaped[i], blockLeft);
                    right[start + i] = (float) blockAndLimit (shaped[m + i], blockRight);
                }
            }
            else
            {
                for (int i = 0; i < m; ++i)
                    left[start + i] = (float) blockAndLimit (shaped[i], blockLeft);
            }
        }

        envelope = follower;
        dcLeft = blockLeft;

        if (right != nullptr)
            dcRight = blockRight;
    }
}

void processInputStage (juce::AudioBuffer<float>& buffer, int numSamples, double& envelope,
                        double attackCoeff, double releaseCoeff, float headroom,
                        DcBlocker& dcLeft, DcBlocker& dcRight, double bias) noexcept
{
    const int n = juce::jmin (numSamples, buffer.getNumSamples());

    if (buffer.getNumChannels() < 1 || n < 1)
        return;

    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;

    const DriveLaw law (headroom);

    if (passSilenceAtRest (left, right, n, envelope, attackCoeff, releaseCoeff, law, dcLeft, dcRight, bias))
        return;

    LaneDispatch::run ([&] () ZORV_LANE_KERNEL
    {
        runStage (left, right, n, envelope, attackCoeff, releaseCoeff, law, dcLeft, dcRight, bias);
    });
}

namespace
{
    /** The strips that run in full, side by side: processInputStageGroup()'s
        passes, compiled for each lane width LaneDispatch picks. */
    ZORV_LANE_INLINE void runStageLanes (const InputStageUnit* const* lanes, float* const* left, float* const* right,
                                         int numLanes, int n, double attackCoeff, double releaseCoeff,
                                         const DriveLaw& law) noexcept
    {
        // As processInputStage()'s passes, with the recursions of every strip
        // interleaved: the followers side by side, the logs and tanhs a strip at
        // a time, then the DC blockers of every side side by side.
        double in[maxInputStageGroup][2][passLength];
        double floored[maxInputStageGroup][passLength];
        double logs[passLength];
        double drives[maxInputStageGroup][passLength];
        double shaped[maxInputStageGroup][2 * passLength];   // left, then right

        double follower[maxInputStageGroup];
        DcBlocker blockLeft[maxInputStageGroup], blockRight[maxInputStageGroup];

        for (int j = 0; j < numLanes; ++j)
        {
            follower[j] = *lanes[j]->envelope;
            blockLeft[j] = *lanes[j]->dcLeft;
            blockRight[j] = *lanes[j]->dcRight;
        }

        for (int start = 0; start < n; start += passLength)
        {
            const int m = std::min (passLength, n - start);
            bool anyAboveKnee[maxInputStageGroup] {};

            for (int i = 0; i < m; ++i)
            {
                for (int j = 0; j < numLanes; ++j)
                {
                    const double l = finiteOrSilence (left[j][start + i]);
                    const double r = finiteOrSilence (right[j][start + i]);
                    const double level = std::max (std::abs (l), std::abs (r));

                    in[j][0][i] = l;
                    in[j][1][i] = r;
                    floored[j][i] = advanceEnvelope (follower[j], level, attackCoeff, releaseCoeff);
                    anyAboveKnee[j] = anyAboveKnee[j] || law.aboveKnee (floored[j][i]);
                }
            }

            for (int j = 0; j < numLanes; ++j)
            {
                const double bias = lanes[j]->bias;
                double* d = drives[j];
                double* s = shaped[j];

                if (anyAboveKnee[j])
                    FastMathBlock::log (floored[j], logs, m);

                for (int i = 0; i < m; ++i)
                    d[i] = law.drive (floored[j][i], anyAboveKnee[j] ? logs[i] : 0.0);

                for (int i = 0; i < m; ++i)
                    s[i] = tanhArgument (in[j][0][i], leftOffset (d[i], bias), d[i]);

                for (int i = 0; i < m; ++i)
                    s[m + i] = tanhArgument (in[j][1][i], rightOffset (d[i], bias), d[i]);

                FastMathBlock::tanh (s, s, 2 * m);

                for (int i = 0; i < m; ++i)
                    s[i] = squeezed (s[i], d[i]);

                for (int i = 0; i < m; ++i)
                    s[m + i] = squeezed (s[m + i], d[i]);
            }

            for (int i = 0; i < m; ++i)
            {
                for (int j = 0; j < numLanes; ++j)
                {
                    left[j][start + i] = (float) blockAndLimit (shaped[j][i], blockLeft[j]);
                    right[j][start + i] = (float) blockAndLimit (shaped[j][m + i], blockRight[j]);
                }
            }
        }

        for (int j = 0; j < numLanes; ++j)
        {
            *lanes[j]->envelope = follower[j];
            *lanes[j]->dcLeft = blockLeft[j];
            *lanes[j]->dcRight = blockRight[j];
        }
    }
}

void processInputStageGroup (const InputStageUnit* units, int count, int numSamples,
                             double attackCoeff, double releaseCoeff, float headroom) noexcept
{
    // A strip alone keeps its states in registers.
    if (count == 1)
    {
        processInputStage (*units[0].buffer, numSamples, *units[0].envelope, attackCoeff, releaseCoeff, headroom,
                           *units[0].dcLeft, *units[0].dcRight, units[0].bias);
        return;
    }

    const DriveLaw law (headroom);

    // The stereo strips that must run in full, with the block's length;
    // any other strip runs alone.
    float* left[maxInputStageGroup];
    float* right[maxInputStageGroup];
    const InputStageUnit* lanes[maxInputStageGroup];
    int numLanes = 0;
    const int n = numSamples;

    for (int k = 0; k < std::min (count, maxInputStageGroup); ++k)
    {
        const auto& unit = units[k];
        auto& buffer = *unit.buffer;

        if (buffer.getNumChannels() < 2 || buffer.getNumSamples() < n || n < 1)
        {
            processInputStage (buffer, n, *unit.envelope, attackCoeff, releaseCoeff, headroom,
                               *unit.dcLeft, *unit.dcRight, unit.bias);
            continue;
        }

        float* l = buffer.getWritePointer (0);
        float* r = buffer.getWritePointer (1);

        if (passSilenceAtRest (l, r, n, *unit.envelope, attackCoeff, releaseCoeff, law, *unit.dcLeft, *unit.dcRight, unit.bias))
            continue;

        left[numLanes] = l;
        right[numLanes] = r;
        lanes[numLanes] = &unit;
        ++numLanes;
    }

    if (numLanes == 0)
        return;

    LaneDispatch::run ([&] () ZORV_LANE_KERNEL
    {
        runStageLanes (lanes, left, right, numLanes, n, attackCoeff, releaseCoeff, law);
    });
}
