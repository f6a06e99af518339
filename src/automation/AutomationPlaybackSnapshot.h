#pragma once

#include "AutomationManager.h"

#include <algorithm>
#include <cmath>

/*  The audio thread's read-only view of the automation store, built whole
    on the message thread and handed over by a pointer swap. Lanes are
    immutable and shared with the views before and after as long as their
    content is unchanged. The few fields the audio thread writes are marked.
*/
struct AutomationManager::PlaybackSnapshot
{
    int revision = 0;

    struct PassInfo
    {
        int mode = 0;
        bool locked = false;
    };

    std::vector<PassInfo> passes;

    /** One non-empty lane of one pass, ordered by pass, then id. */
    struct SharedLane
    {
        int passIndex = 0;
        juce::String id;
        uint64_t stamp = 0;
        std::shared_ptr<const AutomationLane> lane;
    };

    std::vector<SharedLane> lanes;

    /** The precedence rule over one id's active lanes, worked out once for
        every stretch of time between two moments where one of the lanes
        starts or ends a move, so that a question at t costs one search
        however many passes hold the id. */
    struct Timeline
    {
        enum class Kind : uint8_t
        {
            none,    // no lane is inside a move and none has finished one
            lane,    // the lane is inside a move and wins: its value at t
            held     // the end value of the latest finished move
        };

        struct Piece
        {
            Kind kind = Kind::none;
            const AutomationLane* lane = nullptr;
            float value = 0.0f;
        };

        std::vector<double> times;   // sorted, distinct
        std::vector<Piece> at;       // at times[i] exactly
        std::vector<Piece> after;    // strictly between times[i] and times[i + 1], or after the last

        /** False when the lanes hold a time that is not finite: they are walked instead. */
        bool build (const std::vector<const AutomationLane*>& lanesNewestFirst);

        /** The piece in force at t, found from `hint` (see partitionPointFrom),
            which is left for the next question. */
        const Piece& pieceAt (double t, size_t& hint) const noexcept
        {
            static constexpr Piece nothing {};
            hint = partitionPointFrom (times, hint, [t] (double time) { return ! (t < time); });

            if (hint == 0)
                return nothing;

            const auto i = hint - 1;
            return times[i] == t ? at[i] : after[i];
        }
    };

    /** Where one entry's last answer was found, so that the next block's
        question starts there: its timeline's piece and its lane's point.
        Only ever a hint: a question gives the same value without it. */
    struct Cursor
    {
        size_t piece = noSearchHint;
        const AutomationLane* lane = nullptr;   // the lane `point` belongs to
        size_t point = noSearchHint;
    };

    /** Everything playback asks about one id that has points in some pass. */
    struct Entry
    {
        juce::String id;
        juce::RangedAudioParameter* parameter = nullptr;
        int parameterIndex = -1;                          // the parameter's, read once here: the block does not
                                                          // touch the parameter object just to learn it
        bool solo = false;
        std::vector<const AutomationLane*> activeLanes;   // lanes of active passes, newest pass first
        Timeline timeline;
        bool hasTimeline = false;                         // else the active lanes are walked
        bool hasInitial = false;
        float initial = 0.0f;                             // earliest lane's pre-pass or first value, any pass
        uint32_t evaluatedBlock = 0;                      // audio thread: the block that last evaluated it
    };

    std::vector<Entry> entries;          // sorted by id

    /** One cursor per entry for each player, written by that player's
        blocks alone: a render plays from its own time while the device's
        blocks are held, and neither moves the other's place. */
    std::vector<Cursor> cursors[2];
    std::vector<int> evaluationOrder;    // entries with active lanes, newest pass first, id order within a pass
    std::vector<EvaluatedValue> evaluation;   // audio thread; capacity for every entry

    std::vector<juce::String> automatedIds;   // the ids with a lane in an active pass, each once
    std::vector<int> automatedEntries;        // the entry of each of automatedIds

    std::vector<juce::String> touched;   // sorted

