#include "console/ConsoleProcessor.h"
#include "support/AlertTestSupport.h"
#include "support/AudioFileFixtures.h"
#include "support/EngineAudioThread.h"
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "support/SlowFolder.h"
#include "support/TestEnvironment.h"
#include "ui/dialogs/MissingFilesDialog.h"
#include "ui/dialogs/RenderDialogs.h"
#include "ui/controls/VintageLookAndFeel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <sys/stat.h>

/*  The render dialogs: the status text, the output name and rate of each
    flow, and whole renders through the format dialog, the chooser and the
    progress window of a real engine, cancelled or complete. */

TEST (RenderDialogs, StatusTextReadsMinutesAndTenths)
{
    const std::pair<double, const char*> cases[] = {
        { 0.0, "Rendering... 00:00.0" },   { 5.0, "Rendering... 00:05.0" }, { 75.5, "Rendering... 01:15.5" },
        { 59.96, "Rendering... 01:00.0" }, { 600.04, "Rendering... 10:00.0" }, { 3599.9, "Rendering... 59:59.9" },
    };

    for (auto [seconds, text] : cases)
        EXPECT_EQ (renderStatusText (seconds), text) << seconds;
}

TEST (RenderDialogs, RateIsChosenElseEngineElse44100)
{
    EXPECT_EQ (resolveRenderRate (96000.0, 48000.0), 96000.0);
    EXPECT_EQ (resolveRenderRate (0.0, 48000.0), 48000.0);
    EXPECT_EQ (resolveRenderRate (0.0, 0.0), 44100.0);
    EXPECT_EQ (resolveRenderRate (88200.0, 0.0), 88200.0);
}

TEST (RenderDialogs, FormatChooserOffersRatesAndFormatsInItsLayout)
{
    RenderFormatChooser chooser;
    EXPECT_EQ (chooser.getBounds(), juce::Rectangle<int> (0, 0, 240, 300));
    EXPECT_EQ (chooser.rateBox.getText(), "Device Default");
    EXPECT_EQ (chooser.titleLabel.getBounds(), juce::Rectangle<int> (12, 8, 216, 28));
    EXPECT_EQ (chooser.rateBox.getBounds(), juce::Rectangle<int> (12 + 80 + 4, 43, 216 - 80 - 8, 24));
    EXPECT_EQ (chooser.formatButtons[0].getBounds(), juce::Rectangle<int> (16, 78, 208, 24));
    EXPECT_EQ (chooser.formatButtons[4].getY(), 78 + 4 * 30);
    EXPECT_EQ (chooser.cancelButton.getY(), 76 + 5 * 30 + 6 + 2);

    std::vector<RenderFormat> chosen;
    chooser.onFormatChosen = [&] (const RenderFormat& f) { chosen.push_back (f); };
    const double rates[] = { 0.0, 44100.0, 48000.0, 88200.0, 96000.0 };

    for (int id = 1; id <= 5; ++id)
    {
        chooser.rateBox.setSelectedId (id, juce::dontSendNotification);
        chooser.formatButtons[id - 1].onClick();
        ASSERT_EQ ((int) chosen.size(), id);
        EXPECT_EQ (chosen.back().formatIndex, id - 1);
        EXPECT_EQ (chosen.back().sampleRate, rates[id - 1]);
    }
}

namespace
{
    // How long a test waits for a window to come or go: it ends as soon as
    // the window does, so a loaded machine (the sanitizer builds running the
    // window tests side by side) only makes the wait longer, never a failure.
    constexpr int windowWaitMs = 20000;

    /** An engine at 48 kHz with a tone file on channel 1, so the session has a length. */
    std::unique_ptr<ConsoleProcessor> engineWithSession (int seconds10ths)
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getAudioFileFormats().registerBasicFormats();
        engine->prepareToPlay (48000.0, 512);
        juce::WavAudioFormat wav;
        const auto file = AudioFileFixtures::writeAudioFile (wav, TestEnvironment::freshFolder ("render-src").getChildFile ("tone.wav"),
                                                             48000.0, 2, 4800 * seconds10ths, 24,
                                                             [] (int, double i) { return 0.25 * std::sin (0.05 * i); });
        EXPECT_TRUE (engine->loadChannelFile (0, file.getFullPathName(), -1));
        return engine;
    }

    struct RenderRig
    {
        RenderRig (int tenths)
        {
            juce::LookAndFeel::setDefaultLookAndFeel (&look);
            engine = engineWithSession (tenths);
            flows.processor = engine.get();
            flows.chooseFile = [this] (const FileChooserRequest& r, std::function<void (const juce::File&)> done)
            {
                requests.push_back (r);
                done (answer);
            };
            flows.onRenderResult = [this] (bool ok, const juce::File&) { results.push_back (ok); };
        }

        ~RenderRig()
        {
            while (auto* modal = juce::ModalComponentManager::getInstance()->getModalComponent (0))
                modal->exitModalState (0);
            MessageLoop::runFor (20);
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        }

        /** Picks a format in the format dialog once it is up. */
        void chooseFormat (int index, int rateId = 1)
        {
            ASSERT_TRUE (MessageLoop::runUntil ([&] { return flows.getFormatWindow() != nullptr; }, windowWaitMs));
            auto* chooser = dynamic_cast<RenderFormatChooser*> (flows.getFormatWindow()->getContentComponent());
            ASSERT_NE (chooser, nullptr);
            chooser->rateBox.setSelectedId (rateId, juce::dontSendNotification);
            chooser->formatButtons[index].onClick();
        }

        bool waitForResult (int timeoutMs = 20000)
        {
            return MessageLoop::runUntil ([&] { return ! results.empty(); }, timeoutMs);
        }

        /** A whole Master Out render into the target (WAV 24-bit at the
            device's rate): the box it ends with as "<title>: <text>",
            dismissed. */
        juce::String renderMasterOut (const juce::File& target)
        {
            results.clear();
            answer = target;
            flows.requestMasterOutRender();
            chooseFormat (1);
            EXPECT_TRUE (waitForResult());
            auto* box = AlertTest::waitForAlert();
            const auto text = box != nullptr ? box->getName() + ": " + AlertTest::bodyOf (box) : juce::String();

            if (box != nullptr)
                box->exitModalState (0);

            MessageLoop::runFor (20);
            return text;
        }

        VintageLookAndFeel look;
        std::unique_ptr<ConsoleProcessor> engine;
        RenderFlows flows;
        juce::File answer;
        std::vector<FileChooserRequest> requests;
        std::vector<bool> results;
    };

    juce::int64 lengthOf (const juce::File& file, double& rate)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

        if (reader == nullptr)
            return -1;

        rate = reader->sampleRate;
        return reader->lengthInSamples;
    }
}

