#include "InsertRacks.h"

#include "automation/AutomationManager.h"
#include "automation/ParameterClassification.h"
#include "dsp/WorkBuffer.h"
#include "engine/BlockHelpers.h"
#include "engine/BlockTimings.h"
#include "engine/RenderThreadTools.h"
#include "inserts/InstancePriming.h"
#include "platform/CrashContext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

/*  The insert racks: the 300 slots, where each lives, and each slot's step
    in the block.

    Inside the block each slot of a strip runs in order on the strip's
    stereo work buffer: its bypass crossfade, automation of the hosted
    plug-in's parameters, the call into the plug-in (cut to the prepared
    block size, any exception caught), and the fault rule. A non-finite
    sample never leaves a slot, and a plug-in that throws, keeps producing
    non-finite blocks or keeps taking longer than a whole block of the device
    is taken out of the path.

    Real-time: no allocation and no lock. The dry copy is made only while a
    bypass ramp runs; a fully bypassed plug-in is not called at all.
*/

namespace
{
    /** Whether a hosted instance can keep its preparation: off the message
        thread (a render bringing the engine to rest or back after it), one
        already prepared at this rate and block size is left as it is. The
        VST3 host takes the message thread's lock for every preparation, even
        one that changes nothing, and the message thread may be waiting for
        this very thread (quitting stops every render and waits for it). */
    bool keepsPreparation (const juce::AudioPluginInstance& instance, double rate, int blockSize)
    {
        auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

        return messageManager != nullptr && ! messageManager->isThisTheMessageThread()
               && instance.getSampleRate() == rate && instance.getBlockSize() == blockSize;
    }

    void prepareInsert (InsertSlot& slot, double rate, int blockSize)
    {
        if (slot.instance == nullptr || keepsPreparation (*slot.instance, rate, blockSize))
            return;

        slot.instance->setRateAndBufferSizeDetails (rate, blockSize);
        slot.instance->prepareToPlay (rate, blockSize);
        primeHostedInstance (*slot.instance, blockSize);
        slot.startOverrunGrace();
    }

    /** A ramp whose bypass parameter is on starts fully bypassed. */
    void primeBypassRamp (InsertBypassRamp& ramp, double rate, const std::atomic<float>* bypass) noexcept
    {
        ramp.length = juce::jmax (1, (int) (rate * 10.0 * 0.001));
        const double newTarget = isParameterOn (bypass) ? 1.0 : 0.0;

        if (newTarget != ramp.target)
            ramp.step = (newTarget - ramp.current) / ramp.length;

        ramp.target = newTarget;
        ramp.current = newTarget;
        ramp.remaining = 0;
    }

    /** Replaces every non-finite sample of the first two channels by 0;
        true when any was replaced. */
    bool zeroNonFinite (juce::AudioBuffer<float>& buffer) noexcept
    {
        bool replaced = false;

        for (int c = 0; c < juce::jmin (2, buffer.getNumChannels()); ++c)
        {
            auto* samples = buffer.getWritePointer (c);

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                if (! std::isfinite (samples[i]))
                {
                    samples[i] = 0.0f;
                    replaced = true;
                }
            }
        }

        return replaced;
    }

    /** Each slot's name as the fault label gives it ("Ch3 Slot 2"), by its
        flat index, for a crash report to name the slot whose plug-in was
        running: made once, before any block. */
    struct SlotNames
    {
        SlotNames()
        {
            for (int i = 0; i < 300; ++i)
            {
                auto* name = names[i];

                if (i < 256)       std::snprintf (name, sizeof (names[i]), "Ch%d Slot %d", i / 8 + 1, i % 8 + 1);
                else if (i < 288)  std::snprintf (name, sizeof (names[i]), "Bus%d Slot %d", (i - 256) / 4 + 1, i % 4 + 1);
                else if (i < 296)  std::snprintf (name, sizeof (names[i]), "Aux%d Slot %d", (i - 288) / 4 + 1, i % 4 + 1);
                else               std::snprintf (name, sizeof (names[i]), "Master Slot %d", i - 296 + 1);
            }
        }

        char names[300][24];
    };

    const SlotNames slotNames;
}

