#include "ConsoleProcessor.h"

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
        if (auto* p = parameters.getParameter ("ch" + juce::String (channel) + "_pan"))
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

    const auto prefix = "ch" + juce::String (channel) + "_";

    for (auto* parameter : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            if (ranged->getParameterID().startsWith (prefix))
                ranged->setValueNotifyingHost (ranged->getDefaultValue());

    // The insert records describe the hosted instances, which stay where
    // they are: only the rest of the desk record goes back to its defaults.
    auto& record = model.channels[channel];
    std::vector<InsertSlotInfo> inserts (std::begin (record.inserts), std::end (record.inserts));
    record.reset();
    std::copy (inserts.begin(), inserts.end(), std::begin (record.inserts));

    diagnostics.push (CONSOLE_RESET, 2, channel, 0.0f);
}
