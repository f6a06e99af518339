/*
 * Each test drives the engine's save and restore through the small helpers below. `save` takes the
 * block the host would receive, `document` parses it back to XML, and `restore` wraps edited XML
 * into a block again and hands it to the engine. The tests check the exact written form, blocks
 * that must be ignored, attributes from older writers that must be translated or clamped,
 * parameter values that are not finite, the Base64 size check, and round trips of consoles hosting
 * the gain test plug-in with automation.
 */
#include "engine/Base64Block.h"
#include "support/AutomationTestRig.h"
#include "support/GainPluginFixture.h"
#include "support/TestPlugins.h"
#include "support/ConsoleProbe.h"

#include <cmath>
#include <cstring>

/*  The engine's saved state: its document (forms, order, the binary
    wrapper), and the restore of it, from damaged blocks and older writers'
    attributes to a whole console with real plug-ins and automation.
*/

namespace
{
    // Returns the engine's full state exactly as `getStateInformation` writes it, so byte
    // comparisons between saves are meaningful.
    juce::MemoryBlock save (ConsoleProcessor& engine)
    {
        juce::MemoryBlock block;
        engine.getStateInformation (block);
        return block;
    }

    // Parses a fresh save; `getXmlFromBinary` gives null when the block is not a valid wrapper,
    // which the golden test asserts before using it.
    std::unique_ptr<juce::XmlElement> document (ConsoleProcessor& engine)
    {
        const auto block = save (engine);
        return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    }

    // Wraps the document with the same binary framing the engine writes, so tests can edit
    // attributes and feed the result back as if a host had stored it.
    void restore (ConsoleProcessor& engine, const juce::XmlElement& xml)
    {
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (xml, block);
        engine.setStateInformation (block.getData(), (int) block.getSize());
    }

    // Reads the raw parameter value, in the parameter's own units (dB, pan), not the normalised
    // 0..1 value.
    float parameterValue (ConsoleProcessor& engine, const juce::String& id)
    {
        return engine.getParameterState().getRawParameterValue (id)->load();
    }

    // Counts diagnostic events carrying the given code, for checking what a restore logged.
    size_t eventCount (const ConsoleProcessor& engine, uint16_t code)
    {
        return EngineTestHelpers::eventsWithCode (engine, code).size();
    }
}

