/*
 * Tests of ConsoleStateText, which turns a console's routing, sends, stereo links, tape settings
 * and hosted inserts into XML text and reads such text back onto a live console. Most tests either
 * capture one AutomationTestRig, apply the text to another and compare the two captures, or apply
 * a hand-written fragment through applyText and check the model fields it reached. The render test
 * splits reading into decode, which may allocate, and applyForRender, which must not. The
 * HostedPluginStateText fixture loads the gain test plug-in so the insert nodes have parameters to
 * write. The last test covers ParsedTexts, the cache of parsed texts looked up by their
 * characters.
 */
#include "console/ConsoleStateText.h"
#include "support/AutomationTestRig.h"
#include "support/GainPluginFixture.h"
#include "support/NoAllocationCheck.h"
#include "support/TestPlugins.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

/*  The console-state text: what it writes, how it reads back onto a live
    console, and what it refuses to pass on.
*/

namespace
{
    std::unique_ptr<juce::XmlElement> parse (const juce::String& text) { return juce::XmlDocument::parse (text); }

    // Wraps the body in a CONSOLE root and applies it at time 0. The ASSERT_TRUE only leaves this
    // helper on failure; the calling test goes on and fails later.
    void applyText (ConsoleProcessor& engine, const juce::String& body)
    {
        ASSERT_TRUE (ConsoleStateText::apply (engine, "<CONSOLE>" + body + "</CONSOLE>", 0.0));
    }

    // Moves routing, sends, links, tape drives, speed and bus-to-tape off their defaults, so a
    // capture of this console differs from a fresh one's.
    void changeEverything (ConsoleProcessor& e)
    {
        auto& m = e.getConsoleModel();
        // After the round trip this reads back as a bus mask of 0x85 with no master route, so the
        // first argument is what toMaster reports.
        m.channels[3].route.set (false, 0x85);
        m.channels[7].sendToTape = true;
        m.channels[7].tapeSendLevel = -4.25f;
        m.channels[9].sends[1] = { -12.5f, true, true, 3 };
        m.buses[6].route.set (false, 0x01);
        m.stereoLink[2] = m.stereoFullLink[2] = true;
        m.stereoLink[15] = true;
        e.getTapeDeck().setBankTrackDriveDb (0, 4, 6.5f);
        e.getTapeDeck().setBankTrackDriveDb (1, 15, -3.0f);
        e.getTapeDeck().setBankOutputDriveDb (1, 2.0f);
        // With setBusToTape these come back after apply as an enabled tape system with routingMode
        // 2 and speedIndex 2.
        e.setTapeSpeed (2);
        e.setBusToTape (true);
    }
}

TEST (ConsoleStateText, CaptureThenApplyRestoresAChangedConsole)
{
    AutomationTestRig source, target;
    changeEverything (source.console());
    // An empty previous text and an empty lane id: every value is taken live from the console.
    const auto text = ConsoleStateText::capture (source.console(), {}, {});

    // Without this, a default console that already matched the text would make the equality after
    // apply prove nothing.
    ASSERT_NE (ConsoleStateText::capture (target.console(), {}, {}), text);
    ConsoleStateText::apply (target.console(), text, 0.0);
    EXPECT_EQ (ConsoleStateText::capture (target.console(), {}, {}), text);

    auto& m = target.console().getConsoleModel();
    EXPECT_EQ (m.channels[3].route.busMask(), 0x85);
    EXPECT_FALSE (m.channels[3].route.toMaster());
    EXPECT_EQ (m.channels[9].sends[1].busTarget, 3);
    EXPECT_TRUE (m.tapeSystem.enabled);
    EXPECT_EQ (m.tapeSystem.routingMode, 2);
    EXPECT_EQ (m.tapeSystem.speedIndex, 2);
    EXPECT_EQ (target.console().getTapeDeck().bankTrackDriveDb[0][4], 6.5f);
    EXPECT_TRUE (m.stereoFullLink[2]);

    // Back to the default console: the text of the default console takes it all back.
    AutomationTestRig fresh;
    // The default console's text writes its defaults explicitly, so every changed field goes back.
    // m still refers to the target's model, which is what the last check reads.
    ConsoleStateText::apply (target.console(), ConsoleStateText::capture (fresh.console(), {}, {}), 0.0);
    EXPECT_EQ (ConsoleStateText::capture (target.console(), {}, {}), ConsoleStateText::capture (fresh.console(), {}, {}));
    EXPECT_FALSE (m.tapeSystem.enabled);
}

