#include "ConsoleProcessor.h"

#include "engine/BlockHelpers.h"

#include <cmath>

/*  The channel units of the block: where each channel's signal comes from
    (device input, its audio file or a tape track), stereo-linked pairs as
    one unit, input trim, the skip of long-silent channels, the preamp, the
    inserts and the call into the strip core.
*/

//==============================================================================
float preampDriveFromPeak (const float* samples, int numSamples)
{
    const auto range = juce::FloatVectorOperations::findMinAndMax (samples, numSamples);
    const float peak = juce::jmax (0.0f, juce::jmax (range.getStart(), -range.getStart(), range.getEnd(), -range.getEnd()));

    return juce::jlimit (0.0f, 100.0f, (20.0f * std::log10 (peak + 1e-9f) + 18.0f) * 3.3f);
}

void ConsoleProcessor::setUpPreampStage (int stage, int parameterChannel, const float* samples, int numSamples) noexcept
{
    auto& preamp = preamps[stage];
    const auto& cache = parameterCache;

    const int mode = juce::jlimit (0, 3, (int) std::nearbyint (readParameterValue (cache.channel (parameterChannel, ParameterCache::chPreampMode))));

    if (mode != preamp.mode)
    {
        preamp.previousMode = preamp.mode;
        preamp.mode = mode;
        preamp.crossfade = 0.0;
    }

    preamp.drive.setTarget (preampDriveFromPeak (samples, numSamples));
    preamp.setTrimDb (readParameterValue (cache.channel (parameterChannel, ParameterCache::chPreampTrim)));
}

//==============================================================================
void ConsoleProcessor::fillFromFile (int c, float* destination, const BlockContext& block) noexcept
{
    channelFileSlots[c].read (destination, block.numSamples, filePlaybackExpectedPosition, sampleRate, block.fileReading);

    if (block.fileGainStart < 1.0f || block.fileGainEnd < 1.0f)
    {
        const float step = (block.fileGainEnd - block.fileGainStart) / (float) block.numSamples;

        for (int i = 0; i < block.numSamples; ++i)
            destination[i] *= block.fileGainStart + step * (float) i;
    }
}

void ConsoleProcessor::applyInputTrim (int c, int trimChannel, float* samples, int numSamples) noexcept
{
    inputTrimGain[c].setTargetValue (dbToGain (readParameterValue (parameterCache.channel (trimChannel, ParameterCache::chInputTrimDb))));

    // Sample by sample while the trim glides, one vector multiply once it holds.
    inputTrimGain[c].applyGain (samples, numSamples);
}

void ConsoleProcessor::skipSilentChannel (int s, int numSamples) noexcept
{
    // The settings the strip core would use: the lower channel's for the
    // upper channel of a fully linked pair, so that waking up glides nowhere.
    // The pan is always the channel's own.
    const auto& cache = parameterCache;
    const int e = parameterChannelOf (s);
    const bool muted = isParameterOn (cache.channel (e, ParameterCache::chMute));

    channelFaderRamp[s].setTarget (muted ? 0.0 : (double) dbToGain (readOverridableValue (OverrideTable::channelFader, e)));
    channelPan[s].setTargetValue (readOverridableValue (OverrideTable::channelPan, s));
    channelMuteGain[s].setTargetValue (muted ? 0.0f : 1.0f);
    aux1PreRamp[s].setTarget (isParameterOn (cache.channel (e, ParameterCache::chAux1Pre)) ? 1.0 : 0.0);
    aux2PreRamp[s].setTarget (isParameterOn (cache.channel (e, ParameterCache::chAux2Pre)) ? 1.0 : 0.0);

    for (auto* ramp : { &channelFaderRamp[s], &aux1PreRamp[s], &aux2PreRamp[s], &aux1SendGain[s], &aux2SendGain[s] })
        ramp->skip (numSamples);

    channelPan[s].skip (numSamples);
    channelMuteGain[s].skip (numSamples);

    meterSnapshot.channelPeakL[s] = meterSnapshot.channelPeakR[s] = MeterSnapshot::silenceDb;
    meterSnapshot.channelRmsL[s] = meterSnapshot.channelRmsR[s] = MeterSnapshot::silenceDb;

    if (activeRoutingMode == 1 && s < 16 && tapeTrackBuffer.getNumSamples() >= numSamples)
        tapeTrackBuffer.clear (s, 0, numSamples);
}