//==============================================================================
TEST (ProcessorStateFormat, GoldenFormsOrderAndWrapper)
{
    AutomationTestRig rig;
    auto& engine = rig.console();
    // Non-default values chosen so the document shows how serials, a float ceiling and a stereo
    // link are written.
    engine.getUnitCharacter().serial = 0x12AB;
    engine.getConsoleModel().tapeSystem.serial = 0x12AB;
    engine.getConsoleModel().master.limiterCeiling = -0.3f;
    engine.getConsoleModel().stereoFullLink[1] = true;

    const auto block = save (engine);

    // The wrapper: "VC2!", the little-endian text length, the text, a zero.
    ASSERT_GT (block.getSize(), 9u);
    // Framing: 4 magic bytes, a 4-byte little-endian length, the text, then one zero byte, so a
    // text of 100 bytes gives a block of 109.
    EXPECT_EQ (std::memcmp (block.getData(), "VC2!", 4), 0);
    const auto length = juce::ByteOrder::littleEndianInt (static_cast<const char*> (block.getData()) + 4);
    EXPECT_EQ ((size_t) length + 9, block.getSize());
    EXPECT_EQ (static_cast<const char*> (block.getData())[block.getSize() - 1], 0);

    auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    ASSERT_NE (xml, nullptr);

    // The leading attributes must come first and in this order; index i of the element is compared
    // with entry i.
    const juce::StringArray leading { "ZorvConsoleVersion", "stateVersion", "enabledChannels", "ZorvPluginFolder",
                                      "consoleSerial", "stereoLink_0", "stereoFullLink_0", "stereoLink_1", "stereoFullLink_1" };
    for (int i = 0; i < leading.size(); ++i)
        EXPECT_EQ (xml->getAttributeName (i), leading[i]);

    EXPECT_EQ (xml->getStringAttribute ("ZorvConsoleVersion"), "1.0");
    EXPECT_EQ (xml->getStringAttribute ("stateVersion"), "7");
    // The console serial is written as 16 upper-case hex digits, while the tape serial below is
    // lower-case and unpadded: 0x12AB gives "00000000000012AB" and "12ab".
    EXPECT_EQ (xml->getStringAttribute ("consoleSerial"), "00000000000012AB");
    EXPECT_EQ (xml->getStringAttribute ("stereoFullLink_1"), "1");
    EXPECT_EQ (xml->getChildByName ("TAPE_SYSTEM")->getStringAttribute ("serial"), "12ab");
    // The ceiling is a float widened to double when written, so -0.3f appears with its exact
    // binary value rather than as "-0.3".
    EXPECT_EQ (xml->getChildByName ("MASTER")->getStringAttribute ("limiterCeiling"), "-0.300000011920929");
    EXPECT_EQ (xml->getChildByName ("CHANNEL_0")->getChildByName ("SEND_0")->getStringAttribute ("level"), "-100.0");
    EXPECT_EQ (xml->getChildByName ("TAPE_SYSTEM")->getStringAttribute ("preTapePan_0"), "-1000.0");

    // The console children after the parameters, in their order; no inserts.
    juce::StringArray tags;
    // PARAM children are skipped; the rest must be 32 channels, 8 buses, then the five named
    // elements, 45 tags in all.
    for (auto* child : xml->getChildIterator())
        if (child->getTagName() != "PARAM")
            tags.add (child->getTagName());

    juce::StringArray expected;
    for (int i = 0; i < 32; ++i) expected.add ("CHANNEL_" + juce::String (i));
    for (int b = 0; b < 8; ++b) expected.add ("BUS_" + juce::String (b));
    expected.addArray (juce::StringArray { "MASTER", "AUXRETURN_0", "AUXRETURN_1", "TAPE_SYSTEM", "AUTOMATION" });
    EXPECT_EQ (tags, expected);

    // Searches the raw text (after the 8-byte header) so that an insert element nested at any
    // depth would be caught.
    EXPECT_FALSE (juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) length).contains ("INSERT_"));

    // Each console element's attributes, in the order written.
    const auto attributeNames = [] (const juce::XmlElement* e)
    {
        juce::StringArray names;
        // A missing element yields an empty list, so the comparison fails instead of dereferencing
        // null.
        for (int i = 0; e != nullptr && i < e->getNumAttributes(); ++i)
            names.add (e->getAttributeName (i));
        return names;
    };

    EXPECT_EQ (attributeNames (xml->getChildByName ("CHANNEL_7")),
               (juce::StringArray { "name", "colourIndex", "routeToMaster", "busRouteMask", "sendToTape", "tapeSendLevel" }));
    EXPECT_EQ (attributeNames (xml->getChildByName ("CHANNEL_7")->getChildByName ("SEND_1")),
               (juce::StringArray { "level", "enabled", "preFader", "busTarget" }));

    // The expected tape attributes: 6 leading, 48 per-track ones, the channel count, 32 drive
    // pairs and 2 output gains, 89 in total.
    juce::StringArray tapeAttributes { "enabled", "routingMode", "lastRoutingMode", "qualityTier", "speedIndex", "serial" };
    for (const auto* prefix : { "trackActive_", "preTapeName_", "preTapePan_" })
        for (int n = 0; n < 16; ++n)
            tapeAttributes.add (prefix + juce::String (n));
    tapeAttributes.add ("preTapeChannelCount");
    for (int t = 0; t < 16; ++t)
        tapeAttributes.addArray (juce::StringArray { "trackDrive_" + juce::String (t), "trackDriveBus_" + juce::String (t) });
    tapeAttributes.addArray (juce::StringArray { "outputGainDb", "outputGainDbBus" });
    EXPECT_EQ (attributeNames (xml->getChildByName ("TAPE_SYSTEM")), tapeAttributes);

    // Saving again gives the same bytes: nothing accumulates in the tree.
    EXPECT_EQ (save (engine), block);
}

