#include "ConsoleProcessor.h"
#include "inserts/InstancePriming.h"
#include "StageSnap.h"
#include "dsp/WorkBuffer.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cmath>
#include "engine/ParameterIds.h"

/*  Bringing the engine to a rate and block size before audio runs.

    Every run fully re-primes the engine: stages prepared, buffers sized,
    ramps timed, and every switch, route and mute snapped to what the
    parameters say now, so that audio starts without fades. Runs only while
    no block is processed.
*/

namespace
{
    /** 1 - exp (-1 / (rate t)): a one-pole follower's coefficient for t seconds. */
    double followerCoefficient (double rate, double seconds) noexcept
    {
        return 1.0 - std::exp (-1.0 / (rate * seconds));
    }

    using StageSnap::snap;
}

//==============================================================================
float ConsoleProcessor::rawParameterValue (const juce::String& id, float fallback) const
{
    if (auto* value = parameterState.getRawParameterValue (id))
        return value->load();

    return fallback;
}

void ConsoleProcessor::prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    const double rate = newSampleRate;
    const int block = maximumExpectedSamplesPerBlock;

    if (sampleRate > 0.0 && ! juce::approximatelyEqual (rate, sampleRate))
        diagnosticsEvents.push (RATE_CHANGED, (int) (rate / 100.0), (int) (sampleRate / 100.0), 0.0f);

    // The code of every stage variant, so that the first block to need one
    // does not fault its page in.
    Platform::mapOwnCode();

    sampleRate = rate;
    blockSize = block;
    preparedSampleRate.store (rate);
    preparedBlockSize.store (block);
    oversizedBlockLogged = false;
    std::fill (std::begin (stripContained), std::end (stripContained), false);

    if (standaloneHost)
        transport.sampleRate.store (rate);

    busSection.prepare (rate, block);
    masterSection.prepare (rate, block);
    auxReturnSection.prepare (rate, block);
    channelSection.prepare (rate, block);

    reserveWritten (automationValues, 4096);   // every console parameter and the hosted ones that automation drives

    inserts.prepare (rate, block, [this] (InsertLocationType kind, int strip, int slot)
    {
        const auto owner = kind == InsertLocationType::channel   ? ParameterIds::channel (strip)
                         : kind == InsertLocationType::bus       ? ParameterIds::bus (strip)
                         : kind == InsertLocationType::auxReturn ? ParameterIds::auxReturn (strip)
                                                                 : juce::String (ParameterIds::master);
        return parameterState.getRawParameterValue (ParameterIds::insertBypass (owner, slot));
    });

    prepareChannels();
    prepareBusesAndMaster();
    prepareTape();
    publishGainReduction();

    inputStageAttackCoeff = followerCoefficient (rate, 0.002);
    inputStageReleaseCoeff = followerCoefficient (rate, 0.08);
    settleTapeCommands();

    prepareWorkBuffer (tapeTrackBuffer, 16, block);

    // The file readers' scratch, so that reading in the block never allocates.
    for (auto& slot : channelFileSlots)
        slot.prepare (block, rate);

    fileReader.start();

    // The render taps reshape this buffer per block; sized here, they never allocate.
    prepareWorkBuffer (renderCaptureBuffer, 2, block);

    diagnosticsEvents.push (PREPARED, (int) (rate / 100.0), block, 0.0f);

    bindParameterCache (treeParameterCache, parameterState);
    rebuildOverrideIndex();
    prepareAutomation();

    std::fill (std::begin (overrideValues), std::end (overrideValues), 0.0f);
    std::fill (std::begin (overrideActive), std::end (overrideActive), false);
}

void ConsoleProcessor::prepareChannels()
{
    const double rate = sampleRate;

    for (int c = 0; c < ChannelSection::numChannels; ++c)
    {
        const juce::String ch = ParameterIds::channel (c);
        ChannelSection::StripRest rest;

        rest.inputTrimGain = dbToGain (getAutomatedParameterValue (ch + "inputTrimDb"));
        rest.muted = rawParameterValue (ch + "mute", 0.0f) > 0.5f;

        for (int k = 0; k < 2; ++k)
        {
            const juce::String send = k == 0 ? "aux1" : "aux2";
            const bool on = rawParameterValue (ch + send + "_on", 0.0f) > 0.5f;
            const float level = rawParameterValue (ch + send, -60.0f);

            rest.auxPre[k] = rawParameterValue (ch + send + "_pre", 0.0f) > 0.5f;
            rest.auxSendGain[k] = on && level > -59.9f ? (double) dbToGain (level) : 0.0;
        }

        const auto& channelModel = consoleModel.channels[c];

        for (int k = 0; k < ChannelSection::numRoutes; ++k)
            rest.routed[k] = k < 8 ? channelModel.routesToBus (k) : channelModel.route.toMaster();

        channelSection.prepareStrip (c, rate, unitCharacter.getChannel (c), rest);
    }
}

void ConsoleProcessor::prepareBusesAndMaster()
{
    const double rate = sampleRate;
    const int block = blockSize;

    busSection.prepareStages (rate, block, unitCharacter);

    const auto& m = unitCharacter.master;

    auxReturnSection.prepareStages (rate, m);

    snap (filePlaybackGain, rate, 0.01, 0.0f);

    masterSection.prepareStages (rate, block, m, rawParameterValue ("master_comp_bypass", 0.0f) > 0.5f,
                                 rawParameterValue ("master_lim_bypass", 0.0f) > 0.5f,
                                 rawParameterValue ("master_mute", 0.0f) > 0.5f);

    for (int b = 0; b < 8; ++b)
        busSection.snapSwitches (b, rate, rawParameterValue (ParameterIds::bus (b) + "mute", 0.0f) > 0.5f,
                                 consoleModel.buses[b].route.word());
}

void ConsoleProcessor::prepareTape()
{
    auto& tape = consoleModel.tapeSystem;

    tapeDeck.running = tape.enabled;
    tapeDeck.setQuality (juce::jlimit (0, 2, (int) tape.qualityTier));

    const float mix = tape.enabled ? 1.0f : 0.0f;
    snap (tapeMixGain, sampleRate, 0.03, mix);
    tapeFadeLevels[0] = tapeFadeLevels[1] = mix;

    requestedRoutingMode = tape.routingMode;
    activeRoutingMode = tape.routingMode;
    tapeMixTarget = mix;

    tapeDeck.setSpeed (juce::jlimit (0, 2, (int) tape.speedIndex));

    // A desk without a stored tape serial gets one on its first preparation;
    // a machine that already has one keeps it.
    if (tape.serial != 0)
    {
        tapeDeck.unit.setSerial (tape.serial);
    }
    else if (tapeDeck.unit.serial == 0)
    {
        tapeDeck.unit.roll();
        tape.serial = tapeDeck.unit.serial;
    }

    tapeDeck.prepare (sampleRate);
}

void ConsoleProcessor::rebuildOverrideIndex()
{
    overrideIndex.clear();

    for (const auto& control : OverrideTable::controls)
        for (int strip = 0; strip < OverrideTable::stripsOf (control.strip); ++strip)
            overrideIndex[ParameterCache::idOf (OverrideTable::cacheIndex (control, strip))] = OverrideTable::slot (control, strip);
}
