#pragma once

#include "ParameterCache.h"

/** The controls automation drives through the engine's override table: its
    faders, pans and sends. The list of descriptors below is the table's
    whole layout: each control takes one entry per strip of its kind, in
    list order, and reads the cache entry its descriptor names, so a slot,
    its parameter and its id cannot drift apart. */
namespace OverrideTable
{
    enum class Strip { channel, bus, auxReturn, master };

    struct Control
    {
        Strip strip;
        int entry;   // in the strip's parameter-cache record

        constexpr bool operator== (const Control& other) const noexcept
        {
            return strip == other.strip && entry == other.entry;
        }
    };

    inline constexpr Control channelFader { Strip::channel, ParameterCache::chFader };
    inline constexpr Control busFader { Strip::bus, ParameterCache::busFader };
    inline constexpr Control auxFader { Strip::auxReturn, ParameterCache::auxFader };
    inline constexpr Control masterTrim { Strip::master, ParameterCache::masterTrim };
    inline constexpr Control channelPan { Strip::channel, ParameterCache::chPan };
    inline constexpr Control busPanL { Strip::bus, ParameterCache::busPanL };
    inline constexpr Control busPanR { Strip::bus, ParameterCache::busPanR };
    inline constexpr Control auxPan { Strip::auxReturn, ParameterCache::auxPan };
    inline constexpr Control masterPanL { Strip::master, ParameterCache::masterPanL };
    inline constexpr Control masterPanR { Strip::master, ParameterCache::masterPanR };
    inline constexpr Control channelAux1 { Strip::channel, ParameterCache::chAux1 };
    inline constexpr Control channelAux2 { Strip::channel, ParameterCache::chAux2 };
    inline constexpr Control channelAux[2] { channelAux1, channelAux2 };

    inline constexpr Control controls[] {
        channelFader, busFader, auxFader, masterTrim, channelPan, busPanL, busPanR,
        auxPan, masterPanL, masterPanR, channelAux1, channelAux2
    };

    constexpr int stripsOf (Strip strip) noexcept
    {
        switch (strip)
        {
            case Strip::channel:   return ParameterCache::channels;
            case Strip::bus:       return ParameterCache::buses;
            case Strip::auxReturn: return ParameterCache::auxReturns;
            case Strip::master:    return 1;
        }

        return 0;
    }

    /** The first entry of a control's run; -1 for a control not in the list. */
    constexpr int start (Control control) noexcept
    {
        int first = 0;

        for (const auto& listed : controls)
        {
            if (listed == control)
                return first;

            first += stripsOf (listed.strip);
        }

        return -1;
    }

    constexpr int countEntries() noexcept
    {
        int total = 0;

        for (const auto& listed : controls)
            total += stripsOf (listed.strip);

        return total;
    }

    inline constexpr int size = countEntries();

    /** The table entry of one strip's control (strip 0 for the master). */
    constexpr int slot (Control control, int strip) noexcept { return start (control) + strip; }

    /** The parameter-cache index the same control of the same strip reads. */
    constexpr int cacheIndex (Control control, int strip) noexcept
    {
        switch (control.strip)
        {
            case Strip::channel:   return ParameterCache::channelsStart + strip * ParameterCache::channelEntries + control.entry;
            case Strip::bus:       return ParameterCache::busesStart + strip * ParameterCache::busEntries + control.entry;
            case Strip::auxReturn: return ParameterCache::auxStart + strip * ParameterCache::auxEntries + control.entry;
            case Strip::master:    return ParameterCache::masterStart + control.entry;
        }

        return -1;
    }

    /** Where a strip's record turns to its insert bypasses: the entries before are its own controls. */
    constexpr int controlEntriesOf (Strip strip) noexcept
    {
        switch (strip)
        {
            case Strip::channel:   return ParameterCache::chInsertBypass;
            case Strip::bus:       return ParameterCache::busInsertBypass;
            case Strip::auxReturn: return ParameterCache::auxInsertBypass;
            case Strip::master:    return ParameterCache::masterInsertBypass;
        }

        return 0;
    }

    constexpr bool everyControlIsAStripParameter() noexcept
    {
        for (const auto& listed : controls)
            if (listed.entry < 0 || listed.entry >= controlEntriesOf (listed.strip))
                return false;

        return true;
    }

    constexpr bool everyControlListedOnce() noexcept
    {
        for (size_t i = 0; i < std::size (controls); ++i)
            for (size_t j = i + 1; j < std::size (controls); ++j)
                if (controls[i] == controls[j])
                    return false;

        return true;
    }

    static_assert (everyControlIsAStripParameter());
    static_assert (everyControlListedOnce());
    static_assert (size == 4 * ParameterCache::channels + 3 * ParameterCache::buses + 2 * ParameterCache::auxReturns + 3);
    static_assert (slot (channelAux2, ParameterCache::channels - 1) == size - 1);
}
