/*
 * Keeps the song split into sections by sorted divider positions in 0..1, with one
 * ArrangementSection record per section, so sections always number dividers plus one after
 * syncSectionCount. It also keeps a working base mix and a committed copy of it. Message-thread
 * edits take the blocking mutex, and most of them bump revision, log to the diagnostics ring and
 * call publishLocked. publishLocked turns dividers, snapshots and base values into
 * SectionRecallTables and hands them to the audio thread through recallHandOver. The audio-thread
 * lookups only try the mutex and answer nothing (-1 or false) while it is held elsewhere.
 * addToHash folds what is stored per section into a ContentHash.
 */
#include "ArrangementModel.h"

#include "engine/ContentHash.h"

#include "engine/DiagnosticsEvents.h"

#include <algorithm>
#include <cmath>
#include <limits>

// Unknown modes fall back to 0.05 s, the same as crossfade50ms, the model's default mode.
double crossfadeSeconds (int mode) noexcept
{
    switch (mode)
    {
        case crossfadeInstant: return 0.0;
        case crossfade10ms:    return 0.01;
        case crossfade50ms:    return 0.05;
        case crossfade100ms:   return 0.1;
        case crossfade250ms:   return 0.25;
        default:               return 0.05;
    }
}

namespace
{
    // The label of the only section while there is no divider; it is also treated as a place name
    // below.
    const juce::String wholeSongName ("Full Song");

    juce::String numberedName (int oneBasedNumber) { return "Section " + juce::String (oneBasedNumber); }

    /** A name the console gives by itself: "Full Song", or "Section" and a
        number. A section holding such a name (or none) is called after its
        place, so that no two sections read alike however the dividers came. */
    bool isPlaceName (const juce::String& name)
    {
        if (name.isEmpty() || name == wholeSongName)
            return true;

        // The text after "Section "; empty when the prefix is absent, which startsWith also rules
        // out.
        const auto digits = name.fromFirstOccurrenceOf ("Section ", false, false);

        // The round trip through getIntValue rejects leading zeros, so "Section 07" stays a user's
        // own name. The length limit keeps the number inside int range, and "Section -1" fails
        // containsOnly.
        return name.startsWith ("Section ") && digits.isNotEmpty() && digits.length() <= 9
            && digits.containsOnly ("0123456789") && juce::String (digits.getIntValue()) == digits;
    }

    /** What a section keeps as its own name: empty for a place name. */
    juce::String ownName (const juce::String& name)
    {
        // Trimming first makes " Section 3 " count as a place name and keeps stored names free of
        // outer spaces.
        const auto trimmed = name.trim();
        return isPlaceName (trimmed) ? juce::String() : trimmed;
    }
}

//==============================================================================
int ArrangementModel::dividersAtOrBelow (double position) const noexcept
{
    // The count of dividers at or below the position is used throughout as the index of the
    // section holding it.
    return ::dividersAtOrBelow (dividers, position);
}

const ArrangementSection* ArrangementModel::record (int index) const noexcept
{
    // Out-of-range indices give null, which makes every index-taking method a no-op for them.
    return index >= 0 && index < (int) sections.size() ? &sections[(size_t) index] : nullptr;
}

ArrangementSection* ArrangementModel::record (int index) noexcept
{
    return index >= 0 && index < (int) sections.size() ? &sections[(size_t) index] : nullptr;
}

void ArrangementModel::log (int code, int a, int b) noexcept
{
    // Logging is skipped until setDiagnostics has given a ring; the float slot is always 0.
    if (diagnostics != nullptr)
        diagnostics->push ((uint16_t) code, a, b, 0.0f);
}

// Restores the invariant sections.size() == dividers.size() + 1, padding with empty records or
// dropping records from the end.
void ArrangementModel::syncSectionCount()
{
    const auto wanted = dividers.size() + 1;

    while (sections.size() < wanted)
        sections.emplace_back();

    if (sections.size() > wanted)
        sections.resize (wanted);
}

