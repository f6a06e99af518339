/*
 * Returns the console model's records to their defaults. Each strip kind's reset() clears its
 * name, its insert descriptors and, where it has one, its route, and
 * ConsoleModel::resetStripsAndLinks() calls all of them and then undoes the stereo links.
 * InsertSlot, the engine's own slot, is reset here as well, and it hands out its hosted instance's
 * state.
 */
#include "ConsoleModel.h"

void InsertSlotInfo::reset()
{
    loaded = false;
    pluginId.clear();
    pluginName.clear();
    reserved.reset();
    reservedInt = 0;
    reservedFlag = false;
    keptInsertXml.clear();
}

bool ChannelModel::routesToBus (int k) const noexcept
{
    // Only buses 0..7 exist: an index outside that range (32 and up included,
    // which must not alias onto a real bus) never routes.
    return route.feedsBus (k);
}

void ChannelModel::reset()
{
    name.clear();
    colourIndex = 0;
    // Back to the master alone with no bus bits, which is word 1, the same word a new StripRoute
    // starts with.
    route.set (true, 0);

    for (auto& insert : inserts)
        insert.reset();

    for (auto& send : sends)
        send = SendModel {};

    sendToTape = false;
    tapeSendLevel = 0.0f;
}

void BusModel::reset()
{
    name.clear();
    colourIndex = 0;

    for (auto& insert : inserts)
        insert.reset();

    route.set (true, 0);
}

void MasterModel::reset()
{
    limiterEnabled = false;
    limiterCeiling = 0.0f;

    for (auto& insert : inserts)
        insert.reset();
}

void AuxReturnModel::reset()
{
    name.clear();

    for (auto& insert : inserts)
        insert.reset();
}

void TapeSystemModel::reset()
{
    enabled = false;
    routingMode = 0;
    lastRoutingMode = 0;
    qualityTier = 1;
    speedIndex = 1;
    serial = 0;

    for (int t = 0; t < 16; ++t)
    {
        trackActive[t] = false;
        preTapeName[t].clear();
        // These are the same -1000 values the array is constructed with; preTapeChannelCount is
        // left untouched.
        preTapePan[t] = -1000.0f;
    }
}

void InsertSlot::reset()
{
    // Destroys the hosted instance, and every fault mark is then cleared with it.
    instance.reset();
    identifier.clear();
    name.clear();
    description = {};
    missing = false;
    bypassed = false;
    reservedFlags[0] = reservedFlags[1] = false;
    reservedInts[0] = reservedInts[1] = reservedInts[2] = 0;
    nonFiniteCount = 0;
    faulted = false;
    nanLogged = false;
    overrunCount = 0;
}

juce::MemoryBlock InsertSlot::getPluginState() const
{
    juce::MemoryBlock block;

    // An empty slot gives an empty block rather than a failure.
    if (instance != nullptr)
        instance->getStateInformation (block);

    return block;
}

void ConsoleModel::resetStripsAndLinks()
{
    for (auto& channel : channels) channel.reset();
    for (auto& bus : buses) bus.reset();
    master.reset();
    for (auto& aux : auxReturns) aux.reset();
    tapeSystem.reset();

    // Pair p covers channels 2p and 2p + 1, which is how runChannelUnits reads the flags through c
    // / 2.
    for (int p = 0; p < 16; ++p)
        stereoLink[p] = stereoFullLink[p] = false;
}
