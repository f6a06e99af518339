#include "app/ZorvConsoleApplication.h"
#include "editor/ConsoleEditor.h"
#include "console/ConsoleProcessor.h"
#include "ui/controls/AudioSettingsButton.h"
#include "ui/controls/ConsoleDialogWindow.h"
#include "ui/dialogs/RenderDialogs.h"
#include "support/AudioFileFixtures.h"
#include "support/FileCallRecorder.h"
#include "support/CatchingUpDevice.h"
#include "support/GuiTestSupport.h"
#include "support/HeldFileWrites.h"
#include "support/JackDummyServer.h"
#include "support/MemoryGrowthLimit.h"
#include "support/MessageLoop.h"
#include "support/Polling.h"
#include "support/TestEnvironment.h"
#include "support/TestPlugins.h"
#include "support/Watchdog.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    using MainWindow = ZorvConsoleApplication::MainWindow;

    bool hasEvent (const ConsoleProcessor& engine, uint16_t code)
    {
        const auto total = engine.getDiagnosticsEvents().totalCount.load();

        for (uint32_t i = 0; i < total && i < DiagnosticsEventRing::capacity; ++i)
            if (engine.getDiagnosticsEvents().events[i].code == code)
                return true;

        return false;
    }

    juce::AlertWindow* findAlert (const juce::String& title)
    {
        for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
                if (alert->getName() == title && alert->isCurrentlyModal())
                    return alert;

        return nullptr;
    }

    juce::StringArray buttonTexts (juce::AlertWindow& alert)
    {
        juce::StringArray texts;

        for (auto* child : alert.getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                texts.add (button->getButtonText());

        return texts;
    }

    /** Waits for the alert, clicks one of its buttons and lets the answer arrive. */
    bool answerAlert (const juce::String& title, const juce::String& buttonText)
    {
        juce::AlertWindow* alert = nullptr;
        MessageLoop::runUntil ([&] { return (alert = findAlert (title)) != nullptr; });

        if (alert == nullptr)
            return false;

        for (auto* child : alert->getChildren())
        {
            if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr
                && button->getButtonText() == buttonText)
            {
                button->triggerClick();
                MessageLoop::runUntil ([&] { return findAlert (title) == nullptr; });
                MessageLoop::runFor (20);
                return true;
            }
        }

        return false;
    }

    /** The "Audio Settings" dialog, once it shows; null when it does not. */
    juce::DialogWindow* shownAudioSettings()
    {
        juce::DialogWindow* dialog = nullptr;

        MessageLoop::runUntil ([&]
        {
            for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
                if (auto* shown = dynamic_cast<juce::DialogWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
                    if (shown->getName() == "Audio Settings")
                        dialog = shown;

            return dialog != nullptr;
        });

        return dialog;
    }

    struct MainWindowTest : public ::testing::Test
    {
        void SetUp() override
        {
            folder = TestEnvironment::freshFolder ("window");
            window = std::make_unique<MainWindow> ("Zorv Console");
            constructedMs = juce::Time::getMillisecondCounterHiRes();
            window->quitApplication = [this] { ++quitRequests; };
            window->launchSaveChooser = [this] (std::function<void (const juce::File&)> done)
            {
                ++chooserLaunches;
                done (chooserAnswer);
            };
        }

        void TearDown() override
        {
            window.reset();
            MessageLoop::runFor (20);
        }

        /** The console's editor once the window has shown it and built it
            whole; null when that did not happen. */
        ConsoleEditor* shownEditor()
        {
            if (! MessageLoop::runUntil ([this] { return window->shownOnce; }))
                return nullptr;

            auto* editor = dynamic_cast<ConsoleEditor*> (window->getContentComponent());
            return editor != nullptr && MessageLoop::runUntil ([&] { return editor->secondStageDone; }) ? editor : nullptr;
        }

        /** The shown console with its session saved to "Current.zorv" and
            then channel 1 renamed: something to save. Null when that failed. */
        ConsoleEditor* editorWithAnEditedSession (const juce::String& channelName)
        {
            auto* editor = shownEditor();

            if (editor == nullptr || ! window->processor->saveSession (currentSession()))
                return nullptr;

            window->processor->getConsoleModel().channels[0].name = channelName;
            return editor;
        }

        juce::File currentSession() const { return folder.getChildFile ("Current.zorv"); }

        juce::File folder;
        std::unique_ptr<MainWindow> window;
        double constructedMs = 0.0;   // when the window's constructor returned
        int quitRequests = 0;
        int chooserLaunches = 0;
        juce::File chooserAnswer;
    };

    bool isSessionFile (const juce::File& file)
    {
        auto xml = juce::XmlDocument::parse (file);
        return xml != nullptr && xml->hasTagName ("ZorvSession") && xml->getChildByName ("ConsoleState") != nullptr;
    }
}

//==============================================================================
TEST_F (MainWindowTest, BuildsTheEngineAndItsEditorWithoutShowingTheWindow)
{
    ASSERT_NE (window->processor, nullptr);
    EXPECT_TRUE (window->processor->isStandaloneHost());
    EXPECT_EQ (window->processor->getPlayHead(), &window->processor->getTransport());
    EXPECT_EQ (window->processor->getDeviceManager(), &window->deviceManager);
    EXPECT_NE (dynamic_cast<ConsoleEditor*> (window->getContentComponent()), nullptr);
    EXPECT_FALSE (window->isVisible());
    EXPECT_FALSE (window->isUsingNativeTitleBar());
    EXPECT_TRUE (window->isResizable());

    for (auto format : { ".wav", ".aiff", ".flac", ".ogg" })
        EXPECT_NE (window->processor->getAudioFileFormats().findFormatForFileExtension (format), nullptr) << format;

    auto* constrainer = window->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 800);
    EXPECT_EQ (constrainer->getMinimumHeight(), 600);
    EXPECT_EQ (constrainer->getMaximumWidth(), 4000);
    EXPECT_EQ (constrainer->getMaximumHeight(), 2000);

    // Either a device opened, or the failure was logged: never silence about it.
    const bool opened = window->deviceManager.getCurrentAudioDevice() != nullptr;
    EXPECT_EQ (hasEvent (*window->processor, AUDIO_DEVICE_OPENED), opened);
    EXPECT_EQ (hasEvent (*window->processor, AUDIO_DEVICE_FAILED), ! opened);
}

TEST_F (MainWindowTest, WithoutAnAudioDeviceTheWindowSaysWhatIsMissingAndHowToGetIt)
{
    if (window->deviceManager.getCurrentAudioDevice() != nullptr)
        GTEST_SKIP() << "a device opened on this machine";

    // The console is whole all the same: prepared, its tape machine numbered.
    auto& engine = *window->processor;
    EXPECT_DOUBLE_EQ (ConsoleProbe::sampleRate (engine), MainWindow::fallbackSampleRate);
    EXPECT_NE (engine.getTapeDeck().unit.serial, 0u);

    // And told what it is prepared for, as a device's host tells it: what
    // plays its blocks without a device reads them from it.
    EXPECT_DOUBLE_EQ (engine.getSampleRate(), MainWindow::fallbackSampleRate);
    EXPECT_EQ (engine.getBlockSize(), MainWindow::fallbackBlockSize);

    auto* editor = dynamic_cast<ConsoleEditor*> (window->getContentComponent());
    ASSERT_NE (editor, nullptr);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return editor->secondStageDone; }));

    for (int tick = 0; tick < 3; ++tick)
        editor->timerCallback();

    // The header's button and the footer say it.
    EXPECT_EQ (editor->audioSettingsButton.button.getButtonText(), "No Audio");
    EXPECT_EQ (editor->watermarkLabel.getText(), AudioSettingsButton::noDeviceNotice());
    EXPECT_TRUE (editor->watermarkLabel.getText().contains ("jackd"));
    EXPECT_FALSE (editor->watermarkLabel.getText().contains ("0000000000000000"));
}

TEST_F (MainWindowTest, EditorReportsItsFirstShowAndTheWindowShowsOnce)
{
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return window->shownOnce; }));
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (window->timesShown, 1);
    EXPECT_FALSE (window->cloakRequested);

    window->showForFirstTime();   // the 5000 ms fallback arriving late
    EXPECT_EQ (window->timesShown, 1);
}

