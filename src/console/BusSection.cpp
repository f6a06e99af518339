/*
 * Runs the eight group buses block by block: computeBusOrder sorts the buses so each comes before
 * the buses it feeds, nextWave cuts that order into waves in which no bus feeds another, and
 * runStages runs a wave's input stages, EQs and compressors as one group. startBus, runFaderAndPan
 * and runRoutes then run bus by bus. startBus must come before runFaderAndPan in the same block,
 * because it steps the mute gate and leaves the block's start and end gains in openGains for
 * runFaderAndPan to apply. updateSolos fills solos once per block, and readings reports it. The
 * mute, fader, pan and route ramps keep their positions from one block to the next.
 */
#include "BusSection.h"

#include "StageSnap.h"

#include "engine/BlockHelpers.h"
#include "engine/ConsoleModel.h"

#include "dsp/InputStage.h"
#include "dsp/TapeMachine.h"   // dbToGain
#include "dsp/WorkBuffer.h"

#include <algorithm>
#include <cmath>

using namespace BlockHelpers;

namespace
{
    // A bus's own bit never counts, so a self-route adds no edge to the ordering, the waves or the
    // solo spread. Example: mask 0b101 on bus 0 feeds only bus 2.
    bool feeds (int routeMask, int self, int k) noexcept
    {
        return k != self && ((routeMask >> k) & 1) != 0;
    }

    // The largest group all three grouped processors accept; runStages sizes its stack arrays by
    // it, and the assertion makes sure a whole wave of eight buses fits in one call.
    constexpr int largestGroup = juce::jmin (ConsoleEq::maxGroup, VcaCompressor::maxGroup, maxInputStageGroup);
    static_assert (largestGroup >= BusSection::numBuses, "a wave of every bus runs as one group");
}

//==============================================================================
void applyDualPan (juce::AudioBuffer<float>& buffer, int numSamples, float panLStart, float panLEnd,
                   float panRStart, float panREnd) noexcept
{
    // The gains are worked out from the angles at the block's two ends: the left input reaches the
    // left output through cos and the right output through sin, and the right input does the same.
    // It is the gains that are interpolated, not the angles.
    const float cosL0 = std::cos (panAngle (panLStart)), cosL1 = std::cos (panAngle (panLEnd));
    const float sinL0 = std::sin (panAngle (panLStart)), sinL1 = std::sin (panAngle (panLEnd));
    const float cosR0 = std::cos (panAngle (panRStart)), cosR1 = std::cos (panAngle (panREnd));
    const float sinR0 = std::sin (panAngle (panRStart)), sinR1 = std::sin (panAngle (panREnd));
    // t runs from 0 to (n-1)/n, so the last sample stops one step short of the end gain. jmax
    // avoids a division by zero when numSamples is 0, and the loop then does not run.
    const float perSample = 1.0f / (float) juce::jmax (numSamples, 1);
    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);

    for (int s = 0; s < numSamples; ++s)
    {
        const float t = (float) s * perSample;
        // Both inputs are read before either output is written, because each output mixes both of
        // them.
        const float l = left[s], r = right[s];
        left[s] = (cosL0 + (cosL1 - cosL0) * t) * l + (cosR0 + (cosR1 - cosR0) * t) * r;
        right[s] = (sinL0 + (sinL1 - sinL0) * t) * l + (sinR0 + (sinR1 - sinR0) * t) * r;
    }
}

// Collects each bus's route mask from the model (bit k: bus k) and sorts with the mask overload.
void computeBusOrder (const ConsoleModel& model, int order[8])
{
    int masks[8];

    for (int b = 0; b < 8; ++b)
        masks[b] = model.buses[b].route.busMask();

    computeBusOrder (masks, order);
}

// A topological sort over eight nodes: inDegree[k] counts the other buses that feed bus k.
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

    // The queue starts with the unfed buses in ascending index. Each bus enters it at most once,
    // when its count reaches zero, so eight slots are enough.
    for (int b = 0; b < 8; ++b)
        if (inDegree[b] == 0)
            queue[tail++] = b;

    while (head < tail)
    {
        const int b = queue[head++];
        order[placed++] = b;
        inOrder[b] = true;

        // Taking b out of the graph lowers the count of each bus it feeds. Example with 0 feeding
        // 1 and 1 feeding 2: the order is 0,3,4,5,6,7, then 1, then 2.
        for (int k = 0; k < 8; ++k)
            if (feeds (busRouteMasks[b], b, k) && --inDegree[k] == 0)
                queue[tail++] = k;
    }

    // Buses on or behind a cycle follow in ascending order.
    for (int b = 0; b < 8 && placed < 8; ++b)
        if (! inOrder[b])
            order[placed++] = b;
}

