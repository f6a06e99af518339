#include "ConsoleProcessor.h"

#include "engine/RenderThreadTools.h"

#include <algorithm>

/*  The pipelined offline render: a block's channels on the render thread
    and its helpers, beside the buses of the blocks handed on before it on
    one stage thread and their tails on another. A block hands its later
    stages the summing buffers it filled and its render tap (swapped with
    its slot's, so nothing is copied) and a copy of the parameter values
    those stages read; the tape's modulation moves on in the block's own
    tail. What a block changes that a waiting stage would read otherwise
    (the tape's settings and mode, a section's desk, a value for a plug-in
    on a bus, an aux return or the master) first waits for every block
    handed on to finish. Each hosted plug-in of the later stages runs on
    its stage's one thread, block after block.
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
void ConsoleProcessor::startRenderPipeline (TakeRenderBlock take, const void* context)
{
    renderPipeline = std::make_unique<RenderPipeline>();
    auto& pipeline = *renderPipeline;
    pipeline.take = take;
    pipeline.takeContext = context;
    pipeline.renderFloatingPointMode = RenderThreadTools::floatingPointMode();

    for (auto& slot : pipeline.slots)
    {
        for (int b = 0; b < 8; ++b)
            sizeLike (slot.buses[b], busSection.buffer (b));

        sizeLike (slot.master, masterSection.buffer());
        sizeLike (slot.auxReturns[0], auxReturnSection.buffer (0));
        sizeLike (slot.auxReturns[1], auxReturnSection.buffer (1));
        sizeLike (slot.tapeTracks, tapeTrackBuffer);
        slot.capture.setSize (2, juce::jmax (1, blockSize));
        slot.capture.clear();

        // The bus, aux-return and master records read the slot's copies;
        // the channels' entries stay unbound, as no later stage reads them.
        for (int i = ParameterCache::busesStart; i < ParameterCache::size; ++i)
            slot.cache.values[i] = parameterCache.values[i] != nullptr ? &slot.values[i] : nullptr;
    }

    pipeline.busThread.trackCpu (&lastRenderStatistics.helperCpuSeconds);
    pipeline.tailThread.trackCpu (&lastRenderStatistics.helperCpuSeconds);
    pipeline.busLoop = { this, &ConsoleProcessor::runPipelineBuses };
    pipeline.tailLoop = { this, &ConsoleProcessor::runPipelineTails };
    pipeline.busThread.start (pipeline.busLoop);
    pipeline.tailThread.start (pipeline.tailLoop);
}

void ConsoleProcessor::endRenderPipeline()
{
    auto& pipeline = *renderPipeline;
    pipeline.stopping.store (true);
    pipeline.handed.wake();
    pipeline.bused.wake();
    pipeline.busThread.wait();
    pipeline.tailThread.wait();
    renderPipeline.reset();
}

namespace
{
    /** A stage thread's loop: block after block as the stage before hands
        them on, each under its render's floating-point mode, until told to
        stop. */
    template <typename Pipeline, typename Stage>
    void runPipelineStage (Pipeline& pipeline, RenderStageCounter& from, RenderStageCounter& to, Stage&& stage) noexcept
    {
        for (int64_t i = 0;; ++i)
        {
            from.waitUntil ([&] { return from.get() > i || pipeline.stopping.load(); });

            if (pipeline.stopping.load())
                return;

            auto& slot = pipeline.slots[i % Pipeline::numSlots];

            if (RenderThreadTools::floatingPointMode() != slot.floatingPointMode)
                RenderThreadTools::setFloatingPointMode (slot.floatingPointMode);

            stage (slot.block);
            to.advance();
        }
    }
}

void ConsoleProcessor::runPipelineBuses() noexcept
{
    auto& pipeline = *renderPipeline;
    runPipelineStage (pipeline, pipeline.handed, pipeline.bused, [this] (BlockContext& block) { processBuses (block); });
}

void ConsoleProcessor::runPipelineTails() noexcept
{
    auto& pipeline = *renderPipeline;
    runPipelineStage (pipeline, pipeline.bused, pipeline.tailed,
                      [this] (BlockContext& block) { finishPipelinedBlock (block); });
}

bool ConsoleProcessor::laterStagePlugInUpdatePending() noexcept
{
    if (parameterQueue.getNumPending() == 0)
        return false;

    const auto laterStageParameter = [this] (const juce::AudioProcessorParameter& parameter)
    {
        const auto hosts = [&parameter] (const InsertSlot& slot)
        {
            if (slot.instance == nullptr)
                return false;

            const auto& hosted = slot.instance->getParameters();
            const int index = parameter.getParameterIndex();
            return juce::isPositiveAndBelow (index, hosted.size()) && hosted[index] == &parameter;
        };

        for (const auto& bus : inserts.busSlots())
            if (std::any_of (std::begin (bus), std::end (bus), hosts))
                return true;

        for (const auto& aux : inserts.auxSlots())
            if (std::any_of (std::begin (aux), std::end (aux), hosts))
                return true;

        return std::any_of (std::begin (inserts.masterSlots()), std::end (inserts.masterSlots()), hosts);
    };

    return parameterQueue.anyPending (laterStageParameter);
}