TEST (RenderDialogs, ATypedNameIsWrittenAsTypedWithItsExtensionAddedAndNoOtherFileIsTouched)
{
    // A name is the user's own, dots and all: the format's extension is
    // added unless the name already ends in one of that format's, and
    // nothing of the name is taken for an extension and replaced. Each row
    // runs through every render kind (format 0..4) or the session's Save As
    // (format -1) in a folder that holds an earlier take under the name an
    // extension replaced would give; that take stays as it was, and no
    // question is asked for a file that is not there.
    struct Case { const char* typed; int format; const char* written; };
    const Case cases[] = {
        { "Kick v1.1", 1, "Kick v1.1.wav" }, { "Mix v1.2", 4, "Mix v1.2.flac" },  { "Kick", 3, "Kick.aiff" },
        { "Kick.WAV", 0, "Kick.WAV" },       { "Kick.aif", 3, "Kick.aif" },       { "Kick.wav", 4, "Kick.wav.flac" },
        { "Kick.zorv", 2, "Kick.zorv.wav" },
        { "Song v1.2", -1, "Song v1.2.zorv" }, { "Song", -1, "Song.zorv" },       { "Song.ZORV", -1, "Song.ZORV" },
        { "Song.wav", -1, "Song.wav.zorv" },
    };

    RenderRig rig (1);
    SessionControls controls;
    controls.processor = rig.engine.get();
    juce::File sessionAnswer;
    controls.chooseFile = [&] (const FileChooserRequest&, std::function<void (const juce::File&)> done) { done (sessionAnswer); };
    int folders = 0;

    // A box up where none should be (a question about a file that is not
    // the one named): the row fails at once, and the box goes.
    const auto boxUp = [] { return dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0)); };
    const auto failOnQuestion = [&]
    {
        if (auto* box = boxUp(); box != nullptr && box->getName() != "Render Complete")
        {
            ADD_FAILURE() << "asked \"" << box->getName() << "\": " << AlertTest::bodyOf (box);
            box->exitModalState (0);
            MessageLoop::runFor (20);
            return true;
        }

        return false;
    };

    for (const auto& c : cases)
    {
        const auto kinds = c.format < 0 ? std::vector<juce::String> { "Save As" }
                                        : std::vector<juce::String> { "Master Out", "Direct Out", "Bus Out" };

        for (const auto& kind : kinds)
        {
            SCOPED_TRACE (kind + ", typed \"" + c.typed + "\", format " + juce::String (c.format));
            const auto folder = TestEnvironment::freshFolder ("typed-" + juce::String (++folders));
            const auto typed = folder.getChildFile (c.typed);
            const auto extension = c.format < 0 ? juce::String (".zorv") : renderFileExtension ({ c.format, 0.0 });
            const auto earlier = typed.withFileExtension (extension);

            if (earlier.getFileName() != c.written)
            {
                ASSERT_TRUE (earlier.replaceWithText ("an earlier take"));
            }

            const auto before = TestEnvironment::fileNamesIn (folder);

            if (c.format < 0)
            {
                sessionAnswer = typed;
                controls.saveAsClicked();
                ASSERT_TRUE (MessageLoop::runUntil ([&] { return (rig.engine->getCurrentSessionFile() == folder.getChildFile (c.written)
                                                                  && ! controls.isSaving()) || boxUp() != nullptr; },
                                                    windowWaitMs));

                if (failOnQuestion())
                    continue;

                EXPECT_EQ (rig.engine->getCurrentSessionFile(), folder.getChildFile (c.written));
            }
            else
            {
                rig.results.clear();
                rig.answer = typed;

                if (kind == "Master Out")
                    rig.flows.requestMasterOutRender();
                else if (kind == "Direct Out")
                    rig.flows.requestDirectOutRender (0);
                else
                    rig.flows.requestBusOutRender (0);

                rig.chooseFormat (c.format);
                ASSERT_TRUE (MessageLoop::runUntil ([&] { return ! rig.results.empty() || boxUp() != nullptr; }, windowWaitMs));

                if (failOnQuestion())
                    continue;

                ASSERT_TRUE (rig.waitForResult());
                EXPECT_TRUE (rig.results[0]);
                auto* box = AlertTest::waitForAlert();
                ASSERT_NE (box, nullptr);
                EXPECT_EQ (box->getName(), "Render Complete");
                EXPECT_EQ (AlertTest::bodyOf (box), "Saved to:\n" + folder.getChildFile (c.written).getFullPathName());
                box->exitModalState (0);
                MessageLoop::runFor (20);
            }

            auto after = before;
            after.addIfNotAlreadyThere (c.written);
            after.sort (false);
            EXPECT_EQ (TestEnvironment::fileNamesIn (folder), after);

            if (earlier.getFileName() != c.written)
            {
                EXPECT_EQ (earlier.loadFileAsString(), "an earlier take");
            }
        }
    }
}

