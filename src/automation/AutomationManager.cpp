/*
 * Holds the recorded passes under one mutex and turns each change into a PlaybackSnapshot that the
 * audio thread reads without locking. Message-side edits settle first, change the passes, advance
 * revision and publish. The new view waits in readyView with viewReady set; the audio's current
 * one is audioView, and a view it gave back sits in spentView until the next publish. Restore
 * values, which set a parameter back once its lanes stop driving it, carry serials; retired flags
 * in the views the audio read let settling drop the matching ones. Arm flags are atomics read
 * without the mutex.
 */
#include "AutomationManager.h"

#include "AutomationHandOver.h"
#include "AutomationPlaybackSnapshot.h"

#include "dsp/WorkBuffer.h"
#include "engine/DiagnosticsEvents.h"

#include <algorithm>

/*  The store itself: construction, pass edits, the questions the message
    side asks, the insert-slot operations, arming, and the building of the
    audio's view. Recording, playback, persistence and undo live in their
    own files.
*/

AutomationManager::AutomationManager()
    : handOver (std::make_unique<HandOver>())
{
    for (auto& f : channelArmed) f.store (false);
    for (auto& f : busArmed) f.store (false);
    for (auto& f : auxArmed) f.store (false);

    // The audio always has a view to read, empty until the first change.
    const juce::ScopedLock sl (mutex);
    // The first view goes straight to the audio instead of waiting to be taken, so the ready flag
    // is cleared again and no view waits.
    publishViewLocked (buildViewLocked());
    audioView = readyView.release();
    viewReady.store (false);
}

AutomationManager::~AutomationManager()
{
    // audioView is owned as a raw pointer; the ready and spent views free themselves.
    delete audioView;
}

void AutomationManager::push (int code, int a, int b, float value) const noexcept
{
    if (diagnostics != nullptr)
        diagnostics->push ((uint16_t) code, a, b, value);
}

//==============================================================================
int AutomationManager::addPass()
{
    const juce::ScopedLock sl (mutex);
    // Settling first writes the handed-over values and collects retired restores against the
    // structure as it was, before it changes.
    settleLocked();

    AutomationPass pass;
    // The name comes from the count, so after a removal a new pass can repeat a name. Example:
    // Pass 1 to 3, remove the first, add one: it is named Pass 3 again.
    pass.name = "Pass " + juce::String ((int) passes.size() + 1);
    passes.push_back (std::move (pass));
    ++revision;
    const int index = (int) passes.size() - 1;
    push (PASS_ADDED, index, 0, 0.0f);
    publishLocked();
    return index;
}

void AutomationManager::restoreLanesOfPassLocked (const AutomationPass& pass)
{
    // Each lane with points queues its restore value as pending, so the parameter is set back once
    // when the lanes disappear.
    for (const auto& [id, lane] : pass.lanes)
        if (! lane.points.empty())
            storeRestoreLocked (id, lane.restoreValue(), true);
}

bool AutomationManager::removePass (int index)
{
    const juce::ScopedLock sl (mutex);
    settleLocked();

    // Locked passes refuse removal, clearing and mode changes alike.
    if (index < 0 || index >= (int) passes.size() || passes[(size_t) index].locked)
        return false;

    // Restores are taken before the erase, while the pass's lanes still exist.
    restoreLanesOfPassLocked (passes[(size_t) index]);
    passes.erase (passes.begin() + index);
    ++revision;

    // The undoable run names its pass by index: removing that pass or one
    // before it moves another pass into its place, and an undo then could
    // rewrite the wrong one. A later pass leaves the index as it was. A run
    // under way cannot tell and is never undoable.
    const int undoPass = undoPassIndex.load();

    if (undoPass < 0 || index <= undoPass)
        withdrawUndoOfferLocked();
    else
        structureEpoch.fetch_add (1);

    push (PASS_REMOVED, index, 0, 0.0f);
    publishLocked();
    return true;
}

