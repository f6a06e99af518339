#include "ConsoleProcessor.h"

#include "engine/Base64Block.h"
#include "engine/XmlReading.h"
#include "inserts/PluginScanning.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include "engine/ParameterIds.h"

/*  Turns a saved state (ConsoleProcessorState.cpp) back into a running
    console. The caller holds the audio: a session load takes the audio hold
    around it, so the insert loads and unloads here do not suspend processing
    themselves. Everything the block does not name takes its reset value.
*/

namespace
{
    /** The framework's flag reading: true for a leading 1, t or y. */
    bool readFlag (const juce::XmlElement& e, const char* name, bool absent = false)
    {
        if (! e.hasAttribute (name))
            return absent;

        const auto first = e.getStringAttribute (name).trimStart()[0];
        return first == '1' || first == 't' || first == 'T' || first == 'y' || first == 'Y';
    }

    int readInt (const juce::XmlElement& e, const char* name, int absent)
    {
        if (! e.hasAttribute (name))
            return absent;

        return std::atoi (e.getStringAttribute (name).toRawUTF8());
    }

    int readInt (const juce::XmlElement& e, const juce::String& name, int absent)
    {
        return readInt (e, name.toRawUTF8(), absent);
    }

    double readDouble (const juce::XmlElement& e, const juce::String& name, double absent)
    {
        return e.getDoubleAttribute (name, absent);
    }


    /** The parameters of a state: its tree without the console children,
        completed with the default of every parameter it does not name (the
        tree replacement alone would leave those at their current values).
        Invalid where the state holds no tree. */
    juce::ValueTree parameterTreeOf (const juce::XmlElement& state, const juce::Array<juce::AudioProcessorParameter*>& parameters,
                                     bool (*isConsoleChild) (const juce::String& tag))
    {
        auto tree = juce::ValueTree::fromXml (state);

        if (! tree.isValid())
            return tree;

        // A value that is not a finite number ("nan", "inf", "1e400") is
        // never adopted: its parameter takes its default like one the
        // block does not name.
        for (int i = tree.getNumChildren(); --i >= 0;)
        {
            const auto child = tree.getChild (i);

            if (isConsoleChild (child.getType().toString())
                || (child.hasProperty ("value") && ! std::isfinite ((float) (double) child.getProperty ("value"))))
                tree.removeChild (i, nullptr);
        }

        for (auto* parameter : parameters)
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);

            if (ranged == nullptr || tree.getChildWithProperty ("id", ranged->getParameterID()).isValid())
                continue;

            juce::ValueTree param ("PARAM");
            param.setProperty ("id", ranged->getParameterID(), nullptr);
            param.setProperty ("value", ranged->convertFrom0to1 (ranged->getDefaultValue()), nullptr);
            tree.appendChild (param, nullptr);
        }

        return tree;
    }

    /** The serial of the desk a state names ("consoleSerial", in hex, or
        in decimal from before), or 0 where it names none. */
    uint64_t consoleSerialOf (const juce::XmlElement& state)
    {
        const auto text = state.getStringAttribute ("consoleSerial");
        uint64_t serial = text.isNotEmpty() ? (uint64_t) text.getHexValue64() : 0;

        if (serial == 0 && state.hasAttribute ("consoleSerial"))
            serial = (uint32_t) text.getIntValue();

        return serial;
    }

    /** A channel's record from its element: name, colour, routes, the tape
        send and the two aux sends (whose switches are parameters too). */
    void restoreChannelRecord (ChannelModel& channel, int index, const juce::XmlElement& e,
                               juce::AudioProcessorValueTreeState& parameterState)
    {
        channel.name = e.getStringAttribute ("name");
        channel.colourIndex = readInt (e, "colourIndex", 0);

        if (e.hasAttribute ("busRouteMask"))
        {
            channel.route.set (readFlag (e, "routeToMaster", true), readInt (e, "busRouteMask", 0));
        }
        else
        {
            const int legacyBus = readInt (e, "routeBus", -1);
            const bool toBus = e.hasAttribute ("routeBus") && legacyBus >= 0 && legacyBus <= 7;
            channel.route.set (! toBus, toBus ? 1 << legacyBus : 0);
        }

        channel.sendToTape = readFlag (e, "sendToTape");
        channel.tapeSendLevel = (float) readDouble (e, "tapeSendLevel", 0.0);

        for (int k = 0; k < 2; ++k)
        {
            auto* s = e.getChildByName ("SEND_" + juce::String (k));

            if (s == nullptr)
                continue;

            auto& send = channel.sends[k];
            send.level = (float) readDouble (*s, "level", -100.0);
            send.enabled = readFlag (*s, "enabled");
            send.preFader = readFlag (*s, "preFader");
            send.busTarget = readInt (*s, "busTarget", -1);

            const auto prefix = ParameterIds::channel (index) + "aux" + juce::String (k + 1);

            if (send.preFader)
                if (auto* parameter = parameterState.getParameter (prefix + "_pre"))
                    parameter->setValueNotifyingHost (1.0f);

            if (send.enabled)
                if (auto* parameter = parameterState.getParameter (prefix + "_on"))
                    parameter->setValueNotifyingHost (1.0f);
        }
    }
}

