#pragma once

#include "console/ConsoleSurface.h"

#include <functional>

class PluginWindows;

/*  An insert dragged from one slot button onto another: the plug-in moves
    there, or with Alt held at the drop a copy of it is made there (a move
    onto an occupied slot swaps the two).

    The console editor owns one and routes every strip's insert-moved
    callback to dropInsert. Channel addresses on either side of a linked
    pair are folded onto the pair's lower channel, as clicks and menus are,
    so the slot a user sees is the slot that changes. The drop is logged
    (INSERT_DROPPED) before anything is asked; the slots' windows close
    before the instances they show go. Message thread only.
*/
class InsertDrops
{
public:
    InsertDrops (ConsoleSurface engine, PluginWindows& windows);

    /** Asks before locked automation on the listed slot prefixes is lost and
        runs the continuation when the drop may go ahead (never after a
        Cancel). Unset, the drop goes ahead at once. */
    std::function<void (const juce::StringArray& prefixes, std::function<void()> continuation)> confirmLockedAutomationRemoval;

    /** After a drop went ahead: the place to repaint the editor. */
    std::function<void()> onDropFinished;

    void dropInsert (InsertLocationType sourceKind, int sourceStrip, int sourceSlot,
                     InsertLocationType destinationKind, int destinationStrip, int destinationSlot, bool copy);

private:
    ConsoleSurface engine;
    PluginWindows& windows;

    JUCE_DECLARE_WEAK_REFERENCEABLE (InsertDrops)
    JUCE_DECLARE_NON_COPYABLE (InsertDrops)
};