TEST (RenderDialogs, MasterOutRendersThroughTheDialogsAndClosesOnlyItsOwnWindow)
{
    // The render waits in its first block until the test has looked at its
    // window: a render this short could otherwise come and go between two
    // looks of a busy machine's message loop.
    std::atomic<bool> looked { false };
    RenderRig rig (3);
    const auto folder = TestEnvironment::freshFolder ("master");
    rig.answer = folder.getChildFile ("final mix");
    rig.engine->onRenderBlock = [&looked] (double)
    {
        while (! looked.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    };
    const struct Release { std::atomic<bool>& flag; ~Release() { flag = true; } } release { looked };

    rig.flows.requestMasterOutRender();
    EXPECT_EQ (rig.flows.getFormatWindow()->getName(), "Render Format");
    rig.chooseFormat (1);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return rig.flows.getProgressWindow() != nullptr; }, windowWaitMs));
    EXPECT_EQ (rig.flows.getFormatWindow(), nullptr);
    EXPECT_EQ (rig.flows.getProgressWindow()->getName(), "Rendering...");
    EXPECT_EQ (rig.flows.getProgressDialog()->titleLabel.getText(), "Rendering: Master Out");

    ASSERT_EQ (rig.requests.size(), 1u);
    EXPECT_EQ (rig.requests[0].title, "Save Render Output");
    EXPECT_EQ (rig.requests[0].start.getFileName(), "MasterOut.wav");
    EXPECT_EQ (rig.requests[0].patterns, "*.wav");
    EXPECT_TRUE (rig.requests[0].warnAboutOverwriting);

    // Another window that opens meanwhile is not the one the render closes.
    juce::AlertWindow::showAsync (juce::MessageBoxOptions().withTitle ("Other").withButton ("OK"), nullptr);
    looked = true;

    ASSERT_TRUE (rig.waitForResult());
    EXPECT_TRUE (rig.results[0]);
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return rig.flows.getProgressWindow() == nullptr; }, windowWaitMs));

    auto* box = AlertTest::waitForAlert();
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (box->getName(), "Render Complete");
    const auto output = folder.getChildFile ("final mix.wav");
    EXPECT_EQ (AlertTest::bodyOf (box), "Saved to:\n" + output.getFullPathName());
    box->exitModalState (0);
    MessageLoop::runFor (20);

    auto* other = AlertTest::waitForAlert();
    ASSERT_NE (other, nullptr);
    EXPECT_EQ (other->getName(), "Other");

    double rate = 0.0;
    EXPECT_EQ (lengthOf (output, rate), 3 * 4800);
    EXPECT_EQ (rate, 48000.0);

    // The next Master Out chooser opens where the last one wrote.
    EXPECT_EQ (RenderFlows::lastRenderFolder, folder.getFullPathName());
}

TEST (RenderDialogs, ANameGivenItsExtensionAfterTheChooserAsksBeforeReplacingAFile)
{
    // The chooser shows "mix"; the render writes "mix.wav", a file the user
    // never picked: every render kind asks, and keeps the old file on
    // Cancel. A file picked as it is was the user's own to replace.
    RenderRig rig (2);

    for (const auto target : { RenderTarget::MasterOut, RenderTarget::DirectOut, RenderTarget::BusOut })
    {
        SCOPED_TRACE (renderTargetLabel (target, 0));
        const auto folder = TestEnvironment::freshFolder ("replace-" + juce::String ((int) target));
        const auto existing = folder.getChildFile ("mix.wav");
        ASSERT_TRUE (existing.replaceWithText ("yesterday's mix"));

        for (const int answer : { 0, 1 })
        {
            SCOPED_TRACE (answer == 0 ? "Cancel" : "Replace");
            rig.results.clear();
            rig.answer = folder.getChildFile ("mix");
            rig.flows.requestRender (target, 0);
            rig.chooseFormat (1);

            auto* question = AlertTest::waitForAlert();
            ASSERT_NE (question, nullptr);
            EXPECT_EQ (question->getName(), "Replace Existing File?");
            EXPECT_EQ (AlertTest::bodyOf (question), "\"mix.wav\" already exists in \"" + folder.getFullPathName()
                                                         + "\". Do you want to replace it?");
            EXPECT_EQ (rig.flows.getProgressWindow(), nullptr) << "nothing renders before the answer";
            question->exitModalState (answer);
            MessageLoop::runFor (20);

            if (answer == 0)
            {
                MessageLoop::runFor (200);
                EXPECT_TRUE (rig.results.empty()) << "no render";
                EXPECT_EQ (existing.loadFileAsString(), "yesterday's mix");
                continue;
            }

            ASSERT_TRUE (rig.waitForResult());
            EXPECT_TRUE (rig.results[0]);
            double rate = 0.0;
            EXPECT_EQ (lengthOf (existing, rate), 2 * 4800);

            if (auto* box = AlertTest::waitForAlert())
                box->exitModalState (0);

            MessageLoop::runFor (20);
        }

        rig.results.clear();
        rig.answer = existing;
        rig.flows.requestRender (target, 0);
        rig.chooseFormat (1);
        ASSERT_TRUE (rig.waitForResult());
        EXPECT_TRUE (rig.results[0]);

        if (auto* box = AlertTest::waitForAlert())
            box->exitModalState (0);

        MessageLoop::runFor (20);
    }
}

