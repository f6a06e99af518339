/*
 * Builds bus strips on an automation test rig's console under the vintage look and feel, counts
 * route changes and records touches. itemsOf flattens a routing menu into ID, text, enabled and
 * ticked, so the tests can look items up by ID. In these menus, picking 1 toggles the master
 * route, 10 plus a bus index toggles that bus, 50 is Direct Out and 51 is To Tape. Results go
 * through handleRoutingMenuResult, so picks from a menu built earlier can be replayed against a
 * changed state.
 */
#include "support/AutomationTestRig.h"
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "support/MessageLoop.h"
#include "ui/strips/BusStripComponent.h"
#include "ui/controls/VintageLookAndFeel.h"

/*  The bus strip bound to a real engine (never on screen): routing that can
    never close a loop, the menu while the buses feed the tape and picks of a
    stale menu, "To Tape" refused while the channels feed the tape, recorded
    routes, names, the slot count, arming and the bypass touches. */

namespace
{
    struct Item { juce::String text; bool enabled, ticked; };

    std::map<int, Item> itemsOf (const juce::PopupMenu& menu)
    {
        std::map<int, Item> items;

        // Separators are skipped, and items are keyed by ID, so a later item with the same ID
        // would replace an earlier one.
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (! it.getItem().isSeparator)
                items[it.getItem().itemID] = { it.getItem().text, it.getItem().isEnabled, it.getItem().isTicked };

        return items;
    }
}

class BusStripTest : public ::testing::Test
{
protected:
    // The look and feel is installed as the default for each test and removed in TearDown while
    // the member still exists.
    void SetUp() override { juce::LookAndFeel::setDefaultLookAndFeel (&look); }
    void TearDown() override { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }

    // Each strip is sized, given its callbacks, bound and refreshed from the model before it is
    // returned, so its menus and captions reflect the current bus state.
    std::unique_ptr<BusStripComponent> makeStrip (int index)
    {
        auto strip = std::make_unique<BusStripComponent>();
        strip->setSize (108, 1300);
        strip->onRouteChanged = [this] { ++routeChanges; };
        strip->onTouch = [this] (const juce::String& id, bool started) { touches.push_back ({ id, started }); };
        strip->bindToProcessor (index, engine());
        strip->refreshFromProcessor (engine().getConsoleModel().buses[index]);
        return strip;
    }

    // The engine is the rig's console, so passes and armed flags set through the rig act on the
    // same engine.
    ConsoleProcessor& engine() { return rig.console(); }
    BusModel& bus (int i) { return engine().getConsoleModel().buses[i]; }

    VintageLookAndFeel look;
    AutomationTestRig rig;
    int routeChanges = 0;
    std::vector<std::pair<juce::String, bool>> touches;
};

TEST_F (BusStripTest, RoutesThatWouldCloseALoopAreOfferedDisabled)
{
    bus (2).route.setBusMask (1 << 3);   // bus 3 feeds bus 4

    // Bus index 3 may not feed index 2 (item 12), because index 2 already feeds it. Index 0 (item
    // 10) is allowed, and there is no item for its own index.
    auto items = itemsOf (makeStrip (3)->buildRoutingMenu());
    EXPECT_FALSE (items[12].enabled);
    EXPECT_TRUE (items[10].enabled);
    EXPECT_EQ (items.count (13), 0u) << "no item for the bus itself";

    items = itemsOf (makeStrip (2)->buildRoutingMenu());
    // On strip 2, its existing route to index 3 shows ticked and stays enabled, so it can be
    // removed.
    EXPECT_TRUE (items[13].ticked);
    EXPECT_TRUE (items[13].enabled);

    // A chain 0 -> 1 -> 2: bus 2 cannot feed bus 0.
    bus (0).route.setBusMask (1 << 1);
    bus (1).route.setBusMask (1 << 2);
    // With the chain 0 → 1 → 2, item 10 on strip 2 is disabled because bus 0 already reaches bus 2
    // through bus 1.
    EXPECT_FALSE (itemsOf (makeStrip (2)->buildRoutingMenu())[10].enabled);
    EXPECT_TRUE (BusStripComponent::busReaches (engine().getConsoleModel(), 0, 2));
    // Bus 2 feeds only bus 3, which leads nowhere, so bus 2 does not reach bus 0.
    EXPECT_FALSE (BusStripComponent::busReaches (engine().getConsoleModel(), 2, 0));

    EXPECT_EQ (items[50].text, "Direct Out");
    EXPECT_EQ (items[51].text, "To Tape");
    engine().getConsoleModel().buses[5].name = "Verb";
    // An item's text is the bus's name once one is set.
    EXPECT_EQ (itemsOf (makeStrip (2)->buildRoutingMenu())[15].text, "Verb");
}

