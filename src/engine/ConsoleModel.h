#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "dsp/RelaxedValue.h"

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
    RelaxedValue<float> level { -100.0f };  // dB
    RelaxedValue<bool> enabled { false };
    RelaxedValue<bool> preFader { false };
    RelaxedValue<int32_t> busTarget { -1 }; // -1 none
};

/** Where a strip's output goes: the master and any of the eight buses, held
    as one word (bit 0 the master, bit k + 1 bus k + 1) that is stored and
    loaded whole, so that a block reading it while a route changes sees the
    old route or the new one, never the master flag of one with the buses of
    the other. The word is the one routing automation records. */
class StripRoute
{
public:
    static constexpr int masterBit = 1;

    static constexpr int wordOf (bool toMaster, int busMask) noexcept
    {
        return ((busMask & 0xFF) << 1) | (toMaster ? masterBit : 0);
    }

    int word() const noexcept                 { return route.load(); }
    bool toMaster() const noexcept            { return (word() & masterBit) != 0; }
    uint8_t busMask() const noexcept          { return (uint8_t) (word() >> 1); }

    /** Bit k of the bus mask for k 0..7; false for any other k. */
    bool feedsBus (int k) const noexcept      { return k >= 0 && k < 8 && ((busMask() >> k) & 1) != 0; }

    void set (bool toMaster, int busMask) noexcept { setWord (wordOf (toMaster, busMask)); }
    void setWord (int newWord) noexcept       { route.store ((uint16_t) (newWord & 0x1FF)); }

    /** One half of the route changed, the other kept: for the writer, the
        message thread, which alone stores the word. */
    void setToMaster (bool toMaster) noexcept { set (toMaster, busMask()); }
    void setBusMask (int busMask) noexcept    { set (toMaster(), busMask); }

private:
    RelaxedValue<uint16_t> route { (uint16_t) masterBit };
};

struct ChannelModel
{
    juce::String name;
    int32_t colourIndex = 0;
    StripRoute route;
    InsertSlotInfo inserts[8];
    SendModel sends[2];
    RelaxedValue<bool> sendToTape { false };
    RelaxedValue<float> tapeSendLevel { 0.0f };

    /** Bit k of the bus mask for k 0..7; false for any other k. */
    bool routesToBus (int k) const noexcept;
    void reset();
};

struct BusModel
{
    juce::String name;
    int32_t colourIndex = 0;
    InsertSlotInfo inserts[4];
    StripRoute route;

    void reset();
};

struct MasterModel
{
    RelaxedValue<bool> limiterEnabled { false };
    RelaxedValue<float> limiterCeiling { 0.0f };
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
    RelaxedValue<bool> enabled { false };
    RelaxedValue<int32_t> routingMode { 0 };
    RelaxedValue<int32_t> lastRoutingMode { 0 };
    RelaxedValue<int32_t> qualityTier { 1 };        // 0 Eco, 1 Studio, 2 Master
    RelaxedValue<int32_t> speedIndex { 1 };         // 0 7.5 IPS, 1 15 IPS, 2 30 IPS
    RelaxedValue<uint64_t> serial { 0 };            // 0: none yet
    RelaxedValue<bool> trackActive[16] {};
    juce::String preTapeName[16];
    RelaxedValue<float> preTapePan[16] { -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f,
                           -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f, -1000.0f };
    RelaxedValue<int32_t> preTapeChannelCount { 0 };

    /** Back to the defaults; preTapeChannelCount keeps its value. */
    void reset();
};

/** The state of the desk that is not a parameter.

    No lock: the message thread writes it (or a render's thread, which then
    owns the engine) while blocks run and the interface reads it, so every
    field another thread reads is a relaxed atomic; no thread but the message
    thread reads a String. A block takes the routes, links and channel count
    once, when it begins (each route whole, as one word), and works with
    that desk to its end.
*/
struct ConsoleModel
{
    RelaxedValue<int32_t> enabledChannels { 8 };
    ChannelModel channels[32];
    BusModel buses[8];
    MasterModel master;
    AuxReturnModel auxReturns[2];
    TapeSystemModel tapeSystem;
    RelaxedValue<bool> stereoLink[16] {};
    RelaxedValue<bool> stereoFullLink[16] {};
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

    /** The description the plug-in was loaded with: a save names the plug-in
        by it when the plug-in list of the moment does not hold it (a scan of
        another folder replaced the list). */
    juce::PluginDescription description;

    /** An empty slot whose plug-in a session holds but this computer could
        not load (its folder not scanned here, or the plug-in gone): `name`
        and `identifier` name it, and the model's descriptor keeps the saved
        insert for the next save. Message thread. */
    bool missing = false;

    bool bypassed = false;
    bool reservedFlags[2] {};
    int32_t reservedInts[3] {};
    // The audio thread marks a faulting plug-in while the interface reads the
    // marks, and the message thread clears them when the slot is reloaded.
    RelaxedValue<int32_t> nonFiniteCount { 0 };
    RelaxedValue<bool> faulted { false };
    RelaxedValue<bool> nanLogged { false };
    // Consecutive device blocks in which the plug-in alone took longer than
    // the block's own length.
    RelaxedValue<int32_t> overrunCount { 0 };

    /** Deletes the instance and clears every field. */
    void reset();

    /** The instance's state block; empty for an empty slot. */
    juce::MemoryBlock getPluginState() const;
};