//==============================================================================
InsertRacks::InsertRacks (const Links& l) : links (l)
{
    for (auto& row : lastApplied)
        std::fill (std::begin (row), std::end (row), -1e9f);

    buildIdentifiers();

    for (auto& listener : listeners)
        listener.owner = this;
}

void InsertRacks::buildIdentifiers()
{
    if (insertParameterSuffixes[0].isEmpty())
        for (int n = 0; n < lanesPerSlot; ++n)
            insertParameterSuffixes[(size_t) n] = "p" + juce::String (n);

    forEachAddress ([] (InsertAddress& address)
    {
        auto& prefix = const_cast<juce::String&> (*address.prefix);
        prefix = makeInsertParamPrefix (address.kind, address.strip, address.slot);

        for (int n = 0; n < lanesPerSlot; ++n)
            address.laneIds[n] = prefix + insertParameterSuffixes[(size_t) n];
    });
}

bool InsertRacks::resolve (InsertLocationType kind, int strip, int slot, InsertAddress& out) noexcept
{
    const auto inRange = [] (int value, int count) { return (unsigned) value < (unsigned) count; };

    out.kind = kind;
    out.strip = strip;
    out.slot = slot;
    out.info = nullptr;

    switch (kind)
    {
        case InsertLocationType::channel:
            if (! inRange (strip, 32) || ! inRange (slot, 8))
                return false;
            out.flat = strip * 8 + slot;
            out.stripCode = strip;
            out.record = &channels.slots[strip][slot];
            out.prefix = &channels.prefixes[strip][slot];
            out.laneIds = channels.laneIds[strip][slot];
            return true;

        case InsertLocationType::bus:
            if (! inRange (strip, 8) || ! inRange (slot, 4))
                return false;
            out.flat = 256 + strip * 4 + slot;
            out.stripCode = 100 + strip;
            out.record = &buses.slots[strip][slot];
            out.prefix = &buses.prefixes[strip][slot];
            out.laneIds = buses.laneIds[strip][slot];
            return true;

        case InsertLocationType::auxReturn:
            if (! inRange (strip, 2) || ! inRange (slot, 4))
                return false;
            out.flat = 288 + strip * 4 + slot;
            out.stripCode = 50 + strip;
            out.record = &auxReturns.slots[strip][slot];
            out.prefix = &auxReturns.prefixes[strip][slot];
            out.laneIds = auxReturns.laneIds[strip][slot];
            return true;

        case InsertLocationType::master:
            if (! inRange (slot, 4))
                return false;
            out.strip = 0;
            out.flat = 296 + slot;
            out.stripCode = 200;
            out.record = &master.slots[0][slot];
            out.prefix = &master.prefixes[0][slot];
            out.laneIds = master.laneIds[0][slot];
            return true;
    }

    return false;
}

void InsertRacks::forEachAddress (const std::function<void (InsertAddress&)>& fn)
{
    const std::pair<InsertLocationType, int> kinds[] = { { InsertLocationType::channel, 32 }, { InsertLocationType::bus, 8 },
                                                         { InsertLocationType::auxReturn, 2 }, { InsertLocationType::master, 1 } };

    for (const auto& [kind, strips] : kinds)
    {
        InsertAddress address;

        for (int strip = 0; strip < strips; ++strip)
            for (int slot = 0; resolve (kind, strip, slot, address); ++slot)
                fn (address);
    }
}

const juce::String* InsertRacks::laneId (InsertLocationType kind, int strip, int slot, int n) const noexcept
{
    if (n < 0 || n >= lanesPerSlot)
        return nullptr;

    InsertAddress address;
    return const_cast<InsertRacks*> (this)->resolve (kind, strip, slot, address) ? &address.laneIds[n] : nullptr;
}