TEST (RenderDialogs, TheChooserOpensInAFolderThatExists)
{
    // The Desktop, else Documents, else the home folder: a render chooser
    // opened in a folder that is not there lists nothing, and the render
    // saved there fails.
    RenderRig rig (2);
    rig.engine->stopTimer();   // its diagnostics report, written into Documents each second, would make that folder again
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    ASSERT_TRUE (desktop.isAChildOf (home) && documents.isAChildOf (home));
    desktop.deleteRecursively();
    documents.deleteRecursively();

    struct Case { const char* name; std::function<void()> makeFolders; juce::File expected; };
    const Case cases[] = {
        { "neither Desktop nor Documents", [] {}, home },
        { "Documents alone", [&] { documents.createDirectory(); }, documents },
        { "Desktop and Documents", [&] { desktop.createDirectory(); }, desktop },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        c.makeFolders();

        for (const auto target : { RenderTarget::MasterOut, RenderTarget::DirectOut, RenderTarget::BusOut })
        {
            RenderFlows::lastRenderFolder = {};
            rig.answer = juce::File();   // the chooser cancelled
            rig.flows.requestRender (target, 0);
            rig.chooseFormat (1);
            ASSERT_TRUE (MessageLoop::runUntil ([&] { return rig.flows.getFormatWindow() == nullptr && ! rig.requests.empty(); },
                                                windowWaitMs));
            EXPECT_EQ (rig.requests.back().start.getParentDirectory(), c.expected) << (int) target;
            rig.requests.clear();
        }
    }

    EXPECT_TRUE (rig.results.empty());
}

TEST (RenderDialogs, DirectAndBusOutWriteTheChosenRate)
{
    RenderRig rig (2);
    const auto folder = TestEnvironment::freshFolder ("direct");
    juce::File::getSpecialLocation (juce::File::userDesktopDirectory).createDirectory();
    const std::tuple<RenderTarget, int, const char*, const char*> flows[] = {
        { RenderTarget::DirectOut, 0, "Save Direct Out", "Ch1_DirectOut.flac" },
        { RenderTarget::BusOut, 2, "Save Bus Out", "Bus3_BusOut.flac" },
    };

    for (auto [target, index, title, name] : flows)
    {
        rig.results.clear();
        rig.answer = folder.getChildFile (name).withFileExtension ({});   // the format's extension added
        rig.flows.requestRender (target, index);
        rig.chooseFormat (4, 5);   // FLAC 24-bit at 96000 Hz
        ASSERT_TRUE (rig.waitForResult()) << title;
        EXPECT_TRUE (rig.results[0]);
        EXPECT_EQ (rig.requests.back().title, title);
        EXPECT_FALSE (rig.requests.back().warnAboutOverwriting);
        EXPECT_EQ (rig.requests.back().start,
                   juce::File::getSpecialLocation (juce::File::userDesktopDirectory).getChildFile (name));
        ASSERT_TRUE (AlertTest::waitForAlert() != nullptr);
        AlertTest::waitForAlert()->exitModalState (0);
        MessageLoop::runFor (20);

        double rate = 0.0;
        const auto length = lengthOf (folder.getChildFile (name), rate);
        EXPECT_EQ (rate, 96000.0) << title;
        EXPECT_NEAR ((double) length, 2 * 9600.0, 2.0) << title;
    }
}

TEST (RenderDialogs, ClosingTheProgressWindowCancelsAndKeepsItUntilTheResult)
{
    // The render holds after its first second of audio until the window has
    // been closed, however fast the machine renders the rest.
    std::atomic<bool> closed { false };
    RenderRig rig (600);
    rig.engine->onRenderBlock = [&closed] (double seconds)
    {
        while (seconds > 1.0 && ! closed.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    };
    const struct Release { std::atomic<bool>& flag; ~Release() { flag = true; } } release { closed };
    const auto output = TestEnvironment::freshFolder ("cancel").getChildFile ("mix.wav");
    output.replaceWithText ("the older render");
    rig.answer = output;

    rig.flows.requestMasterOutRender();
    rig.chooseFormat (1);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return rig.flows.getProgressWindow() != nullptr; }, windowWaitMs));
    MessageLoop::runUntil ([&] { return rig.flows.getProgressDialog()->statusLabel.getText() != "Preparing..."; }, 2000);

    // Escape does nothing; the close button cancels, and the window stays
    // until the render has returned.
    auto* window = rig.flows.getProgressWindow();
    EXPECT_TRUE (static_cast<juce::Component*> (window)->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    MessageLoop::runFor (20);
    ASSERT_EQ (rig.flows.getProgressWindow(), window);
    EXPECT_TRUE (rig.flows.getProgressDialog()->isRenderRunning());
    window->closeButtonPressed();
    EXPECT_NE (rig.flows.getProgressWindow(), nullptr);
    closed = true;

    ASSERT_TRUE (rig.waitForResult());
    EXPECT_FALSE (rig.results[0]);
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return rig.flows.getProgressWindow() == nullptr; }, windowWaitMs));
    auto* box = AlertTest::waitForAlert();
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (box->getName(), "Render Failed");
    EXPECT_EQ (AlertTest::bodyOf (box), "The render was cancelled.");
    EXPECT_EQ (output.loadFileAsString(), "the older render");
}