bool AutomationManager::clearPass (int index)
{
    const juce::ScopedLock sl (mutex);
    settleLocked();

    if (index < 0 || index >= (int) passes.size() || passes[(size_t) index].locked)
        return false;

    auto& pass = passes[(size_t) index];
    const bool anyPoints = std::any_of (pass.lanes.begin(), pass.lanes.end(),
                                        [] (const auto& entry) { return ! entry.second.points.empty(); });

    // A pass holding only empty lanes keeps them and revision stays. publishLocked then sends
    // nothing unless something else made the view stale.
    if (anyPoints)
    {
        restoreLanesOfPassLocked (pass);
        pass.lanes.clear();
        ++revision;
    }

    push (PASS_CLEARED, index, 0, 0.0f);
    publishLocked();
    return true;
}

bool AutomationManager::setPassMode (int index, int mode)
{
    const juce::ScopedLock sl (mutex);
    settleLocked();

    if (index < 0 || index >= (int) passes.size() || passes[(size_t) index].locked)
        return false;

    passes[(size_t) index].mode = mode;
    ++revision;
    push (PASS_MODE, index, mode, 0.0f);
    publishLocked();
    return true;
}

void AutomationManager::setPassLocked (int index, bool shouldBeLocked)
{
    const juce::ScopedLock sl (mutex);
    settleLocked();

    if (index < 0 || index >= (int) passes.size())
        return;

    auto& pass = passes[(size_t) index];
    pass.locked = shouldBeLocked;

    // Locking forces AutoOn, so a locked pass plays instead of recording; unlocking leaves the
    // mode as it is.
    if (shouldBeLocked)
        pass.mode = (int) AutomationPassMode::AutoOn;

    ++revision;
    push (PASS_LOCKED, index, shouldBeLocked ? 1 : 0, 0.0f);
    publishLocked();
}

void AutomationManager::renamePass (int index, const juce::String& name)
{
    const juce::ScopedLock sl (mutex);

    // Neither revision nor the view changes, and no settling is needed since no lane is touched.
    if (index >= 0 && index < (int) passes.size())
    {
        passes[(size_t) index].name = name;
        hashedRevision = -1;   // a name is hashed, though the audio's view holds none
    }
}

int AutomationManager::getNumPasses() const
{
    const juce::ScopedLock sl (mutex);
    return (int) passes.size();
}

std::vector<AutomationPass> AutomationManager::copyPasses() const
{
    const juce::ScopedLock sl (mutex);
    // A full copy taken under the lock; later edits do not reach it.
    return passes;
}

//==============================================================================
bool AutomationManager::hasLiveRestoreLocked (const juce::String& id) const
{
    const auto it = restoreValues.find (id);

    if (it == restoreValues.end())
        return false;

    // Applied by the audio already, only not yet collected here.
    if (audioView != nullptr)
    {
        // Matched by serial. A restore stored again for the same id after this view was built has
        // a newer serial and still counts as live.
        const int r = audioView->findRestore (id);

        if (r >= 0 && audioView->restores[(size_t) r].serial == it->second.serial && audioView->restoreRetired[(size_t) r].load())
            return false;
    }

    return true;
}

bool AutomationManager::hasPendingRestores() const
{
    const juce::ScopedLock sl (mutex);
    // Unlike hasLiveRestoreLocked, this also counts restores the audio has retired but that are
    // not yet collected.
    return ! restoreValues.empty();
}

void AutomationManager::indexPasses (const std::vector<AutomationPass>& passes, PassIndex& index)
{
    index.clear();

    // Pass indices go in ascending order, so the last entry of each list is the newest pass
    // holding points for that id.
    for (int p = 0; p < (int) passes.size(); ++p)
        for (const auto& [laneId, lane] : passes[(size_t) p].lanes)
            if (! lane.points.empty())
                index[laneId].push_back (p);
}

namespace
{
    // An empty list that outlives every call, so lookups can return a reference for unknown ids.
    const std::vector<int> noPasses;
}

const AutomationManager::PassIndex& AutomationManager::passIndexLocked() const
{
    // Rebuilt lazily, only after revision moved. An edit to lanes that does not advance revision
    // leaves this index stale.
    if (indexedRevision != revision.load())
    {
        indexPasses (passes, passesWithPoints);
        indexedRevision = revision.load();
    }

    return passesWithPoints;
}

