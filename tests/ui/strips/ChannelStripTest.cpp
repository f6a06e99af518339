/*
 * Tests ChannelStripComponent bound to the console owned by an AutomationTestRig, without showing
 * it on screen. makeStrip sizes a strip to 108 by 1400, binds it to a channel and refreshes it
 * from that channel's model and its pair's stereo link. Tests change the model directly or drive
 * the strip through menu results, label edits, toggles and a synthetic mouse. After a model change
 * the strip must be refreshed before its captions or visibility are checked. routeChanges counts
 * the strip's onRouteChanged calls. The console's look is the default for the whole fixture so
 * alerts open as in the application and their bodies can be read.
 */
#include "support/AlertTestSupport.h"
#include "support/AutomationTestRig.h"
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "support/MessageLoop.h"
#include "support/TestEnvironment.h"
#include "ui/strips/ChannelStripComponent.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/controls/VintageLookAndFeel.h"
#include "support/ConsoleProbe.h"

/*  The channel strip bound to a real engine (never on screen): routing by
    its menu and the captions, the channel-to-tape notice and refusal, pair
    naming, the strip covered by its stereo partner, arming a pair, the
    layout at the editor's width and the tape-return states. */

namespace
{
    // A flat copy of one menu item, so menus can be compared by index.
    struct MenuItem
    {
        juce::String text;
        int id;
        bool enabled, ticked;
    };

    // Separators are skipped, so index 0 is Master, indices 1 to 8 are the buses and index 9 is To
    // Tape.
    std::vector<MenuItem> itemsOf (const juce::PopupMenu& menu)
    {
        std::vector<MenuItem> items;

        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (! it.getItem().isSeparator)
                items.push_back ({ it.getItem().text, it.getItem().itemID, it.getItem().isEnabled, it.getItem().isTicked });

        return items;
    }

    using AlertTest::bodyOf;
    using AlertTest::waitForAlert;

    // The result picks the alert's button. Running the loop lets the alert's callback act before
    // the test checks the model.
    void dismiss (juce::AlertWindow* alert, int result)
    {
        alert->exitModalState (result);
        MessageLoop::runFor (30);
    }
}

class ChannelStripTest : public ::testing::Test
{
protected:
    // The alerts open in the console's look, as in the application.
    void SetUp() override { juce::LookAndFeel::setDefaultLookAndFeel (&look); }
    // Cleared before the fixture's `look` member is destroyed.
    void TearDown() override { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }

    std::unique_ptr<ChannelStripComponent> makeStrip (int index)
    {
        auto strip = std::make_unique<ChannelStripComponent>();
        strip->setSize (108, 1400);
        strip->onRouteChanged = [this] { ++routeChanges; };
        strip->bindToProcessor (index, engine());
        refresh (*strip);
        return strip;
    }

    void refresh (ChannelStripComponent& strip)
    {
        const int i = strip.getChannelIndex();
        // Pair index is channel / 2, so channel 5 reads stereoLink[2].
        strip.refreshFromProcessor (engine().getConsoleModel().channels[i], engine().getConsoleModel().stereoLink[i / 2]);
    }

    /** Pair p linked as the editor links it: a full stereo link shares the inserts too. */
    void link (int pair, bool inserts, bool stereo)
    {
        // Either kind of link sets stereoLink, and only a full stereo link sets stereoFullLink. So
        // link (p, true, false) links the inserts alone.
        engine().getConsoleModel().stereoLink[pair] = inserts || stereo;
        engine().getConsoleModel().stereoFullLink[pair] = stereo;
    }

    ConsoleProcessor& engine() { return rig.console(); }
    ChannelModel& channel (int i) { return engine().getConsoleModel().channels[i]; }

    VintageLookAndFeel look;
    AutomationTestRig rig;
    int routeChanges = 0;
};

