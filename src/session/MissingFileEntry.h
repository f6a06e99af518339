#pragma once

#include <juce_core/juce_core.h>

/** A channel file a session load could not find. */
struct MissingFileEntry
{
    int channel = 0;
    juce::String storedPath;
    juce::String fileName;
    int channelInPair = -1;
    bool resolved = false;
};