const std::vector<int>& AutomationManager::passesWithPointsLocked (const juce::String& id) const
{
    const auto& index = passIndexLocked();
    const auto it = index.find (id);
    return it != index.end() ? it->second : noPasses;
}

bool AutomationManager::isParameterAutomated (const juce::String& id) const
{
    const juce::ScopedLock sl (mutex);
    // Counts passes in any mode, Off included.
    return hasLiveRestoreLocked (id) || ! passesWithPointsLocked (id).empty();
}

bool AutomationManager::isParameterDrivenAt (const juce::String& id, double t) const
{
    const juce::ScopedLock sl (mutex);

    if (hasLiveRestoreLocked (id))
        return true;

    for (const int p : passesWithPointsLocked (id))
    {
        const auto& pass = passes[(size_t) p];

        if (! pass.isActive())
            continue;

        if (const auto* lane = pass.findLaneWithPoints (id))
        {
            double end = 0.0;
            float value = 0.0f;

            // The parameter is driven inside a move or after one has finished, while that end
            // value holds. Before any move starts, the pass does not drive it.
            if (lane->isInsideMove (t) || lane->lastFinishedMoveBefore (t, end, value))
                return true;
        }
    }

    return false;
}

bool AutomationManager::hasAutomation (const juce::String& id) const
{
    const juce::ScopedLock sl (mutex);
    const auto& holding = passesWithPointsLocked (id);
    // Only active passes count here, unlike isParameterAutomated.
    return std::any_of (holding.begin(), holding.end(), [this] (int p) { return passes[(size_t) p].isActive(); });
}

bool AutomationManager::hasMovesWithPrefix (const juce::String& prefix) const
{
    const juce::ScopedLock sl (mutex);

    for (const auto& pass : passes)
        for (const auto& [id, lane] : pass.lanes)
            if (! lane.points.empty() && id.startsWith (prefix))
                return true;

    return false;
}

bool AutomationManager::anyPassRecording() const
{
    const juce::ScopedLock sl (mutex);
    return std::any_of (passes.begin(), passes.end(),
                        [] (const AutomationPass& p) { return p.mode == (int) AutomationPassMode::Recording; });
}

bool AutomationManager::anyPassAutoOn() const
{
    const juce::ScopedLock sl (mutex);
    return std::any_of (passes.begin(), passes.end(),
                        [] (const AutomationPass& p) { return p.mode == (int) AutomationPassMode::AutoOn; });
}

bool AutomationManager::isTouched (const juce::String& id) const
{
    const juce::ScopedLock sl (mutex);
    return touchedIds.count (id) > 0;
}

bool AutomationManager::playbackValueAt (const juce::String& id, double t, float& out) const
{
    const juce::ScopedLock sl (mutex);

    if (touchedIds.count (id) > 0)
        return false;

    const auto& holding = passesWithPointsLocked (id);

    // Walks the passes holding points from the newest down, and the first active one decides. A
    // newer active pass therefore masks older ones entirely, even outside its moves, since valueAt
    // holds its end values.
    for (auto p = holding.rbegin(); p != holding.rend(); ++p)
        if (const auto& pass = passes[(size_t) *p]; pass.isActive())
            if (const auto* lane = pass.findLaneWithPoints (id))
                return lane->valueAt (t, out);

    return false;
}

