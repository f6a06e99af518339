#include "app/ZorvConsoleApplication.h"
#include "editor/ConsoleEditor.h"
#include "console/ConsoleProcessor.h"
#include "support/AudioFileFixtures.h"
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "support/TestEnvironment.h"

/*  The application's main window with the whole console: it shows itself
    through the editor's first show, takes files on eight channels through
    their file buttons, plays them, and draws into build/gallery/ one picture with each
    side panel open and one with each kind of strip in the focus panel. */

namespace
{
    using MainWindow = ZorvConsoleApplication::MainWindow;

    /** Pixels of the area that differ from the window background. */
    int drawnPixels (const juce::Image& image, juce::Rectangle<int> area)
    {
        int count = 0;
        area = area.getIntersection (image.getBounds());

        for (int y = area.getY(); y < area.getBottom(); y += 2)
            for (int x = area.getX(); x < area.getRight(); x += 2)
                if (! GuiTest::colourNear (image.getPixelAt (x, y), ConsoleColours::panel, 6))
                    ++count;

        return count;
    }

    int changedPixels (const juce::Image& before, const juce::Image& after, juce::Rectangle<int> area)
    {
        int count = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (! GuiTest::colourNear (before.getPixelAt (x, y), after.getPixelAt (x, y), 8))
                    ++count;

        return count;
    }

    juce::Rectangle<int> boundsInEditor (juce::Component& child, juce::Component& editor)
    {
        return editor.getLocalArea (&child, child.getLocalBounds());
    }

    struct ConsoleWindowTest : public ::testing::Test
    {
        void SetUp() override
        {
            folder = TestEnvironment::freshFolder ("console-window");
            window = std::make_unique<MainWindow> ("Zorv Console");
        }

        void TearDown() override
        {
            window.reset();
            MessageLoop::runFor (20);
        }

        /** Runs blocks of the engine as the device would, the editor's
            refresh and the meters' own timers between them. */
        void play (ConsoleProcessor& engine, ConsoleEditor& editor, int blocks)
        {
            juce::AudioBuffer<float> block (2, 512);
            juce::MidiBuffer midi;

            for (int i = 0; i < blocks; ++i)
            {
                // A device's block comes after its period: the files' rings
                // have had their moment, which blocks played back to back
                // on a loaded machine would not give them.
                EngineTestHelpers::waitForRingsAhead (engine, block.getNumSamples(), std::chrono::milliseconds (500));
                block.clear();
                engine.processBlock (block, midi);

                if (i % 4 == 0)
                {
                    editor.timerCallback();
                    MessageLoop::runFor (5);
                }
            }
        }

        juce::Image shoot (ConsoleEditor& editor, const juce::String& name)
        {
            auto image = GuiTest::snapshot (editor);
            EXPECT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile (name + ".png"))) << name;
            return image;
        }

        juce::File folder;
        std::unique_ptr<MainWindow> window;
    };
}

