#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "RelaxedValue.h"

#include <cstdint>
#include <memory>

/** Descriptor of one insert slot as the console model stores it. */
struct InsertSlotInfo
{
    bool loaded = false;
    juce::String pluginId;
    juce::String pluginName;
    juce::MemoryBlock reserved;
    int32_t reservedInt = 0;
    bool reservedFlag = false;

    /** The saved insert element of a plug-in that a restore could not load
        (one line of XML), written back as it was by the next save, so that
        a session opened where its plug-in is missing keeps it. Empty for a
        loaded or an empty slot. */
    juce::String keptInsertXml;

    void reset();
};

/** One aux send of a channel. */
struct SendModel
{
    float level = -100.0f;  // dB
    bool enabled = false;
    bool preFader = false;
    int32_t busTarget = -1; // -1 none
};

struct ChannelModel
{
    juce::String name;
    int32_t colourIndex = 0;
    RelaxedValue<bool> routeToMaster { true };
    RelaxedValue<uint8_t> busRouteMask { 0 };      // bit k: feeds bus k + 1
    InsertSlotInfo inserts[8];
    SendModel sends[2];
    bool sendToTape = false;
    float tapeSendLevel = 0.0f;

    /** Bit k of the bus mask for k 0..7; false for any other k. */
    bool routesToBus (int k) const noexcept;
    void reset();
};

struct BusModel
{
    juce::String name;
    int32_t colourIndex = 0;
    InsertSlotInfo inserts[4];
    RelaxedValue<bool> routeToMaster { true };
    RelaxedValue<uint8_t> busRouteMask { 0 };

    void reset();
};

struct MasterModel
{
    bool limiterEnabled = false;
    float limiterCeiling = 0.0f;
    InsertSlotInfo inserts[4];

    void reset();
};

struct AuxReturnModel
{
    juce::String name;
    InsertSlotInfo inserts[4];

    void reset();
};

/** 0 off, 1 channels 1-16 to tape (returns on 17-32), 2 buses to tape. */
enum TapeRoutingMode : int32_t
{
    tapeRoutingOff = 0,
    tapeRoutingChannels = 1,
    tapeRoutingBuses = 2
};

struct TapeSystemModel
{
    bool enabled = false;
    int32_t routingMode = 0;
    int32_t lastRoutingMode = 0;
    int32_t qualityTier = 1;        // 0 Eco, 1 Studio, 2 Master
    int32_t speedIndex = 1;         // 0 7.5 IPS, 1 15 IPS, 2 30 IPS
    uint64_t serial = 0;            // 0: none yet
    bool trackActive[16] {};
    juce::String preTapeName[16];
    float preTapePan[16] { -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f,
                           -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f };
    int32_t preTapeChannelCount = 0;

    /** Back to the defaults; preTapeChannelCount keeps its value. */
    void reset();
};

/** The state of the desk that is not a parameter.

    No lock: the message thread writes single fields; during a block the audio
    thread reads only the scalar routing, link and tape-mode fields, never a
    String. The routes, which the block reads while the interface changes
    them, are relaxed atomics.
*/
struct ConsoleModel
{
    int32_t enabledChannels = 8;
    ChannelModel channels[32];
    BusModel buses[8];
    MasterModel master;
    AuxReturnModel auxReturns[2];
    TapeSystemModel tapeSystem;
    bool stereoLink[16] {};
    bool stereoFullLink[16] {};
    juce::String hostTrackName;

    /** Every strip's record and the tape system back to their defaults, and
        every stereo link undone; the channel count and track name stay. */
    void resetStripsAndLinks();
};

/** A channel count as the desk stores it: 8, 16, 24 or 32 (up to 8 gives
    8, up to 16 gives 16, up to 24 gives 24, anything else 32). */
constexpr int32_t roundChannelCount (int32_t count) noexcept
{
    return count <= 8 ? 8 : count <= 16 ? 16 : count <= 24 ? 24 : 32;
}

/** One insert slot of the engine: the hosted instance it owns and its
    fault bookkeeping. The instance is swapped only while processing is
    suspended; the audio thread writes the fault fields. */
struct InsertSlot
{
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::String identifier;
    juce::String name;
    bool bypassed = false;
    bool reservedFlags[2] {};
    int32_t reservedInts[3] {};
    int32_t nonFiniteCount = 0;
    bool faulted = false;
    bool nanLogged = false;

    /** Deletes the instance and clears every field. */
    void reset();

    /** The instance's state block; empty for an empty slot. */
    juce::MemoryBlock getPluginState() const;
};