//==============================================================================
void ArrangementModel::addDivider (double position)
{
    const juce::ScopedLock sl (mutex);
    const auto x = juce::jlimit (0.0, 1.0, position);

    // A divider may not split a locked section, since that would change the span its snapshot
    // covers.
    if (isSectionLockedNoLock (dividersAtOrBelow (x)))
        return;

    // lower_bound keeps dividers sorted, and both neighbours are checked against addGap. Example:
    // dividers {0.3, 0.6} and x = 0.6005: at is end, the left neighbour is 0.0005 away, and
    // nothing is added.
    const auto at = std::lower_bound (dividers.begin(), dividers.end(), x);

    if (at != dividers.end() && std::abs (*at - x) < addGap)
        return;

    if (at != dividers.begin() && std::abs (*(at - 1) - x) < addGap)
        return;

    // j dividers lie below x, so section j is split. Its record stays on the left part and a new
    // empty record goes at j + 1. Example: dividers {0.5}, adding 0.25 gives j = 0; record 0 now
    // covers 0..0.25 and the empty one covers 0.25..0.5.
    const auto j = (int) (at - dividers.begin());
    dividers.insert (at, x);

    if ((int) sections.size() >= j + 1)
        sections.insert (sections.begin() + j + 1, ArrangementSection {});

    syncSectionCount();
    ++revision;
    // Reports the new section's index and the new divider count.
    log (SECTION_ADDED, j + 1, (int) dividers.size());
    publishLocked();
}

void ArrangementModel::removeDivider (int i)
{
    const juce::ScopedLock sl (mutex);

    if (i < 0 || i >= (int) dividers.size() || isDividerLocked (i))
        return;

    dividers.erase (dividers.begin() + i);

    // Removing divider i merges sections i and i + 1. Record i + 1 is dropped, so the left
    // record's name and snapshot cover the merged span.
    if ((int) sections.size() > i + 1)
        sections.erase (sections.begin() + i + 1);

    syncSectionCount();
    ++revision;
    log (SECTION_REMOVED, i + 1, (int) dividers.size());
    publishLocked();
}

bool ArrangementModel::moveDivider (int i, double position)
{
    const juce::ScopedLock sl (mutex);

    if (i < 0 || i >= (int) dividers.size() || isDividerLocked (i) || ! std::isfinite (position))
        return false;

    // The song's ends 0 and 1 act as neighbours of the first and last divider. Example: neighbours
    // 0.4 and 0.403 give low 0.402 and high 0.401, so the move is refused.
    const auto low = (i > 0 ? dividers[(size_t) i - 1] : 0.0) + dragGap;
    const auto high = (i + 1 < (int) dividers.size() ? dividers[(size_t) i + 1] : 1.0) - dragGap;

    // Neighbours closer than twice the gap leave no legal place: the divider stays.
    if (low > high)
        return false;

    const auto x = juce::jlimit (low, high, position);

    // An unchanged position bumps no revision and publishes nothing. Moves are never logged.
    if (x == dividers[(size_t) i])
        return false;

    dividers[(size_t) i] = x;
    ++revision;
    publishLocked();
    return true;
}

// Leaves one empty section and clears the working base. The committed base is kept, so
// restoreCommittedBase can bring it back.
void ArrangementModel::resetToFullSong()
{
    const juce::ScopedLock sl (mutex);
    dividers.clear();
    sections.clear();
    sections.emplace_back();
    setCurrentLocked (0);
    baseValues.clear();
    ++baseGeneration;
    baseConsoleXml.clear();
    ++revision;
    publishLocked();
}

