/*
 * Drives a ConsoleEditor bound to a real ConsoleProcessor through the VST3 test plug-ins: scans
 * started from the button, slot clicks and menus, plug-in windows, drag moves, session relinking,
 * and the editor closed mid-scan or mid-load. The fixture readies the engine, builds the editor,
 * waits for its second stage and stops its refresh timer, so each test calls timerCallback itself
 * when it needs a refresh. Slot menus never open on screen; each is copied into shownMenu with its
 * answer kept in menuAnswer, so a test reads item ids and answers by calling menuAnswer.
 * Background work is awaited by polling MessageLoop::runUntil until the overlay is gone, the
 * loader is idle or an instance appears.
 */
#include "editor/ConsoleEditor.h"
#include "console/ConsoleProcessor.h"
#include "support/AlertTestSupport.h"
#include "support/GuiTestSupport.h"
#include "support/MessageLoop.h"
#include "support/TestEnvironment.h"
#include "support/TestPlugins.h"
#include "support/Watchdog.h"
#include "ui/controls/ConsoleColours.h"
#include "platform/Platform.h"
#include "ui/dialogs/OwnedWindows.h"
#include "support/ConsoleProbe.h"

/*  The console editor bound to a real engine with the VST3 test plug-ins
    under the display: "Scan Plugins" through the folder chooser and the
    overlay, slot clicks that open the chooser and load the pick in the
    background, plug-in windows against engine unloads, dropped inserts, and
    the editor closed while a load is under way. */

namespace
{
    using Kind = InsertLocationType;

    // One fixture for every test; the engine exists from construction, so SetUp can configure it
    // before the editor is built.
    struct ConsoleEditorPluginsTest : public ::testing::Test
    {
        void SetUp() override
        {
            ZORV_REQUIRE_TEST_PLUGINS();
            // The engine takes its own transport as its play head before prepareToPlay.
            engine->setPlayHead (&engine->getTransport());
            engine->prepareToPlay (48000.0, 512);

            // Never the user's own folder.
            engine->setDefaultPluginFolder (TestPlugins::scanFolder());

            // The editor is built only after the engine is prepared and its plug-in folder is set,
            // so it starts from that state.
            editor = std::make_unique<ConsoleEditor> (*engine);
            // Uses runUntil's default timeout; the second stage must finish before any strip or
            // section is used.
            ASSERT_TRUE (MessageLoop::runUntil ([this] { return editor->secondStageDone; }));
            // With the timer stopped, refreshes happen only where a test calls timerCallback, as
            // the reset and refresh-rate tests do.
            editor->stopTimer();

            // Menus are answered here: the last one shown waits in `shownMenu`.
            editor->slotMenus.presentMenu = [this] (const juce::PopupMenu& menu, std::function<void (int)> answer)
            {
                // The menu is copied because the reference passed in is only guaranteed for the
                // length of this call.
                shownMenu = std::make_unique<juce::PopupMenu> (menu);
                // Tests answer with an item id; an answer of 0 stands for a menu closed without a
                // pick, as the relink test uses it.
                menuAnswer = std::move (answer);
            };
        }

        void TearDown() override
        {
            // The editor goes before the inserts are unloaded, so its plug-in windows are gone
            // before their instances are removed.
            editor.reset();
            engine->unloadAllInserts();
            // Lets posted deletions of windows and removed instances run before the next test
            // builds a fresh engine.
            MessageLoop::runFor (30);   // posted window deletions and removed instances
        }

        void scan()
        {
            // Fills the engine's known list from the test folder; `gain` then holds the
            // description that load() and gainItem() use.
            TestPlugins::scanFixtures (*engine);
            gain = TestPlugins::find (*engine, "Zorv Test Gain");
        }

        void load (Kind kind, int strip, int slot)
        {
            // A fatal assertion inside a void helper returns only from the helper, so the calling
            // test keeps running with the failure recorded.
            ASSERT_TRUE (engine->loadInsertPlugin (kind, strip, slot, gain));
        }

        juce::AudioProcessor* instanceAt (Kind kind, int strip, int slot)
        {
            auto* insert = engine->getInsertSlot (kind, strip, slot);
            // Null both when the slot does not exist and when it holds no instance.
            return insert != nullptr ? insert->instance.get() : nullptr;
        }

        /** The chooser's id of the scanned gain plug-in (several test
            bundles share its name), 0 when it is not offered. */
        int gainItem() const
        {
            // Items are matched by identifier string, not by name, because several test bundles
            // share the name. If the gain is the third offered entry (i = 2), its id is
            // firstChooserItem + 2.
            const auto offered = InsertSlotMenus::chooserList (engine->copyKnownPlugins());

            for (int i = 0; i < offered.size(); ++i)
                if (offered.getReference (i).createIdentifierString() == gain.createIdentifierString())
                    return shownMenu != nullptr ? InsertSlotMenus::firstChooserItem + i : 0;

            return 0;
        }

