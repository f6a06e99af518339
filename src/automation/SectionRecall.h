#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "StoredMix.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

/** The number of ascending dividers at or below a normalised position: the
    index of the section that holds it. */
int dividersAtOrBelow (const std::vector<double>& dividers, double position) noexcept;

/** One section's stored mix by processor parameter index (NaN where the
    snapshot holds no value), with the same values as the parameters take
    them (0..1). Built once per snapshot on the message thread and shared,
    unchanged, by every set of tables published until the snapshot changes:
    an edit of one section among thousands rebuilds only its own row. */
struct SectionRecallRow
{
    const juce::AudioProcessor* source = nullptr;    // whose parameter indices address it
    std::vector<float> values;
    std::vector<float> normalised;
};

/** What the block's section recall reads of the arrangement, addressed by
    the processor's parameter index instead of by identifier.

    Built on the message thread from the model under its mutex, then handed
    to the audio thread through a SectionRecallHandOver; never changed after
    it has been published. A missing value is NaN: a value that is not
    finite never reaches a parameter.
*/
struct SectionRecallTables
{
    int revision = 0;         // the arrangement's revision when built
    int crossfadeMode = 2;
    std::vector<double> dividers;

    const juce::AudioProcessor* source = nullptr;

    /** Per processor parameter index; null where the parameter is not ranged. */
    std::vector<juce::RangedAudioParameter*> parameters;
    std::vector<juce::String> ids;
    std::vector<uint8_t> solo;

    /** Identifier order: (id, parameter index), for looking automation's ids up. */
    std::vector<std::pair<juce::String, int>> byId;

    /** Per section record; null for a section without a snapshot. */
    std::vector<std::shared_ptr<const SectionRecallRow>> sectionRows;
    std::vector<float> baseValues;

    // The same values as the parameters take them (0..1), worked out here
    // so that the audio thread converts only blended values.
    std::vector<float> baseNormalised;

    int numParameters() const noexcept { return (int) parameters.size(); }

    /** The parameter index of an identifier, -1 when it is not ranged. */
    int indexOf (const juce::String& id) const noexcept;

    /** The number of dividers at or below a normalised position. */
    int sectionAt (double position) const noexcept;

    bool hasSnapshot (int section) const noexcept
    {
        return section >= 0 && section < (int) sectionRows.size() && sectionRows[(size_t) section] != nullptr;
    }

    /** Start and end in seconds of a section; (0, length) for an index that is not a section. */
    std::pair<double, double> timeRange (int section, double length) const noexcept;

    /** Whether a normalised position lies in the crossfade window after a divider. */
    bool isInCrossfade (double position, double length) const noexcept;

    /** The section snapshot's value at a time, blended over the crossfade
        window after a divider; never for solo switches. */
    bool snapshotValueAt (int parameter, double seconds, double length, float& value) const noexcept;

    /** Where a time falls: its section and, inside a crossfade window, the
        section it blends from. Worked out once per block for every parameter. */
    struct Position
    {
        int section = -1;     // -1: no snapshot applies
        int previous = -1;    // the section blended from, -1 for none
        float blend = 1.0f;   // how far the blend has come, 0..1
    };

    Position locate (double seconds, double length) const noexcept;

    /** The snapshot's value at a located time, also giving it normalised for
        the parameter, or NaN when it is a blend that still needs converting. */
    bool snapshotValueAt (const Position&, int parameter, float& value, float& normalised) const noexcept;

    /** The base mix's value; never for solo switches. */
    bool baseValue (int parameter, float& value) const noexcept;
    bool baseValue (int parameter, float& value, float& normalised) const noexcept;

    /** Fills parameters, ids, solo and byId from the processor's parameters.
        Reads nothing that changes: any thread (a session being read makes
        its sections' rows on its reading thread). */
    void describeParameters (const juce::AudioProcessor& processor);

    /** Values by parameter index (NaN where none is stored) from (id, value)
        pairs in identifier order; solo switches and values that are not
        finite are left out. After describeParameters. */
    template <typename Values>
    std::vector<float> byParameter (const Values& values) const
    {
        // The stored values and byId are both in identifier order: one walk
        // through both pairs them up, without a search per parameter.
        std::vector<float> into (parameters.size(), std::numeric_limits<float>::quiet_NaN());
        auto stored = values.begin();
        const auto end = values.end();

        for (const auto& [id, index] : byId)
        {
            while (stored != end && (*stored).first < id)
                ++stored;

            if (stored == end)
                break;

            if (const auto [storedId, value] = *stored; storedId == id && solo[(size_t) index] == 0 && std::isfinite (value))
                into[(size_t) index] = value;
        }

        return into;
    }

    /** Fills the base's normalised copy from its values (message thread, while building). */
    void normalise();

    /** A section row of a stored mix, normalised for the parameters (after
        describeParameters; any thread). */
    std::shared_ptr<const SectionRecallRow> makeRow (const StoredMix& mix) const;

private:
    bool snapshotEntry (int section, int parameter, float& value) const noexcept;
    void normalise (const std::vector<float>& values, std::vector<float>& into) const;
};

/** Hands recall tables from the message thread to the audio thread by
    pointer swap, without a lock on either side.

    The message thread publishes new tables and frees the ones the audio
    thread has let go of; the audio thread takes the newest published tables
    at the start of a block and keeps using them until newer ones arrive. The
    audio thread never frees anything: it only moves the tables it replaces
    to a retired slot, and would wait with the swap while both are full.
*/
class SectionRecallHandOver
{
public:
    SectionRecallHandOver() = default;
    ~SectionRecallHandOver();

    /** Message thread. */
    void publish (std::unique_ptr<SectionRecallTables> tables);

    /** Message thread: frees the tables the audio thread has retired. */
    void collect();

    /** Audio thread: the newest tables it may use, null before the first publish. */
    const SectionRecallTables* acquire() noexcept;

    /** The tables last published (message thread only). */
    const SectionRecallTables* latestPublished() const noexcept { return latest; }

private:
    std::atomic<SectionRecallTables*> pending { nullptr };   // set by the message thread, taken by the audio thread
    // Set by the audio thread, emptied by the message thread. Between two
    // publishes the audio thread retires at most two tables (the ones
    // pending before and after the publish's collect), so it never waits.
    std::atomic<SectionRecallTables*> retired[2] { { nullptr }, { nullptr } };
    SectionRecallTables* current = nullptr;                  // audio thread
    const SectionRecallTables* latest = nullptr;             // message thread

    JUCE_DECLARE_NON_COPYABLE (SectionRecallHandOver)
};