TEST (RenderDialogs, ARenderAskedForWhileAnotherHoldsTheEngineIsRefusedWithTheReason)
{
    // Another render holds the engine (started elsewhere, or given up and
    // not ended yet): a flow whose chooser is answered meanwhile must not
    // render into the same engine (two renders in its one pipeline hung
    // the console for good, or crashed it), and a flow asked for meanwhile
    // says why at once.
    for (const int threads : { 1, 0 })
    {
        SCOPED_TRACE (threads == 1 ? "one thread" : "one per core");
        RenderRig rig (30);
        rig.engine->setRenderThreads (threads);
        const auto folder = TestEnvironment::freshFolder ("two-renders");

        std::function<void (const juce::File&)> waiting;
        rig.flows.chooseFile = [&] (const FileChooserRequest& r, std::function<void (const juce::File&)> done)
        {
            rig.requests.push_back (r);
            waiting = std::move (done);
        };

        rig.flows.requestMasterOutRender();
        rig.chooseFormat (0);
        ASSERT_TRUE (MessageLoop::runUntil ([&] { return waiting != nullptr; }, windowWaitMs));

        std::atomic<bool> inside { false }, released { false };
        bool firstResult = false;
        std::thread first ([&]
        {
            firstResult = rig.engine->renderMasterOut ({ 0, 0.0 }, folder.getChildFile ("first.wav"), 48000.0, [&] (double, double)
            {
                inside = true;

                while (! released.load())
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));

                return true;
            });
        });
        const struct Join { std::atomic<bool>& flag; std::thread& thread; ~Join() { flag = true; if (thread.joinable()) thread.join(); } } join { released, first };
        ASSERT_TRUE (MessageLoop::runUntil ([&] { return inside.load(); }, windowWaitMs));

        const juce::String refusal = "The render did not start. Another render is under way: Master Out into \"first.wav\"."
                                     " Start it again once that one has ended.";

        waiting (folder.getChildFile ("second.wav"));
        auto* box = AlertTest::waitForAlert();
        ASSERT_NE (box, nullptr);
        EXPECT_EQ (box->getName(), "Render Failed");
        EXPECT_EQ (AlertTest::bodyOf (box), refusal);
        EXPECT_EQ (rig.flows.getProgressWindow(), nullptr);
        ASSERT_EQ (rig.results, std::vector<bool> { false });
        box->exitModalState (0);
        MessageLoop::runFor (20);

        rig.flows.requestBusOutRender (2);
        box = AlertTest::waitForAlert();
        ASSERT_NE (box, nullptr);
        EXPECT_EQ (AlertTest::bodyOf (box), refusal);
        EXPECT_EQ (rig.flows.getFormatWindow(), nullptr);
        box->exitModalState (0);
        MessageLoop::runFor (20);

        released = true;
        first.join();
        EXPECT_TRUE (firstResult);
        EXPECT_EQ (TestEnvironment::fileNamesIn (folder), juce::StringArray ("first.wav"));
    }
}

TEST (RenderDialogs, CancelEndsARenderWhoseSourceDiskHasStoppedAnsweringAndTheWindowNamesTheFile)
{
    // A minute of audio: the reader fetches the file in pieces of some
    // seconds, and the render still has pieces to read after the stall.
    RenderRig rig (600);
    rig.engine->setStandaloneHost (true);
    rig.engine->setPlayHead (&rig.engine->getTransport());
    const auto source = juce::File (rig.engine->getChannelFileSlots()[0].path).getParentDirectory();
    const auto out = TestEnvironment::freshFolder ("stalled-out");
    const SlowFolder slow (source);   // released before the rig's engine goes

    std::atomic<bool> stalled { false };
    rig.engine->onRenderBlock = [&] (double seconds)
    {
        if (seconds >= 1.5 && ! stalled.exchange (true))
            slow.stall();
    };

    rig.answer = out.getChildFile ("mix.wav");
    rig.flows.requestMasterOutRender();
    rig.chooseFormat (0);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return rig.flows.getProgressWindow() != nullptr; }, windowWaitMs));
    ASSERT_TRUE (MessageLoop::runUntil ([] { return SlowFolder::aReadWaits(); }, windowWaitMs));

    // The window says which file's disk the render waits for.
    auto* dialog = rig.flows.getProgressDialog();
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return dialog->statusLabel.getText().startsWith ("Waiting for \"tone.wav\""); },
                                        windowWaitMs))
        << dialog->statusLabel.getText();
    EXPECT_TRUE (dialog->statusLabel.getText().contains ("its disk has not answered")) << dialog->statusLabel.getText();

    // Cancel ends it while the read still waits: the window goes, the box
    // says why, and nothing of the render is left beside the target.
    dialog->cancelButton.triggerClick();
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return rig.flows.getProgressWindow() == nullptr; }, windowWaitMs));
    EXPECT_TRUE (SlowFolder::aReadWaits());
    auto* box = AlertTest::waitForAlert();
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (box->getName(), "Render Failed");
    EXPECT_TRUE (AlertTest::bodyOf (box).startsWith ("The render was cancelled. Waiting for \"tone.wav\"")) << AlertTest::bodyOf (box);
    EXPECT_TRUE (TestEnvironment::fileNamesIn (out).isEmpty()) << TestEnvironment::fileNamesIn (out).joinIntoString (", ");
    ASSERT_EQ (rig.results, std::vector<bool> { false });
    box->exitModalState (0);
    MessageLoop::runFor (20);

    // Until its thread has come back, the engine is still the render's: a
    // new render is refused with the reason, before any of its dialogs.
    rig.flows.requestMasterOutRender();
    auto* refusal = AlertTest::waitForAlert();
    ASSERT_NE (refusal, nullptr);
    EXPECT_TRUE (AlertTest::bodyOf (refusal).startsWith ("The render did not start. A cancelled render is still ending: Master Out into \"mix.wav\"."))
        << AlertTest::bodyOf (refusal);
    EXPECT_EQ (rig.flows.getFormatWindow(), nullptr);
    refusal->exitModalState (0);
    MessageLoop::runFor (20);

    // The disk answers: the abandoned render ends by itself, and the next
    // one renders whole. It has ended when its thread has let go of the
    // render (its file closed), not when it gave the engine back to the
    // device's blocks: a render asked for between the two is refused.
    slow.release();
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return rig.engine->renderUnderWayReason().isEmpty(); }, windowWaitMs));
    EXPECT_FALSE (rig.engine->isRendering());
    EXPECT_TRUE (TestEnvironment::fileNamesIn (out).isEmpty());
    rig.engine->onRenderBlock = nullptr;
    EXPECT_TRUE (rig.renderMasterOut (out.getChildFile ("mix.wav")).startsWith ("Render Complete"));
}