bool ConsoleProcessor::updateQuietCount (int a, int b, const juce::AudioBuffer<float>& buffer, const BlockContext& block) noexcept
{
    if (! BlockHelpers::isBlockSilent (buffer, block.numSamples))
    {
        quietSampleCount[a] = 0;
        quietSampleCount[b] = 0;
    }
    else
    {
        quietSampleCount[a] += block.numSamples;
        if (b != a)
            quietSampleCount[b] += block.numSamples;
    }

    const auto oneSecond = (juce::int64) juce::jmax (1.0, sampleRate);
    return quietSampleCount[a] < oneSecond || block.soloActive
        || inserts.channelHasActiveInsert (a) || (b != a && inserts.channelHasActiveInsert (b));
}

bool ConsoleProcessor::loadPairUnit (int a, const juce::AudioBuffer<float>& input, BlockContext& block, bool tapeReturn) noexcept
{
    const int b = a + 1;
    const int n = block.numSamples;
    const bool fullLink = blockDesk.fullLinked (a);
    auto& unit = unitBuffers[a];

    unit.clear (0, n);
    auto* left = unit.getWritePointer (0);
    auto* right = unit.getWritePointer (1);

    if (tapeReturn)
    {
        if (tapeTrackBuffer.getNumSamples() >= n)
        {
            unit.copyFrom (0, 0, tapeTrackBuffer, a - 16, 0, n);
            unit.copyFrom (1, 0, tapeTrackBuffer, b - 16, 0, n);
        }
    }
    else if (! standaloneHost || ! block.fileAudible)
    {
        if (a < block.numInputs)
            unit.copyFrom (0, 0, input, a, 0, n);

        if (b < block.numInputs)
            unit.copyFrom (1, 0, input, b, 0, n);
        else
            unit.copyFrom (1, 0, unit, 0, 0, n);
    }
    else
    {
        if (channelFileSlots[a].isLoaded())
            fillFromFile (a, left, block);

        if (channelFileSlots[b].isLoaded())
            fillFromFile (b, right, block);
    }

    // What enters the strips is held to what an analogue input can carry.
    BlockHelpers::limitToInputRail (left, n);
    BlockHelpers::limitToInputRail (right, n);

    applyInputTrim (a, a, left, n);
    applyInputTrim (b, fullLink ? a : b, right, n);

    meterSnapshot.channelTrimPeak[a] = peakDb (left, n);
    meterSnapshot.channelTrimPeak[b] = peakDb (right, n);

    if (! tapeReturn && ! updateQuietCount (a, b, unit, block))
    {
        skipSilentChannel (a, n);
        skipSilentChannel (b, n);
        return false;
    }

    setUpPreampStage (a, a, unit.getReadPointer (0), n);
    setUpPreampStage (b, fullLink ? a : b, unit.getReadPointer (1), n);
    return true;
}

bool ConsoleProcessor::loadSingleUnit (int a, const juce::AudioBuffer<float>& input, BlockContext& block, bool tapeReturn) noexcept
{
    const int n = block.numSamples;
    auto& unit = unitBuffers[a];

    unit.clear (0, n);
    auto* left = unit.getWritePointer (0);

    if (tapeReturn)
    {
        if (tapeTrackBuffer.getNumSamples() >= n)
            unit.copyFrom (0, 0, tapeTrackBuffer, a - 16, 0, n);
    }
    else if (standaloneHost && block.fileAudible && channelFileSlots[a].isLoaded())
    {
        fillFromFile (a, left, block);
    }
    else if (a < block.numInputs)
    {
        unit.copyFrom (0, 0, input, a, 0, n);
    }

    BlockHelpers::limitToInputRail (left, n);
    applyInputTrim (a, a, left, n);
    unit.copyFrom (1, 0, unit, 0, 0, n);

    meterSnapshot.channelTrimPeak[a] = peakDb (left, n);

    if (! tapeReturn && ! updateQuietCount (a, a, unit, block))
    {
        skipSilentChannel (a, n);
        return false;
    }

    // Both sides carry the same samples: the drive reads one.
    setUpPreampStage (a, a, left, n);
    return true;
}

