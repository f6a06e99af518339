/*
 * Turns each flat cache index into the parameter id it stands for, and fills the cache's handles
 * from the tree. idOf picks the record an index falls in by comparing it with the start offsets,
 * splits the remainder into record number and entry, and keyedId turns the entry into either a
 * named key or an insert-slot bypass id. bindParameterCache asks idOf for every index in turn.
 */
#include "ParameterCache.h"

#include "ParameterIds.h"

namespace
{
    // Entry i of a channel record is named by channelKeys[i], so this list follows the Channel
    // enum.
    const char* const channelKeys[] {
        "inputTrimDb", "fader", "pan", "mute", "solo", "aux1", "aux2", "aux1_pre", "aux2_pre",
        "aux1_on", "aux2_on", "preampMode", "preampTrim", "comp", "eq_hpf", "eq_low_freq", "eq_low_gain",
        "eq_mid_freq", "eq_mid_gain", "eq_high_freq", "eq_high_gain"
    };

    // Bus keys in the cache's own order, which is not the order the tree registers them in.
    const char* const busKeys[] {
        "fader", "mute", "solo", "panL", "panR", "eq_hpf", "eq_low_freq", "eq_low_gain",
        "eq_mid_freq", "eq_mid_gain", "eq_high_freq", "eq_high_gain", "eq_bypass", "comp_bypass",
        "comp_threshold", "comp_ratio", "comp_attack", "comp_release", "comp_makeup", "comp_mix", "comp_sc_hpf"
    };

    const char* const auxKeys[] { "fader", "mute", "pan" };

    const char* const masterKeys[] {
        "master_trim", "master_mute", "master_panL", "master_panR", "master_eq_hpf", "master_eq_low_freq",
        "master_eq_low_gain", "master_eq_mid_freq", "master_eq_mid_gain", "master_eq_high_freq",
        "master_eq_high_gain", "master_eq_bypass", "master_comp_bypass", "master_comp_threshold",
        "master_comp_drive", "master_comp_attack", "master_comp_release", "master_comp_makeup",
        "master_comp_mix", "master_comp_sc_hpf", "master_lim_bypass", "master_lim_threshold",
        "master_lim_ceiling", "master_lim_release"
    };

    // Each key list must name exactly the entries before the insert bypasses, so adding an enum
    // entry without its key stops the build.
    static_assert (std::size (channelKeys) == ParameterCache::chInsertBypass);
    static_assert (std::size (busKeys) == ParameterCache::busInsertBypass);
    static_assert (std::size (auxKeys) == ParameterCache::auxInsertBypass);
    static_assert (std::size (masterKeys) == ParameterCache::masterInsertBypass);
    // The remaining entries of a record are its bypasses: 8 for a channel and 4 for every other
    // record.
    static_assert (ParameterCache::chInsertBypass + 8 == ParameterCache::channelEntries);
    static_assert (ParameterCache::busInsertBypass + 4 == ParameterCache::busEntries);
    static_assert (ParameterCache::auxInsertBypass + 4 == ParameterCache::auxEntries);
    static_assert (ParameterCache::masterInsertBypass + 4 == ParameterCache::masterEntries);

    // Example: prefix "ch1_", entry 22 with insertStart 21 gives insertBypass ("ch1_", 1), that is
    // "ch1_ins1_bypass".
    juce::String keyedId (const juce::String& prefix, int entry, const char* const* keys, int insertStart)
    {
        if (entry < insertStart)
            return prefix + keys[entry];

        return ParameterIds::insertBypass (prefix, entry - insertStart);
    }
}

juce::String ParameterCache::idOf (int index)
{
    if (index < 0 || index >= size)
        return {};

    if (index < busesStart)
        return keyedId (ParameterIds::channel (index / channelEntries), index % channelEntries,
                        channelKeys, chInsertBypass);

    if (index < auxStart)
    {
        const int i = index - busesStart;
        // Index 930 gives i = 2, so bus 0 and entry 2, which is "bus0_solo".
        return keyedId (ParameterIds::bus (i / busEntries), i % busEntries, busKeys, busInsertBypass);
    }

    if (index < masterStart)
    {
        const int i = index - auxStart;
        return keyedId (ParameterIds::auxReturn (i / auxEntries), i % auxEntries, auxKeys, auxInsertBypass);
    }

    const int entry = index - masterStart;

    // Master keys already carry "master_", so they are returned without a prefix.
    if (entry < masterInsertBypass)
        return masterKeys[entry];

    return ParameterIds::insertBypass (ParameterIds::master, entry - masterInsertBypass);
}

void bindParameterCache (ParameterCache& cache, juce::AudioProcessorValueTreeState& tree)
{
    for (int i = 0; i < ParameterCache::size; ++i)
        cache.values[i] = tree.getRawParameterValue (ParameterCache::idOf (i));
}
