/*
 * Turns the desk's routing, sends, insert slots, tape settings and stereo links into an XML text
 * and back. capture writes the current desk and can keep automated insert values from an earlier
 * text. decode reads a text into DeskSettings, where each field may be absent, so a text changes
 * only what it names. The live apply and applyForRender push those settings onto the engine in a
 * fixed order. Both skip insert parameters that automation drives and write desk fields only when
 * they change, since the audio thread reads them. ParsedTexts keeps parsed documents for reuse,
 * hash fingerprints the routing and tape state, and updateInserts brings a text's insert nodes in
 * line with the loaded plug-ins.
 */
#include "ConsoleStateText.h"

#include "ConsoleProcessor.h"
#include "engine/XmlReading.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ConsoleStateText
{
namespace
{
    using Kind = InsertLocationType;

    // One row per strip element: its tag, slot kind, strip count and slots per strip.
    struct StripKind
    {
        const char* element;
        Kind kind;
        int strips;     // -1: the single master strip, written without "i"
        int slots;
    };

    // capture uses these rows by position (0 channel, 1 bus, 2 master, 3 aux), so the order
    // matters.
    const StripKind stripKinds[] = {
        { "CH",     Kind::channel,   32, 8 },
        { "BUS",    Kind::bus,       8,  4 },
        { "MASTER", Kind::master,    -1, 4 },
        { "AUX",    Kind::auxReturn, 2,  4 },
    };

    /** A finite number from a double attribute, or nothing. */
    bool readFinite (const juce::XmlElement& e, const char* name, float& out)
    {
        if (! e.hasAttribute (name))
            return false;

        const auto v = e.getStringAttribute (name).getDoubleValue();

        // A number finite as a double but out of float range, such as 1e300, is rejected too.
        if (! std::isfinite (v) || ! std::isfinite ((float) v))
            return false;

        out = (float) v;
        return true;
    }

    bool readFlag (const juce::XmlElement& e, const char* name, bool& out)
    {
        if (! e.hasAttribute (name))
            return false;

        // Any nonzero integer reads as true, and text that is not a number reads as 0, which is
        // false.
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
    // audio thread while a block runs (relaxed atomics, a route one word,
    // no lock). A text
    // applied while playing mostly agrees with the desk: a field is written
    // only when its value changes, so an agreeing text writes nothing under
    // a running block.
    template <typename Field, typename Value>
    void setIfChanged (Field& field, Value value) noexcept
    {
        // The value is cast to the field's type before comparing, so the comparison matches what
        // would be stored.
        if (field != (Field) value)
            field = (Field) value;
    }

    std::optional<bool> flagOf (const juce::XmlElement& e, const char* name)
    {
        bool value = false;
        return readFlag (e, name, value) ? std::optional<bool> (value) : std::nullopt;
    }

    std::optional<int> intOf (const juce::XmlElement& e, const char* name)
    {
        int value = 0;
        return readInt (e, name, value) ? std::optional<int> (value) : std::nullopt;
    }

    std::optional<uint8_t> maskOf (const juce::XmlElement& e, const char* name)
    {
        int value = 0;
        // Only the low 8 bits are kept, e.g. 300 becomes 44.
        return readInt (e, name, value) ? std::optional<uint8_t> ((uint8_t) (value & 0xff)) : std::nullopt;
    }

    float finiteOf (const juce::XmlElement& e, const char* name)
    {
        float value = 0.0f;
        // A missing or non-finite attribute gives DeskSettings::absent, and callers treat a
        // non-finite result as not given.
        return readFinite (e, name, value) ? value : DeskSettings::absent;
    }

    template <typename Field, typename Value>
    void setIfGiven (Field& field, const std::optional<Value>& value) noexcept
    {
        if (value.has_value())
            setIfChanged (field, *value);
    }

    template <typename Field>
    void setIfGiven (Field& field, float value) noexcept
    {
        if (std::isfinite (value))
            setIfChanged (field, value);
    }

    /** A route's halves as given (either may be absent), stored as one word. */
    void setIfGiven (StripRoute& route, const std::optional<bool>& toMaster, const std::optional<uint8_t>& busMask) noexcept
    {
        // When only one half is given, the other comes from the current route. For example, brm =
        // 5 alone keeps the current toMaster flag with mask 5. The whole word is written at once
        // so a block never sees half a route.
        if (toMaster.has_value() || busMask.has_value())
        {
            const int word = StripRoute::wordOf (toMaster.value_or (route.toMaster()), busMask.value_or (route.busMask()));

            if (route.word() != word)
                route.setWord (word);
        }
    }

    /** The "i" of an element when it lies in 0..count-1. */
    bool validIndex (const juce::XmlElement& e, int count, int& index)
    {
        // A missing "i" fails just as an out-of-range one does.
        return readInt (e, "i", index) && index >= 0 && index < count;
    }

    template <typename Value>
    juce::String fixed3List (const Value* values, int count)
    {
        juce::StringArray items;

        // Three decimals after a float cast, e.g. -1.23456 is written "-1.235".
        for (int i = 0; i < count; ++i)
            items.add (juce::String ((double) (float) values[i], 3));

        return items.joinIntoString (",");
    }

    juce::StringArray splitList (const juce::String& text)
    {
        juce::StringArray items;

        if (text.isNotEmpty())
            items.addTokens (text, ",", {});

        return items;
    }

    /** The flat index of a slot (see DeskSettings::Insert). */
    int flatSlotIndex (Kind kind, int strip, int slot) noexcept
    {
        // Packs all slots into one range: 32 channels × 8 fill 0-255, 8 buses × 4 fill 256-287, 2
        // aux returns × 4 fill 288-295, and the master's 4 fill 296-299. For example, channel 5
        // slot 3 gives 43, and bus 2 slot 1 gives 265.
        switch (kind)
        {
            case Kind::channel:   return strip * 8 + slot;
            case Kind::bus:       return 256 + strip * 4 + slot;
            case Kind::auxReturn: return 288 + strip * 4 + slot;
            case Kind::master:    return 296 + slot;
            default:              return -1;
        }
    }

    void slotOfFlatIndex (int flat, Kind& kind, int& strip, int& slot) noexcept
    {
        // The inverse of flatSlotIndex, e.g. 265 gives bus 2 slot 1. Anything from 296 up is taken
        // as the master.
        if (flat < 256)       { kind = Kind::channel;   strip = flat / 8;         slot = flat % 8; }
        else if (flat < 288)  { kind = Kind::bus;       strip = (flat - 256) / 4; slot = (flat - 256) % 4; }
        else if (flat < 296)  { kind = Kind::auxReturn; strip = (flat - 288) / 4; slot = (flat - 288) % 4; }
        else                  { kind = Kind::master;    strip = 0;                slot = flat - 296; }
    }

    /** One "I" element into its slot's entry; a second element for the same
        slot adds to what the first one set. */
    void decodeInsertNode (const juce::XmlElement& node, const InsertSlot& slot, DeskSettings::Insert& entry)
    {
        // Bypass is read even when the slot holds no plug-in.
        if (const auto bypassed = flagOf (node, "byp"))
            entry.bypassed = bypassed;

        if (slot.instance == nullptr)
            return;

        const auto items = splitList (node.getStringAttribute ("pv"));
        const auto& parameters = slot.instance->getParameters();
        // Only as many values as both the list and the plug-in have are read. Earlier entries are
        // padded with absent so each index stays its parameter's.
        const int count = juce::jmin (items.size(), parameters.size());

        if ((int) entry.values.size() < count)
            entry.values.resize ((size_t) count, DeskSettings::absent);

        for (int n = 0; n < count; ++n)
        {
            // Empty items and parameters that are not automatable keep what an earlier element
            // gave.
            if (items[n].isEmpty() || ! parameters[n]->isAutomatable())
                continue;

            const auto v = items[n].getDoubleValue();

            // Values are clamped to 0-1, e.g. "1.5" becomes 1.0.
            if (std::isfinite (v))
                entry.values[(size_t) n] = juce::jlimit (0.0f, 1.0f, (float) v);
        }
    }

    void decodeInserts (ConsoleProcessor& engine, const juce::XmlElement& strip, Kind kind, int stripIndex, int slots,
                        DeskSettings& out)
    {
        for (auto* node : strip.getChildWithTagNameIterator ("I"))
        {
            int slot = 0;

            if (! validIndex (*node, slots, slot))
                continue;

            // A slot the engine doesn't have is skipped, and so is its element.
            if (auto* record = engine.getInsertSlot (kind, stripIndex, slot))
            {
                const int flat = flatSlotIndex (kind, stripIndex, slot);
                // Entries are found by flat index, so repeated elements for one slot merge into
                // one entry.
                auto entry = std::find_if (out.inserts.begin(), out.inserts.end(),
                                           [flat] (const DeskSettings::Insert& e) { return e.flat == flat; });

                if (entry == out.inserts.end())
                {
                    out.inserts.push_back ({});
                    entry = std::prev (out.inserts.end());
                    entry->flat = flat;
                }

                decodeInsertNode (*node, *record, *entry);

                // An entry that ends up giving nothing is dropped, so inserts holds only slots the
                // text changes.
                if (! entry->bypassed.has_value() && entry->values.empty())
                    out.inserts.erase (entry);
            }
        }
    }

    void decodeTape (const juce::XmlElement& e, DeskSettings::Tape& tape)
    {
        if (const auto en = flagOf (e, "en"))     tape.enabled = en;
        if (const auto mode = intOf (e, "mode"))  tape.mode = mode;
        if (const auto speed = intOf (e, "spd"))  tape.speed = speed;

        const auto drvCh = splitList (e.getStringAttribute ("drvCh"));
        const auto drvBus = splitList (e.getStringAttribute ("drvBus"));

        // Either bank list marks the text as banked. Bank 0 reads drvCh and bank 1 reads drvBus,
        // and non-finite items are left as they were.
        if (! drvCh.isEmpty() || ! drvBus.isEmpty())
        {
            const juce::StringArray* banks[2] = { &drvCh, &drvBus };
            tape.banks = true;

            for (int bank = 0; bank < 2; ++bank)
            {
                for (int i = 0; i < 16 && i < banks[bank]->size(); ++i)
                {
                    const auto v = (*banks[bank])[i].getDoubleValue();

                    // Track drives are clamped to ±24 dB and output drives to -24..18 dB.
                    if (std::isfinite (v))
                        tape.bankTrackDriveDb[bank][i] = juce::jlimit (-24.0f, 24.0f, (float) v);
                }
            }

            const float outputs[2] = { finiteOf (e, "outCh"), finiteOf (e, "outBus") };

            for (int bank = 0; bank < 2; ++bank)
                if (std::isfinite (outputs[bank]))
                    tape.bankOutputDriveDb[bank] = juce::jlimit (-24.0f, 18.0f, outputs[bank]);

            return;
        }

        // Older texts: the active bank only.
        const auto drv = splitList (e.getStringAttribute ("drv"));

        // Older drives are taken as given, with no clamp.
        for (int i = 0; i < 16 && i < drv.size(); ++i)
        {
            const auto v = drv[i].getDoubleValue();

            if (std::isfinite (v))
                tape.trackDriveDb[i] = (float) v;
        }

        tape.outputDriveDb = finiteOf (e, "out");
    }

    /** The routing mode a text asks for (0 off, 1 channels, 2 buses) and the one the desk is in. */
    int wantedTapeMode (const ConsoleProcessor& engine, const DeskSettings::Tape& settings) noexcept
    {
        const auto& tape = engine.getConsoleModel().tapeSystem;
        const bool en = settings.enabled.value_or (tape.enabled);
        const int mode = settings.mode.value_or (tape.routingMode);
        // Absent fields fall back to the desk. A disabled machine or a negative mode gives 0, and
        // a mode above 2 is held at 2, e.g. en = 1 with mode = 5 gives 2.
        return (! en || mode < 0) ? 0 : juce::jmin (mode, 2);
    }

    int currentTapeMode (const ConsoleProcessor& engine) noexcept
    {
        const auto& tape = engine.getConsoleModel().tapeSystem;
        return tape.enabled ? (int) tape.routingMode : 0;
    }

    void applyTapeMode (ConsoleProcessor& engine, int wanted)
    {
        const auto& tape = engine.getConsoleModel().tapeSystem;

        if (wanted == 0)
        {
            // Switching off takes down whichever mode is on and remembers it.
            engine.setChannelToTape (false);
        }
        else if (wanted == 1)
        {
            // This may be refused when files sit on channels 17-32, leaving the mode as it was.
            engine.engageChannelToTape();
        }
        else
        {
            // Channel mode must be taken down first, because setBusToTape (true) returns without
            // change while it is on.
            if (tape.enabled && tape.routingMode == 1)
                engine.setChannelToTape (false);

            engine.setBusToTape (true);
        }
    }

    void applyTapeDrives (ConsoleProcessor& engine, const DeskSettings::Tape& settings) noexcept
    {
        auto& machine = engine.getTapeDeck();

        // A banked text sets both banks. An older text sets only the active bank through the
        // unbanked setters.
        if (settings.banks)
        {
            for (int bank = 0; bank < 2; ++bank)
            {
                for (int i = 0; i < 16; ++i)
                    if (std::isfinite (settings.bankTrackDriveDb[bank][i]))
                        machine.setBankTrackDriveDb (bank, i, settings.bankTrackDriveDb[bank][i]);

                if (std::isfinite (settings.bankOutputDriveDb[bank]))
                    machine.setBankOutputDriveDb (bank, settings.bankOutputDriveDb[bank]);
            }

            return;
        }

        for (int i = 0; i < 16; ++i)
            if (std::isfinite (settings.trackDriveDb[i]))
                machine.setTrackDriveDb (i, settings.trackDriveDb[i]);

        if (std::isfinite (settings.outputDriveDb))
            machine.setOutputDriveDb (settings.outputDriveDb);
    }

    void applySpeed (ConsoleProcessor& engine, const DeskSettings::Tape& settings)
    {
        if (! settings.speed.has_value())
            return;

        const int speed = juce::jlimit (0, 2, *settings.speed);

        // The speed is set only when the clamped value differs from the desk's.
        if (speed != engine.getConsoleModel().tapeSystem.speedIndex)
            engine.setTapeSpeed (speed);
    }

    /** Routes, sends and the tape send of every channel and bus. */
    void applyStrips (ConsoleProcessor& engine, const DeskSettings& settings) noexcept
    {
        auto& model = engine.getConsoleModel();

        for (int i = 0; i < 32; ++i)
        {
            const auto& from = settings.channels[i];
            auto& ch = model.channels[i];
            setIfGiven (ch.route, from.routeToMaster, from.busRouteMask);
            setIfGiven (ch.sendToTape, from.sendToTape);
            setIfGiven (ch.tapeSendLevel, from.tapeSendLevel);

            for (int k = 0; k < 2; ++k)
            {
                setIfGiven (ch.sends[k].level, from.sends[k].level);
                setIfGiven (ch.sends[k].enabled, from.sends[k].enabled);
                setIfGiven (ch.sends[k].preFader, from.sends[k].preFader);
                setIfGiven (ch.sends[k].busTarget, from.sends[k].busTarget);
            }
        }

        for (int b = 0; b < 8; ++b)
        {
            setIfGiven (model.buses[b].route, settings.buses[b].routeToMaster, settings.buses[b].busRouteMask);
        }
    }

    void applyLinks (ConsoleProcessor& engine, const DeskSettings::Links& links) noexcept
    {
        // Without a LINKS element the links stay as they are. With one, all 16 pairs are written,
        // bit p of each mask giving pair p; e.g. sl = 5 links pairs 0 and 2 and unlinks the rest.
        if (! links.present)
            return;

        for (int p = 0; p < 16; ++p)
        {
            setIfChanged (engine.getConsoleModel().stereoLink[p], ((links.stereoLink >> p) & 1) != 0);
            setIfChanged (engine.getConsoleModel().stereoFullLink[p], ((links.fullLink >> p) & 1) != 0);
        }
    }

    /** Every named slot's bypass and plug-in values; `setValue (slot, parameter index, parameter, value)`
        sets what `driven (slot's kind, strip, slot, parameter index)` leaves to the text. */
    template <typename Driven, typename SetValue>
    void applyInserts (ConsoleProcessor& engine, const DeskSettings& settings, Driven&& driven, SetValue&& setValue)
    {
        for (const auto& entry : settings.inserts)
        {
            Kind kind = Kind::channel;
            int strip = 0, slot = 0;
            slotOfFlatIndex (entry.flat, kind, strip, slot);
            auto* record = engine.getInsertSlot (kind, strip, slot);

            if (record == nullptr)
                continue;

            // Bypass is applied even when the slot holds no plug-in.
            setIfGiven (record->bypassed, entry.bypassed);

            if (record->instance == nullptr || entry.values.empty())
                continue;

            const auto& parameters = record->instance->getParameters();
            const int count = juce::jmin ((int) entry.values.size(), parameters.size());

            for (int n = 0; n < count; ++n)
            {
                const float v = entry.values[(size_t) n];

                // Values that are absent, or that the driven test claims for automation, are left
                // alone.
                if (std::isfinite (v) && ! driven (kind, strip, slot, n))
                    setValue (*parameters[n], v);
            }
        }
    }
}

//==============================================================================
InsertParameterFilter keepPreviousFilter (const ConsoleProcessor& engine, InsertLocationType kind, int strip, int slot, juce::String edited)
{
    // Keeps the earlier text's value for automated lanes, except the lane being edited. An empty
    // edited id keeps every automated lane.
    return [&engine, kind, strip, slot, edited] (int n)
    {
        auto* id = engine.getInsertLaneId (kind, strip, slot, n);
        return id != nullptr && (edited.isEmpty() || *id != edited) && engine.getAutomationManager().isParameterAutomated (*id);
    };
}

InsertParameterFilter drivenFilter (const ConsoleProcessor& engine, InsertLocationType kind, int strip, int slot, double t)
{
    // True for lanes whose automation drives the parameter at time t.
    return [&engine, kind, strip, slot, t] (int n)
    {
        auto* id = engine.getInsertLaneId (kind, strip, slot, n);
        return id != nullptr && engine.getAutomationManager().isParameterDrivenAt (*id, t);
    };
}

const juce::XmlElement* findPreviousInsertNode (const juce::XmlElement* previous, const juce::String& elementName,
                                                int stripIndex, int slotIndex)
{
    if (previous == nullptr)
        return nullptr;

    for (auto* strip : previous->getChildWithTagNameIterator (elementName))
    {
        // The master is searched with -1, which matches the first element of that tag whatever its
        // "i".
        if (stripIndex >= 0 && strip->getIntAttribute ("i", -1) != stripIndex)
            continue;

        for (auto* node : strip->getChildWithTagNameIterator ("I"))
            if (node->getIntAttribute ("i", -1) == slotIndex)
                return node;

        return nullptr;    // later strips with the same index are not searched
    }

    return nullptr;
}

void writeInsertNode (juce::XmlElement& node, const InsertSlot& slot, const InsertParameterFilter& keepPrevious,
                      const juce::XmlElement* previousNode)
{
    // An empty slot writes nothing, so the node keeps only its "i".
    if (slot.instance == nullptr)
        return;

    node.setAttribute ("byp", slot.bypassed ? 1 : 0);
    node.setAttribute ("pid", slot.identifier);

    const auto previousItems = previousNode != nullptr ? splitList (previousNode->getStringAttribute ("pv")) : juce::StringArray();
    const auto& parameters = slot.instance->getParameters();
    juce::String pv;

    // Each parameter keeps its place in the list: a non-automatable one leaves an empty item, so
    // three parameters with the middle one not automatable give "0.500000,,0.250000".
    for (int n = 0; n < parameters.size(); ++n)
    {
        if (n > 0)
            pv << ",";

        auto* p = parameters[n];

        if (! p->isAutomatable())
            continue;

        // The earlier value is kept only when the earlier list reaches this index. Otherwise the
        // live value is written with six decimals.
        if (keepPrevious && keepPrevious (n) && previousItems.size() > n)
            pv << previousItems[n];
        else
            pv << juce::String ((double) p->getValue(), 6);
    }

    if (pv.isNotEmpty())
        node.setAttribute ("pv", pv);
}

//==============================================================================
juce::String capture (ConsoleProcessor& engine, const juce::String& previousText, const juce::String& editedId)
{
    std::unique_ptr<juce::XmlElement> previous;

    // An earlier text that fails to parse leaves previous null, and every value is then written
    // from the live plug-ins.
    if (previousText.isNotEmpty())
        previous = XmlReading::parse (previousText);

    juce::XmlElement root ("CONSOLE");
    auto& model = engine.getConsoleModel();

    auto addInserts = [&] (juce::XmlElement& strip, const StripKind& kind, int stripIndex)
    {
        for (int s = 0; s < kind.slots; ++s)
        {
            auto* node = strip.createNewChildElement ("I");
            node->setAttribute ("i", s);

            // The master passes -1, which becomes 0 for the slot lookup but stays -1 for the
            // search of the earlier text.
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
        e->setAttribute ("rm", ch.route.toMaster() ? 1 : 0);
        e->setAttribute ("brm", (int) ch.route.busMask());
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
        e->setAttribute ("rm", model.buses[b].route.toMaster() ? 1 : 0);
        e->setAttribute ("brm", (int) model.buses[b].route.busMask());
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
    t->setAttribute ("drvCh", fixed3List (engine.getTapeDeck().bankTrackDriveDb[0], 16));
    t->setAttribute ("drvBus", fixed3List (engine.getTapeDeck().bankTrackDriveDb[1], 16));
    t->setAttribute ("outCh", (double) engine.getTapeDeck().bankOutputDriveDb[0]);
    t->setAttribute ("outBus", (double) engine.getTapeDeck().bankOutputDriveDb[1]);

    // Bit p of each mask holds pair p's link.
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

bool decode (ConsoleProcessor& engine, const juce::String& text, DeskSettings& out)
{
    if (text.isEmpty())
        return false;

    const auto root = XmlReading::parse (text);
    return root != nullptr && decode (engine, *root, out);
}

// Unknown tags and out-of-range indices are skipped, and repeated elements overwrite earlier ones
// field by field. This overload always returns true.
bool decode (ConsoleProcessor& engine, const juce::XmlElement& root, DeskSettings& out)
{
    for (auto* e : root.getChildIterator())
    {
        int index = 0;

        if (e->hasTagName ("CH") && validIndex (*e, 32, index))
        {
            auto& ch = out.channels[index];

            if (const auto v = flagOf (*e, "rm"))    ch.routeToMaster = v;
            if (const auto v = maskOf (*e, "brm"))   ch.busRouteMask = v;
            if (const auto v = flagOf (*e, "stt"))   ch.sendToTape = v;
            if (const auto v = finiteOf (*e, "tsl"); std::isfinite (v)) ch.tapeSendLevel = v;

            for (auto* s : e->getChildWithTagNameIterator ("S"))
            {
                int k = 0;

                if (! validIndex (*s, 2, k))
                    continue;

                auto& send = ch.sends[k];

                if (const auto v = finiteOf (*s, "l"); std::isfinite (v)) send.level = v;
                if (const auto v = flagOf (*s, "e"))  send.enabled = v;
                if (const auto v = flagOf (*s, "p"))  send.preFader = v;
                if (const auto v = intOf (*s, "t"))   send.busTarget = v;
            }

            decodeInserts (engine, *e, Kind::channel, index, 8, out);
        }
        else if (e->hasTagName ("BUS") && validIndex (*e, 8, index))
        {
            if (const auto v = flagOf (*e, "rm"))    out.buses[index].routeToMaster = v;
            if (const auto v = maskOf (*e, "brm"))   out.buses[index].busRouteMask = v;

            decodeInserts (engine, *e, Kind::bus, index, 4, out);
        }
        else if (e->hasTagName ("MASTER"))
        {
            decodeInserts (engine, *e, Kind::master, 0, 4, out);
        }
        else if (e->hasTagName ("AUX") && validIndex (*e, 2, index))
        {
            decodeInserts (engine, *e, Kind::auxReturn, index, 4, out);
        }
        else if (e->hasTagName ("TAPE"))
        {
            decodeTape (*e, out.tape);
        }
        else if (e->hasTagName ("LINKS"))
        {
            out.links.present = true;
            // A LINKS element without an attribute reads as 0, so every pair is unlinked.
            out.links.stereoLink = e->getStringAttribute ("sl").getIntValue();
            out.links.fullLink = e->getStringAttribute ("sfl").getIntValue();
        }
    }

    return true;
}

bool apply (ConsoleProcessor& engine, const juce::String& text, double seconds)
{
    if (text.isEmpty())
        return false;

    const auto root = XmlReading::parse (text);
    return root != nullptr && apply (engine, *root, seconds);
}

bool apply (ConsoleProcessor& engine, const juce::XmlElement& root, double seconds)
{
    // The order matters: links come after the tape mode. Putting channels on tape copies link
    // entries 0-7 onto 8-15, and taking them off clears 8-15, so applying links last leaves them
    // as the text says.
    const AutomationApplyingScope applying (engine.getAutomationManager());
    const auto settings = std::make_unique<DeskSettings>();

    if (! decode (engine, root, *settings))
        return false;

    applyStrips (engine, *settings);

    // The live desk skips parameters automation drives at seconds and notifies the host of the
    // rest.
    applyInserts (engine, *settings,
                  [&engine, seconds] (Kind kind, int strip, int slot, int n)
                  {
                      auto* id = engine.getInsertLaneId (kind, strip, slot, n);
                      return id != nullptr && engine.getAutomationManager().isParameterDrivenAt (*id, seconds);
                  },
                  [] (juce::AudioProcessorParameter& parameter, float v) { parameter.setValueNotifyingHost (v); });

    applySpeed (engine, settings->tape);

    if (const int wanted = wantedTapeMode (engine, settings->tape); wanted != currentTapeMode (engine))
        applyTapeMode (engine, wanted);

    applyTapeDrives (engine, settings->tape);
    applyLinks (engine, settings->links);
    return true;
}

// The returned document belongs to the cache and is valid until evicted. Texts that fail to parse
// are not kept, so they are parsed again each time.
const juce::XmlElement* ParsedTexts::find (const juce::String& text)
{
    if (text.isEmpty())
        return nullptr;

    const auto size = text.getNumBytesAsUTF8();
    const auto* utf8 = text.toRawUTF8();

    for (const auto& entry : entries)
    {
        // A text handed on unchanged shares its characters with the one kept.
        if (entry.text.toRawUTF8() == utf8
            || (entry.text.getNumBytesAsUTF8() == size && std::memcmp (entry.text.toRawUTF8(), utf8, size) == 0))
            return entry.document.get();
    }

    auto document = XmlReading::parse (text);

    if (document == nullptr)
        return nullptr;

    // The oldest entries are evicted until the new text fits both the count and the byte limit. A
    // text larger than maxBytes alone empties the cache and is still kept.
    while (! entries.empty() && (entries.size() >= maxTexts || bytes + size > maxBytes))
    {
        bytes -= entries.front().text.getNumBytesAsUTF8();
        entries.erase (entries.begin());
    }

    bytes += size;
    entries.push_back ({ text, std::move (document) });
    return entries.back().document.get();
}

// Block-time version of apply. Insert values go through the parameter queue and only when they
// differ from the current ones. The tape mode changes through switchTapeModeForRender, and links
// again come last.
void applyForRender (ConsoleProcessor& engine, const DeskSettings& settings) noexcept
{
    applyStrips (engine, settings);

    // Automation gives the plug-in its values in the same block where it
    // drives or restores a parameter.
    auto& automation = engine.getAutomationManager();
    const bool timeValid = automation.audioTimeValid.load();
    const double time = automation.audioTime.load();

    applyInserts (engine, settings,
                  [&engine, &automation, timeValid, time] (Kind kind, int strip, int slot, int n)
                  {
                      auto* id = engine.getInsertLaneId (kind, strip, slot, n);
                      float value = 0.0f;
                      // A lane is left alone when automation holds a restore value for it or, with
                      // a valid audio time, has a value at that time.
                      return id != nullptr
                             && (automation.hasRestoreValue (*id) || (timeValid && automation.automatedValueAt (*id, time, value)));
                  },
                  [&engine] (juce::AudioProcessorParameter& parameter, float v)
                  {
                      if (parameter.getValue() != v)
                          engine.getParameterQueue().push (&parameter, v);
                  });

    applySpeed (engine, settings.tape);

    if (const int wanted = wantedTapeMode (engine, settings.tape); wanted != currentTapeMode (engine))
        engine.switchTapeModeForRender (wanted);

    applyTapeDrives (engine, settings.tape);
    applyLinks (engine, settings.links);
}

//==============================================================================
uint32_t hash (const ConsoleProcessor& engine) noexcept
{
    // An FNV-1a hash over the route words, the link masks, the tape flags and the drives. Sends,
    // tape send levels and inserts are not part of it.
    uint32_t h = 2166136261u;
    auto step = [&h] (uint32_t v) { h = (h ^ v) * 16777619u; };
    // Drives are quantized to 0.01 dB before hashing, e.g. -3.456 dB rounds to -346.
    auto q = [] (float db) { return (uint32_t) juce::roundToInt (db * 100.0f); };
    const auto& model = engine.getConsoleModel();

    for (int i = 0; i < 32; ++i)
        step ((uint32_t) model.channels[i].route.word());

    for (int b = 0; b < 8; ++b)
        step ((uint32_t) model.buses[b].route.word());

    uint32_t sl = 0, sfl = 0;

    for (int p = 0; p < 16; ++p)
    {
        sl |= model.stereoLink[p] ? (1u << p) : 0u;
        sfl |= model.stereoFullLink[p] ? (1u << p) : 0u;
    }

    step (sl);
    step (sfl);

    const auto& tape = model.tapeSystem;
    // Enabled is bit 0, the routing mode starts at bit 1 and the speed at bit 3.
    step ((tape.enabled ? 1u : 0u) | ((uint32_t) tape.routingMode << 1) | ((uint32_t) tape.speedIndex << 3));

    for (int track = 0; track < 16; ++track)
    {
        step (q (engine.getTapeDeck().bankTrackDriveDb[0][track]));
        step (q (engine.getTapeDeck().bankTrackDriveDb[1][track]));
    }

    step (q (engine.getTapeDeck().bankOutputDriveDb[0]));
    step (q (engine.getTapeDeck().bankOutputDriveDb[1]));
    return h;
}

// A node whose pid already matches the loaded plug-in is left alone. Otherwise its attributes are
// rewritten from the slot with no kept values. An empty slot strips any attributes left over.
// Returns whether the node changed.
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

        // A master element without "i" counts as strip 0, and other strips without one are
        // skipped.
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

            // Indices beyond each kind's strips or slots find no slot and are skipped.
            if (tag == "CH" && e < 32 && n < 8)        slot = &engine.channelInsertSlots()[e][n];
            else if (tag == "BUS" && e < 8 && n < 4)   slot = &engine.busInsertSlots()[e][n];
            else if (tag == "AUX" && e < 2 && n < 4)   slot = &engine.auxInsertSlots()[e][n];
            else if (master && n < 4)                  slot = &engine.masterInsertSlots()[n];

            if (slot != nullptr)
                changed = syncInsertNode (*node, *slot) || changed;
        }
    }

    // The text is rewritten only when some node changed.
    if (changed)
        text = document->toString();

    return changed;
}
}
