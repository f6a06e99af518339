/*
 * Builds and reads the tables the audio thread uses for section recall. The ascending normalised
 * dividers split the song into dividers.size() + 1 sections, each with an optional shared row. Per
 * block, locate turns a time into a Position once, and snapshotValueAt then reads each parameter
 * from it, blending across the crossfade window, while baseValue gives the base mix.
 * describeParameters must run before byParameter or makeRow. SectionRecallHandOver passes finished
 * tables to the audio thread without locks, using one pending pointer and two retired slots.
 */
#include "SectionRecall.h"

#include "ArrangementModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

int SectionRecallTables::indexOf (const juce::String& id) const noexcept
{
    // The lower_bound search relies on byId having been sorted by describeParameters.
    const auto it = std::lower_bound (byId.begin(), byId.end(), id,
                                      [] (const std::pair<juce::String, int>& e, const juce::String& key) { return e.first < key; });
    return it != byId.end() && it->first == id ? it->second : -1;
}

int dividersAtOrBelow (const std::vector<double>& dividers, double position) noexcept
{
    // A binary search: a song may hold thousands of sections, and the block
    // asks this several times. A NaN position compares below nothing and so
    // counts every divider, as a walk from the front would.
    return (int) (std::upper_bound (dividers.begin(), dividers.end(), position) - dividers.begin());
}

int SectionRecallTables::sectionAt (double position) const noexcept
{
    return dividersAtOrBelow (dividers, position);
}

std::pair<double, double> SectionRecallTables::timeRange (int section, double length) const noexcept
{
    const int count = (int) dividers.size();

    // With count dividers, index count is the last section, which runs to the song's end.
    if (section < 0 || section > count)
        return { 0.0, length };

    const auto start = section == 0 ? 0.0 : dividers[(size_t) section - 1];
    // For example, with dividers {0.25, 0.5} and a length of 200, section 1 gives (50, 100) and
    // section 2 gives (100, 200).
    const auto end = section == count ? 1.0 : dividers[(size_t) section];
    return { start * length, end * length };
}

bool SectionRecallTables::isInCrossfade (double x, double length) const noexcept
{
    if (length <= 0.0 || crossfadeMode == crossfadeInstant)
        return false;

    const auto k = sectionAt (x);
    const auto d = k > 0 ? dividers[(size_t) k - 1] : 0.0;
    // The window is converted from seconds to a normalised span by dividing by length, so a
    // 2-second window in a 200-second song spans 0.01. A divider at 0 opens no window.
    return d > 0.0 && x - d < crossfadeSeconds (crossfadeMode) / length;
}

bool SectionRecallTables::snapshotEntry (int section, int parameter, float& value) const noexcept
{
    if (! hasSnapshot (section))
        return false;

    // The parameter index is not range-checked here; both callers check it first.
    const auto v = sectionRows[(size_t) section]->values[(size_t) parameter];

    if (std::isnan (v))
        return false;

    value = v;
    return true;
}

SectionRecallTables::Position SectionRecallTables::locate (double seconds, double length) const noexcept
{
    Position at;

    if (length <= 0.0)
        return at;

    // The clamp puts times before the start into the first section and times past the end into the
    // last.
    const auto p = juce::jlimit (0.0, 1.0, seconds / length);
    at.section = sectionAt (p);

    const auto window = crossfadeSeconds (crossfadeMode) / length;
    const int k = at.section;

    if (crossfadeMode != crossfadeInstant && k > 0 && p - dividers[(size_t) k - 1] < window)
    {
        at.previous = k - 1;
        // For example, with a window of 0.01 and p = 0.253 after a divider at 0.25, blend is 0.3,
        // and snapshotValueAt returns e + 0.3 * (f - e).
        at.blend = juce::jlimit (0.0f, 1.0f, (float) ((p - dividers[(size_t) k - 1]) / window));
    }

    return at;
}

bool SectionRecallTables::snapshotValueAt (int parameter, double seconds, double length, float& value) const noexcept
{
    float normalised = 0.0f;
    return snapshotValueAt (locate (seconds, length), parameter, value, normalised);
}

