#pragma once

#include <juce_core/juce_core.h>

#include "console/ConsoleSurface.h"

#include <vector>

/** Names the channel files that cannot keep up with playback: those whose
    disk or share is too slow for them, so that they fall silent while the
    others play on; and first those that cannot be read at all (their disk
    erred or went). Follows each channel's count of blocks that found its
    file not there yet (ConsoleSurface::channelFileBlocksBehind) from one
    look to the next, and keeps a file named for a few seconds after it
    last fell behind. Message thread. */
class SlowFileNotice
{
public:
    /** Looks at the counts now (`nowMs` on a millisecond clock); returns the
        footer's words, empty while no file is named. */
    juce::String update (const ConsoleSurface& surface, juce::uint32 nowMs);

    /** The words for the files named: each channel (0-based) with its
        file's name. Empty for none. */
    static juce::String describe (const std::vector<std::pair<int, juce::String>>& channels);

    /** The same for files that cannot be read: each channel with its file's
        name, and the error of the last refused read. */
    static juce::String describeUnreadable (const std::vector<std::pair<int, juce::String>>& channels, int error);

    /** Blocks behind, within one stretch, that name a file: a block or two
        at an unlucky moment do not. */
    static constexpr juce::uint32 blocksToName = 8;

    /** How long a file stays named after it last fell behind; a stretch
        ends after as long without. */
    static constexpr juce::uint32 holdMs = 4000;

private:
    struct Channel
    {
        bool seen = false;
        juce::uint32 lastCount = 0;   // the count at the last look
        juce::uint32 stretch = 0;     // blocks behind since the stretch began
        juce::uint32 lastBehindMs = 0;
    };

    Channel channels[32];

    /** The files whose reads were refused (their disk erred or went),
        named while the file plays silence for it and for holdMs after. */
    struct Unreadable
    {
        bool seen = false;
        juce::uint32 lastCount = 0;
        juce::uint32 lastFailedMs = 0;
        bool named = false;
    };

    Unreadable unreadable[32];
};
