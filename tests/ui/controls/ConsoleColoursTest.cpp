/*
 * Checks three things about the console palette. Each named colour must keep its exact ARGB value,
 * and each brighter, darker or alpha step the look paints with must land on a fixed value. The
 * strip palette must map indices 0 to 11 to a colour and a name, clamping any index outside that
 * range to the nearest end.
 */
#include "ui/controls/ConsoleColours.h"

#include <gtest/gtest.h>

namespace
{
    // Compares colours as packed 0xAARRGGBB integers, so a failing check prints one number rather
    // than a Colour object.
    juce::uint32 argb (juce::Colour c) { return c.getARGB(); }
}

TEST (ConsoleColours, EveryConstantHasItsValue)
{
    // Two constants may share a value, as outline and scrollThumb both do with 0xFF555555, so each
    // is listed and checked on its own row.
    const std::pair<juce::Colour, juce::uint32> table[] {
        { ConsoleColours::panel, 0xFF2A2A2A },      { ConsoleColours::text, 0xFFC8C0A8 },
        { ConsoleColours::textBright, 0xFFE8E0C8 }, { ConsoleColours::textDim, 0xFF8A8878 },
        { ConsoleColours::gold, 0xFFD4A862 },       { ConsoleColours::brass, 0xFF9A7842 },
        { ConsoleColours::amber, 0xFFC89828 },      { ConsoleColours::red, 0xFFC73232 },
        { ConsoleColours::green, 0xFF3D5C42 },      { ConsoleColours::ledGreen, 0xFF7FAE86 },
        { ConsoleColours::comboFill, 0xFF3A3A3A },  { ConsoleColours::control, 0xFF363636 },
        { ConsoleColours::outline, 0xFF555555 },    { ConsoleColours::scrollThumb, 0xFF555555 },
        { ConsoleColours::faderCap, 0xFF484848 },   { ConsoleColours::faderTrack, 0xFF444444 },
        { ConsoleColours::well, 0xFF1A1A1A },
    };

    // On failure the expected value is streamed in hex, so it can be read against the table.
    for (const auto& [colour, expected] : table)
        EXPECT_EQ (argb (colour), expected) << std::hex << expected;
}

TEST (ConsoleColours, DerivedColoursOfTheLookCome)
{
    // Each brighter/darker step the look paints with, against the value it must give.
    EXPECT_EQ (argb (ConsoleColours::outline.darker (0.2f)), 0xFF464646u);            // button outline
    EXPECT_EQ (argb (ConsoleColours::ledGreen.brighter (0.3f)), 0xFF9CC0A1u);         // lit LED lens top
    EXPECT_EQ (argb (ConsoleColours::ledGreen.darker (0.1f)), 0xFF739E79u);           // lit LED lens bottom
    EXPECT_EQ (argb (ConsoleColours::control.brighter (0.05f)), 0xFF3F3F3Fu);         // menu gradient top
    EXPECT_EQ (argb (ConsoleColours::control.brighter (0.08f)), 0xFF444444u);         // alert gradient top
    EXPECT_EQ (argb (ConsoleColours::faderTrack.brighter (0.15f)), 0xFF5C5C5Cu);      // fader groove
    EXPECT_EQ (argb (ConsoleColours::gold.darker (0.2f)), 0xFFB08C51u);               // automated fader cap
    // The uint8 overload replaces the alpha byte directly, so 0x80 takes the place of FF and the
    // RGB bytes 9A7842 stay unchanged.
    EXPECT_EQ (argb (ConsoleColours::brass.withAlpha ((juce::uint8) 0x80)), 0x809A7842u);
    // The float overload scales alpha to a byte: 0.6 × 255 = 153, which is 0x99, the top byte
    // expected here.
    EXPECT_EQ (argb (ConsoleColours::gold.withAlpha (0.6f)), 0x99D4A862u);            // typed fader outline
}

TEST (StripColourPalette, TwelveColoursWithNamesAndClampedIndex)
{
    const std::tuple<int, const char*, juce::uint32> table[] {
        { 0, "Grey", 0xFF555555 },  { 1, "Red", 0xFFC73232 },     { 2, "Orange", 0xFFCC6622 },
        { 3, "Amber", 0xFFD4A832 }, { 4, "Yellow", 0xFFC8C832 },  { 5, "Green", 0xFF5A8A32 },
        { 6, "Teal", 0xFF329A9A },  { 7, "Blue", 0xFF3264C8 },    { 8, "Purple", 0xFF6432C8 },
        { 9, "Pink", 0xFFC83296 },  { 10, "Brown", 0xFF8A6432 },  { 11, "White", 0xFFC8C8C8 },
    };

    for (const auto& [index, name, value] : table)
    {
        EXPECT_EQ (argb (stripColourPalette (index)), value) << index;
        EXPECT_EQ (stripColourName (index), juce::String (name)) << index;
    }

    // Below the range the index clamps to 0, giving Grey at 0xFF555555. Above it, 40 clamps to 11,
    // White, and the name lookup clamps 12 the same way.
    EXPECT_EQ (argb (stripColourPalette (-3)), 0xFF555555u);
    EXPECT_EQ (argb (stripColourPalette (40)), 0xFFC8C8C8u);
    EXPECT_EQ (stripColourName (12), "White");
}
