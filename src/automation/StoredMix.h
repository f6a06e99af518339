#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

/** Parameter identifier to real value. */
using ParameterValueMap = std::map<juce::String, float>;

/** A stored mix: parameter identifiers with their real values, in
    identifier order, each identifier once, every value finite.

    The identifiers are held in a list that every mix storing the same
    parameters shares (as a rule every mix of a song), so a mix costs one
    float per parameter: a song of thousands of sections holds one copy of
    the identifiers instead of one per section. A mix never changes once
    made; its content hash is worked out when it is made, and its values
    are shared by its copies (a copy of thousands of mixes, as a session
    save takes, costs no copy of their values).
*/
class StoredMix
{
public:
    /** Identifiers in ascending order, each once, with their content hash. */
    struct IdList
    {
        std::vector<juce::String> ids;
        uint64_t hash = 0;

        explicit IdList (std::vector<juce::String> ascendingIds);
    };

    StoredMix() = default;

    /** The map's finite values. */
    StoredMix (const ParameterValueMap& values);    // NOLINT: a map is a mix

    /** values[i] belongs to ids->ids[i]; a value that is not finite leaves
        its identifier out. */
    StoredMix (std::shared_ptr<const IdList> ids, std::vector<float> values);

    size_t size() const noexcept { return values != nullptr ? values->size() : 0; }
    bool empty() const noexcept { return size() == 0; }

    const juce::String& idAt (size_t i) const noexcept { return ids->ids[i]; }
    float valueAt (size_t i) const noexcept { return (*values)[i]; }

    /** The value stored for an identifier, null when there is none. */
    const float* find (const juce::String& id) const noexcept;

    /** The value stored for an identifier; throws std::out_of_range when
        there is none, as a map's at() does. */
    float at (const juce::String& id) const;

    ParameterValueMap toMap() const;

    /** The identifier list, null for an empty mix. */
    const std::shared_ptr<const IdList>& idList() const noexcept { return ids; }

    /** True when both store the same identifiers (in the same list or equal ones). */
    bool hasSameIds (const StoredMix& other) const noexcept;

    /** Takes the other list in place of its own when the two are equal,
        so that the mixes share one. */
    void shareIdsWith (const std::shared_ptr<const IdList>& other) noexcept;

    /** A hash of the identifiers and values. */
    uint64_t contentHash() const noexcept { return hash; }

    bool operator== (const StoredMix& other) const noexcept;
    bool operator!= (const StoredMix& other) const noexcept { return ! operator== (other); }

    /** Walks (identifier, value) pairs in identifier order. */
    class Iterator
    {
    public:
        using value_type = std::pair<const juce::String&, float>;

        Iterator (const StoredMix& mix, size_t index) noexcept : owner (&mix), i (index) {}
        value_type operator*() const noexcept { return { owner->idAt (i), owner->valueAt (i) }; }
        Iterator& operator++() noexcept { ++i; return *this; }
        bool operator== (const Iterator& other) const noexcept { return i == other.i; }
        bool operator!= (const Iterator& other) const noexcept { return i != other.i; }

    private:
        const StoredMix* owner;
        size_t i;
    };

    Iterator begin() const noexcept { return { *this, 0 }; }
    Iterator end() const noexcept { return { *this, size() }; }

private:
    /** Takes the values (none when empty) and works out the hash. */
    void keep (std::vector<float> valueList);

    std::shared_ptr<const IdList> ids;
    std::shared_ptr<const std::vector<float>> values;   // null when empty
    uint64_t hash = 0;
};