void ArrangementModel::replaceSections (std::vector<double> positions, std::vector<ArrangementSection> records, int current)
{
    // Each divider is paired with the record after it, so sorting keeps every
    // section's record between the dividers it was stored with.
    std::vector<std::pair<double, int>> order;

    // Non-finite positions are dropped along with the record after them. Position i is paired with
    // record i + 1 because record 0 is the section before the first divider.
    for (size_t i = 0; i < positions.size(); ++i)
        if (std::isfinite (positions[i]))
            order.emplace_back (juce::jlimit (0.0, 1.0, positions[i]), (int) i + 1);

    // stable_sort keeps equal positions in input order, so the first of a repeated divider wins.
    // Example: positions {0.7, 0.2} with records {A, B, C} give dividers {0.2, 0.7} and sections
    // {A, C, B}.
    std::stable_sort (order.begin(), order.end(), [] (auto& a, auto& b) { return a.first < b.first; });

    std::vector<double> sortedDividers;
    std::vector<ArrangementSection> sortedRecords;

    // Moves a record in, normalising its name and dropping lock and modified flags that have no
    // snapshot. It also lets the snapshot share the previous kept record's identifier list.
    auto take = [&records, &sortedRecords] (int index)
    {
        if (index >= 0 && index < (int) records.size())
        {
            auto r = std::move (records[(size_t) index]);
            r.name = ownName (r.name);
            r.locked = r.locked && r.hasSnapshot;
            r.modified = r.modified && r.hasSnapshot;

            if (! sortedRecords.empty())
                r.snapshot.shareIdsWith (sortedRecords.back().snapshot.idList());

            sortedRecords.push_back (std::move (r));
        }
    };

    // With no records nothing is taken here, and syncSectionCount pads with empty ones later.
    take (0);

    for (auto& [position, recordIndex] : order)
    {
        if (! sortedDividers.empty() && position == sortedDividers.back())
            continue;    // a repeated divider bounds an empty section: drop both

        sortedDividers.push_back (position);

        // A record is taken only while records keep pace with dividers. Once one is missing (an
        // index past records), every later section gets an empty record from syncSectionCount.
        if ((int) sortedRecords.size() == (int) sortedDividers.size())
            take (recordIndex);
    }

    // Sorting runs outside the lock; only the swap into the model holds the mutex.
    const juce::ScopedLock sl (mutex);
    dividers = std::move (sortedDividers);
    sections = std::move (sortedRecords);
    syncSectionCount();
    // current is clamped to the new section count.
    setCurrentLocked (current);
    ++revision;
    publishLocked();
}

//==============================================================================
std::vector<double> ArrangementModel::getDividers() const
{
    const juce::ScopedLock sl (mutex);
    return dividers;
}

int ArrangementModel::getNumSections() const
{
    const juce::ScopedLock sl (mutex);
    return (int) dividers.size() + 1;
}

std::vector<double> ArrangementModel::getSectionBounds() const
{
    const juce::ScopedLock sl (mutex);
    // n dividers give n + 2 bounds: 0, the dividers, then 1.
    std::vector<double> bounds { 0.0 };
    bounds.insert (bounds.end(), dividers.begin(), dividers.end());
    bounds.push_back (1.0);
    return bounds;
}

std::pair<double, double> ArrangementModel::getSectionTimeRange (int index, double length) const
{
    // The bounds are copied under the lock, and the range is then computed from the copy.
    const auto bounds = getSectionBounds();

    if (index < 0 || index + 1 >= (int) bounds.size())
        return { 0.0, length };

    // Example: dividers {0.25}, length 200, index 1 gives 50..200. An index out of range gives the
    // whole length.
    return { bounds[(size_t) index] * length, bounds[(size_t) index + 1] * length };
}

int ArrangementModel::sectionIndexAt (double x) const
{
    const auto bounds = getSectionBounds();

    // The intervals are half-open, so a position exactly on a divider belongs to the section after
    // it.
    for (size_t i = 0; i + 1 < bounds.size(); ++i)
        if (bounds[i] <= x && x < bounds[i + 1])
            return (int) i;

    // x = 1.0 misses every half-open interval and goes to the last section. Any other miss
    // (negative or NaN) gives 0.
    return x >= 1.0 - 0.001 ? (int) bounds.size() - 2 : 0;
}

void ArrangementModel::setCurrentSection (int index)
{
    const juce::ScopedLock sl (mutex);
    setCurrentLocked (index);
}

void ArrangementModel::setCurrentLocked (int index) noexcept
{
    // Clamps to -1..number of sections minus 1 and mirrors the result into the atomic the audio
    // thread reads.
    currentSection = index < -1 ? -1 : std::min (index, (int) dividers.size());
    currentSectionForAudio.store (currentSection);
}

int ArrangementModel::getCurrentSection() const
{
    const juce::ScopedLock sl (mutex);
    return currentSection;
}