TEST_F (ChannelStripTest, RoutingMenuPicksFollowTheTableAndTheCaptionShowsTheRoute)
{
    auto strip = makeStrip (2);
    EXPECT_EQ (strip->routingButton.getButtonText(), "M");

    // Each step gives the starting master flag and bus mask, the menu id picked, the expected
    // result and the caption. Bus n has id 9 + n and Master has id 1. For example, picking 12 on
    // bus 3 alone turns bus 3 off, and with no route left the channel falls back to the master.
    struct Step { bool master; int mask; int pick; bool expectMaster; int expectMask; const char* caption; };

    for (const auto& s : { Step { false, 0b100, 12, true, 0, "M" },           // bus 3 alone, bus 3 again: back to master
                           Step { true, 0b001, 10, true, 0, "M" },            // master + bus 1, bus 1 again: master kept
                           Step { true, 0, 11, false, 0b010, "2" },           // a bus takes the channel off the master
                           Step { true, 0b101, 1, false, 0b101, "1+3" },     // master toggled off
                           Step { false, 0b101, 1, true, 0b101, "M+1+3" },
                           Step { false, 0b011, 10, false, 0b010, "2" } })   // one of two buses off
    {
        channel (2).route.set (s.master, (uint8_t) s.mask);
        strip->handleRoutingMenuResult (s.pick);
        EXPECT_EQ (channel (2).route.toMaster(), s.expectMaster) << s.caption;
        EXPECT_EQ (channel (2).route.busMask(), s.expectMask) << s.caption;
        refresh (*strip);
        EXPECT_EQ (strip->routingButton.getButtonText(), s.caption);
    }

    EXPECT_EQ (routeChanges, 6);
    const auto events = EngineTestHelpers::eventsWithCode (engine(), ROUTING_CHANGED);
    ASSERT_EQ (events.size(), 6u);
    // Event a is the channel. Event b packs master into bit 0 and the bus mask above it, so master
    // only gives 1 and bus 2 only gives 0b010 * 2 = 4.
    EXPECT_EQ (events[0].a, 2);
    EXPECT_EQ (events[0].b, 1);          // master only
    EXPECT_EQ (events[2].b, 0b010 * 2);  // bus 2 only

    // With neither master nor any bus, the caption is the generic "Routing".
    EXPECT_EQ (ChannelStripComponent::routeCaption (false, 0), "Routing");

    // The automated route wins over the record in caption and menu.
    ConsoleProbe::channelRouteOverride (engine())[2].store (0b1000 * 2 + 1);
    refresh (*strip);
    EXPECT_EQ (strip->routingButton.getButtonText(), "M+4");
    const auto items = itemsOf (strip->buildRoutingMenu());
    EXPECT_TRUE (items[0].ticked);
    EXPECT_TRUE (items[4].ticked);
    EXPECT_FALSE (items[2].ticked);
    // -1 clears the override.
    ConsoleProbe::channelRouteOverride (engine())[2].store (-1);
}

TEST_F (ChannelStripTest, RoutingMenuOffersBusesByNameAndTapeOnlyBelowChannel17)
{
    engine().getConsoleModel().buses[1].name = "Drums";
    channel (4).route.set (false, 0b10);
    auto strip = makeStrip (4);

    auto items = itemsOf (strip->buildRoutingMenu());
    // Master, eight buses and To Tape. Channel index 16 and above get no To Tape item, so that
    // menu has 9 items.
    ASSERT_EQ (items.size(), 10u);
    EXPECT_EQ (items[0].text, "Master");
    EXPECT_FALSE (items[0].ticked);
    EXPECT_EQ (items[1].text, "Bus 1");
    EXPECT_EQ (items[2].text, "Drums");
    EXPECT_TRUE (items[2].ticked);
    EXPECT_EQ (items[9].text, "To Tape");
    EXPECT_EQ (items[9].id, 100);
    EXPECT_TRUE (items[9].enabled);

    EXPECT_EQ (itemsOf (makeStrip (16)->buildRoutingMenu()).size(), 9u);

    engine().setBusToTape (true);
    // While the buses go to tape, a channel cannot be sent there.
    EXPECT_FALSE (itemsOf (strip->buildRoutingMenu())[9].enabled);
    engine().setBusToTape (false);

    // With channel-to-tape engaged, Master and the buses are greyed out and unticked, and only To
    // Tape is ticked.
    ASSERT_TRUE (engine().engageChannelToTape());
    items = itemsOf (strip->buildRoutingMenu());
    EXPECT_FALSE (items[0].enabled);
    EXPECT_FALSE (items[2].enabled);
    EXPECT_FALSE (items[2].ticked);
    EXPECT_TRUE (items[9].ticked);
    refresh (*strip);
    EXPECT_EQ (strip->routingButton.getButtonText(), "Tape");

    // Picking it again takes the channels off tape.
    strip->handleRoutingMenuResult (100);
    EXPECT_FALSE (engine().getConsoleModel().tapeSystem.enabled);
    EXPECT_EQ (routeChanges, 1);
}