TEST_F (MainWindowTest, FallbackShowsTheWindowWhenTheEditorNeverReports)
{
    auto* editor = dynamic_cast<ConsoleEditor*> (window->getContentComponent());
    ASSERT_NE (editor, nullptr);
    editor->onFirstShow = nullptr;

    // A second window deleted at once: its delayed calls must do nothing.
    auto shortLived = std::make_unique<MainWindow> ("Zorv Console");
    shortLived.reset();

    // Not shown before its time. Only what is seen within the time counts: on
    // a busy machine the loop may not run again until the time has passed.
    while (juce::Time::getMillisecondCounterHiRes() - constructedMs < 4500.0)
    {
        MessageLoop::runFor (20);
        const bool early = juce::Time::getMillisecondCounterHiRes() - constructedMs < 4900.0;
        ASSERT_FALSE (window->shownOnce && early);
    }

    // The fallback is a timer on the message loop: on a loaded machine (the
    // sanitizer builds, window tests side by side) its call can come seconds
    // late, so the wait for it is generous; only an early show is a fault.
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return window->shownOnce; }, 30000));
    EXPECT_EQ (window->timesShown, 1);
    EXPECT_TRUE (window->isVisible());
}

//==============================================================================
TEST_F (MainWindowTest, QuitAsksOnlyWhenSomethingWouldBeLost)
{
    // The new desk, as the window set it up and its editor's timer keeps
    // it: nothing to ask about.
    MessageLoop::runFor (300);
    window->closeButtonPressed();
    EXPECT_EQ (quitRequests, 1);
    EXPECT_EQ (findAlert ("Quit Zorv Console"), nullptr);

    // An edit asks; after a save nothing is left to ask about.
    window->processor->getConsoleModel().channels[2].name = "Bass";
    window->closeButtonPressed();
    ASSERT_TRUE (answerAlert ("Quit Zorv Console", "Cancel"));
    EXPECT_EQ (quitRequests, 1);

    ASSERT_TRUE (window->processor->saveSession (folder.getChildFile ("Saved.zorv")));
    window->closeButtonPressed();
    EXPECT_EQ (quitRequests, 2);
    EXPECT_EQ (findAlert ("Quit Zorv Console"), nullptr);
}

TEST_F (MainWindowTest, TheCloseButtonWorksWhileTheAudioSettingsAreOpenAndClosesThemFirst)
{
    auto* editor = shownEditor();
    ASSERT_NE (editor, nullptr);
    auto* closeButton = window->getCloseButton();
    ASSERT_NE (closeButton, nullptr);

    const auto openSettings = [&]
    {
        editor->audioSettingsButton.button.triggerClick();
        juce::DialogWindow* settings = nullptr;
        MessageLoop::runUntil ([&] {
            settings = dynamic_cast<juce::DialogWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));
            return settings != nullptr && settings->isShowing() && settings->getName() == "Audio Settings";
        });
        return juce::Component::SafePointer<juce::DialogWindow> (settings);
    };

    // Nothing to save: the click on the window's own close button closes the
    // settings and quits.
    MessageLoop::runFor (300);
    auto settings = openSettings();
    ASSERT_NE (settings, nullptr);
    ASSERT_TRUE (GuiTest::clickThroughWindow (*window, *closeButton));
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return quitRequests == 1; }));
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return settings == nullptr || ! settings->isShowing(); }));

    // Something to save: the settings close, then the question comes; its
    // answer acts as it does without the settings.
    window->processor->getConsoleModel().channels[2].name = "Bass";
    settings = openSettings();
    ASSERT_NE (settings, nullptr);
    ASSERT_TRUE (GuiTest::clickThroughWindow (*window, *closeButton));
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return settings == nullptr || ! settings->isShowing(); }));
    ASSERT_TRUE (answerAlert ("Quit Zorv Console", "Cancel"));
    EXPECT_EQ (quitRequests, 1);

    settings = openSettings();
    ASSERT_NE (settings, nullptr);
    window->closeButtonPressed();   // the window manager's close, as Alt+F4 gives it
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return settings == nullptr || ! settings->isShowing(); }));
    ASSERT_TRUE (answerAlert ("Quit Zorv Console", "Don't Save"));
    EXPECT_EQ (quitRequests, 2);
}

TEST_F (MainWindowTest, TheCloseButtonWorksWhileARenderDialogIsOpenAndEndsARunningRenderFirst)
{
    auto* editor = shownEditor();
    ASSERT_NE (editor, nullptr);
    auto* closeButton = window->getCloseButton();
    ASSERT_NE (closeButton, nullptr);

    // A session with a length on a prepared engine, saved as it stands.
    auto& engine = *window->processor;
    engine.prepareToPlay (48000.0, 512);
    juce::WavAudioFormat wav;
    const auto tone = AudioFileFixtures::writeAudioFile (wav, folder.getChildFile ("tone.wav"), 48000.0, 1, 48000, 16,
                                                         [] (int, double i) { return 0.25 * std::sin (0.05 * i); });
    ASSERT_TRUE (engine.loadChannelFile (0, tone.getFullPathName(), -1));
    engine.markSessionUnchanged();

    auto& flows = editor->renderButton.flows;
    const auto output = folder.getChildFile ("Renders").getChildFile ("mix.wav");
    output.getParentDirectory().createDirectory();
    flows.chooseFile = [output] (const FileChooserRequest&, std::function<void (const juce::File&)> done) { done (output); };

    const auto openFormatWindow = [&]
    {
        flows.requestMasterOutRender();
        MessageLoop::runUntil ([&] { return flows.getFormatWindow() != nullptr && flows.getFormatWindow()->isShowing(); });
        return juce::Component::SafePointer<juce::DialogWindow> (flows.getFormatWindow());
    };

    // The format dialog goes with the console.
    auto format = openFormatWindow();
    ASSERT_NE (format, nullptr);
    ASSERT_TRUE (GuiTest::clickThroughWindow (*window, *closeButton));
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return quitRequests == 1; }));
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return format == nullptr || ! format->isShowing(); }));

    // A render under way: its first block waits until the render is asked
    // to end, so the click surely comes while it runs.
    engine.onRenderBlock = [] (double)
    {
        while (! juce::Thread::currentThreadShouldExit())
            juce::Thread::sleep (1);
    };

    format = openFormatWindow();
    ASSERT_NE (format, nullptr);
    auto* chooser = dynamic_cast<RenderFormatChooser*> (format->getContentComponent());
    ASSERT_NE (chooser, nullptr);
    chooser->formatButtons[1].onClick();
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return flows.getProgressDialog() != nullptr
                                                     && flows.getProgressDialog()->isRenderRunning()
                                                     && engine.isRendering(); }));
    juce::Component::SafePointer<juce::DialogWindow> progress (flows.getProgressWindow());

    // The click ends the render, closes its window and quits: no file, no
    // half-written one beside it, no result box, no question.
    ASSERT_TRUE (GuiTest::clickThroughWindow (*window, *closeButton));
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return quitRequests == 2; }));
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return progress == nullptr || ! progress->isShowing(); }));
    // The render's thread lets go of the engine once its block returns.
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return ! engine.isRendering(); }));
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return output.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles) == 0; }));
    MessageLoop::runFor (50);
    EXPECT_EQ (findAlert ("Render Failed"), nullptr);
    EXPECT_EQ (findAlert ("Quit Zorv Console"), nullptr);
    engine.onRenderBlock = nullptr;
}

