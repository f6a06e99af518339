/*
 * Turns the desk's routing, sends, insert plugin parameters, tape machine settings and stereo
 * links into "CONSOLE" XML text, and applies such text back to a ConsoleProcessor. capture can
 * copy the values of automated insert parameters from a previous text instead of reading the live
 * plugin. apply skips any parameter that automation drives at the given time and writes desk
 * fields only when their value changes. hash gives a 32-bit fingerprint of routing, links and tape
 * settings. updateInserts rewrites the insert nodes of an existing text whose plugin has changed
 * or is gone.
 */
#include "ConsoleStateText.h"

#include "../engine/ConsoleProcessor.h"
#include "../engine/XmlReading.h"

#include <cmath>

namespace ConsoleStateText
{
namespace
{
    using Kind = InsertLocationType;

    // One row per strip type: its element tag, insert location kind, number of strips and insert
    // slots per strip.
    struct StripKind
    {
        const char* element;
        Kind kind;
        int strips;     // -1: the single master strip, written without "i"
        int slots;
    };

    // capture refers to these rows by position (0 channel, 1 bus, 2 master, 3 aux), so their order
    // must stay as it is.
    const StripKind stripKinds[] = {
        { "CH",     Kind::channel,   32, 8 },
        { "BUS",    Kind::bus,       8,  4 },
        { "MASTER", Kind::master,    -1, 4 },
        { "AUX",    Kind::auxReturn, 2,  4 },
    };

    /** A finite number from a double attribute, or nothing. */
    bool readFinite (const juce::XmlElement& e, const char* name, float& out)
    {
        // The value must be finite both as a double and after narrowing. For example, 1e300 is a
        // finite double but becomes infinity as a float, so it is rejected. On any false return,
        // out keeps its previous value.
        if (! e.hasAttribute (name))
            return false;

        const auto v = e.getStringAttribute (name).getDoubleValue();

        if (! std::isfinite (v) || ! std::isfinite ((float) v))
            return false;

        out = (float) v;
        return true;
    }

    // Any non-zero integer is true. Text that getIntValue reads as 0, such as "true", is false.
    bool readFlag (const juce::XmlElement& e, const char* name, bool& out)
    {
        if (! e.hasAttribute (name))
            return false;

        out = e.getStringAttribute (name).getIntValue() != 0;
        return true;
    }

    bool readInt (const juce::XmlElement& e, const char* name, int& out)
    {
        if (! e.hasAttribute (name))
            return false;

        out = e.getStringAttribute (name).getIntValue();
        return true;
    }

    // The desk's routing, send, link and bypass fields are read by the
    // audio thread while a block runs (single fields, no lock). A text
    // applied while playing mostly agrees with the desk: a field is written
    // only when its value changes, so an agreeing text writes nothing under
    // a running block.
    template <typename Field, typename Value>
    void setIfChanged (Field& field, Value value) noexcept
    {
        // The comparison is done after casting to the field's type, so a value that converts to
        // the current content causes no write.
        if (field != (Field) value)
            field = (Field) value;
    }

    void applyFlag (const juce::XmlElement& e, const char* name, bool& field)
    {
        bool value = false;

        if (readFlag (e, name, value))
            setIfChanged (field, value);
    }

    void applyFinite (const juce::XmlElement& e, const char* name, float& field)
    {
        float value = 0.0f;

        if (readFinite (e, name, value))
            setIfChanged (field, value);
    }

    /** The "i" of an element when it lies in 0..count-1. */
    bool validIndex (const juce::XmlElement& e, int count, int& index)
    {
        // A missing or out-of-range "i" rejects the element. For example, a CH with i="32" is
        // skipped because channels run from 0 to 31.
        return readInt (e, "i", index) && index >= 0 && index < count;
    }

    // Three decimals per entry, so 1.23456 is written as "1.235".
    juce::String fixed3List (const float* values, int count)
    {
        juce::StringArray items;

        for (int i = 0; i < count; ++i)
            items.add (juce::String ((double) values[i], 3));

        return items.joinIntoString (",");
    }

    // Empty text gives an empty array, which lets callers test for an absent list with isEmpty.
    juce::StringArray splitList (const juce::String& text)
    {
        juce::StringArray items;

        if (text.isNotEmpty())
            items.addTokens (text, ",", {});

        return items;
    }

