/*
 * Builds and answers the popup menus of insert slots. A click, once the pre-scan check has passed
 * and the channel is folded, opens the slot menu for a missing plug-in, the chooser for an empty
 * slot, or the editor window for a loaded one. Menus go through presentMenu when it is set,
 * otherwise asynchronously at the mouse. Each menu callback holds a weak reference and calls the
 * apply methods only while this object exists. Replace and Clear pass through
 * withLockedAutomationCheck, a picked plug-in is handed to loadPicked rather than loaded here, and
 * unloading closes the slot's window before the instance goes.
 */
#include "InsertSlotMenus.h"
#include "console/ConsoleSurface.h"

#include "PluginWindows.h"
#include "automation/AutomationManager.h"

InsertSlotMenus::InsertSlotMenus (ConsoleProcessor& e, PluginWindows& w, juce::Component& ed)
    : engine (e), windows (w), editor (ed)
{
}

// Only channel strips fold: both members of a stereo- or fully-linked pair map onto the even
// strip, so strip 7 (pair 3) becomes 6 when pair 3 is linked. Folding twice gives the same result,
// because 6 folds to 6.
int InsertSlotMenus::foldChannel (const ConsoleModel& model, InsertLocationType kind, int strip)
{
    if (kind != InsertLocationType::channel)
        return strip;

    const int pair = strip / 2;

    // strip >= 0 is needed because integer division truncates, so -1 / 2 is 0 and would otherwise
    // fold onto strip 0. Only pairs 0 to 15 are checked, so strip 32 and above come back
    // unchanged.
    if (strip >= 0 && pair < 16 && (model.stereoLink[pair] || model.stereoFullLink[pair]))
        return pair * 2;

    return strip;
}

juce::Array<juce::PluginDescription> InsertSlotMenus::chooserList (const juce::Array<juce::PluginDescription>& known)
{
    juce::Array<juce::PluginDescription> offered;

    for (const auto& description : known)
    {
        const auto& name = description.name;

        // A description is offered only when its manufacturer contains the required name,
        // case-insensitively, and its own name matches none of the four excluded spellings.
        if (description.manufacturerName.containsIgnoreCase ("Zorv")
            && ! name.containsIgnoreCase ("Zorv Console") && ! name.containsIgnoreCase ("ZorvConsole")
            && ! name.containsIgnoreCase ("Zorv Rack") && ! name.containsIgnoreCase ("ZorvRack"))
            offered.add (description);
    }

    // Sorted by name, then by file or identifier, both case-insensitively; the stable sort keeps
    // full ties in their known-list order.
    std::stable_sort (offered.begin(), offered.end(), [] (const auto& a, const auto& b)
    {
        if (const int byName = a.name.compareIgnoreCase (b.name); byName != 0)
            return byName < 0;

        return a.fileOrIdentifier.compareIgnoreCase (b.fileOrIdentifier) < 0;
    });

    return offered;
}

juce::StringArray InsertSlotMenus::chooserTexts (const juce::Array<juce::PluginDescription>& offered)
{
    // The count includes the description being labelled, so a value below 2 means no other entry
    // matches.
    const auto countWhere = [&offered] (auto&& same)
    {
        int count = 0;

        for (const auto& other : offered)
            if (same (other))
                ++count;

        return count;
    };

    const auto bundleFile = [] (const juce::PluginDescription& d)
    {
        // Identifiers that are not absolute paths are used as they stand.
        return juce::File::isAbsolutePath (d.fileOrIdentifier) ? juce::File (d.fileOrIdentifier).getFileName()
                                                               : d.fileOrIdentifier;
    };

    juce::StringArray texts;

    for (const auto& d : offered)
    {
        const auto sameName = [&d] (const juce::PluginDescription& o) { return o.name.equalsIgnoreCase (d.name); };

        // A name that occurs once is shown bare. Two "Comp" entries in /a/Comp.vst3 and
        // /b/Comp2.vst3 become "Comp (Comp.vst3)" and "Comp (Comp2.vst3)", and when both files
        // share a name, the full path is shown instead.
        if (countWhere (sameName) < 2)
        {
            texts.add (d.name);
            continue;
        }

        const auto file = bundleFile (d);
        const bool fileTellsApart = countWhere ([&] (const juce::PluginDescription& o)
        {
            return sameName (o) && bundleFile (o) == file;
        }) < 2;

        // Each text sits at the same index as its description, which buildChooser relies on to
        // number the items.
        texts.add (d.name + " (" + (fileTellsApart ? file : d.fileOrIdentifier) + ")");
    }

    return texts;
}

