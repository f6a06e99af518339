#include "ConsoleProcessor.h"

/*  The strips' insert positions in the block: each hands its strip's buffer
    to the insert racks with what the block gives the slots (InsertRacks).
*/

InsertRacks::BlockRun ConsoleProcessor::insertRun (const BlockContext& block) const noexcept
{
    InsertRacks::BlockRun run;
    run.parameters = block.parameters != nullptr ? block.parameters->cache : nullptr;
    run.rendering = block.rendering();
    run.dueInRealTime = block.dueInRealTime;
    run.handedOn = block.handedOn;

    // The block's kind is asked first: a pipelined render's stage threads
    // run a block while the render thread already sets up the next one's
    // overridesInUse.
    run.applyAutomation = ! block.rendering() && overridesInUse;
    return run;
}

void ConsoleProcessor::runInsertSlot (InsertSite site, int strip, int slot, juce::AudioBuffer<float>& work) noexcept
{
    BlockContext block;
    block.dueInRealTime = blocksFromDevice.load (std::memory_order_relaxed);
    block.parameters = &liveParameters;
    inserts.runSlot (site, strip, slot, work, 0, insertRun (block));
}

void ConsoleProcessor::runChannelInserts (int channel, juce::AudioBuffer<float>& buffer, int numSamples, bool tapeReturn,
                                          int thread, const BlockContext& block) noexcept
{
    inserts.runStrip (tapeReturn ? InsertSite::tapeReturn : InsertSite::channel, channel, buffer, numSamples, thread,
                      insertRun (block));
}

// The buses, and after them the aux returns and the master, may run on a
// pipelined render's stage threads beside the channels: each has scratch of
// its own.
void ConsoleProcessor::runBusInserts (int bus, juce::AudioBuffer<float>& buffer, int numSamples,
                                      const BlockContext& block) noexcept
{
    inserts.runStrip (InsertSite::bus, bus, buffer, numSamples, InsertRacks::busThread, insertRun (block));
}

void ConsoleProcessor::runAuxInserts (int auxReturn, juce::AudioBuffer<float>& buffer, int numSamples,
                                      const BlockContext& block) noexcept
{
    inserts.runStrip (InsertSite::auxReturn, auxReturn, buffer, numSamples, InsertRacks::tailThread, insertRun (block));
}

void ConsoleProcessor::runMasterInserts (juce::AudioBuffer<float>& buffer, int numSamples,
                                         const BlockContext& block) noexcept
{
    inserts.runStrip (InsertSite::master, 0, buffer, numSamples, InsertRacks::tailThread, insertRun (block));
}
