/*
 * Reads the host play head once per audio block, publishes the playing state and time through
 * atomics, and adopts the newest playback view when the message thread has one ready. The
 * remaining methods answer per-parameter questions from that view: whether a lane is inside a
 * move, which value automation gives, and which restore values still apply. Queries that take an
 * entry index and a Player keep that player's cursor in the view as a search hint. Queries by id
 * use a throwaway cursor. syncForBlock must run before a block's queries so they see that block's
 * time and view.
 */
#include "AutomationManager.h"

#include "AutomationPlaybackSnapshot.h"
#include "engine/BlockTimings.h"

/*  The audio thread's side of the store: reading the play head, taking the
    newest view of the store, and answering for every automated parameter
    which value automation gives it now. Nothing here waits, allocates or
    copies the store.
*/

void AutomationManager::syncForBlock (juce::AudioPlayHead* playHead) noexcept
{
    bool nowPlaying = false, timeValid = false;
    // Starting from the last published time means a block whose position has no seconds keeps the
    // previous time, only flagged invalid.
    double time = audioTime.load();

    if (playHead != nullptr)
    {
        if (const auto position = playHead->getPosition())
        {
            nowPlaying = position->getIsPlaying();

            if (const auto seconds = position->getTimeInSeconds())
            {
                time = *seconds;
                timeValid = true;
            }
        }
    }

    audioPlaying.store (nowPlaying);
    audioTimeValid.store (timeValid);
    audioTime.store (time);
    currentTime.store (time);

    // Playback counts only when both hold: a host reporting playing without a time in seconds is
    // treated as stopped.
    const bool p = nowPlaying && timeValid;

    // On the falling edge the time of the last playing block is kept in stopTime, which endTouch
    // uses as the release time when the transport is no longer playing.
    if (playing.load() && ! p)
        stopTime.store (time);

    playing.store (p);

    if (viewReady.load())
    {
        // The audio thread never waits for the mutex. If the try fails, viewReady stays set and
        // the swap is retried on the next block with the old view still in use.
        const juce::ScopedTryLock tryLock (mutex);

        // The view given back last time must be freed first, by the message
        // thread: the audio thread never frees one itself.
        if (tryLock.isLocked() && readyView != nullptr && spentView == nullptr)
        {
            // The view leaves readyView's ownership here; the audio thread holds it through the
            // raw audioView until it is handed to spentView.
            auto* fresh = readyView.release();
            auto* old = audioView;

            // Restores the old view saw applied stay applied in the new one.
            if (old != nullptr && old->retiredCount > 0)
            {
                for (size_t i = 0; i < old->restores.size(); ++i)
                {
                    if (! old->restoreRetired[i].load())
                        continue;

                    // A retired restore carries over only when the new view holds the same id with
                    // the same serial, so a restore that was set again after retiring applies
                    // afresh.
                    const int j = fresh->findRestore (old->restores[i].id);

                    if (j >= 0 && fresh->restores[(size_t) j].serial == old->restores[i].serial)
                    {
                        fresh->restoreRetired[(size_t) j].store (true);
                        ++fresh->retiredCount;
                    }
                }
            }

            BlockTimings::mark (BlockTimings::automationSwap);
            audioView = fresh;
            spentView.reset (old);   // freed by the message thread at its next edit
            audioRevision = fresh->revision;
            // Cleared only after the swap, so a missed lock or a pending spentView leaves the
            // handover waiting.
            viewReady.store (false);
        }
        else if (! tryLock.isLocked())
        {
            viewTryLockMisses.fetch_add (1, std::memory_order_relaxed);
            BlockTimings::mark (BlockTimings::automationMiss);
        }
    }

    updateRecordRun();
}

bool AutomationManager::anyPassActive() const noexcept
{
    return view()->anyActive;
}

bool AutomationManager::anyLaneHasPoints() const noexcept
{
    return view()->anyPoints;
}

bool AutomationManager::anyRestoreValues() const noexcept
{
    return ! view()->restores.empty();
}

