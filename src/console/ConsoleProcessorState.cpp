/*
 * Builds the console's saved state as XML and stores it in binary form. getStateInformation calls
 * createStateXml and then writeStateBinary. createStateXml copies the parameter tree and drops any
 * console children it already holds. Under stateLock, it then adds desk attributes and one child
 * per channel, bus, master, aux return and tape system, plus automation when asked. writeInserts
 * writes the insert slots of every strip kind in the same layout.
 */
#include "ConsoleProcessor.h"
#include "session/DeskUnits.h"
#include "engine/ParameterIds.h"

/*  The engine's saved state: the parameter tree with the desk model, every
    hosted plug-in and its own state, the tape system, the console serial and
    the automation passes, as one XML document wrapped in the framework's
    binary form. The reader is in ConsoleProcessorStateRestore.cpp.
*/

namespace
{
    // Writes "1" or "0"; the reader counts a leading 1, t or y as true.
    juce::String flag (bool value) { return value ? "1" : "0"; }

    /** A tape serial: lower-case hexadecimal digits, no leading zeros. */
    juce::String hex (uint64_t value) { return juce::String::toHexString ((juce::int64) value); }

    // slots and infos are parallel arrays of count entries. A slot that is empty and keeps no XML
    // writes nothing, so the reader leaves it at its reset value.
    void writeInserts (juce::XmlElement& strip, const InsertSlot* slots, const InsertSlotInfo* infos, int count,
                       const juce::Array<juce::PluginDescription>& known)
    {
        for (int s = 0; s < count; ++s)
        {
            const auto& slot = slots[s];

            // A plug-in the restore could not find goes back as it came.
            if (slot.instance == nullptr && infos[s].keptInsertXml.isNotEmpty())
            {
                // Kept text that no longer parses is dropped. The tag is renamed to this slot's
                // index because the reader looks inserts up by "INSERT_" plus their position.
                if (auto kept = juce::parseXML (infos[s].keptInsertXml))
                {
                    kept->setTagName ("INSERT_" + juce::String (s));
                    strip.addChildElement (kept.release());
                }

                continue;
            }

            if (slot.instance == nullptr)
                continue;

            auto* insert = strip.createNewChildElement ("INSERT_" + juce::String (s));
            insert->setAttribute ("pluginId", slot.identifier);
            insert->setAttribute ("pluginName", slot.name);

            // The list of the moment names the plug-in as this computer knows
            // it now; one it does not hold (a scan of another folder replaced
            // the list) is named as it was loaded.
            const auto* named = slot.description.createIdentifierString() == slot.identifier ? &slot.description : nullptr;

            // A matching entry in the known list replaces the slot's own description. If neither
            // matches, no description child is written, and the restore then has only pluginId to
            // search by.
            for (const auto& description : known)
            {
                if (description.createIdentifierString() == slot.identifier)
                {
                    named = &description;
                    break;
                }
            }

            if (named != nullptr)
                insert->addChildElement (named->createXml().release());

            // The reader decodes this and passes no state to the plug-in when it decodes to
            // nothing.
            insert->setAttribute ("pluginState", slot.getPluginState().toBase64Encoding());
        }
    }
}

// Used twice: here to strip stale console children before rewriting them, and by the restore to
// keep them out of the parameter tree. Prefix tests mean any index matches, e.g. "CHANNEL_31".
bool ConsoleProcessor::isConsoleStateChild (const juce::String& tag)
{
    return tag.startsWith ("CHANNEL_") || tag.startsWith ("BUS_") || tag.startsWith ("AUXRETURN_")
        || tag == "MASTER" || tag == "AUTOMATION" || tag == "TAPE_SYSTEM";
}

void ConsoleProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (const auto xml = createStateXml())
        writeStateBinary (*xml, destData);
}

void ConsoleProcessor::writeStateBinary (const juce::XmlElement& state, juce::MemoryBlock& destData)
{
    copyXmlToBinary (state, destData);
    // The size is logged in whole kilobytes, capped at 32767. For example, a 5,242,880-byte block
    // logs 5120.
    diagnosticsEvents.push (STATE_SAVED, (int) juce::jmin ((size_t) 32767, destData.getSize() / 1024), 0, 0.0f);
}

