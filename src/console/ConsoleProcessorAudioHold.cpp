#include "ConsoleProcessor.h"

#include "platform/Platform.h"

/*  The audio hold: how the message thread keeps the audio away from the
    engine while it rebuilds state that processBlock reads (a session load, a
    unit change, a restore, bulk insert work, tape re-preparation).

    Raising the flag makes every block that starts afterwards silent. A block
    that started before it may still be running, possibly well past its
    period (a slow plug-in), so the hold then waits until the count of blocks
    inside processBlock falls to zero. From then on no block touches the
    engine until the hold is dropped.
*/

namespace
{
    /** One block period in whole milliseconds with a margin, at least 10 ms. */
    int holdMilliseconds (double sampleRate, int blockSize)
    {
        if (sampleRate <= 0.0)
            return 10;

        return juce::jmax (10, 11 + (int) (1000.0 * blockSize / sampleRate));
    }
}

void ConsoleProcessor::beginAudioHold()
{
    if (audioHoldDepth++ > 0)
        return;

    audioSuspended.store (true);
    waitForBlocksToLeave();
}

void ConsoleProcessor::waitForBlocksToLeave()
{
    Platform::sleepMilliseconds (holdMilliseconds (sampleRate, blockSize));

    while (blocksInProgress.load() != 0)
        Platform::sleepMilliseconds (1);
}

bool ConsoleProcessor::holdAudioForQuit (int limitMs)
{
    ++audioHoldDepth;
    audioSuspended.store (true);

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + juce::jmax (0, limitMs);

    while (blocksInProgress.load() != 0)
    {
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return false;

        Platform::sleepMilliseconds (1);
    }

    return true;
}

void ConsoleProcessor::endAudioHold()
{
    jassert (audioHoldDepth > 0);

    if (audioHoldDepth > 0 && --audioHoldDepth == 0)
        audioSuspended.store (false);
}