TEST_F (ChannelStripTest, ARecordedRouteChangeLeavesTheChannelRecordAlone)
{
    // Channel 0 is armed and a recording pass runs at 3 s. A route pick on this channel is
    // recorded as automation, not written to the channel record.
    rig.store().setChannelArmed (0, true);
    const int pass = rig.addPass (AutomationPassMode::Recording);
    rig.at (3.0);
    auto strip = makeStrip (0);

    strip->handleRoutingMenuResult (11);

    EXPECT_TRUE (channel (0).route.toMaster());
    EXPECT_EQ (channel (0).route.busMask(), 0);
    EXPECT_EQ (routeChanges, 0);
    const auto lane = rig.lane (pass, "ch0_route");
    ASSERT_FALSE (lane.points.empty());
    EXPECT_EQ (lane.points.front().value, 1.0f);
    // Using the packing above, 1.0 is master only and 4.0 is bus 2 only, so the lane runs from the
    // old route to the picked one.
    EXPECT_EQ (lane.points.back().value, 4.0f);
    // The change is still logged once, although onRouteChanged is not called.
    EXPECT_EQ (EngineTestHelpers::eventsWithCode (engine(), ROUTING_CHANGED).size(), 1u);
}

TEST_F (ChannelStripTest, TheTapeNoticeComesOnceAndARefusalChangesNothing)
{
    auto strip = makeStrip (0);

    // The first pick only shows the notice, and nothing changes until Enable (result 1) is chosen.
    strip->handleRoutingMenuResult (100);
    auto* notice = waitForAlert();
    ASSERT_NE (notice, nullptr);
    EXPECT_EQ (notice->getName(), "Tape Machine");
    EXPECT_TRUE (bodyOf (notice).startsWith ("Channel-to-tape uses channels 17-32 for tape returns."));
    EXPECT_FALSE (engine().getConsoleModel().tapeSystem.enabled);
    dismiss (notice, 1);   // Enable
    EXPECT_TRUE (engine().getConsoleModel().tapeSystem.enabled);
    EXPECT_EQ (engine().getConsoleModel().tapeSystem.routingMode, 1);
    EXPECT_EQ (routeChanges, 1);

    strip->handleRoutingMenuResult (100);   // off again
    EXPECT_EQ (engine().getConsoleModel().tapeSystem.routingMode, 0);
    // The notice is not shown again, so this pick engages tape directly and leaves no modal
    // component open.
    strip->handleRoutingMenuResult (100);   // second pick acts at once
    MessageLoop::runFor (30);
    auto* modal = juce::ModalComponentManager::getInstance()->getModalComponent (0);
    EXPECT_EQ (modal, nullptr) << (modal != nullptr ? modal->getName() + " / " + bodyOf (dynamic_cast<juce::AlertWindow*> (modal)) : juce::String());
    EXPECT_EQ (engine().getConsoleModel().tapeSystem.routingMode, 1);
    // Takes the channels off tape again before the refusal case.
    strip->handleRoutingMenuResult (100);

    // A file on channel 21 and the buses on tape: the pick is refused before
    // bus-to-tape or the remembered mode is touched.
    const auto file = TestEnvironment::freshFolder ("channelStripTape").getChildFile ("one.wav");
    {
        // In the inner scope the writer is destroyed, so the file is complete before the engine
        // loads it.
        juce::AudioBuffer<float> data (1, 4800);
        data.clear();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 1, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (data, 0, 4800);
    }
    engine().getAudioFileFormats().registerBasicFormats();
    engine().setStandaloneHost (true);
    // Index 20 is channel 21, inside the tape-return range 17 to 32.
    ASSERT_TRUE (engine().loadChannelFile (20, file.getFullPathName(), -1));
    engine().setBusToTape (true);
    routeChanges = 0;

    strip->handleRoutingMenuResult (100);

    auto* refusal = waitForAlert();
    ASSERT_NE (refusal, nullptr);
    EXPECT_EQ (refusal->getName(), "Tape Machine");
    EXPECT_TRUE (bodyOf (refusal).startsWith ("Channels 17-32 have audio loaded"));
    dismiss (refusal, 0);
    EXPECT_TRUE (engine().getConsoleModel().tapeSystem.enabled);
    // Refused, the tape keeps routing mode 2 and its remembered mode is also 2. onRouteChanged
    // still fires once.
    EXPECT_EQ (engine().getConsoleModel().tapeSystem.routingMode, 2);
    EXPECT_EQ (engine().getConsoleModel().tapeSystem.lastRoutingMode, 2);
    EXPECT_EQ (routeChanges, 1);
}