//==============================================================================
bool ConsoleProcessor::isRestorablePluginFile (const juce::String& path) const
{
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return false;

    const juce::File file (path);

    if (! file.hasFileExtension ("vst3") || ! isMakerPluginFile (path))
        return false;

    const auto folder = file.getParentDirectory();

    if (folder == defaultPluginFolder)
        return true;

    return pluginFolder.isNotEmpty() && juce::File::isAbsolutePath (pluginFolder) && folder == juce::File (pluginFolder);
}

void ConsoleProcessor::restoreInsert (InsertLocationType kind, int strip, int slot, const juce::XmlElement& insert)
{
    InsertAddress address;

    if (! resolveInsert (kind, strip, slot, address))
        return;

    const auto pluginId = insert.getStringAttribute ("pluginId");
    address.info->pluginId = pluginId;
    address.info->pluginName = insert.getStringAttribute ("pluginName");

    juce::MemoryBlock state;
    decodeBase64Block (insert.getStringAttribute ("pluginState"), state);
    const auto* stateToGive = state.getSize() > 0 ? &state : nullptr;

    bool loaded = false;

    // A desk that has not scanned yet has no plug-in format to load with.
    ensurePluginFormat();

    // A stored description is trusted only for a VST3 bundle in a folder this
    // machine scans and passing the scan's own filters: a state must never
    // make the console run a binary from anywhere else.
    const juce::XmlElement* stored = nullptr;

    for (auto* child : insert.getChildIterator())
        if (child->getTagName().equalsIgnoreCase ("PLUGIN"))
            { stored = child; break; }

    if (stored == nullptr)
        stored = insert.getFirstChildElement();

    juce::PluginDescription description;

    if (stored != nullptr && description.loadFromXml (*stored)
        && description.pluginFormatName == "VST3"
        && isRestorablePluginFile (description.fileOrIdentifier)
        && ! isRefusedPluginName (description.name))
    {
        knownPlugins.addType (description);
        loaded = loadInsertAt (address, description, stateToGive);
    }

    // A plug-in left out for not coming back from its preparation is not
    // tried again under another of its descriptions.
    const bool searchById = (kind == InsertLocationType::channel || pluginId.isNotEmpty())
                            && ! address.record->faulted;

    if (! loaded && searchById)
    {
        for (const auto& known : knownPlugins.getTypes())
        {
            if (known.createIdentifierString() == pluginId)
            {
                loaded = loadInsertAt (address, known, stateToGive);
                break;
            }
        }
    }

    if (! loaded && searchById && ! address.record->faulted && isRestorablePluginFile (pluginId))
    {
        for (auto* format : pluginFormats.getFormats())
        {
            juce::OwnedArray<juce::PluginDescription> types;
            format->findAllTypesForFile (types, pluginId);

            for (auto* type : types)
            {
                if (isRefusedPluginName (type->name))
                    continue;

                knownPlugins.addType (*type);

                if (type->createIdentifierString() == pluginId)
                {
                    loaded = loadInsertAt (address, *type, stateToGive);
                    break;
                }
            }

            if (loaded)
                break;
        }
    }

    if (loaded)
        return;

    // The descriptor keeps what the state named, so that a later save
    // still remembers which plug-in belonged here.
    address.info->pluginId = pluginId;
    address.info->pluginName = insert.getStringAttribute ("pluginName");
    address.info->keptInsertXml = insert.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());

    // The slot names the plug-in it is without, so that it never passes for
    // an empty one (a plug-in left out for hanging is named as a fault).
    if (! address.record->faulted && (pluginId.isNotEmpty() || address.info->pluginName.isNotEmpty()))
    {
        address.record->identifier = pluginId;
        address.record->name = address.info->pluginName.isNotEmpty() ? address.info->pluginName : pluginId;
        address.record->missing = true;
    }

    if (kind == InsertLocationType::channel)
        diagnosticsEvents.push (PLUGIN_FAULTED, strip, slot, 0.0f);
}

