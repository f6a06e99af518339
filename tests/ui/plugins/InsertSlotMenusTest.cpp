/*
 * Drives InsertSlotMenus with its presentation, loading and refresh hooks replaced by recorders,
 * so each shown menu becomes a list of lines and a result is delivered later by calling the stored
 * callback. Tests build menus, apply choices directly or through that callback, then check the
 * engine's slots, bypass, automation, open windows and recorded picks. The chooser-list tests need
 * no fixture and feed hand-made descriptions. One test uses a bare, unscanned engine and waits for
 * the real alert, and the gallery test shows real popup menus and saves snapshots of them.
 */
#include "ui/plugins/InsertSlotMenus.h"
#include "ui/plugins/PluginWindows.h"

#include "support/AlertTestSupport.h"
#include "support/GuiTestSupport.h"
#include "support/PluginInterfaceTest.h"

#include <set>

/*  Slot menus and the plug-in chooser as models: their items for every
    strip kind, results looked at again when they arrive, the chooser's
    list from the scanned test folder, and linked pairs folded onto their
    lower channel.
*/

namespace
{
    using Kind = InsertLocationType;

    /** A menu as lines: "id text", with " (disabled)" or " (ticked)" where
        so, and "--" for a separator. */
    std::vector<juce::String> itemsOf (const juce::PopupMenu& menu)
    {
        // Lines come out in menu order; the iterator is built without its recursive flag, so only
        // top-level items are walked.
        std::vector<juce::String> lines;

        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            const auto& item = it.getItem();

            // A separator has no id or text worth showing, so it is written as "--" and skips the
            // id formatting below.
            if (item.isSeparator)
            {
                lines.push_back ("--");
                continue;
            }

            // For example an enabled item 2 "Bypass" gives "2 Bypass", and the chooser's
            // placeholder gives "1 No Zorv plugins found - click 'Scan Plugins' first (disabled)";
            // " (disabled)" always precedes " (ticked)".
            lines.push_back (juce::String (item.itemID) + " " + item.text
                             + (item.isEnabled ? "" : " (disabled)") + (item.isTicked ? " (ticked)" : ""));
        }

        return lines;
    }

    using Lines = std::vector<juce::String>;

    // Swaps the menus' outward hooks for recorders so tests can see what would be shown or loaded
    // and answer menus by hand.
    class InsertSlotMenusTest : public PluginInterfaceTest
    {
    protected:
        void SetUp() override
        {
            PluginInterfaceTest::SetUp();

            // Only the latest callback is kept, so calling answer replies to the most recently
            // shown menu, possibly after the slot has been changed underneath it.
            menus.presentMenu = [this] (const juce::PopupMenu& menu, std::function<void (int)> callback)
            {
                shown.push_back (itemsOf (menu));
                answer = std::move (callback);
            };
            // Records the kind as its enum's integer, so a bus pick for strip 2 slot 3 starts
            // "1:2/3 " and an aux return pick for strip 1 slot 2 starts "2:1/2 ".
            menus.loadPicked = [this] (Kind kind, int strip, int slot, const juce::PluginDescription& d)
            {
                picked.push_back (juce::String ((int) kind) + ":" + juce::String (strip) + "/" + juce::String (slot) + " "
                                  + juce::File (d.fileOrIdentifier).getFileNameWithoutExtension());
            };
            // Counts refreshes only; the location is ignored.
            menus.refreshAfterClear = [this] (Kind, int, int) { ++refreshes; };
        }

        // Built from the base fixture's engine, windows and console, which exist by the time this
        // member initialises; the hooks are installed afterwards in SetUp.
        InsertSlotMenus menus { engine(), *windows, console };

        // Every presented menu, in the order shown; nothing is removed, so tests index it by
        // count.
        std::vector<Lines> shown;
        std::function<void (int)> answer;
        std::vector<juce::String> picked;
        int refreshes = 0;
    };
}