    void applyInserts (ConsoleProcessor& engine, const juce::XmlElement& strip, Kind kind, int stripIndex, int slots, double t)
    {
        for (auto* node : strip.getChildWithTagNameIterator ("I"))
        {
            int slot = 0;

            if (validIndex (*node, slots, slot))
                if (auto* record = engine.getInsertSlot (kind, stripIndex, slot))
                    applyInsertNode (*node, *record, drivenFilter (engine, kind, stripIndex, slot, t));
        }
    }

    // Each setting starts from the machine's current value, so any attribute missing from the
    // element leaves that setting unchanged.
    void applyTape (ConsoleProcessor& engine, const juce::XmlElement& e)
    {
        auto& tape = engine.model.tapeSystem;
        auto& machine = engine.tapeMachine;

        bool en = tape.enabled;
        int mode = tape.routingMode;
        int speed = tape.speedIndex;
        readFlag (e, "en", en);
        readInt (e, "mode", mode);
        readInt (e, "spd", speed);

        // Speed is clamped to 0..2: a stored 5 becomes 2.
        speed = juce::jlimit (0, 2, speed);

        if (speed != tape.speedIndex)
            engine.setTapeSpeed (speed);

        // Routing is compared as a single number, with 0 meaning off. A disabled system counts as
        // 0 whatever its routingMode says.
        const int current = tape.enabled ? tape.routingMode : 0;
        // Disabled or negative modes mean off, and larger modes are capped at 2. en=1 with mode=3
        // asks for bus-to-tape.
        const int wanted = (! en || mode < 0) ? 0 : juce::jmin (mode, 2);

        if (wanted != current)
        {
            if (wanted == 0)
            {
                engine.setChannelToTape (false);
            }
            else if (wanted == 1)
            {
                engine.engageChannelToTape();
            }
            else
            {
                // Channel routing is switched off first when it is active, and only then is bus
                // routing turned on.
                if (tape.enabled && tape.routingMode == 1)
                    engine.setChannelToTape (false);

                engine.setBusToTape (true);
            }
        }

        const auto drvCh = splitList (e.getStringAttribute ("drvCh"));
        const auto drvBus = splitList (e.getStringAttribute ("drvBus"));

        // Either per-bank list being present selects this form. Each bank takes up to 16 entries,
        // clamped to ±24 dB. Entries that getDoubleValue cannot read come back as 0 and are
        // applied as 0 dB.
        if (! drvCh.isEmpty() || ! drvBus.isEmpty())
        {
            const juce::StringArray* banks[2] = { &drvCh, &drvBus };

            for (int bank = 0; bank < 2; ++bank)
            {
                for (int i = 0; i < 16 && i < banks[bank]->size(); ++i)
                {
                    const auto v = (*banks[bank])[i].getDoubleValue();

                    if (std::isfinite (v))
                        machine.setBankTrackDriveDb (bank, i, juce::jlimit (-24.0f, 24.0f, (float) v));
                }
            }

            float out = 0.0f;

            // Output drive is clamped more tightly at the top, to -24..18 dB.
            if (readFinite (e, "outCh", out))
                machine.setBankOutputDriveDb (0, juce::jlimit (-24.0f, 18.0f, out));

            if (readFinite (e, "outBus", out))
                machine.setBankOutputDriveDb (1, juce::jlimit (-24.0f, 18.0f, out));

            // Returning here means the older "drv" and "out" attributes are never read when
            // per-bank lists exist.
            return;
        }

        // Older texts: the active bank only.
        const auto drv = splitList (e.getStringAttribute ("drv"));

        for (int i = 0; i < 16 && i < drv.size(); ++i)
        {
            const auto v = drv[i].getDoubleValue();

            if (std::isfinite (v))
                machine.setTrackDriveDb (i, (float) v);
        }

        float out = 0.0f;

        if (readFinite (e, "out", out))
            machine.setOutputDriveDb (out);
    }
}

//==============================================================================
const juce::String* insertLaneId (const ConsoleProcessor& engine, InsertLocationType kind, int strip, int slot, int n) noexcept
{
    // Returns a pointer into the engine's lane id tables, or null for a parameter index outside
    // 0..255 or a strip or slot outside the kind's bounds. The master has one strip, so strip is
    // ignored there.
    if (n < 0 || n >= 256 || slot < 0)
        return nullptr;

    switch (kind)
    {
        case Kind::channel:   return strip >= 0 && strip < 32 && slot < 8 ? &engine.channelInsertLaneIds[strip][slot][n] : nullptr;
        case Kind::bus:       return strip >= 0 && strip < 8 && slot < 4 ? &engine.busInsertLaneIds[strip][slot][n] : nullptr;
        case Kind::auxReturn: return strip >= 0 && strip < 2 && slot < 4 ? &engine.auxInsertLaneIds[strip][slot][n] : nullptr;
        case Kind::master:    return slot < 4 ? &engine.masterInsertLaneIds[slot][n] : nullptr;
        default:              return nullptr;
    }
}

// True for parameter n when its lane is automated and it is not the edited id, where an empty
// edited id excludes nothing. The lambda holds the engine by reference, so it must not outlive the
// engine.
InsertParameterFilter keepPreviousFilter (const ConsoleProcessor& engine, InsertLocationType kind, int strip, int slot, juce::String edited)
{
    return [&engine, kind, strip, slot, edited] (int n)
    {
        auto* id = insertLaneId (engine, kind, strip, slot, n);
        return id != nullptr && (edited.isEmpty() || *id != edited) && engine.automation.isParameterAutomated (*id);
    };
}

// True when automation drives parameter n's lane at time t. The engine is again held by reference.
InsertParameterFilter drivenFilter (const ConsoleProcessor& engine, InsertLocationType kind, int strip, int slot, double t)
{
    return [&engine, kind, strip, slot, t] (int n)
    {
        auto* id = insertLaneId (engine, kind, strip, slot, n);
        return id != nullptr && engine.automation.isParameterDrivenAt (*id, t);
    };
}

// A negative strip index, used for the master, takes the first element with the tag. Otherwise
// only the first strip whose "i" matches is searched, and it yields null if that strip has no
// matching slot.
const juce::XmlElement* findPreviousInsertNode (const juce::XmlElement* previous, const juce::String& elementName,
                                                int stripIndex, int slotIndex)
{
    if (previous == nullptr)
        return nullptr;

    for (auto* strip : previous->getChildWithTagNameIterator (elementName))
    {
        if (stripIndex >= 0 && strip->getIntAttribute ("i", -1) != stripIndex)
            continue;

        for (auto* node : strip->getChildWithTagNameIterator ("I"))
            if (node->getIntAttribute ("i", -1) == slotIndex)
                return node;

        return nullptr;    // later strips with the same index are not searched
    }

    return nullptr;
}

// An empty slot writes nothing, so its node keeps only its "i".
void writeInsertNode (juce::XmlElement& node, const InsertSlot& slot, const InsertParameterFilter& keepPrevious,
                      const juce::XmlElement* previousNode)
{
    if (slot.instance == nullptr)
        return;

    node.setAttribute ("byp", slot.bypassed ? 1 : 0);
    node.setAttribute ("pid", slot.identifier);

    const auto previousItems = previousNode != nullptr ? splitList (previousNode->getStringAttribute ("pv")) : juce::StringArray();
    const auto& parameters = slot.instance->getParameters();
    juce::String pv;

    // The pv list keeps one position per parameter, leaving empty entries for parameters that are
    // not automatable, so an item's position is always its parameter index. For example, three
    // parameters whose middle one is not automatable give "0.500000,,0.250000".
    for (int n = 0; n < parameters.size(); ++n)
    {
        if (n > 0)
            pv << ",";

        auto* p = parameters[n];

        if (! p->isAutomatable())
            continue;

        // An automated parameter takes the previous text's item at the same position when that
        // list is long enough. Otherwise the plugin's current normalised value is written with 6
        // decimals.
        if (keepPrevious && keepPrevious (n) && previousItems.size() > n)
            pv << previousItems[n];
        else
            pv << juce::String ((double) p->getValue(), 6);
    }

    // pv is left out when there is nothing to join, as with a plugin that has no parameters.
    if (pv.isNotEmpty())
        node.setAttribute ("pv", pv);
}

// Bypass is applied even when the slot holds no plugin. Values are read only from a loaded plugin.
void applyInsertNode (const juce::XmlElement& node, InsertSlot& slot, const InsertParameterFilter& driven)
{
    applyFlag (node, "byp", slot.bypassed);

    if (slot.instance == nullptr)
        return;

    const auto items = splitList (node.getStringAttribute ("pv"));
    const auto& parameters = slot.instance->getParameters();

    for (int n = 0; n < items.size() && n < parameters.size(); ++n)
    {
        // Driven, empty and non-automatable entries are skipped. Every other finite entry is
        // clamped to the normalised 0..1 range and set through setValueNotifyingHost.
        if ((driven && driven (n)) || items[n].isEmpty() || ! parameters[n]->isAutomatable())
            continue;

        const auto v = items[n].getDoubleValue();

        if (std::isfinite (v))
            parameters[n]->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, (float) v));
    }
}

