#include "ConsoleProcessor.h"

#include "engine/BlockHelpers.h"

/*  The block's tail after the buses: the two aux returns into the master,
    then the master section, each section's stages run around the inserts
    on it and the check for non-finite audio the engine keeps for every
    strip. The sections hold their own state (AuxReturnSection,
    MasterSection); what they read of the desk comes from the block's
    parameter view.
*/

using namespace BlockHelpers;

//==============================================================================
void ConsoleProcessor::processAuxReturns (BlockContext& block) noexcept
{
    const int n = block.numSamples;
    const auto& view = *block.parameters;
    const auto& cache = *view.cache;

    for (int r = 0; r < AuxReturnSection::numReturns; ++r)
    {
        auto& aux = block.auxReturns[r];
        const bool sounding = auxReturnSection.runInputStage (r, aux, n, inputStageAttackCoeff, inputStageReleaseCoeff);

        runAuxInserts (r, aux, n, block);

        if (containNonFinite (aux, n, 40 + r, 50 + r))
            auxReturnSection.resetStages (r);

        AuxReturnSection::Controls controls;
        controls.muted = isParameterOn (cache.aux (r, ParameterCache::auxMute));
        controls.faderDb = view.overridable (OverrideTable::auxFader, r);
        controls.pan = view.overridable (OverrideTable::auxPan, r);
        controls.sendPeakGain = block.auxPeakGain[r];
        auxReturnSection.runFaderAndPan (r, aux, n, controls, sounding);

        const auto* left = aux.getReadPointer (0);
        const auto* right = aux.getReadPointer (1);
        meterSnapshot.auxPeakL[r] = peakDb (left, n);
        meterSnapshot.auxPeakR[r] = peakDb (right, n);
        meterSnapshot.auxRmsL[r] = rmsDb (left, n);
        meterSnapshot.auxRmsR[r] = rmsDb (right, n);

        block.master->addFrom (0, 0, aux, 0, 0, n);
        block.master->addFrom (1, 0, aux, 1, 0, n);
    }
}

void ConsoleProcessor::processMasterChain (BlockContext& block) noexcept
{
    const int n = block.numSamples;
    const auto& view = *block.parameters;
    auto& master = *block.master;

    masterSection.runSummingToLimiter (master, n, block.buses, block.auxReturns, *view.cache, inputStageAttackCoeff,
                                       inputStageReleaseCoeff);

    runMasterInserts (master, n, block);

    MasterSection::TrimAndPan controls;
    controls.trimDb = view.overridable (OverrideTable::masterTrim, 0);
    controls.panL = view.overridable (OverrideTable::masterPanL, 0);
    controls.panR = view.overridable (OverrideTable::masterPanR, 0);
    masterSection.runTrimAndPan (master, n, controls);

    if (containNonFinite (master, n, 42, 200))
        masterSection.resetStages();
}