juce::String ArrangementModel::getSectionLabel (int index) const
{
    const juce::ScopedLock sl (mutex);

    if (auto* r = record (index))
        return sectionLabel (*r, index, dividers.size() + 1);

    // An index without a record still gets its place label, through an empty record.
    return sectionLabel ({}, index, dividers.size() + 1);
}

juce::String ArrangementModel::sectionLabel (const ArrangementSection& section, int index, size_t numSections)
{
    if (section.name.isNotEmpty())
        return section.name;

    // Example: index 1 of 3 unnamed sections reads "Section 2"; a lone section reads "Full Song".
    return numSections <= 1 ? wholeSongName : numberedName (index + 1);
}

std::vector<ArrangementSection> ArrangementModel::getSections() const
{
    const juce::ScopedLock sl (mutex);
    return sections;
}

// visit runs while the mutex is held, so for its whole length the audio thread's try-lock lookups
// answer nothing.
void ArrangementModel::forEachSection (const std::function<void (size_t, const ArrangementSection&)>& visit) const
{
    const juce::ScopedLock sl (mutex);

    for (size_t i = 0; i < sections.size(); ++i)
        visit (i, sections[i]);
}

//==============================================================================
float ArrangementModel::realValueOf (const juce::RangedAudioParameter& parameter)
{
    // The normalised value is clamped before being mapped through the parameter's range.
    const auto normalised = juce::jlimit (0.0f, 1.0f, parameter.getValue());
    return parameter.convertFrom0to1 (normalised);
}

// Merges each ranged, non-solo, non-excluded parameter into the map and returns whether any entry
// was added or changed. Entries already in the map for parameters not read stay as they are.
bool ArrangementModel::readParameters (const juce::AudioProcessor& processor, ParameterValueMap& into,
                                       const std::set<juce::String>* excluded)
{
    bool changed = false;

    for (auto* p : processor.getParameters())
    {
        if (auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (p))
        {
            const auto& id = ranged->getParameterID();

            if (isSoloId (id) || (excluded != nullptr && excluded->count (id) != 0))
                continue;

            const auto value = realValueOf (*ranged);
            const auto [it, added] = into.emplace (id, value);

            if (! added && it->second != value)
            {
                it->second = value;
                changed = true;
            }

            changed = changed || added;
        }
    }

    return changed;
}

void ArrangementModel::storeSnapshot (int index, const juce::AudioProcessor& processor)
{
    const juce::ScopedLock sl (mutex);
    syncSectionCount();

    if (auto* r = record (index))
    {
        ParameterValueMap values;
        // A fresh map per store, so the snapshot holds exactly the parameters read now.
        readParameters (processor, values, nullptr);
        r->snapshot = StoredMix (values);

        // Every snapshot of the desk stores the same parameters: one list
        // of their identifiers serves them all.
        for (const auto& other : sections)
        {
            if (&other != r && ! other.snapshot.empty())
            {
                r->snapshot.shareIdsWith (other.snapshot.idList());
                break;
            }
        }

        // Dropping the row makes publishLocked build a new one from the new snapshot.
        r->recallRow.reset();
        r->hasSnapshot = true;
        r->modified = false;
        ++revision;
        log (SNAPSHOT_STORED, index, 0);
        publishLocked();
    }
}

void ArrangementModel::clearSnapshot (int index)
{
    const juce::ScopedLock sl (mutex);
    syncSectionCount();

    // A locked section keeps its snapshot. Clearing also empties its console text.
    if (auto* r = record (index); r != nullptr && ! r->locked)
    {
        r->snapshot = {};
        r->recallRow.reset();
        r->hasSnapshot = false;
        r->modified = false;
        r->consoleXml.clear();
        ++revision;
        log (SNAPSHOT_CLEARED, index, 0);
        publishLocked();
    }
}

bool ArrangementModel::hasSnapshot (int index) const
{
    const juce::ScopedLock sl (mutex);
    auto* r = record (index);
    return r != nullptr && r->hasSnapshot;
}

bool ArrangementModel::setSectionLocked (int index, bool shouldLock)
{
    const juce::ScopedLock sl (mutex);
    auto* r = record (index);

    // Returns false when nothing would change, including locking a section without a snapshot.
    if (r == nullptr || ! r->hasSnapshot || r->locked == shouldLock)
        return false;

    r->locked = shouldLock;
    ++revision;
    publishLocked();
    log (SECTION_LOCKED, index, shouldLock ? 1 : 0);
    return true;
}