        /** The id of the shown menu's item with this text, 0 when none. */
        int itemId (const juce::String& text) const
        {
            // The iterator's default leaves submenus unsearched, so only top-level items are
            // matched; null shownMenu gives 0.
            if (shownMenu != nullptr)
                for (juce::PopupMenu::MenuItemIterator it (*shownMenu); it.next();)
                    if (it.getItem().text == text)
                        return it.getItem().itemID;

            return 0;
        }

        std::unique_ptr<ConsoleProcessor> engine = std::make_unique<ConsoleProcessor>();
        std::unique_ptr<ConsoleEditor> editor;
        juce::PluginDescription gain;
        // Reset to null by tests before an action, so a non-null value afterwards proves that
        // action showed a menu.
        std::unique_ptr<juce::PopupMenu> shownMenu;
        std::function<void (int)> menuAnswer;
    };
}

TEST_F (ConsoleEditorPluginsTest, ScanButtonCoversTheEditorWhileScanningThenASlotClickLoadsThePick)
{
    const Watchdog watchdog ("scan and pick through the editor", 60);
    const auto folder = TestPlugins::scanFolder();
    juce::File offeredStart;

    // The stubbed chooser records the folder it was offered and answers at once, so the scan
    // starts without a real dialog.
    editor->scanControl.chooseFolder = [&] (const juce::File& start, std::function<void (const juce::File&)> chosen)
    {
        offeredStart = start;
        chosen (folder);
    };

    // A snapshot taken before the scan gives the unveiled colour at each corner.
    const auto before = editor->createComponentSnapshot (editor->getLocalBounds());

    editor->scanPluginsButton.triggerClick();
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return editor->scanControl.getOverlay() != nullptr; }));

    // The veil darkens the editor right into its corners.
    {
        const auto during = editor->createComponentSnapshot (editor->getLocalBounds());
        GuiTest::writePng (during, GuiTest::galleryFolder().getChildFile ("editor_scan_overlay.png"));
        const int w = editor->getWidth(), h = editor->getHeight();

        // Corners are inset by one pixel so the sampled pixel lies inside the editor's bounds.
        for (auto corner : { juce::Point<int> (1, 1), { w - 2, 1 }, { 1, h - 2 }, { w - 2, h - 2 } })
        {
            SCOPED_TRACE (corner.toString());
            const auto under = before.getPixelAt (corner.x, corner.y);
            const auto veiled = during.getPixelAt (corner.x, corner.y);
            // A corner must be bright enough for the 0.2 factor to be measurable against the ±8
            // tolerance: red 100 under the veil must read 20, within 12 to 28.
            ASSERT_GT (under.getRed() + under.getGreen() + under.getBlue(), 40) << "a corner dark enough to show the veil";
            EXPECT_NEAR (veiled.getRed(), under.getRed() * 0.2f, 8.0f);
            EXPECT_NEAR (veiled.getGreen(), under.getGreen() * 0.2f, 8.0f);
            EXPECT_NEAR (veiled.getBlue(), under.getBlue() * 0.2f, 8.0f);
        }
    }

    auto* overlay = editor->scanControl.getOverlay();
    EXPECT_EQ (overlay->getParentComponent(), editor.get());
    EXPECT_EQ (overlay->getBounds(), editor->getLocalBounds()) << "the overlay covers the whole editor";
    EXPECT_FALSE (editor->scanPluginsButton.isEnabled());
    EXPECT_EQ (offeredStart, folder) << "the chooser starts at the folder the engine knows";

    // The scan runs in the background; it is over once the overlay is removed and the loader has
    // nothing left to do.
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return editor->scanControl.getOverlay() == nullptr
                                                        && editor->insertLoader.isIdle(); }, 30000));
    EXPECT_TRUE (editor->scanPluginsButton.isEnabled());
    EXPECT_EQ (engine->getPluginFolder(), folder.getFullPathName());

    // scan() was not used here, so the gain description is looked up only now that the button's
    // scan has filled the list.
    gain = TestPlugins::find (*engine, "Zorv Test Gain");

    // A click on an empty slot of a channel strip offers the chooser.
    editor->channelStrips[2].onInsertSlotClicked (2, 1);
    // presentMenu is stubbed, so the chooser is captured synchronously by the click.
    ASSERT_NE (shownMenu, nullptr);
    const int id = gainItem();
    ASSERT_NE (id, 0) << "the chooser lists the test gain plug-in";

    // Answering starts the load in the background; the wait below needs both the instance and an
    // idle loader.
    menuAnswer (id);
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return instanceAt (Kind::channel, 2, 1) != nullptr
                                                        && editor->insertLoader.isIdle(); }, 30000));
    EXPECT_EQ (engine->getInsertSlot (Kind::channel, 2, 1)->identifier, gain.createIdentifierString());
}