TEST_F (MainWindowTest, AClosePressedWhileTheStartUpSessionLoadsReachesTheWindow)
{
    // The window system delivers a close (or a click on the close button) to
    // the native window the user saw. Every step of the start-up runs
    // between the user's close and its arrival here when the machine is
    // busy: the first show, the session's load behind its overlay and the
    // window brought to the front (once at once, once 600 ms later). The
    // native window made by the constructor must be the one that receives it.
    const auto session = folder.getChildFile ("Start.zorv");
    {
        ConsoleProcessor writer;
        writer.getConsoleModel().channels[0].name = "Lead";
        ASSERT_TRUE (writer.saveSession (session));
    }

    auto* nativeWindow = window->getPeer();
    ASSERT_NE (nativeWindow, nullptr);

    auto* editor = dynamic_cast<ConsoleEditor*> (window->getContentComponent());
    ASSERT_NE (editor, nullptr);
    editor->sessionControls.rebuildDelayMs = 400;

    // The first show comes when the editor is ready, later on a busy
    // machine than the short load below takes: the load starts once the
    // window has shown, so that the close below arrives while it runs.
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return window->shownOnce; }, 30000));

    // As the application opens a session named on its command line; the
    // close arrives while the load runs behind its overlay, after the window
    // was brought to the front. All of it in one turn of the message loop,
    // so that the load cannot end before the close, however busy the machine.
    bool closed = false, overlayAtTheClose = false, peerValid = false, samePeer = false;
    juce::MessageManager::callAsync ([&, safe = juce::Component::SafePointer<SessionControls> (&editor->sessionControls)]
    {
        if (safe == nullptr)
            return;

        safe->openSession (session);
        window->bringWindowToFront();
        window->bringWindowToFront();
        overlayAtTheClose = editor->scanControl.getOverlay() != nullptr;
        peerValid = juce::ComponentPeer::isValidPeer (nativeWindow);
        samePeer = window->getPeer() == nativeWindow;

        if (peerValid)
            nativeWindow->handleUserClosingWindow();

        closed = true;
    });

    ASSERT_TRUE (MessageLoop::runUntil ([&] { return closed; }));
    ASSERT_TRUE (peerValid) << "the native window the close went to is gone";
    EXPECT_TRUE (samePeer);
    EXPECT_TRUE (overlayAtTheClose) << "still loading";

    // Quit at once, or asked about the desk of the moment.
    if (quitRequests == 0)
    {
        ASSERT_TRUE (answerAlert ("Quit Zorv Console", "Don't Save")) << "the close was lost";
    }

    EXPECT_EQ (quitRequests, 1);

    // Once the session is on the desk, a close through the same native
    // window asks about it.
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return window->processor->getCurrentSessionFile() == session
                                                     && editor->scanControl.getOverlay() == nullptr; }));
    window->bringWindowToFront();
    window->processor->getConsoleModel().channels[0].name = "Edited";
    ASSERT_TRUE (juce::ComponentPeer::isValidPeer (nativeWindow));
    nativeWindow->handleUserClosingWindow();
    ASSERT_TRUE (answerAlert ("Quit Zorv Console", "Cancel"));
    EXPECT_EQ (quitRequests, 1);
}

TEST_F (MainWindowTest, AClickOnTheCloseButtonOfAnInactiveWindowIsTaken)
{
    // Another window is active. A click on the console's close button
    // activates the console too, but where the window manager hands the
    // focus over later (a desktop's), the framework learns of that only on
    // a timer; when the message thread was busy, the click's press and
    // release are handled together, before that timer has run. So the
    // title bar's buttons take clicks while the window is inactive.
    ASSERT_NE (shownEditor(), nullptr);
    juce::DocumentWindow other ("Other", juce::Colours::grey, juce::DocumentWindow::allButtons, true);
    other.setBounds (20, 20, 300, 200);
    other.setVisible (true);
    other.toFront (true);

    if (! MessageLoop::runUntil ([&] { return other.isActiveWindow() && ! window->isActiveWindow(); }, 5000))
        GTEST_SKIP() << "the display gives the other window no focus";

    for (auto* button : { window->getCloseButton(), window->getMinimiseButton(), window->getMaximiseButton() })
    {
        ASSERT_NE (button, nullptr);
        EXPECT_TRUE (button->isEnabled()) << button->getName();
    }

    auto* close = window->getCloseButton();
    auto* peer = window->getPeer();
    ASSERT_NE (peer, nullptr);

    const auto at = peer->globalToLocal (close->getScreenBounds().getCentre().toFloat());
    const auto time = juce::Time::currentTimeMillis();
    const auto send = [&] (juce::ModifierKeys mods, juce::int64 when)
    {
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, mods, juce::MouseInputSource::defaultPressure,
                                juce::MouseInputSource::defaultOrientation, when);
    };

    send ({}, time);
    send (juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), time + 1);
    send ({}, time + 2);

    const bool taken = quitRequests == 1 || MessageLoop::runUntil ([] { return findAlert ("Quit Zorv Console") != nullptr; }, 30000);
    EXPECT_TRUE (taken) << "the click was lost";

    if (findAlert ("Quit Zorv Console") != nullptr)
        answerAlert ("Quit Zorv Console", "Cancel");
}

TEST_F (MainWindowTest, QuitPromptOffersSaveDontSaveAndCancel)
{
    window->processor->getConsoleModel().channels[0].name = "Edited";
    window->closeButtonPressed();

    juce::AlertWindow* alert = nullptr;
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return (alert = findAlert ("Quit Zorv Console")) != nullptr; }));
    EXPECT_EQ (buttonTexts (*alert), juce::StringArray ({ "Save", "Don't Save", "Cancel" }));

    ASSERT_TRUE (answerAlert ("Quit Zorv Console", "Cancel"));
    EXPECT_EQ (quitRequests, 0);
    EXPECT_EQ (chooserLaunches, 0);

    window->closeButtonPressed();
    ASSERT_TRUE (answerAlert ("Quit Zorv Console", "Don't Save"));
    EXPECT_EQ (quitRequests, 1);
    EXPECT_EQ (chooserLaunches, 0);
}

TEST_F (MainWindowTest, SaveAnswerSavesToTheCurrentSessionWithoutAskingAndQuits)
{
    const auto session = folder.getChildFile ("Current.zorv");
    window->processor->setCurrentSessionFile (session);
    window->processor->getConsoleModel().channels[0].name = "Edited";

    window->closeButtonPressed();
    ASSERT_TRUE (answerAlert ("Quit Zorv Console", "Save"));

    // The quit waits for the file.
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return quitRequests > 0; }, 60000));
    EXPECT_EQ (chooserLaunches, 0);
    EXPECT_TRUE (isSessionFile (session));
    EXPECT_EQ (quitRequests, 1);
}

TEST_F (MainWindowTest, TheQuitsSaveIsWrittenBehindTheOverlayAndTheQuitWaitsForIt)
{
    // Each write is held before it replaces its file: the window is seen
    // while the quit's save is under way.
    auto* editor = editorWithAnEditedSession ("Saved on the way out");
    ASSERT_NE (editor, nullptr);

    HeldFileWrites held;
    window->closeButtonPressed();
    ASSERT_TRUE (answerAlert ("Quit Zorv Console", "Save"));
    ASSERT_TRUE (MessageLoop::runUntil ([&held] { return held.isHolding(); }, 10000));

    // The window answers behind its overlay and does not quit yet; a second
    // close meanwhile neither asks again nor quits before the file is there.
    EXPECT_NE (editor->scanControl.getOverlay(), nullptr);
    window->closeButtonPressed();
    MessageLoop::runFor (400);
    EXPECT_EQ (findAlert ("Quit Zorv Console"), nullptr);
    EXPECT_EQ (quitRequests, 0);

    held.release();
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return quitRequests > 0; }, 60000));
    MessageLoop::runFor (400);
    EXPECT_EQ (quitRequests, 1) << "one quit for the two closes";
    EXPECT_EQ (findAlert ("Quit Zorv Console"), nullptr);

    ConsoleProcessor reader;
    ASSERT_TRUE (reader.loadSession (currentSession()));
    EXPECT_EQ (reader.getConsoleModel().channels[0].name, "Saved on the way out");
}

TEST_F (MainWindowTest, ACloseWhileTheHeaderSaveIsWrittenIsTakenOnceItLands)
{
    auto* editor = editorWithAnEditedSession ("Edited");
    ASSERT_NE (editor, nullptr);

    HeldFileWrites held;
    editor->sessionControls.saveButton.triggerClick();
    ASSERT_TRUE (MessageLoop::runUntil ([&held] { return held.isHolding(); }, 10000));

    window->closeButtonPressed();
    MessageLoop::runFor (400);
    EXPECT_EQ (quitRequests, 0) << "not before the file is written";
    EXPECT_EQ (findAlert ("Quit Zorv Console"), nullptr);

    // Saved, the session holds nothing to ask about: the close quits.
    held.release();
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return quitRequests > 0; }, 60000)) << "the close was lost";
    EXPECT_EQ (quitRequests, 1);

    // An edit made while the save was written is asked about instead.
    window->processor->getConsoleModel().channels[0].name = "Edited again";
    HeldFileWrites heldAgain;
    editor->sessionControls.saveButton.triggerClick();
    ASSERT_TRUE (MessageLoop::runUntil ([&heldAgain] { return heldAgain.isHolding(); }, 10000));
    window->closeButtonPressed();
    window->processor->getConsoleModel().channels[0].name = "Edited while it was written";
    heldAgain.release();
    ASSERT_TRUE (answerAlert ("Quit Zorv Console", "Cancel")) << "the close was lost";
    EXPECT_EQ (quitRequests, 1);
}