std::array<std::pair<InsertSlot*, int>, 4> InsertRacks::slotRuns() noexcept
{
    return { { { &channels.slots[0][0], 32 * 8 }, { &auxReturns.slots[0][0], 2 * 4 }, { &buses.slots[0][0], 8 * 4 },
               { &master.slots[0][0], 4 } } };
}

namespace
{
    bool hostsActivePlugin (const InsertSlot& slot) noexcept
    {
        return slot.instance != nullptr && ! slot.faulted;
    }

    bool hostsPlugin (const InsertSlot& slot) noexcept
    {
        return slot.instance != nullptr;
    }
}

bool InsertRacks::channelHasActiveInsert (int channel) const noexcept
{
    return std::any_of (std::begin (channels.slots[channel]), std::end (channels.slots[channel]), hostsActivePlugin);
}

bool InsertRacks::busHasActiveInsert (int bus) const noexcept
{
    return std::any_of (std::begin (buses.slots[bus]), std::end (buses.slots[bus]), hostsActivePlugin);
}

bool InsertRacks::anyHosted() const noexcept
{
    for (const auto& [slots, count] : const_cast<InsertRacks*> (this)->slotRuns())
        if (std::any_of (slots, slots + count, hostsPlugin))
            return true;

    return false;
}

//==============================================================================
void InsertRacks::attachListener (const InsertAddress& address)
{
    auto* instance = address.record->instance.get();

    if (instance == nullptr)
        return;

    auto& listener = listeners[address.flat];
    listener.owner = this;
    listener.instance = instance;
    listener.prefix = *address.prefix;

    for (auto* parameter : instance->getParameters())
        parameter->addListener (&listener);
}

void InsertRacks::detachListener (const InsertAddress& address, juce::AudioPluginInstance* instance)
{
    detach (listeners[address.flat], instance);
}

void InsertRacks::detach (InsertParamListener& listener, juce::AudioPluginInstance* instance)
{
    if (instance != nullptr)
        for (auto* parameter : instance->getParameters())
            parameter->removeListener (&listener);

    listener.instance = nullptr;
    listener.prefix.clear();
}

void InsertRacks::releaseHosted()
{
    forEachSlot ([] (InsertSlot& slot, InsertParamListener& listener)
    {
        if (slot.instance != nullptr)
            detach (listener, slot.instance.get());
    });

    forEachSlot ([] (InsertSlot& slot, InsertParamListener&)
    {
        if (slot.instance != nullptr)
        {
            slot.instance->releaseResources();
            slot.reset();
        }
    });
}

void InsertRacks::forgetAppliedValues (const InsertAddress& address) noexcept
{
    std::fill (std::begin (lastApplied[address.flat]), std::end (lastApplied[address.flat]), -1e9f);
}

//==============================================================================
void InsertRacks::prepare (double rate, int block,
                           const std::function<const std::atomic<float>* (InsertLocationType, int, int)>& bypassSwitch)
{
    preparedBlock = block;
    preparedRate.store (rate);

    for (auto& slotValues : lastApplied)
        std::fill (std::begin (slotValues), std::end (slotValues), -1e9f);

    // Channels, aux returns, buses, master.
    for (const auto& [slots, count] : slotRuns())
        for (int i = 0; i < count; ++i)
            prepareInsert (slots[i], rate, block);

    forEachAddress ([this, rate, &bypassSwitch] (InsertAddress& address)
    {
        primeBypassRamp (bypassRamps[address.flat], rate, bypassSwitch (address.kind, address.strip, address.slot));
    });

    prepareWorkBuffer (blockDry, 2, block);

    for (auto& helper : helperDry)
        prepareWorkBuffer (helper, 2, block);
}