TEST (ConsoleStateText, DecodedSettingsGoOnTheDeskFromARenderThreadWithoutAllocating)
{
    // What a render does at a section's first block: the text read before
    // the render, then put on the desk by the render's thread.
    AutomationTestRig source, target;
    changeEverything (source.console());
    const auto text = ConsoleStateText::capture (source.console(), {}, {});
    target.console().getConsoleModel().tapeSystem.serial = source.console().getConsoleModel().tapeSystem.serial;

    DeskSettings settings;
    ASSERT_TRUE (ConsoleStateText::decode (target.console(), text, settings));
    // A truncated text fails to decode. The applyForRender below still reproduces the first text,
    // so this failed decode left the settings from the good one usable.
    EXPECT_FALSE (ConsoleStateText::decode (target.console(), "<CONSOLE><CH i=", settings));

    std::size_t allocations = 0;
    {
        // Only applyForRender runs inside the counter, so the allocations of parsing and decoding
        // are not counted.
        const ScopedAllocationCounter counter;
        ConsoleStateText::applyForRender (target.console(), settings);
        allocations = counter.count();
    }

    EXPECT_NO_ALLOCATIONS (allocations);
    EXPECT_EQ (ConsoleStateText::capture (target.console(), {}, {}), text);
}

TEST (ConsoleStateText, NumberForms)
{
    AutomationTestRig rig;
    auto& m = rig.console().getConsoleModel();
    m.channels[0].tapeSendLevel = 0.0f;
    m.channels[0].sends[0].level = -100.0f;
    m.channels[1].tapeSendLevel = 0.1f;
    rig.console().getTapeDeck().setBankTrackDriveDb (0, 1, -3.5f);

    const auto text = ConsoleStateText::capture (rig.console(), {}, {});
    // The text opens with an XML declaration ending in CRLF.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));
    const auto root = parse (text);
    ASSERT_NE (root, nullptr);
    auto* ch0 = root->getChildByName ("CH");
    EXPECT_EQ (ch0->getStringAttribute ("tsl"), "0.0");
    EXPECT_EQ (ch0->getChildByName ("S")->getStringAttribute ("l"), "-100.0");
    // 0.1f is written at double precision, so its text is the float's exact value to 16 digits
    // rather than "0.1". Whole numbers such as 0 and -100 still get ".0".
    EXPECT_EQ (ch0->getNextElementWithTagName ("CH")->getStringAttribute ("tsl"), "0.1000000014901161");
    // Drive lists are written with three decimals, one entry per track.
    EXPECT_TRUE (root->getChildByName ("TAPE")->getStringAttribute ("drvCh").startsWith ("0.000,-3.500,0.000,"));
    EXPECT_EQ (root->getChildByName ("LINKS")->getStringAttribute ("sl"), "0");
    // The root holds 45 child elements in all.
    EXPECT_EQ (root->getNumChildElements(), 32 + 8 + 1 + 2 + 1 + 1);
}

TEST (ConsoleStateText, LinksAndBadStripsAsTheReaderFindsThem)
{
    AutomationTestRig rig;
    auto& m = rig.console().getConsoleModel();
    m.stereoLink[0] = m.stereoLink[9] = m.stereoFullLink[9] = true;

    // A CH with no index, one with index 32 and one with -1 all leave every channel routed to
    // master, so none of the three strips was applied.
    applyText (rig.console(), "<CH rm=\"0\"/><CH i=\"32\" rm=\"0\"/><CH i=\"-1\" rm=\"0\"/>");
    EXPECT_TRUE (m.stereoLink[9]);    // no LINKS: the links stay

    for (auto& ch : m.channels)
        EXPECT_TRUE (ch.route.toMaster());

    // An empty LINKS element clears all 16 pairs, where a text without LINKS left them as they
    // were.
    applyText (rig.console(), "<LINKS/>");

    for (int p = 0; p < 16; ++p)
        EXPECT_FALSE (m.stereoLink[p] || m.stereoFullLink[p]) << p;

    // Both a truncated text and an empty one make apply return false.
    EXPECT_FALSE (ConsoleStateText::apply (rig.console(), "<CONSOLE><CH i=", 0.0));
    EXPECT_FALSE (ConsoleStateText::apply (rig.console(), {}, 0.0));
}