bool AutomationManager::isTouchedForBlock (const juce::String& id) const noexcept
{
    return view()->isTouched (id);
}

namespace
{
    using Snapshot = AutomationManager::PlaybackSnapshot;

    bool insideMoveAt (const Snapshot::Entry* entry, bool timeValid, double t, Snapshot::Cursor& cursor) noexcept
    {
        // Without a valid time nothing counts as inside a move, whatever the lanes hold.
        return entry != nullptr && timeValid && Snapshot::movingLane (*entry, t, cursor) != nullptr;
    }

    bool valueAt (const Snapshot::Entry* entry, double t, float& out, Snapshot::Cursor& cursor) noexcept
    {
        // Solo entries never yield a value here.
        return entry != nullptr && ! entry->solo && Snapshot::evaluate (*entry, t, out, cursor);
    }

    const Snapshot::Entry* entryAt (const Snapshot& view, int entry) noexcept
    {
        // Out-of-range indices, including -1, give null, which the helpers above turn into false.
        return entry >= 0 && (size_t) entry < view.entries.size() ? &view.entries[(size_t) entry] : nullptr;
    }

    /** The player's cursor for the entry; a scratch one for no entry. */
    Snapshot::Cursor& cursorAt (Snapshot& view, int entry, AutomationManager::Player player, Snapshot::Cursor& scratch) noexcept
    {
        auto& cursors = view.cursors[(size_t) player];
        return entry >= 0 && (size_t) entry < cursors.size() ? cursors[(size_t) entry] : scratch;
    }
}

bool AutomationManager::isInsideMoveNow (const juce::String& id) const noexcept
{
    Snapshot::Cursor none;
    // A fresh cursor each call means a full search and leaves every player's cursor untouched.
    return insideMoveAt (view()->find (id), audioTimeValid.load(), audioTime.load(), none);
}

bool AutomationManager::isEntryInsideMoveNow (int entry, Player player) noexcept
{
    Snapshot::Cursor scratch;
    return insideMoveAt (entryAt (*audioView, entry), audioTimeValid.load(), audioTime.load(),
                         cursorAt (*audioView, entry, player, scratch));
}

const std::vector<juce::String>& AutomationManager::touchedIdsForBlock() const noexcept
{
    return view()->touched;
}

const std::vector<AutomationManager::EvaluatedValue>& AutomationManager::evaluateAll (Player player) noexcept
{
    auto& current = *audioView;
    auto& cursors = current.cursors[(size_t) player];
    // Evaluation is rebuilt on each call, so the returned reference holds this call's values only
    // until the next call on the same view.
    current.evaluation.clear();
    ++evaluationBlock;

    // The block counter has already advanced, so with no valid time wasEvaluated reports false for
    // every id.
    if (! audioTimeValid.load())
        return current.evaluation;

    const double t = audioTime.load();

    for (const int index : current.evaluationOrder)
    {
        auto& entry = current.entries[(size_t) index];

        // A parameter under the user's hand is left out entirely; its touch overrides automation.
        if (current.isTouched (entry.id))
            continue;

        float value = 0.0f;

        if (PlaybackSnapshot::evaluate (entry, t, value, cursors[(size_t) index]))
        {
            // Stamping with this call's block number is what wasEvaluated compares against.
            entry.evaluatedBlock = evaluationBlock;
            current.evaluation.push_back ({ &entry.id, value, entry.parameter, entry.parameterIndex });   // capacity reserved by the builder
        }
    }

    return current.evaluation;
}

bool AutomationManager::wasEvaluated (const juce::String& id) const noexcept
{
    const auto* entry = view()->find (id);
    return entry != nullptr && entry->evaluatedBlock == evaluationBlock && ! view()->evaluation.empty();
}

bool AutomationManager::automatedValueAt (const juce::String& id, double t, float& out) const noexcept
{
    Snapshot::Cursor none;
    return valueAt (view()->find (id), t, out, none);
}

bool AutomationManager::entryValueAt (int entry, double t, float& out, Player player) noexcept
{
    Snapshot::Cursor scratch;
    return valueAt (entryAt (*audioView, entry), t, out, cursorAt (*audioView, entry, player, scratch));
}