void InsertRacks::applyAutomationToEverySlot (bool rendering) noexcept
{
    for (int c = 0; c < 32; ++c)
        for (int s = 0; s < 8; ++s)
            applyAutomation (channels.slots[c][s].instance.get(), channels.laneIds[c][s], lastApplied[c * 8 + s], rendering);

    for (int b = 0; b < 8; ++b)
        for (int s = 0; s < 4; ++s)
            applyAutomation (buses.slots[b][s].instance.get(), buses.laneIds[b][s], lastApplied[256 + b * 4 + s], rendering);

    for (int s = 0; s < 4; ++s)
        applyAutomation (master.slots[0][s].instance.get(), master.laneIds[0][s], lastApplied[296 + s], rendering);

    for (int a = 0; a < 2; ++a)
        for (int s = 0; s < 4; ++s)
            applyAutomation (auxReturns.slots[a][s].instance.get(), auxReturns.laneIds[a][s], lastApplied[288 + a * 4 + s],
                             rendering);
}

InsertRacks::Readings InsertRacks::readings (InsertLocationType kind, int strip, int slot) const noexcept
{
    InsertAddress address;

    if (! const_cast<InsertRacks*> (this)->resolve (kind, strip, slot, address))
        return {};

    return { address.record, address.prefix, address.laneIds, &bypassRamps[address.flat], lastApplied[address.flat],
             &listeners[address.flat] };
}

//==============================================================================
bool InsertRacks::steerBypassRamp (InsertBypassRamp& ramp, bool bypassed) noexcept
{
    const double target = bypassed ? 1.0 : 0.0;

    if (std::abs (target - ramp.target) > 1e-10)
    {
        ramp.target = target;
        ramp.remaining = ramp.length;
        ramp.step = (target - ramp.current) / ramp.length;
    }

    return ramp.remaining >= 1 || ramp.current <= 0.999;
}

bool InsertRacks::copyDryForCrossfade (const InsertBypassRamp& ramp, const juce::AudioBuffer<float>& work,
                                       juce::AudioBuffer<float>& dry) noexcept
{
    if (ramp.remaining <= 0)
        return false;

    if (dry.getNumSamples() < work.getNumSamples() || dry.getNumChannels() < work.getNumChannels())
        dry.setSize (juce::jmax (2, work.getNumChannels()), work.getNumSamples(), false, false, true);

    for (int c = 0; c < work.getNumChannels(); ++c)
    {
        if (work.hasBeenCleared())
            dry.clear (c, 0, work.getNumSamples());
        else
            dry.copyFrom (c, 0, work, c, 0, work.getNumSamples());
    }

    return true;
}

void InsertRacks::processChunked (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& work,
                                  juce::MidiBuffer& midi)
{
    const int total = work.getNumSamples();
    const int chunk = juce::jmax (1, preparedBlock);
    BlockTimings::mark (BlockTimings::pluginInserts);

    if (total <= chunk)
    {
        instance.processBlock (work, midi);
        return;
    }

    for (int start = 0; start < total; start += chunk)
    {
        juce::AudioBuffer<float> piece (work.getArrayOfWritePointers(), work.getNumChannels(), start,
                                        juce::jmin (chunk, total - start));

        if (start == 0)
        {
            instance.processBlock (piece, midi);
        }
        else
        {
            juce::MidiBuffer none;
            instance.processBlock (piece, none);
        }
    }
}

void InsertRacks::mixBypassCrossfade (InsertBypassRamp& ramp, juce::AudioBuffer<float>& work,
                                      const juce::AudioBuffer<float>& dry) noexcept
{
    const int channels = juce::jmin (work.getNumChannels(), dry.getNumChannels());

    for (int i = 0; i < work.getNumSamples(); ++i)
    {
        if (ramp.remaining > 0)
        {
            ramp.current += ramp.step;

            if (--ramp.remaining == 0)
                ramp.current = ramp.target;
        }

        const auto r = (float) ramp.current;

        for (int c = 0; c < channels; ++c)
        {
            auto* out = work.getWritePointer (c);
            out[i] = r * dry.getSample (c, i) + (1.0f - r) * out[i];
        }
    }
}

