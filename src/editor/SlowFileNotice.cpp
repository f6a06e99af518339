#include "SlowFileNotice.h"

juce::String SlowFileNotice::update (const ConsoleSurface& surface, juce::uint32 nowMs)
{
    std::vector<std::pair<int, juce::String>> named;

    for (int c = 0; c < 32; ++c)
    {
        auto& channel = channels[c];
        const auto count = surface.channelFileBlocksBehind (c);
        const auto fell = channel.seen ? count - channel.lastCount : 0u;
        channel.seen = true;
        channel.lastCount = count;

        if (fell > 0)
        {
            if (nowMs - channel.lastBehindMs > holdMs)
                channel.stretch = 0;

            channel.stretch += fell;
            channel.lastBehindMs = nowMs;
        }

        if (channel.stretch >= blocksToName && nowMs - channel.lastBehindMs <= holdMs)
        {
            const auto file = surface.channelFile (c);

            if (file.loaded)
                named.emplace_back (c, file.fileName);
        }
    }

    return describe (named);
}

juce::String SlowFileNotice::describe (const std::vector<std::pair<int, juce::String>>& channels)
{
    if (channels.empty())
        return {};

    if (channels.size() == 1)
        return "Ch " + juce::String (channels.front().first + 1) + ": " + channels.front().second
             + " cannot keep up (its disk is too slow)";

    juce::StringArray names;

    for (const auto& channel : channels)
        names.add ("Ch " + juce::String (channel.first + 1));

    return juce::String ((int) channels.size()) + " files cannot keep up (their disks are too slow): " + names.joinIntoString (", ");
}
