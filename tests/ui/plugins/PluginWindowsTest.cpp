#include "ui/plugins/PluginWindows.h"

#include "support/AlertTestSupport.h"
#include "support/GuiTestSupport.h"
#include "support/PluginInterfaceTest.h"
#include "support/ConsoleProbe.h"

/*  Plug-in editor windows with the real VST3 test plug-ins under the
    display: titles, the three-window limit, editors that throw or do not
    exist, and windows closed before any engine path unloads their slot.
*/

namespace
{
    using Kind = InsertLocationType;

    struct PluginWindowsTest : public PluginInterfaceTest {};
}

TEST (PluginWindowAddressing, EntriesTitlesAndScale)
{
    struct Case { Kind kind; int strip, slot, entry; const char* suffix; };
    const Case cases[] {
        { Kind::channel, 2, 1, 17, " (Ch 3 Slot 2)" },
        { Kind::channel, 31, 7, 255, " (Ch 32 Slot 8)" },
        { Kind::auxReturn, 1, 0, 260, " (Aux 2 Slot 1)" },
        { Kind::bus, 0, 3, 267, " (Bus 1 Slot 4)" },
        { Kind::bus, 7, 3, 295, " (Bus 8 Slot 4)" },
        { Kind::master, 5, 2, 298, " (Master Slot 3)" },   // the master has one strip: any index names it
        { Kind::bus, 8, 0, -1, nullptr },
        { Kind::channel, 0, 8, -1, nullptr },
        { Kind::auxReturn, 2, 0, -1, nullptr },
        { Kind::master, 0, 4, -1, nullptr },
        { (Kind) 7, 0, 0, -1, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ((int) c.kind) + " " + juce::String (c.strip) + " " + juce::String (c.slot));
        EXPECT_EQ (PluginWindows::entryIndex (c.kind, c.strip, c.slot), c.entry);

        if (c.suffix != nullptr)
        {
            EXPECT_EQ (PluginWindows::titleSuffix (c.kind, c.strip, c.slot), juce::String (c.suffix));
        }
    }

    const juce::Rectangle<int> area (0, 0, 1920, 1040);
    EXPECT_FLOAT_EQ (PluginWindows::scaleFor (600, 400, 1.5f, area), 1.5f);
    EXPECT_FLOAT_EQ (PluginWindows::scaleFor (600, 400, 1.0f, area), 1.0f);
    EXPECT_FLOAT_EQ (PluginWindows::scaleFor (600, 400, 3.0f, area), 0.95f * 1040.0f / 400.0f);
    EXPECT_FLOAT_EQ (PluginWindows::scaleFor (1900, 1000, 2.0f, area), 1.0f);   // never shrunk
    EXPECT_FLOAT_EQ (PluginWindows::scaleFor (0, 400, 2.0f, area), 1.0f);
    EXPECT_FLOAT_EQ (PluginWindows::scaleFor (600, 400, 0.5f, {}), 1.0f);
}

TEST_F (PluginWindowsTest, ARealEditorOpensInAWindowTitledForItsSlotAndComesForwardOnASecondOpen)
{
    load (Kind::channel, 2, 1);
    ASSERT_TRUE (windows->open (Kind::channel, 2, 1));

    auto* window = windows->windowAt (Kind::channel, 2, 1);
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "Zorv Test Gain (Ch 3 Slot 2)");
    EXPECT_TRUE (window->isVisible());
    EXPECT_TRUE (window->isOnDesktop());
    EXPECT_TRUE (window->isUsingNativeTitleBar());
    EXPECT_FALSE (window->isResizable());
    EXPECT_EQ (window->getBackgroundColour(), juce::Colour (PluginWindows::backgroundColour));
    auto* content = dynamic_cast<juce::AudioProcessorEditor*> (window->getContentComponent());
    ASSERT_NE (content, nullptr);
    EXPECT_EQ (dynamic_cast<juce::GenericAudioProcessorEditor*> (content), nullptr) << "the plug-in's own editor";
    EXPECT_GT (content->getWidth(), 0);

    // Opening again brings the same window forward.
    ASSERT_TRUE (windows->open (Kind::channel, 2, 1));
    EXPECT_EQ (windows->windowAt (Kind::channel, 2, 1), window);
    EXPECT_EQ (windows->numOpen(), 1);

    // Empty slots and addresses out of range open nothing.
    EXPECT_FALSE (windows->open (Kind::channel, 2, 2));
    EXPECT_FALSE (windows->open (Kind::bus, 8, 0));
    EXPECT_EQ (windows->numOpen(), 1);

}