void InsertRacks::applyAutomation (juce::AudioPluginInstance* instance, const juce::String* laneIds,
                                   float* applied, bool rendering) noexcept
{
    if (instance == nullptr)
        return;

    // A live block gives the plug-in its value itself, so that the plug-in
    // hears it in this very block, as a render's plug-in does (the render
    // applies the queue before its plug-ins run); the queue then only tells
    // the parameter's listeners on the editor's tick, for a window showing
    // it. A hosted parameter's setter takes no lock and allocates nothing.
    // A render leaves the setting to its own drain, which knows when a
    // plug-in of a later stage is free to take it.
    const auto give = [this, rendering] (juce::AudioProcessorParameter* parameter, float value)
    {
        if (! rendering)
            parameter->setValue (value);

        links.parameterUpdates.push (parameter, value, ! rendering);
    };

    const auto& hosted = instance->getParameters();
    const int count = juce::jmin (hosted.size(), ParameterLayoutCounts::hostedParametersPerSlot);
    const bool timeValid = links.automation.audioTimeValid.load();
    const double time = links.automation.audioTime.load();
    constexpr float none = -1e9f;

    for (int i = 0; i < count; ++i)
    {
        const auto& id = laneIds[i];
        auto* parameter = hosted[i];
        const bool touched = links.automation.isTouchedForBlock (id);

        if (! timeValid || touched)
        {
            if (! touched)
                applied[i] = none;

            continue;
        }

        float value = 0.0f;

        if (links.automation.automatedValueAt (id, time, value))
        {
            if (std::abs (parameter->getValue() - value) > 1e-4f)
            {
                give (parameter, value);
                applied[i] = value;
            }

            continue;
        }

        if (! links.automation.hasRestoreValue (id) || ! links.automation.initialValue (id, value))
        {
            applied[i] = none;
            continue;
        }

        if (applied[i] == none || std::abs (applied[i] - value) > 1e-4f)
        {
            give (parameter, value);
            applied[i] = value;
        }

        links.automation.retireRestoreValue (id);
    }
}

//==============================================================================
bool InsertRacks::steerSlot (InsertSite site, int strip, int slot, const ParameterCache& cache,
                            InsertAddress& address) noexcept
{
    const auto kind = site == InsertSite::bus         ? InsertLocationType::bus
                    : site == InsertSite::auxReturn   ? InsertLocationType::auxReturn
                    : site == InsertSite::master      ? InsertLocationType::master
                                                      : InsertLocationType::channel;

    if (! resolve (kind, strip, slot, address))
        return false;

    const auto& record = *address.record;

    if (record.instance == nullptr || record.faulted)
        return false;

    const std::atomic<float>* bypass = kind == InsertLocationType::channel ? cache.channel (strip, ParameterCache::chInsertBypass + slot)
                                     : kind == InsertLocationType::bus     ? cache.bus (strip, ParameterCache::busInsertBypass + slot)
                                     : kind == InsertLocationType::auxReturn ? cache.aux (strip, ParameterCache::auxInsertBypass + slot)
                                                                           : cache.master (ParameterCache::masterInsertBypass + slot);

    return steerBypassRamp (bypassRamps[address.flat], isParameterOn (bypass));
}