TEST_F (ChannelStripTest, NamesOfALinkedPairAreKeptAsLeftAndRight)
{
    // Pair 1 covers channels 2 and 3.
    engine().getConsoleModel().stereoFullLink[1] = true;
    auto even = makeStrip (2);
    auto odd = makeStrip (3);

    // Typed on the odd strip, the name is trimmed and its side mark removed. Then both channels
    // get " L" and " R".
    odd->nameLabel.setText ("Piano R  ", juce::sendNotificationSync);
    EXPECT_EQ (channel (2).name, "Piano L");
    EXPECT_EQ (channel (3).name, "Piano R");
    EXPECT_EQ (odd->nameLabel.getText(), "Piano R");

    even->nameLabel.setText ("Keys", juce::sendNotificationSync);
    EXPECT_EQ (channel (2).name, "Keys L");
    EXPECT_EQ (channel (3).name, "Keys R");

    // Unlinked, a name is just the channel's.
    const auto channelSevenBefore = channel (7).name;
    // Channel 6 belongs to pair 3, which is not linked, so its typed "R" stays and channel 7 keeps
    // its own name.
    auto lone = makeStrip (6);
    lone->nameLabel.setText ("Vox R", juce::sendNotificationSync);
    EXPECT_EQ (channel (6).name, "Vox R");
    EXPECT_EQ (channel (7).name, channelSevenBefore);
}

TEST_F (ChannelStripTest, TheStripCoveredByItsStereoPartnerKeepsItsPanAndActsForThePartner)
{
    // A full link on pair 2 makes strip 5 the one covered by strip 4. The overlay numbers its
    // partner from one, so it reads "Ch 5".
    link (2, true, true);
    channel (4).colourIndex = 3;
    auto strip = makeStrip (5);

    EXPECT_TRUE (strip->isCoveredByStereoPartner());
    EXPECT_TRUE (strip->linkOverlayLabel.isVisible());
    EXPECT_EQ (strip->linkOverlayLabel.getText(), "STEREO LINKED\nCh 5\n(Pan independent)");
    EXPECT_TRUE (strip->panKnob.isVisible());
    EXPECT_TRUE (strip->nameLabel.isVisible());

    // Everything but pan and name is hidden under the overlay.
    for (juce::Component* hidden : { (juce::Component*) &strip->fader, (juce::Component*) &strip->muteButton,
                                     (juce::Component*) &strip->routingButton, (juce::Component*) &strip->compKnob,
                                     (juce::Component*) &strip->preampCombo, (juce::Component*) &strip->insertSlots[0],
                                     (juce::Component*) &strip->stereoLinkButton })
        EXPECT_FALSE (hidden->isVisible());

    int clickedStrip = -1, colourStrip = -1;
    strip->onStripClicked = [&] (int i) { clickedStrip = i; };
    strip->onColourClicked = [&] (int i) { colourStrip = i; };
    GuiTest::SyntheticMouse mouse (*strip);
    // Clicks on the covered strip report the partner's index 4, both on the colour strip and on
    // the body.
    mouse.click (strip->getColourStripBounds().getCentre().toFloat());
    EXPECT_EQ (colourStrip, 4);
    EXPECT_EQ (clickedStrip, -1);
    mouse.click ({ 50.0f, 300.0f });
    EXPECT_EQ (clickedStrip, 4);

    // The pan row lines up with the partner's when the owner says where.
    strip->coveredPanRowTop = 900;
    strip->resized();
    // The pan row starts at the given top, and the 64-pixel knob is centred in a 60-pixel row: 900
    // + (60 - 64) / 2 = 898.
    EXPECT_EQ (strip->panKnob.getY(), 900 + (60 - 64) / 2);
    EXPECT_EQ (strip->linkOverlayLabel.getBounds(), juce::Rectangle<int> (6, 39 + 14, 96, (int) (0.52 * (1386 - 43)) - 20));

    // The colour is the even partner's; inserts only linked shows their overlay.
    juce::Image picture = GuiTest::snapshot (*strip);
    // (54, 1393) lies inside the colour strip at y 1386 to 1400, which shows channel 4's colour 3.
    EXPECT_TRUE (GuiTest::pixelNear (picture, 54, 1393, stripColourPalette (3)));

    // Inserts only: the odd strip keeps its fader but its insert slots are hidden.
    link (2, true, false);
    refresh (*strip);
    EXPECT_FALSE (strip->isCoveredByStereoPartner());
    EXPECT_TRUE (strip->areInsertsCoveredByPartner());
    EXPECT_EQ (strip->linkOverlayLabel.getText(), "INSERTS\nLINKED TO\nCh 5");
    EXPECT_TRUE (strip->fader.isVisible());
    EXPECT_FALSE (strip->insertSlots[0].isVisible());
}

