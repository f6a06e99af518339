#include "ConsoleProcessor.h"

#include "engine/BlockHelpers.h"

#include "dsp/InputStage.h"

#include <cmath>

/*  The eight group buses of the block: the solo state derived once per
    block, the order in which buses that feed one another are processed,
    and each bus's path from its summed input to the later buses and the
    master.
*/

using namespace BlockHelpers;

namespace
{
    bool feeds (int routeMask, int self, int k) noexcept
    {
        return k != self && ((routeMask >> k) & 1) != 0;
    }
}

//==============================================================================
void applyDualPan (juce::AudioBuffer<float>& buffer, int numSamples, float panLStart, float panLEnd,
                   float panRStart, float panREnd) noexcept
{
    const float cosL0 = std::cos (panAngle (panLStart)), cosL1 = std::cos (panAngle (panLEnd));
    const float sinL0 = std::sin (panAngle (panLStart)), sinL1 = std::sin (panAngle (panLEnd));
    const float cosR0 = std::cos (panAngle (panRStart)), cosR1 = std::cos (panAngle (panREnd));
    const float sinR0 = std::sin (panAngle (panRStart)), sinR1 = std::sin (panAngle (panREnd));
    const float perSample = 1.0f / (float) juce::jmax (numSamples, 1);
    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);

    for (int s = 0; s < numSamples; ++s)
    {
        const float t = (float) s * perSample;
        const float l = left[s], r = right[s];
        left[s] = (cosL0 + (cosL1 - cosL0) * t) * l + (cosR0 + (cosR1 - cosR0) * t) * r;
        right[s] = (sinL0 + (sinL1 - sinL0) * t) * l + (sinR0 + (sinR1 - sinR0) * t) * r;
    }
}

void computeBusOrder (const ConsoleModel& model, int order[8])
{
    int masks[8];

    for (int b = 0; b < 8; ++b)
        masks[b] = model.buses[b].route.busMask();

    computeBusOrder (masks, order);
}

void computeBusOrder (const int busRouteMasks[8], int order[8])
{
    int inDegree[8] {};

    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j)
            if (feeds (busRouteMasks[j], j, k))
                ++inDegree[k];

    int queue[8];
    int head = 0, tail = 0, placed = 0;
    bool inOrder[8] {};

    for (int b = 0; b < 8; ++b)
        if (inDegree[b] == 0)
            queue[tail++] = b;

    while (head < tail)
    {
        const int b = queue[head++];
        order[placed++] = b;
        inOrder[b] = true;

        for (int k = 0; k < 8; ++k)
            if (feeds (busRouteMasks[b], b, k) && --inDegree[k] == 0)
                queue[tail++] = k;
    }

    // Buses on or behind a cycle follow in ascending order.
    for (int b = 0; b < 8 && placed < 8; ++b)
        if (! inOrder[b])
            order[placed++] = b;
}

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

    std::fill (std::begin (busSoloInEffect), std::end (busSoloInEffect), false);
    std::fill (std::begin (block.busSoloInEffect), std::end (block.busSoloInEffect), false);

    if (! block.busSoloActive)
        return;

    int order[8];
    computeBusOrder (block.busRouteMask, order);

    // Downstream: soloed buses and every bus they feed.
    std::copy (std::begin (block.busSoloSwitch), std::end (block.busSoloSwitch), block.downstreamSolo);

    for (int i = 0; i < 8; ++i)
    {
        const int b = order[i];

        if (block.downstreamSolo[b])
            for (int k = 0; k < 8; ++k)
                if (feeds (block.busRouteMask[b], b, k))
                    block.downstreamSolo[k] = true;
    }

    // Upstream: soloed buses and every bus that feeds one.
    std::copy (std::begin (block.busSoloSwitch), std::end (block.busSoloSwitch), busSoloInEffect);

    for (int i = 7; i >= 0; --i)
    {
        const int b = order[i];

        for (int k = 0; k < 8; ++k)
            if (feeds (block.busRouteMask[b], b, k) && busSoloInEffect[k])
                busSoloInEffect[b] = true;
    }

    std::copy (std::begin (busSoloInEffect), std::end (busSoloInEffect), block.busSoloInEffect);
}

