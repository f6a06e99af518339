/*
 * Carries out one insert drag: both addresses are folded and the drop is logged, then the
 * continuation that closes windows and moves or copies the instance runs through
 * confirmLockedAutomationRemoval. Because the continuation holds a weak reference, an answer that
 * arrives after this object is destroyed does nothing.
 */
#include "InsertDrops.h"
#include "console/ConsoleSurface.h"

#include "InsertSlotMenus.h"
#include "PluginWindows.h"
#include "engine/DiagnosticsEvents.h"

InsertDrops::InsertDrops (ConsoleSurface e, PluginWindows& w)
    : engine (e), windows (w)
{
}

void InsertDrops::dropInsert (InsertLocationType srcKind, int srcStrip, int srcSlot,
                              InsertLocationType dstKind, int dstStrip, int dstSlot, bool copy)
{
    // Folding comes before the comparison below: with channels 4 and 5 linked, a drag from slot 2
    // of 5 onto slot 2 of 4 becomes 4 to 4 and returns.
    srcStrip = InsertSlotMenus::foldChannel (engine.model(), srcKind, srcStrip);
    dstStrip = InsertSlotMenus::foldChannel (engine.model(), dstKind, dstStrip);

    if (srcKind == dstKind && srcStrip == dstStrip && srcSlot == dstSlot)
        return;   // both ends of a linked pair name the same slot: nothing to do

    // Each address is packed as (kind × 100 + strip) × 10 + slot, so kind 0, strip 4, slot 3 gives
    // 43 and kind 1, strip 2, slot 5 gives 1025; the last value is 1 for a copy.
    engine.logEvent (INSERT_DROPPED, ((int) srcKind * 100 + srcStrip) * 10 + srcSlot,
                             ((int) dstKind * 100 + dstStrip) * 10 + dstSlot, copy ? 1.0f : 0.0f);

    // The destination is always listed because its contents are replaced; the source is listed
    // only on a move, since a copy leaves the source in place.
    juce::StringArray prefixes { makeInsertParamPrefix (dstKind, dstStrip, dstSlot) };

    if (! copy)
        prefixes.add (makeInsertParamPrefix (srcKind, srcStrip, srcSlot));

    // The folded addresses are captured by value because the confirmation may run this later, or
    // never.
    auto finish = [weak = juce::WeakReference<InsertDrops> (this), srcKind, srcStrip, srcSlot, dstKind, dstStrip, dstSlot, copy]
    {
        auto* self = weak.get();

        if (self == nullptr)
            return;

        // Windows go before the instances they show; a copy's source keeps its window.
        self->windows.closeAt (dstKind, dstStrip, dstSlot);

        if (! copy)
            self->windows.closeAt (srcKind, srcStrip, srcSlot);

        if (copy)
            self->engine.inserts().copy (srcKind, srcStrip, srcSlot, dstKind, dstStrip, dstSlot);
        else
            self->engine.inserts().move (srcKind, srcStrip, srcSlot, dstKind, dstStrip, dstSlot);

        if (self->onDropFinished != nullptr)
            self->onDropFinished();
    };

    // With a checker set, whether and when the drop happens is up to it; otherwise the drop runs
    // synchronously here.
    if (confirmLockedAutomationRemoval != nullptr)
        confirmLockedAutomationRemoval (prefixes, std::move (finish));
    else
        finish();
}