//==============================================================================
void BusSection::prepare (double sampleRate, int blockSize)
{
    for (int b = 0; b < numBuses; ++b)
    {
        inputEnvelope[b] = 0.0;
        faderRamp[b].setRampTime (sampleRate, 5.0);
        // A bus comes to rest with its left input's pan at -100 and its right input's at +100.
        StageSnap::snap (panL[b], sampleRate, 0.005, -100.0f);
        StageSnap::snap (panR[b], sampleRate, 0.005, 100.0f);
        prepareWorkBuffer (busBuffers[b], 2, blockSize);
    }
}

void BusSection::prepareStages (double sampleRate, int blockSize, const ConsoleUnitCharacter& unit)
{
    for (int b = 0; b < numBuses; ++b)
    {
        const auto& tolerance = unit.getBus (b);

        inputBias[b] = tolerance.t6;
        dcBlockers[b][0].prepare (sampleRate);
        dcBlockers[b][1].prepare (sampleRate);
        eqs[b].prepare (sampleRate, blockSize);
        eqs[b].applyUnitCharacter (tolerance);
        compressors[b].prepare (sampleRate, blockSize);
        compressors[b].applyUnitCharacter (tolerance);
    }
}

void BusSection::snapSwitches (int b, double sampleRate, bool muted, int routeWord) noexcept
{
    StageSnap::snap (muteGain[b], sampleRate, 0.01, muted ? 0.0f : 1.0f);

    for (int k = 0; k <= numBuses; ++k)
    {
        // routeWord holds the master in bit 0 and bus k in bit k + 1, so shifting it right by one
        // gives a bus mask for feeds. Slot numBuses is the master. Example: 0b101 on bus 0 opens
        // the master and bus 1.
        const bool routed = k < numBuses ? feeds (routeWord >> 1, b, k) : (routeWord & 1) != 0;
        StageSnap::snap (routeGain[b][k], sampleRate, 0.02, routed ? 1.0f : 0.0f);
    }

    // Snapping the switches also drops any routing-automation word for the bus.
    routeOverride[b].store (-1);
}

void BusSection::applyUnitCharacter (const ConsoleUnitCharacter& unit) noexcept
{
    for (int b = 0; b < numBuses; ++b)
    {
        const auto& tolerance = unit.getBus (b);
        eqs[b].applyUnitCharacter (tolerance);
        compressors[b].applyUnitCharacter (tolerance);   // time constants follow
        inputBias[b] = tolerance.t6;
    }
}

void BusSection::resetStages (int b) noexcept
{
    inputEnvelope[b] = 0.0;

    // Zeroing the DC blockers' one-sample memories keeps a non-finite value from being carried
    // into the next block.
    for (auto& blocker : dcBlockers[b])
        blocker.x1 = blocker.y1 = 0.0;

    eqs[b].reset();
    compressors[b].clearState();
}

void BusSection::settle() noexcept
{
    for (int b = 0; b < numBuses; ++b)
    {
        inputEnvelope[b] = 0.0;
        eqs[b].reset();
        compressors[b].reset();
        StageSnap::settle (faderRamp[b]);
    }
}

//==============================================================================
void BusSection::updateSolos (const bool soloSwitches[numBuses], const int routeMasks[numBuses],
                              bool downstream[numBuses]) noexcept
{
    // Both outputs are cleared first, so the early return for no solo leaves everything false.
    std::fill (solos, solos + numBuses, false);
    std::fill (downstream, downstream + numBuses, false);

    if (std::none_of (soloSwitches, soloSwitches + numBuses, [] (bool on) { return on; }))
        return;

    int order[numBuses];
    computeBusOrder (routeMasks, order);

    // Downstream: soloed buses and every bus they feed.
    std::copy (soloSwitches, soloSwitches + numBuses, downstream);

    // Outside route cycles, a bus comes after every bus that feeds it in the order, so one forward
    // pass carries a mark down a whole chain.
    for (int i = 0; i < numBuses; ++i)
    {
        const int b = order[i];

        if (downstream[b])
            for (int k = 0; k < numBuses; ++k)
                if (feeds (routeMasks[b], b, k))
                    downstream[k] = true;
    }

    // Upstream: soloed buses and every bus that feeds one.
    std::copy (soloSwitches, soloSwitches + numBuses, solos);

    // Going backwards visits a bus after the buses it feeds, so a solo mark climbs a feeder chain
    // in one pass. Example with 0 feeding 1, 1 feeding 2 and bus 2 soloed: bus 1 is marked, then
    // bus 0.
    for (int i = numBuses - 1; i >= 0; --i)
    {
        const int b = order[i];

        for (int k = 0; k < numBuses; ++k)
            if (feeds (routeMasks[b], b, k) && solos[k])
                solos[b] = true;
    }
}

