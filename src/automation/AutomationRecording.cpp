#include "AutomationManager.h"

#include "AutomationHandOver.h"

#include "engine/DiagnosticsEvents.h"

#include <cmath>

/*  Turning gestures into lane points. Writes go to the first unlocked pass
    in Recording mode, at the time of the last audio block, while the
    transport plays inside the punch range and the control's strip is armed.
    Continuous controls are written while held: the first write seeds the
    move at the touch, later writes replace what the pass held under the
    hand, and the release holds the last value and rejoins the old curve
    20 ms later. A held control that stood still and then moves again keeps
    the value it stood at up to 10 ms before the new move. Switch-like
    controls are written at the gesture.
*/

namespace
{
    constexpr double seedLeadSeconds = 0.01;
    constexpr double rejoinSeconds = 0.02;

    /** A held control that sent no new value for longer than this stood
        still: a moving one sends a value every block or so. */
    constexpr double standingSeconds = 0.25;

    /** Opens a move 10 ms before `touchTime` at the value the control had
        then, which also becomes the lane's pre-pass value when it has none.
        Returns the move's start. */
    double seedMove (AutomationLane& lane, double touchTime, float value)
    {
        const double t0 = juce::jmax (0.0, touchTime - seedLeadSeconds);
        lane.addPoint (t0, value);
        lane.addMoveStart (t0);

        if (! lane.hasPrePassValue)
        {
            lane.prePassValue = value;
            lane.hasPrePassValue = true;
        }

        return t0;
    }

    bool isMessageThread() noexcept
    {
        // Without a message manager there is only the one thread that made the engine.
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        return mm == nullptr || mm->isThisTheMessageThread();
    }
}

bool AutomationManager::passesWriteGate (const juce::String& id) const noexcept
{
    if (! playing.load())
        return false;

    if (punchEnabled.load())
    {
        const double t = currentTime.load();

        if (t < punchStart.load() || t > punchEnd.load())
            return false;
    }

    return isArmedFor (id);
}

AutomationPass* AutomationManager::recordTargetLocked()
{
    for (auto& pass : passes)
        if (pass.mode == (int) AutomationPassMode::Recording && ! pass.locked)
            return &pass;

    return nullptr;
}

void AutomationManager::bookkeepRunLocked (const juce::String& id, const AutomationLane& lane, bool isFirstWriteEvent, float value)
{
    const int run = runCounter.load();

    if (runSeen.load() != run)
    {
        runSeen.store (run);
        writtenIds.clear();
        laneUndoCopies.clear();
        undoValid.store (false);
    }

    if (writtenIds.insert (id).second)
    {
        if (! lane.points.empty())
            laneUndoCopies[id] = lane;

        if (isFirstWriteEvent)
            push (AUTO_WRITE_FIRST, parseStripCode (id), (int) parameterCategory (id), value);
    }
}

void AutomationManager::setRecordRange (bool enabled, double start, double end) noexcept
{
    punchStart.store (start);
    punchEnd.store (end);
    punchEnabled.store (enabled);
}

void AutomationManager::setSwitchOldValue (const juce::String& id, float oldValue)
{
    const juce::ScopedLock sl (mutex);
    switchOldValues[id] = oldValue;
}

//==============================================================================
void AutomationManager::beginTouch (const juce::String& id)
{
    if (applying.load())
        return;

    const juce::ScopedLock sl (mutex);
    settleLocked();
    touchedIds.insert (id);
    viewStale = true;

    auto* target = recordTargetLocked();
    auto* parameter = parameters != nullptr ? parameters->getParameter (id) : nullptr;

    if (parameter != nullptr && playing.load() && isArmedFor (id) && target != nullptr)
    {
        const float v = parameter->convertFrom0to1 (parameter->getValue());
        const double now = currentTime.load();

        if (! parameter->isDiscrete())
        {
            touchStarts[id] = AutomationPoint { now, v };
        }
        else if (! id.contains ("_solo"))
        {
            auto& lane = target->getOrCreateLane (id);
            bookkeepRunLocked (id, lane, false, v);

            if (lane.points.empty())
            {
                bool hasOld = false;
                float old = 0.0f;

                if (const auto stored = switchOldValues.find (id); stored != switchOldValues.end())
                {
                    hasOld = true;
                    old = stored->second;
                }
                else if (id.contains ("_mute") || id.contains ("_aux1_on") || id.contains ("_aux2_on") || id.contains ("_bypass"))
                {
                    hasOld = true;
                    old = v > 0.5f ? 0.0f : 1.0f;
                }

                if (hasOld)
                    seedMove (lane, now, old);
            }

            switchOldValues.erase (id);
            lane.addPoint (now, v);
            ++revision;
        }
    }

    publishLocked();
}

void AutomationManager::beginInsertTouch (const juce::String& id, float normalisedValue)
{
    const juce::ScopedLock sl (mutex);
    settleLocked();
    touchedIds.insert (id);
    viewStale = true;

    if (playing.load() && isArmedFor (id) && recordTargetLocked() != nullptr)
        touchStarts[id] = AutomationPoint { currentTime.load(), normalisedValue };

    publishLocked();
}

