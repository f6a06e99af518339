#pragma once

#include "engine/ConsoleModel.h"
#include "engine/DiagnosticsEvents.h"
#include "engine/ParameterCache.h"
#include "engine/ParameterLayout.h"
#include "engine/ParameterUpdateQueue.h"
#include "engine/RenderWorkers.h"
#include "inserts/InsertTypes.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <utility>

class AutomationManager;
class InsertRacks;

/** How a call site treats a plug-in's exception and non-finite output. */
enum class InsertSite { channel, tapeReturn, bus, auxReturn, master };

/** One kind of strip's inserts, slot by slot: what each slot hosts, its
    parameter prefix ("ch3_ins1_") and the lane identifier of each hosted
    parameter its automation is recorded under (prefix + "p" + index). */
template <int Strips, int Slots>
struct InsertRack
{
    static constexpr int numStrips = Strips;
    static constexpr int slotsPerStrip = Slots;

    InsertSlot slots[Strips][Slots];
    juce::String prefixes[Strips][Slots];
    juce::String laneIds[Strips][Slots][ParameterLayoutCounts::hostedParametersPerSlot];
};

/** Where one slot lives: its place, its index into the 300-entry tables
    (channels 0..255, buses 256..287, aux returns 288..295, master
    296..299), the strip code its events carry, and its slot, prefix and
    lane identifiers. */
struct InsertAddress
{
    InsertLocationType kind = InsertLocationType::channel;
    int strip = 0, slot = 0;
    int flat = 0;
    int stripCode = 0;
    InsertSlot* record = nullptr;
    InsertSlotInfo* info = nullptr;          // the session model's entry; the engine fills it
    const juce::String* prefix = nullptr;
    juce::String* laneIds = nullptr;
};

/** Listens to the parameters of one slot's hosted plug-in and turns user
    moves into automation. Constructed detached. */
class InsertParamListener : public juce::AudioProcessorParameter::Listener
{
public:
    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int parameterIndex, bool gestureIsStarting) override;

    InsertRacks* owner = nullptr;
    juce::AudioPluginInstance* instance = nullptr;   // null while detached
    juce::String prefix;
    int gestureIndex = -1;          // the parameter whose gesture began last
    float gestureStartValue = 0.0f;

private:
    /** The instance has a parameter at index that is not automatable. */
    bool isIgnored (int index) const;
};

/** The console's insert racks: the 300 slots of the channels (32 x 8), the
    buses (8 x 4), the aux returns (2 x 4) and the master (4), each with its
    prefix, its lane identifiers, the listener on its plug-in's parameters,
    its bypass crossfade and the values its automation last gave; the
    addressing between a place and a slot; and the slots' step in the block.

    Loading and unloading stay with the engine, which suspends its blocks
    around them; the racks hold what a slot is and run it. */
class InsertRacks
{
public:
    static constexpr int numSlots = 300;
    static constexpr int lanesPerSlot = ParameterLayoutCounts::hostedParametersPerSlot;

    /** What the racks tell and record outside themselves, owned by the
        engine: automation (read for the slots' lanes, written by the
        listeners), the queue of values for the parameters' listeners, the
        diagnostics, the fault label's flag and the hand edit the editor
        takes. */
    struct Links
    {
        AutomationManager& automation;
        ParameterUpdateQueue& parameterUpdates;
        DiagnosticsEventRing& diagnostics;
        std::atomic<bool>& faultPending;
        std::atomic<bool>& userEditPending;
        juce::String& lastUserEditId;
    };

    explicit InsertRacks (const Links& links);

    InsertRacks (const InsertRacks&) = delete;
    InsertRacks& operator= (const InsertRacks&) = delete;

    //==========================================================================
    // Addressing. Any thread; none allocates.

    /** The slot at a place: true, with out filled in (but for info), when
        the place exists. */
    bool resolve (InsertLocationType kind, int strip, int slot, InsertAddress& out) noexcept;

    /** Every slot's address: the channels' (channel 0 slot 0 first), then
        the buses', the aux returns' and the master's. */
    void forEachAddress (const std::function<void (InsertAddress&)>& fn);

    /** The lane identifier of a hosted plug-in's parameter; null outside the
        tables. */
    const juce::String* laneId (InsertLocationType kind, int strip, int slot, int parameter) const noexcept;

