#pragma once

#include "inserts/InsertTypes.h"

#include <optional>

/** The text a dragged insert carries from one slot button to another:
    "INSERT:" + location type + ":" + strip index + ":" + slot index, for
    example "INSERT:0:2:3" for the fourth slot of the third channel. */
struct InsertDragDescription
{
    InsertLocationType locationType = InsertLocationType::channel;
    int stripIndex = 0;
    int slotIndex = 0;

    juce::String toString() const;

    /** Reads a description: nothing unless there are at least four
        ":"-separated fields and the first is exactly "INSERT". Fields are
        read like atoi (leading digits, 0 when there are none); the receiver
        validates the address. */
    static std::optional<InsertDragDescription> parse (const juce::String& text);

    /** Whether a drag carries an insert (its text begins with "INSERT:"). */
    static bool isInsertDrag (const juce::String& text);

    bool operator== (const InsertDragDescription& other) const noexcept
    {
        return locationType == other.locationType && stripIndex == other.stripIndex && slotIndex == other.slotIndex;
    }
};
