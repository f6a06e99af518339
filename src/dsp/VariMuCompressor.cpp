#include "VariMuCompressor.h"
#include "CompressorFilters.h"
#include "FastMath.h"
#include "FastMathBlock.h"
#include "WorkBuffer.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace
{
    constexpr double attackStepsMs[] { 1.0, 3.0, 5.0, 10.0, 15.0, 30.0 };
    constexpr double releaseStepsSeconds[] { 0.1, 0.3, 0.6, 1.0, 2.0 };   // index 5 is Auto
    constexpr double sideChainStepsHz[] { 60.0, 60.0, 90.0, 150.0, 300.0 }; // index 0 (off) still runs at 60 Hz
    constexpr double sideChainQ = 0.707;                                    // damping 1 / 0.707

    constexpr double decibelsToGain = 0.11512925464970229;                  // ln 10 / 20
}

void VariMuCompressor::prepare (double newSampleRate, int maxBlock)
{
    prepareBase (newSampleRate, maxBlock);
    averageCoeff = 1.0 - (1.0 - 0.999) * 44100.0 / newSampleRate;

    CompressorFilters::prepare (sideChainHpf, dc, newSampleRate);

    thresholdDb.coefficient = onePoleCoefficient (newSampleRate, 0.03);
    drive.coefficient = onePoleCoefficient (newSampleRate, 0.03);
    makeupDb.coefficient = onePoleCoefficient (newSampleRate, 0.02);
    mix.coefficient = onePoleCoefficient (newSampleRate, 0.02);

    for (auto* smoother : { &thresholdDb, &drive, &makeupDb, &mix })
        smoother->current = smoother->target;

    meanSquare[0] = meanSquare[1] = 0.0;
    reductionDb = 0.0;
    reductionAverageDb = 0.0;
    gainReductionDb = 0.0f;

    prepareWorkBuffer (mixCopy, 2, juce::jmax (1, maxBlock));
    detectorCoeff = std::exp (-1.0 / (newSampleRate * 0.01));
}

void VariMuCompressor::applyUnitCharacter (const BusCharacter& master) noexcept
{
    thresholdOffsetDb = master.t4 * 0.3;
    timeScale = master.t3 * 0.01 + 1.0;
    colour = master.t5 * 0.3;
}

void VariMuCompressor::setParameters (double newThresholdDb, double newDrive, int attackIndex, int newReleaseIndex,
                                      double newMakeupDb, double mixPercent, int sideChainHpfIndex) noexcept
{
    thresholdDb.setTarget (newThresholdDb + thresholdOffsetDb);
    drive.setTarget (newDrive);
    makeupDb.setTarget (newMakeupDb);
    mix.setTarget (mixPercent * 0.01);

    const auto attackMs = attackStepsMs[juce::jlimit (0, 5, attackIndex)];
    attackCoeff = std::exp (-1.0 / (timeScale * attackMs * 0.001 * sampleRate));

    releaseIndex = juce::jlimit (0, 5, newReleaseIndex);

    if (releaseIndex == 5)
    {
        autoFastCoeff = std::exp (-1.0 / (sampleRate * 0.15 * timeScale));
        autoSlowCoeff = std::exp (-1.0 / (sampleRate * 1.5 * timeScale));
    }
    else
    {
        releaseCoeff = std::exp (-1.0 / (timeScale * releaseStepsSeconds[releaseIndex] * sampleRate));
    }

    const auto sideChain = juce::jlimit (0, 4, sideChainHpfIndex);
    sideChainActive = sideChain > 0;

    for (auto& filter : sideChainHpf)
        filter.design (SvfType::HighPass, sideChainStepsHz[sideChain], sideChainQ, 0.0);
}

void VariMuCompressor::reset() noexcept
{
    meanSquare[0] = meanSquare[1] = 0.0;
    reductionDb = 0.0;
    reductionAverageDb = 0.0;
    gainReductionDb = 0.0f;

    CompressorFilters::clear (sideChainHpf, dc);
}

void VariMuCompressor::process (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    double deepestReductionDb = 0.0;

    if (mixCopy.getNumChannels() >= 2 && mixCopy.getNumSamples() >= dryCopy.getNumSamples())
        processInPieces (buffer, numSamples, [this, &deepestReductionDb] (float* left, float* right, int count) noexcept
        {
            processPiece (left, right, count, deepestReductionDb);
        });

    gainReductionDb = meteredReductionDb (deepestReductionDb);
}

