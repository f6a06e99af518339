/*
 * Runs the summing amplifier in passes of up to 64 samples: each pass first fills a scratch array
 * with both sides' biased, driven input, left in the first m entries and right in the next m, and
 * takes its tanh in one block call, then runs the bells, fullness envelopes, low-passes, shared
 * power follower, noise and DC blockers sample by sample. prepare() designs the filters and sets
 * the time constants and noise state, then ends with reset(); applyUnitCharacter() then reshapes
 * the bell and sets bias, drive offset and noise tolerance; process() reads activeSources once per
 * block.
 */
#include "SummingAmp.h"
#include "FastMath.h"
#include "FastMathBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{
    constexpr double bellHz = 70.0;
    constexpr double bellQ = 0.5;
    constexpr double bellGainDb = 1.8;

    /** Samples per pass: the drive's tanh of both sides over a pass in SIMD
        lanes, then the filters and followers sample by sample. */
    constexpr int passLength = 64;

    double finiteOrSilence (float sample) noexcept
    {
        return std::isfinite (sample) ? (double) sample : 0.0;
    }

    // Compares bit patterns, not values: 0.0 and -0.0 differ here. The first value is always read,
    // so n must be at least 1.
    bool allSameBits (const double* values, int n) noexcept
    {
        uint64_t first, differ = 0;
        std::memcpy (&first, values, sizeof first);

        for (int i = 1; i < n; ++i)
        {
            uint64_t bits;
            std::memcpy (&bits, values + i, sizeof bits);
            differ |= bits ^ first;
        }

        return differ == 0;
    }

    /** A raw generator output read as a signed 64-bit value, scaled to [-1, 1). */
    double signedUnit (uint64_t bits) noexcept
    {
        // The signed cast keeps the top bit as the sign, and 2^-63 maps the range -2^63 .. 2^63-1
        // onto [-1, 1).
        return (double) (int64_t) bits * 0x1.0p-63;
    }
}

void SummingAmp::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    // Example: at 88200 Hz the scale is 3.2e-5 times sqrt (2), about 4.53e-5.
    noiseScale = 3.2e-5 * std::sqrt (newSampleRate / 44100.0);

    for (int side = 0; side < 2; ++side)
    {
        bell[side].sampleRate = newSampleRate;
        bell[side].reset();
        lowPass[side].sampleRate = newSampleRate;
        lowPass[side].reset();
        dc[side].prepare (newSampleRate);
        bell[side].design (SvfType::Bell, bellHz, bellQ, bellGainDb);
        lowPass[side].design (SvfType::LowPass, 24000.0, 0.65, 0.0);
    }

    levelAttackCoeff = onePoleCoefficient (newSampleRate, 0.0003);
    levelReleaseCoeff = onePoleCoefficient (newSampleRate, 0.08);

    noise.s0 = 0x38F1DC39D1906B6Full;
    noise.s1 = 0xDFE4142236DD9517ull;
    noise.s2 = 0x30C0356884C4F31Full;
    noise.s3 = 0x3E293305663E57F9ull;

    fullnessCoeff = onePoleCoefficient (newSampleRate, 0.005);
    level = 0.0;
    fullnessEnvelope[0] = fullnessEnvelope[1] = 0.0;

    reset();
}

void SummingAmp::applyUnitCharacter (const BusCharacter& master) noexcept
{
    // The filter itself ignores a non-finite design and limits the
    // frequency to [10 Hz, 0.49 * sampleRate].
    for (auto& filter : bell)
        filter.design (SvfType::Bell, bellHz * ((master.t0 - 1.0) * 0.15 + 1.0), bellQ, bellGainDb);

    if (std::isfinite (master.t7))
        noiseTolerance = master.t7;

    if (std::isfinite (master.t5))
        bias = master.t5;

    if (std::isfinite (master.t4))
        driveOffset = master.t4;
}

void SummingAmp::reset() noexcept
{
    for (int side = 0; side < 2; ++side)
    {
        bell[side].reset();
        lowPass[side].reset();
        dc[side].x1 = dc[side].y1 = 0.0;
        fullnessEnvelope[side] = 0.0;
    }

    level = 0.0;
}