TEST_F (MainWindowTest, FailedSaveShowsTheReasonAndKeepsTheConsoleRunning)
{
    const auto unreachable = folder.getChildFile ("no such folder").getChildFile ("Mix.zorv");
    window->processor->setCurrentSessionFile (unreachable);

    window->handleQuitPromptResult (1, window->processor->getSessionGeneration());

    juce::AlertWindow* alert = nullptr;
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return (alert = findAlert ("Save Failed")) != nullptr; }, 60000));
    EXPECT_TRUE (window->processor->getSessionErrorText().contains ("no such folder"));
    EXPECT_EQ (quitRequests, 0);
    EXPECT_FALSE (unreachable.exists());

    ASSERT_TRUE (answerAlert ("Save Failed", "OK"));
    EXPECT_EQ (quitRequests, 0);
    EXPECT_NE (window->processor, nullptr);
}

TEST_F (MainWindowTest, CancelledSaveChooserReturnsToTheConsole)
{
    chooserAnswer = juce::File();
    window->handleQuitPromptResult (1, window->processor->getSessionGeneration());

    EXPECT_EQ (chooserLaunches, 1);
    MessageLoop::runFor (50);
    EXPECT_EQ (quitRequests, 0);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 0);
}

TEST_F (MainWindowTest, ChosenFileGetsTheSessionExtensionThenSavesAndQuits)
{
    // The name keeps its own dots: ".zorv" is added, nothing is replaced,
    // and the earlier mix beside it stays as it was.
    const auto earlier = folder.getChildFile ("Evening Mix v1.zorv");
    ASSERT_TRUE (earlier.replaceWithText ("the earlier mix"));
    chooserAnswer = folder.getChildFile ("Evening Mix v1.2");
    window->handleQuitPromptResult (1, window->processor->getSessionGeneration());

    ASSERT_TRUE (MessageLoop::runUntil ([this] { return quitRequests > 0; }, 60000));
    EXPECT_TRUE (isSessionFile (folder.getChildFile ("Evening Mix v1.2.zorv")));
    EXPECT_EQ (earlier.loadFileAsString(), "the earlier mix");
    EXPECT_FALSE (folder.getChildFile ("Evening Mix v1.2").exists());
    EXPECT_EQ (quitRequests, 1);
}

TEST_F (MainWindowTest, ReplacingAnExistingSessionAsksFirst)
{
    // The chooser's name only becomes an existing file once ".zorv" is added.
    const auto existing = folder.getChildFile ("Song.zorv");
    ASSERT_TRUE (existing.replaceWithText ("keep me"));
    chooserAnswer = folder.getChildFile ("Song");

    window->handleQuitPromptResult (1, window->processor->getSessionGeneration());
    ASSERT_TRUE (answerAlert ("Replace Existing File?", "Cancel"));
    EXPECT_EQ (existing.loadFileAsString(), "keep me");
    EXPECT_EQ (quitRequests, 0);

    chooserAnswer = existing;
    window->handleQuitPromptResult (1, window->processor->getSessionGeneration());
    ASSERT_TRUE (answerAlert ("Replace Existing File?", "Replace"));
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return quitRequests > 0; }, 60000));
    EXPECT_TRUE (isSessionFile (existing));
    EXPECT_EQ (quitRequests, 1);
}

//==============================================================================
TEST_F (MainWindowTest, OwnMaximiseFillsTheDisplayAndRestoresThePreviousBounds)
{
    window->setBounds (100, 120, 1000, 700);
    const auto before = window->getBounds();
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE (display, nullptr);

    window->maximiseButtonPressed();
    EXPECT_TRUE (window->maximisedByButton);
    EXPECT_TRUE ((bool) window->getProperties()["zorvMaximised"]);
    EXPECT_EQ (window->getBounds(), display->userArea);

    window->maximiseButtonPressed();
    EXPECT_FALSE (window->maximisedByButton);
    EXPECT_FALSE ((bool) window->getProperties()["zorvMaximised"]);
    EXPECT_EQ (window->getBounds(), before);

    // With nothing saved the second press only clears the flag.
    window->maximiseButtonPressed();
    window->savedBounds = {};
    const auto maximised = window->getBounds();
    window->maximiseButtonPressed();
    EXPECT_FALSE (window->maximisedByButton);
    EXPECT_EQ (window->getBounds(), maximised);
}

TEST_F (MainWindowTest, OnlyResizesOfMoreThan64PixelsForceARepaint)
{
    window->setSize (1200, 800);
    const auto base = window->forcedRepaints;

    window->setSize (1264, 800);
    EXPECT_EQ (window->forcedRepaints, base);

    window->setSize (1264, 865);
    EXPECT_EQ (window->forcedRepaints, base + 1);

    window->setSize (1199, 865);
    EXPECT_EQ (window->forcedRepaints, base + 2);
}

TEST_F (MainWindowTest, MinimisingCloaksAndRestoringUncloaksShortlyAfter)
{
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return window->shownOnce; }));
    MessageLoop::runFor (700);  // the first show's late uncloak

    bool minimised = false;
    int questions = 0;
    window->isNativeWindowMinimised = [&] { ++questions; return minimised; };

    // Shown, the window asks the display server now and then, not on every
    // tick: a minimised window is cloaked within that many ticks.
    for (int tick = 0; tick < 3 * MainWindow::minimisedQuestionTicks; ++tick)
        window->timerCallback();

    EXPECT_EQ (questions, 3);

    minimised = true;
    questions = 0;
    int ticks = 0;

    while (! window->cloakedWhileMinimised && ticks < MainWindow::minimisedQuestionTicks)
    {
        window->timerCallback();
        ++ticks;
    }

    EXPECT_EQ (questions, 1) << "over " << ticks << " ticks";
    EXPECT_TRUE (window->cloakedWhileMinimised);
    EXPECT_TRUE (window->cloakRequested);

    // Cloaked, it asks on every tick: the first after the restore uncloaks.
    minimised = false;
    window->timerCallback();
    EXPECT_FALSE (window->cloakedWhileMinimised);
    EXPECT_TRUE (window->cloakRequested) << "uncloaks only 60 ms after the restore is noticed";

    // A timer's call on the message loop can come seconds late on a loaded
    // machine: the waits below allow for that, staying far short of never.
    EXPECT_TRUE (MessageLoop::runUntil ([this] { return ! window->cloakRequested; }, 30000));

    // Brought to front while cloaked: the same uncloak.
    minimised = true;

    for (int tick = 0; tick < MainWindow::minimisedQuestionTicks; ++tick)
        window->timerCallback();

    ASSERT_TRUE (window->cloakedWhileMinimised);
    minimised = false;
    window->broughtToFront();
    EXPECT_FALSE (window->cloakedWhileMinimised);
    EXPECT_TRUE (MessageLoop::runUntil ([this] { return ! window->cloakRequested; }, 30000));
}

//==============================================================================
TEST (SettingsFile, LivesInTheZorvFolderOfTheApplicationData)
{
    const auto expected = TestEnvironment::root().getChildFile ("AppData").getChildFile ("Zorv")
                              .getChildFile ("ZorvConsole_Standalone.settings");
    EXPECT_EQ (MainWindow::getSettingsFile(), expected);

    const auto options = MainWindow::makeSettingsOptions();
    EXPECT_EQ (options.millisecondsBeforeSaving, 3000);
    EXPECT_EQ (options.storageFormat, juce::PropertiesFile::storeAsXML);
    EXPECT_FALSE (options.ignoreCaseOfKeyNames);
}

