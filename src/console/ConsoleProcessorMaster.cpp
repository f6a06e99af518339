#include "ConsoleProcessor.h"

#include "engine/BlockHelpers.h"

#include "dsp/InputStage.h"
#include "dsp/SafetyLimiter.h"

#include <cmath>

/*  The two aux returns and the master section of the block: the returns'
    input stage, fader, pan and level gate; then the summing amplifier, the
    master's mute gate, input stage, EQ, vari-mu compressor, diode limiter,
    trim and dual pan, the crossfade after a tape quality change and the
    safety limiter.
*/

using namespace BlockHelpers;

//==============================================================================
void ConsoleProcessor::processAuxReturns (BlockContext& block) noexcept
{
    const int n = block.numSamples;
    const auto& view = *block.parameters;
    const auto& cache = *view.cache;

    for (int r = 0; r < 2; ++r)
    {
        auto& aux = block.auxReturns[r];
        auto* left = aux.getWritePointer (0);
        auto* right = aux.getWritePointer (1);
        const bool hasSignal = anySampleAbove (left, n, 1e-6f) || anySampleAbove (right, n, 1e-6f);

        processInputStage (aux, n, auxInputEnvelope[r], inputStageAttackCoeff, inputStageReleaseCoeff,
                           auxReturnInputHeadroom, auxDcBlockers[r][0], auxDcBlockers[r][1], auxInputBias[r]);

        runAuxInserts (r, aux, n, block);

        if (containNonFinite (aux, n, 40 + r, 50 + r))
            resetAuxReturnStages (r);

        const bool muted = isParameterOn (cache.aux (r, ParameterCache::auxMute));
        auxFaderRamp[r].setTarget (muted ? 0.0 : (double) dbToGain (view.overridable (OverrideTable::auxFader, r)));
        applyLinearRamp (auxFaderRamp[r], aux, n);

        const auto pan = rampOverBlock (auxPan[r], view.overridable (OverrideTable::auxPan, r), n);
        applyEqualPowerPan (aux, n, pan.start, pan.end);

        // Level gate: a silent return follows its open sends, so a plug-in
        // tail on it fades once every send is closed.
        const float target = hasSignal ? 1.0f : juce::jlimit (0.0f, 1.0f, block.auxPeakGain[r]);
        aux.applyGainRamp (0, n, auxReturnLevel[r], target);
        auxReturnLevel[r] = target;

        meters.auxPeakL[r] = peakDb (left, n);
        meters.auxPeakR[r] = peakDb (right, n);
        meters.auxRmsL[r] = rmsDb (left, n);
        meters.auxRmsR[r] = rmsDb (right, n);

        block.master->addFrom (0, 0, aux, 0, 0, n);
        block.master->addFrom (1, 0, aux, 1, 0, n);
    }
}