//==============================================================================
void AutomationManager::deleteMovesWithPrefix (const juce::String& prefix, bool includeLocked)
{
    const juce::ScopedLock sl (mutex);
    settleLocked();
    bool erased = false;

    // Unlike deleteMovesAndRestore, no restore is stored. Matching lanes go, empty ones included,
    // and any restore or pending restore for the prefix is dropped too, so nothing is queued to
    // set these parameters back.
    for (auto& pass : passes)
    {
        if (pass.locked && ! includeLocked)
            continue;

        for (auto it = pass.lanes.begin(); it != pass.lanes.end();)
        {
            if (it->first.startsWith (prefix))
            {
                it = pass.lanes.erase (it);
                erased = true;
            }
            else
            {
                ++it;
            }
        }
    }

    for (auto it = restoreValues.begin(); it != restoreValues.end();)
    {
        if (it->first.startsWith (prefix))
        {
            it = restoreValues.erase (it);
            erased = true;
        }
        else
        {
            ++it;
        }
    }

    const auto before = pendingRestores.size();
    pendingRestores.erase (std::remove_if (pendingRestores.begin(), pendingRestores.end(),
                                           [&prefix] (const auto& entry) { return entry.first.startsWith (prefix); }),
                           pendingRestores.end());
    // A view holds both restore lists, so dropping from either marks it stale even when no lane
    // went.
    erased = erased || pendingRestores.size() != before;

    if (erased)
    {
        viewStale = true;
        ++revision;
        publishLocked();
    }
}

void AutomationManager::deleteMovesAndRestore (const juce::String& prefix)
{
    const juce::ScopedLock sl (mutex);
    settleLocked();
    bool erased = false;

    for (auto& pass : passes)
    {
        // Locked passes are always spared here.
        if (pass.locked)
            continue;

        for (auto it = pass.lanes.begin(); it != pass.lanes.end();)
        {
            if (it->first.startsWith (prefix))
            {
                // Empty lanes are erased without a restore, since restoreValue needs a point.
                if (! it->second.points.empty())
                    storeRestoreLocked (it->first, it->second.restoreValue(), true);

                it = pass.lanes.erase (it);
                erased = true;
            }
            else
            {
                ++it;
            }
        }
    }

    if (erased)
    {
        ++revision;
        publishLocked();
    }
}

void AutomationManager::collectInsertSlotPrefixes (juce::StringArray& all, juce::StringArray& inLockedPasses) const
{
    const juce::ScopedLock sl (mutex);

    for (const auto& pass : passes)
    {
        for (const auto& [id, lane] : pass.lanes)
        {
            if (lane.points.empty())
                continue;

            // Example: "ch3_ins2_gain" has "_ins" at 3, and the next underscore from 7 is at 8,
            // giving the prefix "ch3_ins2_".
            const int marker = id.indexOf ("_ins");

            if (marker < 0)
                continue;

            const int end = id.indexOfChar (marker + 4, '_');

            if (end < 0)
                continue;

            const auto prefix = id.substring (0, end + 1);
            // Appended to what the arrays already hold; neither array is cleared first.
            all.addIfNotAlreadyThere (prefix);

            if (pass.locked)
                inLockedPasses.addIfNotAlreadyThere (prefix);
        }
    }

    all.sort (false);   // code-point order, as the lanes are kept
    inLockedPasses.sort (false);
}

void AutomationManager::dropPendingRestoresWithPrefix (const juce::String& prefix)
{
    const juce::ScopedLock sl (mutex);

    // Pending restores are removed from the untaken view, the audio's view and the unpublished
    // list. The stored restore values stay, and nothing is published.
    auto dropFrom = [&prefix] (std::vector<PendingRestore>& list)
    {
        list.erase (std::remove_if (list.begin(), list.end(),
                                    [&prefix] (const PendingRestore& r) { return r.id.startsWith (prefix); }),
                    list.end());
    };

    // Processing is suspended: the audio's view is not in use.
    if (readyView != nullptr)
        dropFrom (readyView->pending);

    if (audioView != nullptr)
        dropFrom (audioView->pending);

    pendingRestores.erase (std::remove_if (pendingRestores.begin(), pendingRestores.end(),
                                           [&prefix] (const auto& entry) { return entry.first.startsWith (prefix); }),
                           pendingRestores.end());
}

void AutomationManager::storeRestoreLocked (const juce::String& id, float value, bool alsoPending)
{
    // Each store takes a new serial and replaces any earlier restore for id, so retired flags from
    // views built before cannot erase it.
    restoreValues[id] = RestoreValue { value, ++restoreSerial };

    // Pending restores go into the next published view to be applied once.
    if (alsoPending)
        pendingRestores.emplace_back (id, value);

    viewStale = true;
}