TEST_F (ConsoleEditorPluginsTest, ClosingTheEditorWhileABundleNeverAnswersTheScanEndsPromptly)
{
    const Watchdog watchdog ("closing the editor during a scan that hangs", 60);
    const TestPlugins::BundleFolder plugins { TestPlugins::faultyBundle ("Zorv Hang"), TestPlugins::fixtureBundle ("Zorv Test Gain") };
    // Ten minutes per bundle far exceeds the 60 s watchdog, so the hanging bundle cannot end the
    // scan by timing out.
    engine->setPluginScanTimeLimitPerBundleMs (10 * 60 * 1000);   // only the editor's going can end it in time
    editor->scanControl.chooseFolder = [&] (const juce::File&, std::function<void (const juce::File&)> chosen) { chosen (plugins.folder); };

    editor->scanPluginsButton.triggerClick();
    // The probe's flag shows the scan has begun before the editor is closed.
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return ConsoleProbe::scanning (*engine).load(); }, 10000));
    // Gives the scan time to get under way while the overlay is still up.
    MessageLoop::runFor (300);
    ASSERT_NE (editor->scanControl.getOverlay(), nullptr);

    // Closing the editor must end the scan before reset returns: both flags are read straight
    // after, with no message loop run.
    editor.reset();
    EXPECT_FALSE (ConsoleProbe::scanning (*engine).load());
    // A scan that was cut short never sets `scanned`.
    EXPECT_FALSE (ConsoleProbe::scanned (*engine).load()) << "no scan ended in this run";
}

TEST_F (ConsoleEditorPluginsTest, ABundleThatCrashesTheScanIsNamedInABoxOverTheEditor)
{
    const Watchdog watchdog ("a scan through the editor with a bundle that crashes", 60);
    const TestPlugins::BundleFolder plugins { TestPlugins::faultyBundle ("Zorv Crash"), TestPlugins::fixtureBundle ("Zorv Test Gain") };
    engine->setDefaultPluginFolder (plugins.folder);
    editor->scanControl.chooseFolder = [&] (const juce::File&, std::function<void (const juce::File&)> chosen) { chosen (plugins.folder); };

    editor->scanPluginsButton.triggerClick();
    // `scanned` is awaited as well, so the scan counts as finished and not merely as having lost
    // its overlay.
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return editor->scanControl.getOverlay() == nullptr
                                                        && editor->insertLoader.isIdle() && ConsoleProbe::scanned (*engine).load(); }, 30000));

    auto* alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Plugins skipped");
    EXPECT_EQ (AlertTest::bodyOf (alert), "These plugin files could not be scanned and were left out:\n\n"
                                          "Zorv Crash.vst3: scanning it crashed (signal 11)");
    // The alert is dismissed and the loop runs so it is gone before the known-list checks.
    alert->exitModalState (0);
    MessageLoop::runFor (30);

    // The crashing bundle is left out; only the gain bundle from the same folder remains known.
    ASSERT_EQ (engine->copyKnownPlugins().size(), 1);
    EXPECT_EQ (juce::File (engine->copyKnownPlugins()[0].fileOrIdentifier).getFileName(), "Zorv Test Gain.vst3");
}

TEST_F (ConsoleEditorPluginsTest, ASlotClickBeforeAnyScanShowsTheGuardBoxAndNoMenu)
{
    // No scan has run in this test, so the guard box appears in place of a menu.
    editor->busSection.onInsertSlotClicked (0, 0);
    auto* alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Plugins not scanned");
    EXPECT_EQ (shownMenu, nullptr);
    alert->exitModalState (0);
    MessageLoop::runFor (20);
}