std::vector<MissingInsert> ConsoleProcessor::missingInserts()
{
    std::vector<MissingInsert> missing;

    forEachInsertAddress ([&missing] (const InsertAddress& address)
    {
        if (address.record->missing)
            missing.push_back ({ address.kind, address.strip, address.slot, address.record->name });
    });

    return missing;
}

int ConsoleProcessor::restoreMissingInserts()
{
    const juce::ScopedLock lock (stateLock);
    int restored = 0;

    forEachInsertAddress ([this, &restored] (const InsertAddress& address)
    {
        if (! address.record->missing || address.info->keptInsertXml.isEmpty())
            return;

        // Only a plug-in the list now holds is tried: the rest stay as they
        // are, without a fault logged again for each.
        const auto& identifier = address.record->identifier;
        const auto types = knownPlugins.getTypes();

        if (std::none_of (types.begin(), types.end(),
                          [&identifier] (const auto& type) { return type.createIdentifierString() == identifier; }))
            return;

        if (const auto kept = juce::parseXML (address.info->keptInsertXml))
        {
            restoreInsert (address.kind, address.strip, address.slot, *kept);

            if (address.record->instance != nullptr)
                ++restored;
        }
    });

    return restored;
}

void ConsoleProcessor::restoreInserts (InsertLocationType kind, int strip, int numSlots, const juce::XmlElement& element)
{
    for (int s = 0; s < numSlots; ++s)
        if (auto* insert = element.getChildByName ("INSERT_" + juce::String (s)))
            restoreInsert (kind, strip, s, *insert);
}

void ConsoleProcessor::restoreTapeSystem (const juce::XmlElement& e)
{
    auto& tape = consoleModel.tapeSystem;

    tape.enabled = readFlag (e, "enabled");
    tape.routingMode = readInt (e, "routingMode", 0);
    tape.lastRoutingMode = readInt (e, "lastRoutingMode", tape.routingMode);
    tape.qualityTier = readInt (e, "qualityTier", 1);

    if (tape.qualityTier != lastLoggedTapeQuality)
    {
        diagnosticsEvents.push (QUALITY_CHANGED, tape.qualityTier, lastLoggedTapeQuality, 0.0f);
        lastLoggedTapeQuality = tape.qualityTier;
    }

    tape.speedIndex = readInt (e, "speedIndex", 1);

    if (const auto serialText = e.getStringAttribute ("serial"); serialText.isNotEmpty())
        tape.serial = (uint64_t) serialText.getHexValue64();

    for (int t = 0; t < 16; ++t)
        tape.trackActive[t] = readInt (e, "trackActive_" + juce::String (t), 0) != 0;

    for (int n = 0; n < 16; ++n)
    {
        tape.preTapeName[n] = e.getStringAttribute ("preTapeName_" + juce::String (n));
        tape.preTapePan[n] = (float) readDouble (e, "preTapePan_" + juce::String (n), -1000.0);
    }

    tape.preTapeChannelCount = readInt (e, "preTapeChannelCount", 0);

    // The active bank first, so that filling the banks moves the ramps of
    // the one in use.
    tapeDeck.selectDriveBank (tape.routingMode == 2);

    for (int t = 0; t < 16; ++t)
    {
        const auto channelDrive = readDouble (e, "trackDrive_" + juce::String (t), 0.0);
        const auto busDrive = readDouble (e, "trackDriveBus_" + juce::String (t), channelDrive);
        tapeDeck.setBankTrackDriveDb (0, t, (float) juce::jlimit (-24.0, 24.0, channelDrive));
        tapeDeck.setBankTrackDriveDb (1, t, (float) juce::jlimit (-24.0, 24.0, busDrive));
    }

    const auto output = readDouble (e, "outputGainDb", 0.0);
    const auto outputBus = readDouble (e, "outputGainDbBus", output);
    tapeDeck.setBankOutputDriveDb (0, (float) juce::jlimit (-24.0, 18.0, output));
    tapeDeck.setBankOutputDriveDb (1, (float) juce::jlimit (-24.0, 18.0, outputBus));
}