TEST (SettingsFile, TheChosenPluginFolderBringsASessionsInsertsBackOnTheNextStart)
{
    if (! TestPlugins::available())
        GTEST_SKIP() << "no test plug-ins built";

    MainWindow::getSettingsFile().deleteFile();
    const auto folder = TestEnvironment::freshFolder ("remembered-plugin-folder");
    const auto noPlugins = TestEnvironment::freshFolder ("remembered-no-plugins");
    const auto session = folder.getChildFile ("Mix.zorv");

    // The user chooses the fixtures' folder to scan (as the scan control
    // does), hosts a plug-in from it and saves.
    {
        MainWindow window ("Zorv Console");
        window.quitApplication = [] {};
        const auto gain = TestPlugins::scanForGain (*window.processor);
        window.processor->setDefaultPluginFolder (noPlugins);
        window.timerCallback();

        ASSERT_TRUE (window.processor->loadChannelInsert (0, 0, gain));
        ASSERT_TRUE (window.processor->saveSession (session)) << window.processor->getSessionErrorText();
    }

    juce::PropertiesFile saved (MainWindow::getSettingsFile(), MainWindow::makeSettingsOptions());
    EXPECT_EQ (saved.getValue ("pluginFolder"), TestPlugins::scanFolder().getFullPathName());

    // The next start has scanned nothing, yet the session's insert plays.
    {
        MainWindow window ("Zorv Console");
        window.quitApplication = [] {};
        window.processor->setDefaultPluginFolder (noPlugins);

        EXPECT_EQ (window.processor->getPluginFolder(), TestPlugins::scanFolder().getFullPathName());
        ASSERT_TRUE (window.processor->copyKnownPlugins().isEmpty());
        ASSERT_TRUE (window.processor->loadSession (session)) << window.processor->getSessionErrorText();
        EXPECT_NE (window.processor->channelInsertSlots()[0][0].instance, nullptr);
    }

    // A folder named only by the session is never trusted.
    MainWindow::getSettingsFile().deleteFile();
    {
        MainWindow window ("Zorv Console");
        window.quitApplication = [] {};
        window.processor->setDefaultPluginFolder (noPlugins);

        EXPECT_TRUE (window.processor->getPluginFolder().isEmpty());
        ASSERT_TRUE (window.processor->loadSession (session)) << window.processor->getSessionErrorText();
        EXPECT_EQ (window.processor->channelInsertSlots()[0][0].instance, nullptr);
    }
}

TEST (SettingsFile, IsSyncedBeforeItReplacesTheOldOneAndKeptWhenTheSyncFails)
{
    MainWindow::getSettingsFile().deleteFile();
    const auto settingsFile = MainWindow::getSettingsFile();
    const auto folder = settingsFile.getParentDirectory();
    const auto pluginsA = TestEnvironment::freshFolder ("settings-sync-a");
    const auto pluginsB = TestEnvironment::freshFolder ("settings-sync-b");

    MainWindow window ("Zorv Console");
    window.quitApplication = [] {};

    {
        FileCallRecorder calls;
        window.processor->setPluginFolder (pluginsA.getFullPathName());
        window.timerCallback();
        EXPECT_EQ (calls.callsIn (folder), FileCallRecorder::callsReplacing (settingsFile.getFileName()));
    }

    const auto saved = settingsFile.loadFileAsString();
    ASSERT_TRUE (saved.contains (pluginsA.getFullPathName())) << saved;

    // The new settings' sync fails: the ones written before stay, whole,
    // with nothing beside them.
    const auto before = TestEnvironment::fileNamesIn (folder);

    {
        FileCallRecorder calls;
        calls.failFsyncOf = FileCallRecorder::isPartialFile;
        window.processor->setPluginFolder (pluginsB.getFullPathName());
        window.timerCallback();
        EXPECT_TRUE (calls.callsIn (folder).contains ("fsync <partial>"));
    }

    EXPECT_EQ (settingsFile.loadFileAsString(), saved);
    EXPECT_EQ (TestEnvironment::fileNamesIn (folder), before);
}

TEST (SettingsFile, OnlyARegularFileOfASaneSizeIsRead)
{
    // In the settings file's place: a FIFO (the window never appeared,
    // waiting for a writer), a link to an endless device (memory without
    // end), and settings padded past any real size, naming a plug-in folder
    // that exists. None is read; the console starts as without settings.
    const Watchdog watchdog ("starting with hostile settings", 120);
    const MemoryGrowthLimit memory ((rlim_t) 1 << 30);
    ASSERT_TRUE (memory.isValid());

    const auto settingsFile = MainWindow::getSettingsFile();
    const auto pluginFolder = TestEnvironment::freshFolder ("settings-plugin-folder");
    const auto padded = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES><VALUE name=\"pluginFolder\" val=\""
                        + pluginFolder.getFullPathName() + "\"/>" + juce::String::repeatedString (" ", 2 << 20)
                        + "</PROPERTIES>\n";

    struct Case
    {
        const char* kind;
        std::function<void()> make;
    };

    const Case cases[] = {
        { "FIFO", [&] { ASSERT_EQ (::mkfifo (settingsFile.getFullPathName().toRawUTF8(), 0644), 0); } },
        { "link to /dev/zero", [&] { ASSERT_EQ (::symlink ("/dev/zero", settingsFile.getFullPathName().toRawUTF8()), 0); } },
        { "2 MB of settings", [&] { ASSERT_TRUE (settingsFile.replaceWithText (padded)); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.kind);
        settingsFile.getParentDirectory().createDirectory();
        ::unlink (settingsFile.getFullPathName().toRawUTF8());
        c.make();

        MainWindow window ("Zorv Console");
        window.quitApplication = [] {};

        ASSERT_NE (window.processor, nullptr);
        EXPECT_NE (window.getContentComponent(), nullptr);
        EXPECT_TRUE (window.processor->getPluginFolder().isEmpty()) << window.processor->getPluginFolder();
        EXPECT_FALSE (window.settings->containsKey ("pluginFolder"));
    }

    ::unlink (settingsFile.getFullPathName().toRawUTF8());
}

TEST (AudioDevice, ChosenSetUpIsSavedAndRestoredOnTheNextStart)
{
    MainWindow::getSettingsFile().deleteFile();

    JackDummyServer jack;
    ASSERT_TRUE (jack.isRunning()) << jack.whyNotRunning();

    {
        MainWindow window ("Zorv Console");
        window.quitApplication = [] {};

        auto* device = window.deviceManager.getCurrentAudioDevice();
        ASSERT_NE (device, nullptr);
        EXPECT_EQ (window.deviceManager.getCurrentAudioDeviceType(), "JACK");
        EXPECT_DOUBLE_EQ (ConsoleProbe::sampleRate (*window.processor), 48000.0);
        EXPECT_EQ (ConsoleProbe::blockSize (*window.processor), 256);
        EXPECT_DOUBLE_EQ (window.processor->getTransport().sampleRate.load(), 48000.0);
        EXPECT_TRUE (hasEvent (*window.processor, AUDIO_DEVICE_OPENED));

        // Choosing a set-up (as the audio settings dialog does) saves it at once.
        auto setup = window.deviceManager.getAudioDeviceSetup();
        setup.useDefaultOutputChannels = false;
        setup.outputChannels.clear();
        setup.outputChannels.setRange (0, 2, true);
        ASSERT_TRUE (window.deviceManager.setAudioDeviceSetup (setup, true).isEmpty());
        MessageLoop::runFor (100);

        juce::PropertiesFile saved (MainWindow::getSettingsFile(), MainWindow::makeSettingsOptions());
        const auto text = saved.getValue ("audioDeviceState");
        EXPECT_TRUE (text.startsWith ("<DEVICESETUP")) << text;
        EXPECT_FALSE (text.contains ("\n"));
        EXPECT_TRUE (text.contains ("deviceType=\"JACK\""));
    }

    {
        MainWindow window ("Zorv Console");
        window.quitApplication = [] {};

        ASSERT_NE (window.deviceManager.getCurrentAudioDevice(), nullptr);
        EXPECT_EQ (window.deviceManager.getCurrentAudioDeviceType(), "JACK");

        auto restored = window.deviceManager.createStateXml();
        ASSERT_NE (restored, nullptr) << "the saved set-up was restored explicitly";
        EXPECT_EQ (restored->getStringAttribute ("deviceType"), "JACK");
    }

    juce::PropertiesFile saved (MainWindow::getSettingsFile(), MainWindow::makeSettingsOptions());
    EXPECT_TRUE (saved.getValue ("audioDeviceState").contains ("deviceType=\"JACK\""));
}

// A server that does not start is reported in jackd's own words (a full
// registry of servers, a backend it does not know), not as a missing jackd.
TEST (AudioDevice, AServerThatDoesNotStartIsReportedInJackdsOwnWords)
{
    if (! juce::File ("/usr/bin/jackd").existsAsFile())
        GTEST_SKIP() << "jackd (Debian's jackd2) is not installed";

    const JackDummyServer jack (juce::StringArray { "-d", "zorv-no-such-backend" });

    ASSERT_FALSE (jack.isRunning());
    EXPECT_TRUE (jack.whyNotRunning().contains ("Unknown driver \"zorv-no-such-backend\"")) << jack.whyNotRunning();
    EXPECT_TRUE (jack.whyNotRunning().startsWith ("jackd exited")) << jack.whyNotRunning();
    EXPECT_FALSE (jack.whyNotRunning().contains ("is needed")) << jack.whyNotRunning();
    EXPECT_FALSE (jack.whyNotRunning().contains ("ABSOLUTELY NO WARRANTY")) << jack.whyNotRunning();
}

TEST (AudioDevice, BrokenSavedStateFallsBackToTheDefaultDevice)
{
    {
        juce::PropertiesFile settings (MainWindow::getSettingsFile(), MainWindow::makeSettingsOptions());
        settings.setValue ("audioDeviceState", "<DEVICESETUP deviceType=\"NoSuchType\" audioOutputDeviceName=\"nothing\"/>");
        settings.saveIfNeeded();
    }

    JackDummyServer jack;
    ASSERT_TRUE (jack.isRunning()) << jack.whyNotRunning();

    MainWindow window ("Zorv Console");
    window.quitApplication = [] {};
    EXPECT_NE (window.deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (hasEvent (*window.processor, AUDIO_DEVICE_OPENED));
}

TEST (AudioDevice, ASetUpSavedWithoutAnOutputOpensItsTypesDefaultOutput)
{
    // What choosing "JACK" while its server was down saved: the type alone.
    {
        juce::PropertiesFile settings (MainWindow::getSettingsFile(), MainWindow::makeSettingsOptions());
        settings.setValue ("audioDeviceState", "<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"\" audioInputDeviceName=\"\"/>");
        settings.saveIfNeeded();
    }

    JackDummyServer jack;
    ASSERT_TRUE (jack.isRunning()) << jack.whyNotRunning();

    MainWindow window ("Zorv Console");
    window.quitApplication = [] {};
    ASSERT_NE (window.deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (window.deviceManager.getCurrentAudioDeviceType(), "JACK");
    EXPECT_TRUE (hasEvent (*window.processor, AUDIO_DEVICE_OPENED));
    EXPECT_FALSE (hasEvent (*window.processor, AUDIO_DEVICE_FAILED));
}

// Quitting while the device's thread is inside a plug-in that takes a
// second for each block: late, the device asks for the next block at once,
// and each call takes the device's callback lock back before the quit can.
TEST (QuitWithASlowPlugIn, EndsPromptlyWhileTheDeviceKeepsCallingThePlugIn)
{
    if (! TestPlugins::available())
        GTEST_SKIP() << "no test plug-ins built";

    MainWindow::getSettingsFile().deleteFile();
    const Watchdog watchdog ("quitting beside a slow plug-in", 240);

    auto window = std::make_unique<MainWindow> ("Zorv Console");
    window->quitApplication = [] {};
    ASSERT_EQ (CatchingUpDevice::addTo (window->deviceManager), "");
    ASSERT_NE (dynamic_cast<CatchingUpDevice*> (window->deviceManager.getCurrentAudioDevice()), nullptr);

    const auto slow = TestPlugins::scanSlow (*window->processor, "Zorv Slow");
    ASSERT_TRUE (window->processor->loadMasterInsert (0, slow));
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return ConsoleProbe::blocksInProgress (*window->processor).load() > 0; }, 30000))
        << "the device plays the plug-in";

    const auto started = juce::Time::getMillisecondCounterHiRes();
    window.reset();
    const auto quitMs = juce::Time::getMillisecondCounterHiRes() - started;

    // The block under way, then the device closed.
    EXPECT_LT (quitMs, 20000.0);
    std::printf ("quit beside a plug-in taking 1 s a block: %.0f ms\n", quitMs);
}

