#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The two boxes around switching the channels onto tape, shared by the
    channel strip and the tape panel. Both open asynchronously, owned by the
    console editor above `from` (or by nothing outside an editor). */
namespace ChannelToTapeBoxes
{
    /** The once-a-run notice that channels 17-32 become the tape returns;
        "Enable" calls onEnable, "Cancel" nothing. The caller holds onEnable's
        target by a safe pointer. */
    void showNotice (const juce::Component& from, std::function<void()> onEnable);

    /** Channel-to-tape was refused: channels 17-32 hold audio. */
    void showRefusal (const juce::Component& from);
}