//==============================================================================
juce::String capture (ConsoleProcessor& engine, const juce::String& previousText, const juce::String& editedId)
{
    // Text that is empty or fails to parse leaves previous null, so every parameter is read from
    // the live plugins.
    std::unique_ptr<juce::XmlElement> previous;

    if (previousText.isNotEmpty())
        previous = XmlReading::parse (previousText);

    juce::XmlElement root ("CONSOLE");
    auto& model = engine.model;

    // The master is passed as -1. jmax turns that into strip 0 for slot lookups, while
    // findPreviousInsertNode receives -1 and takes the first MASTER element.
    auto addInserts = [&] (juce::XmlElement& strip, const StripKind& kind, int stripIndex)
    {
        for (int s = 0; s < kind.slots; ++s)
        {
            auto* node = strip.createNewChildElement ("I");
            node->setAttribute ("i", s);

            if (auto* slot = engine.getInsertSlot (kind.kind, juce::jmax (0, stripIndex), s))
                writeInsertNode (*node, *slot, keepPreviousFilter (engine, kind.kind, juce::jmax (0, stripIndex), s, editedId),
                                 findPreviousInsertNode (previous.get(), kind.element, stripIndex, s));
        }
    };

    for (int i = 0; i < 32; ++i)
    {
        const auto& ch = model.channels[i];
        auto* e = root.createNewChildElement ("CH");
        e->setAttribute ("i", i);
        e->setAttribute ("rm", ch.routeToMaster ? 1 : 0);
        e->setAttribute ("brm", (int) ch.busRouteMask);
        e->setAttribute ("stt", ch.sendToTape ? 1 : 0);
        e->setAttribute ("tsl", (double) ch.tapeSendLevel);

        for (int k = 0; k < 2; ++k)
        {
            auto* s = e->createNewChildElement ("S");
            s->setAttribute ("i", k);
            s->setAttribute ("l", (double) ch.sends[k].level);
            s->setAttribute ("e", ch.sends[k].enabled ? 1 : 0);
            s->setAttribute ("p", ch.sends[k].preFader ? 1 : 0);
            s->setAttribute ("t", (int) ch.sends[k].busTarget);
        }

        addInserts (*e, stripKinds[0], i);
    }

    for (int b = 0; b < 8; ++b)
    {
        auto* e = root.createNewChildElement ("BUS");
        e->setAttribute ("i", b);
        e->setAttribute ("rm", model.buses[b].routeToMaster ? 1 : 0);
        e->setAttribute ("brm", (int) model.buses[b].busRouteMask);
        addInserts (*e, stripKinds[1], b);
    }

    addInserts (*root.createNewChildElement ("MASTER"), stripKinds[2], -1);

    for (int a = 0; a < 2; ++a)
    {
        auto* e = root.createNewChildElement ("AUX");
        e->setAttribute ("i", a);
        addInserts (*e, stripKinds[3], a);
    }

    const auto& tape = model.tapeSystem;
    auto* t = root.createNewChildElement ("TAPE");
    t->setAttribute ("en", tape.enabled ? 1 : 0);
    t->setAttribute ("mode", (int) tape.routingMode);
    t->setAttribute ("spd", (int) tape.speedIndex);
    t->setAttribute ("drvCh", fixed3List (engine.tapeMachine.bankTrackDriveDb[0], 16));
    t->setAttribute ("drvBus", fixed3List (engine.tapeMachine.bankTrackDriveDb[1], 16));
    t->setAttribute ("outCh", (double) engine.tapeMachine.bankOutputDriveDb[0]);
    t->setAttribute ("outBus", (double) engine.tapeMachine.bankOutputDriveDb[1]);

    // One bit per stereo pair: links on pairs 0 and 2 give sl = 5.
    int sl = 0, sfl = 0;

    for (int p = 0; p < 16; ++p)
    {
        sl |= model.stereoLink[p] ? (1 << p) : 0;
        sfl |= model.stereoFullLink[p] ? (1 << p) : 0;
    }

    auto* links = root.createNewChildElement ("LINKS");
    links->setAttribute ("sl", sl);
    links->setAttribute ("sfl", sfl);

    return root.toString();
}

