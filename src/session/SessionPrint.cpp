/*
 * Compares two prints of a session and names the saved attributes that get special treatment.
 * differsFrom first checks the hashed rest and the counts of values. It then walks the parameters
 * and the desk records in pairs, skipping values the play head sets and values that are the
 * section's recall. SessionDeskRecords names the processor-state records that a section's console
 * text sets, and builds the numbers a DeskSettings would put there, keyed "path@attribute", so
 * that isRecalled can mark a value as recalled. SessionLeftOuts holds the one list of attributes
 * that are not the user's work.
 */
#include "SessionPrint.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

bool SessionPrint::differsFrom (const SessionPrint& before) const
{
    // Equal counts are required before the pairwise walk: the lambda indexes `then` with the size
    // of `now`.
    if (rest != before.rest || parameters.size() != before.parameters.size() || desk.size() != before.desk.size())
        return true;

    // The section only matters for recalled values: a recall cannot hide an edit made in the
    // section the desk was saved at.
    const bool sameSection = section == before.section;

    const auto differ = [sameSection] (const std::vector<Value>& now, const std::vector<Value>& then)
    {
        for (size_t i = 0; i < now.size(); ++i)
        {
            if (now[i].id != then[i].id)
                return true;

            // An empty value on either side means that print left the parameter to the play head,
            // so the pair is not compared.
            if (now[i].value.isEmpty() || then[i].value.isEmpty() || now[i].value == then[i].value)
                continue;

            // The play head's recall, unless the desk was saved in this very
            // section holding something else there: a save would lose that.
            if (now[i].recalled && (! sameSection || then[i].recalled))
                continue;

            return true;
        }

        return false;
    };

    // Parameters are compared before desk records, and the first difference ends the check.
    return differ (parameters, before.parameters) || differ (desk, before.desk);
}

namespace SessionDeskRecords
{
    namespace
    {
        /** The index after `prefix` when `text` is prefix + a number below `count`. */
        bool indexed (const juce::String& text, const char* prefix, int count)
        {
            // Accepts prefix plus plain decimal digits below `count`. With count 32, "CHANNEL_31"
            // passes, while "CHANNEL_32", "CHANNEL_" and "CHANNEL_3a" fail.
            if (! text.startsWith (prefix))
                return false;

            const auto digits = text.substring ((int) std::strlen (prefix));
            return digits.containsOnly ("0123456789") && digits.isNotEmpty() && digits.getIntValue() < count;
        }

        bool oneOf (const juce::String& attribute, std::initializer_list<const char*> names)
        {
            for (const auto* name : names)
                if (attribute == name)
                    return true;

            return false;
        }
    }

    bool isDeskRecord (const juce::String& path, const juce::String& attribute)
    {
        // The root element holds the 16 stereo-link and full-link flags.
        if (path.isEmpty())
            return indexed (attribute, "stereoLink_", 16) || indexed (attribute, "stereoFullLink_", 16);

        if (path == "TAPE_SYSTEM")
            return oneOf (attribute, { "enabled", "routingMode", "lastRoutingMode", "speedIndex", "outputGainDb", "outputGainDbBus" })
                   || indexed (attribute, "trackActive_", 16) || indexed (attribute, "trackDrive_", 16)
                   || indexed (attribute, "trackDriveBus_", 16);

        // Splits "CHANNEL_3/SEND_0" into "CHANNEL_3" and "SEND_0". With no "/", the strip is the
        // whole path and `below` is empty.
        const auto strip = path.upToFirstOccurrenceOf ("/", false, false);
        const auto below = path.fromFirstOccurrenceOf ("/", false, false);

        // Bus records exist only on the bus element itself, never below it.
        if (indexed (strip, "BUS_", 8))
            return below.isEmpty() && oneOf (attribute, { "routeToMaster", "busRouteMask" });

        if (! indexed (strip, "CHANNEL_", 32))
            return false;

        if (below.isEmpty())
            return oneOf (attribute, { "routeToMaster", "busRouteMask", "sendToTape", "tapeSendLevel" });

        // A deeper path such as "CHANNEL_3/SEND_0/X" fails here, because "0/X" is not all digits.
        return indexed (below, "SEND_", 2) && oneOf (attribute, { "level", "preFader", "busTarget" });
    }

    juce::String key (const juce::String& path, const juce::String& attribute)
    {
        return path + "@" + attribute;
    }

