#include "ConsoleProcessor.h"

#include <utility>
#include "engine/ParameterIds.h"

/*  Linking the two channels of a stereo pair, and resetting a channel. */

void ConsoleProcessor::setStereoLink (int pair, bool on)
{
    if (! juce::isPositiveAndBelow (pair, (int) std::size (model.stereoLink)))
        return;

    model.stereoLink[pair] = on;
    diagnostics.push (STEREO_LINK, pair, on ? 1 : 0, 0.0f);
}

void ConsoleProcessor::setStereoFullLink (int pair, bool on)
{
    if (! juce::isPositiveAndBelow (pair, (int) std::size (model.stereoFullLink)))
        return;

    model.stereoFullLink[pair] = on;
    diagnostics.push (STEREO_LINK, pair, on ? 2 : 0, 0.0f);

    if (! on)
        return;

    const int left = pair * 2, right = left + 1;

    auto setPan = [this] (int channel, float value)
    {
        if (auto* p = parameters.getParameter (ParameterIds::channel (channel) + "pan"))
            p->setValueNotifyingHost (p->convertTo0to1 (value));
    };

    setPan (left, -100.0f);
    setPan (right, 100.0f);
    automation.setChannelArmed (right, automation.channelArmed[left].load());
}

void ConsoleProcessor::resetChannel (int channel)
{
    if (! juce::isPositiveAndBelow (channel, (int) std::size (model.channels)))
        return;

    diagnostics.push (CONSOLE_RESET, 2, channel, 0.0f);

    const auto prefix = ParameterIds::channel (channel);

    for (auto* parameter : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            if (ranged->getParameterID().startsWith (prefix))
                ranged->setValueNotifyingHost (ranged->getDefaultValue());

    // The unloads and the stage state the block uses change inside one hold.
    beginAudioHold();
    const bool wasBulk = std::exchange (bulkOperationActive, true);

    for (int s = 0; s < 8; ++s)
        unloadChannelInsert (channel, s);

    bulkOperationActive = wasBulk;

    model.channels[channel].reset();
    optos[channel].reset();
    channelFaderRamp[channel].current = channelFaderRamp[channel].target;
    channelFaderRamp[channel].countdown = 0;
    endAudioHold();
}