bool InsertSlotMenus::isOccupied (InsertLocationType kind, int strip, int slot) const
{
    return inserts().instance (kind, strip, slot) != nullptr;
}

bool InsertSlotMenus::isMissing (InsertLocationType kind, int strip, int slot) const
{
    const auto* record = inserts().slot (kind, strip, slot);
    // The missing flag counts only while there is no instance, so a record still flagged missing
    // but loaded again counts as occupied.
    return record != nullptr && record->instance == nullptr && record->missing;
}

bool InsertSlotMenus::isBypassed (InsertLocationType kind, int strip, int slot) const
{
    const auto* parameter = ConsoleSurface (engine).parameter (makeInsertParamPrefix (kind, strip, slot) + "bypass");
    // Bypassed means a normalised value above 0.5; a slot without a bypass parameter reads as not
    // bypassed.
    return parameter != nullptr && parameter->getValue() > 0.5f;
}

void InsertSlotMenus::present (const juce::PopupMenu& menu, std::function<void (int)> callback)
{
    if (presentMenu != nullptr)
    {
        presentMenu (menu, std::move (callback));
        return;
    }

    // The menu is anchored to a zero-size rectangle at the mouse's screen position, with the
    // editor as its target component.
    const auto mouse = juce::Desktop::getInstance().getMainMouseSource().getScreenPosition().roundToInt();
    const auto options = juce::PopupMenu::Options().withTargetComponent (&editor)
                                                   .withTargetScreenArea (juce::Rectangle<int> (mouse.x, mouse.y, 0, 0));
    // A copy is made because showMenuAsync is not const and the argument is.
    juce::PopupMenu shown (menu);
    shown.showMenuAsync (options, std::move (callback));
}

//==============================================================================
void InsertSlotMenus::handleSlotClick (InsertLocationType kind, int strip, int slot)
{
    if (refuseSlotActionBeforeScan (inserts(), &editor))
        return;

    // Folding before the checks makes a click on the upper linked channel act on the lower
    // channel's slot.
    strip = foldChannel (ConsoleSurface (engine).model(), kind, strip);

    // Missing is tested first: a missing slot has no instance, so it would otherwise look empty
    // and open the chooser.
    if (isMissing (kind, strip, slot))
        showSlotMenu (kind, strip, slot);
    else if (! isOccupied (kind, strip, slot))
        showChooser (kind, strip, slot);
    else
        openWindow (kind, strip, slot);
}

juce::PopupMenu InsertSlotMenus::buildSlotMenu (InsertLocationType kind, int strip, int slot) const
{
    juce::PopupMenu menu;

    if (isMissing (kind, strip, slot))
    {
        // slot() is non-null here, because isMissing returns true only for an existing record.
        menu.addSectionHeader (inserts().slot (kind, strip, slot)->name + " - not loaded on this computer");
        menu.addItem (scanHintItem, "Scan Plugins with its folder to load it", false);
        menu.addSeparator();
        menu.addItem (replaceItem, "Replace...");
        menu.addItem (clearItem, "Clear");
        return menu;
    }

    if (! isOccupied (kind, strip, slot))
    {
        // An empty slot reuses openEditorItem; applySlotMenuChoice then finds the slot unoccupied
        // and opens the chooser.
        menu.addItem (openEditorItem, "Load Plugin...");
        return menu;
    }

    menu.addItem (openEditorItem, "Open Editor");
    menu.addItem (bypassItem, isBypassed (kind, strip, slot) ? "Un-bypass" : "Bypass");
    menu.addSeparator();
    menu.addItem (replaceItem, "Replace...");
    menu.addItem (clearItem, "Clear");

    // Clear Automation appears only when moves exist under this slot's parameter prefix.
    if (ConsoleSurface (engine).automation().hasMovesWithPrefix (makeInsertParamPrefix (kind, strip, slot)))
    {
        menu.addSeparator();
        menu.addItem (clearAutomationItem, "Clear Automation");
    }

    return menu;
}

void InsertSlotMenus::showSlotMenu (InsertLocationType kind, int strip, int slot)
{
    if (refuseSlotActionBeforeScan (inserts(), &editor))
        return;

    // Folding is repeated for calls that do not come through handleSlotClick; an address that is
    // already folded stays the same.
    strip = foldChannel (ConsoleSurface (engine).model(), kind, strip);

    // A dismissed popup returns 0, which falls to the default case and does nothing.
    present (buildSlotMenu (kind, strip, slot),
        [weak = juce::WeakReference<InsertSlotMenus> (this), kind, strip, slot] (int result)
        {
            if (auto* self = weak.get())
                self->applySlotMenuChoice (kind, strip, slot, result);
        });
}

