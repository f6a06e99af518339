/*
 * Runs each aux return's stereo buffer through two stages per block. runInputStage reports whether
 * the buffer holds any sample above 1e-6, then runs the shared input stage with the return's
 * envelope, DC blockers and bias. runFaderAndPan ramps the fader gain, pans with equal power and
 * ramps a level gate toward open or toward the sends' peak. prepare and prepareStages must run
 * before processing. resetStages clears one return's input state, and settle clears every return's
 * envelope and settles its fader ramp.
 */
#include "AuxReturnSection.h"

#include "StageSnap.h"

#include "engine/BlockHelpers.h"

#include "dsp/InputStage.h"
#include "dsp/TapeMachine.h"   // dbToGain
#include "dsp/WorkBuffer.h"

using namespace BlockHelpers;

//==============================================================================
void AuxReturnSection::prepare (double sampleRate, int blockSize)
{
    for (int r = 0; r < numReturns; ++r)
    {
        // Envelope and gate level start at zero, so the first block's gate ramps up from silence.
        inputEnvelope[r] = 0.0;
        level[r] = 0.0f;
        faderRamp[r].setRampTime (sampleRate, 5.0);
        StageSnap::snap (pan[r], sampleRate, 0.005, 0.0f);
        prepareWorkBuffer (returnBuffers[r], 2, blockSize);
    }
}

void AuxReturnSection::prepareStages (double sampleRate, const BusCharacter& masterTolerance) noexcept
{
    applyUnitCharacter (masterTolerance);

    for (auto& side : dcBlockers)
        for (auto& blocker : side)
            blocker.prepare (sampleRate);
}

void AuxReturnSection::applyUnitCharacter (const BusCharacter& masterTolerance) noexcept
{
    // Both returns take the same bias, 0.6 times the master tolerance's t6.
    inputBias[0] = inputBias[1] = masterTolerance.t6 * 0.6;
}

void AuxReturnSection::resetStages (int r) noexcept
{
    inputEnvelope[r] = 0.0;

    // Zeroing each blocker's stored input and output restarts the filter from silence instead of
    // from old samples.
    for (auto& blocker : dcBlockers[r])
        blocker.x1 = blocker.y1 = 0.0;
}

void AuxReturnSection::settle() noexcept
{
    for (int r = 0; r < numReturns; ++r)
    {
        inputEnvelope[r] = 0.0;
        StageSnap::settle (faderRamp[r]);
    }
}

//==============================================================================
bool AuxReturnSection::runInputStage (int r, juce::AudioBuffer<float>& aux, int n, double attackCoeff,
                                      double releaseCoeff) noexcept
{
    // Write pointers, as every later stage takes them: the buffer stops
    // calling itself clear, so the gate and the sum into the master run on
    // it whether or not a send added to it.
    const auto* left = aux.getWritePointer (0);
    const auto* right = aux.getWritePointer (1);
    // Tested before processInputStage alters the samples, so it reflects what arrived in the
    // buffer for this block.
    const bool sounding = anySampleAbove (left, n, 1e-6f) || anySampleAbove (right, n, 1e-6f);

    processInputStage (aux, n, inputEnvelope[r], attackCoeff, releaseCoeff, auxReturnInputHeadroom,
                       dcBlockers[r][0], dcBlockers[r][1], inputBias[r]);

    return sounding;
}

void AuxReturnSection::runFaderAndPan (int r, juce::AudioBuffer<float>& aux, int n, const Controls& controls,
                                       bool sounding) noexcept
{
    // A muted return targets gain 0; otherwise the fader's dB is converted to linear gain and the
    // ramp moves toward it over the block.
    faderRamp[r].setTarget (controls.muted ? 0.0 : (double) dbToGain (controls.faderDb));
    applyLinearRamp (faderRamp[r], aux, n);

    const auto panOverBlock = rampOverBlock (pan[r], controls.pan, n);
    applyEqualPowerPan (aux, n, panOverBlock.start, panOverBlock.end);

    // Level gate: a silent return follows its open sends.
    const float target = sounding ? 1.0f : juce::jlimit (0.0f, 1.0f, controls.sendPeakGain);
    aux.applyGainRamp (0, n, level[r], target);
    level[r] = target;
}

//==============================================================================
AuxReturnSection::Readings AuxReturnSection::readings (int r) const noexcept
{
    // r is not checked, so it must lie in 0..numReturns-1.
    Readings out;
    out.level = level[r];
    out.inputEnvelope = inputEnvelope[r];
    out.inputBias = inputBias[r];
    out.faderGain = faderRamp[r].current;
    out.faderRampSteps = faderRamp[r].steps;
    out.pan = pan[r].getCurrentValue();
    return out;
}