// Returns false only for empty or unparsable text. Otherwise it returns true even if no element
// matched. The applying scope is held across every write below.
bool apply (ConsoleProcessor& engine, const juce::String& text, double seconds)
{
    if (text.isEmpty())
        return false;

    const AutomationApplyingScope applying (engine.automation);
    const auto root = XmlReading::parse (text);

    if (root == nullptr)
        return false;

    auto& model = engine.model;

    for (auto* e : root->getChildIterator())
    {
        int index = 0;

        // Children are applied in document order. Unknown tags and elements with a bad "i" are
        // ignored, and a repeated strip overwrites what an earlier one set.
        if (e->hasTagName ("CH") && validIndex (*e, 32, index))
        {
            auto& ch = model.channels[index];
            applyFlag (*e, "rm", ch.routeToMaster);

            int mask = 0;

            // Only the low 8 bits of the mask are kept: 257 is stored as 1.
            if (readInt (*e, "brm", mask))
                setIfChanged (ch.busRouteMask, (uint8_t) (mask & 0xff));

            applyFlag (*e, "stt", ch.sendToTape);
            applyFinite (*e, "tsl", ch.tapeSendLevel);

            for (auto* s : e->getChildWithTagNameIterator ("S"))
            {
                int k = 0;

                if (! validIndex (*s, 2, k))
                    continue;

                auto& send = ch.sends[k];
                applyFinite (*s, "l", send.level);
                applyFlag (*s, "e", send.enabled);
                applyFlag (*s, "p", send.preFader);

                int target = 0;

                if (readInt (*s, "t", target))
                    setIfChanged (send.busTarget, target);
            }

            applyInserts (engine, *e, Kind::channel, index, 8, seconds);
        }
        else if (e->hasTagName ("BUS") && validIndex (*e, 8, index))
        {
            applyFlag (*e, "rm", model.buses[index].routeToMaster);

            int mask = 0;

            if (readInt (*e, "brm", mask))
                setIfChanged (model.buses[index].busRouteMask, (uint8_t) (mask & 0xff));

            applyInserts (engine, *e, Kind::bus, index, 4, seconds);
        }
        else if (e->hasTagName ("MASTER"))
        {
            // The master has a single strip, so any "i" it carries is ignored.
            applyInserts (engine, *e, Kind::master, 0, 4, seconds);
        }
        else if (e->hasTagName ("AUX") && validIndex (*e, 2, index))
        {
            applyInserts (engine, *e, Kind::auxReturn, index, 4, seconds);
        }
        else if (e->hasTagName ("TAPE"))
        {
            applyTape (engine, *e);
        }
        else if (e->hasTagName ("LINKS"))
        {
            // A missing attribute reads as 0, so a LINKS element without "sl" or "sfl" clears
            // every link of that kind.
            const auto sl = e->getStringAttribute ("sl").getIntValue();
            const auto sfl = e->getStringAttribute ("sfl").getIntValue();

            for (int p = 0; p < 16; ++p)
            {
                setIfChanged (model.stereoLink[p], ((sl >> p) & 1) != 0);
                setIfChanged (model.stereoFullLink[p], ((sfl >> p) & 1) != 0);
            }
        }
    }

    return true;
}

