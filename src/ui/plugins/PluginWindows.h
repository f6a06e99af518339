#pragma once

#include "console/ConsoleSurface.h"
#include "ui/dialogs/ClosableWindow.h"

#include <array>
#include <deque>
#include <functional>
#include <memory>

/** Until the first scan of the run has started, insert-slot actions refuse:
    shows the "Plugins not scanned" box (associated with `associated`) and
    answers true. Answers false, showing nothing, once a scan has started.
    Message thread. */
bool refuseSlotActionBeforeScan (const InsertSurface& inserts, juce::Component* associated);

/*  The windows that show hosted plug-ins' own editors, one entry per insert
    slot (300), at most three open at once: opening a fourth closes the one
    opened (or brought forward through its slot) longest ago.

    The console editor owns one, built with the engine and itself (the
    component whose window comes forward when a plug-in window closes, and
    whose display scale a new plug-in window follows). The manager answers
    the engine's notice before a slot is unloaded for as long as it lives, so
    that no window outlives the instance it shows, whichever engine path
    unloads a slot (clearing, replacing, Reset Channel, a new or loaded
    session).

    On X11 a plug-in window is a plain top-level window: it has no owner
    window, and the plug-in's editor receives its own keys (the space bar
    does not reach the console from there). Message thread only.
*/
class PluginWindows
{
public:
    PluginWindows (ConsoleSurface engine, juce::Component& consoleEditor);
    ~PluginWindows();

    static constexpr int numEntries = 300;
    static constexpr int maxOpenWindows = 3;

    /** Opens the window of the slot's plug-in, or brings an open one to the
        front; either way it becomes the newest. Before any scan the
        "Plugins not scanned" box shows instead. An empty slot, an address
        out of range or a plug-in whose editor throws opens nothing. A plug-in
        without an editor of its own is shown with a generic editor of its
        parameters. True when the slot's window shows afterwards. */
    bool open (InsertLocationType kind, int strip, int slot);

    /** Called with each new window once it shows: the console editor listens
        for the space bar on it. */
    std::function<void (ClosableWindow&)> onWindowOpened;

    /** Closes and deletes the slot's window, if any. */
    void closeAt (InsertLocationType kind, int strip, int slot);

    /** Closes and deletes every window. */
    void closeAll();

    /** The slot's window (visible or waiting for its deletion), or null. */
    ClosableWindow* windowAt (InsertLocationType kind, int strip, int slot) const;

    /** Visible windows. */
    int numOpen() const;

    /** The table entry of a slot: channel c × 8 + s, aux return 256 + a × 4 + s,
        bus 264 + b × 4 + s, master 296 + s; -1 out of range. */
    static int entryIndex (InsertLocationType kind, int strip, int slot) noexcept;

    /** " (Ch 3 Slot 2)", " (Bus 1 Slot 4)", " (Aux 2 Slot 1)", " (Master Slot 3)". */
    static juce::String titleSuffix (InsertLocationType kind, int strip, int slot);

    /** The scale of a new plug-in window of w × h: the console's display
        scale, kept within 95 % of the display's user area, never below 1. */
    static float scaleFor (int w, int h, float consoleScale, juce::Rectangle<int> userArea);

    static constexpr juce::uint32 backgroundColour = 0xFF2A2A2A;

private:
    void closeEntry (int entry);
    void forget (int entry);
    void noteNewest (int entry);
    void trim();
    float consoleScale() const;

    InsertSurface engine;
    juce::Component& editor;
    std::array<std::unique_ptr<ClosableWindow>, numEntries> windows;
    std::deque<int> openOrder;   // entries, oldest first
    std::shared_ptr<PluginWindows*> self;   // held by posted deletions; cleared on destruction

    JUCE_DECLARE_NON_COPYABLE (PluginWindows)
};
