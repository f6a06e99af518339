#include "StoredMix.h"

#include "engine/ContentHash.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

StoredMix::IdList::IdList (std::vector<juce::String> ascendingIds) : ids (std::move (ascendingIds))
{
    ContentHash text;

    for (const auto& id : ids)
        text.add (id);

    hash = text.value;
}

StoredMix::StoredMix (const ParameterValueMap& map)
{
    std::vector<juce::String> kept;
    kept.reserve (map.size());
    values.reserve (map.size());

    for (const auto& [id, value] : map)
    {
        if (std::isfinite (value))
        {
            kept.push_back (id);
            values.push_back (value);
        }
    }

    if (! kept.empty())
        ids = std::make_shared<const IdList> (std::move (kept));

    computeHash();
}

StoredMix::StoredMix (std::shared_ptr<const IdList> list, std::vector<float> valueList)
    : ids (std::move (list)), values (std::move (valueList))
{
    const auto count = ids != nullptr ? ids->ids.size() : 0;
    values.resize (count, std::numeric_limits<float>::quiet_NaN());

    // A list with gaps gets a list of its own: the shared one stays whole.
    if (! std::all_of (values.begin(), values.end(), [] (float v) { return std::isfinite (v); }))
    {
        std::vector<juce::String> kept;
        std::vector<float> keptValues;

        for (size_t i = 0; i < count; ++i)
        {
            if (std::isfinite (values[i]))
            {
                kept.push_back (ids->ids[i]);
                keptValues.push_back (values[i]);
            }
        }

        ids = kept.empty() ? nullptr : std::make_shared<const IdList> (std::move (kept));
        values = std::move (keptValues);
    }

    if (values.empty())
        ids.reset();

    computeHash();
}

void StoredMix::computeHash() noexcept
{
    ContentHash content;
    content.addNumber (values.size());
    content.addNumber (ids != nullptr ? ids->hash : 0);

    if (! values.empty())
        content.addBytes (values.data(), values.size() * sizeof (float));

    hash = content.value;
}

const float* StoredMix::find (const juce::String& id) const noexcept
{
    if (ids == nullptr)
        return nullptr;

    const auto& list = ids->ids;
    const auto it = std::lower_bound (list.begin(), list.end(), id);
    return it != list.end() && *it == id ? &values[(size_t) (it - list.begin())] : nullptr;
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

    for (size_t i = 0; i < values.size(); ++i)
        map.emplace_hint (map.end(), idAt (i), values[i]);

    return map;
}

bool StoredMix::hasSameIds (const StoredMix& other) const noexcept
{
    if (ids == other.ids)
        return true;

    if (ids == nullptr || other.ids == nullptr || ids->hash != other.ids->hash)
        return false;

    return ids->ids == other.ids->ids;
}

void StoredMix::shareIdsWith (const std::shared_ptr<const IdList>& other) noexcept
{
    if (other != nullptr && ids != nullptr && ids != other && ids->hash == other->hash && ids->ids == other->ids)
        ids = other;
}