//==============================================================================
uint32_t hash (const ConsoleProcessor& engine) noexcept
{
    // Each step XORs a 32-bit word into the hash and multiplies by a fixed odd constant. Only
    // routing, links and tape settings are covered, not sends or insert parameters.
    uint32_t h = 2166136261u;
    auto step = [&h] (uint32_t v) { h = (h ^ v) * 16777619u; };
    // Drives are rounded to hundredths of a dB, so 1.234 dB and 1.2349 dB both feed 123 and hash
    // the same.
    auto q = [] (float db) { return (uint32_t) juce::roundToInt (db * 100.0f); };
    const auto& model = engine.model;

    for (int i = 0; i < 32; ++i)
        step ((model.channels[i].routeToMaster ? 1u : 0u) | ((uint32_t) model.channels[i].busRouteMask << 1));

    for (int b = 0; b < 8; ++b)
        step ((model.buses[b].routeToMaster ? 1u : 0u) | ((uint32_t) model.buses[b].busRouteMask << 1));

    uint32_t sl = 0, sfl = 0;

    for (int p = 0; p < 16; ++p)
    {
        sl |= model.stereoLink[p] ? (1u << p) : 0u;
        sfl |= model.stereoFullLink[p] ? (1u << p) : 0u;
    }

    step (sl);
    step (sfl);

    const auto& tape = model.tapeSystem;
    // Tape state is packed as enabled in bit 0, mode from bit 1 and speed from bit 3. Enabled,
    // mode 2 and speed 1 give 1 | 4 | 8 = 13.
    step ((tape.enabled ? 1u : 0u) | ((uint32_t) tape.routingMode << 1) | ((uint32_t) tape.speedIndex << 3));

    for (int track = 0; track < 16; ++track)
    {
        step (q (engine.tapeMachine.bankTrackDriveDb[0][track]));
        step (q (engine.tapeMachine.bankTrackDriveDb[1][track]));
    }

    step (q (engine.tapeMachine.bankOutputDriveDb[0]));
    step (q (engine.tapeMachine.bankOutputDriveDb[1]));
    return h;
}