// Takes buses from order[first] on and stops at the first one fed by a bus already in the wave.
// The first candidate always joins, so forEachWave always advances. Example: with order
// 0,3,4,5,6,7,1,2 the waves are {0,3,4,5,6,7}, {1} and {2}.
int BusSection::nextWave (const int order[numBuses], int first, const int routeMasks[numBuses],
                          int wave[numBuses]) noexcept
{
    int size = 0;

    for (int i = first; i < numBuses; ++i)
    {
        const int b = order[i];
        bool fed = false;

        for (int j = 0; j < size; ++j)
            fed = fed || feeds (routeMasks[wave[j]], wave[j], b);

        if (fed)
            break;

        wave[size++] = b;
    }

    return size;
}

bool BusSection::startBus (int b, const juce::AudioBuffer<float>& bus, int n, bool open, float faderDb,
                           bool runAnyway) noexcept
{
    // Steps the mute gate across the block. Its start and end gains are kept for runFaderAndPan
    // even when the bus is skipped.
    const auto [g0, g1] = rampOverBlock (muteGain[b], open ? 1.0f : 0.0f, n);
    faderRamp[b].setTarget (open ? (double) dbToGain (faderDb) : 0.0);

    openGains[b][0] = g0;
    openGains[b][1] = g1;

    // A bus runs when forced to, or when its gate reaches 1e-4 at either end of the block and its
    // buffer is not silent. A skipped bus still moves its fader ramp on by n samples, so the fader
    // stays in time.
    if (runAnyway || ((g0 >= 1e-4f || g1 >= 1e-4f) && ! isBlockSilent (bus, n)))
        return true;

    faderRamp[b].skip (n);

    // Its compressor reduces nothing while the bus is skipped: the meter
    // must not hold the last block's reduction.
    compressors[b].gainReductionDb = 0.0f;
    return false;
}

void BusSection::runStages (const int* buses, int count, juce::AudioBuffer<float>* buffers, int numSamples,
                            const ParameterCache& cache, double attackCoeff, double releaseCoeff) noexcept
{
    // Every array is on the stack, so grouping allocates nothing on the audio thread.
    ConsoleEq* eqUnits[largestGroup];
    VcaCompressor* compressorUnits[largestGroup];
    ConsoleEq::Settings settings[largestGroup];
    juce::AudioBuffer<float> views[largestGroup];
    juce::AudioBuffer<float>* fullBuffers[largestGroup];
    juce::AudioBuffer<float>* blockViews[largestGroup];
    InputStageUnit inputs[largestGroup];

    jassert (count <= largestGroup);

    for (int k = 0; k < count; ++k)
    {
        const int b = buses[k];
        auto& bus = buffers[b];

        // Each unit points at this bus's envelope and DC blockers, so the grouped call updates the
        // section's own state.
        inputs[k] = { &bus, &inputEnvelope[b], &dcBlockers[b][0], &dcBlockers[b][1], inputBias[b] };

        auto& eq = settings[k];
        // The settings are read from the cache again every block, so a parameter change takes
        // effect at the next block.
        eq.hpfHz = ConsoleEq::highPassHzForChoice (readParameterValue (cache.bus (b, ParameterCache::busEqHpf)));
        eq.lowHz = readParameterValue (cache.bus (b, ParameterCache::busEqLowFreq));
        eq.lowGainDb = readParameterValue (cache.bus (b, ParameterCache::busEqLowGain));
        eq.midHz = readParameterValue (cache.bus (b, ParameterCache::busEqMidFreq));
        eq.midGainDb = readParameterValue (cache.bus (b, ParameterCache::busEqMidGain));
        eq.highHz = readParameterValue (cache.bus (b, ParameterCache::busEqHighFreq));
        eq.highGainDb = readParameterValue (cache.bus (b, ParameterCache::busEqHighGain));
        eq.bypassed = isParameterOn (cache.bus (b, ParameterCache::busEqBypass));
        eqUnits[k] = &eqs[b];
        fullBuffers[k] = &bus;

        auto& compressor = compressors[b];
        compressor.setBypassed (isParameterOn (cache.bus (b, ParameterCache::busCompBypass)));
        compressor.setParameters (readParameterValue (cache.bus (b, ParameterCache::busCompThreshold)),
                                  choiceIndex (cache.bus (b, ParameterCache::busCompRatio)),
                                  choiceIndex (cache.bus (b, ParameterCache::busCompAttack)),
                                  choiceIndex (cache.bus (b, ParameterCache::busCompRelease)),
                                  readParameterValue (cache.bus (b, ParameterCache::busCompMakeup)),
                                  readParameterValue (cache.bus (b, ParameterCache::busCompMix)),
                                  choiceIndex (cache.bus (b, ParameterCache::busCompScHpf)));
        compressorUnits[k] = &compressor;

        // The block's own length: the bus buffer is sized for the largest block.
        float* const* sides = bus.getArrayOfWritePointers();
        // VcaCompressor::processGroup is given no sample count and takes the length from these
        // views. The EQ gets the full buffers and numSamples.
        views[k].setDataToReferTo (sides, 2, numSamples);
        blockViews[k] = &views[k];
    }

    if (count > 0)
    {
        // The order is fixed: input stage, then EQ, then compressor, each over the whole group.
        processInputStageGroup (inputs, count, numSamples, attackCoeff, releaseCoeff, busInputHeadroom);
        ConsoleEq::processGroup (eqUnits, fullBuffers, settings, count, numSamples);
        VcaCompressor::processGroup (compressorUnits, blockViews, count);
    }
}

