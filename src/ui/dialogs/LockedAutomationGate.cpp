/*
 * Decides whether an insert-slot change may go ahead. notedPrefixes scans the automation passes
 * for locked passes that hold points under each slot prefix, and confirm runs the continuation at
 * once when it finds none. Otherwise confirm shows an asynchronous box tied to the editor. The
 * box's callback reaches onConfirmed only through a weak reference, so a gate destroyed before the
 * answer drops it. onConfirmed deletes the noted prefixes' moves and only then runs the
 * continuation.
 */
#include "LockedAutomationGate.h"

LockedAutomationGate::LockedAutomationGate (AutomationSurface s, juce::Component& e)
    : store (s), editor (e)
{
}

juce::StringArray LockedAutomationGate::notedPrefixes (const AutomationSurface& automation, const juce::StringArray& prefixes)
{
    juce::StringArray noted;
    const auto passes = automation.copyPasses();

    for (const auto& prefix : prefixes)
    {
        // An empty prefix starts every lane name, so it is skipped; a repeated prefix is checked
        // once, so {"A", "A"} notes "A" at most once.
        if (prefix.isEmpty() || noted.contains (prefix))
            continue;

        const auto lockedMoves = [&prefix] (const AutomationPass& pass)
        {
            if (! pass.locked)
                return false;

            // lower_bound lands on the first lane key not below the prefix, and keys sharing that
            // prefix follow it in a run; the loop ends at the first key that no longer starts with
            // it. A lane with no points does not count.
            for (auto it = pass.lanes.lower_bound (prefix); it != pass.lanes.end() && it->first.startsWith (prefix); ++it)
                if (! it->second.points.empty())
                    return true;

            return false;
        };

        if (std::any_of (passes.begin(), passes.end(), lockedMoves))
            noted.add (prefix);
    }

    return noted;
}

void LockedAutomationGate::confirm (const juce::StringArray& prefixes, std::function<void()> continuation)
{
    const auto noted = notedPrefixes (store, prefixes);

    // With nothing noted the continuation runs synchronously, before confirm returns, and no box
    // appears.
    if (noted.isEmpty())
    {
        if (continuation != nullptr)
            continuation();

        return;
    }

    const bool one = noted.size() == 1;
    auto options = juce::MessageBoxOptions()
                       .withIconType (juce::MessageBoxIconType::NoIcon)
                       .withTitle (one ? "Locked automation on this slot" : "Locked automation on both slots")
                       .withMessage (one ? "A locked pass has moves on this slot. Going ahead deletes them."
                                         : "A locked pass has moves on both slots. Going ahead deletes them.")
                       .withButton ("Delete and continue")
                       .withButton ("Cancel")
                       .withAssociatedComponent (&editor);

    juce::AlertWindow::showAsync (options, [weak = juce::WeakReference<LockedAutomationGate> (this), noted,
                                            continuation = std::move (continuation)] (int result)
    {
        if (auto* self = weak.get())
            self->onConfirmed (result, noted, continuation);
    });
}

void LockedAutomationGate::withCheck (const juce::String& prefix, std::function<void()> continuation)
{
    confirm (juce::StringArray { prefix }, std::move (continuation));
}

void LockedAutomationGate::onConfirmed (int result, const juce::StringArray& noted, const std::function<void()>& continuation)
{
    // Only the first button, "Delete and continue", gives 1; Cancel or a dismissed box ends here
    // with nothing deleted.
    if (result != 1)
        return;

    // The moves are deleted before the continuation runs, so the slot change it makes finds the
    // locked moves already gone.
    for (const auto& prefix : noted)
        store.deleteMovesWithPrefix (prefix, true);

    if (continuation != nullptr)
        continuation();
}