TEST_F (ConsoleEditorPluginsTest, ASessionsPluginThisComputerDoesNotKnowIsNamedKeptAndLoadedOnceItsFolderIsScanned)
{
    const Watchdog watchdog ("a session's plug-in this computer does not know", 120);

    // Saved on a desk that scanned the plug-ins: the gain on Ch 1 slot 1
    // with a setting of its own, and on the master's slot 2.
    const auto session = TestEnvironment::freshFolder ("unknown-plugins").getChildFile ("Mix.zorv");
    {
        // A second engine writes the session, so the engine under test never knew these plug-ins.
        auto source = std::make_unique<ConsoleProcessor>();
        source->prepareToPlay (48000.0, 512);
        const auto described = TestPlugins::scanForGain (*source);
        ASSERT_TRUE (source->loadChannelInsert (0, 0, described));
        ASSERT_TRUE (source->loadMasterInsert (1, described));
        // A gain of 0.3 on the channel's copy gives the relinked plug-in a setting to restore,
        // checked later to within 1e-6.
        TestPlugins::setHosted (source->channelInsertSlots()[0][0], TestPlugins::gain, 0.3f);
        ASSERT_TRUE (source->saveSession (session));
        // Instances are removed and their deletions run before the source engine is destroyed at
        // the end of the block.
        source->unloadAllInserts();
        MessageLoop::runFor (30);
    }

    // This computer never scanned the plug-ins' folder.
    const auto nothingHere = TestEnvironment::freshFolder ("no-plugins-here");
    // An empty folder, so nothing in the session can be found on load.
    engine->setDefaultPluginFolder (nothingHere);
    editor->sessionControls.loadSessionWithRelink (session);

    juce::AlertWindow* alert = nullptr;
    // The relink box is found as the topmost modal component; polling is needed because the
    // session is read off the message thread.
    ASSERT_TRUE (MessageLoop::runUntil ([&] {
        alert = dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));
        return alert != nullptr;
    }, 30000));

    EXPECT_EQ (alert->getName(), "Plugins Not Found");
    const auto body = AlertTest::bodyOf (alert);
    EXPECT_TRUE (body.contains ("Ch 1 slot 1: Zorv Test Gain")) << body;
    EXPECT_TRUE (body.contains ("Master slot 2: Zorv Test Gain")) << body;
    EXPECT_TRUE (body.contains ("'Scan Plugins'")) << body;
    // Dismissed with result 1, then the loop runs so the box is gone before the slots are read.
    alert->exitModalState (1);
    MessageLoop::runFor (20);

    // The slots name the plug-in in the missing files' orange; the mix
    // plays without it.
    auto& slotButton = editor->channelStrips[0].insertSlots[0];
    EXPECT_EQ (slotButton.getButtonText(), "Zorv Test Gain");
    EXPECT_EQ (slotButton.findColour (juce::TextButton::textColourOffId), ConsoleColours::missing);
    EXPECT_TRUE (slotButton.getTooltip().contains ("Scan Plugins")) << slotButton.getTooltip();
    EXPECT_EQ (editor->masterSection.slots[1].getButtonText(), "Zorv Test Gain");
    // The missing plug-in keeps its name on the slot but has no hosted instance.
    EXPECT_EQ (instanceAt (Kind::channel, 0, 0), nullptr);

    // A scan that does not find it: a click on the slot offers its menu, not
    // the chooser, and the plug-in stays until another is picked.
    engine->setPluginFolder (nothingHere.getFullPathName());
    // A direct engine scan of the empty folder, so the plug-in stays unknown.
    engine->scanPlugins();
    // A slot holding a missing plug-in is occupied: the click offers the slot's menu, which has no
    // "Load Plugin..." item.
    editor->channelStrips[0].onInsertSlotClicked (0, 0);
    ASSERT_NE (shownMenu, nullptr);
    EXPECT_EQ (itemId ("Load Plugin..."), 0);
    EXPECT_EQ (itemId ("Clear"), InsertSlotMenus::clearItem);
    ASSERT_EQ (itemId ("Replace..."), InsertSlotMenus::replaceItem);
    // Choosing Replace shows the chooser in the same shownMenu; with nothing scanned its only item
    // is the scan hint.
    menuAnswer (InsertSlotMenus::replaceItem);
    ASSERT_NE (itemId ("No Zorv plugins found - click 'Scan Plugins' first"), 0) << "the chooser followed";
    menuAnswer (0);
    EXPECT_TRUE (engine->channelInsertSlots()[0][0].missing) << "a chooser left without a pick keeps the plug-in";
    // Two missing inserts remain: Ch 1 slot 1 and Master slot 2.
    EXPECT_EQ (engine->missingInserts().size(), 2u);

    // "Scan Plugins" with the plug-ins' folder brings both back, with the
    // channel's setting.
    editor->scanControl.chooseFolder = [] (const juce::File&, std::function<void (const juce::File&)> chosen)
    {
        chosen (TestPlugins::scanFolder());
    };
    editor->scanPluginsButton.triggerClick();
    // The master's slot 2 (index 1) is awaited as the last sign that relinking reached both slots.
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return editor->scanControl.getOverlay() == nullptr
                                                        && editor->insertLoader.isIdle()
                                                        && instanceAt (Kind::master, 0, 1) != nullptr; }, 30000));

    ASSERT_NE (instanceAt (Kind::channel, 0, 0), nullptr);
    // The channel's instance comes back with the 0.3 setting saved in the session, not a default.
    EXPECT_NEAR (instanceAt (Kind::channel, 0, 0)->getParameters()[TestPlugins::gain]->getValue(), 0.3f, 1e-6f);
    EXPECT_TRUE (engine->missingInserts().empty());
    EXPECT_EQ (slotButton.getButtonText(), "Zorv Test Gain");
    EXPECT_NE (slotButton.findColour (juce::TextButton::textColourOffId), ConsoleColours::missing);
    EXPECT_TRUE (slotButton.getTooltip().isEmpty());
}

