#include "InsertTypes.h"

juce::String makeInsertParamPrefix (InsertLocationType kind, int stripIndex, int slotIndex)
{
    const auto slot = "_ins" + juce::String (slotIndex) + "_";

    switch (kind)
    {
        case InsertLocationType::channel:   return "ch" + juce::String (stripIndex) + slot;
        case InsertLocationType::bus:       return "bus" + juce::String (stripIndex) + slot;
        case InsertLocationType::auxReturn: return "aux" + juce::String (stripIndex + 1) + slot;
        case InsertLocationType::master:    return "master_ins" + juce::String (slotIndex) + "_";
    }

    return {};
}
