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
    fileReadAhead.slotsChanged();
    updateSessionLength();
    watchFileLengths();
    return true;
}

void ConsoleProcessor::clearChannelFile (int channel)
{
    if (! juce::isPositiveAndBelow (channel, (int) std::size (fileSlots)))
        return;

    fileSlots[channel].clear();
    forgetUnattachedFiles (channel);
    fileReadAhead.slotsChanged();
    updateSessionLength();
}

void ConsoleProcessor::clearAllChannelFiles()
{
    for (int c = 0; c < (int) std::size (fileSlots); ++c)
    {
        fileSlots[c].clear();
        forgetUnattachedFiles (c);
    }

    fileReadAhead.slotsChanged();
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


//==============================================================================
namespace
{
    /** How often the lengths are looked at while a file's scan goes on. */
    constexpr int fileLengthPollMs = 20;
}

bool ConsoleProcessor::settleFileLengths()
{
    bool changed = false, pending = false;

    for (auto& slot : fileSlots)
    {
        changed = slot.settleLength() || changed;
        pending = pending || slot.isLengthPending();
    }

    if (changed)
    {
        updateSessionLength();
        ++fileLengthsSettled;
    }

    return pending;
}

void ConsoleProcessor::watchFileLengths()
{
    if (settleFileLengths())
        fileLengthWatch.startTimer (fileLengthPollMs);
    else
        fileLengthWatch.stopTimer();
}

void ConsoleProcessor::FileLengthWatch::timerCallback()
{
    if (! processor.settleFileLengths())
        stopTimer();
}

bool ConsoleProcessor::waitForFileScans() const
{
    bool waited = false;

    for (auto& slot : fileSlots)
        waited = slot.waitForFrameScan() || waited;

    return waited;
}
