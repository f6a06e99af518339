#pragma once

#include <juce_graphics/juce_graphics.h>

/** The fixed colours of the console's interface. Components name a colour by
    its role; no paint routine writes a colour literal of its own for these. */
namespace ConsoleColours
{
    inline const juce::Colour panel       { 0xFF2A2A2A };  // window, panel, alert, tooltip and bubble background
    inline const juce::Colour text        { 0xFFC8C0A8 };  // cream text of labels, combo boxes, menus, alerts
    inline const juce::Colour textBright  { 0xFFE8E0C8 };  // text buttons, highlighted menu text, "on" text
    inline const juce::Colour textDim     { 0xFF8A8878 };  // inactive items, empty slots, secondary readouts
    inline const juce::Colour gold        { 0xFFD4A862 };  // accent: automation marks, menu text, fader index line
    inline const juce::Colour brass       { 0xFF9A7842 };  // outlines of alerts, tooltips, bubbles and menus
    inline const juce::Colour amber       { 0xFFC89828 };  // "on" colour of solo-type toggles
    inline const juce::Colour red         { 0xFFC73232 };  // "on" colour of bypass buttons, bypassed slots
    inline const juce::Colour green       { 0xFF3D5C42 };  // text-button colour, highlighted menu background
    inline const juce::Colour ledGreen    { 0xFF7FAE86 };  // toggle-button LED
    inline const juce::Colour comboFill   { 0xFF3A3A3A };  // combo-box background
    inline const juce::Colour control     { 0xFF363636 };  // popup menus, "off" buttons, loaded insert slots
    inline const juce::Colour outline     { 0xFF555555 };  // outlines of combo boxes, buttons and fader caps
    inline const juce::Colour scrollThumb { 0xFF555555 };  // scroll-bar thumb
    inline const juce::Colour faderCap    { 0xFF484848 };  // fader cap when not automated
    inline const juce::Colour faderTrack  { 0xFF444444 };  // fader groove
    inline const juce::Colour well        { 0xFF1A1A1A };  // deepest fill: empty slots, tape panel boxes
    inline const juce::Colour missing     { 0xFFFFA500 };  // what a session names and this computer lacks: files, plug-ins
}

/** One of the twelve strip colours; the index is clamped to 0..11, and 0 is
    the default grey of every strip. */
juce::Colour stripColourPalette (int index);

/** The name of a strip colour ("Grey", "Red", ...); the index is clamped as
    for stripColourPalette. */
juce::String stripColourName (int index);

constexpr int stripColourCount = 12;
