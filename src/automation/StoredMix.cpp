/*
 * Builds immutable mixes whose non-finite values are dropped, then hashed by keep(), which every
 * constructor calls last. Identifiers sit in an ascending IdList that several mixes can share, and
 * values sit in a parallel float vector. Lookups binary-search that list. Equality and list
 * sharing compare list pointers first, then hashes, then strings.
 */
#include "StoredMix.h"

#include "engine/ContentHash.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

StoredMix::IdList::IdList (std::vector<juce::String> ascendingIds) : ids (std::move (ascendingIds))
{
    ContentHash text;

    // The list hash depends on identifier order as well as content.
    for (const auto& id : ids)
        text.add (id);

    hash = text.value;
}

StoredMix::StoredMix (const ParameterValueMap& map)
{
    std::vector<juce::String> kept;
    std::vector<float> keptValues;
    kept.reserve (map.size());
    keptValues.reserve (map.size());

    // A std::map iterates in key order, so the kept identifiers come out ascending, as IdList and
    // find() require.
    for (const auto& [id, value] : map)
    {
        if (std::isfinite (value))
        {
            kept.push_back (id);
            keptValues.push_back (value);
        }
    }

    if (! kept.empty())
        ids = std::make_shared<const IdList> (std::move (kept));

    keep (std::move (keptValues));
}

StoredMix::StoredMix (std::shared_ptr<const IdList> list, std::vector<float> valueList)
    : ids (std::move (list))
{
    const auto count = ids != nullptr ? ids->ids.size() : 0;
    // Pads missing values with NaN and cuts extra ones. For example, ids {a,b,c} with values {1,2}
    // become {1,2,NaN}, so c is dropped below and the mix gets its own list {a,b}.
    valueList.resize (count, std::numeric_limits<float>::quiet_NaN());

    // A list with gaps gets a list of its own: the shared one stays whole.
    if (! std::all_of (valueList.begin(), valueList.end(), [] (float v) { return std::isfinite (v); }))
    {
        std::vector<juce::String> kept;
        std::vector<float> keptValues;

        for (size_t i = 0; i < count; ++i)
        {
            if (std::isfinite (valueList[i]))
            {
                kept.push_back (ids->ids[i]);
                keptValues.push_back (valueList[i]);
            }
        }

        ids = kept.empty() ? nullptr : std::make_shared<const IdList> (std::move (kept));
        valueList = std::move (keptValues);
    }

    keep (std::move (valueList));
}

void StoredMix::keep (std::vector<float> valueList)
{
    // With no values, the list is dropped too and values stays null, so an empty mix holds
    // neither.
    if (valueList.empty())
        ids.reset();
    else
        values = std::make_shared<const std::vector<float>> (std::move (valueList));

    ContentHash content;
    content.addNumber (size());
    // Mixes with equal values but different identifier lists hash differently; a missing list
    // counts as 0.
    content.addNumber (ids != nullptr ? ids->hash : 0);

    if (values != nullptr)
        content.addBytes (values->data(), values->size() * sizeof (float));

    hash = content.value;
}

bool StoredMix::operator== (const StoredMix& other) const noexcept
{
    if (! hasSameIds (other) || size() != other.size())
        return false;

    // Once both sizes match, a null values pointer means both mixes are empty.
    return values == other.values || values == nullptr || *values == *other.values;
}

const float* StoredMix::find (const juce::String& id) const noexcept
{
    if (ids == nullptr || values == nullptr)
        return nullptr;

    const auto& list = ids->ids;
    // This is only correct because the identifiers are strictly ascending.
    const auto it = std::lower_bound (list.begin(), list.end(), id);
    return it != list.end() && *it == id ? &(*values)[(size_t) (it - list.begin())] : nullptr;
}

float StoredMix::at (const juce::String& id) const
{
    if (const auto* value = find (id))
        return *value;

    throw std::out_of_range ("no value stored for " + id.toStdString());
}

ParameterValueMap StoredMix::toMap() const
{
    ParameterValueMap map;

    for (size_t i = 0; i < size(); ++i)
        map.emplace_hint (map.end(), idAt (i), valueAt (i));

    return map;
}

bool StoredMix::hasSameIds (const StoredMix& other) const noexcept
{
    if (ids == other.ids)
        return true;

    // Differing hashes rule out equality without comparing strings.
    if (ids == nullptr || other.ids == nullptr || ids->hash != other.ids->hash)
        return false;

    return ids->ids == other.ids->ids;
}

void StoredMix::shareIdsWith (const std::shared_ptr<const IdList>& other) noexcept
{
    // The list is swapped only for one with identical content, so each value still lines up with
    // its identifier and the hash stays valid.
    if (other != nullptr && ids != nullptr && ids != other && ids->hash == other->hash && ids->ids == other->ids)
        ids = other;
}