TEST (ProcessorStateFormat, SavingRefreshesTheSendSwitchAndTheTapeSerial)
{
    AutomationTestRig rig;
    auto& engine = rig.console();
    // The send parameter says on while the model says off; saving must copy the parameter into the
    // model, as the later check on the model shows.
    EngineTestHelpers::setParameter (engine, "ch3_aux1_on", 1.0f);
    engine.getConsoleModel().channels[3].sends[0].enabled = false;

    // A record without a tape serial under a unit that has one.
    engine.getConsoleModel().tapeSystem.serial = 0;
    // The model holds serial 0 but the unit holds 0xBEEF; the save must write the unit's serial.
    engine.getTapeDeck().unit.setSerial (0xBEEF);

    auto xml = document (engine);
    EXPECT_EQ (xml->getChildByName ("CHANNEL_3")->getChildByName ("SEND_0")->getStringAttribute ("enabled"), "1");
    EXPECT_TRUE (engine.getConsoleModel().channels[3].sends[0].enabled);
    EXPECT_EQ (xml->getChildByName ("TAPE_SYSTEM")->getStringAttribute ("serial"), "beef");
}

//==============================================================================
TEST (ProcessorStateRestore, BlocksThatAreNoStateChangeNothingAndLogNothing)
{
    AutomationTestRig rig;
    auto& engine = rig.console();
    engine.getConsoleModel().channels[0].name = "Kick";
    // Baseline bytes and event count; every rejected block below must leave both untouched.
    const auto before = save (engine);
    const auto events = engine.getDiagnosticsEvents().totalCount.load();

    juce::MemoryBlock notXml;
    juce::AudioProcessor::copyXmlToBinary (juce::XmlElement ("X"), notXml);
    // A correctly framed block whose magic is wrong in its last byte.
    std::memcpy (notXml.getData(), "VC2?", 4);
    // Right magic and a length of 5 that matches the bytes that follow, but the text is not
    // parsable XML.
    const char garbage[] = "VC2!\x05\x00\x00\x00<a<<\0";

    // Only the header of a real save, whose length field claims far more text than is present.
    engine.setStateInformation (before.getData(), 8);
    engine.setStateInformation (notXml.getData(), (int) notXml.getSize());
    engine.setStateInformation (garbage, (int) sizeof (garbage));
    engine.setStateInformation (nullptr, 0);

    // No event at all: each block is rejected before anything is restored or logged.
    EXPECT_EQ (engine.getDiagnosticsEvents().totalCount.load(), events);
    EXPECT_EQ (engine.getConsoleModel().channels[0].name, "Kick");
    EXPECT_EQ (save (engine), before);
}

TEST (ProcessorStateRestore, ChannelCountLegacyRoutesDrivesAndSerials)
{
    AutomationTestRig rig;
    auto& engine = rig.console();
    auto xml = document (engine);

    // Channel counts round up to a multiple of 8 within 8..32: "17" gives 24, "1000" gives 32, and
    // "0", "5" or an absent attribute give 8.
    const std::pair<const char*, int> counts[] { { "0", 8 }, { "5", 8 }, { "8", 8 }, { "9", 16 }, { "17", 24 },
                                                 { "25", 32 }, { "1000", 32 }, { nullptr, 8 } };
    for (const auto& [text, expected] : counts)
    {
        if (text == nullptr)
            xml->removeAttribute ("enabledChannels");
        else
            xml->setAttribute ("enabledChannels", text);

        // Preset to 32 so a restore that ignored the attribute would show 32 and fail every case
        // but one.
        engine.getConsoleModel().enabledChannels = 32;
        restore (engine, *xml);
        EXPECT_EQ (engine.getConsoleModel().enabledChannels, expected) << (text ? text : "absent");
        EXPECT_EQ (ConsoleProbe::appliedChannelCount (engine), expected);
    }

    // An older writer's single bus route.
    const std::tuple<const char*, int, bool> routes[] { { "3", 8, false }, { "9", 0, true }, { "-1", 0, true } };
    for (const auto& [routeBus, mask, toMaster] : routes)
    {
        auto* channel = xml->getChildByName ("CHANNEL_2");
        // Removing the current attributes forces the restore down the legacy path.
        channel->removeAttribute ("busRouteMask");
        channel->removeAttribute ("routeToMaster");
        channel->setAttribute ("routeBus", routeBus);
        restore (engine, *xml);
        EXPECT_EQ (engine.getConsoleModel().channels[2].route.busMask(), mask) << routeBus;
        EXPECT_EQ (engine.getConsoleModel().channels[2].route.toMaster(), toMaster) << routeBus;
    }

    // Drives out of range are brought into range; a missing bus drive
    // follows the channel-mode one.
    auto* tape = xml->getChildByName ("TAPE_SYSTEM");
    // 30 dB is clamped to 24 and -40 dB to -24; the removed bus-mode values take the clamped
    // channel-mode ones, so both banks read the same.
    tape->setAttribute ("trackDrive_3", 30.0);
    tape->removeAttribute ("trackDriveBus_3");
    tape->setAttribute ("outputGainDb", -40.0);
    tape->removeAttribute ("outputGainDbBus");

    // Serials: FF from the console text, a tape serial into the unit.
    xml->setAttribute ("consoleSerial", "00000000000000FF");
    // The tape serial is read as hex, so "abc" gives 0xABC.
    tape->setAttribute ("serial", "abc");
    restore (engine, *xml);

    EXPECT_EQ (engine.getTapeDeck().bankTrackDriveDb[0][3], 24.0f);
    EXPECT_EQ (engine.getTapeDeck().bankTrackDriveDb[1][3], 24.0f);
    EXPECT_EQ (engine.getTapeDeck().bankOutputDriveDb[0], -24.0f);
    EXPECT_EQ (engine.getTapeDeck().bankOutputDriveDb[1], -24.0f);
    EXPECT_EQ (engine.getUnitCharacter().serial, 0xFFu);
    EXPECT_EQ (engine.getTapeDeck().unit.serial, 0xABCu);

    // A serial of 0 keeps the desk.
    xml->setAttribute ("consoleSerial", "0000000000000000");
    // A zero console serial is ignored, so the 0xFF from the previous restore stays.
    restore (engine, *xml);
    EXPECT_EQ (engine.getUnitCharacter().serial, 0xFFu);
}