TEST_F (ConsoleEditorPluginsTest, EveryStripKindRoutesItsSlotClicksAndMenusToItsOwnSlot)
{
    // Four inserts, one per strip kind; the focus-panel cases reuse the same slots.
    scan();
    load (Kind::channel, 4, 0);
    load (Kind::bus, 1, 2);
    load (Kind::auxReturn, 1, 3);
    load (Kind::master, 0, 1);

    struct Case { const char* what; Kind kind; int strip, slot; std::function<void()> click, menu; };
    auto& panel = editor->focusPanel;
    // Each strip handler is paired with the focus panel's handler for the same slot; the focus
    // master's handlers take only the slot index.
    const Case cases[] {
        { "channel strip", Kind::channel, 4, 0,
          [&] { editor->channelStrips[4].onInsertSlotClicked (4, 0); }, [&] { editor->channelStrips[4].onInsertSlotMenu (4, 0); } },
        { "bus section", Kind::bus, 1, 2,
          [&] { editor->busSection.onInsertSlotClicked (1, 2); }, [&] { editor->busSection.onInsertSlotMenu (1, 2); } },
        { "aux returns", Kind::auxReturn, 1, 3,
          [&] { editor->auxSection.onInsertSlotClicked (1, 3); }, [&] { editor->auxSection.onInsertSlotMenu (1, 3); } },
        { "master", Kind::master, 0, 1,
          [&] { editor->masterSection.onInsertSlotClicked (0, 1); }, [&] { editor->masterSection.onInsertSlotMenu (0, 1); } },
        { "focus channel", Kind::channel, 4, 0,
          [&] { panel.onChannelSlotClicked (4, 0); }, [&] { panel.onChannelSlotMenu (4, 0); } },
        { "focus bus", Kind::bus, 1, 2,
          [&] { panel.onBusSlotClicked (1, 2); }, [&] { panel.onBusSlotMenu (1, 2); } },
        { "focus aux", Kind::auxReturn, 1, 3,
          [&] { panel.onAuxSlotClicked (1, 3); }, [&] { panel.onAuxSlotMenu (1, 3); } },
        { "focus master", Kind::master, 0, 1,
          [&] { panel.onMasterSlotClicked (1); }, [&] { panel.onMasterSlotMenu (1); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Closing every window first makes the window found below one that this case's click
        // opened.
        editor->pluginWindows.closeAll();

        // A click on an occupied slot opens its plug-in's window.
        c.click();
        auto* window = editor->pluginWindows.windowAt (c.kind, c.strip, c.slot);
        ASSERT_NE (window, nullptr);
        EXPECT_TRUE (window->isVisible());
        EXPECT_TRUE (window->getName().endsWith (PluginWindows::titleSuffix (c.kind, c.strip, c.slot)));

        // The menu is the slot's own: "Clear" empties exactly that slot.
        shownMenu.reset();
        c.menu();
        ASSERT_NE (shownMenu, nullptr);
        EXPECT_NE (itemId ("Open Editor"), 0);
        const int clear = itemId ("Clear");
        ASSERT_EQ (clear, InsertSlotMenus::clearItem);
        menuAnswer (clear);
        EXPECT_EQ (instanceAt (c.kind, c.strip, c.slot), nullptr);
        // Clearing closes the slot's window as well as removing its instance.
        EXPECT_EQ (editor->pluginWindows.windowAt (c.kind, c.strip, c.slot), nullptr) << "the window went before the instance";

        // Reloaded because a later case, the focus panel's, acts on the same slot and expects it
        // occupied.
        load (c.kind, c.strip, c.slot);
    }
}

TEST_F (ConsoleEditorPluginsTest, SlotActionsOnTheUpperChannelOfALinkedPairActOnTheLowerChannel)
{
    scan();
    // Pair 3 links channels 7 and 8, indices 6 and 7 in channelStrips.
    editor->handleStereoLinkSet (3, true);   // channels 7 and 8

    editor->channelStrips[7].onInsertSlotClicked (7, 2);
    ASSERT_NE (shownMenu, nullptr);
    // The pick is made on the upper strip, index 7, yet the load must land on index 6 and leave
    // index 7 empty.
    menuAnswer (gainItem());
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return editor->insertLoader.isIdle()
                                                        && instanceAt (Kind::channel, 6, 2) != nullptr; }, 30000));
    EXPECT_EQ (instanceAt (Kind::channel, 7, 2), nullptr);
}

