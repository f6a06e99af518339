#include "ConsoleProcessor.h"

#include <cmath>

/*  Values the block decides for the parameters of the tree (automation,
    restores of pre-automation values, a section's recall) reach the
    parameter objects through the update queue, which the editor's timer
    applies between blocks, every 66 ms or so. Until it has, the block that
    decided a value and every block after it read that value in the tree's
    place: the parameter cache's entry points at the held value. So a live
    block plays what a render's block plays (the render applies the queue in
    the block itself), whenever the timer happens to run.

    A held value lets go once the queue has applied it (the tree holds it
    then), once a discard dropped it, or once anything but the queue set the
    parameter since it was queued (a hand, the editor's own recall, a loaded
    session): from then on the tree's value is the one the blocks read.

    Block's thread, apart from outsideParameterChanges, which the thread that
    changed a parameter counts up. No allocation, no lock.
*/

void ConsoleProcessor::prepareHeldValues()
{
    // The tree holds the strip parameters the cache has a place for.
    const auto count = (size_t) juce::jmin (getParameters().size(), ParameterCache::size);
    heldValues.assign (count, {});
    heldParameters.clear();
    heldParameters.reserve (count);
    parameterCache = treeParameterCache;

    for (int i = 0; i < ParameterCache::size; ++i)
    {
        auto* parameter = parameterState.getParameter (ParameterCache::idOf (i));

        if (parameter == nullptr)
            continue;

        const auto index = (size_t) parameter->getParameterIndex();

        if (index < automatedParameterInfo.size())
        {
            automatedParameterInfo[index].cacheIndex = i;
            automatedParameterInfo[index].boolean = dynamic_cast<juce::AudioParameterBool*> (parameter) != nullptr;
        }
    }
}

void ConsoleProcessor::settleHeldValues() noexcept
{
    if (heldParameters.empty())
        return;

    const auto consumed = parameterQueue.getNumConsumed();
    const auto discards = parameterQueue.getNumDiscards();

    // An empty queue holds nothing on its way, whatever the count says.
    const bool anyOnItsWay = parameterQueue.getNumPending() > 0 || parameterQueue.getNumKept() > 0;

    for (size_t k = 0; k < heldParameters.size();)
    {
        const int index = heldParameters[k];
        auto& held = heldValues[(size_t) index];
        const bool onItsWay = anyOnItsWay && held.number > consumed && held.discards == discards
                              && held.outsideChanges == outsideParameterChanges[index].load (std::memory_order_relaxed);

        if (onItsWay)
        {
            ++k;
            continue;
        }

        held.number = 0;
        const int entry = automatedParameterInfo[(size_t) index].cacheIndex;
        parameterCache.values[entry] = treeParameterCache.values[entry];

        // Order does not matter here: the last index takes the freed place.
        heldParameters[k] = heldParameters.back();
        heldParameters.pop_back();
    }
}

bool ConsoleProcessor::queueParameterValue (int index, juce::RangedAudioParameter& parameter, float normalised) noexcept
{
    if (index < 0 || (size_t) index >= heldValues.size())
        return parameterQueue.push (&parameter, normalised);

    // Read before the push: a discard or a change landing meanwhile lets go
    // of the value at the next block rather than keeping a dropped one.
    const auto number = parameterQueue.getNextPushNumber();
    const auto discards = parameterQueue.getNumDiscards();
    const auto outsideChanges = outsideParameterChanges[index].load (std::memory_order_relaxed);

    if (! parameterQueue.push (&parameter, normalised))
        return false;

    const auto& info = automatedParameterInfo[(size_t) index];

    if (info.cacheIndex < 0)
        return true;

    auto& held = heldValues[(size_t) index];

    if (held.number == 0)
        heldParameters.push_back (index);   // within the capacity preparation reserved

    // What the parameter will give back once the queue has set it, and the
    // tree's raw value then: a switch keeps its value as given, every other
    // parameter snaps it to a legal one.
    held.normalised = info.boolean ? normalised : parameter.convertTo0to1 (parameter.convertFrom0to1 (normalised));
    held.real = parameter.convertFrom0to1 (held.normalised);
    held.number = number;
    held.discards = discards;
    held.outsideChanges = outsideChanges;

    heldRawValues[info.cacheIndex].store (held.real, std::memory_order_relaxed);
    parameterCache.values[info.cacheIndex] = &heldRawValues[info.cacheIndex];
    return true;
}

float ConsoleProcessor::normalisedInForce (int index, const juce::RangedAudioParameter& parameter) const noexcept
{
    if (index >= 0 && (size_t) index < heldValues.size() && heldValues[(size_t) index].number != 0)
        return heldValues[(size_t) index].normalised;

    return parameter.getValue();
}

float ConsoleProcessor::realInForce (int index, const juce::RangedAudioParameter& parameter) const noexcept
{
    if (index >= 0 && (size_t) index < heldValues.size() && heldValues[(size_t) index].number != 0)
        return heldValues[(size_t) index].real;

    return parameter.convertFrom0to1 (parameter.getValue());
}

bool ConsoleProcessor::wouldMoveParameter (int index, const juce::RangedAudioParameter& parameter, float value) const noexcept
{
    // Compared with the step the parameter would land on, so that an
    // automated value between two steps (a pan of 10.4, a switch at 0.7) is
    // queued once, not again every block because the parameter holds the step.
    const float landed = parameter.convertFrom0to1 (parameter.convertTo0to1 (value));
    return std::abs (realInForce (index, parameter) - landed) > 1e-4f;
}