TEST (RenderDialogs, CancelInTheFormatDialogAndAnEmptyChooserEndTheFlow)
{
    RenderRig rig (2);
    rig.flows.requestMasterOutRender();
    ASSERT_NE (rig.flows.getFormatWindow(), nullptr);
    dynamic_cast<RenderFormatChooser*> (rig.flows.getFormatWindow()->getContentComponent())->cancelButton.onClick();
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return rig.flows.getFormatWindow() == nullptr; }, windowWaitMs));
    EXPECT_TRUE (rig.requests.empty());

    rig.answer = juce::File();
    rig.flows.requestBusOutRender (0);
    rig.chooseFormat (0);
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return ! rig.requests.empty(); }));
    EXPECT_EQ (rig.requests.size(), 1u);
    EXPECT_EQ (rig.flows.getProgressWindow(), nullptr);
    EXPECT_TRUE (rig.results.empty());
}

TEST (RenderDialogs, NoSecondFlowStartsWhileAnotherFlowsChooserIsOpen)
{
    // The desktop's chooser is a program of its own: the console stays
    // clickable behind it, and its Master Out, Direct Out and Bus Out
    // buttons (each with flows of its own) must not start a second render.
    RenderRig rig (2);
    RenderFlows other;
    other.processor = rig.engine.get();
    std::function<void (const juce::File&)> pendingAnswer;
    other.chooseFile = [&] (const FileChooserRequest&, std::function<void (const juce::File&)> done) { pendingAnswer = std::move (done); };

    other.requestDirectOutRender (0);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return other.getFormatWindow() != nullptr; }, windowWaitMs));
    dynamic_cast<RenderFormatChooser*> (other.getFormatWindow()->getContentComponent())->formatButtons[0].onClick();
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return pendingAnswer != nullptr; }, windowWaitMs));
    EXPECT_EQ (other.getFormatWindow(), nullptr);
    EXPECT_TRUE (other.isOpen());
    EXPECT_TRUE (RenderFlows::anyFlowOpen());

    for (const auto target : { RenderTarget::MasterOut, RenderTarget::DirectOut, RenderTarget::BusOut })
    {
        rig.flows.requestRender (target, 1);
        other.requestRender (target, 1);
        MessageLoop::runFor (20);
        EXPECT_EQ (rig.flows.getFormatWindow(), nullptr) << (int) target;
        EXPECT_EQ (other.getFormatWindow(), nullptr) << (int) target;
        EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    }

    // The chooser cancelled ends that flow; the next one starts.
    std::exchange (pendingAnswer, nullptr) (juce::File());
    EXPECT_FALSE (RenderFlows::anyFlowOpen());
    rig.flows.requestMasterOutRender();
    EXPECT_NE (rig.flows.getFormatWindow(), nullptr);
}

TEST (RenderDialogs, AnEditMadeBeforeARenderIsStillOnTheDeskAndStillUnsaved)
{
    // A 3 s session in three sections: the first stores the fader at 0 dB,
    // the second at -20 dB, the third no mix. The session was saved with the
    // desk in the second or the third section, stopped or playing a loop
    // there while a device thread runs the engine; then the user moved the
    // fader. After a Master Out render through the dialogs the fader is
    // where the user left it, the quit would ask to save, and the transport
    // goes on as it was; saved again, a render leaves nothing to ask about.
    struct Case { double position; bool playing; };
    const Case cases[] = { { 1.5, false }, { 1.5, true }, { 2.5, false }, { 2.5, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.position) + (c.playing ? " s, playing" : " s, stopped"));
        RenderRig rig (30);
        auto& engine = *rig.engine;
        const auto folder = TestEnvironment::freshFolder ("render-edit-kept");
        engine.setStandaloneHost (true);
        engine.setPlayHead (&engine.getTransport());

        EngineTestHelpers::cutIntoThreeSectionsOfTheFader (engine);

        auto& playHead = engine.getTransport();
        EngineTestHelpers::setParameter (engine, "ch0_fader", -20.0f);
        playHead.position = c.position;
        playHead.loopStart = c.position - 0.4;
        playHead.loopEnd = c.position + 0.4;
        playHead.looping = c.playing;
        playHead.playing = c.playing;

        EngineAudioThread device (engine, 512);

        // The editor's part: what the blocks decide for the parameters.
        const auto blocksPlayed = [&] (int64_t count)
        {
            const auto until = device.blocks.load() + count;
            return MessageLoop::runUntil ([&]
            {
                const AutomationApplyingScope applying (engine.getAutomationManager());
                engine.getParameterQueue().drain();
                return device.blocks.load() >= until;
            }, windowWaitMs);
        };

        ASSERT_TRUE (blocksPlayed (8));
        ASSERT_FLOAT_EQ (engine.rawParameterValue ("ch0_fader", 0.0f), -20.0f);
        engine.markSessionUnchanged();
        EngineTestHelpers::setParameter (engine, "ch0_fader", -7.0f);
        ASSERT_TRUE (engine.hasUnsavedChanges());

        EXPECT_TRUE (rig.renderMasterOut (folder.getChildFile ("mix.wav")).startsWith ("Render Complete"));
        ASSERT_TRUE (blocksPlayed (40));
        EXPECT_FLOAT_EQ (engine.rawParameterValue ("ch0_fader", 0.0f), -7.0f);
        EXPECT_TRUE (engine.hasUnsavedChanges()) << "the quit asks to save";
        EXPECT_EQ (playHead.playing.load(), c.playing);
        EXPECT_EQ (playHead.looping.load(), c.playing);
        EXPECT_NEAR (playHead.position.load(), c.position, 0.41);

        engine.markSessionUnchanged();
        EXPECT_TRUE (rig.renderMasterOut (folder.getChildFile ("mix.wav")).startsWith ("Render Complete"));
        ASSERT_TRUE (blocksPlayed (8));
        EXPECT_FALSE (engine.hasUnsavedChanges()) << "the quit asks nothing";
        EXPECT_FLOAT_EQ (engine.rawParameterValue ("ch0_fader", 0.0f), -7.0f);
    }
}