TEST_F (ConsoleEditorPluginsTest, ResetChannelWithAnOpenPluginWindowClosesItFirst)
{
    scan();
    load (Kind::channel, 0, 0);

    editor->channelStrips[0].onInsertSlotClicked (0, 0);
    ASSERT_NE (editor->pluginWindows.windowAt (Kind::channel, 0, 0), nullptr);

    engine->resetChannel (0);
    // Lets posted work run before the manual refresh, since the editor's timer is stopped.
    MessageLoop::runFor (50);
    editor->timerCallback();

    EXPECT_EQ (instanceAt (Kind::channel, 0, 0), nullptr);
    auto* window = editor->pluginWindows.windowAt (Kind::channel, 0, 0);
    // Either outcome passes: the window deleted or left hidden, as long as none counts as open.
    EXPECT_TRUE (window == nullptr || ! window->isVisible());
    EXPECT_EQ (editor->pluginWindows.numOpen(), 0);
}

TEST_F (ConsoleEditorPluginsTest, PluginWindowsHearTheSpaceBarAndChannelAndAuxWindowsSlowTheRefresh)
{
    scan();

    struct Case { Kind kind; int strip, slot; int rate, interval; };
    // Refresh interval in ms is 1000 / rate, truncated: 10 Hz gives 100 ms, 15 Hz gives 66 ms.
    const Case cases[] {
        { Kind::channel, 0, 0, 10, 100 },
        { Kind::auxReturn, 1, 3, 10, 100 },
        { Kind::bus, 0, 0, 15, 66 },
        { Kind::master, 0, 3, 15, 66 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((int) c.kind);
        load (c.kind, c.strip, c.slot);
        ASSERT_TRUE (editor->pluginWindows.open (c.kind, c.strip, c.slot));
        auto* window = editor->pluginWindows.windowAt (c.kind, c.strip, c.slot);
        // A native peer is needed so the key press can be delivered into the window's own frame.
        ASSERT_NE (window->getPeer(), nullptr);

        // A space typed into the window's own frame reaches the console.
        spacePressedFlag.store (false);
        window->getPeer()->handleKeyPress (juce::KeyPress (' ', {}, ' '));
        EXPECT_TRUE (spacePressedFlag.exchange (false));

        // The refresh picks its rate from the kind of plug-in window that is open.
        editor->timerCallback();
        EXPECT_EQ (editor->refreshRateHz, c.rate);
        EXPECT_EQ (editor->getTimerInterval(), c.interval);

        editor->pluginWindows.closeAll();
        editor->timerCallback();
        // With no plug-in window open the interval returns to 66 ms, the 15 Hz rate.
        EXPECT_EQ (editor->getTimerInterval(), 66);
    }
}

TEST_F (ConsoleEditorPluginsTest, ADropBetweenTwoSlotsMovesThePluginWithItsStateAndClosesItsWindow)
{
    scan();
    load (Kind::channel, 0, 0);
    // A gain of 0.25 gives the move a setting to carry, checked to within 1e-4.
    TestPlugins::setHosted (*engine->getInsertSlot (Kind::channel, 0, 0), TestPlugins::gain, 0.25f);
    ASSERT_TRUE (editor->pluginWindows.open (Kind::channel, 0, 0));

    // The last argument false is a plain move: the source slot ends empty and its open window
    // closes.
    editor->channelStrips[0].onInsertMove (Kind::channel, 0, 0, Kind::channel, 0, 2, false);

    EXPECT_EQ (instanceAt (Kind::channel, 0, 0), nullptr);
    auto* moved = instanceAt (Kind::channel, 0, 2);
    ASSERT_NE (moved, nullptr);
    EXPECT_NEAR (moved->getParameters()[TestPlugins::gain]->getValue(), 0.25f, 1.0e-4f);
    EXPECT_EQ (editor->pluginWindows.numOpen(), 0);

    // An Alt-drop copies: both slots hold the plug-in.
    editor->busSection.onInsertMove (Kind::channel, 0, 2, Kind::bus, 3, 1, true);
    EXPECT_NE (instanceAt (Kind::channel, 0, 2), nullptr);
    ASSERT_NE (instanceAt (Kind::bus, 3, 1), nullptr);
    EXPECT_NEAR (instanceAt (Kind::bus, 3, 1)->getParameters()[TestPlugins::gain]->getValue(), 0.25f, 1.0e-4f);
}

TEST_F (ConsoleEditorPluginsTest, ADropOnTheUpperChannelOfALinkedPairLandsOnTheSlotItShows)
{
    scan();
    load (Kind::channel, 4, 0);
    // Pair 2 links channels 5 and 6, indices 4 and 5; the plug-in sits on index 4, the lower
    // channel.
    editor->handleStereoLinkSet (2, true);   // channels 5 and 6

    // A drop from slot 0 to slot 3 on the upper strip moves the lower channel's plug-in within the
    // lower channel.
    editor->channelStrips[5].onInsertMove (Kind::channel, 5, 0, Kind::channel, 5, 3, false);

    EXPECT_EQ (instanceAt (Kind::channel, 4, 0), nullptr);
    EXPECT_NE (instanceAt (Kind::channel, 4, 3), nullptr);
    EXPECT_EQ (instanceAt (Kind::channel, 5, 3), nullptr);
}

TEST_F (ConsoleEditorPluginsTest, ClosingTheEditorDuringALoadEndsWithoutDeadlock)
{
    const Watchdog watchdog ("closing the editor during a load", 60);
    scan();

    for (int slot = 0; slot < 4; ++slot)
    {
        shownMenu.reset();
        // Four picks for channel 2's slots 0 to 3 queue one load each in the loader.
        editor->channelStrips[1].onInsertSlotClicked (1, slot);
        ASSERT_NE (shownMenu, nullptr);
        menuAnswer (gainItem());
    }

    // The editor closes just after the first load has ended, with the
    // others under way or waiting.
    bool closed = false, idleAtClose = true;
    // The existing callback is kept and called first, so the editor's own handling still runs.
    auto refresh = editor->insertLoader.onLoadFinished;
    editor->insertLoader.onLoadFinished = [&, refresh] (const InsertLoader::Load& load, bool loaded)
    {
        refresh (load, loaded);

        // The close is posted, not run inside the callback, so the editor is destroyed after the
        // callback has returned.
        if (load.slot == 0)
            juce::MessageManager::callAsync ([&]
            {
                idleAtClose = editor->insertLoader.isIdle();
                editor.reset();
                closed = true;
            });
    };

    ASSERT_TRUE (MessageLoop::runUntil ([&] { return closed; }, 30000));
    // The loader still had work when the editor went, so the close happened mid-load.
    EXPECT_FALSE (idleAtClose);
    MessageLoop::runFor (300);

    // The engine goes on: the slots can be used and a new editor opens.
    EXPECT_EQ (instanceAt (Kind::channel, 1, 3), nullptr) << "a pick not yet started is dropped with the editor";
    // The engine keeps working without an editor, and a new editor can then be built on it.
    load (Kind::channel, 1, 3);
    editor = std::make_unique<ConsoleEditor> (*engine);
    EXPECT_TRUE (MessageLoop::runUntil ([this] { return editor->secondStageDone; }));
}

TEST_F (ConsoleEditorPluginsTest, RemovingAPluginWhoseWindowWasShownNeverCrashesOnAnyPath)
{
    // Every path that removes the last hosted instance, each taken while the
    // plug-in's window is up and busy: the plug-in's own timers keep its
    // descriptors readable, so the batch that runs the removal has usually
    // collected one of its callbacks as well.
    const Watchdog watchdog ("removing plug-ins with their windows up", 240);
    scan();

    // An empty desk saved to a temp file is what the "session open" path loads.
    const auto sessionFile = juce::File::createTempFile (".zorv");
    ASSERT_TRUE (engine->saveSession (sessionFile));   // an empty desk

    // Loads the plug-in only when the slot is empty, opens its window and lets it run 150 ms so
    // its timers are posting.
    const auto showWindow = [this]
    {
        if (instanceAt (Kind::channel, 0, 0) == nullptr)
            load (Kind::channel, 0, 0);

        ASSERT_TRUE (editor->pluginWindows.open (Kind::channel, 0, 0));
        MessageLoop::runFor (150);
    };

    // The action is posted, then the message thread sleeps 120 ms so the plug-in's timer callbacks
    // queue behind it; running the loop for 60 ms handles the removal and those callbacks
    // together.
    const auto removeWhileBusy = [] (std::function<void()> action)
    {
        juce::MessageManager::callAsync (std::move (action));
        juce::Thread::sleep (120);   // the plug-in's timers post meanwhile
        MessageLoop::runFor (60);
    };

    const auto answerSlotMenu = [this] (const char* item)
    {
        editor->channelStrips[0].onInsertSlotMenu (0, 0);
        ASSERT_NE (shownMenu, nullptr);
        const int id = itemId (item);
        ASSERT_NE (id, 0) << item;
        menuAnswer (id);
    };

    // Each path must leave channel 1 slot 1 empty, so Replace followed by an answer of 0 still
    // removes the instance; the move path unloads the plug-in at its new slot 4.
    const std::vector<std::pair<const char*, std::function<void()>>> paths {
        { "Clear", [&] { answerSlotMenu ("Clear"); } },
        { "Replace", [&] { answerSlotMenu ("Replace..."); menuAnswer (0); } },
        { "move", [&] { editor->channelStrips[0].onInsertMove (Kind::channel, 0, 0, Kind::channel, 0, 3, false);
                        engine->unloadChannelInsert (0, 3); } },
        { "Reset Channel", [&] { engine->resetChannel (0); } },
        { "New Session", [&] { editor->sessionControls.onSessionLoadStarted();
                               editor->sessionControls.resetToNewSession(); } },
        { "session open", [&] { editor->sessionControls.onSessionLoadStarted();
                                editor->sessionControls.loadSessionWithRelink (sessionFile); } },
    };

    // Twenty rounds of six paths give 120 removals, each with the window freshly shown.
    for (int round = 0; round < 20; ++round)
    {
        for (const auto& [name, action] : paths)
        {
            SCOPED_TRACE (juce::String (name) + ", round " + juce::String (round + 1));
            showWindow();
            removeWhileBusy (action);

            // A session is read off the message thread: its desk comes once the reading is done.
            ASSERT_TRUE (MessageLoop::runUntil ([this] { return ! engine->isLoadingSession(); }, 60000));
            ASSERT_EQ (instanceAt (Kind::channel, 0, 0), nullptr);
            ASSERT_EQ (instanceAt (Kind::channel, 0, 3), nullptr);
            EXPECT_EQ (editor->pluginWindows.numOpen(), 0);
        }
    }

    // The temp session file is removed once every round has passed.
    sessionFile.deleteFile();
}

TEST_F (ConsoleEditorPluginsTest, PluginWindowsAndDialogsBelongToTheConsoleWindowAndTakeTheKeyboard)
{
    scan();
    // With a title bar the editor gets a native peer, whose handle is the owner the windows below
    // must report.
    editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    editor->setVisible (true);
    ASSERT_NE (editor->getPeer(), nullptr);
    auto* consoleHandle = editor->getPeer()->getNativeHandle();

    // A plug-in window is owned from the moment it shows, so the window
    // manager keeps it above the console even after a click on the console.
    load (Kind::channel, 0, 0);
    ASSERT_TRUE (editor->pluginWindows.open (Kind::channel, 0, 0));
    auto* window = editor->pluginWindows.windowAt (Kind::channel, 0, 0);
    ASSERT_NE (window->getPeer(), nullptr);
    // Ownership is checked as soon as the window exists, before the console has been brought
    // forward.
    EXPECT_EQ (Platform::getWindowOwner (window->getPeer()), consoleHandle);

    editor->toFront (true);
    MessageLoop::runFor (30);
    EXPECT_EQ (Platform::getWindowOwner (window->getPeer()), consoleHandle) << "still owned after the console came forward";

    // Clicking the occupied slot brings the same window forward again.
    editor->channelStrips[0].onInsertSlotClicked (0, 0);
    EXPECT_EQ (editor->pluginWindows.windowAt (Kind::channel, 0, 0), window);
    EXPECT_TRUE (window->isVisible());

    // Boxes and dialogs, which the program does not open itself, are tied to
    // the console and take the keyboard as they appear.
    OwnedWindows owned (*editor, 10);
    // A null callback: the box is closed below through exitModalState.
    juce::AlertWindow::showAsync (juce::MessageBoxOptions().withTitle ("Owned").withMessage ("box").withButton ("OK"),
                                  nullptr);
    auto* alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return alert->getPeer() != nullptr
                                                     && Platform::getWindowOwner (alert->getPeer()) == consoleHandle; }));

    juce::DialogWindow::LaunchOptions dialog;
    dialog.content.setOwned (new juce::Label ({}, "dialog"));
    dialog.content->setSize (200, 80);
    dialog.dialogTitle = "Dialog";
    dialog.useNativeTitleBar = true;
    // A SafePointer, so the checks below see null if the dialog deletes itself.
    juce::Component::SafePointer<juce::DialogWindow> dialogWindow (dialog.launchAsync());
    ASSERT_NE (dialogWindow, nullptr);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return dialogWindow->getPeer() != nullptr
                                                     && Platform::getWindowOwner (dialogWindow->getPeer()) == consoleHandle; }));
    // The dialog must take keyboard focus on its own, with no click.
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return dialogWindow->getPeer()->isFocused(); }));

    dialogWindow->exitModalState (0);
    alert->exitModalState (0);
    MessageLoop::runFor (30);
    // The editor leaves the desktop before TearDown destroys it.
    editor->removeFromDesktop();
}
