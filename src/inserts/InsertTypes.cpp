/*
 * Builds the parameter-ID prefix of an insert slot by choosing the owner's ID from its kind and
 * its strip, then adding the slot.
 */
#include "InsertTypes.h"

#include "engine/ParameterIds.h"

juce::String makeInsertParamPrefix (InsertLocationType kind, int stripIndex, int slotIndex)
{
    switch (kind)
    {
        case InsertLocationType::channel:   return ParameterIds::insertSlot (ParameterIds::channel (stripIndex), slotIndex);
        case InsertLocationType::bus:       return ParameterIds::insertSlot (ParameterIds::bus (stripIndex), slotIndex);
        case InsertLocationType::auxReturn: return ParameterIds::insertSlot (ParameterIds::auxReturn (stripIndex), slotIndex);
        // The master prefix ignores stripIndex.
        case InsertLocationType::master:    return ParameterIds::insertSlot (ParameterIds::master, slotIndex);
    }

    // Reached only for a value outside the four enumerators, such as one cast from a stray int;
    // the prefix is then empty.
    return {};
}
