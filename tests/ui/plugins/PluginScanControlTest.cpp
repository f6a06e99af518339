/*
 * Drives the plugin scan control against a real console engine, with a plain white editor and a
 * scan button attached, and replaces the folder chooser with a lambda that records the start
 * folder and keeps the callback. The fixture points the engine's default plugin folder at a
 * temporary child. The tests first check which folder the chooser starts at, and that a cancel or
 * a plain file changes nothing. They then call onScanFolderChosen directly and follow the overlay
 * from when it appears, through pixel checks of a snapshot, to its removal when the scan ends,
 * including for bundles that crash or hang.
 */
#include "ui/plugins/PluginScanControl.h"
#include "ui/plugins/InsertLoader.h"

#include "support/AlertTestSupport.h"
#include "support/GuiTestSupport.h"
#include "support/TestPlugins.h"
#include "support/Watchdog.h"
#include "support/ConsoleProbe.h"

/*  "Scan Plugins" from the interface: the folder chooser's start and
    result, the remembered folder, and the overlay that covers the whole
    editor while the scan of the test folder runs.
*/

namespace
{
    // The white fill gives snapshots a known base, so the veil colour blended over white can be
    // predicted exactly.
    struct PlainEditor : public juce::Component
    {
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::white); }
    };

    class PluginScanControlTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // 900 by 600 is the size the overlay test's corner points and expected box are worked
            // out for.
            editor.setSize (900, 600);
            editor.setVisible (true);
            editor.addAndMakeVisible (button);
            button.setBounds (10, 10, 100, 24);
            // The control disables this button during a scan and it is hit-tested afterwards, so
            // it must be a child of the editor.
            control.scanButton = &button;
            // Never the user's own folder.
            engine.setDefaultPluginFolder (juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("zorv-no-vst3"));
        }

        // Declaration order matters: the engine is constructed before the loader and control that
        // take a ConsoleSurface over it, and it is destroyed after them.
        ConsoleProcessor engine;
        InsertLoader loader { ConsoleSurface (engine) };
        PlainEditor editor;
        juce::TextButton button { "Scan Plugins" };
        PluginScanControl control { ConsoleSurface (engine), loader, editor };
    };
}

TEST_F (PluginScanControlTest, TheChooserStartsAtTheRememberedFolderOrTheUsersVst3Folder)
{
    // A fresh engine's default folder is .vst3 under the home directory. The fixture's engine has
    // been redirected away from it.
    EXPECT_EQ (ConsoleProcessor().getDefaultPluginFolder(),
               juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3"));

    juce::File offered;
    std::function<void (const juce::File&)> answer;
    // Stands in for the dialog. It records the offered start folder and stores the callback, so
    // the test can answer later as a user would.
    control.chooseFolder = [&] (const juce::File& start, std::function<void (const juce::File&)> callback)
    {
        offered = start;
        answer = std::move (callback);
    };

    control.chooseScanFolder();
    EXPECT_EQ (offered, engine.getDefaultPluginFolder());

    // The temporary file only supplies a unique path. A directory is created there and removed
    // with deleteRecursively at the end.
    const juce::TemporaryFile remembered;
    ASSERT_TRUE (remembered.getFile().createDirectory());
    // Once a folder is remembered, the chooser starts there instead of at the default.
    engine.setPluginFolder (remembered.getFile().getFullPathName());
    control.chooseScanFolder();
    EXPECT_EQ (offered, remembered.getFile());

    // Cancelled, or a file chosen: nothing changes, nothing is scanned.
    const juce::TemporaryFile plainFile;
    ASSERT_TRUE (plainFile.getFile().replaceWithText ("x"));

    // An empty File acts as a cancelled dialog, and the text file acts as a chosen path that is
    // not a directory.
    for (const auto& choice : { juce::File(), plainFile.getFile() })
    {
        answer (choice);
        EXPECT_EQ (engine.getPluginFolder(), remembered.getFile().getFullPathName());
        EXPECT_EQ (control.getOverlay(), nullptr);
        EXPECT_TRUE (button.isEnabled());
    }

    // Runs the message loop for 150 ms, so a scan that had been started by mistake would show up
    // in the loader or the probe.
    MessageLoop::runFor (150);
    EXPECT_TRUE (loader.isIdle());
    EXPECT_FALSE (ConsoleProbe::scanned (engine).load());
    remembered.getFile().deleteRecursively();
}

TEST_F (PluginScanControlTest, TheOverlayCoversTheWholeEditorWhileTheChosenFolderIsScanned)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    const Watchdog watchdog ("a scan from the interface", 60);

    // Calls the chooser's result path directly. The folder is stored and the overlay exists as
    // soon as this returns.
    control.onScanFolderChosen (TestPlugins::scanFolder());
    EXPECT_EQ (engine.getPluginFolder(), TestPlugins::scanFolder().getFullPathName());

    auto* overlay = control.getOverlay();
    ASSERT_NE (overlay, nullptr);
    // The title ends with the chosen folder's name, which is scan for the test plugin folder.
    EXPECT_EQ (overlay->title, "Scanning: scan");
    EXPECT_EQ (overlay->message, "Plugins loading, please wait...");
    EXPECT_EQ (overlay->getBounds(), editor.getLocalBounds());
    EXPECT_FALSE (button.isEnabled());
    // The overlay is returned at the button's position, so it lies above the button and takes its
    // clicks.
    EXPECT_EQ (editor.getComponentAt (20, 20), overlay) << "the button beneath cannot be clicked";

    {
        const auto image = GuiTest::snapshot (editor);
        const GuiTest::SnapshotOnFailure keep (image, "overlay");
        // Expected pixel under the veil: the veil colour composited over the editor's white.
        const auto veil = juce::Colours::white.overlaidWith (juce::Colour (ScanOverlayComponent::veilColour));

        for (auto corner : { juce::Point<int> (1, 1), { 898, 1 }, { 1, 598 }, { 898, 598 }, { 450, 100 } })
            EXPECT_TRUE (GuiTest::pixelNear (image, corner.x, corner.y, veil)) << corner.toString();

        const auto box = ScanOverlayComponent::boxFor (900, 600);
        // A 360 by 90 box centred in 900 by 600: x = (900 - 360) / 2 = 270 and y = (600 - 90) / 2
        // = 255.
        EXPECT_EQ (box, juce::Rectangle<int> (270, 255, 360, 90));
        // Six pixels inside the box's lower-left corner shows the box colour, and three pixels
        // left of its edge shows the veil, which pins the edge where boxFor puts it.
        EXPECT_TRUE (GuiTest::pixelNear (image, box.getX() + 6, box.getBottom() - 6, juce::Colour (ScanOverlayComponent::boxColour)));
        EXPECT_TRUE (GuiTest::pixelNear (image, box.getX() - 3, box.getCentreY(), veil));
        // The image is written to the gallery on every run, not only when a check fails.
        GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("scan_overlay.png"));
    }

    // The overlay is already up while the probe still reports no scan, because the scan starts
    // only after the message loop has painted.
    EXPECT_FALSE (ConsoleProbe::scanned (engine).load()) << "the scan waits for the overlay to be painted";
    // Pumps the message loop for up to 30 seconds until the control drops the overlay at the end
    // of the scan.
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return control.getOverlay() == nullptr; }, 30000));
    EXPECT_TRUE (ConsoleProbe::scanned (engine).load());
    EXPECT_TRUE (button.isEnabled());
    EXPECT_EQ (editor.getComponentAt (20, 20), &button);
    EXPECT_GE (engine.copyKnownPlugins().size(), 5);
    // No modal box is left open, so nothing was reported as skipped for the test folder.
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getModalComponent (0), nullptr) << "nothing was left out to name";
}