TEST_F (BusStripTest, PicksRouteTheBusAndAreLogged)
{
    auto strip = makeStrip (1);
    // Each pick toggles its target: 14 adds bus 4 while master stays on, 1 then drops master, and
    // 14 again removes bus 4, which is three changes in all.
    strip->handleRoutingMenuResult (14);
    EXPECT_TRUE (bus (1).route.toMaster());
    EXPECT_EQ (bus (1).route.busMask(), 1 << 4);
    strip->handleRoutingMenuResult (1);
    EXPECT_FALSE (bus (1).route.toMaster());
    strip->handleRoutingMenuResult (14);
    EXPECT_EQ (bus (1).route.busMask(), 0);
    EXPECT_EQ (routeChanges, 3);

    const auto events = EngineTestHelpers::eventsWithCode (engine(), ROUTING_CHANGED);
    ASSERT_EQ (events.size(), 3u);
    // The event carries strip code 101 for bus index 1. Its route packs master in bit 0 and the
    // bus mask shifted up by one, so (1 << 5) | 1 is master plus bus 4.
    EXPECT_EQ (events[0].a, 101);
    EXPECT_EQ (events[0].b, (1 << 5) | 1);

    int busOut = -1;
    strip->onBusOut = [&] (int b) { busOut = b; };
    // Direct Out passes the strip's own bus index to onBusOut.
    strip->handleRoutingMenuResult (50);
    EXPECT_EQ (busOut, 1);
}

TEST_F (BusStripTest, WhileTheBusesFeedTheTapeOnlyTapeAndDirectOutAct)
{
    auto strip = makeStrip (0);
    engine().setBusToTape (true);

    const auto items = itemsOf (strip->buildRoutingMenu());
    EXPECT_FALSE (items.at (1).enabled);
    EXPECT_FALSE (items.at (1).ticked);
    // Every other bus item is disabled and unticked. at() also fails the test if an item is
    // missing.
    for (int i = 1; i < 8; ++i)
    {
        EXPECT_FALSE (items.at (10 + i).enabled);
        EXPECT_FALSE (items.at (10 + i).ticked);
    }
    EXPECT_TRUE (items.at (51).ticked);

    // Picks of a menu opened before the buses went to tape change nothing.
    strip->handleRoutingMenuResult (1);
    strip->handleRoutingMenuResult (13);
    EXPECT_TRUE (bus (0).route.toMaster());
    EXPECT_EQ (bus (0).route.busMask(), 0);
    EXPECT_EQ (routeChanges, 0);

    int tapeClicks = 0;
    strip->onTapeButton = [&] { ++tapeClicks; };
    // A To Tape pick calls onTapeButton rather than changing the route itself.
    strip->handleRoutingMenuResult (51);
    EXPECT_EQ (tapeClicks, 1);
}

TEST_F (BusStripTest, ToTapeIsRefusedWithABoxWhileTheChannelsFeedTheTape)
{
    auto strip = makeStrip (4);
    ASSERT_TRUE (engine().engageChannelToTape());
    int tapeClicks = 0;
    strip->onTapeButton = [&] { ++tapeClicks; };

    EXPECT_FALSE (itemsOf (strip->buildRoutingMenu()).at (51).enabled);
    // Even a pick from a stale menu is refused here: an alert opens and onTapeButton is not
    // called.
    strip->handleRoutingMenuResult (51);

    juce::AlertWindow* alert = nullptr;
    // The alert appears asynchronously, so the loop is pumped for up to 2 seconds until it becomes
    // the top modal component.
    ASSERT_TRUE (MessageLoop::runUntil ([&] {
        return (alert = dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0))) != nullptr;
    }, 2000));
    EXPECT_EQ (alert->getName(), "Tape Machine");
    // The body text is read from the property the vintage look and feel stores it under.
    EXPECT_EQ (alert->getProperties() [VintageLookAndFeel::alertBodyProperty].toString(),
               "Channel strips are currently routed to tape.\n\nDisable channel-to-tape first, then route from buses.");
    alert->exitModalState (0);
    MessageLoop::runFor (30);
    EXPECT_EQ (tapeClicks, 0);
}