void InsertSlotMenus::applySlotMenuChoice (InsertLocationType kind, int strip, int slot, int result)
{
    const auto prefix = makeInsertParamPrefix (kind, strip, slot);
    const juce::WeakReference<InsertSlotMenus> weak (this);

    // The continuation is wrapped in a weak check because withLockedAutomationCheck may run it
    // after this object has gone.
    const auto gated = [this, weak, prefix] (std::function<void()> continuation)
    {
        auto guarded = [weak, continuation = std::move (continuation)]
        {
            if (weak.get() != nullptr)
                continuation();
        };

        if (withLockedAutomationCheck != nullptr)
            withLockedAutomationCheck (prefix, std::move (guarded));
        else
            guarded();
    };

    switch (result)
    {
        case openEditorItem:
            // Occupancy is checked again at choice time, because the menu is asynchronous and the
            // slot may have changed while it was open.
            if (isOccupied (kind, strip, slot))
                openWindow (kind, strip, slot);
            else
                showChooser (kind, strip, slot);
            break;

        case bypassItem:
            // The toggle reads the bypass state at choice time, not the label the menu showed.
            setBypass (kind, strip, slot, ! isBypassed (kind, strip, slot));
            break;

        case replaceItem:
            gated ([this, kind, strip, slot]
            {
                // A missing plug-in stays until another is picked in its place.
                if (! isMissing (kind, strip, slot))
                    unloadSlot (kind, strip, slot);

                // The slot is unloaded before the chooser opens, so dismissing the chooser leaves
                // the slot empty.
                showChooser (kind, strip, slot);
            });
            break;

        case clearItem:
            gated ([this, kind, strip, slot]
            {
                unloadSlot (kind, strip, slot);

                // Only Clear calls refreshAfterClear; Replace relies on the later load instead.
                if (refreshAfterClear != nullptr)
                    refreshAfterClear (kind, strip, slot);
            });
            break;

        case clearAutomationItem:
            // This choice is not passed through the locked-automation check and takes effect at
            // once.
            ConsoleSurface (engine).automation().deleteMovesAndRestore (prefix);
            break;

        default:
            break;
    }
}

//==============================================================================
juce::PopupMenu InsertSlotMenus::buildChooser (const juce::Array<juce::PluginDescription>& offered)
{
    juce::PopupMenu menu;
    const auto texts = chooserTexts (offered);

    // Item ids start at firstChooserItem, so applyChooserChoice recovers the index as id minus
    // firstChooserItem.
    for (int i = 0; i < offered.size(); ++i)
        menu.addItem (firstChooserItem + i, texts[i]);

    // The placeholder is disabled, so it cannot be chosen even though its id is 1.
    if (offered.isEmpty())
        menu.addItem (1, "No Zorv plugins found - click 'Scan Plugins' first", false);

    return menu;
}

void InsertSlotMenus::showChooser (InsertLocationType kind, int strip, int slot)
{
    // offered is captured by value in the callback, so a chosen id maps to the list the menu was
    // built from, even if the known plug-ins change meanwhile.
    auto offered = chooserList (inserts().knownPlugins());

    present (buildChooser (offered),
        [weak = juce::WeakReference<InsertSlotMenus> (this), kind, strip, slot, offered] (int result)
        {
            if (auto* self = weak.get())
                self->applyChooserChoice (kind, strip, slot, offered, result);
        });
}

void InsertSlotMenus::applyChooserChoice (InsertLocationType kind, int strip, int slot,
                                          const juce::Array<juce::PluginDescription>& offered, int result)
{
    // A dismissed chooser gives 0, a negative index, and nothing is loaded; nothing is loaded
    // either while loadPicked is unset.
    const int index = result - firstChooserItem;

    if (index >= 0 && index < offered.size() && loadPicked != nullptr)
        loadPicked (kind, strip, slot, offered.getReference (index));
}

//==============================================================================
void InsertSlotMenus::openWindow (InsertLocationType kind, int strip, int slot)
{
    windows.open (kind, strip, slot);
}

void InsertSlotMenus::unloadSlot (InsertLocationType kind, int strip, int slot)
{
    // The window goes before the instance it shows.
    windows.closeAt (kind, strip, slot);
    inserts().unload (kind, strip, slot);
}

void InsertSlotMenus::setBypass (InsertLocationType kind, int strip, int slot, bool bypassed)
{
    inserts().setBypassed (kind, strip, slot, bypassed);
}
