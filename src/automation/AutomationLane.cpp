/*
 * Edits and queries one parameter's recorded moves. Points and move starts stay sorted by time,
 * and every edit ends in markEdited so the lane takes a fresh stamp. The move queries work out a
 * move's extent from the gap between consecutive starts. AutomationPass maps identifiers to lanes
 * and sets step mode when it creates a lane.
 */
#include "AutomationLane.h"

#include "ParameterClassification.h"

#include <algorithm>
#include <atomic>

namespace
{
    auto pointBefore (double t) noexcept
    {
        // A NaN t makes this false for every point, so searches with it land at index 0.
        return [t] (const AutomationPoint& p) { return p.time < t; };
    }

    size_t firstPointNotBefore (const std::vector<AutomationPoint>& points, double t)
    {
        return partitionPointFrom (points, noSearchHint, pointBefore (t));
    }
}

uint64_t AutomationLane::nextEditStamp() noexcept
{
    // Atomic and shared by every lane, so lanes stamped on different threads get distinct stamps.
    static std::atomic<uint64_t> counter { 0 };
    return ++counter;
}

void AutomationLane::markEdited() noexcept
{
    editStamp = nextEditStamp();
}

void AutomationLane::addPoint (double t, float v)
{
    const size_t i = firstPointNotBefore (points, t);

    // Only the point at or after t is checked. Example: with points at 1.0 and 2.0, addPoint
    // (1.99995, v) finds i = 1 and a gap of 5e-5, so the point at 2.0 takes v.
    if (i < points.size() && std::abs (points[i].time - t) < mergeSeconds)
        points[i].value = v;
    else
        points.insert (points.begin() + (std::ptrdiff_t) i, AutomationPoint { t, v });

    markEdited();
}

void AutomationLane::addMoveStart (double t)
{
    const auto it = std::lower_bound (moveStarts.begin(), moveStarts.end(), t);
    const bool nearNext = it != moveStarts.end() && std::abs (*it - t) < mergeSeconds;
    const bool nearPrevious = it != moveStarts.begin() && std::abs (*(it - 1) - t) < mergeSeconds;

    if (! nearNext && ! nearPrevious)
        moveStarts.insert (it, t);

    // Example: points from 0.5 and a first start of 1.0 gain a start at 0.5, so no point lies
    // before every move.
    if (! points.empty() && ! moveStarts.empty() && moveStarts.front() > points.front().time)
        moveStarts.insert (moveStarts.begin(), points.front().time);

    markEdited();
}

void AutomationLane::erasePointsBetween (double a, double b)
{
    points.erase (std::remove_if (points.begin(), points.end(),
                                  [a, b] (const AutomationPoint& p) { return p.time > a && p.time < b; }),
                  points.end());
    moveStarts.erase (std::remove_if (moveStarts.begin(), moveStarts.end(),
                                      [a, b] (double s) { return s > a && s < b; }),
                      moveStarts.end());
    markEdited();
}

bool AutomationLane::valueAt (double t, float& out) const
{
    // The hint is an in-out reference, so a local copy is passed.
    size_t noHint = noSearchHint;
    return valueAt (t, out, noHint);
}

bool AutomationLane::valueAt (double t, float& out, size_t& pointHint) const noexcept
{
    if (points.empty())
        return false;

    // The point found first: held before the first point (t at or before it,
    // or not a number) and after the last. A block whose hint holds reads
    // only the two points around t.
    const size_t nextIndex = partitionPointFrom (points, pointHint, pointBefore (t));
    pointHint = nextIndex;

    if (nextIndex == 0)
    {
        out = points.front().value;
        return true;
    }

    if (nextIndex == points.size())
    {
        out = points.back().value;
        return true;
    }

    const auto& next = points[nextIndex];
    const auto& previous = points[nextIndex - 1];

    // Example: previous (1.0, 0.2), next (3.0, 0.6) and t = 2.0 give 0.2 + 0.5 * 0.4 = 0.4. When t
    // equals next's time, stepped mode still gives previous's value and linear mode gives next's.
    if (stepMode)
        out = previous.value;
    else if (next.time - previous.time < mergeSeconds)
        out = next.value;
    else
        out = previous.value + (float) ((t - previous.time) / (next.time - previous.time)) * (next.value - previous.value);

    return true;
}

bool AutomationLane::lastPointOfMove (size_t i, size_t& pointIndex) const
{
    if (i >= moveStarts.size() || points.empty())
        return false;

    // Example: starts [1, 3] and points 0.5, 1.2, 2.0, 3.5. Move 0 ends at index 2. Move 1 reaches
    // past every point and ends at index 3.
    const double next = i + 1 < moveStarts.size() ? moveStarts[i + 1] : 1e30;
    const size_t end = firstPointNotBefore (points, next);   // first point at or after the next start

    if (end == 0)
        return false;

    if (points[end - 1].time < moveStarts[i])
        return false;

    pointIndex = end - 1;
    return true;
}

bool AutomationLane::isInsideMove (double t) const
{
    if (points.empty())
        return false;

    if (moveStarts.empty())
        return points.front().time <= t && t <= points.back().time;

    // Picks the move of the latest start at or before t; t must also not be past that move's last
    // point.
    const auto after = std::upper_bound (moveStarts.begin(), moveStarts.end(), t);

    if (after == moveStarts.begin())
        return false;

    size_t last = 0;
    return lastPointOfMove ((size_t) (after - moveStarts.begin()) - 1, last) && t <= points[last].time;
}

bool AutomationLane::lastFinishedMoveBefore (double t, double& endTime, float& endValue) const
{
    if (points.empty())
        return false;

    if (moveStarts.empty())
    {
        if (t < points.back().time)
            return false;

        endTime = points.back().time;
        endValue = points.back().value;
        return true;
    }

    const auto after = std::upper_bound (moveStarts.begin(), moveStarts.end(), t);

    // Walks back from the move containing t, skipping those whose last point is after t.
    for (auto i = (std::ptrdiff_t) (after - moveStarts.begin()) - 1; i >= 0; --i)
    {
        size_t last = 0;

        if (lastPointOfMove ((size_t) i, last) && points[last].time <= t)
        {
            endTime = points[last].time;
            endValue = points[last].value;
            return true;
        }
    }

    return false;
}

void AutomationLane::clear()
{
    points.clear();
    moveStarts.clear();
    hasPrePassValue = false;
    markEdited();
}

AutomationLane& AutomationPass::getOrCreateLane (const juce::String& id)
{
    auto it = lanes.find (id);

    if (it == lanes.end())
    {
        it = lanes.emplace (id, AutomationLane {}).first;
        // Step mode is chosen only here; clear() keeps it.
        it->second.stepMode = isSteppedParameter (id);
    }

    return it->second;
}

const AutomationLane* AutomationPass::findLaneWithPoints (const juce::String& id) const
{
    const auto it = lanes.find (id);
    return it != lanes.end() && ! it->second.points.empty() ? &it->second : nullptr;
}