bool ArrangementModel::setSectionScopedRecord (bool on) noexcept
{
    // exchange reads and writes atomically, so the log fires once for each real change.
    const bool previous = sectionScopedRecord.exchange (on);

    if (previous != on)
        log (SECTION_SCOPED_REC, on ? 1 : 0, 0);

    return previous;
}

void ArrangementModel::setSectionName (int index, const juce::String& name)
{
    const juce::ScopedLock sl (mutex);
    syncSectionCount();

    // Names are not in the recall tables, so nothing is published, but addToHash still sees the
    // new name.
    if (auto* r = record (index))
        r->name = ownName (name);
}

bool ArrangementModel::isSectionLocked (int index) const
{
    const juce::ScopedLock sl (mutex);
    return isSectionLockedNoLock (index);
}

bool ArrangementModel::isSectionLockedNoLock (int index) const
{
    auto* r = record (index);
    return r != nullptr && r->locked;
}

// Divider i lies between sections i and i + 1, so either one being locked pins it.
bool ArrangementModel::isDividerLocked (int dividerIndex) const
{
    return isSectionLockedNoLock (dividerIndex) || isSectionLockedNoLock (dividerIndex + 1);
}

void ArrangementModel::markSectionModified (int index)
{
    const juce::ScopedLock sl (mutex);

    // Without a snapshot there is nothing to differ from, so the flag stays false.
    if (auto* r = record (index); r != nullptr && r->hasSnapshot)
        r->modified = true;
}

void ArrangementModel::clearSectionModified (int index)
{
    const juce::ScopedLock sl (mutex);

    if (auto* r = record (index))
        r->modified = false;
}

bool ArrangementModel::isSectionModified (int index) const
{
    const juce::ScopedLock sl (mutex);
    auto* r = record (index);
    return r != nullptr && r->modified;
}

std::optional<float> ArrangementModel::getSnapshotValue (int index, const juce::String& id) const
{
    // Solo parameters are never recalled and are refused before the mutex is taken.
    if (isSoloId (id))
        return std::nullopt;

    const juce::ScopedLock sl (mutex);

    if (auto* r = record (index))
        if (const auto* value = r->snapshot.find (id))
            return *value;

    return std::nullopt;
}

void ArrangementModel::setSectionConsoleXml (int index, const juce::String& text)
{
    const juce::ScopedLock sl (mutex);

    if (auto* r = record (index))
        r->consoleXml = text;
}

juce::String ArrangementModel::getSectionConsoleXml (int index) const
{
    const juce::ScopedLock sl (mutex);
    auto* r = record (index);
    return r != nullptr ? r->consoleXml : juce::String();
}

//==============================================================================
void ArrangementModel::storeBaseValues (const juce::AudioProcessor& processor, const std::set<juce::String>* excluded)
{
    const juce::ScopedLock sl (mutex);

    // Merges into the existing base, so excluded ids keep their earlier values. Generation and
    // tables move only when something changed.
    if (readParameters (processor, baseValues, excluded))
    {
        ++baseGeneration;
        publishLocked();
    }
}

void ArrangementModel::commitBase()
{
    const juce::ScopedLock sl (mutex);
    // Values and console text are committed together as one pair.
    committedBaseValues = baseValues;
    committedBaseConsoleXml = baseConsoleXml;
    baseCommitted = true;
}

void ArrangementModel::restoreCommittedBase()
{
    const juce::ScopedLock sl (mutex);

    if (! baseCommitted)
        return;

    baseValues = committedBaseValues;
    ++baseGeneration;
    baseConsoleXml = committedBaseConsoleXml;
    publishLocked();
}

ParameterValueMap ArrangementModel::getBaseValues() const
{
    const juce::ScopedLock sl (mutex);
    return baseValues;
}

bool ArrangementModel::hasBaseValues() const
{
    const juce::ScopedLock sl (mutex);
    return ! baseValues.empty();
}

