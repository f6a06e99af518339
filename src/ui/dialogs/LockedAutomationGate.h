#pragma once

#include "console/AutomationSurface.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/*  The question asked before an insert-slot change would delete automation
    that a locked pass protects (Clear and Replace from the slot menu, a
    dropped insert). Slots whose moves lie only in unlocked passes pass
    without a question: the unload erases those lanes itself.

    The console editor owns one, built with the engine's automation and itself
    (the component the box is associated with), and hands withCheck to the
    slot menus and confirm to the insert drops. Message thread only.
*/
class LockedAutomationGate
{
public:
    LockedAutomationGate (AutomationSurface automation, juce::Component& editor);

    /** The slot prefixes among `prefixes` (in order, once each, empty ones
        skipped) on which a locked pass has a lane with points. */
    static juce::StringArray notedPrefixes (const AutomationSurface& automation, const juce::StringArray& prefixes);

    /** Runs the continuation at once when no locked pass has moves on the
        slots; otherwise asks, and only after "Delete and continue" deletes
        the noted slots' lanes from every pass and then runs it. Cancel (or
        the gate gone before the answer) changes nothing. */
    void confirm (const juce::StringArray& prefixes, std::function<void()> continuation);

    /** confirm for one slot. */
    void withCheck (const juce::String& prefix, std::function<void()> continuation);

    /** The box's answer: 1 deletes and goes on, anything else drops the continuation. */
    void onConfirmed (int result, const juce::StringArray& noted, const std::function<void()>& continuation);

private:
    AutomationSurface store;
    juce::Component& editor;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LockedAutomationGate)
    JUCE_DECLARE_NON_COPYABLE (LockedAutomationGate)
};