//==============================================================================
bool AutomationManager::isArmedFor (const juce::String& id) const noexcept
{
    const int underscore = id.indexOfChar ('_');

    // Read in place: this runs on whichever thread changed a parameter.
    auto number = [&id, underscore] (int prefixLength) { return readLeadingInteger (id, prefixLength, underscore); };

    if (id.startsWith ("ch"))
    {
        // At least one character must lie between the prefix and the underscore, so "ch_gain" is
        // never armed.
        if (underscore <= 2)
            return false;

        const int n = number (2);
        // Only channels 0 to 31 have flags; any other number is not armed.
        return n >= 0 && n < 32 && channelArmed[n].load();
    }

    if (id.startsWith ("bus"))
    {
        if (underscore <= 3)
            return false;

        const int n = number (3);
        return n >= 0 && n < 8 && busArmed[n].load();
    }

    if (id.startsWith ("master"))
        return masterArmed.load();

    if (id.startsWith ("aux"))
    {
        if (underscore <= 3)
            return false;

        const int n = number (3);
        // Aux numbers are one-based: aux1 reads the first flag, aux2 the second, and any other
        // number none.
        return (n == 1 || n == 2) && auxArmed[n - 1].load();
    }

    return false;
}

void AutomationManager::setChannelArmed (int channel, bool armed)
{
    if (channel < 0 || channel >= 32)
        return;

    // exchange returns the old value, so an event is pushed only on a real change.
    if (channelArmed[channel].exchange (armed) != armed)
        push (ARM_CHANGED, channel, armed ? 1 : 0, 0.0f);
}

void AutomationManager::disarmAll()
{
    for (auto& f : channelArmed) f.store (false);
    for (auto& f : busArmed) f.store (false);
    for (auto& f : auxArmed) f.store (false);
    masterArmed.store (false);
    push (ARM_CHANGED, -1, 0, 0.0f);
}

void AutomationManager::armAll (int channelCount)
{
    // Channels below channelCount are armed and the rest disarmed. Example: 40 arms all 32
    // channels, and 0 or less arms none.
    for (int i = 0; i < 32; ++i)
        channelArmed[i].store (i < channelCount);

    for (auto& f : busArmed) f.store (true);
    for (auto& f : auxArmed) f.store (true);
    masterArmed.store (true);
    push (ARM_CHANGED, -1, 1, 0.0f);
}

//==============================================================================
void AutomationManager::settle()
{
    const juce::ScopedLock sl (mutex);
    settleLocked();
    publishLocked();
}

void AutomationManager::settleLocked()
{
    // Runs before the structural edits above, so handed-over values are written and retired
    // restores dropped before indices and lanes shift.
    writeHandedOverLocked();
    collectRetiredRestoresLocked();
}

void AutomationManager::collectRetiredRestoresLocked()
{
    // Nothing to scan unless a retirement was flagged since the last collection.
    if (! restoresRetired.exchange (false))
        return;

    // Only the audio's current view and the one it gave back carry retired
    // flags; a view still waiting to be taken has never been read.
    for (const auto* seen : { audioView, spentView.get() })
    {
        if (seen == nullptr)
            continue;

        for (size_t i = 0; i < seen->restores.size(); ++i)
        {
            if (! seen->restoreRetired[i].load())
                continue;

            const auto it = restoreValues.find (seen->restores[i].id);

            // Only the serial the view carried is erased, so a restore stored again since then
            // stays. The view is marked stale so the next publish leaves the erased one out.
            if (it != restoreValues.end() && it->second.serial == seen->restores[i].serial)
            {
                restoreValues.erase (it);
                viewStale = true;
            }
        }
    }
}

void AutomationManager::publishLocked()
{
    // The view the audio gave back is freed on every call, before the early return, even when
    // nothing changed.
    spentView.reset();

    if (! viewStale && publishedRevision == revision.load())
        return;

    publishViewLocked (buildViewLocked());
}

