#pragma once

#include "SearchFrom.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <vector>

/** One recorded value of a lane. */
struct AutomationPoint
{
    double time = 0.0;   // seconds on the transport
    float value = 0.0f;  // real value of a console parameter; normalised 0..1 for a hosted plug-in's
};

/** What a pass does: Off neither plays nor records, AutoOn plays, Recording
    plays and takes the writes of recording. */
enum class AutomationPassMode : int
{
    Off = 0,
    AutoOn = 1,
    Recording = 2
};

/** The moves of one parameter in one pass: time-sorted points and the
    times at which each recorded move began.

    Move i runs from moveStarts[i] to the last point before moveStarts[i+1]
    (or to the last point of the lane for the last move); points before the
    first move start belong to no move. Two points or two move starts closer
    than mergeSeconds are never created by the operations below.

    Plain data, no locking: the caller holds the store's mutex or owns the
    copy. Code that edits `points` or `moveStarts` directly calls
    markEdited() afterwards, so the audio-side copy of the lane is renewed.
*/
struct AutomationLane
{
    static constexpr double mergeSeconds = 1e-4;

    bool stepMode = false;                       // hold each value until the next point
    std::vector<AutomationPoint> points;         // sorted by time
    float prePassValue = 0.0f;                   // value before the lane's first recorded move
    bool hasPrePassValue = false;
    std::vector<double> moveStarts;              // sorted, no two within mergeSeconds

    /** Inserts (t, v), or replaces the value of the first point at or after
        t when it lies within mergeSeconds of t. */
    void addPoint (double t, float v);

    /** Records that a move began at t (nothing when a start lies within
        mergeSeconds); keeps the lane's first point inside a move. */
    void addMoveStart (double t);

    /** Removes every point and move start strictly between a and b. */
    void erasePointsBetween (double a, double b);

    /** The lane's value at t (held before the first and after the last
        point; stepped or linear between); false only for an empty lane. */
    bool valueAt (double t, float& out) const;

    /** valueAt, found from `pointHint`: the index an earlier question of this
        lane left there, or noSearchHint. Leaves the index for the next
        question. The value is the same whatever the hint; playback's blocks,
        asking about times that move forward a little at a time, find it
        without a search. */
    bool valueAt (double t, float& out, size_t& pointHint) const noexcept;

    bool isInsideMove (double t) const;

    /** Index of the last point of move i, when the move has points. */
    bool lastPointOfMove (size_t i, size_t& pointIndex) const;

    /** End time and value of the latest move that finished at or before t. */
    bool lastFinishedMoveBefore (double t, double& endTime, float& endValue) const;

    /** The value automation returns to once this lane no longer drives its
        parameter: the pre-pass value, else the first point's. Non-empty
        lanes only. */
    float restoreValue() const noexcept { return hasPrePassValue ? prePassValue : points.front().value; }

    /** Empties points and move starts and forgets the pre-pass value; the
        step mode stays. */
    void clear();

    /** Gives the lane a new edit stamp after a direct edit of its vectors. */
    void markEdited() noexcept;

    /** Identifies the lane's content: equal stamps mean equal content, so the
        audio-side copy of an unchanged lane is shared instead of copied. A
        copy keeps the stamp of its source; every edit takes a new one. */
    uint64_t getEditStamp() const noexcept { return editStamp; }

private:
    uint64_t editStamp = nextEditStamp();

    static uint64_t nextEditStamp() noexcept;
};

/** One layer of recorded moves. */
struct AutomationPass
{
    juce::String name;
    int mode = (int) AutomationPassMode::Off;
    bool locked = false;                             // never written by recording; refuses clear, remove and mode changes
    std::map<juce::String, AutomationLane> lanes;    // ordered by code-point comparison of the identifiers

    bool isActive() const noexcept { return mode == (int) AutomationPassMode::AutoOn || mode == (int) AutomationPassMode::Recording; }

    /** The lane for id, created empty (stepped for the switch-like ids and
        the preamp mode) when the pass has none. */
    AutomationLane& getOrCreateLane (const juce::String& id);

    /** The lane for id when it exists and holds points, else null. */
    const AutomationLane* findLaneWithPoints (const juce::String& id) const;
};