void ArrangementModel::setBaseValues (ParameterValueMap values)
{
    // Non-finite values are filtered before the lock is taken.
    for (auto it = values.begin(); it != values.end();)
        it = std::isfinite (it->second) ? std::next (it) : values.erase (it);

    const juce::ScopedLock sl (mutex);
    baseValues = std::move (values);
    ++baseGeneration;
    publishLocked();
}

void ArrangementModel::setBaseConsoleXml (const juce::String& text)
{
    const juce::ScopedLock sl (mutex);
    // Sets only the text: no generation bump and no publish.
    baseConsoleXml = text;
}

juce::String ArrangementModel::getBaseConsoleXml() const
{
    const juce::ScopedLock sl (mutex);
    return baseConsoleXml;
}

ParameterValueMap ArrangementModel::getCommittedBaseValues() const
{
    const juce::ScopedLock sl (mutex);
    return committedBaseValues;
}

juce::String ArrangementModel::getCommittedBaseConsoleXml() const
{
    const juce::ScopedLock sl (mutex);
    return committedBaseConsoleXml;
}

bool ArrangementModel::isBaseCommitted() const
{
    const juce::ScopedLock sl (mutex);
    return baseCommitted;
}

//==============================================================================
int ArrangementModel::trySectionIndexAt (double position) const
{
    // Returns -1 when the lock is busy; callers must treat it as "unknown", not as a section.
    const juce::ScopedTryLock tl (mutex);

    if (! tl.isLocked())
        return -1;

    return dividersAtOrBelow (position);
}

bool ArrangementModel::isInCrossfade (double x, double length) const
{
    if (length <= 0.0)
        return false;

    const juce::ScopedTryLock tl (mutex);

    if (! tl.isLocked() || crossfadeMode == crossfadeInstant)
        return false;

    const auto k = dividersAtOrBelow (x);
    const auto d = k > 0 ? dividers[(size_t) k - 1] : 0.0;
    // The window is in song fractions. Example: 50 ms over 100 s gives 0.0005, so 0.5003 after a
    // divider at 0.5 is inside. d > 0 leaves the first section outside any crossfade.
    return d > 0.0 && x - d < crossfadeSeconds (crossfadeMode) / length;
}

bool ArrangementModel::snapshotValueAt (const juce::String& id, double seconds, double length, float& value, bool* busy) const
{
    // busy separates "lock held elsewhere" from "no value".
    if (busy != nullptr)
        *busy = false;

    if (isSoloId (id) || length <= 0.0)
        return false;

    const auto p = juce::jlimit (0.0, 1.0, seconds / length);
    const juce::ScopedTryLock tl (mutex);

    if (! tl.isLocked())
    {
        if (busy != nullptr)
            *busy = true;

        return false;
    }

    const auto k = dividersAtOrBelow (p);
    auto* current = record (k);

    if (current == nullptr || ! current->hasSnapshot)
        return false;

    const auto* found = current->snapshot.find (id);

    if (found == nullptr)
        return false;

    const auto window = crossfadeSeconds (crossfadeMode) / length;

    // The first section, the instant mode and positions past the window all take the section's own
    // value.
    if (crossfadeMode == crossfadeInstant || k == 0 || ! (p - dividers[(size_t) k - 1] < window))
    {
        value = *found;
        return true;
    }

    const auto f = *found;
    auto* previous = record (k - 1);

    if (previous != nullptr && previous->hasSnapshot)
    {
        if (const auto* e = previous->snapshot.find (id))
        {
            // g runs from 0 at the divider to 1 at the window's end. Example: previous 0, current
            // 1, window 0.001, 0.00025 past the divider gives 0.25.
            const auto g = juce::jlimit (0.0f, 1.0f, (float) ((p - dividers[(size_t) k - 1]) / window));
            value = (f - *e) * g + *e;
            return true;
        }
    }

    // If the previous section has no snapshot or no such parameter, the value steps to the current
    // one.
    value = f;
    return true;
}

bool ArrangementModel::baseValue (const juce::String& id, float& value) const
{
    if (isSoloId (id))
        return false;

    const juce::ScopedTryLock tl (mutex);

    // A busy lock also returns false, and callers cannot tell that from a missing id.
    if (! tl.isLocked())
        return false;

    if (auto it = baseValues.find (id); it != baseValues.end())
    {
        value = it->second;
        return true;
    }

    return false;
}

