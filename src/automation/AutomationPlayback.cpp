#include "AutomationManager.h"

#include "AutomationPlaybackSnapshot.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

/*  The audio thread's side of the store: reading the play head, taking the
    newest view of the store, and answering for every automated parameter
    which value automation gives it now. Nothing here waits, allocates or
    copies the store.
*/

void AutomationManager::syncForBlock (juce::AudioPlayHead* playHead) noexcept
{
    bool nowPlaying = false, timeValid = false;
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

    const bool p = nowPlaying && timeValid;

    if (playing.load() && ! p)
        stopTime.store (time);

    playing.store (p);

    if (viewReady.load())
    {
        const juce::ScopedTryLock tryLock (mutex);

        // The view given back last time must be freed first, by the message
        // thread: the audio thread never frees one itself.
        if (tryLock.isLocked() && readyView != nullptr && spentView == nullptr)
        {
            auto* fresh = readyView.release();
            auto* old = audioView;

            // Restores the old view saw applied stay applied in the new one.
            if (old != nullptr && old->retiredCount > 0)
            {
                for (size_t i = 0; i < old->restores.size(); ++i)
                {
                    if (! old->restoreRetired[i].load())
                        continue;

                    const int j = fresh->findRestore (old->restores[i].id);

                    if (j >= 0 && fresh->restores[(size_t) j].serial == old->restores[i].serial)
                    {
                        fresh->restoreRetired[(size_t) j].store (true);
                        ++fresh->retiredCount;
                    }
                }
            }

            audioView = fresh;
            spentView.reset (old);   // freed by the message thread at its next edit
            audioRevision = fresh->revision;
            viewReady.store (false);
        }
        else if (! tryLock.isLocked())
        {
            viewTryLockMisses.fetch_add (1, std::memory_order_relaxed);
        }
    }

    updateRecordRun();
}

