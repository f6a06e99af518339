/*
 * Builds parameter ids by appending to a strip's prefix; routes lists the route switches of the 32
 * channels at indices 0-31 and of the 8 buses at 32-39.
 */
#include "ParameterIds.h"

namespace ParameterIds
{
    juce::String channel (int channel)                    { return "ch" + juce::String (channel) + "_"; }
    juce::String bus (int bus)                            { return "bus" + juce::String (bus) + "_"; }
    juce::String auxReturn (int auxReturn)                { return "aux" + juce::String (auxReturn + 1) + "_"; }
    // A slot prefix nests inside its strip's prefix, so every slot id begins with its strip's id.
    juce::String insertSlot (const juce::String& strip, int slot)   { return strip + "ins" + juce::String (slot) + "_"; }
    juce::String insertBypass (const juce::String& strip, int slot) { return insertSlot (strip, slot) + "bypass"; }

    std::array<juce::String, 40> routes()
    {
        std::array<juce::String, 40> ids;

        for (int c = 0; c < 32; ++c)
            ids[(size_t) c] = channel (c) + "route";

        for (int b = 0; b < 8; ++b)
            ids[(size_t) (32 + b)] = bus (b) + "route";

        return ids;
    }
}