//==============================================================================
void ArrangementModel::setParameterSource (const juce::AudioProcessor* processor)
{
    const juce::ScopedLock sl (mutex);
    parameterSource = processor;

    // Rows are addressed by the old source's parameter indices.
    for (auto& section : sections)
        section.recallRow.reset();

    // With a null source publishLocked returns at once and nothing new is published.
    publishLocked();
}

void ArrangementModel::publishRecallTables()
{
    const juce::ScopedLock sl (mutex);
    publishLocked();
}

void ArrangementModel::refreshRecallTables()
{
    const juce::ScopedLock sl (mutex);

    // A crossfadeMode written directly since the last publish triggers new tables; otherwise
    // collect is called on the hand-over.
    if (crossfadeMode != publishedCrossfadeMode)
        publishLocked();
    else
        recallHandOver.collect();
}

void ArrangementModel::publishLocked()
{
    if (parameterSource == nullptr)
        return;

    auto tables = std::make_unique<SectionRecallTables>();
    // The tables carry the revision and crossfade mode they were built from.
    // publishedCrossfadeMode lets refreshRecallTables notice a later change.
    tables->revision = revision.load();
    tables->crossfadeMode = crossfadeMode;
    tables->dividers = dividers;
    publishedCrossfadeMode = crossfadeMode;

    tables->describeParameters (*parameterSource);
    // The parameter count taken here marks rows built for a different parameter layout.
    const auto count = tables->parameters.size();
    tables->baseValues = tables->byParameter (baseValues);
    tables->normalise();
    // Sections without a snapshot keep an empty row.
    tables->sectionRows.resize (sections.size());

    // Only sections whose snapshot changed since the last tables get a new
    // row: dragging a divider or storing one section of thousands stays cheap.
    for (size_t k = 0; k < sections.size(); ++k)
    {
        auto& section = sections[k];

        if (! section.hasSnapshot)
            continue;

        // A row is rebuilt when it is missing, was made for another source, or holds a different
        // number of values.
        if (section.recallRow == nullptr || section.recallRow->source != parameterSource || section.recallRow->values.size() != count)
            section.recallRow = tables->makeRow (section.snapshot);

        tables->sectionRows[k] = section.recallRow;
    }

    recallHandOver.publish (std::move (tables));
}

void ArrangementModel::addToHash (ContentHash& hash) const
{
    const juce::ScopedLock sl (mutex);
    addToHash (hash, sections);
}

void ArrangementModel::addToHash (ContentHash& hash, const std::vector<ArrangementSection>& sections)
{
    // The order of additions is fixed: section count, then per section its name, flags, text hash
    // and snapshot hash.
    hash.addNumber (sections.size());

    // Sections mostly share their desk texts: what is shared is hashed once.
    // A stored mix carries its own hash.
    std::vector<std::pair<const void*, uint64_t>> textHashes;

    for (const auto& section : sections)
    {
        hash.add (section.name);
        hash.addNumber (section.hasSnapshot);
        hash.addNumber (section.locked);
        // modified counts only with a snapshot, as replaceSections keeps it only then.
        hash.addNumber (section.modified && section.hasSnapshot);

        // Copies of one juce::String share their buffer, so pointer equality finds shared texts.
        // Equal texts in separate buffers are simply hashed again, with the same result.
        const void* text = section.consoleXml.getCharPointer().getAddress();
        auto known = std::find_if (textHashes.begin(), textHashes.end(), [text] (const auto& entry) { return entry.first == text; });

        if (known == textHashes.end())
        {
            ContentHash own;
            own.add (section.consoleXml);

            // The cache holds at most eight texts and drops the oldest first.
            if (textHashes.size() >= 8)
                textHashes.erase (textHashes.begin());

            textHashes.emplace_back (text, own.value);
            known = std::prev (textHashes.end());
        }

        // The text's own hash goes in rather than the text, so the result does not depend on cache
        // hits.
        hash.addNumber (known->second);

        if (section.hasSnapshot)
            hash.addNumber (section.snapshot.contentHash());
    }
}
