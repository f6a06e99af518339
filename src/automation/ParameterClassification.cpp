/*
 * Reads everything automation needs about a parameter from its identifier string alone, using
 * prefix and substring tests. readLeadingInteger parses the number that parseStripIndex finds
 * between the prefix and the next underscore, and parseStripCode maps that number onto a range per
 * strip kind. isContinuousParameter and isSteppedParameter share one list of switch markers, so
 * they always agree on which controls are switches.
 */
#include "ParameterClassification.h"

#include <limits>

namespace
{
    const char* const switchMarkers[] = { "_mute", "_solo", "_aux1_on", "_aux2_on", "_route", "_bypass" };

    bool containsAnySwitchMarker (const juce::String& id)
    {
        for (const char* marker : switchMarkers)
            if (id.contains (marker))
                return true;

        return false;
    }
}

int readLeadingInteger (const juce::String& id, int start, int end) noexcept
{
    auto text = id.getCharPointer() + start;
    int position = start;

    while (position < end && (*text == ' ' || *text == '\t'))
    {
        ++text;
        ++position;
    }

    bool negative = false;

    if (position < end && (*text == '-' || *text == '+'))
    {
        negative = *text == '-';
        ++text;
        ++position;
    }

    long long value = 0;

    // Each digit's result is clamped to INT_MAX, so a long digit run cannot overflow the long long
    // or the returned int; "-" then gives at least -INT_MAX.
    for (; position < end && *text >= '0' && *text <= '9'; ++text, ++position)
        value = juce::jmin (value * 10 + (*text - '0'), (long long) std::numeric_limits<int>::max());

    return (int) (negative ? -value : value);
}

int parseStripIndex (const juce::String& id, int prefixLength)
{
    const int underscore = id.indexOfChar (prefixLength, '_');

    // This also fails when indexOfChar finds no underscore (-1) or when the underscore sits right
    // at the prefix, as in "ch_fader", which leaves no characters to read.
    if (underscore > prefixLength)
        return readLeadingInteger (id, prefixLength, underscore);

    return -1;
}

int parseStripCode (const juce::String& id)
{
    // "master" is tested first and carries no number, so any id starting with it gives 200.
    if (id.startsWith ("master"))
        return 200;

    auto coded = [&id] (int prefixLength, int base)
    {
        const int n = parseStripIndex (id, prefixLength);
        // For example, "bus3_fader" gives 100 + 3 = 103. A negative number such as "ch-2_x" is
        // also reported as unreadable, but "busX_y" reads as 0 and gives 100.
        return n < 0 ? unreadableStripCode : base + n;
    };

    if (id.startsWith ("bus"))
        return coded (3, 100);

    if (id.startsWith ("aux"))
        return coded (3, 50);

    if (id.startsWith ("ch"))
        return coded (2, 0);

    return -1;
}

ParameterCategory parameterCategory (const juce::String& id)
{
    // The first matching test wins, so an insert parameter is Insert whatever else its id
    // contains, and "_fader" counts only at the end.
    if (id.contains ("_ins"))      return ParameterCategory::Insert;
    if (id.endsWith ("_fader"))    return ParameterCategory::Fader;
    if (id.contains ("_mute"))     return ParameterCategory::Mute;
    if (id.contains ("_solo"))     return ParameterCategory::Solo;
    if (id.contains ("_pan"))      return ParameterCategory::Pan;
    if (id.contains ("_aux"))      return ParameterCategory::Aux;
    if (id.contains ("_eq"))       return ParameterCategory::Eq;
    if (id.contains ("_comp"))     return ParameterCategory::Comp;

    if (id.contains ("_preamp") || id.contains ("_trim"))
        return ParameterCategory::PreampTrim;

    if (id.contains ("_route"))    return ParameterCategory::Route;

    return ParameterCategory::Other;
}

bool isContinuousParameter (const juce::String& id)
{
    return ! containsAnySwitchMarker (id);
}

bool isSteppedParameter (const juce::String& id)
{
    // The preamp mode plays back stepped yet is not a switch marker, so isContinuousParameter
    // still records it by touch.
    return containsAnySwitchMarker (id) || id.contains ("preampMode");
}