TEST (ProcessorStateRestore, AStateWithoutParametersSetsEveryParameterToItsDefault)
{
    AutomationTestRig rig;
    auto& engine = rig.console();
    auto xml = document (engine);
    // With every PARAM gone, each parameter must return to its default, undoing the two moves made
    // just below.
    xml->deleteAllChildElementsWithTagName ("PARAM");

    EngineTestHelpers::setParameter (engine, "ch0_fader", -20.0f);
    EngineTestHelpers::setParameter (engine, "master_eq_bypass", 0.0f);
    restore (engine, *xml);

    EXPECT_EQ (parameterValue (engine, "ch0_fader"), 0.0f);
    EXPECT_EQ (parameterValue (engine, "master_eq_bypass"), 1.0f);
    EXPECT_EQ (eventCount (engine, STATE_LOADED), 1u);
    // The inserts-changed flag is raised by the restore even when the document holds no inserts.
    EXPECT_TRUE (ConsoleProbe::insertsChangedPending (engine).load());
}

TEST (ProcessorStateRestore, AValueThatIsNotAFiniteNumberLeavesItsParameterAtItsDefault)
{
    AutomationTestRig rig;
    auto& engine = rig.console();

    // `moved` is set on the engine before the restore, so a parameter found at its default proves
    // the restore reset it.
    struct Case { const char* id; const char* text; float moved; };
    const Case cases[] {
        { "master_panL", "nan", 0.5f },
        { "ch0_inputTrimDb", "nan", 6.0f },
        { "ch1_fader", "inf", -20.0f },
        { "bus2_fader", "-inf", -20.0f },
        { "aux1_pan", "1e400", 0.5f },
        { "ch3_pan", "NaN", -0.5f },
    };

    auto xml = document (engine);

    for (const auto& c : cases)
    {
        // PARAM children are found by their id attribute; "1e400" overflows a double and so is not
        // finite either.
        auto* param = xml->getChildByAttribute ("id", c.id);
        ASSERT_NE (param, nullptr) << c.id;
        param->setAttribute ("value", c.text);
        EngineTestHelpers::setParameter (engine, c.id, c.moved);
    }

    // A finite neighbour is still adopted.
    xml->getChildByAttribute ("id", "ch2_fader")->setAttribute ("value", "-12");

    restore (engine, *xml);

    for (const auto& c : cases)
    {
        auto* parameter = engine.getParameterState().getParameter (c.id);
        // Compared in normalised form, where the default is exactly representable.
        EXPECT_EQ (parameter->getValue(), parameter->getDefaultValue()) << c.id << "=" << c.text;
        EXPECT_TRUE (std::isfinite (parameterValue (engine, c.id))) << c.id;
    }

    // The neighbour's finite value is adopted, so one bad value does not abort the whole parameter
    // restore.
    EXPECT_FLOAT_EQ (parameterValue (engine, "ch2_fader"), -12.0f);
    EXPECT_EQ (eventCount (engine, STATE_LOADED), 1u);
}