    /** The slots: [channel][slot], [bus][slot], [aux return][slot] and [slot]. */
    auto& channelSlots() noexcept { return channels.slots; }
    const auto& channelSlots() const noexcept { return channels.slots; }
    auto& busSlots() noexcept { return buses.slots; }
    const auto& busSlots() const noexcept { return buses.slots; }
    auto& auxSlots() noexcept { return auxReturns.slots; }
    const auto& auxSlots() const noexcept { return auxReturns.slots; }
    auto& masterSlots() noexcept { return master.slots[0]; }
    const auto& masterSlots() const noexcept { return master.slots[0]; }

    /** The slots as runs of the slot arrays: channels, aux returns, buses,
        master. */
    std::array<std::pair<InsertSlot*, int>, 4> slotRuns() noexcept;

    /** Every slot with its listener, in the order of teardown: channels,
        aux returns, buses, master. */
    template <typename Fn>
    void forEachSlot (Fn&& fn)
    {
        int run = 0;

        for (const auto& [slots, count] : slotRuns())
        {
            const int first = runFirstFlat[run++];

            for (int i = 0; i < count; ++i)
                fn (slots[i], listeners[first + i]);
        }
    }

    /** A strip holds a plug-in that is not faulted. */
    bool channelHasActiveInsert (int channel) const noexcept;
    bool busHasActiveInsert (int bus) const noexcept;

    /** True when any of the 300 slots hosts an instance. */
    bool anyHosted() const noexcept;

    //==========================================================================
    // The listeners on a slot's plug-in.

    /** Listens to every parameter of the instance under the slot's prefix. */
    void attachListener (const InsertAddress& address);

    /** Removes the slot's listener from every parameter of the instance. */
    void detachListener (const InsertAddress& address, juce::AudioPluginInstance* instance);

    /** Detaches every listener, then releases and empties every slot. */
    void releaseHosted();

    /** Forgets what the slot's automation last gave its plug-in. */
    void forgetAppliedValues (const InsertAddress& address) noexcept;

    //==========================================================================
    /** Before blocks run: every hosted plug-in prepared at the rate and block
        size (one already so prepared kept as it is off the message thread),
        the values automation gave forgotten, each bypass crossfade at rest
        where its switch stands (bypassSwitch gives a slot's switch), and the
        dry copies sized. */
    void prepare (double rate, int block,
                  const std::function<const std::atomic<float>* (InsertLocationType, int strip, int slot)>& bypassSwitch);

    //==========================================================================
    // The block. Real-time: no allocation and no lock.

    /** What a block gives the slots it runs. */
    struct BlockRun
    {
        const ParameterCache* parameters = nullptr;   // the block's own values: the bypass switches
        bool rendering = false;         // a render's block: its own drain gives the plug-ins their values
        bool dueInRealTime = false;     // a device's block, due within its own length
        bool handedOn = false;          // a pipelined render's block on a stage thread
        bool applyAutomation = false;   // a live block with automation in use: each slot takes its lanes' values
    };

    /** Every slot of a strip, in order, on the strip's stereo buffer. `thread`
        picks the dry copy and MIDI buffer of a render helper or a pipeline
        stage (0: the block's own thread). */
    void runStrip (InsertSite site, int strip, juce::AudioBuffer<float>& buffer, int numSamples, int thread,
                   const BlockRun& block) noexcept;

    /** One slot on a strip's stereo work buffer, in place: bypass ramp,
        automation, the plug-in, the non-finite guard and the site's fault rule. */
    void runSlot (InsertSite site, int strip, int slot, juce::AudioBuffer<float>& work, int thread,
                  const BlockRun& block) noexcept;

    /** Gives every slot's plug-in the values of its lanes at the block's
        time: channels, buses, master, aux returns. */
    void applyAutomationToEverySlot (bool rendering) noexcept;

    /** The scratch of the buses' and of the later stages' slots on a
        pipelined render, which run beside the channels. */
    static constexpr int busThread = RenderWorkers::maxThreads;
    static constexpr int tailThread = RenderWorkers::maxThreads + 1;

    //==========================================================================
    /** The clocks around a plug-in call, read on the thread that makes it:
        the wall clock and the processor time that thread has used, in
        seconds. */
    struct CallClock
    {
        double wallSeconds = 0.0;
        double threadCpuSeconds = 0.0;
    };

    using CallClockSource = CallClock (*)() noexcept;

    /** Replaces the clocks the overrun rule reads (nullptr: the real ones),
        so that a test can play a busy machine. Before blocks run. */
    void setCallClock (CallClockSource source) noexcept;