void AutomationManager::publishViewLocked (std::unique_ptr<PlaybackSnapshot> view)
{
    spentView.reset();
    // Revision, touched ids and restores are filled here rather than in buildPassView, which
    // prepareView also uses.
    view->revision = revision.load();
    view->touched.assign (touchedIds.begin(), touchedIds.end());

    for (const auto& [id, restore] : restoreValues)
    {
        const auto* entry = view->find (id);
        // Each restore carries its parameter and the index of its entry in the view, or -1 when no
        // lane holds points for id.
        view->restores.push_back ({ id, restore.value, restore.serial,
                                    parameters != nullptr ? parameters->getParameter (id) : nullptr,
                                    entry != nullptr ? (int) (entry - view->entries.data()) : -1 });
    }

    // One flag per restore, all clear when published.
    view->restoreRetired = std::make_unique<std::atomic<bool>[]> (view->restores.size());

    for (size_t i = 0; i < view->restores.size(); ++i)
        view->restoreRetired[i].store (false);

    for (const auto& [id, value] : pendingRestores)
        view->pending.push_back ({ id, value, parameters != nullptr ? parameters->getParameter (id) : nullptr });

    // Pending restores move into the view and leave the list, so each is applied once.
    pendingRestores.clear();

    // A view that was never taken still carries restores to apply once.
    if (readyView != nullptr)
        view->pending.insert (view->pending.begin(), readyView->pending.begin(), readyView->pending.end());

    // Replacing readyView frees a view the audio never took. Its pending restores were copied
    // above, ahead of the newer ones.
    readyView = std::move (view);
    publishedRevision = readyView->revision;
    viewStale = false;
    // Set last, once the view is complete.
    viewReady.store (true);
}

bool AutomationManager::PlaybackSnapshot::Timeline::build (const std::vector<const AutomationLane*>& lanesNewestFirst)
{
    times.clear();
    at.clear();
    after.clear();

    // Every move of every lane as the closed stretch it is inside, ending in
    // its last point; a lane without move starts is one move over its points.
    struct Move
    {
        double start = 0.0, end = 0.0;
        float endValue = 0.0f;
        int rank = 0;   // the lane's place, newest first
    };

    std::vector<Move> moves;

    for (int rank = 0; rank < (int) lanesNewestFirst.size(); ++rank)
    {
        const auto& lane = *lanesNewestFirst[(size_t) rank];

        if (lane.points.empty())
            continue;

        // Returns false, so the entry gets no timeline, when any point time or move start is not
        // finite.
        for (const auto& point : lane.points)
            if (! std::isfinite (point.time))
                return false;

        for (const double start : lane.moveStarts)
            if (! std::isfinite (start))
                return false;

        if (lane.moveStarts.empty())
        {
            moves.push_back ({ lane.points.front().time, lane.points.back().time, lane.points.back().value, rank });
            continue;
        }

        for (size_t i = 0; i < lane.moveStarts.size(); ++i)
        {
            size_t last = 0;

            // Moves without points are left out.
            if (lane.lastPointOfMove (i, last))
                moves.push_back ({ lane.moveStarts[i], lane.points[last].time, lane.points[last].value, rank });
        }
    }

    for (const auto& move : moves)
    {
        times.push_back (move.start);
        times.push_back (move.end);
    }

    std::sort (times.begin(), times.end());
    // Every distinct start and end time, sorted; the sweep visits only these.
    times.erase (std::unique (times.begin(), times.end()), times.end());

    auto byStart = moves;
    auto byEnd = moves;
    std::sort (byStart.begin(), byStart.end(), [] (const Move& a, const Move& b) { return a.start < b.start; });
    std::sort (byEnd.begin(), byEnd.end(), [] (const Move& a, const Move& b) { return a.end < b.end; });

    // Swept in time: the newest lane inside a move wins; otherwise the latest
    // finished move holds its end value, the newer lane's on a tie.
    std::multimap<int, const Move*> inside;
    size_t nextStart = 0, nextEnd = 0;
    bool finished = false;
    float finishedValue = 0.0f;

    auto pieceNow = [&]() -> Piece
    {
        // inside is ordered by rank, so its first entry is the newest lane inside a move.
        if (! inside.empty())
            return { Kind::lane, lanesNewestFirst[(size_t) inside.begin()->first], 0.0f };

        if (finished)
            return { Kind::held, nullptr, finishedValue };

        return {};
    };

    at.reserve (times.size());
    after.reserve (times.size());

    for (const double t : times)
    {
        // Example: lane 0 moves over [2, 4] and ends at 0.8; lane 1 moves over [1, 5] and ends at
        // 0.3. At 1 both pieces are lane 1, and at 2 both are lane 0. At 4, at is lane 0 and after
        // returns to lane 1. At 5, at is lane 1 and after holds 0.3.
        for (; nextStart < byStart.size() && byStart[nextStart].start == t; ++nextStart)
            inside.emplace (byStart[nextStart].rank, &byStart[nextStart]);

        const size_t firstEnding = nextEnd;
        int newestEnding = -1;

        for (; nextEnd < byEnd.size() && byEnd[nextEnd].end == t; ++nextEnd)
        {
            // Among moves ending together, the newest lane's end value wins; a later end time
            // always overrides an earlier one.
            if (newestEnding < 0 || byEnd[nextEnd].rank < newestEnding)
            {
                newestEnding = byEnd[nextEnd].rank;
                finishedValue = byEnd[nextEnd].endValue;
            }
        }

        finished = finished || newestEnding >= 0;
        // at is taken before the ending moves leave, so a move's last time still belongs to it;
        // after describes the time just past.
        at.push_back (pieceNow());

        for (size_t i = firstEnding; i < nextEnd; ++i)
        {
            const auto range = inside.equal_range (byEnd[i].rank);

            for (auto it = range.first; it != range.second; ++it)
            {
                // Removes one move per ending, matched by its start and end within the same lane.
                if (it->second->start == byEnd[i].start && it->second->end == byEnd[i].end)
                {
                    inside.erase (it);
                    break;
                }
            }
        }

        after.push_back (pieceNow());
    }

    return true;
}