void AutomationManager::PlaybackSnapshot::buildSegments (Entry& entry)
{
    entry.segments.clear();

    if (! entry.usesSegments())
        return;

    // Every move of every active lane: from its start to its last point,
    // both ends inside; finished from its last point on.
    struct Move { double start, end; float endValue; int lane; };
    std::vector<Move> moves;

    for (int l = 0; l < (int) entry.activeLanes.size(); ++l)
    {
        const auto& lane = *entry.activeLanes[(size_t) l];

        if (lane.points.empty())
            continue;

        if (lane.moveStarts.empty())
        {
            moves.push_back ({ lane.points.front().time, lane.points.back().time, lane.points.back().value, l });
            continue;
        }

        for (size_t i = 0; i < lane.moveStarts.size(); ++i)
        {
            size_t last = 0;

            if (lane.lastPointOfMove (i, last))
                moves.push_back ({ lane.moveStarts[i], lane.points[last].time, lane.points[last].value, l });
        }
    }

    // The rule's answer changes only where a move starts, where it ends
    // (finished from there on) and just after its end (no longer inside).
    const auto justAfter = [] (double t) { return std::nextafter (t, std::numeric_limits<double>::infinity()); };
    std::vector<double> times;
    times.reserve (moves.size() * 3);

    for (const auto& move : moves)
    {
        times.push_back (move.start);
        times.push_back (move.end);
        times.push_back (justAfter (move.end));
    }

    std::sort (times.begin(), times.end());
    times.erase (std::unique (times.begin(), times.end()), times.end());

    auto byStart = moves, byEnd = moves;
    std::sort (byStart.begin(), byStart.end(), [] (const Move& a, const Move& b) { return a.start < b.start; });
    std::sort (byEnd.begin(), byEnd.end(), [] (const Move& a, const Move& b) { return a.end < b.end; });

    // Lanes inside a move, by their place (newest first); a lane's moves
    // never overlap, so a lane is in the set at most once.
    std::set<std::pair<int, const AutomationLane*>> inside;
    size_t nextStart = 0, nextEnd = 0, nextLeave = 0;
    bool finished = false;
    double bestEnd = 0.0;
    int bestLane = 0;
    float bestValue = 0.0f;

    for (const double t : times)
    {
        // Leaving before entering: a lane's next move may start just after
        // its last one ended (each move entered at its own, earlier start).
        for (; nextLeave < byEnd.size() && justAfter (byEnd[nextLeave].end) <= t; ++nextLeave)
            inside.erase ({ byEnd[nextLeave].lane, entry.activeLanes[(size_t) byEnd[nextLeave].lane] });

        for (; nextStart < byStart.size() && byStart[nextStart].start <= t; ++nextStart)
            inside.insert ({ byStart[nextStart].lane, entry.activeLanes[(size_t) byStart[nextStart].lane] });

        // The latest finished end wins; on a tie the newer lane.
        for (; nextEnd < byEnd.size() && byEnd[nextEnd].end <= t; ++nextEnd)
        {
            const auto& move = byEnd[nextEnd];

            if (! finished || move.end > bestEnd || (move.end == bestEnd && move.lane < bestLane))
            {
                finished = true;
                bestEnd = move.end;
                bestLane = move.lane;
                bestValue = move.endValue;
            }
        }

        Segment segment;
        segment.start = t;
        segment.insideLane = inside.empty() ? nullptr : inside.begin()->second;
        segment.hasValue = segment.insideLane == nullptr && finished;
        segment.value = segment.hasValue ? bestValue : 0.0f;

        const auto same = [&] (const Segment& before)
        {
            return before.insideLane == segment.insideLane && before.hasValue == segment.hasValue && before.value == segment.value;
        };

        if (entry.segments.empty() || ! same (entry.segments.back()))
            entry.segments.push_back (segment);
    }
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

bool AutomationManager::isInsideMoveNow (const juce::String& id) const noexcept
{
    if (! audioTimeValid.load())
        return false;

    const auto* entry = view()->find (id);

    if (entry == nullptr)
        return false;

    return entry->laneInsideMove (audioTime.load()) != nullptr;
}

const std::vector<AutomationManager::EvaluatedValue>& AutomationManager::evaluateAll() noexcept
{
    auto& current = *audioView;
    current.evaluation.clear();
    ++evaluationBlock;

    if (! audioTimeValid.load())
        return current.evaluation;

    const double t = audioTime.load();

    for (const int index : current.evaluationOrder)
    {
        auto& entry = current.entries[(size_t) index];

        if (current.isTouched (entry.id))
            continue;

        float value = 0.0f;

        if (PlaybackSnapshot::evaluate (entry, t, value))
        {
            entry.evaluatedBlock = evaluationBlock;
            current.evaluation.push_back ({ entry.id, value, entry.parameter });   // capacity reserved by the builder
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
    const auto* entry = view()->find (id);

    if (entry == nullptr || entry->solo)
        return false;

    return PlaybackSnapshot::evaluate (*entry, t, out);
}

bool AutomationManager::movingValueNow (const juce::String& id, float& out) const noexcept
{
    if (! isPlayingForBlock())
        return false;

    const auto* entry = view()->find (id);

    if (entry == nullptr || entry->solo || view()->isTouched (id))
        return false;

    const double t = audioTime.load();
    const auto* lane = entry->laneInsideMove (t);
    return lane != nullptr && lane->valueAt (t, out);
}

void AutomationManager::collectAutomatedIds (std::vector<juce::String>& out) const
{
    const auto& current = *view();
    out.clear();

    for (size_t i = 0; i < current.restores.size(); ++i)
        if (! current.restoreRetired[i].load())
            out.push_back (current.restores[i].id);

    for (const auto& shared : current.lanes)
        if (current.passes[(size_t) shared.passIndex].mode == (int) AutomationPassMode::AutoOn
            || current.passes[(size_t) shared.passIndex].mode == (int) AutomationPassMode::Recording)
            out.push_back (shared.id);
}

bool AutomationManager::initialValue (const juce::String& id, float& out) const noexcept
{
    const auto& current = *view();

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

    if (r < 0 || current.restoreRetired[(size_t) r].exchange (true))
        return;

    // Every retired value is forgotten on the message side at its next
    // settle, however many there are.
    ++current.retiredCount;
    restoresRetired.store (true);
}

namespace
{
    // Built at load time, so the block never runs a static's first-use guard.
    const std::vector<AutomationManager::PendingRestore> noPendingRestores;
}

const std::vector<AutomationManager::PendingRestore>& AutomationManager::pendingRestoresForBlock() const noexcept
{
    return view()->pendingTaken ? noPendingRestores : view()->pending;
}

void AutomationManager::markPendingRestoresTaken() noexcept
{
    audioView->pendingTaken = true;
}
