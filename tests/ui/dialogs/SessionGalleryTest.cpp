/*
 * Each test installs the custom look for its own scope, builds the session and render dialogs
 * against a real engine, and snapshots them into images. The engine is given a generated stereo
 * tone so that its channel 0 has a loaded file. Each dialog image is checked at one pixel against
 * the expected background colour and then written as a PNG into the gallery folder. Menus cannot
 * be snapshotted as live pop-ups, so they are painted item by item instead.
 */
#include "console/ConsoleProcessor.h"
#include "session/DeskUnits.h"
#include "support/AudioFileFixtures.h"
#include "support/GuiTestSupport.h"
#include "support/TestEnvironment.h"
#include "ui/dialogs/MissingFilesDialog.h"
#include "ui/dialogs/RenderDialogs.h"
#include "ui/dialogs/SessionControls.h"
#include "ui/controls/VintageLookAndFeel.h"

#include <cmath>

/*  Draws the session and render dialogs into build/gallery/ so that a
    person can look at them: the missing-files dialog with a located row,
    the desk menu as it opens, the render format dialog and the progress
    window of a render that is running. */

namespace
{
    // Installs its look as the default for the life of the object and resets the default to
    // nullptr on destruction, so no later test is left pointing at a destroyed look.
    struct GalleryLook
    {
        GalleryLook()  { juce::LookAndFeel::setDefaultLookAndFeel (&look); }
        ~GalleryLook() { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }
        VintageLookAndFeel look;
    };

    // Registers formats before loading so the WAV can be read, and prepares at 48 kHz with
    // 512-sample blocks. It then writes a 24-bit stereo tone of 48000 × seconds frames (60 seconds
    // gives 2,880,000 frames) at amplitude 0.25, and loads it into channel 0.
    std::unique_ptr<ConsoleProcessor> engineWithTone (int seconds)
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getAudioFileFormats().registerBasicFormats();
        engine->prepareToPlay (48000.0, 512);
        juce::WavAudioFormat wav;
        const auto file = AudioFileFixtures::writeAudioFile (wav, TestEnvironment::freshFolder ("gallery-src").getChildFile ("tone.wav"),
                                                             48000.0, 2, 48000 * seconds, 24,
                                                             [] (int, double i) { return 0.25 * std::sin (0.05 * i); });
        EXPECT_TRUE (engine->loadChannelFile (0, file.getFullPathName(), -1));
        return engine;
    }

    // Allows a difference of 6 to tolerate anti-aliasing and rounding near the sampled pixel.
    void expectBackground (const juce::Image& image, int x, int y, juce::uint32 argb)
    {
        EXPECT_TRUE (GuiTest::pixelNear (image, x, y, juce::Colour (argb), 6));
    }
}

TEST (SessionGallery, MissingFilesDialog)
{
    GalleryLook look;
    auto engine = engineWithTone (1);
    const char* names[] = { "Kick In.wav", "Snare Top.wav", "Overheads L.wav", "Bass DI.flac" };

    // Adds four missing entries whose first field steps by three (0, 3, 6, 9), so the dialog shows
    // four rows.
    for (int i = 0; i < 4; ++i)
        engine->getMissingFileEntries().push_back ({ i * 3, "/sessions/old drive/audio/" + juce::String (names[i]), names[i], -1, false, {}, nullptr });

    // The chooser callback completes at once without opening a real file chooser.
    MissingFilesDialog dialog (ConsoleSurface (*engine), [&] (const FileChooserRequest&, std::function<void (const juce::File&)> done)
    {
        done (juce::File());
    });
    // Row 1 is set to look located by hand (green text, locate disabled), so the image shows a
    // mixed state beside the still-missing rows.
    dialog.rows[1]->statusLabel.setText ("Located", juce::dontSendNotification);
    dialog.rows[1]->statusLabel.setColour (juce::Label::textColourId, juce::Colour (0xFF32CD32));
    dialog.rows[1]->locateButton.setEnabled (false);

    const auto image = GuiTest::snapshot (dialog);
    GuiTest::SnapshotOnFailure keep (image, "missing-files");
    // Samples near the top-left corner, inside the dialog's background.
    expectBackground (image, 4, 4, 0xFF2A2A2A);
    EXPECT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("missing-files-dialog.png")));
}

