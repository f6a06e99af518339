#include "ConsoleProcessor.h"

/*  The engine's side of its own transport: the session length follows the
    longest channel file.
*/

void ConsoleProcessor::updateSessionLength()
{
    double longest = 0.0;

    // What each file's scan has found so far: all of it once the scans
    // have ended (a render waits for them first).
    for (auto& slot : channelFileSlots)
        longest = juce::jmax (longest, slot.knownSeconds());

    transport.sessionLength.store (longest);
}