TEST (ConsoleStateText, TapeRoutingAndDrives)
{
    AutomationTestRig rig;
    auto& tape = rig.console().getConsoleModel().tapeSystem;
    auto& machine = rig.console().getTapeDeck();

    // A mode of 5 reads as routingMode 2.
    applyText (rig.console(), "<TAPE en=\"1\" mode=\"5\"/>");
    EXPECT_TRUE (tape.enabled);
    EXPECT_EQ (tape.routingMode, 2);

    applyText (rig.console(), "<TAPE en=\"0\" mode=\"2\"/>");
    EXPECT_FALSE (tape.enabled);

    // A short list writes bank 0's tracks from the front. Track 2 and bank 1 still read 0.
    applyText (rig.console(), "<TAPE drvCh=\"3,4\"/>");
    EXPECT_EQ (machine.bankTrackDriveDb[0][0], 3.0f);
    EXPECT_EQ (machine.bankTrackDriveDb[0][1], 4.0f);
    EXPECT_EQ (machine.bankTrackDriveDb[0][2], 0.0f);
    EXPECT_EQ (machine.bankTrackDriveDb[1][0], 0.0f);

    // drv and out write the unbanked track drives and output drive.
    applyText (rig.console(), "<TAPE drv=\"1,2\" out=\"-2\"/>");
    EXPECT_EQ (machine.trackDriveDb[0], 1.0f);
    EXPECT_EQ (machine.trackDriveDb[1], 2.0f);
    EXPECT_EQ (machine.outputDriveDb, -2.0f);

    // Out-of-range drives are clamped to plus or minus 24 dB. drvBus writes bank 1's tracks and
    // outCh bank 0's output.
    applyText (rig.console(), "<TAPE drvBus=\"99\" outCh=\"-99\"/>");
    EXPECT_EQ (machine.bankTrackDriveDb[1][0], 24.0f);
    EXPECT_EQ (machine.bankOutputDriveDb[0], -24.0f);
}

TEST (ConsoleStateText, NonFiniteNumbersNeverReachTheConsole)
{
    AutomationTestRig rig;
    auto& m = rig.console().getConsoleModel();
    auto& machine = rig.console().getTapeDeck();
    m.channels[0].tapeSendLevel = -6.0f;
    m.channels[0].sends[0].level = -10.0f;
    machine.setBankTrackDriveDb (0, 0, 2.0f);
    machine.setBankOutputDriveDb (0, 1.0f);

    // 1e999 overflows to infinity. Each non-finite value is skipped and keeps the earlier value,
    // while the 5 in the same list is still applied.
    applyText (rig.console(), "<CH i=\"0\" tsl=\"nan\"><S i=\"0\" l=\"1e999\"/></CH>"
                              "<TAPE drvCh=\"nan,inf,5\" outCh=\"-inf\"/>");

    EXPECT_EQ (m.channels[0].tapeSendLevel, -6.0f);
    EXPECT_EQ (m.channels[0].sends[0].level, -10.0f);
    EXPECT_EQ (machine.bankTrackDriveDb[0][0], 2.0f);
    EXPECT_TRUE (std::isfinite (machine.bankTrackDriveDb[0][1]));
    EXPECT_EQ (machine.bankTrackDriveDb[0][2], 5.0f);
    EXPECT_EQ (machine.bankOutputDriveDb[0], 1.0f);
}

/*  The gain test plug-in hosted in channel 3's second slot. */
class HostedPluginStateText : public GainPluginFixture
{
protected:
    void SetUp() override
    {
        GainPluginFixture::SetUp();

        // When the base SetUp skipped the test, no plug-in is loaded.
        if (IsSkipped())
            return;

        ASSERT_TRUE (engine().loadChannelInsert (2, 1, gain));
    }

    // Bound when the fixture is constructed, before SetUp. loadChannelInsert fills the same slot
    // later.
    InsertSlot& slot = engine().channelInsertSlots()[2][1];
};

TEST_F (HostedPluginStateText, ValuesGoByPositionSkippingTheNonAutomatable)
{
    auto& params = slot.instance->getParameters();
    ASSERT_FALSE (params[TestPlugins::meter]->isAutomatable());

    TestPlugins::setHosted (slot, TestPlugins::gain, 0.1f);
    TestPlugins::setHosted (slot, TestPlugins::mode, 0.0f);
    slot.bypassed = true;
    const auto text = ConsoleStateText::capture (engine(), {}, {});
    auto root = parse (text);
    auto* node = ConsoleStateText::findPreviousInsertNode (root.get(), "CH", 2, 1);
    ASSERT_NE (node, nullptr);
    EXPECT_EQ (node->getStringAttribute ("byp"), "1");
    EXPECT_EQ (node->getStringAttribute ("pid"), slot.identifier);
    // Values go by parameter position with six decimals. The non-automatable meter's position is
    // left as an empty field, so later positions keep their places.
    EXPECT_TRUE (node->getStringAttribute ("pv").startsWith ("0.100000,0.000000,,")) << node->getStringAttribute ("pv");

    // An empty slot writes only its index.
    auto* empty = ConsoleStateText::findPreviousInsertNode (root.get(), "CH", 2, 0);
    ASSERT_NE (empty, nullptr);
    // An empty slot writes only its index.
    EXPECT_EQ (empty->getNumAttributes(), 1);

    // Read back: by position, the non-automatable one untouched, values clamped, non-finite skipped.
    const auto meterBefore = params[TestPlugins::meter]->getValue();
    // 1.5 is clamped to 1.0, the nan leaves mode at 0, and the 0.7 at the meter's position does
    // not change the meter. byp="0" clears the bypass.
    applyText (engine(), "<CH i=\"2\"><I i=\"1\" byp=\"0\" pv=\"1.5,nan,0.7\"/><I i=\"0\" byp=\"1\"/></CH>");
    EXPECT_EQ (params[TestPlugins::gain]->getValue(), 1.0f);
    EXPECT_EQ (params[TestPlugins::mode]->getValue(), 0.0f);
    EXPECT_EQ (params[TestPlugins::meter]->getValue(), meterBefore);
    EXPECT_FALSE (slot.bypassed);

    // An "I" with only "i" leaves a hosted plug-in as it is.
    applyText (engine(), "<CH i=\"2\"><I i=\"1\"/></CH>");
    EXPECT_EQ (params[TestPlugins::gain]->getValue(), 1.0f);
    EXPECT_FALSE (slot.bypassed);
}