TEST_F (PluginWindowsTest, AFourthWindowClosesTheOneOpenedOrBroughtForwardLongestAgo)
{
    load (Kind::channel, 0, 0);
    load (Kind::bus, 3, 2);
    load (Kind::auxReturn, 1, 3);
    load (Kind::master, 0, 1);
    load (Kind::channel, 9, 4);

    ASSERT_TRUE (windows->open (Kind::channel, 0, 0));
    ASSERT_TRUE (windows->open (Kind::bus, 3, 2));
    ASSERT_TRUE (windows->open (Kind::auxReturn, 1, 3));
    ASSERT_TRUE (windows->open (Kind::master, 0, 1));

    EXPECT_EQ (windows->numOpen(), 3);
    EXPECT_EQ (windows->windowAt (Kind::channel, 0, 0), nullptr) << "the oldest is deleted, not just hidden";

    // Bringing the bus window forward makes the aux-return window the oldest.
    ASSERT_TRUE (windows->open (Kind::bus, 3, 2));
    ASSERT_TRUE (windows->open (Kind::channel, 9, 4));
    EXPECT_EQ (windows->numOpen(), 3);
    EXPECT_EQ (windows->windowAt (Kind::auxReturn, 1, 3), nullptr);
    EXPECT_NE (windows->windowAt (Kind::bus, 3, 2), nullptr);
    EXPECT_NE (windows->windowAt (Kind::master, 0, 1), nullptr);

    // A window closed by its button leaves the count at once and goes shortly after.
    auto* master = windows->windowAt (Kind::master, 0, 1);
    master->closeButtonPressed();
    EXPECT_FALSE (master->isVisible());
    EXPECT_EQ (windows->numOpen(), 2);
    MessageLoop::runFor (30);
    EXPECT_EQ (windows->windowAt (Kind::master, 0, 1), nullptr);

    ASSERT_TRUE (windows->open (Kind::master, 0, 1));   // a fresh window
    ASSERT_TRUE (windows->open (Kind::channel, 0, 0));  // the fourth again: the bus window was oldest
    EXPECT_EQ (windows->windowAt (Kind::bus, 3, 2), nullptr);
    EXPECT_EQ (windows->numOpen(), 3);

    windows->closeAll();
    EXPECT_EQ (windows->numOpen(), 0);
}

TEST_F (PluginWindowsTest, AnEditorThatThrowsOpensNothingAndAPlugInWithoutOneGetsAGenericEditor)
{
    load (Kind::channel, 4, 0, "Zorv ThrowEditor");
    load (Kind::channel, 4, 1, "Zorv NoEditor");

    EXPECT_FALSE (windows->open (Kind::channel, 4, 0));
    EXPECT_EQ (windows->windowAt (Kind::channel, 4, 0), nullptr);
    EXPECT_EQ (windows->numOpen(), 0);

    ASSERT_TRUE (windows->open (Kind::channel, 4, 1));
    auto* window = windows->windowAt (Kind::channel, 4, 1);
    ASSERT_NE (window, nullptr);
    EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (window->getContentComponent()), nullptr);
    EXPECT_TRUE (window->getName().endsWith (" (Ch 5 Slot 2)"));

    // The plug-in's own editor is a native window embedded in ours, which a
    // component snapshot cannot see: the gallery shows the generic one.
    MessageLoop::runFor (50);
    GuiTest::writePng (GuiTest::snapshot (*window), GuiTest::galleryFolder().getChildFile ("plugin_window.png"));
}

TEST_F (PluginWindowsTest, EveryEnginePathThatUnloadsASlotClosesItsWindowFirst)
{
    load (Kind::channel, 6, 0);
    load (Kind::channel, 6, 5);
    load (Kind::bus, 1, 1);
    load (Kind::master, 0, 3);

    ASSERT_TRUE (windows->open (Kind::channel, 6, 0));
    ASSERT_TRUE (windows->open (Kind::channel, 6, 5));
    ASSERT_TRUE (windows->open (Kind::bus, 1, 1));

    engine().resetChannel (6);
    EXPECT_EQ (windows->windowAt (Kind::channel, 6, 0), nullptr);
    EXPECT_EQ (windows->windowAt (Kind::channel, 6, 5), nullptr);
    EXPECT_NE (windows->windowAt (Kind::bus, 1, 1), nullptr);
    MessageLoop::runFor (30);   // the removed instances die here, after their editors

    // Replacing the plug-in in a slot closes the old plug-in's window.
    ASSERT_TRUE (engine().loadBusInsert (1, 1, gain));
    EXPECT_EQ (windows->windowAt (Kind::bus, 1, 1), nullptr);

    ASSERT_TRUE (windows->open (Kind::master, 0, 3));
    engine().unloadAllInserts();
    EXPECT_EQ (windows->numOpen(), 0);
    MessageLoop::runFor (30);

    // The notice is the manager's only while it lives.
    windows.reset();
    EXPECT_EQ (engine().onInsertAboutToUnload, nullptr);
}

TEST (PluginWindowsBeforeScan, SlotActionsRefuseWithTheNotScannedBox)
{
    VintageLookAndFeel look;   // the console's alerts carry their text where the tests read it
    juce::LookAndFeel::setDefaultLookAndFeel (&look);
    ConsoleProcessor engine;
    juce::Component console;
    PluginWindows windows (ConsoleSurface (engine), console);

    EXPECT_FALSE (windows.open (Kind::channel, 0, 0));

    auto* alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Plugins not scanned");
    EXPECT_EQ (AlertTest::bodyOf (alert), "Click 'Scan Plugins' before using insert slots.");
    alert->exitModalState (0);
    MessageLoop::runFor (30);

    ConsoleProbe::scanning (engine).store (true);   // a scan under way lets slot actions through
    EXPECT_FALSE (refuseSlotActionBeforeScan (ConsoleSurface (engine).inserts(), &console));
    ConsoleProbe::scanning (engine).store (false);
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}