void BusSection::runFaderAndPan (int b, juce::AudioBuffer<float>& bus, int n, float panLTarget,
                                 float panRTarget) noexcept
{
    // These are the gains that startBus stored this block.
    const float g0 = openGains[b][0], g1 = openGains[b][1];

    // Mute gate on the audio.
    if (g0 < 1e-4f && g1 < 1e-4f)
        bus.clear (0, n);
    else if (g0 < 0.9999f || g1 < 0.9999f)
        bus.applyGainRamp (0, n, g0, g1);

    // The fader comes after the mute gate. Its target was set in startBus.
    applyLinearRamp (faderRamp[b], bus, n);

    // Dual pan: each input side has its own position.
    const auto left = rampOverBlock (panL[b], panLTarget, n);
    const auto right = rampOverBlock (panR[b], panRTarget, n);
    // Each side's pan glides from where its smoothed value stood to its new target across the
    // block.
    applyDualPan (bus, n, left.start, left.end, right.start, right.end);
}

void BusSection::runRoutes (int b, const juce::AudioBuffer<float>& bus, int n, bool toMaster, int busMask,
                            juce::AudioBuffer<float>* buffers, juce::AudioBuffer<float>& master) noexcept
{
    // Here busMask has bus k in bit k, unlike the shifted word in snapSwitches. Slot numBuses is
    // the master. Every other route's gain is ramped even when it is unrouted, so a route that
    // shuts fades out instead of cutting.
    for (int k = 0; k <= numBuses; ++k)
    {
        if (k == b)
            continue;

        const bool routed = k < numBuses ? ((busMask >> k) & 1) != 0 : toMaster;
        const auto route = rampOverBlock (routeGain[b][k], routed ? 1.0f : 0.0f, n);
        addThroughRoute (k < numBuses ? buffers[k] : master, bus, n, route);
    }
}

//==============================================================================
BusSection::Readings BusSection::readings (int b) const noexcept
{
    Readings out;
    out.muteGain = muteGain[b].getCurrentValue();
    out.muteTarget = muteGain[b].getTargetValue();

    for (int k = 0; k <= numBuses; ++k)
        out.routeGain[k] = routeGain[b][k].getCurrentValue();

    // Read with relaxed order, the same as the blocks read it.
    out.routeOverride = routeOverrideOf (b);
    out.soloInEffect = solos[b];
    out.inputEnvelope = inputEnvelope[b];
    out.inputBias = inputBias[b];
    out.compressorGainReductionDb = compressors[b].gainReductionDb;
    out.compressorThresholdOffsetDb = compressors[b].thresholdOffsetDb;
    out.faderGain = faderRamp[b].current;
    out.faderRampSteps = faderRamp[b].steps;
    out.panL = panL[b].getCurrentValue();
    out.panR = panR[b].getCurrentValue();
    return out;
}
