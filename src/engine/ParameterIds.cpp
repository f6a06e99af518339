#include "ParameterIds.h"

namespace ParameterIds
{
    juce::String channel (int channel)                    { return "ch" + juce::String (channel) + "_"; }
    juce::String bus (int bus)                            { return "bus" + juce::String (bus) + "_"; }
    juce::String auxReturn (int auxReturn)                { return "aux" + juce::String (auxReturn + 1) + "_"; }
    juce::String insertSlot (const juce::String& strip, int slot)   { return strip + "ins" + juce::String (slot) + "_"; }
    juce::String insertBypass (const juce::String& strip, int slot) { return insertSlot (strip, slot) + "bypass"; }
}