TEST_F (InsertSlotMenusTest, TheSlotMenuOfEveryStripKindFollowsTheSlotItsBypassAndItsAutomation)
{
    struct Site { Kind kind; int strip, slot; };
    // One site per strip kind, each at a different strip and slot.
    const Site sites[] { { Kind::channel, 6, 2 }, { Kind::bus, 3, 1 }, { Kind::auxReturn, 1, 0 }, { Kind::master, 0, 3 } };
    // What any occupied slot offers when it has no automation; Bypass is item 2, which the bypass
    // checks read back.
    const Lines occupied { "1 Open Editor", "2 Bypass", "--", "3 Replace...", "4 Clear" };

    for (const auto& site : sites)
    {
        SCOPED_TRACE ((int) site.kind);
        // An empty slot offers only loading.
        EXPECT_EQ (itemsOf (menus.buildSlotMenu (site.kind, site.strip, site.slot)), (Lines { "1 Load Plugin..." }));

        ASSERT_TRUE (engine().loadInsertPlugin (site.kind, site.strip, site.slot, gain));
        EXPECT_EQ (itemsOf (menus.buildSlotMenu (site.kind, site.strip, site.slot)), occupied);

        // Bypass through the menu's result, then the item reads the other way.
        menus.applySlotMenuChoice (site.kind, site.strip, site.slot, InsertSlotMenus::bypassItem);
        // Applying the bypass item twice toggles it on and then off again.
        EXPECT_TRUE (menus.isBypassed (site.kind, site.strip, site.slot));
        EXPECT_EQ (itemsOf (menus.buildSlotMenu (site.kind, site.strip, site.slot))[1], "2 Un-bypass");
        menus.applySlotMenuChoice (site.kind, site.strip, site.slot, InsertSlotMenus::bypassItem);
        EXPECT_FALSE (menus.isBypassed (site.kind, site.strip, site.slot));

        // An empty lane is no automation; a lane with points, even in a locked pass, is.
        const auto lane = makeInsertParamPrefix (site.kind, site.strip, site.slot) + "p0";
        // A pass in Off mode still counts as holding automation once its lane has points.
        const int pass = rig.addPass (AutomationPassMode::Off);
        rig.writeLane (pass, lane, {});
        // The lane exists but has no points, so the menu is unchanged.
        EXPECT_EQ (itemsOf (menus.buildSlotMenu (site.kind, site.strip, site.slot)), occupied);

        rig.writeLane (pass, lane, { { 0.0, 0.2f }, { 1.0, 0.7f } });
        // Locking the pass is what the later Clear Automation step must respect.
        rig.store().setPassLocked (pass, true);
        auto withAutomation = occupied;
        withAutomation.push_back ("--");
        withAutomation.push_back ("5 Clear Automation");
        EXPECT_EQ (itemsOf (menus.buildSlotMenu (site.kind, site.strip, site.slot)), withAutomation);

        // Clear Automation leaves locked passes alone: the item stays.
        menus.applySlotMenuChoice (site.kind, site.strip, site.slot, InsertSlotMenus::clearAutomationItem);
        EXPECT_EQ (itemsOf (menus.buildSlotMenu (site.kind, site.strip, site.slot)), withAutomation);

        // Once unlocked, clearing removes the points and the item goes; the pass is then removed
        // so the next site starts with no automation.
        rig.store().setPassLocked (pass, false);
        menus.applySlotMenuChoice (site.kind, site.strip, site.slot, InsertSlotMenus::clearAutomationItem);
        EXPECT_EQ (itemsOf (menus.buildSlotMenu (site.kind, site.strip, site.slot)), occupied);
        rig.store().removePass (pass);
    }
}