void InsertRacks::runSlot (InsertSite site, int strip, int slot, juce::AudioBuffer<float>& work, int thread,
                           const BlockRun& block) noexcept
{
    InsertAddress address;

    if (! steerSlot (site, strip, slot, *block.parameters, address))
        return;

    auto& record = *address.record;

    // A render gave every slot its values at the start of the block, on its
    // own thread: its helpers and stage threads, which run slots too, leave
    // the automation and its queue alone.
    if (block.applyAutomation)
        applyAutomation (record.instance.get(), address.laneIds, lastApplied[address.flat], false);

    auto& dryCopy = thread == 0 ? blockDry : helperDry[thread - 1];
    auto& midiIn = thread == 0 ? blockMidi : helperMidi[thread - 1];
    const bool crossfading = copyDryForCrossfade (bypassRamps[address.flat], work, dryCopy);

    // Blocks a device asks for have a deadline: the block's own length.
    const bool timed = block.dueInRealTime;
    const auto clock = timed ? callClock.load (std::memory_order_relaxed) : nullptr;
    const auto started = clock != nullptr ? clock() : CallClock {};
    bool threw = false;

    try
    {
        // Named in the crash report should the plug-in crash this thread: a
        // render's block runs on the render thread, on its helpers (thread 1
        // onwards) and, handed on, on its pipeline's stage threads.
        const bool onRenderHelper = block.handedOn || (thread > 0 && thread < RenderWorkers::maxThreads);
        const CrashContext::PluginCall running (! block.rendering ? "the audio thread"
                                                : onRenderHelper    ? "a render helper thread"
                                                                    : "the render thread",
                                                slotNames.names[address.flat], record.name.toRawUTF8());
        processChunked (*record.instance, work, midiIn);
    }
    catch (...)
    {
        threw = true;
    }

    midiIn.clear();

    const int code = address.stripCode;

    if (clock != nullptr)
    {
        const auto ended = clock();
        countOverrun (site, record, code, slot, work.getNumSamples(),
                      { ended.wallSeconds - started.wallSeconds, ended.threadCpuSeconds - started.threadCpuSeconds });
    }

    if (threw)
    {
        // Every fault lights the editor's fault label, whichever strip it is on.
        record.faulted = true;
        links.faultPending.store (true, std::memory_order_relaxed);

        switch (site)
        {
            case InsertSite::channel:
            case InsertSite::bus:
            case InsertSite::master:
                record.nonFiniteCount = 3;
                links.diagnostics.push (PLUGIN_FAULTED, code, slot, 0.0f);
                break;

            case InsertSite::tapeReturn:
                record.nonFiniteCount = 3;
                break;

            case InsertSite::auxReturn:
                break;
        }
    }

    if (crossfading)
        mixBypassCrossfade (bypassRamps[address.flat], work, dryCopy);

    const bool bad = zeroNonFinite (work);

    if (site == InsertSite::tapeReturn)
        return;

    if (! bad)
    {
        record.nonFiniteCount = 0;
        return;
    }

    if (! record.nanLogged)
    {
        record.nanLogged = true;
        links.diagnostics.push (NAN_DETECTED, code, slot, 0.0f);
    }

    const int32_t nonFiniteBlocks = record.nonFiniteCount + 1;
    record.nonFiniteCount = nonFiniteBlocks;

    if (nonFiniteBlocks >= 3)
    {
        record.faulted = true;
        links.faultPending.store (true, std::memory_order_relaxed);

        if (site != InsertSite::channel)
            links.diagnostics.push (PLUGIN_FAULTED, code, slot, 0.0f);
    }
}

InsertRacks::CallClock InsertRacks::readCallClock() noexcept
{
    return { juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks()),
             RenderThreadTools::threadCpuSeconds() };
}

void InsertRacks::setCallClock (CallClockSource source) noexcept
{
    callClock.store (source != nullptr ? source : &InsertRacks::readCallClock);
}