void ConsoleProcessor::processMasterChain (BlockContext& block) noexcept
{
    const int n = block.numSamples;
    const auto& view = *block.parameters;
    const auto& cache = *view.cache;
    auto& master = *block.master;

    // Sounding sources feed the summing amplifier.
    int sources = 0;

    for (int b = 0; b < 8; ++b)
    {
        const auto& bus = block.buses[b];
        const auto* left = bus.getReadPointer (0);
        const auto* right = bus.getReadPointer (1);

        for (int i = 0; i < n; ++i)
        {
            if (std::abs (left[i]) + std::abs (right[i]) > 1e-6f)
            {
                ++sources;
                break;
            }
        }
    }

    for (int r = 0; r < 2; ++r)
        if (anySampleAbove (block.auxReturns[r].getReadPointer (0), n, 1e-6f))
            ++sources;

    summingAmp.activeSources = juce::jmax (1, sources);
    summingAmp.process (master, n);

    // Mute gate.
    const auto [g0, g1] = rampOverBlock (masterMuteGain, isParameterOn (cache.master (ParameterCache::masterMute)) ? 0.0f : 1.0f, n);

    if (g0 < 1e-4f && g1 < 1e-4f)
        master.clear (0, n);
    else if (g0 < 0.9999f || g1 < 0.9999f)
        master.applyGainRamp (0, n, g0, g1);

    processInputStage (master, n, masterInputEnvelope, inputStageAttackCoeff, inputStageReleaseCoeff,
                       masterInputHeadroom, masterDcBlockers[0], masterDcBlockers[1], masterInputBias);

    ConsoleEq::Settings eq;
    eq.hpfHz = ConsoleEq::highPassHzForChoice (readParameterValue (cache.master (ParameterCache::masterEqHpf)));
    eq.lowHz = readParameterValue (cache.master (ParameterCache::masterEqLowFreq));
    eq.lowGainDb = readParameterValue (cache.master (ParameterCache::masterEqLowGain));
    eq.midHz = readParameterValue (cache.master (ParameterCache::masterEqMidFreq));
    eq.midGainDb = readParameterValue (cache.master (ParameterCache::masterEqMidGain));
    eq.highHz = readParameterValue (cache.master (ParameterCache::masterEqHighFreq));
    eq.highGainDb = readParameterValue (cache.master (ParameterCache::masterEqHighGain));
    eq.bypassed = isParameterOn (cache.master (ParameterCache::masterEqBypass));
    {
        // As a group of one: a glide of its bands is designed and filtered
        // with both sides side by side, as the buses' are.
        ConsoleEq* eqs[] { &masterEq };
        juce::AudioBuffer<float>* buffers[] { &master };
        ConsoleEq::processGroup (eqs, buffers, &eq, 1, n);
    }

    variMu.setBypassed (isParameterOn (cache.master (ParameterCache::masterCompBypass)));
    variMu.setParameters (readParameterValue (cache.master (ParameterCache::masterCompThreshold)),
                          readParameterValue (cache.master (ParameterCache::masterCompDrive)),
                          choiceIndex (cache.master (ParameterCache::masterCompAttack)),
                          choiceIndex (cache.master (ParameterCache::masterCompRelease)),
                          readParameterValue (cache.master (ParameterCache::masterCompMakeup)),
                          readParameterValue (cache.master (ParameterCache::masterCompMix)),
                          choiceIndex (cache.master (ParameterCache::masterCompScHpf)));
    variMu.process (master, n);

    limiter.setBypassed (isParameterOn (cache.master (ParameterCache::masterLimBypass)));
    limiter.setParameters (readParameterValue (cache.master (ParameterCache::masterLimThreshold)),
                           readParameterValue (cache.master (ParameterCache::masterLimCeiling)),
                           choiceIndex (cache.master (ParameterCache::masterLimRelease)));
    limiter.process (master, n);

    runMasterInserts (master, n, block);

    // Trim.
    masterFaderRamp.setTarget (dbToGain (view.overridable (OverrideTable::masterTrim, 0)));
    applyLinearRamp (masterFaderRamp, master, n);

    // Dual pan, by the law of the bus pan.
    const auto panL = rampOverBlock (masterPanL, view.overridable (OverrideTable::masterPanL, 0), n);
    const auto panR = rampOverBlock (masterPanR, view.overridable (OverrideTable::masterPanR, 0), n);
    applyDualPan (master, n, panL.start, panL.end, panR.start, panR.end);

    if (containNonFinite (master, n, 42, 200))
        resetMasterStages();
}

void ConsoleProcessor::applyQualityCrossfade (BlockContext& block) noexcept
{
    if (qualityCrossfadePosition >= 1.0f)
    {
        qualityCrossfadeActive = false;
        return;
    }

    const float step = 1.0f / (float) juce::jmax (1.0, 0.01 * sampleRate);
    float position = qualityCrossfadePosition;

    for (int ch = 0; ch < 2; ++ch)
    {
        position = qualityCrossfadePosition;
        auto* out = block.master->getWritePointer (ch);
        const auto* previous = qualityCrossfadeBuffer.getReadPointer (ch);

        for (int i = 0; i < block.numSamples; ++i)
        {
            position = juce::jmin (1.0f, position + step);
            out[i] = (1.0f - position) * previous[i] + position * out[i];
        }
    }

    qualityCrossfadePosition = position;

    if (position >= 1.0f)
        qualityCrossfadeActive = false;
}

void ConsoleProcessor::applySafetyLimiter (BlockContext& block) noexcept
{
    processSafetyLimiter (*block.master, block.numSamples, safetyEnvelope[0], safetyAttackCoeff, safetyReleaseCoeff);
}