std::unique_ptr<AutomationManager::PlaybackSnapshot> AutomationManager::buildViewLocked()
{
    // An untaken ready view is the newest one built, else the audio's is used; unchanged lanes are
    // shared from it.
    return buildPassView (passes, passIndexLocked(), readyView != nullptr ? readyView.get() : audioView, parameters);
}

void AutomationManager::prepareView (Document& document) const
{
    indexPasses (document.passes, document.passesWithPoints);
    // Built with no previous view, so every lane is copied.
    document.view.reset (buildPassView (document.passes, document.passesWithPoints, nullptr, parameters).release());
    document.passesHash = hashPasses (document.passes);
}

void AutomationManager::ViewDeleter::operator() (PlaybackSnapshot* view) const noexcept
{
    delete view;
}

std::unique_ptr<AutomationManager::PlaybackSnapshot> AutomationManager::buildPassView (const std::vector<AutomationPass>& passes,
                                                                                      const PassIndex& withPoints,
                                                                                      const PlaybackSnapshot* previous,
                                                                                      juce::AudioProcessorValueTreeState* parameters)
{
    auto view = std::make_unique<PlaybackSnapshot>();

    auto findPrevious = [previous] (int passIndex, const juce::String& id, uint64_t stamp) -> std::shared_ptr<const AutomationLane>
    {
        if (previous == nullptr)
            return {};

        // previous->lanes are in pass order and, within a pass, in the map's id order, as this
        // function pushes them, so a binary search on (pass index, id) finds the lane.
        const auto it = std::lower_bound (previous->lanes.begin(), previous->lanes.end(), std::make_pair (passIndex, &id),
                                          [] (const PlaybackSnapshot::SharedLane& l, const std::pair<int, const juce::String*>& key)
                                          {
                                              return l.passIndex != key.first ? l.passIndex < key.first : l.id < *key.second;
                                          });

        // Reused only when pass index, id and stamp all match; otherwise the lane is copied into a
        // new shared copy.
        if (it != previous->lanes.end() && it->passIndex == passIndex && it->id == id && it->stamp == stamp)
            return it->lane;

        return {};
    };

    std::map<juce::String, PlaybackSnapshot::Entry> entries;

    for (int p = 0; p < (int) passes.size(); ++p)
    {
        const auto& pass = passes[(size_t) p];
        view->passes.push_back ({ pass.mode, pass.locked });
        view->anyActive = view->anyActive || pass.isActive();

        if (pass.mode == (int) AutomationPassMode::Recording)
        {
            view->anyRecording = true;

            if (! pass.locked && view->recordTarget < 0)
                view->recordTarget = p;
        }

        for (const auto& [id, lane] : pass.lanes)
        {
            if (lane.points.empty())
                continue;

            view->anyPoints = true;
            auto shared = findPrevious (p, id, lane.getEditStamp());

            if (shared == nullptr)
                shared = std::make_shared<const AutomationLane> (lane);

            view->lanes.push_back ({ p, id, lane.getEditStamp(), shared });

            // Every id with points in any pass, active or not, gets an entry.
            entries[id];
        }
    }

    // Where each id started: the earliest lane over every pass, the older pass on a tie.
    for (auto& [id, entry] : entries)
    {
        entry.id = id;
        entry.solo = id.contains ("_solo");
        entry.hasInitial = false;
        double earliest = 0.0;

        const auto holding = withPoints.find (id);

        for (const int p : holding != withPoints.end() ? holding->second : noPasses)
        {
            if (const auto* lane = passes[(size_t) p].findLaneWithPoints (id))
            {
                // Example: passes 0 and 2 whose lanes start at 3.0 and 1.5 give pass 2's restore
                // value as the initial one. With equal starts pass 0 keeps it, since only a
                // strictly earlier start replaces.
                if (! entry.hasInitial || lane->points.front().time < earliest)
                {
                    entry.hasInitial = true;
                    earliest = lane->points.front().time;
                    entry.initial = lane->restoreValue();
                }
            }
        }

        if (parameters != nullptr)
            entry.parameter = parameters->getParameter (id);

        entry.parameterIndex = entry.parameter != nullptr ? entry.parameter->getParameterIndex() : -1;
    }

    // Active lanes newest pass first, from the shared copies.
    for (auto it = view->lanes.rbegin(); it != view->lanes.rend(); ++it)
        if (passes[(size_t) it->passIndex].isActive())
            entries[it->id].activeLanes.push_back (it->lane.get());

    view->entries.reserve (entries.size());

    for (auto& [id, entry] : entries)
    {
        if (! entry.activeLanes.empty())
        {
            // A timeline that fails to build leaves hasTimeline false, while the id still counts
            // as automated.
            entry.hasTimeline = entry.timeline.build (entry.activeLanes);
            view->automatedIds.push_back (id);
            view->automatedEntries.push_back ((int) view->entries.size());
        }

        // Ids without active lanes stay in entries, in id order, but join neither automated list.
        view->entries.push_back (std::move (entry));
    }

    // Evaluation order: ids first met in the newest active pass, in id order.
    std::vector<bool> placed (view->entries.size(), false);

    for (int p = (int) passes.size() - 1; p >= 0; --p)
    {
        const auto& pass = passes[(size_t) p];

        if (! pass.isActive())
            continue;

        for (const auto& [id, lane] : pass.lanes)
        {
            // Solo ids get entries but no place in the evaluation order.
            if (lane.points.empty() || id.contains ("_solo"))
                continue;

            // Every id with points here was given an entry above, so the lookup finds one.
            const auto* entry = view->find (id);
            const auto index = (size_t) (entry - view->entries.data());

            if (! placed[index])
            {
                placed[index] = true;
                view->evaluationOrder.push_back ((int) index);
            }
        }
    }

    reserveWritten (view->evaluation, view->entries.size());   // the audio thread fills it

    // Each cursor list gets one default cursor per entry.
    for (auto& cursors : view->cursors)
        cursors.assign (view->entries.size(), {});
    return view;
}