void InsertRacks::countOverrun (InsertSite site, InsertSlot& record, int code, int slot, int numSamples,
                                const CallClock& spent) noexcept
{
    const double blockSeconds = numSamples / juce::jmax (1.0, preparedRate.load (std::memory_order_relaxed));

    // On a loaded machine a thread without real-time scheduling waits for a
    // core for several block lengths: the plug-in is held to the processor
    // time it used. A call that keeps the thread for far longer than any
    // such wait slept or waited in the plug-in, and counts whole.
    const double heldSeconds = spent.wallSeconds >= stalledCallSeconds ? spent.wallSeconds
                                                                       : spent.threadCpuSeconds;

    // First use after a preparation: the blocks of its grace pass, as long
    // as they stay within its time.
    if (const int32_t graceBlocks = record.overrunGraceBlocksLeft; graceBlocks > 0)
    {
        const float graceSeconds = record.overrunGraceSecondsLeft - (float) heldSeconds;
        const bool withinGrace = graceSeconds >= 0.0f;
        record.overrunGraceBlocksLeft = withinGrace ? graceBlocks - 1 : 0;
        record.overrunGraceSecondsLeft = juce::jmax (0.0f, graceSeconds);

        if (withinGrace)
        {
            record.overrunCount = 0;
            return;
        }
    }

    if (heldSeconds <= blockSeconds)
    {
        record.overrunCount = 0;
        return;
    }

    if (record.faulted)
        return;

    // One late block is a hiccup; a plug-in that keeps the device waiting
    // block after block stalls the device and everything else on it.
    const int32_t overruns = record.overrunCount + 1;
    record.overrunCount = overruns;

    if (overruns < overrunBlocksToFault)
        return;

    record.faulted = true;
    links.faultPending.store (true, std::memory_order_relaxed);

    if (site != InsertSite::tapeReturn)
        links.diagnostics.push (PLUGIN_FAULTED, code, slot, (float) (heldSeconds * 1000.0));
}

void InsertRacks::runStrip (InsertSite site, int strip, juce::AudioBuffer<float>& buffer, int numSamples, int thread,
                            const BlockRun& block) noexcept
{
    if (buffer.getNumChannels() < 2 || numSamples <= 0)
        return;

    auto work = BlockHelpers::stereoView (buffer, numSamples);
    const int slots = site == InsertSite::channel || site == InsertSite::tapeReturn ? 8 : 4;

    for (int s = 0; s < slots; ++s)
        runSlot (site, strip, s, work, thread, block);
}


//==============================================================================
/*  The listener on a hosted plug-in's parameters: a move of one of its
    controls is recorded like a move of the console's own controls, into the
    lane of the slot's prefix + "p" + the parameter's index (the first 256
    parameters have lanes), and a hand edit that changed a value is reported
    to the editor. Runs on whatever thread the plug-in changes its parameter
    on; values the store applies itself are never recorded.
*/

bool InsertParamListener::isIgnored (int index) const
{
    const auto& hosted = instance->getParameters();
    return juce::isPositiveAndBelow (index, hosted.size()) && ! hosted[index]->isAutomatable();
}

void InsertParamListener::parameterValueChanged (int index, float value)
{
    if (owner == nullptr || instance == nullptr || owner->links.automation.applying.load()
        || isIgnored (index) || index >= ParameterLayoutCounts::hostedParametersPerSlot)
        return;

    owner->links.automation.recordValue (prefix + "p" + juce::String (index), value);
}

void InsertParamListener::parameterGestureChanged (int index, bool starting)
{
    if (owner == nullptr || instance == nullptr)
        return;

    const auto laneId = prefix + "p" + juce::String (index);
    const auto& hosted = instance->getParameters();
    auto* parameter = juce::isPositiveAndBelow (index, hosted.size()) ? hosted[index] : nullptr;
    const bool discrete = parameter != nullptr && parameter->isDiscrete();

    owner->links.diagnostics.push (INSERT_GESTURE, parseStripCode (laneId), index,
                             (discrete ? 10.0f : 0.0f) + (starting ? 1.0f : 0.0f));

    if (owner->links.automation.applying.load() || isIgnored (index))
        return;

    if (starting)
    {
        if (index >= ParameterLayoutCounts::hostedParametersPerSlot)
            return;

        const float value = parameter != nullptr ? parameter->getValue() : 0.0f;
        owner->links.automation.beginInsertTouch (laneId, value);
        gestureIndex = index;
        gestureStartValue = value;
        return;
    }

    owner->links.automation.endTouch (laneId);

    const bool unchanged = gestureIndex == index && parameter != nullptr
                           && std::abs (parameter->getValue() - gestureStartValue) <= 1e-6f;
    gestureIndex = -1;

    if (! unchanged)
    {
        owner->links.lastUserEditId = laneId;
        owner->links.userEditPending.store (true);
    }
}