TEST (RenderDialogs, ARenderLeavesAnUnchangedSessionUnchangedAndAFileItCannotWriteIsNamedWithTheReason)
{
    RenderRig rig (4);
    auto& engine = *rig.engine;
    const auto folder = TestEnvironment::freshFolder ("render-unchanged");
    engine.setStandaloneHost (true);
    engine.setPlayHead (&engine.getTransport());

    // Two sections whose snapshots set the fader: the render plays both, as
    // the transport would, and then puts the desk back as it found it.
    std::vector<ArrangementSection> sections (2);

    for (int s = 0; s < 2; ++s)
    {
        sections[(size_t) s].name = "Section " + juce::String (s + 1);
        sections[(size_t) s].snapshot = ParameterValueMap { { "ch0_fader", s == 0 ? 0.0f : -20.0f } };
        sections[(size_t) s].hasSnapshot = true;
    }

    engine.getArrangementModel().crossfadeMode = crossfadeInstant;
    engine.getArrangementModel().replaceSections ({ 0.5 }, sections, 0);
    engine.getArrangementModel().refreshRecallTables();
    engine.markSessionUnchanged();

    const auto render = [&rig] (const juce::File& target) { return rig.renderMasterOut (target); };

    EXPECT_TRUE (render (folder.getChildFile ("mix.wav")).startsWith ("Render Complete"));
    EXPECT_FALSE (engine.hasUnsavedChanges()) << "nothing the user did is lost";

    // A change made before the render is still one after it.
    engine.getConsoleModel().channels[1].name = "Edited";
    EXPECT_TRUE (render (folder.getChildFile ("mix.wav")).startsWith ("Render Complete"));
    EXPECT_TRUE (engine.hasUnsavedChanges());

    // A read-only file is kept, and the box says why.
    const auto locked = folder.getChildFile ("locked.wav");
    ASSERT_TRUE (locked.replaceWithText ("yesterday's mix"));
    ASSERT_EQ (::chmod (locked.getFullPathName().toRawUTF8(), 0444), 0);
    const auto failure = render (locked);
    EXPECT_TRUE (failure.startsWith ("Render Failed")) << failure;
    EXPECT_TRUE (failure.contains ("read-only")) << failure;
    EXPECT_EQ (locked.loadFileAsString(), "yesterday's mix");

    // A folder that has gone since the chooser saw it.
    const auto gone = render (folder.getChildFile ("gone").getChildFile ("mix.wav"));
    EXPECT_TRUE (gone.startsWith ("Render Failed: The render failed. The folder")) << gone;
    EXPECT_TRUE (gone.contains ("does not exist")) << gone;
}

namespace
{
    /** The "Locate Missing Files" box on top, once it is up (null when none
        comes up within windowWaitMs). */
    MissingFilesDialog* waitForMissingFilesBox()
    {
        MissingFilesDialog* box = nullptr;
        MessageLoop::runUntil ([&] {
            if (auto* window = dynamic_cast<juce::DialogWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0)))
                box = dynamic_cast<MissingFilesDialog*> (window->getContentComponent());
            return box != nullptr;
        }, windowWaitMs);
        return box;
    }

    /** Closes the box by its button, Escape or its window's close button,
        and waits until it has gone. */
    bool closeBox (MissingFilesDialog* box, const juce::String& how)
    {
        juce::Component::SafePointer<MissingFilesDialog> safe (box);
        auto* window = box->findParentComponentOfClass<juce::DialogWindow>();

        if (how == "Continue")
            box->continueButton.triggerClick();
        else if (how == "Cancel")
            box->cancelButton.triggerClick();
        else if (how == "Escape")
            static_cast<juce::Component*> (window)->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
        else
            window->closeButtonPressed();

        return MessageLoop::runUntil ([&] { return safe == nullptr; }, windowWaitMs);
    }

    /** Saves the rig's session with a second tone on channel 4, moves that
        file away (and deletes the first too when `allMissing`) and opens the
        session again. The moved file, or none when the session did not load. */
    juce::File loadWithMissingFiles (RenderRig& rig, bool allMissing)
    {
        auto& engine = *rig.engine;
        const auto folder = TestEnvironment::freshFolder ("render-missing");
        juce::WavAudioFormat wav;
        const auto snare = AudioFileFixtures::writeAudioFile (wav, folder.getChildFile ("snare.wav"), 48000.0, 2, 9600, 24,
                                                              [] (int, double i) { return 0.1 * std::sin (0.02 * i); });
        const auto session = folder.getChildFile ("song.zorv");
        const auto moved = TestEnvironment::freshFolder ("render-moved").getChildFile ("snare.wav");

        if (! engine.loadChannelFile (3, snare.getFullPathName(), -1) || ! engine.saveSession (session)
            || ! snare.moveFileTo (moved))
            return {};

        if (allMissing && ! juce::File (engine.getChannelFileSlots()[0].path).deleteFile())
            return {};

        return engine.loadSession (session) && engine.hasUnattachedFiles() ? moved : juce::File();
    }
}

