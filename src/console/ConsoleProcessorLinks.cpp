/*
 * Routes channel and bus strips, sets a stereo pair's link flags and resets a channel. Each public
 * method checks its index against the console model's arrays and returns false or nothing when it
 * is out of range, and each pushes a diagnostics event. Route changes of both strip kinds go
 * through routeStrip, which lets automation record the change or else writes the new word onto the
 * strip's route.
 */
#include "ConsoleProcessor.h"

#include <utility>
#include "engine/ParameterIds.h"

/*  Linking the two channels of a stereo pair, routing a strip, and
    resetting a channel. */

namespace
{
    /** The user's route change of one strip's record: recorded while
        automation records routes, else set on the desk. True when set. */
    template <typename StripModel>
    bool routeStrip (AutomationManager& automation, DiagnosticsEventRing& diagnostics, StripModel& record,
                     const juce::String& id, int stripCode, int oldWord, bool toMaster, int busMask)
    {
        const int word = StripRoute::wordOf (toMaster, busMask);
        // recordSwitchChange returning true means automation took the change, so the desk's route
        // stays as it is until playback applies it.
        const bool set = ! automation.recordSwitchChange (id, (float) oldWord, (float) word);

        if (set)
        {
            record.route.setWord (word);
        }

        // The event is pushed whether the word was recorded or set.
        diagnostics.push (ROUTING_CHANGED, stripCode, word, 0.0f);
        return set;
    }
}

bool ConsoleProcessor::routeChannel (int channel, bool toMaster, int busMask)
{
    if (! juce::isPositiveAndBelow (channel, (int) std::size (consoleModel.channels)))
        return false;

    return routeStrip (automationManager, diagnosticsEvents, consoleModel.channels[channel], "ch" + juce::String (channel) + "_route",
                       channel, channelRouteWord (channel), toMaster, busMask);
}

bool ConsoleProcessor::routeBus (int bus, bool toMaster, int busMask)
{
    if (! juce::isPositiveAndBelow (bus, (int) std::size (consoleModel.buses)))
        return false;

    // Bus strip codes are offset by 100, so bus 2 logs as 102.
    return routeStrip (automationManager, diagnosticsEvents, consoleModel.buses[bus], "bus" + juce::String (bus) + "_route",
                       100 + bus, busRouteWord (bus), toMaster, busMask);
}

int ConsoleProcessor::busRouteWord (int bus) const noexcept
{
    // A non-negative override is returned in place of the stored route word; a negative value
    // means there is none.
    const int overridden = busSection.routeOverrideOf (bus);

    if (overridden >= 0)
        return overridden;

    return consoleModel.buses[bus].route.word();
}

void ConsoleProcessor::setStereoLink (int pair, bool on)
{
    if (! juce::isPositiveAndBelow (pair, (int) std::size (consoleModel.stereoLink)))
        return;

    consoleModel.stereoLink[pair] = on;
    diagnosticsEvents.push (STEREO_LINK, pair, on ? 1 : 0, 0.0f);
}

void ConsoleProcessor::setStereoFullLink (int pair, bool on)
{
    if (! juce::isPositiveAndBelow (pair, (int) std::size (consoleModel.stereoFullLink)))
        return;

    consoleModel.stereoFullLink[pair] = on;
    // A full link logs 2 where a plain link logs 1; switching either off logs 0.
    diagnosticsEvents.push (STEREO_LINK, pair, on ? 2 : 0, 0.0f);

    if (! on)
        return;

    // Pair 3 covers channels 6 and 7.
    const int left = pair * 2, right = left + 1;

    auto setPan = [this] (int channel, float value)
    {
        if (auto* p = parameterState.getParameter (ParameterIds::channel (channel) + "pan"))
            p->setValueNotifyingHost (p->convertTo0to1 (value));
    };

    // Turning the full link on hard-pans the pair and gives the right channel the left channel's
    // arm state.
    setPan (left, -100.0f);
    setPan (right, 100.0f);
    automationManager.setChannelArmed (right, automationManager.channelArmed[left].load());
}

void ConsoleProcessor::resetChannel (int channel)
{
    if (! juce::isPositiveAndBelow (channel, (int) std::size (consoleModel.channels)))
        return;

    diagnosticsEvents.push (CONSOLE_RESET, 2, channel, 0.0f);

    const auto prefix = ParameterIds::channel (channel);

    for (auto* parameter : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            if (ranged->getParameterID().startsWith (prefix))
                ranged->setValueNotifyingHost (ranged->getDefaultValue());

    // The unloads and the stage state the block uses change inside one hold.
    beginAudioHold();
    // The previous flag is saved and put back afterwards, so a reset inside another bulk operation
    // leaves it raised.
    const bool wasBulk = std::exchange (bulkOperationActive, true);

    // All eight insert slots of the channel are unloaded.
    for (int s = 0; s < 8; ++s)
        unloadChannelInsert (channel, s);

    bulkOperationActive = wasBulk;

    // The model reset and the strip's settling happen while the hold is still in force.
    consoleModel.channels[channel].reset();
    channelSection.settleStrip (channel);
    endAudioHold();
}