TEST (ProcessorStateRestore, Base64BlocksAreDecodedOnlyWhenTheStatedSizeFits)
{
    // `toBase64Encoding` writes "<size>.<base64>", the form `decodeBase64Block` reads back.
    juce::MemoryBlock original ("abcdefgh", 8), decoded;
    const auto text = original.toBase64Encoding();

    EXPECT_TRUE (decodeBase64Block (text, decoded));
    EXPECT_EQ (decoded, original);

    // Stated sizes that are huge, overflowing, negative, missing or not numeric, payloads that do
    // not fit the stated size, and text with no dot must all be refused.
    for (const char* damaged : { "2000000000.abc", "99999999999.abcd", "-5.abc", "9.abcdefghijk", ".abc", "abc", "", "8x.abc" })
    {
        EXPECT_FALSE (decodeBase64Block (damaged, decoded)) << damaged;
        // `decoded` still held eight bytes from the good decode, so this proves each failure
        // clears it.
        EXPECT_EQ (decoded.getSize(), 0u) << damaged;
    }
}

//==============================================================================
class ProcessorStatePluginTest : public GainPluginFixture {};

TEST_F (ProcessorStatePluginTest, SaveRestoreSaveWithPluginsAndAutomationIsByteIdentical)
{
    ASSERT_TRUE (engine().loadChannelInsert (4, 2, gain));
    ASSERT_TRUE (engine().loadBusInsert (1, 0, gain));
    ASSERT_TRUE (engine().loadMasterInsert (3, gain));
    ASSERT_TRUE (engine().loadAuxInsert (1, 1, gain));
    // The hosted gain moves to 0.3 so the plug-in's own state differs from a fresh instance and
    // must survive the round trip.
    TestPlugins::setHosted (engine().channelInsertSlots()[4][2], TestPlugins::gain, 0.3f);

    // One pass with one lane of two events on the channel 0 fader, loaded before saving so the
    // document carries automation.
    juce::XmlElement automation ("AUTOMATION");
    automation.setAttribute ("numPasses", 1);
    auto* pass = automation.createNewChildElement ("AUTOPASS_0");
    pass->setAttribute ("name", "Pass 1");
    auto* lane = pass->createNewChildElement ("LANE");
    lane->setAttribute ("paramId", "ch0_fader");
    lane->setAttribute ("numEvents", 2);
    lane->setAttribute ("times", "0.500000,1.000000");
    lane->setAttribute ("values", "0.2500,0.7500");
    engine().getAutomationManager().loadFromXml (&automation);

    engine().getConsoleModel().channels[4].name = "Vox";
    engine().getTapeDeck().setBankTrackDriveDb (0, 5, 3.5f);
    EngineTestHelpers::setParameter (engine(), "ch4_fader", -6.5f);

    const auto first = save (engine());
    // Skips the 8-byte header and the trailing zero to search only the text.
    ASSERT_TRUE (juce::String::fromUTF8 (static_cast<const char*> (first.getData()) + 8, (int) first.getSize() - 9).contains ("LANE"));

    // Into a fresh engine, and back out.
    AutomationTestRig otherRig;
    auto& other = otherRig.console();
    // The fresh engine must scan the fixture plug-ins first, or it could not instantiate the
    // stored inserts.
    TestPlugins::scanFixtures (other);
    other.setStateInformation (first.getData(), (int) first.getSize());

    EXPECT_NE (other.channelInsertSlots()[4][2].instance, nullptr);
    EXPECT_NE (other.masterInsertSlots()[3].instance, nullptr);
    EXPECT_NEAR (other.channelInsertSlots()[4][2].instance->getParameters()[TestPlugins::gain]->getValue(), 0.3f, 1e-6f);
    EXPECT_EQ (save (other), first);

    // And over itself: the old inserts go, the same ones come back.
    engine().setStateInformation (first.getData(), (int) first.getSize());
    EXPECT_EQ (save (engine()), first);
}