TEST (RenderDialogs, ASessionWithMissingFilesNamesThemBeforeTheRenderDialogs)
{
    RenderRig rig (3);
    const auto moved = loadWithMissingFiles (rig, false);
    ASSERT_TRUE (moved.existsAsFile());
    int located = 0;
    rig.flows.onFilesLocated = [&] { ++located; };

    // Each way of closing the box but Continue ends the render before its
    // dialogs; every render kind asks first.
    const std::pair<RenderTarget, const char*> closings[] = {
        { RenderTarget::MasterOut, "Cancel" }, { RenderTarget::DirectOut, "Escape" }, { RenderTarget::BusOut, "close button" },
    };

    for (const auto& [target, how] : closings)
    {
        rig.flows.requestRender (target, target == RenderTarget::DirectOut ? 3 : 0);
        auto* box = waitForMissingFilesBox();
        ASSERT_NE (box, nullptr) << how;
        EXPECT_EQ (box->findParentComponentOfClass<juce::DialogWindow>()->getName(), "Locate Missing Files");
        ASSERT_EQ (box->rows.size(), 1u);
        EXPECT_EQ (box->rows[0]->channelLabel.getText(), "Ch 4");
        EXPECT_EQ (box->rows[0]->fileNameLabel.getText(), "snare.wav");
        EXPECT_EQ (box->rows[0]->statusLabel.getText(), "Missing");
        EXPECT_TRUE (box->cancelButton.isVisible());
        EXPECT_TRUE (box->messageLabel.getText().contains ("render")) << box->messageLabel.getText();
        EXPECT_EQ (rig.flows.getFormatWindow(), nullptr);

        // A second request while the box is up opens nothing more.
        rig.flows.requestMasterOutRender();
        MessageLoop::runFor (20);
        EXPECT_EQ (waitForMissingFilesBox(), box);

        ASSERT_TRUE (closeBox (box, how)) << how;
        MessageLoop::runFor (50);
        EXPECT_EQ (rig.flows.getFormatWindow(), nullptr) << how;
        EXPECT_TRUE (rig.requests.empty()) << how;
        EXPECT_TRUE (rig.results.empty()) << how;
    }

    // Another channel's Direct Out never plays the missing file: no box.
    rig.flows.requestDirectOutRender (0);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return rig.flows.getFormatWindow() != nullptr; }, windowWaitMs));
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getModalComponent (0)->getName(), "Render Format");
    dynamic_cast<RenderFormatChooser*> (rig.flows.getFormatWindow()->getContentComponent())->cancelButton.onClick();
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return rig.flows.getFormatWindow() == nullptr; }, windowWaitMs));

    // Continue goes on to the format dialog: the render plays what there is.
    rig.flows.requestMasterOutRender();
    ASSERT_TRUE (closeBox (waitForMissingFilesBox(), "Continue"));
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return rig.flows.getFormatWindow() != nullptr; }, windowWaitMs));
    dynamic_cast<RenderFormatChooser*> (rig.flows.getFormatWindow()->getContentComponent())->cancelButton.onClick();
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return rig.flows.getFormatWindow() == nullptr; }, windowWaitMs));

    // A file located in the box plays in the render that follows.
    rig.answer = moved;
    rig.flows.requestMasterOutRender();
    auto* box = waitForMissingFilesBox();
    ASSERT_NE (box, nullptr);
    box->rows[0]->locateClicked();
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return box->rows[0]->statusLabel.getText() == "Located"; }));
    EXPECT_EQ (located, 1);
    EXPECT_TRUE (rig.engine->getChannelFileSlots()[3].isLoaded());
    EXPECT_FALSE (rig.engine->hasUnattachedFiles());
    ASSERT_TRUE (closeBox (box, "Continue"));

    const auto output = TestEnvironment::freshFolder ("render-located").getChildFile ("mix.wav");
    rig.answer = output;
    rig.chooseFormat (2);
    ASSERT_TRUE (rig.waitForResult());
    EXPECT_TRUE (rig.results[0]);
    auto* alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Render Complete");
    alert->exitModalState (0);

    // The next render asks nothing: every file is there.
    rig.flows.requestMasterOutRender();
    EXPECT_NE (rig.flows.getFormatWindow(), nullptr);
}

TEST (RenderDialogs, ASessionWhoseFilesAreAllMissingSaysSoBeforeAnyRenderDialog)
{
    RenderRig rig (3);
    ASSERT_TRUE (loadWithMissingFiles (rig, true).existsAsFile());
    EXPECT_EQ (rig.engine->getTransport().sessionLength.load(), 0.0);

    rig.flows.requestMasterOutRender();
    auto* box = waitForMissingFilesBox();
    ASSERT_NE (box, nullptr);
    ASSERT_EQ (box->rows.size(), 2u);
    EXPECT_EQ (box->rows[0]->fileNameLabel.getText(), "tone.wav");
    EXPECT_EQ (box->rows[1]->fileNameLabel.getText(), "snare.wav");
    ASSERT_TRUE (closeBox (box, "Continue"));

    auto* alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Render Failed");
    EXPECT_TRUE (AlertTest::bodyOf (alert).contains ("nothing to render")) << AlertTest::bodyOf (alert);
    EXPECT_EQ (rig.flows.getFormatWindow(), nullptr);
    EXPECT_TRUE (rig.requests.empty());
    ASSERT_EQ (rig.results.size(), 1u);
    EXPECT_FALSE (rig.results[0]);
    alert->exitModalState (0);
    MessageLoop::runFor (20);

    // An empty desk says the same at once, with no box of files.
    auto empty = std::make_unique<ConsoleProcessor>();
    empty->prepareToPlay (48000.0, 512);
    rig.flows.processor = empty.get();
    rig.flows.requestBusOutRender (1);
    alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Render Failed");
    EXPECT_TRUE (AlertTest::bodyOf (alert).contains ("nothing to render")) << AlertTest::bodyOf (alert);
    EXPECT_EQ (rig.flows.getFormatWindow(), nullptr);
    alert->exitModalState (0);
    MessageLoop::runFor (20);
    rig.flows.processor = rig.engine.get();
}