TEST_F (HostedPluginStateText, AutomatedParametersKeepTheirStoredItemAndAreNotRecalledWhileDriven)
{
    auto* gainKnob = slot.instance->getParameters()[TestPlugins::gain];
    const auto laneId = *engine().getInsertLaneId (InsertLocationType::channel, 2, 1, TestPlugins::gain);

    TestPlugins::setHosted (slot, TestPlugins::gain, 0.2f);
    // With no previous text the capture writes the live 0.2. That text is kept as the stored mix.
    const auto stored = ConsoleStateText::capture (engine(), {}, {});   // no previous text: the live value
    EXPECT_TRUE (ConsoleStateText::findPreviousInsertNode (parse (stored).get(), "CH", 2, 1)
                     ->getStringAttribute ("pv").startsWith ("0.200000,"));

    // The lane holds 0.6 from 2 s to 10 s, which makes the gain an automated parameter.
    rig.writeLane (rig.addPass (AutomationPassMode::AutoOn), laneId, { { 2.0, 0.6f }, { 10.0, 0.6f } }, { 2.0 });
    TestPlugins::setHosted (slot, TestPlugins::gain, 0.4f);

    auto pvOf = [] (const juce::String& text)
    {
        return ConsoleStateText::findPreviousInsertNode (parse (text).get(), "CH", 2, 1)->getStringAttribute ("pv");
    };

    // For an automated parameter the capture keeps the previous text's 0.2 over the live 0.4,
    // unless the lane id names it. Then the live value is written.
    EXPECT_TRUE (pvOf (ConsoleStateText::capture (engine(), stored, {})).startsWith ("0.200000,"));
    EXPECT_TRUE (pvOf (ConsoleStateText::capture (engine(), stored, laneId)).startsWith ("0.400000,"));

    // While automation drives it, a recall leaves it to automation; before the move it is recalled.
    ASSERT_TRUE (ConsoleStateText::apply (engine(), stored, 5.0));
    EXPECT_FLOAT_EQ (gainKnob->getValue(), 0.4f);
    ASSERT_TRUE (ConsoleStateText::apply (engine(), stored, 1.0));
    EXPECT_NEAR (gainKnob->getValue(), 0.2f, 1.0e-6f);
}

TEST (ConsoleStateText, AParsedTextIsFoundAgainOnlyForTheSameCharacters)
{
    // The texts a playing transport applies again and again are parsed once;
    // a text that differs by one character, or an old one let go, is parsed
    // anew, so that what is applied is always the text asked for.
    ConsoleStateText::ParsedTexts parsed;
    const juce::String tapeOff = "<CONSOLE><TAPE e=\"0\"/></CONSOLE>";
    const juce::String tapeOn = "<CONSOLE><TAPE e=\"1\"/></CONSOLE>";

    // find parses on a miss and returns the tree, or null for empty or malformed text.
    const auto* first = parsed.find (tapeOff);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (parsed.find (juce::String (tapeOff.toRawUTF8())), first);   // the same text in other memory

    const auto* other = parsed.find (tapeOn);
    ASSERT_NE (other, nullptr);
    EXPECT_NE (other, first);
    EXPECT_EQ (other->getChildByName ("TAPE")->getStringAttribute ("e"), "1");

    EXPECT_EQ (parsed.find ({}), nullptr);
    EXPECT_EQ (parsed.find ("<CONSOLE><CH i="), nullptr);

    // Filling the cache with maxTexts other texts may let tapeOff's entry go, so first is not used
    // after this loop and tapeOff is looked up again.
    for (size_t k = 0; k < ConsoleStateText::ParsedTexts::maxTexts; ++k)
        ASSERT_NE (parsed.find ("<CONSOLE n=\"" + juce::String ((int) k) + "\"/>"), nullptr);

    const auto* again = parsed.find (tapeOff);
    ASSERT_NE (again, nullptr);
    EXPECT_EQ (again->getChildByName ("TAPE")->getStringAttribute ("e"), "0");
}