void VariMuCompressor::processPiece (float* left, float* right, int numSamples, double& deepestReductionDb) noexcept
{
    mixCopy.copyFrom (0, 0, left, numSamples);

    if (right != nullptr)
        mixCopy.copyFrom (1, 0, right, numSamples);

    // A one-channel buffer runs as a stereo pair with both sides the same.
    const float* const input[2] { mixCopy.getReadPointer (0), mixCopy.getReadPointer (right != nullptr ? 1 : 0) };
    float* const output[2] { left, right };
    const int channels = right != nullptr ? 2 : 1;
    const bool autoRelease = releaseIndex == 5;

    // The make-up gain is worked out again only when its smoothed control
    // moves (NaN: not yet worked out).
    double shapedMakeup = std::numeric_limits<double>::quiet_NaN();
    double makeupGain = 1.0;

    // The level 5 dB under the threshold (less a margin far wider than the
    // log's rounding), below which the knee gives no reduction: worked out
    // again only when the smoothed threshold moves.
    double kneeThreshold = std::numeric_limits<double>::quiet_NaN();
    double kneeLevel = 0.0;

    // The detector's level depends on the input and the smoothers alone, and
    // the gain on the reduction alone: a stretch at a time, the level's
    // logarithm and the gain's exponential run in SIMD lanes between the
    // passes, and only the reduction's recursion sample by sample.
    constexpr int stretch = 64;
    double threshold[stretch], driveAmount[stretch], makeup[stretch], wetShare[stretch];
    double level[stretch], levelLog[stretch], gain[stretch];
    bool reaches[stretch];   // the level is silent or reaches the knee

    for (int start = 0; start < numSamples; start += stretch)
    {
        const int m = std::min (stretch, numSamples - start);

        for (int i = 0; i < m; ++i)
        {
            threshold[i] = thresholdDb.getNextValue();

            if (! (threshold[i] == kneeThreshold))
            {
                kneeLevel = std::pow (10.0, (threshold[i] - 5.0) / 20.0) * (1.0 - 1.0e-9);
                kneeThreshold = threshold[i];
            }

            driveAmount[i] = drive.getNextValue();
            makeup[i] = makeupDb.getNextValue();
            wetShare[i] = mix.getNextValue();

            const double in[2] { (double) input[0][start + i], (double) input[1][start + i] };

            // The side-chain filters always run, so switching the high-pass in
            // finds them settled.
            const double filtered[2] { sideChainHpf[0].processSample (in[0]), sideChainHpf[1].processSample (in[1]) };

            for (int side = 0; side < 2; ++side)
            {
                const double key = sideChainActive ? filtered[side] : in[side];
                meanSquare[side] = key * key * (1.0 - detectorCoeff) + detectorCoeff * meanSquare[side];
            }

            level[i] = std::sqrt (std::max (meanSquare[0], meanSquare[1]));
            reaches[i] = level[i] <= 1.0e-10 || level[i] >= kneeLevel;
        }

        FastMathBlock::log10 (level, levelLog, m);

        for (int i = 0; i < m; ++i)
        {
            double reduction = 0.0;

            if (reaches[i])
            {
                const double levelDb = level[i] <= 1.0e-10 ? -120.0 : 20.0 * levelLog[i];

                // The ratio grows with the level over threshold and with the drive.
                const double over = levelDb - threshold[i];
                const double k = 0.12 * driveAmount[i] + 0.3;

                if (over >= 5.0)
                {
                    const double ratio = std::min (20.0, k * over * 0.12 + 1.5);
                    reduction = (1.0 - 1.0 / ratio) * over;
                }
                else if (over > -5.0)
                {
                    // 10 dB soft knee.
                    const double o = (over + 5.0) * (over + 5.0) / 20.0;
                    reduction = (1.0 - 1.0 / (o * k * 0.15 + 1.5)) * o;
                }
            }

            const double goal = -std::abs (reduction);

            double coeff;

            if (reductionDb > goal)
            {
                coeff = attackCoeff;
            }
            else if (autoRelease)
            {
                // Program-dependent release: slow while the recent goal has
                // averaged deeper than 4 dB, fast otherwise.
                reductionAverageDb = (1.0 - averageCoeff) * goal + averageCoeff * reductionAverageDb;
                coeff = reductionAverageDb < -4.0 ? autoSlowCoeff : autoFastCoeff;
            }
            else
            {
                coeff = releaseCoeff;
            }

            reductionDb = std::max (-40.0, (1.0 - coeff) * goal + coeff * reductionDb);
            deepestReductionDb = std::min (deepestReductionDb, reductionDb);
            gain[i] = reductionDb * decibelsToGain;
        }

        FastMathBlock::exp (gain, gain, m);

        for (int i = 0; i < m; ++i)
        {
            if (! (makeup[i] == shapedMakeup))
            {
                makeupGain = FastMath::exp (makeup[i] * decibelsToGain);
                shapedMakeup = makeup[i];
            }

            const double valveColour = 0.003 * driveAmount[i] + colour;
            const double in[2] { (double) input[0][start + i], (double) input[1][start + i] };

            for (int side = 0; side < 2; ++side)
            {
                double y = in[side] * gain[i];

                if (std::abs (valveColour) > 1.0e-8)
                    y -= std::abs (y) * y * valveColour;

                y = dc[side].processSample (y);

                if (side < channels)
                    output[side][start + i] = (float) (in[side] + (y * makeupGain - in[side]) * wetShare[i]);
            }
        }
    }
}