    /** A device block in which the plug-in's own time was longer than the
        block's own length counts as an overrun; overrunBlocksToFault of them
        in a row fault the slot as any fault does (the fault label lit, and
        PLUGIN_FAULTED with the milliseconds of the last one, except on a
        tape-return channel). A block within its length starts the count
        again. The plug-in's own time is the processor time its thread used
        in the call: what the machine gave other threads meanwhile is not
        its doing. A call that holds the thread for stalledCallSeconds or
        more counts with its whole length, as a plug-in that sleeps or waits
        does. The first blocks after a preparation have their grace
        (InsertSlot::startOverrunGrace). */
    void countOverrun (InsertSite site, InsertSlot& record, int code, int slot, int numSamples,
                       const CallClock& spent) noexcept;

    static constexpr int overrunBlocksToFault = 3;

    /** No scheduler keeps a thread waiting this long block after block; a
        plug-in that sleeps or waits does. */
    static constexpr double stalledCallSeconds = 0.25;

    //==========================================================================
    /** What callers and tests read of one slot; every pointer null for a
        place that does not exist. */
    struct Readings
    {
        const InsertSlot* slot = nullptr;
        const juce::String* prefix = nullptr;
        const juce::String* laneIds = nullptr;         // lanesPerSlot of them
        const InsertBypassRamp* bypass = nullptr;      // 0 heard, 1 bypassed
        const float* lastApplied = nullptr;            // per lane, the value automation last gave (-1e9: none)
        const InsertParamListener* listener = nullptr;
    };

    Readings readings (InsertLocationType kind, int strip, int slot) const noexcept;

    /** The block thread's dry copy for a bypass crossfade. */
    const juce::AudioBuffer<float>& dryBuffer() const noexcept { return blockDry; }

    const Links links;

private:
    friend class InsertParamListener;
    friend struct ConsoleProbe;   // the tests' look inside

    static void detach (InsertParamListener& listener, juce::AudioPluginInstance* instance);

    /** Fills the prefixes and lane identifiers. */
    void buildIdentifiers();

    /** The slot's bypass ramp steered by its switch; true (the slot's
        address in `address`) when its plug-in is to be called this block. */
    bool steerSlot (InsertSite site, int strip, int slot, const ParameterCache& cache,
                    InsertAddress& address) noexcept;

    /** Steers the ramp to the switch; false while the slot is fully bypassed
        (its plug-in not called). */
    static bool steerBypassRamp (InsertBypassRamp& ramp, bool bypassed) noexcept;

    /** While the ramp runs, the work buffer into `dry` for the crossfade;
        true when it was copied. */
    static bool copyDryForCrossfade (const InsertBypassRamp& ramp, const juce::AudioBuffer<float>& work,
                                     juce::AudioBuffer<float>& dry) noexcept;
    void processChunked (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& work, juce::MidiBuffer& midi);
    static void mixBypassCrossfade (InsertBypassRamp& ramp, juce::AudioBuffer<float>& work,
                                    const juce::AudioBuffer<float>& dry) noexcept;

    /** Gives a slot's plug-in the values of its lanes at the block's time:
        a live block sets them at once (and queues them for the listeners
        only), a render's block queues them for its own drain. */
    void applyAutomation (juce::AudioPluginInstance* instance, const juce::String* laneIds, float* applied,
                          bool rendering) noexcept;

    static CallClock readCallClock() noexcept;

    // Declared channels, aux returns, buses, master: slotRuns' order.
    InsertRack<32, 8> channels;
    InsertRack<2, 4> auxReturns;
    InsertRack<8, 4> buses;
    InsertRack<1, 4> master;
    static constexpr int runFirstFlat[4] { 0, 288, 256, 296 };

    InsertParamListener listeners[numSlots];
    InsertBypassRamp bypassRamps[numSlots];
    float lastApplied[numSlots][lanesPerSlot];

    int preparedBlock = 512;
    std::atomic<double> preparedRate { 44100.0 };
    std::atomic<CallClockSource> callClock { &InsertRacks::readCallClock };

    // The dry copies and MIDI of the block's own thread and of every other
    // thread that runs slots: a render helper's (1..maxThreads-1), the
    // buses' and the later stages' of a pipelined render.
    juce::AudioBuffer<float> blockDry;
    juce::MidiBuffer blockMidi;
    juce::AudioBuffer<float> helperDry[tailThread];
    juce::MidiBuffer helperMidi[tailThread];
};