// Returns whether the node changed. A node whose pid matches the loaded plugin is kept with its
// values. Any other node for a loaded slot is rewritten from the live plugin with no previous
// values. An empty slot's node loses its byp, pid and pv attributes if it has any.
bool syncInsertNode (juce::XmlElement& node, const InsertSlot& slot)
{
    if (slot.instance != nullptr)
    {
        if (node.hasAttribute ("pid") && node.getStringAttribute ("pid") == slot.identifier)
            return false;

        for (auto* name : { "byp", "pid", "pv" })
            node.removeAttribute (name);

        writeInsertNode (node, slot, {}, nullptr);
        return true;
    }

    if (! node.hasAttribute ("pv") && ! node.hasAttribute ("pid") && ! node.hasAttribute ("byp"))
        return false;

    for (auto* name : { "byp", "pid", "pv" })
        node.removeAttribute (name);

    return true;
}

// Returns false without touching the text when it is empty, fails to parse or already matches
// every slot. A MASTER without "i" counts as strip 0, while other strips without one are skipped.
bool updateInserts (ConsoleProcessor& engine, juce::String& text)
{
    if (text.isEmpty())
        return false;

    auto document = XmlReading::parse (text);

    if (document == nullptr)
        return false;

    bool changed = false;

    for (auto* strip : document->getChildIterator())
    {
        const auto& tag = strip->getTagName();
        const bool master = tag == "MASTER";

        if (! master && tag != "CH" && tag != "BUS" && tag != "AUX")
            continue;

        int e = 0;

        if (! readInt (*strip, "i", e))
        {
            if (! master)
                continue;

            e = 0;
        }

        if (e < 0)
            continue;

        for (auto* node : strip->getChildWithTagNameIterator ("I"))
        {
            int n = 0;

            if (! readInt (*node, "i", n) || n < 0)
                continue;

            InsertSlot* slot = nullptr;

            // Bounds are checked per tag before the slot arrays are indexed. Nodes outside them
            // are left as they are.
            if (tag == "CH" && e < 32 && n < 8)        slot = &engine.channelInserts[e][n];
            else if (tag == "BUS" && e < 8 && n < 4)   slot = &engine.busInserts[e][n];
            else if (tag == "AUX" && e < 2 && n < 4)   slot = &engine.auxInserts[e][n];
            else if (master && n < 4)                  slot = &engine.masterInserts[n];

            if (slot != nullptr)
                changed = syncInsertNode (*node, *slot) || changed;
        }
    }

    // The text is re-serialised only when a node changed, so text that already matches keeps its
    // exact form.
    if (changed)
        text = document->toString();

    return changed;
}
}