TEST_F (InsertSlotMenusTest, ResultsLookAtTheSlotAgainWhenTheyArrive)
{
    ASSERT_TRUE (engine().loadChannelInsert (4, 0, gain));
    // The menu is only recorded here; its result waits until answer is called.
    menus.showSlotMenu (Kind::channel, 4, 0);
    ASSERT_EQ (shown.size(), 1u);
    EXPECT_EQ (shown[0][0], "1 Open Editor");

    // Emptied by other means before the answer: "Open Editor" offers the chooser.
    engine().unloadChannelInsert (4, 0);
    // Replying with the stale menu's Open Editor item after the slot was emptied.
    answer (InsertSlotMenus::openEditorItem);
    ASSERT_EQ (shown.size(), 2u);
    // The text after the id is checked, since the chooser's first item names the plug-in followed
    // by its bundle in brackets.
    EXPECT_TRUE (shown[1][0].fromFirstOccurrenceOf (" ", false, false).startsWith ("Zorv Test Gain (")) << shown[1][0];
    EXPECT_EQ (windows->numOpen(), 0);

    // A result of 0 is a dismissed menu.
    answer (0);   // dismissed: nothing loads
    EXPECT_TRUE (picked.empty());

    // Occupied again: "Open Editor" opens the plug-in's window.
    ASSERT_TRUE (engine().loadChannelInsert (4, 0, gain));
    // Applying a choice directly takes the same path as answering the shown menu.
    menus.applySlotMenuChoice (Kind::channel, 4, 0, InsertSlotMenus::openEditorItem);
    EXPECT_NE (windows->windowAt (Kind::channel, 4, 0), nullptr);

    // Clear closes the window, empties the slot and refreshes.
    menus.applySlotMenuChoice (Kind::channel, 4, 0, InsertSlotMenus::clearItem);
    EXPECT_EQ (windows->windowAt (Kind::channel, 4, 0), nullptr);
    EXPECT_EQ (engine().getChannelInsertSlot (4, 0).instance, nullptr);
    // One refresh per clear.
    EXPECT_EQ (refreshes, 1);

    // Replace empties the slot and offers the chooser; dismissing it leaves the slot empty.
    ASSERT_TRUE (engine().loadBusInsert (2, 3, gain));
    ASSERT_TRUE (windows->open (Kind::bus, 2, 3));
    menus.applySlotMenuChoice (Kind::bus, 2, 3, InsertSlotMenus::replaceItem);
    EXPECT_EQ (windows->windowAt (Kind::bus, 2, 3), nullptr);
    EXPECT_EQ (engine().getInsertSlot (Kind::bus, 2, 3)->instance, nullptr);
    ASSERT_EQ (shown.size(), 3u);
    // Picks the second offered plug-in for the emptied bus slot.
    answer (InsertSlotMenus::firstChooserItem + 1);
    ASSERT_EQ (picked.size(), 1u);
    EXPECT_TRUE (picked[0].startsWith ("1:2/3 "));

    // A gate that withholds its continuation leaves the slot as it was.
    ASSERT_TRUE (engine().loadMasterInsert (1, gain));
    std::vector<juce::String> gated;
    // A gate that records the prefix but never calls its continuation; both Clear and Replace must
    // pass through it, and since neither goes on the slot keeps its plug-in.
    menus.withLockedAutomationCheck = [&] (const juce::String& prefix, std::function<void()>) { gated.push_back (prefix); };
    menus.applySlotMenuChoice (Kind::master, 0, 1, InsertSlotMenus::clearItem);
    menus.applySlotMenuChoice (Kind::master, 0, 1, InsertSlotMenus::replaceItem);
    EXPECT_EQ (gated, (std::vector<juce::String> { "master_ins1_", "master_ins1_" }));
    EXPECT_NE (engine().getInsertSlot (Kind::master, 0, 1)->instance, nullptr);

    // Out-of-range answers do nothing.
    menus.applySlotMenuChoice (Kind::master, 0, 1, 9);
    menus.applyChooserChoice (Kind::master, 0, 1, {}, InsertSlotMenus::firstChooserItem);
    EXPECT_EQ (picked.size(), 1u);
}