TEST_F (ProcessorStatePluginTest, MissingOrUntrustedPluginsKeepTheirDescriptorAndLog)
{
    ASSERT_TRUE (engine().loadChannelInsert (6, 1, gain));
    ASSERT_TRUE (engine().loadBusInsert (2, 0, gain));
    auto xml = document (engine());

    // A plug-in no longer installed.
    for (auto* tag : { "CHANNEL_6", "BUS_2" })
    {
        // Walks the channel's or bus's children to its first INSERT_ element, skipping sends and
        // other children.
        auto* insert = xml->getChildByName (tag)->getFirstChildElement();
        while (insert != nullptr && ! insert->getTagName().startsWith ("INSERT_"))
            insert = insert->getNextElement();
        ASSERT_NE (insert, nullptr);
        insert->setAttribute ("pluginId", "VST3-Gone-1-2");
        insert->setAttribute ("pluginName", "Gone");
        // Deleting the children removes the stored plug-in description, leaving only an identifier
        // nothing matches.
        insert->deleteAllChildElements();
    }

    const auto faultsBefore = eventCount (engine(), PLUGIN_FAULTED);
    restore (engine(), *xml);

    EXPECT_EQ (engine().channelInsertSlots()[6][1].instance, nullptr);
    EXPECT_EQ (engine().getConsoleModel().channels[6].inserts[1].pluginId, "VST3-Gone-1-2");
    EXPECT_EQ (engine().getConsoleModel().channels[6].inserts[1].pluginName, "Gone");
    EXPECT_EQ (engine().getConsoleModel().buses[2].inserts[0].pluginName, "Gone");

    const auto faults = EngineTestHelpers::eventsWithCode (engine(), PLUGIN_FAULTED);
    // Exactly one new fault: the channel slot logs with its strip and slot, the bus slot logs
    // nothing.
    ASSERT_EQ (faults.size(), faultsBefore + 1);   // the bus slot logs nothing from the restore
    EXPECT_EQ (faults.back().a, 6);
    EXPECT_EQ (faults.back().b, 1);

    // A stored description naming a bundle outside the scanned folders (the
    // nested one is never scanned) is not loaded; nor is a stored folder
    // adopted, though it is written back.
    auto* insert = xml->getChildByName ("CHANNEL_6")->getChildByName ("INSERT_1");
    auto untrusted = gain;
    // A bundle inside a nested folder the scan never visits.
    untrusted.fileOrIdentifier = TestPlugins::scanFolder().getChildFile ("Nested/Rostik.vst3").getFullPathName();
    insert->addChildElement (untrusted.createXml().release());
    insert->setAttribute ("pluginId", untrusted.createIdentifierString());
    const auto elsewhere = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    xml->setAttribute ("ZorvPluginFolder", elsewhere);
    // The engine's folder is emptied so any adoption of the stored folder would show.
    engine().setPluginFolder ({});

    restore (engine(), *xml);
    EXPECT_EQ (engine().channelInsertSlots()[6][1].instance, nullptr);
    EXPECT_EQ (engine().getConsoleModel().channels[6].inserts[1].pluginId, untrusted.createIdentifierString());
    EXPECT_TRUE (engine().getPluginFolder().isEmpty());
    // The stored folder is not adopted, yet the next save still writes it back.
    EXPECT_EQ (document (engine())->getStringAttribute ("ZorvPluginFolder"), elsewhere);
}

TEST_F (ProcessorStatePluginTest, AHostileStateSizeIsNotDecodedAndThePluginKeepsItsOwnState)
{
    ASSERT_TRUE (engine().loadChannelInsert (0, 0, gain));
    auto xml = document (engine());
    // The stated size is far larger than the four-character payload, so the block must not be
    // decoded.
    xml->getChildByName ("CHANNEL_0")->getChildByName ("INSERT_0")->setAttribute ("pluginState", "2000000000.AAAA");

    restore (engine(), *xml);
    ASSERT_NE (engine().channelInsertSlots()[0][0].instance, nullptr);
    // The plug-in stays at a gain of 0.5 rather than taking anything from the refused block.
    EXPECT_NEAR (engine().channelInsertSlots()[0][0].instance->getParameters()[TestPlugins::gain]->getValue(), 0.5f, 1e-6f);
}
