#include "ParameterUpdateQueue.h"

#include <algorithm>

namespace
{
    size_t hashOf (const juce::AudioProcessorParameter* parameter) noexcept
    {
        return (size_t) (reinterpret_cast<uintptr_t> (parameter) >> 4) * 2654435761u;
    }

    thread_local int applyingHere = 0;   // drains applying on this thread
}

bool ParameterUpdateQueue::append (const ParameterUpdate& update) noexcept
{
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    fifo.prepareToWrite (1, start1, size1, start2, size2);

    if (size1 + size2 < 1)
        return false;

    // The entry is written before the write end moves past it.
    auto& entry = size1 > 0 ? entries[start1] : entries[start2];
    entry = update;
    fifo.finishedWrite (1);
    ++appendedCount;
    return true;
}

bool ParameterUpdateQueue::push (juce::AudioProcessorParameter* parameter, float value, bool alreadySet) noexcept
{
    // A block that started before a discard pushes values decided before it
    // (a section selected meanwhile would be overwritten by them).
    if (inBlocks && discards.load() != discardsAtBlockStart)
        return false;

    retryKept();

    // Anything still kept is older than this update and goes first.
    const ParameterUpdate update { parameter, value, alreadySet };

    if (keptCount > 0 || ! append (update))
        keep (update);

    return true;
}

void ParameterUpdateQueue::startBlock() noexcept
{
    inBlocks = true;
    discardsAtBlockStart = discards.load();
    retryKept();
}

void ParameterUpdateQueue::retryKept() noexcept
{
    if (discardRequested.exchange (false))
    {
        // The index goes with the values: a slot it still named would take
        // the next value kept for that parameter past the end of the kept
        // ones, where nothing ever queues it.
        keptCount = 0;
        reindexKept();
    }

    if (keptCount == 0)
        return;

    int taken = 0;

    while (taken < keptCount && append (kept[taken]))
        ++taken;

    if (taken == 0)
        return;

    std::copy (kept + taken, kept + keptCount, kept);
    keptCount -= taken;
    reindexKept();
}

int ParameterUpdateQueue::findKeptSlot (const juce::AudioProcessorParameter* parameter) const noexcept
{
    for (size_t i = hashOf (parameter) % keptIndexSize, probes = 0; probes < (size_t) keptIndexSize; ++probes, i = (i + 1) % keptIndexSize)
    {
        const int slot = keptIndex[i] - 1;

        if (slot < 0)
            return -1;

        if (kept[slot].parameter == parameter)
            return slot;
    }

    return -1;
}

void ParameterUpdateQueue::reindexKept() noexcept
{
    std::fill (std::begin (keptIndex), std::end (keptIndex), 0);

    for (int slot = 0; slot < keptCount; ++slot)
    {
        size_t i = hashOf (kept[slot].parameter) % keptIndexSize;

        while (keptIndex[i] != 0)
            i = (i + 1) % keptIndexSize;

        keptIndex[i] = slot + 1;
    }
}

void ParameterUpdateQueue::keep (const ParameterUpdate& update) noexcept
{
    if (update.parameter == nullptr)
        return;

    if (const int slot = findKeptSlot (update.parameter); slot >= 0)
    {
        kept[slot] = update;   // only the latest value of a parameter matters
        return;
    }

    if (keptCount >= keptCapacity)
        return;

    kept[keptCount] = update;
    size_t i = hashOf (update.parameter) % keptIndexSize;

    while (keptIndex[i] != 0)
        i = (i + 1) % keptIndexSize;

    keptIndex[i] = ++keptCount;
}

void ParameterUpdateQueue::purgePlugin (const juce::AudioProcessor* processor) noexcept
{
    if (processor == nullptr)
        return;

    const auto& parameters = processor->getParameters();

    forEachPending (fifo.getNumReady(), [&parameters] (ParameterUpdate& entry)
    {
        if (entry.parameter != nullptr && parameters.contains (entry.parameter))
            entry.parameter = nullptr;
    });

    // Processing is suspended: the producer's kept updates can be edited too.
    const auto end = std::remove_if (kept, kept + keptCount,
                                     [&parameters] (const ParameterUpdate& entry) { return parameters.contains (entry.parameter); });
    keptCount = (int) (end - kept);
    reindexKept();
}

void ParameterUpdateQueue::discardPending() noexcept
{
    if (isClaimedElsewhere())
        return;

    discards.fetch_add (1);
    discardRequested.store (true);
    forEachPending (fifo.getNumReady(), [] (ParameterUpdate& entry) { entry.parameter = nullptr; });
}

bool ParameterUpdateQueue::isClaimedElsewhere() const noexcept
{
    const auto holder = claimant.load();
    return holder != std::thread::id() && holder != std::this_thread::get_id();
}

void ParameterUpdateQueue::claimConsumer() noexcept
{
    // Both sides sequentially consistent: a drain either sees the claim or
    // has raised its flag before the claim looks at it.
    claimant.store (std::this_thread::get_id());

    while (drainingUnclaimed.load())
        std::this_thread::yield();
}

void ParameterUpdateQueue::releaseConsumer() noexcept
{
    claimant.store (std::thread::id());
}

int ParameterUpdateQueue::drain()
{
    if (claimant.load() == std::this_thread::get_id())
        return applyPending();

    drainingUnclaimed.store (true);
    const int applied = claimant.load() == std::thread::id() ? applyPending() : 0;
    drainingUnclaimed.store (false);
    return applied;
}

bool ParameterUpdateQueue::isApplyingOnThisThread() noexcept
{
    return applyingHere > 0;
}

bool ParameterUpdateQueue::firstSighting (const juce::AudioProcessorParameter* parameter) noexcept
{
    for (size_t i = hashOf (parameter) % seenSize;; i = (i + 1) % seenSize)
    {
        if (seenStamps[i] != drainStamp)
        {
            seenStamps[i] = drainStamp;
            seenParameters[i] = parameter;
            return true;
        }

        if (seenParameters[i] == parameter)
            return false;
    }
}

int ParameterUpdateQueue::applyPending()
{
    const int pending = fifo.getNumReady();
    int count = 0;

    forEachPending (pending, [this, &count] (ParameterUpdate& entry) { drained[count++] = &entry; });

    // The newest update of each parameter, found from the back. The set never
    // fills: it has twice as many places as the queue has entries.
    if (++drainStamp == 0)
    {
        std::fill (std::begin (seenStamps), std::end (seenStamps), 0u);
        drainStamp = 1;
    }

    for (int i = count; --i >= 0;)
        newest[i] = drained[i]->parameter != nullptr && firstSighting (drained[i]->parameter);

    int applied = 0;
    ++applyingHere;

    for (int i = 0; i < count; ++i)
    {
        // A listener of an earlier parameter may have neutralised it since.
        auto* parameter = drained[i]->parameter;

        if (! newest[i] || parameter == nullptr)
            continue;

        const float value = drained[i]->value;

        // A hosted plug-in's value a live block set itself is on its way to
        // the listeners only (a window showing the plug-in): setting it here
        // could take back a newer value the block set meanwhile.
        if (! drained[i]->alreadySet)
            parameter->setValue (value);

        parameter->sendValueChangedMessageToListeners (value);
        ++applied;
    }

    --applyingHere;

    // Consumed only now: the producer cannot reuse an entry while it is read.
    fifo.finishedRead (pending);
    consumedCount.fetch_add ((uint64_t) pending);
    return applied;
}
