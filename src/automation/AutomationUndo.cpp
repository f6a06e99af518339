#include "AutomationManager.h"

#include "AutomationPlaybackSnapshot.h"

#include "engine/DiagnosticsEvents.h"

/*  Undo of the last recording run. A run is one stretch of playing while a
    pass is in Recording mode, tracked by the audio thread at every block;
    the message side keeps the ids the run wrote and each lane as it was
    before the run's first write to it. One level of undo.
*/

void AutomationManager::updateRecordRun() noexcept
{
    const auto& current = *audioView;
    const bool active = isPlayingForBlock() && current.anyRecording;
    const double t = audioTime.load();

    if (active && ! runActive)
    {
        runStart = runEnd = t;
        runCounter.fetch_add (1);
        undoAvailable.store (false);
        runPassIndex = current.recordTarget;
        runEpoch = structureEpoch.load();
        runActive = true;
    }
    else if (active)
    {
        runEnd = t;
    }
    else if (runActive)
    {
        const int run = runCounter.load();

        // A run during which the passes were replaced or one was removed no
        // longer knows which pass it wrote: it cannot be undone.
        if (runSeen.load() == run && runPassIndex >= 0 && runEnd > runStart + 0.01
            && runEpoch == structureEpoch.load())
        {
            undoStart.store (runStart);
            undoEnd.store (runEnd);
            undoPassIndex.store (runPassIndex);
            undoRunId.store (run);
            undoValid.store (true);
        }

        undoAvailable.store (undoValid.load());
        runActive = false;
    }
}

void AutomationManager::withdrawUndoOfferLocked()
{
    structureEpoch.fetch_add (1);
    undoAvailable.store (false);
    undoValid.store (false);
    undoPassIndex.store (-1);
    writtenIds.clear();
    laneUndoCopies.clear();
}

AutomationManager::UndoOffer AutomationManager::getUndoOffer() const
{
    const juce::ScopedLock sl (mutex);
    UndoOffer offer;
    offer.available = undoAvailable.load();
    offer.passIndex = undoPassIndex.load();
    offer.start = undoStart.load();
    offer.end = undoEnd.load();

    if (offer.passIndex >= 0 && offer.passIndex < (int) passes.size())
    {
        offer.passName = passes[(size_t) offer.passIndex].name;
        offer.passLocked = passes[(size_t) offer.passIndex].locked;
    }

    offer.controlCount = runSeen.load() == undoRunId.load() ? (int) writtenIds.size() : 0;
    return offer;
}

bool AutomationManager::undoLastRun()
{
    if (! undoAvailable.load())
        return false;

    const juce::ScopedLock sl (mutex);
    settleLocked();
    bool undone = false;
    const int index = undoPassIndex.load();

    if (index >= 0 && index < (int) passes.size() && ! passes[(size_t) index].locked)
    {
        auto& pass = passes[(size_t) index];
        const bool current = runSeen.load() == undoRunId.load();
        push (UNDO_REQUESTED, index, current ? (int) writtenIds.size() : 0, (float) (undoEnd.load() - undoStart.load()));

        if (current)
        {
            for (const auto& id : writtenIds)
            {
                const auto it = pass.lanes.find (id);

                if (it == pass.lanes.end())
                    continue;

                auto& lane = it->second;
                const int before = (int) lane.points.size();

                if (! lane.points.empty())
                    storeRestoreLocked (id, lane.restoreValue(), false);

                if (const auto copy = laneUndoCopies.find (id); copy != laneUndoCopies.end())
                {
                    lane = copy->second;
                    lane.markEdited();
                }
                else
                {
                    lane.clear();
                }

                push (UNDO_LANE_CLEARED, parseStripCode (id), (int) parameterCategory (id), (float) (before - (int) lane.points.size()));
            }

            undone = true;
        }
        else
        {
            push (UNDO_SKIPPED, index, 0, 0.0f);
        }

        viewStale = true;
    }

    undoAvailable.store (false);
    undoPassIndex.store (-1);
    writtenIds.clear();
    laneUndoCopies.clear();
    undoValid.store (false);
    ++revision;
    publishLocked();
    return undone;
}