TEST_F (BusStripTest, ARecordedRouteLeavesTheBusRecordAlone)
{
    // Bus 6 is armed in a recording pass at 2 seconds, so a route pick is written to the pass's
    // bus6_route lane.
    rig.store().busArmed[6].store (true);
    const int pass = rig.addPass (AutomationPassMode::Recording);
    rig.at (2.0);
    auto strip = makeStrip (6);

    // The pick is recorded and logged once, but the model's route and the change count stay
    // untouched.
    strip->handleRoutingMenuResult (10);
    EXPECT_EQ (bus (6).route.busMask(), 0);
    EXPECT_EQ (routeChanges, 0);
    EXPECT_FALSE (rig.lane (pass, "bus6_route").points.empty());
    EXPECT_EQ (EngineTestHelpers::eventsWithCode (engine(), ROUTING_CHANGED).size(), 1u);
}

TEST_F (BusStripTest, NamesSlotCountArmingAndTouches)
{
    auto strip = makeStrip (2);
    EXPECT_EQ (strip->nameLabel.getText(), "Bus 3");
    strip->nameLabel.setText ("Drums", juce::sendNotificationSync);
    EXPECT_EQ (bus (2).name, "Drums");

    // The slot count button alternates between 4 and 2 here. Its text and slot visibility update
    // only after the message loop runs.
    strip->slotCountButton.triggerClick();
    MessageLoop::runFor (20);
    EXPECT_EQ (strip->slotCountButton.getButtonText(), "4");
    EXPECT_TRUE (strip->slots[3].isVisible());
    EXPECT_FALSE (strip->slots[3].getBounds().isEmpty());
    strip->slotCountButton.triggerClick();
    MessageLoop::runFor (20);
    EXPECT_EQ (strip->slotCountButton.getButtonText(), "2");
    EXPECT_FALSE (strip->slots[2].isVisible());

    bool armAll = false;
    strip->onArmAll = [&] (bool state) { armAll = state; };
    {
        // Alt is held only inside this scope: the press reports arm-all and still arms this bus in
        // the store.
        const GuiTest::ScopedModifiers alt { juce::ModifierKeys (juce::ModifierKeys::altModifier) };
        strip->armButton.setToggleState (true, juce::sendNotificationSync);
    }
    EXPECT_TRUE (armAll);
    EXPECT_TRUE (rig.store().busArmed[2].load());
    const auto events = EngineTestHelpers::eventsWithCode (engine(), ARM_CHANGED);
    ASSERT_EQ (events.size(), 1u);
    // 102 is the strip code for bus index 2, following 101 for index 1.
    EXPECT_EQ (events[0].a, 102);

    strip->compBypassButton.setToggleState (false, juce::sendNotificationSync);
    // Turning the bypass button off writes 0 at once. A touch start and end for the same id then
    // follow through the message loop.
    EXPECT_EQ (engine().rawParameterValue ("bus2_comp_bypass", 1.0f), 0.0f);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return touches.size() >= 2; }, 30000)) << "the touch never ended";
    // On failure the message lists each touch as its id, followed by + for a start or - for an
    // end.
    ASSERT_EQ (touches.size(), 2u) << [&] { juce::String t; for (auto& x : touches) t << x.first << (x.second ? "+ " : "- "); return t; }();
    EXPECT_EQ (touches[0], std::make_pair (juce::String ("bus2_comp_bypass"), true));
    EXPECT_EQ (touches[1], std::make_pair (juce::String ("bus2_comp_bypass"), false));

    // The layout leaves the fader what is above the colour strip.
    EXPECT_EQ (strip->getColourStripBounds(), juce::Rectangle<int> (0, 1286, 108, 14));
    // The colour strip is the bottom 14 pixels (1300 - 14 = 1286), and the fader ends exactly
    // there.
    EXPECT_EQ (strip->fader.getBottom(), 1286);
    EXPECT_EQ (strip->nameLabel.getBounds(), juce::Rectangle<int> (3, 3, 102, 22));
    EXPECT_EQ (strip->muteButton.getBounds(), juce::Rectangle<int> (5, 109, 30, 18));
}
