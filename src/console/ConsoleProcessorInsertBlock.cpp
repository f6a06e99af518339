#include "ConsoleProcessor.h"
#include "engine/BlockHelpers.h"
#include "engine/RenderThreadTools.h"
#include "platform/CrashContext.h"

#include <cmath>
#include <cstdio>

/*  The insert slots inside the block. Each slot of a strip runs in order on
    the strip's stereo work buffer: its bypass crossfade, automation of the
    hosted plug-in's parameters, the call into the plug-in (cut to the
    prepared block size, any exception caught), and the fault rule. A
    non-finite sample never leaves a slot, and a plug-in that throws, keeps
    producing non-finite blocks or keeps taking longer than a whole block of
    the device is taken out of the path.

    Real-time: no allocation and no lock. The dry copy is made only while a
    bypass ramp runs; a fully bypassed plug-in is not called at all.
*/

namespace
{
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

bool ConsoleProcessor::steerBypassRamp (InsertBypassRamp& ramp, bool bypassed) noexcept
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

bool ConsoleProcessor::copyDryForCrossfade (const InsertBypassRamp& ramp, const juce::AudioBuffer<float>& work,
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

void ConsoleProcessor::processInsertChunked (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& work,
                                             juce::MidiBuffer& midi)
{
    const int total = work.getNumSamples();
    const int chunk = juce::jmax (1, blockSize);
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

void ConsoleProcessor::mixBypassCrossfade (InsertBypassRamp& ramp, juce::AudioBuffer<float>& work,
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

void ConsoleProcessor::applyInsertAutomation (juce::AudioPluginInstance* instance, const juce::String* laneIds,
                                              float* lastApplied, bool rendering) noexcept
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

        parameterUpdateQueue.push (parameter, value, ! rendering);
    };

    const auto& hosted = instance->getParameters();
    const int count = juce::jmin (hosted.size(), ParameterLayoutCounts::hostedParametersPerSlot);
    const bool timeValid = automation.audioTimeValid.load();
    const double time = automation.audioTime.load();
    constexpr float none = -1e9f;

    for (int i = 0; i < count; ++i)
    {
        const auto& id = laneIds[i];
        auto* parameter = hosted[i];
        const bool touched = automation.isTouchedForBlock (id);

        if (! timeValid || touched)
        {
            if (! touched)
                lastApplied[i] = none;

            continue;
        }

        float value = 0.0f;

        if (automation.automatedValueAt (id, time, value))
        {
            if (std::abs (parameter->getValue() - value) > 1e-4f)
            {
                give (parameter, value);
                lastApplied[i] = value;
            }

            continue;
        }

        if (! automation.hasRestoreValue (id) || ! automation.initialValue (id, value))
        {
            lastApplied[i] = none;
            continue;
        }

        if (lastApplied[i] == none || std::abs (lastApplied[i] - value) > 1e-4f)
        {
            give (parameter, value);
            lastApplied[i] = value;
        }

        automation.retireRestoreValue (id);
    }
}

//==============================================================================
bool ConsoleProcessor::steerInsertSlot (InsertSite site, int strip, int slot, const ParameterCache& cache,
                                        InsertAddress& address) noexcept
{
    const auto kind = site == InsertSite::bus         ? InsertLocationType::bus
                    : site == InsertSite::auxReturn   ? InsertLocationType::auxReturn
                    : site == InsertSite::master      ? InsertLocationType::master
                                                      : InsertLocationType::channel;

    if (! resolveInsert (kind, strip, slot, address))
        return false;

    const auto& record = *address.record;

    if (record.instance == nullptr || record.faulted)
        return false;

    const std::atomic<float>* bypass = kind == InsertLocationType::channel ? cache.channel (strip, ParameterCache::chInsertBypass + slot)
                                     : kind == InsertLocationType::bus     ? cache.bus (strip, ParameterCache::busInsertBypass + slot)
                                     : kind == InsertLocationType::auxReturn ? cache.aux (strip, ParameterCache::auxInsertBypass + slot)
                                                                           : cache.master (ParameterCache::masterInsertBypass + slot);

    return steerBypassRamp (insertBypassRamps[address.flat], isParameterOn (bypass));
}

void ConsoleProcessor::runInsertSlot (InsertSite site, int strip, int slot, juce::AudioBuffer<float>& work) noexcept
{
    BlockContext block;
    block.dueInRealTime = blocksFromDevice.load (std::memory_order_relaxed);
    block.parameters = &liveParameters;
    runInsertSlot (site, strip, slot, work, 0, block);
}

void ConsoleProcessor::runInsertSlot (InsertSite site, int strip, int slot, juce::AudioBuffer<float>& work,
                                      int thread, const BlockContext& block) noexcept
{
    InsertAddress address;

    if (! steerInsertSlot (site, strip, slot, *block.parameters->cache, address))
        return;

    auto& record = *address.record;

    // A render gave every slot its values at the start of the block, on its
    // own thread: its helpers and stage threads, which run slots too, leave
    // the automation and its queue alone. The block's kind is asked first:
    // the stage threads run a block while the render thread already sets up
    // the next one's overridesInUse.
    if (! block.rendering() && overridesInUse)
        applyInsertAutomation (record.instance.get(), address.laneIds, insertLastApplied[address.flat], false);

    auto& dry = thread == 0 ? insertDryBuffer : helperInsertDryBuffers[thread - 1];
    auto& midi = thread == 0 ? emptyInsertMidi : helperInsertMidi[thread - 1];
    const bool crossfading = copyDryForCrossfade (insertBypassRamps[address.flat], work, dry);

    // Blocks a device asks for have a deadline: the block's own length.
    const bool timed = block.dueInRealTime;
    const auto callClock = timed ? pluginCallClock.load (std::memory_order_relaxed) : nullptr;
    const auto started = callClock != nullptr ? callClock() : PluginCallClock {};
    bool threw = false;

    try
    {
        // Named in the crash report should the plug-in crash this thread: a
        // render's block runs on the render thread, on its helpers (thread 1
        // onwards) and, handed on, on its pipeline's stage threads.
        const bool onRenderHelper = block.handedOn || (thread > 0 && thread < RenderWorkers::maxThreads);
        const CrashContext::PluginCall running (! block.rendering() ? "the audio thread"
                                                : onRenderHelper    ? "a render helper thread"
                                                                    : "the render thread",
                                                slotNames.names[address.flat], record.name.toRawUTF8());
        processInsertChunked (*record.instance, work, midi);
    }
    catch (...)
    {
        threw = true;
    }

    midi.clear();

    const int code = address.stripCode;

    if (callClock != nullptr)
    {
        const auto ended = callClock();
        countOverrun (site, record, code, slot, work.getNumSamples(),
                      { ended.wallSeconds - started.wallSeconds, ended.threadCpuSeconds - started.threadCpuSeconds });
    }

    if (threw)
    {
        // Every fault lights the editor's fault label, whichever strip it is on.
        record.faulted = true;
        faultPending.store (true, std::memory_order_relaxed);

        switch (site)
        {
            case InsertSite::channel:
            case InsertSite::bus:
            case InsertSite::master:
                record.nonFiniteCount = 3;
                diagnostics.push (PLUGIN_FAULTED, code, slot, 0.0f);
                break;

            case InsertSite::tapeReturn:
                record.nonFiniteCount = 3;
                break;

            case InsertSite::auxReturn:
                break;
        }
    }

    if (crossfading)
        mixBypassCrossfade (insertBypassRamps[address.flat], work, dry);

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
        diagnostics.push (NAN_DETECTED, code, slot, 0.0f);
    }

    const int32_t nonFiniteBlocks = record.nonFiniteCount + 1;
    record.nonFiniteCount = nonFiniteBlocks;

    if (nonFiniteBlocks >= 3)
    {
        record.faulted = true;
        faultPending.store (true, std::memory_order_relaxed);

        if (site != InsertSite::channel)
            diagnostics.push (PLUGIN_FAULTED, code, slot, 0.0f);
    }
}

ConsoleProcessor::PluginCallClock ConsoleProcessor::readPluginCallClock() noexcept
{
    return { juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks()),
             RenderThreadTools::threadCpuSeconds() };
}

