#include "ConsoleProcessor.h"

/*  Loading and clearing the audio files that the channels play. The slots
    are filled and emptied here, on the message thread, and read by the
    block on the audio thread under each slot's own lock.
*/

bool ConsoleProcessor::loadChannelFile (int channel, const juce::String& path, int sourceChannel)
{
    if (! juce::isPositiveAndBelow (channel, (int) std::size (fileSlots)))
        return false;

    if (! fileSlots[channel].attach (path, formatManager, sourceChannel))
        return false;

    forgetUnattachedFiles (channel);
    fileReadAhead.wake();
    updateSessionLength();
    return true;
}

void ConsoleProcessor::clearChannelFile (int channel)
{
    if (! juce::isPositiveAndBelow (channel, (int) std::size (fileSlots)))
        return;

    fileSlots[channel].clear();
    forgetUnattachedFiles (channel);
    updateSessionLength();
}

void ConsoleProcessor::clearAllChannelFiles()
{
    for (int c = 0; c < (int) std::size (fileSlots); ++c)
    {
        fileSlots[c].clear();
        forgetUnattachedFiles (c);
    }

    updateSessionLength();
}

bool ConsoleProcessor::anyChannelFileLoaded (int firstChannel, int lastChannel) const
{
    const int last = (int) std::size (fileSlots) - 1;

    for (int c = juce::jmax (0, firstChannel); c <= juce::jmin (last, lastChannel); ++c)
        if (fileSlots[c].isLoaded())
            return true;

    return false;
}

