#include "ConsoleProcessor.h"

#include <algorithm>

/*  The pipelined offline render: block k's channels on the render thread
    and its helpers, beside block k-1's buses on one stage thread and block
    k-2's tail on another. A block hands its stages the summing buffers it
    filled (swapped with a free slot's, so nothing is copied) and a copy of
    the parameter values its later stages read; the tape's modulation moves
    on in the block's own tail. What a block changes that a waiting stage
    would read otherwise (the tape's settings and mode, a section's desk)
    first lets the waiting stages finish, in order, on the render thread.
*/

namespace
{
    void sizeLike (juce::AudioBuffer<float>& buffer, const juce::AudioBuffer<float>& model)
    {
        buffer.setSize (model.getNumChannels(), model.getNumSamples());
        buffer.clear();
    }

    void swapBuffers (juce::AudioBuffer<float>& a, juce::AudioBuffer<float>& b) noexcept
    {
        auto held = std::move (a);
        a = std::move (b);
        b = std::move (held);
    }
}

//==============================================================================
void ConsoleProcessor::startRenderPipeline()
{
    renderPipeline = std::make_unique<RenderPipeline>();

    for (auto& slot : renderPipeline->slots)
    {
        for (int b = 0; b < 8; ++b)
            sizeLike (slot.buses[b], busBuffers[b]);

        sizeLike (slot.master, masterBuffer);
        sizeLike (slot.auxReturns[0], auxReturnBuffers[0]);
        sizeLike (slot.auxReturns[1], auxReturnBuffers[1]);
        sizeLike (slot.tapeTracks, tapeTrackBuffer);

        // The bus, aux-return and master records read the slot's copies;
        // the channels' entries stay unbound, as no later stage reads them.
        for (int i = ParameterCache::busesStart; i < ParameterCache::size; ++i)
            slot.cache.values[i] = parameterCache.values[i] != nullptr ? &slot.values[i] : nullptr;
    }

    renderPipeline->busThread.trackCpu (&lastRenderStatistics.helperCpuSeconds);
    renderPipeline->tailThread.trackCpu (&lastRenderStatistics.helperCpuSeconds);
}

bool ConsoleProcessor::laterStagesHostPlugIns() const noexcept
{
    const auto hosted = [] (const InsertSlot& slot) { return slot.instance != nullptr; };

    for (const auto& bus : busInserts)
        if (std::any_of (std::begin (bus), std::end (bus), hosted))
            return true;

    for (const auto& aux : auxInserts)
        if (std::any_of (std::begin (aux), std::end (aux), hosted))
            return true;

    return std::any_of (std::begin (masterInserts), std::end (masterInserts), hosted);
}

bool ConsoleProcessor::canOverlapBlock (const BlockContext& block) const noexcept
{
    return block.routingMode != 1 && renderCaptureActive && renderTarget == 2 && ! laterStagesHostPlugIns();
}

void ConsoleProcessor::finishPipelinedBlock (BlockContext& block) noexcept
{
    finishBlock (block);
    measureMasterOutput (*block.master, block.numSamples);
}

void ConsoleProcessor::drainRenderPipeline() noexcept
{
    if (renderPipeline == nullptr)
        return;

    auto& pipeline = *renderPipeline;

    for (auto* waiting : { &pipeline.tailSlot, &pipeline.busSlot })
    {
        if (*waiting < 0)
            continue;

        auto& block = pipeline.slots[*waiting].block;

        if (waiting == &pipeline.busSlot)
            processBuses (block);

        finishPipelinedBlock (block);
        pipeline.finished[pipeline.numFinished++] = *waiting;
        *waiting = -1;
    }
}

void ConsoleProcessor::runPipelinedBlock (const juce::AudioBuffer<float>& input, BlockContext& block) noexcept
{
    auto& pipeline = *renderPipeline;
    const bool overlapped = canOverlapBlock (block);

    if (! overlapped)
        drainRenderPipeline();

    auto& slot = pipeline.slots[pipeline.nextSlot];
    pipeline.nextSlot = (pipeline.nextSlot + 1) % 3;

    // The values the block's buses and tail read, as this block decided
    // them: the next block's automation may have moved them by the time
    // those stages run.
    if (overlapped)
    {
        ++lastRenderStatistics.overlappedBlocks;

        for (int i = ParameterCache::busesStart; i < ParameterCache::size; ++i)
            if (const auto* value = parameterCache.values[i])
                slot.values[i].store (value->load (std::memory_order_relaxed), std::memory_order_relaxed);

        std::copy (std::begin (overrideValues), std::end (overrideValues), slot.overrideValues);
        std::copy (std::begin (overrideActive), std::end (overrideActive), slot.overrideActive);
    }

    // The earlier blocks' stages run beside this block's channels.
    const int busSlot = pipeline.busSlot, tailSlot = pipeline.tailSlot;

    auto runBuses = [this, &pipeline, busSlot] { processBuses (pipeline.slots[busSlot].block); };

    auto runTail = [this, &pipeline, tailSlot] { finishPipelinedBlock (pipeline.slots[tailSlot].block); };

    if (busSlot >= 0)
        pipeline.busThread.start (runBuses);

    if (tailSlot >= 0)
        pipeline.tailThread.start (runTail);

    runFrontStages (input, block);

    pipeline.busThread.wait();
    pipeline.tailThread.wait();

    if (tailSlot >= 0)
        pipeline.finished[pipeline.numFinished++] = tailSlot;

    // The block's sums go into the free slot; the engine's buffers take the
    // slot's old ones for the next block, which clears them first.
    for (int b = 0; b < 8; ++b)
        swapBuffers (busBuffers[b], slot.buses[b]);

    swapBuffers (masterBuffer, slot.master);
    swapBuffers (auxReturnBuffers[0], slot.auxReturns[0]);
    swapBuffers (auxReturnBuffers[1], slot.auxReturns[1]);
    swapBuffers (tapeTrackBuffer, slot.tapeTracks);

    block.buses = slot.buses;
    block.master = &slot.master;
    block.auxReturns = slot.auxReturns;
    block.tapeTracks = &slot.tapeTracks;

    if (overlapped)
        block.parameters = &slot.parameters;

    slot.block = block;
    const int thisSlot = (int) (&slot - pipeline.slots);

    pipeline.tailSlot = busSlot;
    pipeline.busSlot = thisSlot;

    // A block that cannot overlap has its stages at once, the earlier
    // blocks finished before it.
    if (! overlapped)
        drainRenderPipeline();
}