void ConsoleProcessor::setPluginCallClock (PluginCallClockSource source) noexcept
{
    pluginCallClock.store (source != nullptr ? source : &ConsoleProcessor::readPluginCallClock);
}

void ConsoleProcessor::countOverrun (InsertSite site, InsertSlot& record, int code, int slot, int numSamples,
                                     const PluginCallClock& spent) noexcept
{
    const double blockSeconds = numSamples / juce::jmax (1.0, preparedSampleRate.load (std::memory_order_relaxed));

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
    faultPending.store (true, std::memory_order_relaxed);

    if (site != InsertSite::tapeReturn)
        diagnostics.push (PLUGIN_FAULTED, code, slot, (float) (heldSeconds * 1000.0));
}

void ConsoleProcessor::runInsertSlots (InsertSite site, int strip, juce::AudioBuffer<float>& buffer, int numSamples,
                                       int thread, const BlockContext& block) noexcept
{
    if (buffer.getNumChannels() < 2 || numSamples <= 0)
        return;

    auto work = BlockHelpers::stereoView (buffer, numSamples);
    const int slots = site == InsertSite::channel || site == InsertSite::tapeReturn ? 8 : 4;

    for (int s = 0; s < slots; ++s)
        runInsertSlot (site, strip, s, work, thread, block);
}

//==============================================================================
// The strips' insert positions.

void ConsoleProcessor::runChannelInserts (int channel, juce::AudioBuffer<float>& buffer, int numSamples, bool tapeReturn,
                                          int thread, const BlockContext& block) noexcept
{
    runInsertSlots (tapeReturn ? InsertSite::tapeReturn : InsertSite::channel, channel, buffer, numSamples, thread,
                    block);
}

// The buses, and after them the aux returns and the master, may run on a
// pipelined render's stage threads beside the channels: each has scratch of
// its own.
void ConsoleProcessor::runBusInserts (int bus, juce::AudioBuffer<float>& buffer, int numSamples,
                                      const BlockContext& block) noexcept
{
    runInsertSlots (InsertSite::bus, bus, buffer, numSamples, busInsertThread, block);
}

void ConsoleProcessor::runAuxInserts (int auxReturn, juce::AudioBuffer<float>& buffer, int numSamples,
                                      const BlockContext& block) noexcept
{
    runInsertSlots (InsertSite::auxReturn, auxReturn, buffer, numSamples, tailInsertThread, block);
}

void ConsoleProcessor::runMasterInserts (juce::AudioBuffer<float>& buffer, int numSamples,
                                         const BlockContext& block) noexcept
{
    runInsertSlots (InsertSite::master, 0, buffer, numSamples, tailInsertThread, block);
}
