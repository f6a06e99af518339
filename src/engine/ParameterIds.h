#pragma once

#include <juce_core/juce_core.h>

#include <array>

/** The one place parameter ids are numbered: a strip's prefix, to which its
    control's key is appended ("ch3_" + "fader"). Channels and buses count
    from 0 in their ids, aux returns from 1 (return 0 is "aux1_"); the
    master's controls all begin "master_". */
namespace ParameterIds
{
    juce::String channel (int channel);
    juce::String bus (int bus);
    juce::String auxReturn (int auxReturn);
    inline constexpr const char* master = "master_";

    /** The prefix of an insert slot's own parameters ("ch3_ins2_"). */
    juce::String insertSlot (const juce::String& strip, int slot);

    /** An insert slot's bypass ("ch3_ins2_bypass"). */
    juce::String insertBypass (const juce::String& strip, int slot);

    /** The route switches of channels 0-31, then of buses 0-7 ("ch3_route"). */
    std::array<juce::String, 40> routes();
}