void ConsoleProcessor::runUnitPreamps (const int* units, const bool* pairs, int numUnits, int numSamples) noexcept
{
    PreampStage* stages[PreampStage::maxGroup];
    juce::AudioBuffer<float> views[PreampStage::maxGroup];
    juce::AudioBuffer<float>* viewPointers[PreampStage::maxGroup];
    int count = 0;

    const auto add = [&] (int stage, float* const* sides, int numSides)
    {
        views[count].setDataToReferTo (sides, numSides, numSamples);
        stages[count] = &preamps[stage];
        viewPointers[count] = &views[count];

        if (++count == PreampStage::maxGroup)
        {
            PreampStage::processGroup (stages, viewPointers, count);
            count = 0;
        }
    };

    for (int u = 0; u < numUnits; ++u)
    {
        const int a = units[u];
        float* const* sides = unitBuffers[a].getArrayOfWritePointers();

        if (pairs[u])
        {
            add (a, sides, 1);
            add (a + 1, sides + 1, 1);
        }
        else
        {
            add (a, sides, 2);
        }
    }

    if (count > 0)
        PreampStage::processGroup (stages, viewPointers, count);
}

void ConsoleProcessor::runChannelUnits (const juce::AudioBuffer<float>& input, BlockContext& block, bool tapeReturns) noexcept
{
    const int first = tapeReturns ? 16 : 0;
    const int n = block.numSamples;

    // The units of the pass: a stereo-linked pair is one unit.
    int units[32] {};
    bool pairs[32] {};
    int numUnits = 0;
    int numUnitChannels = 0;

    for (int c = first; c < block.enabledChannels;)
    {
        if (! tapeReturns && activeRoutingMode == 1 && c >= 16)
            break;

        const bool linked = blockDesk.linked (c);
        const bool pair = (c & 1) == 0 && linked && c + 1 < block.enabledChannels;

        units[numUnits] = c;
        pairs[numUnits] = pair;
        ++numUnits;
        numUnitChannels += pair ? 2 : 1;
        c += pair ? 2 : 1;
    }

    // On a render with helpers the units go in runs of about eight channels
    // (one stage group), at least one run per thread; the live desk runs
    // them as one. Each run is a unit's whole way up to its strip's own
    // buffer: source, trim and silence check, preamp, inserts, dynamics and
    // EQ. Nothing in it reads another unit's state, so the runs may go in
    // any order on any thread; the stage groups are bit for bit the stages
    // run alone. A render decides the slots' automation before the block.
    int runStarts[33] {};
    int numRuns = 1;
    runStarts[1] = numUnits;

    if (block.helpers != nullptr && numUnits > 1)
    {
        const int wanted = juce::jmax (block.helpers->getNumThreads(), (numUnitChannels + 7) / 8);
        const int perRun = juce::jmax (1, (numUnitChannels + wanted - 1) / wanted);
        int inRun = 0;
        numRuns = 0;

        for (int u = 0; u < numUnits; ++u)
        {
            if (inRun == 0)
                runStarts[numRuns++] = u;

            inRun += pairs[u] ? 2 : 1;

            if (inRun >= perRun)
                inRun = 0;
        }

        runStarts[numRuns] = numUnits;
    }

    bool live[32] {};

    auto runUnits = [&] (int run, int thread)
    {
        int liveUnits[32] {};
        bool livePairs[32] {};
        int numLive = 0;

        for (int u = runStarts[run]; u < runStarts[run + 1]; ++u)
        {
            const int c = units[u];
            live[u] = pairs[u] ? loadPairUnit (c, input, block, tapeReturns) : loadSingleUnit (c, input, block, tapeReturns);

            if (live[u])
            {
                liveUnits[numLive] = c;
                livePairs[numLive] = pairs[u];
                ++numLive;
            }
        }

        // The stages run across the live units and channels together, a
        // group at a time, with the inserts of each unit between the preamp
        // and the strip core.
        runUnitPreamps (liveUnits, livePairs, numLive, n);

        int channels[32] {};
        int numChannels = 0;

        for (int u = 0; u < numLive; ++u)
        {
            const int a = liveUnits[u];
            runChannelInserts (a, unitBuffers[a], n, tapeReturns, thread, block);
            loadChannelStrip (a, unitBuffers[a], 0, n);
            channels[numChannels++] = a;

            if (livePairs[u])
            {
                loadChannelStrip (a + 1, unitBuffers[a], 1, n);
                channels[numChannels++] = a + 1;
            }
        }

        runChannelDynamicsAndEq (channels, numChannels, n);
    };

    runBlockTasks (block, numRuns, runUnits);

    // Each strip ends alone, in channel order: its sends and routes add into
    // the aux returns, the buses and the master always in the same order.
    for (int u = 0; u < numUnits; ++u)
    {
        if (! live[u])
            continue;

        for (int c = units[u]; c <= units[u] + (pairs[u] ? 1 : 0); ++c)
            finishChannelStrip (c, n, block.soloActive, block.channelSoloActive, block.busSoloActive,
                                block.auxActive, block.auxPeakGain);
    }
}