TEST_F (ChannelStripTest, ArmingAStereoPairArmsBothChannels)
{
    link (0, true, true);
    auto strip = makeStrip (0);

    // On a fully linked pair, arming the even strip arms both channels and logs one event each,
    // even channel first.
    strip->armButton.setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (rig.store().channelArmed[0].load());
    EXPECT_TRUE (rig.store().channelArmed[1].load());
    auto events = EngineTestHelpers::eventsWithCode (engine(), ARM_CHANGED);
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0].a, 0);
    EXPECT_EQ (events[1].a, 1);

    // Only a flag that changed is logged.
    rig.store().channelArmed[1].store (false);
    strip->armButton.setToggleState (false, juce::sendNotificationSync);
    strip->armButton.setToggleState (true, juce::sendNotificationSync);
    events = EngineTestHelpers::eventsWithCode (engine(), ARM_CHANGED);
    EXPECT_EQ (events.size(), 5u);
}

TEST_F (ChannelStripTest, AnInsertLinkedPairKeepsTwoChannelsOfTheirOwn)
{
    link (1, true, false);
    channel (2).colourIndex = 5;
    auto even = makeStrip (2);
    auto odd = makeStrip (3);

    // The odd strip keeps every control; only its inserts are its partner's.
    EXPECT_FALSE (odd->isCoveredByStereoPartner());
    EXPECT_TRUE (odd->areInsertsCoveredByPartner());
    EXPECT_EQ (odd->linkOverlayLabel.getText(), "INSERTS\nLINKED TO\nCh 3");
    for (juce::Component* shown : { (juce::Component*) &odd->fader, (juce::Component*) &odd->muteButton,
                                    (juce::Component*) &odd->routingButton, (juce::Component*) &odd->compKnob,
                                    (juce::Component*) &odd->armButton, (juce::Component*) &odd->preampCombo })
        EXPECT_TRUE (shown->isVisible());

    // LINK INSERTS shows the link and takes the click that undoes it; STEREO LINK is off.
    EXPECT_TRUE (even->linkInsertsButton.getToggleState());
    // Both flags start opposite to what is expected, so the call must overwrite them.
    bool interceptsChildren = true, interceptsSelf = false;
    even->linkInsertsButton.getInterceptsMouseClicks (interceptsSelf, interceptsChildren);
    EXPECT_TRUE (interceptsSelf);
    EXPECT_FALSE (even->stereoLinkButton.getToggleState());
    int toggled = -1;
    even->onInsertLinkToggled = [&toggled] (int strip) { toggled = strip; };
    // triggerClick posts the click, so the callback arrives only once the message loop runs.
    even->linkInsertsButton.triggerClick();
    EXPECT_TRUE (MessageLoop::runUntil ([&toggled] { return toggled == 2; }));

    // Arming one channel of the pair arms that channel alone.
    even->armButton.setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (rig.store().channelArmed[2].load());
    EXPECT_FALSE (rig.store().channelArmed[3].load());

    // A full link then covers the odd strip and ignores LINK INSERTS.
    link (1, true, true);
    refresh (*even);
    refresh (*odd);
    EXPECT_TRUE (odd->isCoveredByStereoPartner());
    EXPECT_FALSE (odd->fader.isVisible());
    even->linkInsertsButton.getInterceptsMouseClicks (interceptsSelf, interceptsChildren);
    EXPECT_FALSE (interceptsSelf);
    EXPECT_TRUE (even->stereoLinkButton.getToggleState());
}

