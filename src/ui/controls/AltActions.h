#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/*  The console's Alt actions (Alt-click on "M", "S" or "A" for every strip,
    Alt-click on a section divider to remove it, Alt held at an insert's drop
    to copy it) and their second way in.

    Most Linux window managers take Alt+click and Alt+drag for themselves
    (openbox by default, Xfce and Plasma for dragging windows): the click
    never reaches the console. The same click with Ctrl and Shift held does
    the same as the Alt-click, on every desktop. */
namespace AltActions
{
    /** True when the modifiers ask for an Alt action: Alt, or Ctrl+Shift. */
    inline bool isAltAction (const juce::ModifierKeys& mods) noexcept
    {
        return mods.isAltDown() || (mods.isCtrlDown() && mods.isShiftDown());
    }

    /** The same for the modifier keys held now (a button's onClick). */
    inline bool isAltActionHeld() noexcept
    {
        return isAltAction (juce::ModifierKeys::getCurrentModifiers());
    }

    /** How a strip's tooltips and the manual name the two ways. */
    inline const char* clickName() noexcept { return "Alt-click or Ctrl+Shift-click"; }
}