TEST_F (InsertSlotMenusTest, TheChooserOffersTheScannedMakerPlugInsSortedAndAClickFillsAnEmptySlot)
{
    // An empty slot answers a click with the chooser rather than the slot menu.
    menus.handleSlotClick (Kind::auxReturn, 1, 2);   // empty: the chooser
    ASSERT_EQ (shown.size(), 1u);

    // The scanned test folder: five of the maker's bundles of one plug-in
    // (the foreign "Other Gain", "KelvaneX" and the nested bundle are not
    // scanned), each told apart by its bundle.
    const auto offered = InsertSlotMenus::chooserList (engine().copyKnownPlugins());
    ASSERT_EQ (offered.size(), 5);
    Lines expected;
    // Item ids count up from 100, one per offered plug-in, each text naming the bundle's file.
    for (int i = 0; i < offered.size(); ++i)
        expected.push_back (juce::String (100 + i) + " Zorv Test Gain (" + juce::File (offered[i].fileOrIdentifier).getFileName() + ")");
    EXPECT_EQ (shown[0], expected);
    // Five distinct texts prove the bundles tell the same-named plug-ins apart.
    EXPECT_EQ (std::set<juce::String> (shown[0].begin(), shown[0].end()).size(), 5u);

    // The last of the five offered entries, picked for aux return strip 1 slot 2.
    answer (InsertSlotMenus::firstChooserItem + 4);
    ASSERT_EQ (picked.size(), 1u);
    EXPECT_EQ (picked[0], "2:1/2 " + juce::File (offered[4].fileOrIdentifier).getFileNameWithoutExtension());

    // A click on an occupied slot opens its window instead.
    ASSERT_TRUE (engine().loadAuxInsert (1, 2, gain));
    menus.handleSlotClick (Kind::auxReturn, 1, 2);
    // No further menu is recorded: the click went to the window instead.
    EXPECT_EQ (shown.size(), 1u);
    EXPECT_NE (windows->windowAt (Kind::auxReturn, 1, 2), nullptr);

    // With nothing scanned: the single disabled item.
    EXPECT_EQ (itemsOf (InsertSlotMenus::buildChooser ({})),
               (Lines { "1 No Zorv plugins found - click 'Scan Plugins' first (disabled)" }));
}

// The expected result drops the Acme plug-in and the four whose names carry rack or console in any
// case or spacing; equal names ignoring case keep their input order ("apple Verb" before "Apple
// Verb").
TEST (InsertSlotChooserList, KeepsOnlyTheMakersPlugInsSortedByNameIgnoringCase)
{
    const auto make = [] (const char* name, const char* maker)
    {
        juce::PluginDescription d;
        d.name = name;
        d.manufacturerName = maker;
        return d;
    };

    juce::Array<juce::PluginDescription> known {
        make ("Banana Delay", "Zorv Audio"), make ("apple Verb", "zorv"), make ("Other", "Acme"),
        make ("ZORV RACK Host", "Zorv Audio"), make ("The zorvrack", "Zorv Audio"), make ("Zorv Console", "Zorv Audio"),
        make ("MyZorvConsole", "Zorv Audio"), make ("Cherry", "ZORV Labs"), make ("Apple Verb", "Zorv Audio"),
    };

    juce::StringArray names;
    for (const auto& d : InsertSlotMenus::chooserList (known))
        names.add (d.name);

    EXPECT_EQ (names.joinIntoString ("|"), "apple Verb|Apple Verb|Banana Delay|Cherry");
}

