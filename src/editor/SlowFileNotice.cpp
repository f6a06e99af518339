/*
 * Builds the footer text naming channel files that fall behind or whose reads fail. It compares
 * each channel's running counts from ConsoleSurface with the counts kept from the previous call.
 * The channels and unreadable arrays carry those counts and times between calls, so update must be
 * called repeatedly with an advancing millisecond clock. Unreadable files come first in the joined
 * text.
 */
#include "SlowFileNotice.h"

#include <cstring>

juce::String SlowFileNotice::update (const ConsoleSurface& surface, juce::uint32 nowMs)
{
    std::vector<std::pair<int, juce::String>> named, unreadableNamed;
    int error = 0;

    for (int c = 0; c < 32; ++c)
    {
        auto& channel = channels[c];
        const auto count = surface.channelFileBlocksBehind (c);
        // The first look only records the count, so blocks missed before this notice began
        // watching never start a stretch.
        const auto fell = channel.seen ? count - channel.lastCount : 0u;
        channel.seen = true;
        channel.lastCount = count;

        if (fell > 0)
        {
            // A gap of more than holdMs since the last fall starts a new stretch, so falls at 1000
            // ms and 6000 ms do not add up. The unsigned subtraction also measures the gap
            // correctly across a clock wrap.
            if (nowMs - channel.lastBehindMs > holdMs)
                channel.stretch = 0;

            channel.stretch += fell;
            channel.lastBehindMs = nowMs;
        }

        const auto file = surface.channelFile (c);
        auto& failing = unreadable[c];

        // A refused read names the file at once: its channel is silent from there.
        if ((failing.seen && file.readFailures != failing.lastCount) || file.unreadable)
        {
            failing.lastFailedMs = nowMs;
            failing.named = true;
        }

        failing.seen = true;
        failing.lastCount = file.readFailures;

        // A file stays named as unreadable until holdMs (4000 ms) after its last refused read.
        if (failing.named && nowMs - failing.lastFailedMs > holdMs)
            failing.named = false;

        // An unreadable file is kept out of the slow list. The error reported is the one from the
        // last such channel in the loop.
        if (failing.named && file.loaded)
        {
            unreadableNamed.emplace_back (c, file.fileName);
            error = file.readError;
            continue;
        }

        // For example, 3 blocks and then 5 more within 4 s reach 8 and name the file. It drops off
        // 4 s after its last fall.
        if (channel.stretch >= blocksToName && nowMs - channel.lastBehindMs <= holdMs && file.loaded)
            named.emplace_back (c, file.fileName);
    }

    const auto cannotRead = describeUnreadable (unreadableNamed, error);
    const auto cannotKeepUp = describe (named);
    return cannotRead.isEmpty() ? cannotKeepUp : cannotKeepUp.isEmpty() ? cannotRead : cannotRead + "; " + cannotKeepUp;
}

juce::String SlowFileNotice::describeUnreadable (const std::vector<std::pair<int, juce::String>>& channels, int error)
{
    if (channels.empty())
        return {};

    // The system's text for a nonzero errno goes in parentheses; for error 0 nothing is added.
    const auto why = error != 0 ? " (" + juce::String (std::strerror (error)) + ")" : juce::String();

    if (channels.size() == 1)
        return "Ch " + juce::String (channels.front().first + 1) + ": " + channels.front().second + " cannot be read" + why;

    juce::StringArray names;

    for (const auto& channel : channels)
        names.add ("Ch " + juce::String (channel.first + 1));

    return juce::String ((int) channels.size()) + " files cannot be read" + why + ": " + names.joinIntoString (", ");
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