TEST_F (ConsoleWindowTest, ShowsTheWholeConsolePlaysEightFilesAndDrawsTheGallery)
{
    auto* editor = dynamic_cast<ConsoleEditor*> (window->getContentComponent());
    ASSERT_NE (editor, nullptr);

    // Whether the window was still hidden when the editor's first show came
    // (the show runs inside the editor's call).
    bool shown = false;
    bool hiddenUntilFirstShow = false;
    editor->onFirstShow = [this, &shown, &hiddenUntilFirstShow, show = editor->onFirstShow]
    {
        hiddenUntilFirstShow = ! window->isVisible();
        show();
        shown = true;
    };

    ASSERT_TRUE (MessageLoop::runUntil ([&shown] { return shown; }, 30000));
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (window->timesShown, 1);
    // The window shows itself through the editor's first show, not the 5 s
    // fallback: it was still hidden when the first show came.
    EXPECT_TRUE (hiddenUntilFirstShow) << "the fallback showed the window first";

    EXPECT_TRUE (editor->secondStageDone);
    EXPECT_TRUE (editor->isShowing());
    EXPECT_EQ (editor->getWidth(), 1280);
    EXPECT_EQ (editor->getHeight(), 960);

    // The test runs the blocks itself: no device callback beside it.
    window->deviceManager.closeAudioDevice();
    auto& engine = *window->processor;
    engine.prepareToPlay (48000.0, 512);
    engine.getTransport().sampleRate = 48000.0;

    // The master's VU meters in view.
    editor->scrollBarMoved (&editor->masterScrollBar, 1500.0);
    ASSERT_TRUE (editor->masterViewport.getViewArea().contains (editor->masterSection.leftVu.getBounds()));

    const auto silentImage = GuiTest::snapshot (*editor);

    juce::WavAudioFormat wav;

    for (int c = 0; c < 8; ++c)
    {
        const auto frequency = 110.0 * (c + 1);
        const auto file = AudioFileFixtures::writeAudioFile (
            wav, folder.getChildFile ("Track " + juce::String (c + 1) + ".wav"), 48000.0, 1, 48000 * 12, 16,
            [frequency] (int, double frame) { return 0.5 * std::sin (juce::MathConstants<double>::twoPi * frequency * frame / 48000.0); });
        editor->fileButtons[(size_t) c].loadFile (file);
        ASSERT_TRUE (MessageLoop::runUntil ([&] { return ! engine.isChannelFileLoading (c); }, 20000));
        EXPECT_EQ (editor->fileButtons[(size_t) c].menu.getTextWhenNothingSelected(), "Track " + juce::String (c + 1) + ".wav");
    }

    EXPECT_NEAR (engine.getTransport().getSessionLength(), 12.0, 0.01);

    // The test plays the blocks itself in place of the closed device, so it
    // starts the transport itself: the console's play waits for a device.
    ASSERT_TRUE (EngineTestHelpers::waitForFilesReady (engine));
    startTransport (engine.getTransport());
    ASSERT_TRUE (engine.getTransport().isPlaying());
    play (engine, *editor, 60);
    EXPECT_GT (engine.getTransport().getTimeSeconds(), 0.5);
    EXPECT_GT ((float) engine.getMeterSnapshot().channelPeakL[0], -20.0f);
    EXPECT_GT ((float) engine.getMeterSnapshot().masterPeakL, -30.0f);

    const auto playing = shoot (*editor, "console");
    GuiTest::SnapshotOnFailure keep (playing, "console");

    // Strips and the master section are drawn, and the meters have moved.
    EXPECT_GT (drawnPixels (playing, editor->stripViewport.getBounds()), 20000);
    EXPECT_GT (drawnPixels (playing, editor->masterViewport.getBounds()), 5000);
    EXPECT_GT (drawnPixels (playing, editor->focusPanel.getBounds()), 5000);

    for (int c : { 0, 6 })
    {
        const auto meter = boundsInEditor (editor->channelStrips[(size_t) c].trimMeter, *editor)
                               .getIntersection (editor->stripViewport.getBounds());
        EXPECT_GT (changedPixels (silentImage, playing, meter), 20) << "channel meter " << c;
    }

    const auto masterMeter = boundsInEditor (editor->masterSection.leftVu, *editor)
                                 .getIntersection (editor->masterViewport.getBounds());
    EXPECT_GT (changedPixels (silentImage, playing, masterMeter), 20) << "master meter";

    // Each side panel open, one at a time.
    const std::vector<std::tuple<const char*, bool*, juce::Component*>> panels {
        { "console-panel-bus", &editor->busPanelOpen, &editor->busSection },
        { "console-panel-aux", &editor->auxPanelOpen, &editor->auxSection },
        { "console-panel-auto", &editor->autoPanelOpen, editor->automationSection.get() },
        { "console-panel-tape", &editor->tapePanelOpen, editor->tapePanel.get() },
    };

    for (const auto& [name, flag, panel] : panels)
    {
        *flag = true;
        play (engine, *editor, 80);   // 20 ticks: every panel is fully in
        const auto image = shoot (*editor, name);
        GuiTest::SnapshotOnFailure keepPanel (image, name);
        EXPECT_TRUE (panel->isVisible()) << name;
        EXPECT_GT (panel->getWidth(), 150) << name;
        EXPECT_GT (drawnPixels (image, panel->getBounds()), 300) << name;
        *flag = false;
        play (engine, *editor, 80);
        EXPECT_FALSE (panel->isVisible()) << name;
    }

    // Each kind of strip in the focus panel.
    const std::vector<std::pair<const char*, std::function<void()>>> focuses {
        { "console-focus-channel", [&] { editor->selectChannelFocus (2); } },
        { "console-focus-bus", [&] { editor->selectBusFocus (1); } },
        { "console-focus-aux", [&] { editor->selectAuxFocus (0); } },
        { "console-focus-master", [&] { editor->selectMasterFocus(); } },
    };

    for (const auto& [name, select] : focuses)
    {
        select();
        play (engine, *editor, 12);
        const auto image = shoot (*editor, name);
        GuiTest::SnapshotOnFailure keepFocus (image, name);
        EXPECT_GT (drawnPixels (image, editor->focusPanel.getBounds()), 5000) << name;
    }

    EXPECT_EQ (editor->focusPanel.getShownKind(), FocusPanelComponent::master);
    editor->toggleTransport();
    EXPECT_FALSE (engine.getTransport().isPlaying());
}