//==============================================================================
void ConsoleProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto xml = XmlReading::fromBinary (data, sizeInBytes);

    if (xml == nullptr)
        return;

    restoreState (*xml, AutomationManager::readDocument (xml->getChildByName ("AUTOMATION")), sizeInBytes);
}

void ConsoleProcessor::restoreState (const juce::XmlElement& state, AutomationManager::Document automationRead, int sizeInBytes)
{
    const auto* xml = &state;
    const juce::ScopedLock sl (stateLock);
    bulkOperationActive = true;

    unloadAllInserts();

    consoleModel.resetStripsAndLinks();

    if (const auto tree = parameterTreeOf (*xml, getParameters(), isConsoleStateChild); tree.isValid())
        parameterState.replaceState (tree);

    consoleModel.enabledChannels = roundChannelCount (readInt (*xml, "enabledChannels", 8));
    appliedChannelCount = consoleModel.enabledChannels;

    if (const auto serial = consoleSerialOf (*xml); serial != 0)
    {
        unitCharacter.serial = serial;
        unitCharacter.derive();
    }

    prepareChannels();
    prepareBusesAndMaster();

    // A folder named by a state is remembered and saved again, but never
    // scanned: only a folder chosen on this machine is.
    if (const auto folder = xml->getStringAttribute ("ZorvPluginFolder"); folder.isNotEmpty())
        storedPluginFolder = folder;

    for (int p = 0; p < 16; ++p)
    {
        consoleModel.stereoLink[p] = readFlag (*xml, ("stereoLink_" + juce::String (p)).toRawUTF8());
        consoleModel.stereoFullLink[p] = readFlag (*xml, ("stereoFullLink_" + juce::String (p)).toRawUTF8());
    }

    for (int i = 0; i < 32; ++i)
    {
        if (auto* e = xml->getChildByName ("CHANNEL_" + juce::String (i)))
        {
            restoreChannelRecord (consoleModel.channels[i], i, *e, parameterState);
            restoreInserts (InsertLocationType::channel, i, 8, *e);
        }
    }

    for (int b = 0; b < 8; ++b)
    {
        if (auto* e = xml->getChildByName ("BUS_" + juce::String (b)))
        {
            auto& bus = consoleModel.buses[b];
            bus.name = e->getStringAttribute ("name");
            bus.colourIndex = readInt (*e, "colourIndex", 0);
            bus.route.set (readFlag (*e, "routeToMaster", true), readInt (*e, "busRouteMask", 0));
            restoreInserts (InsertLocationType::bus, b, 4, *e);
        }
    }

    if (auto* e = xml->getChildByName ("MASTER"))
    {
        consoleModel.master.limiterEnabled = readFlag (*e, "limiterEnabled");
        consoleModel.master.limiterCeiling = (float) readDouble (*e, "limiterCeiling", 0.0);
        restoreInserts (InsertLocationType::master, 0, 4, *e);
    }

    for (int a = 0; a < 2; ++a)
    {
        if (auto* e = xml->getChildByName ("AUXRETURN_" + juce::String (a)))
        {
            consoleModel.auxReturns[a].name = e->getStringAttribute ("name");
            restoreInserts (InsertLocationType::auxReturn, a, 4, *e);
        }
    }

    if (auto* e = xml->getChildByName ("TAPE_SYSTEM"))
        restoreTapeSystem (*e);

    // Running state, speed, quality, the unit serial (a record without one
    // takes the unit's), preparation and the engagement without a fade.
    prepareTape();

    if (consoleModel.tapeSystem.serial == 0)
        consoleModel.tapeSystem.serial = tapeDeck.unit.serial;

    settleTapeCommands();

    automationManager.loadDocument (std::move (automationRead));

    bulkOperationActive = false;
    insertsChangedPending.store (true);
    diagnosticsEvents.push (STATE_LOADED, juce::jlimit (0, 32767, sizeInBytes / 1024), 0, 0.0f);
}
