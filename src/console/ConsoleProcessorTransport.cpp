#include "ConsoleProcessor.h"

/*  The engine's side of its own transport: the session length follows the
    longest channel file.
*/

void ConsoleProcessor::updateSessionLength()
{
    double longest = 0.0;

    for (auto& slot : fileSlots)
    {
        // Only the message thread attaches and clears files, so the fields
        // are read here without the slot's lock.
        const double rate = slot.sampleRate;

        if (slot.isLoaded() && rate > 0.0)
            longest = juce::jmax (longest, (double) slot.lengthInSamples / rate);
    }

    playHead.sessionLength.store (longest);
}
