#pragma once

#include <juce_core/juce_core.h>

#include "automation/DeskSettings.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

/*  What the save questions compare: a session as a save would write it,
    less what a save holds that is not the user's work (SessionLeftOuts).
    The print of the desk now is compared with the print taken when the
    session was last saved, opened or started.

    The parameters' values and the desk records a section recalls (routes,
    sends, tape, links) are kept one by one rather than hashed: which
    parameters the play head sets (automation, the tape returns) depends on
    where it stands, so a value is compared only where neither print left it
    to the play head. A value that is what the section at the play head
    recalls now (its stored mix and text, or the base mix's), both saved
    with the sections, is no edit where the play head took the desk there;
    where the desk was saved at that same section holding another value, it
    is an edit all the same (a save would write the recall over the value
    saved). Any other value is compared.
*/
struct SessionPrint
{
    /** Every saved element and attribute but the values kept one by one and the left-outs. */
    uint64_t rest = 0;

    /** The section the play head stood in, -1 without sections. */
    int section = -1;

    struct Value
    {
        juce::String id;
        juce::String value;      // as saved; empty where the play head sets it
        bool recalled = false;   // the value is what the section at the play head recalls

        bool operator== (const Value& other) const { return id == other.id && value == other.value && recalled == other.recalled; }
    };

    /** Each parameter the processor state holds, in its order. */
    std::vector<Value> parameters;

    /** Each desk record a section's console-state text recalls (routes,
        sends, the tape's switches and drives, the stereo links), as the
        processor state holds it, in its order. */
    std::vector<Value> desk;

    /** The user's work differs from what `before` printed: anything in
        `rest`, a value come or gone, or a value where neither print left it
        to the play head, unless it is what the section at the play head
        recalls now and the desk `before` printed was not, in that same
        section, holding another value there. */
    bool differsFrom (const SessionPrint& before) const;


    bool operator== (const SessionPrint& other) const
    {
        return rest == other.rest && section == other.section && parameters == other.parameters && desk == other.desk;
    }

    bool operator!= (const SessionPrint& other) const { return ! operator== (other); }
};

/** The desk records of the processor state that a section's console-state
    text sets, which the print compares as it compares the parameters. A
    record is named by its element's path below the state's root ("" for
    the root, "CHANNEL_3", "CHANNEL_3/SEND_0") and its attribute. */
namespace SessionDeskRecords
{
    bool isDeskRecord (const juce::String& path, const juce::String& attribute);

    /** "path@attribute" */
    juce::String key (const juce::String& path, const juce::String& attribute);

    /** What the desk records hold once the settings are put on the desk,
        by key, as numbers (a flag 1 or 0); a record the settings leave
        alone is not named. */
    std::map<juce::String, double> recalledBy (const DeskSettings& settings);

    /** The value as the processor state writes it is the recalled number. */
    bool isRecalled (const std::map<juce::String, double>& recalled, const juce::String& key, const juce::String& value);
}

/** What a saved session holds that is not the user's work, named here and
    nowhere else: the save questions leave out exactly these. */
namespace SessionLeftOuts
{
    struct Attribute
    {
        const char* element;     // the element's tag; "*" for any
        const char* attribute;
        const char* why;
    };

    /** Every attribute left out. Where an entry holds only sometimes (a
        parameter's value), the print asks the engine each time. */
    const std::vector<Attribute>& attributes();

    /** The attribute of an element of this tag is left out always. */
    bool isLeftOut (const juce::String& element, const juce::String& attribute);

    /** The attribute repeats a parameter's value (the save writes an aux
        send's "enabled" from its switch): the print compares the parameter,
        by the parameters' rules, and leaves the copy out. A change to the
        copy in a saved file still asks, through the parameter it sets. */
    bool repeatsParameter (const juce::String& element, const juce::String& attribute);

    /** A parameter's saved value (the "value" of a "PARAM"): left out where
        the play head sets the parameter; the engine says where. */
    constexpr const char* parameterElement = "PARAM";
    constexpr const char* parameterValue = "value";
}