TEST_F (ChannelStripTest, LayoutAtTheEditorsWidth)
{
    auto strip = makeStrip (0);
    strip->setSize (108, 1400);
    strip->resized();

    // Bounds at the editor's width and a height of 1400. The colour strip fills the bottom 14
    // pixels.
    EXPECT_EQ (strip->nameLabel.getBounds(), juce::Rectangle<int> (3, 3, 102, 22));
    EXPECT_EQ (strip->trimLabel.getBounds(), juce::Rectangle<int> (3, 41, 92, 10));
    EXPECT_EQ (strip->trimKnob.getBounds(), juce::Rectangle<int> (20, 60, 58, 62));
    EXPECT_EQ (strip->trimMeter.getBounds(), juce::Rectangle<int> (96, 55, 8, 70));
    EXPECT_EQ (strip->slotCountButton.getBounds(), juce::Rectangle<int> (88, 129, 16, 12));
    EXPECT_EQ (strip->insertSlots[0].getBounds(), juce::Rectangle<int> (5, 142, 98, 20));
    EXPECT_EQ (strip->insertSlots[1].getBounds(), juce::Rectangle<int> (5, 164, 98, 20));
    EXPECT_TRUE (strip->insertSlots[2].getBounds().isEmpty());
    EXPECT_EQ (strip->linkInsertsButton.getBounds(), juce::Rectangle<int> (7, 187, 94, 16));
    EXPECT_EQ (strip->routingButton.getBounds(), juce::Rectangle<int> (7, 221, 94, 18));
    EXPECT_EQ (strip->compKnob.getBounds(), juce::Rectangle<int> (25, 260, 58, 62));

    // EQ rows: D = 94, half = 47; the knobs overhang the narrow halves.
    EXPECT_EQ (strip->highFreqKnob.getBounds(), juce::Rectangle<int> (2, 357, 58, 62));
    EXPECT_EQ (strip->highGainKnob.getBounds(), juce::Rectangle<int> (49, 357, 58, 62));
    EXPECT_EQ (strip->hpfKnob.getBounds(), juce::Rectangle<int> (25, 597, 58, 62));

    EXPECT_EQ (strip->aux1OnButton.getBounds(), juce::Rectangle<int> (3, 693, 20, 28));
    EXPECT_EQ (strip->aux1PreButton.getBounds(), juce::Rectangle<int> (79, 693, 26, 28));
    EXPECT_EQ (strip->aux1Knob.getBounds(), juce::Rectangle<int> (31, 687, 40, 40));
    EXPECT_EQ (strip->getPanRowTop(), 793);
    EXPECT_EQ (strip->panKnob.getBounds(), juce::Rectangle<int> (25, 791, 58, 64));
    EXPECT_EQ (strip->muteButton.getBounds(), juce::Rectangle<int> (4, 869, 32, 18));
    EXPECT_EQ (strip->soloButton.getBounds(), juce::Rectangle<int> (38, 869, 32, 18));
    EXPECT_EQ (strip->armButton.getBounds(), juce::Rectangle<int> (72, 869, 32, 18));
    EXPECT_EQ (strip->preampCombo.getBounds(), juce::Rectangle<int> (7, 903, 94, 18));
    EXPECT_EQ (strip->faderReadout.getBounds(), juce::Rectangle<int> (5, 925, 98, 20));
    EXPECT_EQ (strip->fader.getBounds(), juce::Rectangle<int> (5, 945, 88, 1400 - 945 - 14));
    EXPECT_EQ (strip->faderMeter.getBounds(), juce::Rectangle<int> (95, 945, 10, 1400 - 945 - 14));
    EXPECT_EQ (strip->getColourStripBounds(), juce::Rectangle<int> (0, 1386, 108, 14));

    // Four slots push everything below them down by two slot rows.
    strip->setVisibleInsertSlotCount (4);
    // Slots sit 22 pixels apart (142, then 164), so two more slots push everything down by 44.
    EXPECT_EQ (strip->routingButton.getY(), 221 + 44);
    EXPECT_EQ (strip->slotCountButton.getButtonText(), "4");

    // A strip squeezed to nothing keeps non-negative bounds.
    strip->setSize (4, 30);
    // Only that widths do not go negative is checked.
    EXPECT_GE (strip->fader.getWidth(), 0);
    EXPECT_GE (strip->muteButton.getWidth(), 0);
}

