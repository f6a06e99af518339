/*
 * Converts a slot address to and from the colon-separated drag text; isInsertDrag is the quick
 * prefix test, and parse does the full read.
 */
#include "InsertDragDescription.h"

#include <cstdlib>

juce::String InsertDragDescription::toString() const
{
    return "INSERT:" + juce::String ((int) locationType) + ":" + juce::String (stripIndex) + ":" + juce::String (slotIndex);
}

bool InsertDragDescription::isInsertDrag (const juce::String& text)
{
    return text.startsWith ("INSERT:");
}

std::optional<InsertDragDescription> InsertDragDescription::parse (const juce::String& text)
{
    juce::StringArray tokens;
    tokens.addTokens (text, ":", {});

    // Fields after the fourth are ignored, so "INSERT:0:2:3:9" reads as type 0, strip 2, slot 3.
    if (tokens.size() < 4 || tokens[0] != "INSERT")
        return std::nullopt;

    // atoi reads leading digits only, so a field such as "x" or an empty one becomes 0.
    const auto field = [&] (int i) { return std::atoi (tokens[i].toRawUTF8()); };

    InsertDragDescription description;
    description.locationType = (InsertLocationType) field (1);
    description.stripIndex = field (2);
    description.slotIndex = field (3);
    return description;
}