//==============================================================================
void ConsoleProcessor::processBuses (BlockContext& block) noexcept
{
    int order[8];
    computeBusOrder (block.busRouteMask, order);

    // The buses go in waves along their order: a wave ends before the first
    // bus that one of its buses feeds. Within a wave every bus's input is
    // whole, so their stages run together; then each bus ends in turn.
    for (int first = 0; first < 8;)
    {
        int wave[8];
        int live[8];
        int waveSize = 0, numLive = 0;

        for (int i = first; i < 8; ++i)
        {
            const int b = order[i];
            bool fed = false;

            for (int j = 0; j < waveSize; ++j)
                fed = fed || feeds (block.busRouteMask[wave[j]], wave[j], b);

            if (fed)
                break;

            wave[waveSize++] = b;
        }

        for (int j = 0; j < waveSize; ++j)
            if (startBus (wave[j], block))
                live[numLive++] = wave[j];

        processBusStages (live, numLive, block);

        for (int j = 0; j < numLive; ++j)
            finishBus (live[j], block);

        first += waveSize;
    }
}

bool ConsoleProcessor::startBus (int b, BlockContext& block) noexcept
{
    const int n = block.numSamples;
    const auto& view = *block.parameters;
    const auto& cache = *view.cache;
    auto& bus = block.buses[b];

    const float faderDb = view.overridable (OverrideTable::busFader, b);
    const bool muted = isParameterOn (cache.bus (b, ParameterCache::busMute));
    const bool soloOpen = ! block.soloActive || ! block.busSoloActive || block.downstreamSolo[b] || block.busSoloInEffect[b];
    const bool open = soloOpen && ! muted;

    const auto [g0, g1] = rampOverBlock (busMuteGain[b], open ? 1.0f : 0.0f, n);
    busFaderRamp[b].setTarget (open ? (double) dbToGain (faderDb) : 0.0);

    const bool processed = primingStages || inserts.busHasActiveInsert (b)
                           || ((g0 >= 1e-4f || g1 >= 1e-4f) && ! isBlockSilent (bus, n));

    if (! processed)
    {
        busFaderRamp[b].skip (n);

        meterSnapshot.busPeakL[b] = meterSnapshot.busPeakR[b] = MeterSnapshot::silenceDb;
        meterSnapshot.busRmsL[b] = meterSnapshot.busRmsR[b] = MeterSnapshot::silenceDb;

        // Its compressor reduces nothing while the bus is skipped: the meter
        // must not hold the last block's reduction.
        busCompressors[b].gainReductionDb = 0.0f;
    }

    busOpenGains[b][0] = g0;
    busOpenGains[b][1] = g1;
    return processed;
}

void ConsoleProcessor::finishBus (int b, BlockContext& block) noexcept
{
    const int n = block.numSamples;
    const auto& view = *block.parameters;
    auto& bus = block.buses[b];
    const float g0 = busOpenGains[b][0], g1 = busOpenGains[b][1];

    runBusInserts (b, bus, n, block);

    if (containNonFinite (bus, n, 32 + b, 100 + b))
        resetBusStages (b);

    // Mute gate on the audio.
    if (g0 < 1e-4f && g1 < 1e-4f)
        bus.clear (0, n);
    else if (g0 < 0.9999f || g1 < 0.9999f)
        bus.applyGainRamp (0, n, g0, g1);

    applyLinearRamp (busFaderRamp[b], bus, n);

    // Dual pan: each input side has its own position.
    const auto panL = rampOverBlock (busPanL[b], view.overridable (OverrideTable::busPanL, b), n);
    const auto panR = rampOverBlock (busPanR[b], view.overridable (OverrideTable::busPanR, b), n);
    applyDualPan (bus, n, panL.start, panL.end, panR.start, panR.end);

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

    // Routes to the other buses, then the master.
    const int overridden = block.busRouteOverride[b];
    const bool toMaster = overridden >= 0 ? (overridden & 1) != 0 : block.busRouteToMaster[b];
    const int mask = overridden >= 0 ? (overridden >> 1) : block.busRouteMask[b];

    for (int k = 0; k < 9; ++k)
    {
        if (k == b)
            continue;

        const bool routed = k < 8 ? ((mask >> k) & 1) != 0 : toMaster;
        const auto route = rampOverBlock (busRouteGain[b][k], routed ? 1.0f : 0.0f, n);
        addThroughRoute (k < 8 ? block.buses[k] : *block.master, bus, n, route);
    }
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
        runBusStageGroup (buses + first, juce::jmin (perGroup, numBuses - first), block);
    };

    runBlockTasks (block, numGroups, runGroup);
}