TEST_F (ChannelStripTest, TheSlotCountCyclesAndSlotsReportTheirStrip)
{
    auto strip = makeStrip (9);
    std::vector<int> counts;
    strip->onVisibleSlotCountChanged = [&] (int index, int count) { EXPECT_EQ (index, 9); counts.push_back (count); };

    // Each toggle advances the count 2, 4, 8 and back to 2, whatever the toggle state.
    for (int i = 0; i < 3; ++i)
        strip->slotCountButton.setToggleState (! strip->slotCountButton.getToggleState(), juce::sendNotificationSync);

    EXPECT_EQ (counts, (std::vector<int> { 4, 8, 2 }));
    EXPECT_EQ (strip->slotCountButton.getButtonText(), "2");

    // Set directly, a count of 5 shows exactly the first five of the eight slots.
    strip->setVisibleInsertSlotCount (5);
    EXPECT_EQ (strip->slotCountButton.getButtonText(), "5");
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ (strip->insertSlots[(size_t) k].isVisible(), k < 5) << k;
    EXPECT_EQ (counts.size(), 3u) << "setting the count raises no callback";

    std::vector<std::pair<int, int>> menus, clicks;
    int stripClicks = 0;
    strip->onStripClicked = [&] (int) { ++stripClicks; };
    strip->onInsertSlotMenu = [&] (int s, int k) { menus.push_back ({ s, k }); };
    strip->onInsertSlotClicked = [&] (int s, int k) { clicks.push_back ({ s, k }); };

    GuiTest::SyntheticMouse slotMouse (strip->insertSlots[3]);
    // A right press on slot 3 asks for its menu. Toggling slot 1 reports a click. Each of the two
    // also counts as a click on the strip.
    slotMouse.press ({ 10.0f, 10.0f }, GuiTest::SyntheticMouse::right);
    slotMouse.release();
    strip->insertSlots[1].setToggleState (true, juce::sendNotificationSync);

    EXPECT_EQ (menus, (std::vector<std::pair<int, int>> { { 9, 3 } }));
    EXPECT_EQ (clicks, (std::vector<std::pair<int, int>> { { 9, 1 } }));
    EXPECT_EQ (stripClicks, 2);
}

TEST_F (ChannelStripTest, TapeReturnStripsShowTheTapeWhileChannelToTapeRuns)
{
    // Channel-to-tape with pair 8, channels 16 and 17, fully linked. Strip 16 is a tape return and
    // strip 17 is covered by it.
    ASSERT_TRUE (engine().setChannelToTape (true));
    link (8, true, true);
    auto ret = makeStrip (16);
    auto covered = makeStrip (17);

    EXPECT_FALSE (ret->panKnob.isEnabled());
    EXPECT_FALSE (ret->nameLabel.isEditableOnDoubleClick());
    // The covered strip's overlay names the partner's channel and marks it as tape.
    EXPECT_EQ (covered->linkOverlayLabel.getText(), "STEREO LINKED\nCh 1 [Tape]");

    const auto picture = GuiTest::snapshot (*ret);
    EXPECT_TRUE (GuiTest::pixelNear (picture, 50, 250, juce::Colour (0xFF2A1D14)));
    EXPECT_TRUE (GuiTest::pixelNear (picture, 54, 1393, juce::Colour (0xFFB8742D)));

    // Turning tape off and refreshing restores pan, name editing and the panel background.
    engine().setChannelToTape (false);
    refresh (*ret);
    EXPECT_TRUE (ret->panKnob.isEnabled());
    EXPECT_TRUE (ret->nameLabel.isEditableOnDoubleClick());
    EXPECT_TRUE (GuiTest::pixelNear (GuiTest::snapshot (*ret), 50, 250, ConsoleColours::panel));
}