namespace
{
    /** A menu drawn item by item with the look's own popup-menu drawing, as
        it appears when opened (a live pop-up closes itself when the test
        process is not the foreground application). */
    juce::Image drawMenu (juce::LookAndFeel& look, const juce::PopupMenu& menu, int highlightedId)
    {
        struct Row { juce::PopupMenu::Item item; int height; };
        std::vector<Row> rows;
        // Width starts at 80 and height at 8, which is a 4-pixel margin at the top and bottom,
        // because drawing starts at y = 4. For example, three 22-pixel rows give a height of 74.
        int width = 80, height = 8;

        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            int w = 0, h = 0;
            look.getIdealPopupMenuItemSize (it.getItem().text, it.getItem().isSeparator, -1, w, h);
            rows.push_back ({ it.getItem(), h });
            // Adds 24 pixels of padding to the widest ideal item width.
            width = juce::jmax (width, w + 24);
            height += h;
        }

        juce::Image image (juce::Image::ARGB, width, height, true);
        juce::Graphics g (image);
        look.drawPopupMenuBackground (g, width, height);
        int y = 4;

        for (const auto& row : rows)
        {
            const auto& item = row.item;
            // An id of 0 never highlights, so passing 0 draws the menu with no highlight, and
            // separators are never highlighted.
            look.drawPopupMenuItem (g, { 0, y, width, row.height }, item.isSeparator, item.isEnabled,
                                    item.itemID == highlightedId && item.itemID != 0, item.isTicked, item.subMenu != nullptr,
                                    item.text, {}, nullptr, nullptr);
            y += row.height;
        }

        return image;
    }
}

TEST (SessionGallery, DeskMenu)
{
    GalleryLook look;
    // Clears saved units first so that the menu lists only the two units saved below.
    getUnitsFolder().deleteRecursively();
    auto engine = engineWithTone (1);
    engine->saveUnitFile (getUnitsFolder().getChildFile ("Warm Desk.json"), "Warm Desk");
    engine->saveUnitFile (getUnitsFolder().getChildFile ("Bright Desk.json"), "Bright Desk");
    engine->pinCurrentUnit();

    SessionControls controls;
    controls.processor = engine.get();
    const auto menu = controls.buildDeskMenu();
    const juce::PopupMenu* saved = nullptr;

    // If the menu has several submenus, the last one found is kept.
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        if (it.getItem().subMenu != nullptr)
            saved = it.getItem().subMenu.get();

    ASSERT_NE (saved, nullptr);
    const auto main = drawMenu (look.look, menu, 0);
    const auto sub = drawMenu (look.look, *saved, 1000);

    // Adds 24 to the width for an 8-pixel left margin, an 8-pixel gap and an 8-pixel right margin,
    // and adds 16 to the height for margins above and below. The submenu is dropped by a third of
    // the main menu's height.
    juce::Image image (juce::Image::ARGB, main.getWidth() + sub.getWidth() + 24, juce::jmax (main.getHeight(), sub.getHeight()) + 16, true);
    {
        juce::Graphics g (image);
        g.fillAll (juce::Colour (0xFF1E1E1E));
        g.drawImageAt (main, 8, 8);
        g.drawImageAt (sub, main.getWidth() + 16, 8 + main.getHeight() / 3);
    }

    // Guards against an empty or nearly empty desk menu.
    EXPECT_GT (main.getHeight(), 100);
    EXPECT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("desk-menu.png")));
}

TEST (SessionGallery, RenderFormatDialogAndProgressWindow)
{
    GalleryLook look;
    RenderFormatChooser chooser;
    chooser.rateBox.setSelectedId (3, juce::dontSendNotification);
    const auto formatImage = GuiTest::snapshot (chooser);
    GuiTest::SnapshotOnFailure keepFormat (formatImage, "render-format");
    expectBackground (formatImage, 6, 150, 0xFF2A2A2A);
    EXPECT_TRUE (GuiTest::writePng (formatImage, GuiTest::galleryFolder().getChildFile ("render-format-dialog.png")));

    // A render of a long session, caught while it runs.
    auto engine = engineWithTone (60);
    const auto output = TestEnvironment::freshFolder ("gallery-render").getChildFile ("mix.wav");
    RenderProgressDialog dialog (engine.get(), RenderTarget::MasterOut, 0, { 1, 0.0 }, output, 48000.0);
    bool finished = false;
    dialog.onFinished = [&] (bool) { finished = true; };
    dialog.startRender();
    // Waits until more than 5% is done or the render ends, then runs the loop a little longer
    // before taking the snapshot.
    MessageLoop::runUntil ([&] { return dialog.getProgress() > 0.05f || finished; }, 10000);
    MessageLoop::runFor (30);

    const auto progressImage = GuiTest::snapshot (dialog);
    // Cancels only after the snapshot, waits for the finished callback, and then checks that the
    // status text still has the running form.
    dialog.cancelRender();
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return finished; }, 10000));
    EXPECT_TRUE (dialog.statusLabel.getText().startsWith ("Rendering... 00:"));
    EXPECT_TRUE (GuiTest::writePng (progressImage, GuiTest::galleryFolder().getChildFile ("render-progress-window.png")));
}
