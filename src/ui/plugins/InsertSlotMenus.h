#pragma once

#include "console/ConsoleSurface.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class PluginWindows;

/*  What a click or a right-button press on an insert slot offers: the slot
    menu ("Open Editor", "Bypass"/"Un-bypass", "Replace...", "Clear",
    "Clear Automation", or "Load Plugin..." on an empty slot) and the plug-in
    chooser, the list of the maker's scanned plug-ins a slot is filled from.
    A slot whose plug-in the session holds but this computer could not load
    offers its menu ("Replace...", "Clear") under a line naming the plug-in,
    so that it is given up only on the user's choice: replacing it keeps it
    until a plug-in is picked.

    The console editor owns one and wires the strips' slot-clicked and
    slot-menu callbacks to handleSlotClick and showSlotMenu. The menus are
    built by buildSlotMenu and buildChooser without being shown; the
    asynchronous results come back through applySlotMenuChoice and
    applyChooserChoice, which test the slot again at that time. Both channels
    of a linked pair act on the lower channel's slots (foldChannel); the
    editor folds dropped inserts the same way, so the slot a user sees is the
    slot that changes. Message thread only.
*/
class InsertSlotMenus
{
public:
    /** windows: opens plug-in windows and closes a slot's window before it
        is cleared or replaced. editor: the target of the menus and of the
        "Plugins not scanned" box. */
    InsertSlotMenus (ConsoleProcessor& engine, PluginWindows& windows, juce::Component& editor);

    /** Starts the load of a picked plug-in (the editor's InsertLoader::pick). */
    std::function<void (InsertLocationType, int strip, int slot, const juce::PluginDescription&)> loadPicked;

    /** Runs the continuation when changing the slot may go ahead (the
        locked-automation gate). Unset, it runs at once. */
    std::function<void (const juce::String& prefix, std::function<void()> continuation)> withLockedAutomationCheck;

    /** Refreshes what shows the slot after a Clear. */
    std::function<void (InsertLocationType, int strip, int slot)> refreshAfterClear;

    /** Shows a menu and later hands its result (0 when dismissed) to the
        callback. Unset: PopupMenu::showMenuAsync at the mouse pointer, with
        the editor as target. Tests answer menus through it. */
    std::function<void (const juce::PopupMenu&, std::function<void (int)>)> presentMenu;

    enum SlotMenuItem { openEditorItem = 1, bypassItem, replaceItem, clearItem, clearAutomationItem, scanHintItem };
    static constexpr int firstChooserItem = 100;

    /** Channel c of a linked pair (stereo or full link) becomes the pair's
        lower channel; any other strip is left as it is. */
    static int foldChannel (const ConsoleModel& model, InsertLocationType kind, int strip);

    /** The maker's plug-ins offered by the chooser: maker "Zorv", no console
        or rack, sorted by name ignoring case (plug-ins of one name by their
        bundle's file). */
    static juce::Array<juce::PluginDescription> chooserList (const juce::Array<juce::PluginDescription>& known);

    /** The chooser's text for each offered plug-in: its name, followed by
        what tells it apart where several share that name: its bundle's file
        name ("Zorv Test Gain (Gain B.vst3)"), or the bundle's whole path
        where file names collide too. */
    static juce::StringArray chooserTexts (const juce::Array<juce::PluginDescription>& offered);

    /** Left click: the chooser on an empty slot, the plug-in's window on an
        occupied one, the slot menu on one whose plug-in is missing. */
    void handleSlotClick (InsertLocationType kind, int strip, int slot);

    /** The slot's menu at the mouse pointer. */
    void showSlotMenu (InsertLocationType kind, int strip, int slot);

    /** The chooser at the mouse pointer for the (already folded) slot. */
    void showChooser (InsertLocationType kind, int strip, int slot);

    /** The slot menu of an (already folded) slot, as it would show now. */
    juce::PopupMenu buildSlotMenu (InsertLocationType kind, int strip, int slot) const;

    /** The chooser for the offered list. */
    static juce::PopupMenu buildChooser (const juce::Array<juce::PluginDescription>& offered);

    /** A slot menu's result (0: dismissed); the slot is looked at again. */
    void applySlotMenuChoice (InsertLocationType kind, int strip, int slot, int result);

    /** A chooser's result against the list it offered. */
    void applyChooserChoice (InsertLocationType kind, int strip, int slot,
                             const juce::Array<juce::PluginDescription>& offered, int result);

    /** Whether the slot's bypass parameter reads above 0.5. */
    bool isBypassed (InsertLocationType kind, int strip, int slot) const;

private:
    bool isOccupied (InsertLocationType kind, int strip, int slot) const;
    bool isMissing (InsertLocationType kind, int strip, int slot) const;
    void openWindow (InsertLocationType kind, int strip, int slot);
    void unloadSlot (InsertLocationType kind, int strip, int slot);
    void setBypass (InsertLocationType kind, int strip, int slot, bool bypassed);
    void present (const juce::PopupMenu& menu, std::function<void (int)> callback);
    InsertSurface inserts() const noexcept { return ConsoleSurface (engine).inserts(); }

    ConsoleProcessor& engine;
    PluginWindows& windows;
    juce::Component& editor;

    JUCE_DECLARE_WEAK_REFERENCEABLE (InsertSlotMenus)
    JUCE_DECLARE_NON_COPYABLE (InsertSlotMenus)
};