TEST (InsertSlotChooserList, PlugInsOfOneNameAreToldApartByTheirBundles)
{
    const auto make = [] (const char* name, const char* bundle)
    {
        juce::PluginDescription d;
        d.name = name;
        d.manufacturerName = "Zorv Audio";
        d.fileOrIdentifier = bundle;
        return d;
    };

    struct Row { const char* name; juce::Array<juce::PluginDescription> known; juce::StringArray texts; };
    // Each row gives known plug-ins and the texts expected in order; ties on name are ordered by
    // bundle path, which puts "/opt/vst3/Gain Two.vst3" before "/opt/vst3/Zorv Gain.vst3" in the
    // third row.
    const Row rows[] = {
        { "names apart: the names alone",
          { make ("Zorv EQ", "/p/Zorv EQ.vst3"), make ("Zorv Comp", "/p/Zorv Comp.vst3") },
          { "Zorv Comp", "Zorv EQ" } },
        { "one name, two bundles: the bundles' file names, in their order",
          { make ("Zorv Gain", "/p/Gain B.vst3"), make ("Zorv EQ", "/p/Zorv EQ.vst3"), make ("zorv gain", "/p/Gain A.vst3") },
          { "Zorv EQ", "zorv gain (Gain A.vst3)", "Zorv Gain (Gain B.vst3)" } },
        { "one bundle name in two folders: the whole paths",
          { make ("Zorv Gain", "/home/a/.vst3/Zorv Gain.vst3"), make ("Zorv Gain", "/opt/vst3/Zorv Gain.vst3"),
            make ("Zorv Gain", "/opt/vst3/Gain Two.vst3") },
          { "Zorv Gain (/home/a/.vst3/Zorv Gain.vst3)", "Zorv Gain (Gain Two.vst3)", "Zorv Gain (/opt/vst3/Zorv Gain.vst3)" } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto offered = InsertSlotMenus::chooserList (row.known);
        // The texts alone and the built chooser must agree, the chooser numbering them from
        // firstChooserItem.
        EXPECT_EQ (InsertSlotMenus::chooserTexts (offered).joinIntoString ("|"), row.texts.joinIntoString ("|"));

        Lines items;
        for (int i = 0; i < row.texts.size(); ++i)
            items.push_back (juce::String (InsertSlotMenus::firstChooserItem + i) + " " + row.texts[i]);
        EXPECT_EQ (itemsOf (InsertSlotMenus::buildChooser (offered)), items);
    }
}

TEST_F (InsertSlotMenusTest, BothChannelsOfALinkedPairActOnTheLowerChannelsSlots)
{
    ASSERT_TRUE (engine().loadChannelInsert (6, 1, gain));

    // Pair index 3 covers channels 6 and 7: with either link flag set, a click on 7 acts on 6, and
    // the lower channel always acts on itself.
    struct Case { bool stereo, full; int clicked, acted; };
    const Case cases[] { { false, false, 7, 7 }, { false, false, 6, 6 }, { true, false, 7, 6 }, { false, true, 7, 6 },
                         { true, true, 6, 6 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.clicked) + (c.stereo ? " stereo" : "") + (c.full ? " full" : ""));
        engine().getConsoleModel().stereoLink[3] = c.stereo;
        engine().getConsoleModel().stereoFullLink[3] = c.full;
        EXPECT_EQ (InsertSlotMenus::foldChannel (engine().getConsoleModel(), Kind::channel, c.clicked), c.acted);
        // Buses never fold, whatever the channel links say.
        EXPECT_EQ (InsertSlotMenus::foldChannel (engine().getConsoleModel(), Kind::bus, c.clicked), c.clicked);
    }

    // Channel 7 of the linked pair: its menu is channel 6's, and so is what follows.
    engine().getConsoleModel().stereoLink[3] = true;
    menus.showSlotMenu (Kind::channel, 7, 1);
    ASSERT_EQ (shown.size(), 1u);
    EXPECT_EQ (shown[0][0], "1 Open Editor");
    // The bypass lands on channel 6's slot, not on the clicked channel 7.
    answer (InsertSlotMenus::bypassItem);
    EXPECT_TRUE (menus.isBypassed (Kind::channel, 6, 1));
    EXPECT_FALSE (menus.isBypassed (Kind::channel, 7, 1));

    // The click on the linked upper channel opens the lower channel's window only.
    menus.handleSlotClick (Kind::channel, 7, 1);
    EXPECT_NE (windows->windowAt (Kind::channel, 6, 1), nullptr);
    EXPECT_EQ (windows->windowAt (Kind::channel, 7, 1), nullptr);
    engine().getConsoleModel().stereoLink[3] = false;
}

