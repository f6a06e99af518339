/*
 * Maps a strip colour index to a colour and a name through one fixed twelve-entry table. Both
 * lookups go through entry(), which clamps the index, so any int gives a valid entry.
 */
#include "ConsoleColours.h"

#include <array>

namespace
{
    struct PaletteEntry
    {
        const char* name;
        juce::uint32 argb;
    };

    constexpr std::array<PaletteEntry, stripColourCount> palette {{
        { "Grey",   0xFF555555 }, { "Red",    0xFFC73232 }, { "Orange", 0xFFCC6622 },
        { "Amber",  0xFFD4A832 }, { "Yellow", 0xFFC8C832 }, { "Green",  0xFF5A8A32 },
        { "Teal",   0xFF329A9A }, { "Blue",   0xFF3264C8 }, { "Purple", 0xFF6432C8 },
        { "Pink",   0xFFC83296 }, { "Brown",  0xFF8A6432 }, { "White",  0xFFC8C8C8 },
    }};

    const PaletteEntry& entry (int index)
    {
        // Out-of-range indices land on the nearest end: -3 gives "Grey", 40 gives "White".
        return palette[(size_t) juce::jlimit (0, stripColourCount - 1, index)];
    }
}

juce::Colour stripColourPalette (int index)
{
    return juce::Colour (entry (index).argb);
}

juce::String stripColourName (int index)
{
    return entry (index).name;
}