void AutomationManager::recordValue (const juce::String& id, float value)
{
    if (! std::isfinite (value) || ! passesWriteGate (id))
        return;

    if (! isMessageThread())
    {
        // Never wait here: this may be the audio thread, inside a plug-in's
        // processing. The message thread writes it at the time it was made.
        if (! handOver->add (id, value, currentTime.load()))
            droppedRecordedValues.fetch_add (1, std::memory_order_relaxed);

        return;
    }

    const juce::ScopedLock sl (mutex);
    settleLocked();
    recordValueLocked (id, value, currentTime.load());
    publishLocked();
}

void AutomationManager::writeHandedOverLocked()
{
    handOver->takeAll ([this] (const juce::String& id, float value, double time)
    {
        recordValueLocked (id, value, time);
    });
}

void AutomationManager::recordValueLocked (const juce::String& id, float value, double t)
{
    if (touchedIds.count (id) == 0)
        return;

    auto* target = recordTargetLocked();

    if (target == nullptr)
        return;

    auto& lane = target->getOrCreateLane (id);
    bookkeepRunLocked (id, lane, true, value);
    const bool continuous = isContinuousParameter (id);

    double standingFrom = 0.0;   // since when the control has held its last written value

    if (const auto start = touchStarts.find (id); start != touchStarts.end())
    {
        standingFrom = start->second.time;
        const double t0 = seedMove (lane, start->second.time, start->second.value);
        touchStarts.erase (start);

        if (continuous)
            lastWriteTimes[id] = t0;
    }

    if (continuous)
    {
        const auto last = lastWriteTimes.find (id);

        if (last == lastWriteTimes.end())
        {
            lastWriteTimes[id] = t;
            lane.addMoveStart (t);
        }
        else
        {
            const double d = last->second;

            if (t > d)
            {
                double from = d, to = t;

                if (punchEnabled.load())
                {
                    from = juce::jmax (d, punchStart.load());
                    to = juce::jmin (t, punchEnd.load());
                }

                if (from < to)
                    lane.erasePointsBetween (from, to);

                // The control stood still since its last value (or since the
                // touch): it holds that value until just before this move
                // rather than ramping all the way from there.
                const double standingSince = juce::jmax (d, standingFrom);
                const double holdUntil = t - seedLeadSeconds;
                float standingValue = 0.0f;

                if (t - standingSince > standingSeconds && holdUntil >= from && holdUntil > d + AutomationLane::mergeSeconds
                    && lane.valueAt (d, standingValue))
                    lane.addPoint (holdUntil, standingValue);
            }
            else if (t < d)
            {
                lane.addMoveStart (t);   // the transport jumped back: a new move, nothing erased
            }

            last->second = t;
        }
    }

    lane.addPoint (t, value);
    ++revision;
}

void AutomationManager::endTouch (const juce::String& id)
{
    const juce::ScopedLock sl (mutex);
    settleLocked();
    touchedIds.erase (id);
    viewStale = true;
    touchStarts.erase (id);

    const auto last = lastWriteTimes.find (id);

    if (isContinuousParameter (id) && last != lastWriteTimes.end())
    {
        const double w = last->second;
        double releaseTime = playing.load() ? currentTime.load() : stopTime.load();
        auto* target = recordTargetLocked();
        auto* lane = target != nullptr && target->lanes.count (id) > 0 ? &target->lanes.at (id) : nullptr;

        const bool lastWriteSurvived = lane != nullptr
            && std::any_of (lane->points.begin(), lane->points.end(),
                            [w] (const AutomationPoint& p) { return std::abs (p.time - w) < AutomationLane::mergeSeconds; });

        if (lastWriteSurvived)
        {
            double holdFrom = w, limit = 1e30;

            if (punchEnabled.load())
            {
                holdFrom = juce::jmax (w, punchStart.load());
                releaseTime = juce::jmin (releaseTime, punchEnd.load());
                limit = punchEnd.load();
            }

            bool wrote = false;
            float held = 0.0f;
            lane->valueAt (w, held);

            if (holdFrom < releaseTime)
            {
                lane->erasePointsBetween (holdFrom, releaseTime);
                lane->addPoint (releaseTime, held);
                wrote = true;
            }

            // Rejoin the curve the pass already held, 20 ms after the release.
            const double m = juce::jmax (releaseTime, holdFrom);
            const double rejoin = m + rejoinSeconds;

            if (limit >= rejoin)
            {
                const auto next = std::find_if (lane->points.begin(), lane->points.end(),
                                                [m] (const AutomationPoint& p) { return p.time >= m + AutomationLane::mergeSeconds; });
                const auto laterStart = std::upper_bound (lane->moveStarts.begin(), lane->moveStarts.end(), m);

                if (next != lane->points.end() && next->time > rejoin
                    && (laterStart == lane->moveStarts.end() || next->time < *laterStart))
                {
                    lane->addPoint (rejoin, next->value);
                    wrote = true;
                }
            }

            if (wrote)
                ++revision;
        }
    }

    lastWriteTimes.erase (id);
    publishLocked();
}

bool AutomationManager::recordSwitchChange (const juce::String& id, float oldValue, float newValue)
{
    if (! passesWriteGate (id))
        return false;

    const juce::ScopedLock sl (mutex);
    settleLocked();
    auto* target = recordTargetLocked();

    if (target == nullptr)
        return false;

    auto& lane = target->getOrCreateLane (id);
    const double now = currentTime.load();

    if (lane.points.empty())
        seedMove (lane, now, oldValue);

    lane.addPoint (now, newValue);
    ++revision;
    publishLocked();
    return true;
}
