#pragma once

#include <juce_core/juce_core.h>

#include "automation/DeskSettings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ConsoleProcessor;
struct InsertSlot;
enum class InsertLocationType : int;

/** The state of the desk that is not a parameter (routing, sends, insert
    plug-ins, tape, stereo links) as a small "CONSOLE" document. Message
    thread only.

    Numbers read from a text that are not finite are skipped, so they never
    reach the desk or a plug-in; plug-in values are clamped to 0..1.
*/
namespace ConsoleStateText
{
    /** Answers for a hosted plug-in's parameter index whether it is left alone. */
    using InsertParameterFilter = std::function<bool (int)>;

    /** Writer's filter: parameters automation owns, other than the edited one. */
    InsertParameterFilter keepPreviousFilter (const ConsoleProcessor&, InsertLocationType, int strip, int slot, juce::String edited);

    /** Reader's filter: parameters automation drives at time t. */
    InsertParameterFilter drivenFilter (const ConsoleProcessor&, InsertLocationType, int strip, int slot, double t);

    /** The live console as text. Parameters automation owns keep the previous
        text's item, unless they are the edited identifier. */
    juce::String capture (ConsoleProcessor&, const juce::String& previousText, const juce::String& editedId);

    /** Applies a text to the live console; automation is asked at `seconds`
        whether it drives a plug-in parameter. Returns false for an empty or
        unparsable text, which changes nothing. */
    bool apply (ConsoleProcessor&, const juce::String& text, double seconds);

    /** The same for a text already parsed (see ParsedTexts). */
    bool apply (ConsoleProcessor&, const juce::XmlElement& text, double seconds);

    /** The texts parsed lately, each kept with its document: a transport
        that plays through the sections applies the same few texts again
        and again, and parsing one is most of what applying it costs. Holds
        at most maxTexts texts and maxBytes of them; the oldest goes first. */
    class ParsedTexts
    {
    public:
        /** The document of a text, parsed now or found again; null for an
            empty or unparsable text. Valid until the next call. */
        const juce::XmlElement* find (const juce::String& text);

        static constexpr size_t maxTexts = 64;
        static constexpr size_t maxBytes = 4 * 1024 * 1024;

    private:
        struct Entry
        {
            juce::String text;
            std::unique_ptr<juce::XmlElement> document;
        };

        std::vector<Entry> entries;   // oldest first
        size_t bytes = 0;
    };

    /** Reads a text into plain settings, the plug-in values against the
        plug-ins the slots hold now. False for an empty or unparsable text.
        Allocates: the message thread, or a render's set-up. */
    bool decode (ConsoleProcessor&, const juce::String& text, DeskSettings&);
    bool decode (ConsoleProcessor&, const juce::XmlElement& text, DeskSettings&);

    /** Puts decoded settings on the desk from the render thread, between
        two of its blocks: routes, sends, links, bypasses and drives directly,
        plug-in values through the parameter update queue (those automation
        drives at the block's time are left to it). The tape switches
        between off and the buses; a switch into or out of channel mode
        renames and re-pans channels 17-32 on the message thread and is left
        out here. Allocates nothing and waits for nothing. */
    void applyForRender (ConsoleProcessor&, const DeskSettings&) noexcept;

    const juce::XmlElement* findPreviousInsertNode (const juce::XmlElement* previous, const juce::String& elementName,
                                                    int stripIndex, int slotIndex);
    void writeInsertNode (juce::XmlElement& node, const InsertSlot&, const InsertParameterFilter& keepPrevious,
                          const juce::XmlElement* previousNode);

    /** FNV-1a (whole 32-bit steps) over what the text holds besides sends and
        inserts: channel and bus routes, stereo links, the tape's switches and
        both drive banks (in hundredths of a dB). Allocates nothing. */
    uint32_t hash (const ConsoleProcessor&) noexcept;

    /** Brings the insert entries of a stored text in step with the live
        slots: a slot whose plug-in changed gets the new plug-in's current
        values, an emptied slot loses its entries, the same plug-in keeps the
        text's own values. True when the text changed. */
    bool updateInserts (ConsoleProcessor&, juce::String& text);

    /** One "I" element against its live slot; true when it changed. */
    bool syncInsertNode (juce::XmlElement& node, const InsertSlot&);
}