//==============================================================================
namespace
{
    /** An engine that notices a preparation running beside one of its
        blocks. Its preparation lingers, so a device already calling in
        would meet it. */
    struct OverlapProbe : public ConsoleProcessor
    {
        using ConsoleProcessor::processBlock;

        void prepareToPlay (double rate, int samplesPerBlock) override
        {
            preparing = true;
            ConsoleProcessor::prepareToPlay (rate, samplesPerBlock);
            juce::Thread::sleep (30);

            if (blocksRunning.load() > 0)
                ++overlaps;

            preparing = false;
        }

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
        {
            ++blocksRunning;

            if (preparing.load())
                ++overlaps;

            ConsoleProcessor::processBlock (buffer, midi);
            ++blocks;
            --blocksRunning;
        }

        std::atomic<bool> preparing { false };
        std::atomic<int> blocksRunning { 0 }, blocks { 0 }, overlaps { 0 };
    };

    struct WindowWithProbe
    {
        WindowWithProbe()
        {
            MainWindow::createEngine = [] { return std::make_unique<OverlapProbe>(); };
            window = std::make_unique<MainWindow> ("Zorv Console");
            MainWindow::createEngine = nullptr;
            window->quitApplication = [] {};
            probe = dynamic_cast<OverlapProbe*> (window->processor.get());
        }

        std::unique_ptr<MainWindow> window;
        OverlapProbe* probe = nullptr;
    };
}

TEST (AudioDevice, StartUpPreparesTheEngineBeforeTheDeviceCallsIt)
{
    MainWindow::getSettingsFile().deleteFile();
    JackDummyServer jack;
    ASSERT_TRUE (jack.isRunning()) << jack.whyNotRunning();

    for (int start = 0; start < 3; ++start)
    {
        WindowWithProbe started;
        ASSERT_NE (started.probe, nullptr);
        ASSERT_NE (started.window->deviceManager.getCurrentAudioDevice(), nullptr);

        EXPECT_TRUE (MessageLoop::runUntil ([&] { return started.probe->blocks.load() > 20; })) << "start " << start;
        EXPECT_EQ (started.probe->overlaps.load(), 0) << "start " << start;
    }
}

TEST (AudioDevice, TheEngineReportsTheInputsItsBlocksCarry)
{
    // The device is opened without inputs: the engine reports none, and its
    // meters count none, although each block carries the two output channels.
    MainWindow::getSettingsFile().deleteFile();
    JackDummyServer jack;
    ASSERT_TRUE (jack.isRunning()) << jack.whyNotRunning();

    WindowWithProbe started;
    ASSERT_NE (started.probe, nullptr);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return started.probe->blocks.load() > 4; }));

    EXPECT_EQ (started.probe->getTotalNumInputChannels(), 0);
    EXPECT_EQ (started.probe->getTotalNumOutputChannels(), 2);
    EXPECT_EQ ((int) started.probe->getMeterSnapshot().inputChannelCount, 0);
}

namespace
{
    int eventsWith (const ConsoleProcessor& engine, uint16_t code, int a)
    {
        int count = 0;
        const auto total = engine.getDiagnosticsEvents().totalCount.load();

        for (uint32_t i = 0; i < total && i < DiagnosticsEventRing::capacity; ++i)
            if (engine.getDiagnosticsEvents().events[i].code == code && engine.getDiagnosticsEvents().events[i].a == a)
                ++count;

        return count;
    }

    /** The transport runs and its clock moves on by a quarter second. */
    bool plays (MainWindow& window)
    {
        auto& playHead = window.processor->getTransport();
        startTransport (playHead);
        const auto from = playHead.getTimeSeconds();
        return MessageLoop::runUntil ([&] { return playHead.getTimeSeconds() > from + 0.25; }, 15000);
    }

    /** What the header and the footer say. */
    struct DeviceWords
    {
        juce::String header, footer;
    };

    DeviceWords wordsOf (MainWindow& window)
    {
        auto* editor = dynamic_cast<ConsoleEditor*> (window.getContentComponent());
        return editor != nullptr ? DeviceWords { editor->audioSettingsButton.button.getButtonText(), editor->watermarkLabel.getText() }
                                 : DeviceWords {};
    }
}

