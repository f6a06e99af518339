#pragma once

#include "AutomationManager.h"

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

    /** Everything playback asks about one id that has points in some pass. */
    struct Entry
    {
        juce::String id;
        juce::RangedAudioParameter* parameter = nullptr;
        bool solo = false;
        std::vector<const AutomationLane*> activeLanes;   // lanes of active passes, newest pass first
        bool hasInitial = false;
        float initial = 0.0f;                             // earliest lane's pre-pass or first value, any pass
        uint32_t evaluatedBlock = 0;                      // audio thread: the block that last evaluated it
    };

    std::vector<Entry> entries;          // sorted by id
    std::vector<int> evaluationOrder;    // entries with active lanes, newest pass first, id order within a pass
    std::vector<EvaluatedValue> evaluation;   // audio thread; capacity for every entry

    std::vector<juce::String> touched;   // sorted

    struct Restore
    {
        juce::String id;
        float value = 0.0f;
        uint64_t serial = 0;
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

    /** The precedence rule over the entry's active lanes at t. */
    static bool evaluate (const Entry& entry, double t, float& out) noexcept
    {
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