TEST (ScanOverlayBox, StaysCentredAndTheSameSizeForAnyEditor)
{
    // For 1920 by 1080: (1920 - 360) / 2 = 780 and (1080 - 90) / 2 = 495.
    EXPECT_EQ (ScanOverlayComponent::boxFor (1920, 1080), juce::Rectangle<int> (780, 495, 360, 90));
    // For an editor smaller than the box, integer division truncates toward zero: -159 / 2 = -79
    // and -39 / 2 = -19. The box keeps its size and reaches past the editor's edges.
    EXPECT_EQ (ScanOverlayComponent::boxFor (201, 51), juce::Rectangle<int> (-79, -19, 360, 90));
}

TEST_F (PluginScanControlTest, BundlesThatCrashOrHangTheScanAreSkippedAndTheOverlayGoes)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    const Watchdog watchdog ("a scan of bundles that crash and hang", 90);
    const TestPlugins::BundleFolder plugins { TestPlugins::faultyBundle ("Zorv Crash"), TestPlugins::faultyBundle ("Zorv Hang"),
                                              TestPlugins::fixtureBundle ("Zorv Test Gain") };

    // A 4-second limit per bundle bounds the wait on the hanging bundle, and the same figure
    // appears in its skipped message.
    engine.setPluginScanTimeLimitPerBundleMs (4000);

    control.onScanFolderChosen (plugins.folder);
    ASSERT_NE (control.getOverlay(), nullptr);
    // Waits up to 60 seconds, which is well beyond the 4-second limit plus the scan of the good
    // bundle.
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return control.getOverlay() == nullptr; }, 60000));
    EXPECT_TRUE (button.isEnabled());
    ASSERT_EQ (engine.copyKnownPlugins().size(), 1);
    EXPECT_EQ (juce::File (engine.copyKnownPlugins()[0].fileOrIdentifier).getFileName(), "Zorv Test Gain.vst3");

    // Both are named to the user, with what went wrong.
    auto* alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Plugins skipped");
    auto skipped = engine.copySkippedPluginBundles();
    // A case-sensitive sort fixes the order, so Crash comes before Hang for the comparison.
    skipped.sort (false);
    EXPECT_EQ (skipped, juce::StringArray ("Zorv Crash.vst3: scanning it crashed (signal 11)",
                                           "Zorv Hang.vst3: it did not answer within 4 seconds"));
    // skippedBundlesText puts a fixed header and a blank line before the entries, which are joined
    // by newlines with no trailing newline.
    EXPECT_EQ (PluginScanControl::skippedBundlesText (skipped),
               "These plugin files could not be scanned and were left out:\n\n"
               "Zorv Crash.vst3: scanning it crashed (signal 11)\n"
               "Zorv Hang.vst3: it did not answer within 4 seconds");
    // Dismissing the alert and briefly running the loop lets it go away before the fixture is
    // destroyed.
    alert->exitModalState (0);
    MessageLoop::runFor (30);
}