TEST (AudioDevice, AServerThatGoesAwayIsNoticedAndItsDeviceOpensAgainWhenItComesBack)
{
    const Watchdog watchdog ("an audio server that goes away and comes back", 240);

    struct Case { const char* name; int signal; };
    const Case cases[] { { "the server is asked to quit", SIGTERM }, { "the server is killed", SIGKILL } };

    // A file that plays for longer than the test, so that the meters move.
    juce::WavAudioFormat wav;
    const auto tone = AudioFileFixtures::writeAudioFile (wav, TestEnvironment::freshFolder ("lost-device").getChildFile ("tone.wav"),
                                                         48000.0, 1, 48000 * 30, 16,
                                                         [] (int, double i) { return 0.5 * std::sin (i * 0.05); });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MainWindow::getSettingsFile().deleteFile();
        auto jack = std::make_unique<JackDummyServer>();
        ASSERT_TRUE (jack->isRunning()) << jack->whyNotRunning();

        MainWindow window ("Zorv Console");
        window.quitApplication = [] {};
        ASSERT_NE (window.deviceManager.getCurrentAudioDevice(), nullptr);
        ASSERT_TRUE (window.processor->loadChannelFile (0, tone.getFullPathName(), -1));
        ASSERT_TRUE (plays (window));
        EXPECT_EQ (wordsOf (window).header, "Audio Set");

        auto& meters = window.processor->getMeterSnapshot();
        ASSERT_TRUE (MessageLoop::runUntil ([&] { return meters.channelPeakL[0].load() > -30.0f; }));

        jack->endWith (c.signal);

        // Said in the header and the footer, logged, and the transport stops.
        EXPECT_TRUE (MessageLoop::runUntil ([&] { return wordsOf (window).header == "No Audio"; }, 20000))
            << "the header still says " << wordsOf (window).header;
        EXPECT_EQ (window.deviceManager.getCurrentAudioDevice(), nullptr);
        EXPECT_EQ (wordsOf (window).footer, AudioSettingsButton::noDeviceNotice());
        EXPECT_FALSE (window.processor->getTransport().isPlaying());
        EXPECT_EQ (eventsWith (*window.processor, AUDIO_DEVICE_FAILED, 1), 1);
        EXPECT_EQ (meters.channelPeakL[0].load(), MeterSnapshot::silenceDb) << "the meters stand where the device left them";
        EXPECT_EQ (meters.masterPeakL.load(), MeterSnapshot::silenceDb);

        // A server restarted by hand stays away for longer than one look:
        // the console looks for it again and again meanwhile (the window's
        // ticks are given here at once instead of waited for).
        const int looksBefore = window.lostDeviceLooks;

        for (int tick = 0; tick < 3 * MainWindow::lostDeviceRetryTicks; ++tick)
            window.timerCallback();

        EXPECT_EQ (window.lostDeviceLooks, looksBefore + 3) << "the lost device is not looked for at each retry";
        EXPECT_EQ (window.deviceManager.getCurrentAudioDevice(), nullptr);
        EXPECT_EQ (wordsOf (window).header, "No Audio");

        // The server comes back: the device opens again by itself, and plays.
        jack = std::make_unique<JackDummyServer>();
        ASSERT_TRUE (jack->isRunning()) << jack->whyNotRunning();
        ASSERT_TRUE (MessageLoop::runUntil ([&] { return window.deviceManager.getCurrentAudioDevice() != nullptr; }, 30000))
            << "the device did not open again";
        EXPECT_TRUE (MessageLoop::runUntil ([&] { return wordsOf (window).header == "Audio Set"; }, 5000));
        EXPECT_EQ (eventsWith (*window.processor, AUDIO_DEVICE_OPENED, 480), 2);

        window.processor->getTransport().playing.store (false);
        window.processor->getTransport().position.store (0.0);
        EXPECT_TRUE (plays (window)) << "the transport does not move after the device came back";
    }
}

//==============================================================================
namespace
{
    /** The texts of every combo box inside the component. */
    juce::StringArray comboTexts (juce::Component& component)
    {
        juce::StringArray texts;

        if (auto* box = dynamic_cast<juce::ComboBox*> (&component))
            texts.add (box->getText());

        for (auto* child : component.getChildren())
            texts.addArray (comboTexts (*child));

        return texts;
    }
}

// An audio server reconfigured while the console plays (JACK's buffer size
// raised or lowered from a control panel, the server restarted at another
// rate): the console plays on at the new format, and says it.
TEST (ServerReconfigured, TheConsolePlaysOnAtTheServersNewBlockSizeAndRate)
{
    MainWindow::getSettingsFile().deleteFile();
    const Watchdog watchdog ("a device that changes its format while it plays", 180);

    juce::WavAudioFormat wav;
    const auto tone = AudioFileFixtures::writeAudioFile (wav, TestEnvironment::freshFolder ("reconfigured").getChildFile ("tone.wav"),
                                                         48000.0, 1, 48000 * 60, 16,
                                                         [] (int, double i) { return 0.5 * std::sin (i * 0.05); });

    MainWindow window ("Zorv Console");
    window.quitApplication = [] {};
    ASSERT_EQ (CatchingUpDevice::addTo (window.deviceManager), "");
    auto* device = dynamic_cast<CatchingUpDevice*> (window.deviceManager.getCurrentAudioDevice());
    ASSERT_NE (device, nullptr);
    ASSERT_TRUE (window.processor->loadChannelFile (0, tone.getFullPathName(), -1));

    auto& playHead = window.processor->getTransport();
    const auto clockMoves = [&]
    {
        const auto from = playHead.getTimeSeconds();
        return MessageLoop::runUntil ([&] { return playHead.getTimeSeconds() > from + 0.25; }, 15000);
    };

    startTransport (playHead);
    ASSERT_TRUE (clockMoves());

    auto* editor = dynamic_cast<ConsoleEditor*> (window.getContentComponent());
    ASSERT_NE (editor, nullptr);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return editor->secondStageDone; }));
    editor->audioSettingsButton.showAudioSettings();
    auto* dialog = shownAudioSettings();
    ASSERT_NE (dialog, nullptr);

    struct Case
    {
        const char* name;
        double rate;
        int blockSize;
        const char* shownSize;
    };

    const Case cases[] {
        { "the buffer raised from 256 to 1024 samples", 48000.0, 1024, "1024 samples (21.3 ms)" },
        { "raised again, to 2048", 48000.0, 2048, "2048 samples (42.7 ms)" },
        { "lowered to 512", 48000.0, 512, "512 samples (10.7 ms)" },
        { "the server restarted at 44.1 kHz with 4096", 44100.0, 4096, "4096 samples (92.9 ms)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const int calledBefore = device->blocksCalled.load();
        device->reconfigure (c.rate, c.blockSize);

        // The new blocks carry sound at once: the window has not yet had a
        // tick (the message loop waits here) to prepare the engine again.
        ASSERT_TRUE (Polling::waitUntil ([&] { return device->lastBlockSize.load() == c.blockSize
                                                   && device->blocksCalled.load() > calledBefore + 4; },
                                         std::chrono::seconds (30)));
        EXPECT_GT (device->lastBlockPeak.load(), 0.01f) << "a block of the new size is silent";

        // Then the engine runs at the new format; the clock moves, the header
        // and the audio settings say so.
        EXPECT_TRUE (MessageLoop::runUntil ([&]
        {
            return window.processor->getPreparedBlockSize() == c.blockSize
                && juce::approximatelyEqual (window.processor->getPreparedSampleRate(), c.rate);
        }, 10000)) << "the engine is prepared for " << window.processor->getPreparedBlockSize() << " samples at "
                   << window.processor->getPreparedSampleRate() << " Hz";

        EXPECT_TRUE (clockMoves()) << "the clock stands";
        EXPECT_TRUE (playHead.isPlaying());
        EXPECT_GT (device->lastBlockPeak.load(), 0.01f) << "the console is silent";
        EXPECT_EQ (wordsOf (window).header, "Audio Set");
        EXPECT_TRUE (MessageLoop::runUntil ([&] { return comboTexts (*dialog).contains (c.shownSize); }))
            << "the audio settings show " << comboTexts (*dialog).joinIntoString (", ");
    }

    EXPECT_FALSE (hasEvent (*window.processor, OVERSIZED_BLOCK));
    ConsoleDialogWindow::closeAll();
}

// The same with a real server: its buffer size set while the console plays.
TEST (AudioDevice, ABufferSizeSetOnTheServerWhileTheConsolePlaysIsTakenUp)
{
    const Watchdog watchdog ("a JACK buffer size set while the console plays", 120);
    MainWindow::getSettingsFile().deleteFile();
    JackDummyServer jack (48000, 256);
    ASSERT_TRUE (jack.isRunning()) << jack.whyNotRunning();

    MainWindow window ("Zorv Console");
    window.quitApplication = [] {};
    ASSERT_NE (window.deviceManager.getCurrentAudioDevice(), nullptr);
    ASSERT_TRUE (plays (window));

    for (const int size : { 1024, 2048, 512 })
    {
        SCOPED_TRACE (juce::String (size) + " samples");
        ASSERT_TRUE (jack.setBufferSize (size));

        EXPECT_TRUE (MessageLoop::runUntil ([&] { return window.processor->getPreparedBlockSize() == size; }, 10000))
            << "the engine is prepared for " << window.processor->getPreparedBlockSize() << " samples";

        const auto from = window.processor->getTransport().getTimeSeconds();
        EXPECT_TRUE (MessageLoop::runUntil ([&] { return window.processor->getTransport().getTimeSeconds() > from + 0.25; }, 15000))
            << "the clock stands";
        EXPECT_EQ (wordsOf (window).header, "Audio Set");
    }

    EXPECT_FALSE (hasEvent (*window.processor, OVERSIZED_BLOCK));
}

