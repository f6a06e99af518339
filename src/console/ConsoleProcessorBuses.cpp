#include "ConsoleProcessor.h"

#include "engine/BlockHelpers.h"

/*  The eight group buses of the block: the solo state derived once per
    block, then the buses in waves along their order, each bus's steps
    (BusSection) run around its inserts and the check for non-finite audio
    the engine keeps for every strip, with the meters, a render's tap and
    the tape between its pan and its routes to the later buses and the
    master.
*/

using namespace BlockHelpers;

//==============================================================================
void ConsoleProcessor::updateSolos (BlockContext& block) noexcept
{
    block.channelSoloActive = false;
    block.busSoloActive = false;

    for (int c = 0; c < block.enabledChannels; ++c)
        block.channelSoloActive = block.channelSoloActive || isParameterOn (parameterCache.channel (c, ParameterCache::chSolo));

    for (int b = 0; b < 8; ++b)
    {
        block.busSoloSwitch[b] = isParameterOn (parameterCache.bus (b, ParameterCache::busSolo));
        block.busSoloActive = block.busSoloActive || block.busSoloSwitch[b];
    }

    block.soloActive = block.channelSoloActive || block.busSoloActive;

    busSection.updateSolos (block.busSoloSwitch, block.busRouteMask, block.downstreamSolo);

    for (int b = 0; b < 8; ++b)
        block.busSoloInEffect[b] = busSection.soloInEffect (b);
}

//==============================================================================
void ConsoleProcessor::processBuses (BlockContext& block) noexcept
{
    // Within a wave every bus's input is whole, so their stages run
    // together; then each bus ends in turn.
    BusSection::forEachWave (block.busRouteMask, [this, &block] (const int* wave, int waveSize)
    {
        int live[BusSection::numBuses];
        int numLive = 0;

        for (int j = 0; j < waveSize; ++j)
            if (startBus (wave[j], block))
                live[numLive++] = wave[j];

        processBusStages (live, numLive, block);

        for (int j = 0; j < numLive; ++j)
            finishBus (live[j], block);
    });
}

bool ConsoleProcessor::startBus (int b, BlockContext& block) noexcept
{
    const auto& view = *block.parameters;
    const bool muted = isParameterOn (view.cache->bus (b, ParameterCache::busMute));
    const bool soloOpen = ! block.soloActive || ! block.busSoloActive || block.downstreamSolo[b] || block.busSoloInEffect[b];
    const bool runAnyway = primingStages || inserts.busHasActiveInsert (b);

    if (busSection.startBus (b, block.buses[b], block.numSamples, soloOpen && ! muted,
                             view.overridable (OverrideTable::busFader, b), runAnyway))
        return true;

    meterSnapshot.busPeakL[b] = meterSnapshot.busPeakR[b] = MeterSnapshot::silenceDb;
    meterSnapshot.busRmsL[b] = meterSnapshot.busRmsR[b] = MeterSnapshot::silenceDb;
    return false;
}

void ConsoleProcessor::finishBus (int b, BlockContext& block) noexcept
{
    const int n = block.numSamples;
    const auto& view = *block.parameters;
    auto& bus = block.buses[b];

    runBusInserts (b, bus, n, block);

    if (containNonFinite (bus, n, 32 + b, 100 + b))
        busSection.resetStages (b);

    busSection.runFaderAndPan (b, bus, n, view.overridable (OverrideTable::busPanL, b),
                               view.overridable (OverrideTable::busPanR, b));

    const auto* left = bus.getReadPointer (0);
    const auto* right = bus.getReadPointer (1);
    meterSnapshot.busPeakL[b] = peakDb (left, n);
    meterSnapshot.busPeakR[b] = peakDb (right, n);
    meterSnapshot.busRmsL[b] = rmsDb (left, n);
    meterSnapshot.busRmsR[b] = rmsDb (right, n);

    if (renderCaptureActive && renderTarget == 1 && renderIndex == b)
        captureForRender (*block.capture, bus, n);

    if (block.routingMode == 2 && block.tapeTracks->getNumSamples() >= n)
    {
        block.tapeTracks->copyFrom (2 * b, 0, bus, 0, 0, n);
        block.tapeTracks->copyFrom (2 * b + 1, 0, bus, 1, 0, n);

        const float direct0 = 1.0f - block.tapeMixStart, direct1 = 1.0f - block.tapeMixEnd;

        if (direct0 > 1e-4f || direct1 > 1e-4f)
            bus.applyGainRamp (0, n, direct0, direct1);
        else
            bus.clear (0, n);
    }

    // Routes to the other buses, then the master: automation's word while
    // it drives the route (bit 0 the master, then the buses).
    const int overridden = block.busRouteOverride[b];
    const bool toMaster = overridden >= 0 ? (overridden & 1) != 0 : block.busRouteToMaster[b];
    const int mask = overridden >= 0 ? (overridden >> 1) : block.busRouteMask[b];
    busSection.runRoutes (b, bus, n, toMaster, mask, block.buses, *block.master);
}

void ConsoleProcessor::processBusStages (const int* buses, int numBuses, BlockContext& block) noexcept
{
    // On a render with helpers the wave's buses split into a group per
    // thread; every group runs bit for bit as the buses would alone.
    int numGroups = 1;

    if (block.helpers != nullptr)
        numGroups = juce::jmin (numBuses, block.helpers->getNumThreads());

    const int perGroup = juce::jmax (1, (numBuses + numGroups - 1) / juce::jmax (1, numGroups));
    numGroups = (numBuses + perGroup - 1) / perGroup;

    auto runGroup = [&] (int group, int)
    {
        const int first = group * perGroup;
        busSection.runStages (buses + first, juce::jmin (perGroup, numBuses - first), block.buses, block.numSamples,
                              *block.parameters->cache, inputStageAttackCoeff, inputStageReleaseCoeff);
    };

    runBlockTasks (block, numGroups, runGroup);
}