void ConsoleProcessor::runBusStageGroup (const int* buses, int numBuses, BlockContext& block) noexcept
{
    const int numSamples = block.numSamples;
    const auto& cache = *block.parameters->cache;
    constexpr int group = juce::jmin (ConsoleEq::maxGroup, VcaCompressor::maxGroup, maxInputStageGroup);
    ConsoleEq* eqs[group];
    VcaCompressor* compressors[group];
    ConsoleEq::Settings settings[group];
    juce::AudioBuffer<float> views[group];
    juce::AudioBuffer<float>* fullBuffers[group];
    juce::AudioBuffer<float>* blockViews[group];

    InputStageUnit inputs[group];

    jassert (numBuses <= group);

    for (int k = 0; k < numBuses; ++k)
    {
        const int b = buses[k];
        auto& bus = block.buses[b];

        inputs[k] = { &bus, &busInputEnvelope[b], &busDcBlockers[b][0], &busDcBlockers[b][1], busInputBias[b] };

        auto& eq = settings[k];
        eq.hpfHz = ConsoleEq::highPassHzForChoice (readParameterValue (cache.bus (b, ParameterCache::busEqHpf)));
        eq.lowHz = readParameterValue (cache.bus (b, ParameterCache::busEqLowFreq));
        eq.lowGainDb = readParameterValue (cache.bus (b, ParameterCache::busEqLowGain));
        eq.midHz = readParameterValue (cache.bus (b, ParameterCache::busEqMidFreq));
        eq.midGainDb = readParameterValue (cache.bus (b, ParameterCache::busEqMidGain));
        eq.highHz = readParameterValue (cache.bus (b, ParameterCache::busEqHighFreq));
        eq.highGainDb = readParameterValue (cache.bus (b, ParameterCache::busEqHighGain));
        eq.bypassed = isParameterOn (cache.bus (b, ParameterCache::busEqBypass));
        eqs[k] = &busEqs[b];
        fullBuffers[k] = &bus;

        auto& compressor = busCompressors[b];
        compressor.setBypassed (isParameterOn (cache.bus (b, ParameterCache::busCompBypass)));
        compressor.setParameters (readParameterValue (cache.bus (b, ParameterCache::busCompThreshold)),
                                  choiceIndex (cache.bus (b, ParameterCache::busCompRatio)),
                                  choiceIndex (cache.bus (b, ParameterCache::busCompAttack)),
                                  choiceIndex (cache.bus (b, ParameterCache::busCompRelease)),
                                  readParameterValue (cache.bus (b, ParameterCache::busCompMakeup)),
                                  readParameterValue (cache.bus (b, ParameterCache::busCompMix)),
                                  choiceIndex (cache.bus (b, ParameterCache::busCompScHpf)));
        compressors[k] = &compressor;

        // The block's own length: the bus buffer is sized for the largest block.
        float* const* sides = bus.getArrayOfWritePointers();
        views[k].setDataToReferTo (sides, 2, numSamples);
        blockViews[k] = &views[k];
    }

    if (numBuses > 0)
    {
        processInputStageGroup (inputs, numBuses, numSamples, inputStageAttackCoeff, inputStageReleaseCoeff, busInputHeadroom);
        ConsoleEq::processGroup (eqs, fullBuffers, settings, numBuses, numSamples);
        VcaCompressor::processGroup (compressors, blockViews, numBuses);
    }
}