// With nothing scanned, both a click and a menu request show the "Plugins not scanned" alert
// instead of calling presentMenu.
TEST (InsertSlotMenusBeforeScan, ClicksAndMenusShowOnlyTheNotScannedBox)
{
    ConsoleProcessor engine;
    juce::Component console;
    PluginWindows windows (ConsoleSurface (engine), console);
    InsertSlotMenus menus (engine, windows, console);
    int menusShown = 0;
    menus.presentMenu = [&] (const juce::PopupMenu&, std::function<void (int)>) { ++menusShown; };

    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (attempt == 0)
            menus.handleSlotClick (Kind::bus, 0, 0);
        else
            menus.showSlotMenu (Kind::master, 0, 0);

        auto* alert = AlertTest::waitForAlert();
        ASSERT_NE (alert, nullptr);
        EXPECT_EQ (alert->getName(), "Plugins not scanned");
        // Closing the alert and running the loop lets it go before the second attempt looks for a
        // new one.
        alert->exitModalState (0);
        MessageLoop::runFor (30);
    }

    EXPECT_EQ (menusShown, 0);
}

TEST_F (InsertSlotMenusTest, GalleryOfASlotMenuAndTheChooser)
{
    ASSERT_TRUE (engine().loadChannelInsert (0, 0, gain));
    // Points on the slot's lane make the drawn slot menu include the Clear Automation item.
    const int pass = rig.addPass (AutomationPassMode::Off);
    rig.writeLane (pass, "ch0_ins0_p0", { { 0.0, 0.2f }, { 1.0, 0.6f } });

    VintageLookAndFeel look;
    // Each menu is paired with the file name its snapshot is saved under.
    std::pair<const char*, juce::PopupMenu> drawn[] {
        { "slot_menu", menus.buildSlotMenu (Kind::channel, 0, 0) },
        { "plugin_chooser", InsertSlotMenus::buildChooser (InsertSlotMenus::chooserList (engine().copyKnownPlugins())) },
    };

    // The menu's own window, once it has opened (null until then).
    const auto openMenuWindow = []
    {
        auto& desktop = juce::Desktop::getInstance();

        // Walks from the topmost desktop component down and returns the first visible one named
        // "menu".
        for (int i = desktop.getNumComponents(); --i >= 0;)
            if (auto* c = desktop.getComponent (i); c->getName() == "menu" && c->isVisible())
                return c;

        // The cast gives both returns the same type so the lambda's return type deduces.
        return static_cast<juce::Component*> (nullptr);
    };

    // A menu stays open only while a window of the process has the focus.
    juce::Component host;
    host.setBounds (100, 100, 300, 200);
    host.addToDesktop (juce::ComponentPeer::windowIsTemporary);
    host.setVisible (true);
    host.toFront (true);
    MessageLoop::runUntil ([&] { return host.hasKeyboardFocus (true) || juce::Process::isForegroundProcess(); }, 3000);   // may not come: the menus below are shown again until one stays

    for (auto& [name, menu] : drawn)
    {
        juce::PopupMenu::dismissAllActiveMenus();
        // The previous menu must be gone, or the search below could find its window instead of the
        // new one.
        ASSERT_TRUE (MessageLoop::runUntil ([&] { return openMenuWindow() == nullptr; })) << name;

        menu.setLookAndFeel (&look);

        // Tests of other processes share the display under ctest -j: when one
        // of their windows takes the focus, an open menu dismisses itself.
        // The menu is shown again, with the host brought forward, until it stays.
        juce::Component::SafePointer<juce::Component> window;

        // At most five tries; the loop ends as soon as a window has been found.
        for (int attempt = 0; attempt < 5 && window == nullptr; ++attempt)
        {
            host.toFront (true);
            menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&host), nullptr);
            MessageLoop::runFor (60);
            // The predicate stores the found window, so a success also ends the outer loop.
            MessageLoop::runUntil ([&] { return (window = openMenuWindow()) != nullptr; }, 1000);
        }

        ASSERT_NE (window, nullptr) << name;
        // The snapshot is saved in the gallery folder under the entry's name.
        GuiTest::writePng (GuiTest::snapshot (*window), GuiTest::galleryFolder().getChildFile (juce::String (name) + ".png"));
    }

    // No menu is left open once the test ends.
    juce::PopupMenu::dismissAllActiveMenus();
    MessageLoop::runUntil ([&] { return openMenuWindow() == nullptr; });
}