std::unique_ptr<juce::XmlElement> ConsoleProcessor::createStateXml (bool withAutomation)
{
    // The copy is taken before stateLock is held. A tree that yields no XML returns empty, and
    // getStateInformation then leaves destData untouched.
    auto xml = parameterState.copyState().createXml();

    if (xml == nullptr)
        return {};

    const juce::ScopedLock sl (stateLock);

    // next is read first because removeChildElement with true deletes the child. Without this, a
    // tree that already carries console children would be saved with duplicates.
    for (auto* child = xml->getFirstChildElement(); child != nullptr;)
    {
        auto* next = child->getNextElement();

        if (isConsoleStateChild (child->getTagName()))
            xml->removeChildElement (child, true);

        child = next;
    }

    xml->setAttribute ("ZorvConsoleVersion", "1.0");
    xml->setAttribute ("stateVersion", 7);
    xml->setAttribute ("enabledChannels", (int) consoleModel.enabledChannels);
    // A folder chosen on this machine wins. Otherwise the folder named by the last loaded state is
    // passed on unchanged.
    xml->setAttribute ("ZorvPluginFolder", pluginFolder.isNotEmpty() ? pluginFolder : storedPluginFolder);
    xml->setAttribute ("consoleSerial", toHexSerial (unitCharacter.serial));

    for (int p = 0; p < 16; ++p)
    {
        xml->setAttribute ("stereoLink_" + juce::String (p), flag (consoleModel.stereoLink[p]));
        xml->setAttribute ("stereoFullLink_" + juce::String (p), flag (consoleModel.stereoFullLink[p]));
    }

    const auto known = copyKnownPlugins();

    for (int i = 0; i < 32; ++i)
    {
        auto& channel = consoleModel.channels[i];
        auto* element = xml->createNewChildElement ("CHANNEL_" + juce::String (i));
        element->setAttribute ("name", channel.name);
        element->setAttribute ("colourIndex", (int) channel.colourIndex);
        element->setAttribute ("routeToMaster", flag (channel.route.toMaster()));
        element->setAttribute ("busRouteMask", (int) channel.route.busMask());
        element->setAttribute ("sendToTape", flag (channel.sendToTape));
        element->setAttribute ("tapeSendLevel", (double) channel.tapeSendLevel);

        for (int k = 0; k < 2; ++k)
        {
            auto& send = channel.sends[k];

            // The aux switches live as parameters, so the model's enabled flag is refreshed from
            // them (above 0.5 means on). Saving therefore updates consoleModel as well as reading
            // it.
            if (auto* on = parameterState.getRawParameterValue (ParameterIds::channel (i) + "aux" + juce::String (k + 1) + "_on"))
                send.enabled = on->load() > 0.5f;

            auto* sendElement = element->createNewChildElement ("SEND_" + juce::String (k));
            sendElement->setAttribute ("level", (double) send.level);
            sendElement->setAttribute ("enabled", flag (send.enabled));
            sendElement->setAttribute ("preFader", flag (send.preFader));
            sendElement->setAttribute ("busTarget", (int) send.busTarget);
        }

        // Channels carry 8 insert slots, while buses, master and aux returns carry 4. The restore
        // reads back the same counts.
        writeInserts (*element, inserts.channelSlots()[i], channel.inserts, 8, known);
    }

    for (int b = 0; b < 8; ++b)
    {
        const auto& bus = consoleModel.buses[b];
        auto* element = xml->createNewChildElement ("BUS_" + juce::String (b));
        element->setAttribute ("name", bus.name);
        element->setAttribute ("colourIndex", (int) bus.colourIndex);
        element->setAttribute ("routeToMaster", flag (bus.route.toMaster()));
        element->setAttribute ("busRouteMask", (int) bus.route.busMask());
        writeInserts (*element, inserts.busSlots()[b], bus.inserts, 4, known);
    }

    {
        auto* element = xml->createNewChildElement ("MASTER");
        element->setAttribute ("limiterEnabled", flag (consoleModel.master.limiterEnabled));
        element->setAttribute ("limiterCeiling", (double) consoleModel.master.limiterCeiling);
        writeInserts (*element, inserts.masterSlots(), consoleModel.master.inserts, 4, known);
    }

    for (int a = 0; a < 2; ++a)
    {
        auto* element = xml->createNewChildElement ("AUXRETURN_" + juce::String (a));
        element->setAttribute ("name", consoleModel.auxReturns[a].name);
        writeInserts (*element, inserts.auxSlots()[a], consoleModel.auxReturns[a].inserts, 4, known);
    }

    {
        auto& tape = consoleModel.tapeSystem;

        // A record without a serial under a unit that has one would lose the
        // desk's tape character on the next load: the unit's serial counts.
        if (tape.serial == 0 && tapeDeck.unit.serial != 0)
            tape.serial = tapeDeck.unit.serial;

        auto* element = xml->createNewChildElement ("TAPE_SYSTEM");
        element->setAttribute ("enabled", flag (tape.enabled));
        element->setAttribute ("routingMode", (int) tape.routingMode);
        element->setAttribute ("lastRoutingMode", (int) tape.lastRoutingMode);
        element->setAttribute ("qualityTier", (int) tape.qualityTier);
        element->setAttribute ("speedIndex", (int) tape.speedIndex);
        // Written in hex; the restore reads this with getHexValue64 and ignores an empty
        // attribute.
        element->setAttribute ("serial", hex (tape.serial));

        for (int t = 0; t < 16; ++t)
            element->setAttribute ("trackActive_" + juce::String (t), (int) tape.trackActive[t]);

        for (int n = 0; n < 16; ++n)
            element->setAttribute ("preTapeName_" + juce::String (n), tape.preTapeName[n]);

        for (int n = 0; n < 16; ++n)
            element->setAttribute ("preTapePan_" + juce::String (n), (double) tape.preTapePan[n]);

        element->setAttribute ("preTapeChannelCount", (int) tape.preTapeChannelCount);

        // Bank 0 holds the channel drives and bank 1 the bus drives. The restore clamps each to
        // -24..24 dB and, when a bus value is absent, uses the channel value.
        for (int t = 0; t < 16; ++t)
        {
            element->setAttribute ("trackDrive_" + juce::String (t), (double) tapeDeck.bankTrackDriveDb[0][t]);
            element->setAttribute ("trackDriveBus_" + juce::String (t), (double) tapeDeck.bankTrackDriveDb[1][t]);
        }

        // Output drives are clamped on restore to -24..18 dB, so a value outside that range comes
        // back altered.
        element->setAttribute ("outputGainDb", (double) tapeDeck.bankOutputDriveDb[0]);
        element->setAttribute ("outputGainDbBus", (double) tapeDeck.bankOutputDriveDb[1]);
    }

    // Without automation, the document has no AUTOMATION child at all, since the earlier loop
    // removed any copy held by the tree.
    if (withAutomation)
        automationManager.writeToXml (*xml);

    return xml;
}