bool SectionRecallTables::snapshotValueAt (const Position& at, int parameter, float& value, float& normalised) const noexcept
{
    if (parameter < 0 || parameter >= numParameters() || solo[(size_t) parameter] != 0)
        return false;

    float f = 0.0f;

    // A section without its own value yields nothing, even inside a window where the previous
    // section has one.
    if (! snapshotEntry (at.section, parameter, f))
        return false;

    // Inside the window after a divider the value moves linearly from the
    // previous section's to this one's; without a previous value it is this one's.
    float e = 0.0f;

    if (at.previous >= 0 && snapshotEntry (at.previous, parameter, e))
    {
        value = (f - e) * at.blend + e;
        // NaN here tells the caller that the blended value still needs converting with
        // convertTo0to1.
        normalised = std::numeric_limits<float>::quiet_NaN();
        return true;
    }

    value = f;
    normalised = sectionRows[(size_t) at.section]->normalised[(size_t) parameter];
    return true;
}

bool SectionRecallTables::baseValue (int parameter, float& value) const noexcept
{
    float normalised = 0.0f;
    return baseValue (parameter, value, normalised);
}

bool SectionRecallTables::baseValue (int parameter, float& value, float& normalised) const noexcept
{
    if (parameter < 0 || parameter >= numParameters() || solo[(size_t) parameter] != 0)
        return false;

    const auto v = baseValues[(size_t) parameter];

    if (std::isnan (v))
        return false;

    value = v;
    normalised = baseNormalised[(size_t) parameter];
    return true;
}

void SectionRecallTables::normalise (const std::vector<float>& values, std::vector<float>& into) const
{
    const auto count = parameters.size();
    // Entries past the parameter list, for non-ranged parameters or for NaN values stay NaN.
    into.assign (values.size(), std::numeric_limits<float>::quiet_NaN());

    for (size_t i = 0; i < values.size() && i < count; ++i)
        if (auto* parameter = parameters[i]; parameter != nullptr && ! std::isnan (values[i]))
            into[i] = parameter->convertTo0to1 (values[i]);
}

void SectionRecallTables::normalise()
{
    normalise (baseValues, baseNormalised);
}

void SectionRecallTables::describeParameters (const juce::AudioProcessor& processor)
{
    source = &processor;
    const auto& all = processor.getParameters();
    const auto count = (size_t) all.size();
    parameters.assign (count, nullptr);
    ids.assign (count, {});
    solo.assign (count, 0);
    byId.clear();

    for (size_t i = 0; i < count; ++i)
    {
        // A parameter that is not ranged keeps a null pointer and an empty id and stays out of
        // byId, so indexOf returns -1 for it.
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (all[(int) i]))
        {
            parameters[i] = ranged;
            ids[i] = ranged->getParameterID();
            solo[i] = ArrangementModel::isSoloId (ids[i]) ? 1 : 0;
            byId.emplace_back (ids[i], (int) i);
        }
    }

    // Sorting puts the pairs in identifier order, which both indexOf's lower_bound and
    // byParameter's paired walk depend on.
    std::sort (byId.begin(), byId.end());
}

std::shared_ptr<const SectionRecallRow> SectionRecallTables::makeRow (const StoredMix& mix) const
{
    auto row = std::make_shared<SectionRecallRow>();
    row->source = source;
    row->values = byParameter (mix);
    normalise (row->values, row->normalised);
    return row;
}

//==============================================================================
SectionRecallHandOver::~SectionRecallHandOver()
{
    // The destructor frees tables the audio thread never took, then the retired ones, then those
    // in use, so the audio thread must have stopped calling acquire by then.
    delete pending.exchange (nullptr);
    collect();
    delete current;
}

void SectionRecallHandOver::publish (std::unique_ptr<SectionRecallTables> tables)
{
    // Collecting first frees the slots the audio thread has filled since the last call, which
    // keeps a slot free for the swap that this publish will cause.
    collect();
    latest = tables.get();

    // Tables the audio thread never took are ours again to free.
    delete pending.exchange (tables.release());
}

void SectionRecallHandOver::collect()
{
    // exchange reads and empties the slot in one step, so each retired table is freed once and the
    // audio thread may reuse the slot at once.
    for (auto& slot : retired)
        delete slot.exchange (nullptr);
}

const SectionRecallTables* SectionRecallHandOver::acquire() noexcept
{
    // Only the audio thread fills the retired slots, so an empty slot stays
    // empty until the store below.
    for (auto& slot : retired)
    {
        // A full slot is skipped. When both are full, the loop ends without taking the pending
        // tables, and current stays in use until a later collect.
        if (slot.load() != nullptr)
            continue;

        if (auto* newer = pending.exchange (nullptr))
        {
            // The replaced tables go into the free slot before current moves on, so the message
            // thread frees them later and the audio thread never frees anything. Only the first
            // free slot is tried.
            slot.store (current);
            current = newer;
        }

        break;
    }

    return current;
}