    std::map<juce::String, double> recalledBy (const DeskSettings& settings)
    {
        std::map<juce::String, double> recalled;

        // An unset optional is left out of the map, so the record counts as one the settings leave
        // alone and is compared as usual.
        const auto flag = [&recalled] (const juce::String& k, const std::optional<bool>& value)
        {
            if (value.has_value())
                recalled[k] = *value ? 1.0 : 0.0;
        };

        // NaN or infinite levels are treated as not set.
        const auto number = [&recalled] (const juce::String& k, double value)
        {
            if (std::isfinite (value))
                recalled[k] = value;
        };

        for (int i = 0; i < 32; ++i)
        {
            const auto& from = settings.channels[i];
            const auto path = "CHANNEL_" + juce::String (i);
            flag (key (path, "routeToMaster"), from.routeToMaster);
            flag (key (path, "sendToTape"), from.sendToTape);
            number (key (path, "tapeSendLevel"), from.tapeSendLevel);

            if (from.busRouteMask.has_value())
                recalled[key (path, "busRouteMask")] = *from.busRouteMask;

            for (int k = 0; k < 2; ++k)
            {
                const auto& send = from.sends[k];
                const auto sendPath = path + "/SEND_" + juce::String (k);
                number (key (sendPath, "level"), send.level);
                flag (key (sendPath, "preFader"), send.preFader);

                if (send.busTarget.has_value())
                    recalled[key (sendPath, "busTarget")] = *send.busTarget;
            }
        }

        for (int b = 0; b < 8; ++b)
        {
            const auto path = "BUS_" + juce::String (b);
            flag (key (path, "routeToMaster"), settings.buses[b].routeToMaster);

            if (settings.buses[b].busRouteMask.has_value())
                recalled[key (path, "busRouteMask")] = *settings.buses[b].busRouteMask;
        }

        if (settings.links.present)
        {
            for (int p = 0; p < 16; ++p)
            {
                // Bit p of each mask is pair p's flag. For example, a stereoLink of 0b101 recalls
                // pairs 0 and 2 as 1 and pair 1 as 0.
                recalled[key ({}, "stereoLink_" + juce::String (p))] = (settings.links.stereoLink >> p) & 1;
                recalled[key ({}, "stereoFullLink_" + juce::String (p))] = (settings.links.fullLink >> p) & 1;
            }
        }

        // The tape as the recall switches it: on in the mode asked for (the
        // mode it remembers too, and every track active), or off.
        const auto& tape = settings.tape;

        if (tape.enabled.has_value() && tape.mode.has_value())
        {
            // A disabled tape or a negative mode means off (0), and a larger mode is capped at 2,
            // so enabled with mode 5 gives 2.
            const int mode = (! *tape.enabled || *tape.mode < 0) ? 0 : juce::jmin (*tape.mode, 2);
            recalled[key ("TAPE_SYSTEM", "enabled")] = mode != 0 ? 1.0 : 0.0;
            recalled[key ("TAPE_SYSTEM", "routingMode")] = mode;

            // When the tape is off, lastRoutingMode is not named, so its saved value is still
            // compared.
            if (mode != 0)
                recalled[key ("TAPE_SYSTEM", "lastRoutingMode")] = mode;

            for (int t = 0; t < 16; ++t)
                recalled[key ("TAPE_SYSTEM", "trackActive_" + juce::String (t))] = mode != 0 ? 1.0 : 0.0;
        }

        if (tape.speed.has_value())
            recalled[key ("TAPE_SYSTEM", "speedIndex")] = juce::jlimit (0, 2, *tape.speed);

        if (tape.banks)
        {
            // Bank 0 feeds the channel drives (trackDrive_, outputGainDb) and bank 1 the bus
            // drives (trackDriveBus_, outputGainDbBus).
            for (int t = 0; t < 16; ++t)
            {
                number (key ("TAPE_SYSTEM", "trackDrive_" + juce::String (t)), tape.bankTrackDriveDb[0][t]);
                number (key ("TAPE_SYSTEM", "trackDriveBus_" + juce::String (t)), tape.bankTrackDriveDb[1][t]);
            }

            number (key ("TAPE_SYSTEM", "outputGainDb"), tape.bankOutputDriveDb[0]);
            number (key ("TAPE_SYSTEM", "outputGainDbBus"), tape.bankOutputDriveDb[1]);
        }

        return recalled;
    }

    bool isRecalled (const std::map<juce::String, double>& recalled, const juce::String& k, const juce::String& value)
    {
        const auto it = recalled.find (k);
        // Matches within 1e-4, so the saved text "0.50003" counts as a recalled 0.5.
        return it != recalled.end() && std::abs (value.getDoubleValue() - it->second) <= 1.0e-4;
    }
}

namespace SessionLeftOuts
{
    const std::vector<Attribute>& attributes()
    {
        // The list is built once, on the first call, and then shared by every caller.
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

        // An entry whose element is "*" matches that attribute on an element of any tag.
        for (const auto& entry : attributes())
            if (attribute == entry.attribute && (juce::String (entry.element) == "*" || element == entry.element))
                return true;

        return false;
    }

    bool repeatsParameter (const juce::String& element, const juce::String& attribute)
    {
        // Only the two aux sends' "enabled" attribute copies a parameter.
        return (element == "SEND_0" || element == "SEND_1") && attribute == "enabled";
    }
}