    struct Restore
    {
        juce::String id;
        float value = 0.0f;
        uint64_t serial = 0;
        juce::RangedAudioParameter* parameter = nullptr;   // null outside the engine's tree
        int entry = -1;                                    // the id's entry, -1 when it has none
    };

    std::vector<Restore> restores;                       // sorted by id
    std::unique_ptr<std::atomic<bool>[]> restoreRetired; // set by the audio thread, read by the message thread
    int retiredCount = 0;                                // audio thread

    std::vector<PendingRestore> pending;
    bool pendingTaken = false;   // audio thread

    bool anyActive = false;
    bool anyPoints = false;
    bool anyRecording = false;   // a pass in Recording mode, locked or not
    int recordTarget = -1;       // the first unlocked Recording pass

    const Entry* find (const juce::String& id) const noexcept
    {
        const auto it = std::lower_bound (entries.begin(), entries.end(), id,
                                          [] (const Entry& e, const juce::String& key) { return e.id < key; });
        return it != entries.end() && it->id == id ? &*it : nullptr;
    }

    Entry* find (const juce::String& id) noexcept
    {
        return const_cast<Entry*> (static_cast<const PlaybackSnapshot*> (this)->find (id));
    }

    int findRestore (const juce::String& id) const noexcept
    {
        const auto it = std::lower_bound (restores.begin(), restores.end(), id,
                                          [] (const Restore& r, const juce::String& key) { return r.id < key; });
        return it != restores.end() && it->id == id ? (int) (it - restores.begin()) : -1;
    }

    bool isTouched (const juce::String& id) const noexcept
    {
        return std::binary_search (touched.begin(), touched.end(), id);
    }

    /** The lane of the entry that is inside a move at t and takes
        precedence, else null. */
    static const AutomationLane* movingLane (const Entry& entry, double t) noexcept
    {
        Cursor none;
        return movingLane (entry, t, none);
    }

    static const AutomationLane* movingLane (const Entry& entry, double t, Cursor& cursor) noexcept
    {
        if (entry.hasTimeline && std::isfinite (t))
        {
            const auto& piece = entry.timeline.pieceAt (t, cursor.piece);
            return piece.kind == Timeline::Kind::lane ? piece.lane : nullptr;
        }

        for (const auto* lane : entry.activeLanes)
            if (lane->isInsideMove (t))
                return lane;

        return nullptr;
    }

    /** The precedence rule over the entry's active lanes at t. */
    static bool evaluate (const Entry& entry, double t, float& out) noexcept
    {
        Cursor none;
        return evaluate (entry, t, out, none);
    }

    /** evaluate, starting from where the cursor's last answer was found
        and leaving it where this one is: the same value, without a search
        while t moves forward a little at a time. */
    static bool evaluate (const Entry& entry, double t, float& out, Cursor& cursor) noexcept
    {
        if (entry.hasTimeline && std::isfinite (t))
        {
            const auto& piece = entry.timeline.pieceAt (t, cursor.piece);

            if (piece.kind == Timeline::Kind::lane)
            {
                if (cursor.lane != piece.lane)
                {
                    cursor.lane = piece.lane;
                    cursor.point = noSearchHint;
                }

                return piece.lane->valueAt (t, out, cursor.point);
            }

            if (piece.kind == Timeline::Kind::held)
                out = piece.value;

            return piece.kind == Timeline::Kind::held;
        }

        for (const auto* lane : entry.activeLanes)
            if (lane->isInsideMove (t))
                return lane->valueAt (t, out);

        bool found = false;
        double bestEnd = 0.0;

        for (const auto* lane : entry.activeLanes)   // newest first: a tie keeps the newer pass
        {
            double end = 0.0;
            float value = 0.0f;

            if (lane->lastFinishedMoveBefore (t, end, value) && (! found || end > bestEnd))
            {
                found = true;
                bestEnd = end;
                out = value;
            }
        }

        return found;
    }
};