bool ConsoleProcessor::canOverlapBlock (const BlockContext& block) const noexcept
{
    return block.routingMode != 1 && renderCaptureActive;
}

const juce::AudioBuffer<float>& ConsoleProcessor::renderedOutputOf (const BlockContext& block) const noexcept
{
    return renderTarget == 2 ? *block.master : *block.capture;
}

void ConsoleProcessor::finishPipelinedBlock (BlockContext& block) noexcept
{
    finishBlock (block);
    measureMasterOutput (*block.master, block.numSamples, block.kind);
}

void ConsoleProcessor::takeFinishedRenderBlocks() noexcept
{
    auto& pipeline = *renderPipeline;
    const auto finished = pipeline.tailed.get();

    for (; pipeline.taken < finished; ++pipeline.taken)
    {
        const auto& block = pipeline.slots[pipeline.taken % RenderPipeline::numSlots].block;
        const auto& output = renderedOutputOf (block);
        takeRenderBlock (output, juce::jmin (output.getNumSamples(), block.numSamples));
    }
}

void ConsoleProcessor::takeRenderBlock (const juce::AudioBuffer<float>& output, int numSamples) noexcept
{
    // Under the render's own floating-point mode, as without a pipeline:
    // the blocks' mode would flush what the resampler and dither keep.
    auto& pipeline = *renderPipeline;
    const auto blockMode = RenderThreadTools::floatingPointMode();
    RenderThreadTools::setFloatingPointMode (pipeline.renderFloatingPointMode);
    pipeline.take (pipeline.takeContext, output, numSamples);
    RenderThreadTools::setFloatingPointMode (blockMode);
}

void ConsoleProcessor::drainRenderPipeline() noexcept
{
    if (renderPipeline == nullptr)
        return;

    auto& pipeline = *renderPipeline;
    const auto handed = pipeline.handed.get();
    pipeline.tailed.waitUntil ([&] { return pipeline.tailed.get() >= handed; });
    takeFinishedRenderBlocks();
}

void ConsoleProcessor::runPipelinedBlock (const juce::AudioBuffer<float>& input, BlockContext& block) noexcept
{
    auto& pipeline = *renderPipeline;
    const int n = block.numSamples;

    if (! canOverlapBlock (block))
    {
        // The whole block at once on the engine's own buffers, after every
        // block before it.
        drainRenderPipeline();
        runFrontStages (input, block);
        processBuses (block);
        finishPipelinedBlock (block);
        const auto& output = renderedOutputOf (block);
        takeRenderBlock (output, juce::jmin (output.getNumSamples(), n));
        return;
    }

    ++lastRenderStatistics.overlappedBlocks;

    // The channels, beside the earlier blocks' buses and tails.
    runFrontStages (input, block);

    // The block's slot is free once the block numSlots before it is taken.
    const int64_t index = pipeline.handed.get();
    takeFinishedRenderBlocks();

    if (pipeline.taken <= index - RenderPipeline::numSlots)
    {
        pipeline.tailed.waitUntil ([&] { return pipeline.tailed.get() > index - RenderPipeline::numSlots; });
        takeFinishedRenderBlocks();
    }

    auto& slot = pipeline.slots[index % RenderPipeline::numSlots];

    // The values the block's buses and tail read, as this block decided
    // them: the next blocks' automation may move them before those stages
    // run.
    for (int i = ParameterCache::busesStart; i < ParameterCache::size; ++i)
        if (const auto* value = parameterCache.values[i])
            slot.values[i].store (value->load (std::memory_order_relaxed), std::memory_order_relaxed);

    std::copy (std::begin (overrideValues), std::end (overrideValues), slot.overrideValues);
    std::copy (std::begin (overrideActive), std::end (overrideActive), slot.overrideActive);

    // The block's sums go into its slot; the engine's buffers take the
    // slot's old ones for the next block, which clears them first.
    for (int b = 0; b < 8; ++b)
        swapBuffers (busSection.buffer (b), slot.buses[b]);

    swapBuffers (masterSection.buffer(), slot.master);
    swapBuffers (auxReturnSection.buffer (0), slot.auxReturns[0]);
    swapBuffers (auxReturnSection.buffer (1), slot.auxReturns[1]);
    swapBuffers (tapeTrackBuffer, slot.tapeTracks);
    swapBuffers (renderCaptureBuffer, slot.capture);

    block.buses = slot.buses;
    block.master = &slot.master;
    block.auxReturns = slot.auxReturns;
    block.tapeTracks = &slot.tapeTracks;
    block.capture = &slot.capture;
    block.parameters = &slot.parameters;
    slot.block = block;
    slot.block.handedOn = true;
    slot.block.helpers = nullptr;   // the helpers stay with the render thread
    slot.floatingPointMode = RenderThreadTools::floatingPointMode();

    pipeline.handed.advance();
}