bool AutomationManager::movingValueNow (const juce::String& id, float& out) const noexcept
{
    if (! isPlayingForBlock())
        return false;

    const auto* entry = view()->find (id);

    // Unlike automatedValueAt, a touched id gives no moving value here.
    if (entry == nullptr || entry->solo || view()->isTouched (id))
        return false;

    const double t = audioTime.load();
    // The cursor-less overload searches from scratch.
    const auto* lane = PlaybackSnapshot::movingLane (*entry, t);
    return lane != nullptr && lane->valueAt (t, out);
}

size_t AutomationManager::numAutomatedRefs() const noexcept
{
    // Refs are indexed restores first, then automated ids: with 3 restores and 2 ids the count is
    // 5, and index 3 is the first automated id.
    return view()->restores.size() + view()->automatedIds.size();
}

bool AutomationManager::automatedRefAt (size_t i, AutomatedRef& out) const noexcept
{
    const auto& current = *view();
    const auto numRestores = current.restores.size();

    if (i < numRestores)
    {
        // A retired restore keeps its slot in the count but yields nothing, so callers must handle
        // false mid-range.
        if (current.restoreRetired[i].load())
            return false;

        const auto& restore = current.restores[i];
        out = { &restore.id, restore.parameter, restore.entry };
        return true;
    }

    const auto k = i - numRestores;

    if (k >= current.automatedIds.size())
        return false;

    const int entry = current.automatedEntries[k];
    // automatedEntries runs parallel to automatedIds, giving the entry index for position k.
    out = { &current.automatedIds[k], current.entries[(size_t) entry].parameter, entry };
    return true;
}

void AutomationManager::collectAutomatedIds (std::vector<juce::String>& out) const
{
    const auto& current = *view();
    out.clear();

    for (size_t i = 0; i < current.restores.size(); ++i)
        if (! current.restoreRetired[i].load())
            out.push_back (current.restores[i].id);

    for (const auto& id : current.automatedIds)
        out.push_back (id);
}

bool AutomationManager::initialValue (const juce::String& id, float& out) const noexcept
{
    const auto& current = *view();

    // An entry's initial value takes precedence over a restore value for the same id.
    if (const auto* entry = current.find (id); entry != nullptr && entry->hasInitial)
    {
        out = entry->initial;
        return true;
    }

    const int r = current.findRestore (id);

    if (r >= 0 && ! current.restoreRetired[(size_t) r].load())
    {
        out = current.restores[(size_t) r].value;
        return true;
    }

    return false;
}

bool AutomationManager::hasRestoreValue (const juce::String& id) const noexcept
{
    const auto& current = *view();
    const int r = current.findRestore (id);
    return r >= 0 && ! current.restoreRetired[(size_t) r].load();
}

void AutomationManager::retireRestoreValue (const juce::String& id) noexcept
{
    auto& current = *audioView;
    const int r = current.findRestore (id);

    // The exchange makes a second retirement of the same id a no-op, so retiredCount counts each
    // restore once.
    if (r < 0 || current.restoreRetired[(size_t) r].exchange (true))
        return;

    // Every retired value is forgotten on the message side at its next
    // settle, however many there are.
    ++current.retiredCount;
    // Signals the message side that this view holds retirements to settle.
    restoresRetired.store (true);
}

namespace
{
    // Built at load time, so the block never runs a static's first-use guard.
    const std::vector<AutomationManager::PendingRestore> noPendingRestores;
}

const std::vector<AutomationManager::PendingRestore>& AutomationManager::pendingRestoresForBlock() const noexcept
{
    // Once marked taken, this view answers with the empty list, so the same pending restores are
    // not applied twice.
    return view()->pendingTaken ? noPendingRestores : view()->pending;
}

void AutomationManager::markPendingRestoresTaken() noexcept
{
    // Written on audioView, the view this thread owns, rather than through view().
    audioView->pendingTaken = true;
}
