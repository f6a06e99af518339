#include "ParameterUpdateQueue.h"

void ParameterUpdateQueue::push (juce::AudioProcessorParameter* parameter, float value) noexcept
{
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    fifo.prepareToWrite (1, start1, size1, start2, size2);

    if (size1 + size2 < 1)
        return;

    // The entry is written before the write end moves past it.
    auto& entry = size1 > 0 ? entries[start1] : entries[start2];
    entry.parameter = parameter;
    entry.value = value;
    fifo.finishedWrite (1);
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
}

void ParameterUpdateQueue::discardPending() noexcept
{
    forEachPending (fifo.getNumReady(), [] (ParameterUpdate& entry) { entry.parameter = nullptr; });
}

int ParameterUpdateQueue::drain()
{
    const int pending = fifo.getNumReady();
    int applied = 0;

    forEachPending (pending, [&applied] (ParameterUpdate& entry)
    {
        if (auto* parameter = entry.parameter)
        {
            parameter->setValue (entry.value);
            parameter->sendValueChangedMessageToListeners (entry.value);
            ++applied;
        }
    });

    // Consumed only now: the producer cannot reuse an entry while it is read.
    fifo.finishedRead (pending);
    return applied;
}
