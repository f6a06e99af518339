#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <utility>
#include <vector>

/*  What the save questions compare: a session as a save would write it,
    less what a save holds that is not the user's work (SessionLeftOuts).
    The print of the desk now is compared with the print taken when the
    session was last saved, opened or started.

    The parameters' values are kept one by one rather than hashed: which of
    them the play head sets (automation, the tape returns) depends on where
    it stands, so a value is compared only where neither print left it to
    the play head. A value that is what the section at the play head
    recalls now (its stored mix, or the base mix), both saved with the
    sections, is no edit, wherever the play head took the desk; any other
    value is compared.
*/
struct SessionPrint
{
    /** Every saved element and attribute but the parameters' values and the left-outs. */
    uint64_t rest = 0;

    struct Parameter
    {
        juce::String id;
        juce::String value;      // as saved; empty where the play head sets the parameter
        bool recalled = false;   // the value is what the section at the play head recalls

        bool operator== (const Parameter& other) const { return id == other.id && value == other.value && recalled == other.recalled; }
    };

    /** Each parameter the processor state holds, in its order. */
    std::vector<Parameter> parameters;

    /** The user's work differs from what `before` printed: anything in
        `rest`, a parameter come or gone, or a parameter's value where
        neither print left it to the play head and it is not what the
        section at the play head recalls now. */
    bool differsFrom (const SessionPrint& before) const;


    bool operator== (const SessionPrint& other) const { return rest == other.rest && parameters == other.parameters; }
    bool operator!= (const SessionPrint& other) const { return ! operator== (other); }
};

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
