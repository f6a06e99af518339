#include "ConsoleProcessor.h"

#include "engine/BlockHelpers.h"

/*  Containment of non-finite audio, strip by strip. A NaN or an infinity
    that a stage lets out would otherwise settle in the filter and follower
    states of every stage downstream and silence the whole console until the
    next preparation. Each strip checks its own processed block once: a block
    holding one is replaced by silence, the strip's own stage states go back
    to rest, and the strip plays on from its next block while every other
    strip carries on untouched. Audio thread only; no allocation.
*/

//==============================================================================
bool ConsoleProcessor::containNonFinite (juce::AudioBuffer<float>& buffer, int numSamples, int stripIndex,
                                         int stripCode) noexcept
{
    const bool found = BlockHelpers::holdsNonFinite (buffer, numSamples);

    if (found)
        buffer.clear (0, numSamples);

    return containNonFinite (found, stripIndex, stripCode);
}

bool ConsoleProcessor::containNonFinite (bool blockHeldNonFinite, int stripIndex, int stripCode) noexcept
{
    auto& contained = stripContained[stripIndex];

    if (! blockHeldNonFinite)
    {
        contained = false;
        return false;
    }

    if (! contained)
        diagnosticsEvents.push (NAN_NUCLEAR_RESET, stripCode, 0, 0.0f);

    contained = true;
    return true;
}
