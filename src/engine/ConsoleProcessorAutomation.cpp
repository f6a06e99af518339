#include "ConsoleProcessor.h"

#include <cmath>

/*  The automation step of the block: automated faders, pans and sends go
    into the override table and are heard in this very block; every
    automated value also goes to the parameter update queue, which the
    editor applies on the message thread. Where a lane has ended, the
    parameter goes back once to where it was before its automation. Runs on
    the block's thread; no lock is waited for and nothing is allocated.
*/

namespace
{
    constexpr float unchangedTolerance = 1e-4f;

    float realValueOf (const juce::RangedAudioParameter& parameter) noexcept
    {
        return parameter.convertFrom0to1 (parameter.getValue());
    }
}

bool ConsoleProcessor::isTapeReturnPan (const juce::String& id) const noexcept
{
    if (! id.startsWith ("ch") || ! id.endsWith ("_pan"))
        return false;

    const int underscore = id.indexOfChar ('_');

    if (underscore <= 2)
        return false;

    const int channel = id.substring (2, underscore).getIntValue();
    return channel >= 16 && channel <= 31 && model.tapeSystem.enabled && model.tapeSystem.routingMode == tapeRoutingChannels;
}

void ConsoleProcessor::applyAutomationValue (juce::RangedAudioParameter* parameter, float value) noexcept
{
    if (parameter != nullptr && std::isfinite (value)
        && std::abs (realValueOf (*parameter) - value) > unchangedTolerance)
        parameterUpdateQueue.push (parameter, parameter->convertTo0to1 (value));
}

std::vector<std::pair<juce::String, float>>::iterator ConsoleProcessor::findAutomationValue (const juce::String& id) noexcept
{
    // Kept sorted by id, so that a block with hundreds of lanes finds each
    // one by binary search.
    return std::lower_bound (automationValues.begin(), automationValues.end(), id,
                             [] (const std::pair<juce::String, float>& entry, const juce::String& key) { return entry.first < key; });
}

void ConsoleProcessor::applyAutomationForBlock() noexcept
{
    automation.syncForBlock (getPlayHead());
    parameterUpdateQueue.retryKept();

    overridesInUse = (automation.anyPassActive() && automation.isPlayingForBlock())
                     || (standaloneHost && playHead.playing.load() && arrangement.revision.load() != 0);

    // Recording limited to the current section comes with the arrangement's
    // sections; until then the whole song records.
    if (standaloneHost)
        automation.setRecordRange (false, 0.0, 0.0);

    std::fill (std::begin (overrideActive), std::end (overrideActive), false);

    const auto& results = automation.evaluateAll();

    for (const auto& result : results)
    {
        if (isTapeReturnPan (result.id))
            continue;

        if (const auto index = overrideIndex.find (result.id); index != overrideIndex.end())
        {
            overrideValues[index->second] = result.value;
            overrideActive[index->second] = true;
        }

        auto entry = findAutomationValue (result.id);
        const bool known = entry != automationValues.end() && entry->first == result.id;

        if (result.parameter != nullptr && std::abs (realValueOf (*result.parameter) - result.value) <= unchangedTolerance)
        {
            if (! known)
                automationValues.insert (entry, { result.id, result.value });

            continue;
        }

        if (result.parameter != nullptr)
            parameterUpdateQueue.push (result.parameter, result.parameter->convertTo0to1 (result.value));

        if (known)
            entry->second = result.value;
        else
            automationValues.insert (entry, { result.id, result.value });
    }

    // Ended automation: the parameter returns once to where it started.
    for (auto entry = automationValues.begin(); entry != automationValues.end();)
    {
        const auto& id = entry->first;

        if (automation.wasEvaluated (id) || automation.isTouchedForBlock (id) || ! automation.hasRestoreValue (id))
        {
            ++entry;
            continue;
        }

        float initial = 0.0f;

        if (automation.initialValue (id, initial))
        {
            applyAutomationValue (parameters.getParameter (id), initial);
            automation.retireRestoreValue (id);
        }

        entry = automationValues.erase (entry);
    }

    const auto& pending = automation.pendingRestoresForBlock();

    for (const auto& restore : pending)
        if (! automation.wasEvaluated (restore.id) && ! automation.isTouchedForBlock (restore.id)
            && restore.parameter != nullptr && std::isfinite (restore.value))
            parameterUpdateQueue.push (restore.parameter, restore.parameter->convertTo0to1 (restore.value));

    if (! pending.empty())
        automation.markPendingRestoresTaken();
}

float ConsoleProcessor::getAutomatedParameterValue (const juce::String& id) const
{
    if (overridesInUse)
    {
        float value = 0.0f;

        if (automation.movingValueNow (id, value))
            return value;

        // The section snapshot's value comes here with the arrangement.
    }

    return rawParameterValue (id, 0.0f);
}