TEST (AudioDevice, ChoosingJackAfterItsServerStartedOpensItsDefaultOutputAndTheDialogFollows)
{
    // The console starts with no server to find; the server starts while
    // the audio settings are open, and the user chooses "JACK".
    const Watchdog watchdog ("a server started after the console", 120);
    MainWindow::getSettingsFile().deleteFile();

    MainWindow window ("Zorv Console");
    window.quitApplication = [] {};
    ASSERT_EQ (window.deviceManager.getCurrentAudioDevice(), nullptr);

    auto* editor = dynamic_cast<ConsoleEditor*> (window.getContentComponent());
    ASSERT_NE (editor, nullptr);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return editor->secondStageDone; }));
    editor->audioSettingsButton.showAudioSettings();

    auto* dialog = shownAudioSettings();
    ASSERT_NE (dialog, nullptr) << "no \"Audio Settings\" dialog";

    auto* content = dialog->getContentComponent();
    ASSERT_NE (content, nullptr);
    auto* advice = dynamic_cast<juce::Label*> (content->getChildComponent (1));
    ASSERT_NE (advice, nullptr);
    EXPECT_TRUE (advice->isVisible());

    JackDummyServer jack;
    ASSERT_TRUE (jack.isRunning()) << jack.whyNotRunning();

    // The selector's type box: choosing "JACK" in it.
    juce::ComboBox* types = nullptr;

    for (auto* child : content->getChildComponent (0)->getChildren())
        if (auto* box = dynamic_cast<juce::ComboBox*> (child); box != nullptr && types == nullptr)
            for (int i = 0; i < box->getNumItems(); ++i)
                if (box->getItemText (i) == "JACK")
                    types = box;

    ASSERT_NE (types, nullptr) << "no device type box offering JACK";

    for (int i = 0; i < types->getNumItems(); ++i)
        if (types->getItemText (i) == "JACK")
            types->setSelectedId (types->getItemId (i), juce::sendNotificationSync);

    EXPECT_TRUE (MessageLoop::runUntil ([&] { return window.deviceManager.getCurrentAudioDevice() != nullptr; }, 20000))
        << "choosing the type opened none of its devices";
    EXPECT_EQ (window.deviceManager.getCurrentAudioDeviceType(), "JACK");
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return ! advice->isVisible(); }))
        << "the dialog still says no device is open";
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return wordsOf (window).header == "Audio Set"; }));
    EXPECT_TRUE (plays (window));

    ConsoleDialogWindow::closeAll();
}

namespace
{
    /** A console of the user's opening its JACK clients on the user's own
        server. While a client opens, libjack listens on a socket named after
        the client and the user alone (/dev/shm/jack_<client>_<uid>_0), not
        the server, for the server to connect back to; the console's clients
        carry JUCE's names ("JUCEJack", "JuceJackDummy"), those of every
        process that does not choose its own. A client of the same name
        opening in another process meanwhile replaces the socket: the
        console's server then connects to that process, and one of the two
        opens fails. */
    class UsersConsoleOpening
    {
    public:
        UsersConsoleOpening()
        {
            // Test programs of this user that open clients under JUCE's
            // names hold this lock while they do.
            const auto lockPath = "/tmp/zorv-jack-client-names-" + juce::String ((int) ::getuid()) + ".lock";
            lock = ::open (lockPath.toRawUTF8(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);

            if (lock >= 0)
                ::flock (lock, LOCK_EX);

            for (auto* name : { "JUCEJack", "JuceJackDummy" })
                sockets.push_back (listenAt ("/dev/shm/jack_" + juce::String (name) + "_" + juce::String ((int) ::getuid()) + "_0"));
        }

        ~UsersConsoleOpening()
        {
            for (const auto& socket : sockets)
            {
                if (socket.fd >= 0)
                    ::close (socket.fd);

                if (socket.inode != 0 && inodeAt (socket.path) == socket.inode)
                    ::unlink (socket.path.toRawUTF8());
            }

            if (lock >= 0)
                ::close (lock);
        }

        bool isListening() const
        {
            return std::all_of (sockets.begin(), sockets.end(), [] (const auto& socket) { return socket.inode != 0; });
        }

        /** Where each of the console's sockets should be, the socket found
            there now is not the console's (another process replaced or
            removed it): its path. */
        juce::StringArray socketsTaken() const
        {
            juce::StringArray taken;

            for (const auto& socket : sockets)
                if (inodeAt (socket.path) != socket.inode)
                    taken.add (socket.path);

            return taken;
        }

        UsersConsoleOpening (const UsersConsoleOpening&) = delete;
        UsersConsoleOpening& operator= (const UsersConsoleOpening&) = delete;

    private:
        struct Socket
        {
            juce::String path;
            int fd = -1;
            ino_t inode = 0;
        };

        static ino_t inodeAt (const juce::String& path)
        {
            struct stat info {};
            return ::stat (path.toRawUTF8(), &info) == 0 ? info.st_ino : 0;
        }

        static Socket listenAt (const juce::String& path)
        {
            Socket socket { path, ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), 0 };
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy (address.sun_path, path.toRawUTF8(), sizeof (address.sun_path) - 1);

            // A socket file nobody listens on is left over from a process that died.
            if (inodeAt (path) != 0
                && ::connect (socket.fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 && errno == ECONNREFUSED)
                ::unlink (path.toRawUTF8());

            if (socket.fd >= 0
                && ::bind (socket.fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0
                && ::listen (socket.fd, 1) == 0)
                socket.inode = inodeAt (path);

            return socket;
        }

        int lock = -1;
        std::vector<Socket> sockets;
    };
}

TEST (AudioDevice, LeavesTheClientsOfTheUsersOwnConsoleAlone)
{
    // The user's JACK server and consoles run while the tests do (by hand:
    // `jackd -d dummy &`, then the console, then the suite). The device this
    // test opens, and the scan before it, open clients whose names no other
    // process has: a console of the user's that opens its clients meanwhile
    // keeps its sockets.
    MainWindow::getSettingsFile().deleteFile();
    const UsersConsoleOpening console;
    ASSERT_TRUE (console.isListening());

    JackDummyServer jack;
    ASSERT_TRUE (jack.isRunning()) << jack.whyNotRunning();

    {
        WindowWithProbe started;
        ASSERT_NE (started.probe, nullptr);
        ASSERT_NE (started.window->deviceManager.getCurrentAudioDevice(), nullptr);
        EXPECT_TRUE (MessageLoop::runUntil ([&] { return started.probe->blocks.load() > 4; }));
        EXPECT_EQ (console.socketsTaken().joinIntoString (", "), "") << "while the device is open";
    }

    EXPECT_EQ (console.socketsTaken().joinIntoString (", "), "") << "once the device is closed";
}

//==============================================================================
TEST (CommandLine, NamesOnlyAnExistingSessionFile)
{
    const auto folder = TestEnvironment::freshFolder ("command line");
    const auto session = folder.getChildFile ("My Song.zorv");
    const auto wav = folder.getChildFile ("take.wav");
    const auto sessionFolder = folder.getChildFile ("folder.zorv");
    ASSERT_TRUE (session.replaceWithText ("<ZorvSession/>"));
    ASSERT_TRUE (wav.replaceWithText ("RIFF"));
    ASSERT_TRUE (sessionFolder.createDirectory());

    const auto path = session.getFullPathName();

    struct Case { juce::String commandLine; juce::File expected; };
    const Case cases[] {
        { path, session },
        { "  \"" + path + "\"  ", session },
        { "'" + path + "'", session },
        { "\t" + path + "\n", session },
        { "\"\"" + path + "\"\"", {} },               // only one pair of quotes is removed
        { "\"" + path, {} },                          // unbalanced quote
        { wav.getFullPathName(), {} },
        { sessionFolder.getFullPathName(), {} },
        { folder.getChildFile ("missing.zorv").getFullPathName(), {} },
        { "", {} },
        { "   ", {} },
        { "\"\"", {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ZorvConsoleApplication::sessionFileFromCommandLine (c.commandLine), c.expected)
            << "command line: [" << c.commandLine << "]";
}