void SummingAmp::process (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    const int n = juce::jmin (numSamples, buffer.getNumSamples());

    if (buffer.getNumChannels() < 1 || n < 1)
        return;

    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;

    // Everything that depends on the number of sounding sources is fixed for the block.
    const double sources = (double) std::max<int32_t> (1, activeSources);
    // Example: 8 sources give s = 1, f = 0.14, drive 1.14 plus the offset, levelScale 0.008; one
    // source gives s of about 0.354 and f of about 0.088.
    const double s = std::sqrt (sources / 8.0);
    const double f = 0.08 * s + 0.06;
    const double drive = 1.0 + f + 0.01 * driveOffset;
    // Dividing by tanh (drive) later makes an unbiased input of 1 leave the drive at exactly 1.
    const double norm = std::tanh (drive);
    const double leftOffset = f * bias;
    // The sides lean apart: with bias 0.01 and f = 0.14 the left moves up by 0.0014 and the right
    // down by 0.00126.
    const double rightOffset = -0.9 * f * bias;
    const double levelScale = 0.005 * s + 0.003;
    const double noiseAmplitude = std::sqrt (sources) * noiseScale * noiseTolerance;

    double driven[2 * passLength];   // left, then right

    for (int start = 0; start < n; start += passLength)
    {
        const int m = std::min (passLength, n - start);

        for (int i = 0; i < m; ++i)
        {
            const double l = finiteOrSilence (left[start + i]);
            // A one-channel buffer drives both sides with the same sample; the right result is
            // computed but never written.
            const double r = right != nullptr ? finiteOrSilence (right[start + i]) : l;
            driven[i] = (l + leftOffset) * drive;
            driven[m + i] = (r + rightOffset) * drive;
        }

        // A pass of one value per side (silence, mostly) needs one tanh a side.
        if (allSameBits (driven, m) && allSameBits (driven + m, m))
        {
            const double leftValue = FastMath::tanh (driven[0]);
            const double rightValue = FastMath::tanh (driven[m]);
            std::fill (driven, driven + m, leftValue);
            std::fill (driven + m, driven + 2 * m, rightValue);
        }
        else
        {
            FastMathBlock::tanh (driven, driven, 2 * m);
        }

        for (int i = 0; i < 2 * m; ++i)
            driven[i] = driven[i] / norm;

        for (int i = 0; i < m; ++i)
        {
            double a = driven[i];
            double b = driven[m + i];

            a = bell[0].processSample (a);
            b = bell[1].processSample (b);

            fullnessEnvelope[0] += (std::abs (a) - fullnessEnvelope[0]) * fullnessCoeff;
            fullnessEnvelope[1] += (std::abs (b) - fullnessEnvelope[1]) * fullnessCoeff;
            // The added term grows with the envelope until 0.03 x envelope reaches the 0.04 cap at
            // an envelope of 4/3; at 0.5 it adds 0.015 x a x |a|.
            a += std::min (0.04, 0.03 * fullnessEnvelope[0]) * a * std::abs (a);
            b += std::min (0.04, 0.03 * fullnessEnvelope[1]) * b * std::abs (b);

            a = lowPass[0].processSample (a);
            b = lowPass[1].processSample (b);

            const double power = (a * a + b * b) * levelScale;
            level += (power - level) * (power > level ? levelAttackCoeff : levelReleaseCoeff);
            // The gain follows the summed power of both sides: a level of 0.01 gives about 0.990
            // on each.
            const double gain = 1.0 / (level + 1.0);

            // Two values are drawn every sample, mono or not, so the generator's position depends
            // only on the samples processed.
            const double noiseLeft = signedUnit (noise.next());
            const double noiseRight = signedUnit (noise.next());

            const double outLeft = dc[0].processSample (noiseLeft * noiseAmplitude + gain * a);
            const double outRight = dc[1].processSample (noiseRight * noiseAmplitude + gain * b);

            left[start + i] = (float) outLeft;

            if (right != nullptr)
                right[start + i] = (float) outRight;
        }
    }
}
