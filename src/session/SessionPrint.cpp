#include "SessionPrint.h"

bool SessionPrint::differsFrom (const SessionPrint& before) const
{
    if (rest != before.rest || parameters.size() != before.parameters.size())
        return true;

    for (size_t i = 0; i < parameters.size(); ++i)
    {
        const auto& now = parameters[i];
        const auto& then = before.parameters[i];

        if (now.id != then.id)
            return true;

        if (now.value.isNotEmpty() && then.value.isNotEmpty() && ! now.recalled && now.value != then.value)
            return true;
    }

    return false;
}

namespace SessionLeftOuts
{
    const std::vector<Attribute>& attributes()
    {
        static const std::vector<Attribute> leftOut {
            { "Transport", "position", "the play head" },
            { "Sections", "selectedSection", "the section selected on the strip" },
            { "ChannelFiles", "sessionFolder", "where the session was saved, for finding its files once moved" },
            { "*", "ZorvPluginFolder", "where this machine looks for plug-ins, a setting rather than the mix" },
            { "TAPE_SYSTEM", "serial", "compared on its own: a desk without a tape unit gets one when it is first prepared" },
            { parameterElement, parameterValue, "where automation or the tape returns set the parameter at the play head" },
        };

        return leftOut;
    }

    bool isLeftOut (const juce::String& element, const juce::String& attribute)
    {
        // A parameter's value is left out only where the play head sets it.
        if (element == parameterElement && attribute == parameterValue)
            return false;

        for (const auto& entry : attributes())
            if (attribute == entry.attribute && (juce::String (entry.element) == "*" || element == entry.element))
                return true;

        return false;
    }

    bool repeatsParameter (const juce::String& element, const juce::String& attribute)
    {
        return (element == "SEND_0" || element == "SEND_1") && attribute == "enabled";
    }
}
