/*
 * Drives the console's session buttons, desk menu and missing-files dialog against a prepared
 * ConsoleProcessor and real files in fresh folders, then checks layout, chooser requests, alert
 * boxes and what ends up on disk. A Rig places SessionControls in a parent component and answers
 * each chooser request from a queue of files. An empty file, given when the queue runs out, acts
 * as a cancel. The Rig also journals hook calls and chooser titles, so a test can compare the
 * order of events as one joined string. Alerts are found through AlertTest and closed with a
 * chosen result, and the message loop is pumped between steps because choosers, saves, loads and
 * toast hides run deferred.
 */
#include "console/ConsoleProcessor.h"
#include "support/AlertTestSupport.h"
#include "support/AudioFileFixtures.h"
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "support/TestEnvironment.h"
#include "session/DeskUnits.h"
#include "ui/dialogs/MissingFilesDialog.h"
#include "ui/dialogs/SessionControls.h"
#include "ui/controls/VintageLookAndFeel.h"

#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <cmath>

/*  The session commands against a real engine and real files: the choosers
    are answered by the test, the boxes are read and answered as they open,
    and every file is read back from disk. */

namespace
{
    // Builds an engine ready for the session tests: registering the basic formats lets it open WAV
    // files such as those from writeTone, and prepareToPlay gives it a 48 kHz rate with 512-sample
    // blocks.
    std::unique_ptr<ConsoleProcessor> preparedEngine()
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getAudioFileFormats().registerBasicFormats();
        engine->prepareToPlay (48000.0, 512);
        return engine;
    }

    // Creates the parent folder first, so tests can name files inside folders that do not exist
    // yet (audio/, Audio/, Samples/). The sample function gives channel ch a sine of amplitude
    // 0.25 that advances 0.05 × (ch + 1) radians per sample index: 0.05 on channel 0 and 0.10 on
    // channel 1.
    juce::File writeTone (const juce::File& file)
    {
        juce::WavAudioFormat wav;
        file.getParentDirectory().createDirectory();
        return AudioFileFixtures::writeAudioFile (wav, file, 48000.0, 2, 4800, 24,
                                                  [] (int ch, double i) { return 0.25 * std::sin (0.05 * (ch + 1) * i); });
    }

    /** The controls in an editor-like parent, with a scripted chooser and a
        journal of hooks, requests and boxes. */
    struct Rig
    {
        Rig()
        {
            // Set before the parent and controls are sized, so every component laid out here uses
            // this look and feel; the destructor clears it again before the member dies.
            juce::LookAndFeel::setDefaultLookAndFeel (&look);
            parent.setSize (900, 400);
            parent.addAndMakeVisible (controls);
            controls.setBounds (10, 4, 400, 30);
            controls.processor = engine.get();
            // A few milliseconds for the rebuild and 150 ms for the toast keep the tests' waits
            // short; the toast test leans on this 150 ms hide to end a toast that was given a much
            // longer time.
            controls.rebuildDelayMs = 5;
            controls.toastMs = 150;
            // The journal records hooks in call order, so tests can assert sequences such as
            // "chooser Open Zorv Session|started|finished".
            controls.onSessionLoadStarted = [this] { journal.add ("started"); };
            controls.onSessionLoadFinished = [this]
            {
                // A modal component still up when the refresh finishes means the console was
                // rebuilt under a box or dialog; the missing-files test checks for exactly that
                // entry.
                const bool boxUp = juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0;
                journal.add (boxUp ? "finished with box" : "finished");
            };
            // Records every request and journals its title before answering, so tests can check
            // both the order of events and the start folder each chooser was given.
            controls.chooseFile = [this] (const FileChooserRequest& r, std::function<void (const juce::File&)> done)
            {
                requests.push_back (r);
                journal.add ("chooser " + r.title);
                // The front of the queue answers first; with the queue empty the answer is an
                // empty file, which the tests treat as a cancelled chooser.
                const auto answer = answers.empty() ? juce::File() : answers.front();

                if (! answers.empty())
                    answers.erase (answers.begin());

                // The callback runs at once, inside the chooser call, so whatever the controls do
                // with the file starts before this lambda returns.
                done (answer);
            };
        }

        ~Rig()
        {
            // Always index 0: each exitModalState takes that box off the active stack, so the loop
            // ends once no box is left open.
            while (auto* modal = juce::ModalComponentManager::getInstance()->getModalComponent (0))
                modal->exitModalState (0);
            // Lets the closed boxes' callbacks and any posted calls run while the controls and
            // engine still exist.
            MessageLoop::runFor (20);
            // Cleared here because the default would otherwise still point at the look member,
            // which is destroyed right after this body.
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        }

        /** Lets the message loop run a while, and on until a save under way
            has landed. */
        void settle()
        {
            // The first 60 ms let a posted save actually begin; without them isSaving could read
            // false before the save starts, and the wait would return at once.
            MessageLoop::runFor (60);
            // Waits up to 60 seconds for the save in progress to land on disk.
            MessageLoop::runUntil ([this] { return ! controls.isSaving(); }, 60000);
        }

        /** A change of the user's: the save questions have something to ask about. */
        void edit() { engine->getConsoleModel().channels[0].name = "Edit " + juce::String (++edits); }

        /** Answers the box now open with its result; false without one. */
        bool answer (const juce::String& title, int result)
        {
            // A null result means no box came up; the function then returns false, so a caller's
            // ASSERT_TRUE stops the test.
            auto* alert = AlertTest::waitForAlert();

            if (alert == nullptr)
                return false;

            EXPECT_EQ (alert->getName(), title);
            // Results as the tests use them: in "Save Current Session?" 1 saves first and 2 opens
            // without saving; in "Replace Existing File?" and "New Session" 0 cancels and 1 goes
            // ahead.
            alert->exitModalState (result);
            // Gives the box's callback time to run before the caller checks its effects.
            MessageLoop::runFor (20);
            return true;
        }

        // Declared first, so it is destroyed last, after the controls that draw with it.
        VintageLookAndFeel look;
        // Declared before the controls, so the engine outlives them while their processor pointer
        // refers to it.
        std::unique_ptr<ConsoleProcessor> engine = preparedEngine();
        juce::Component parent;
        SessionControls controls;
        std::vector<FileChooserRequest> requests;
        // Queue of chooser answers, used front first, one per request.
        std::vector<juce::File> answers;
        // Each entry is one of "chooser <title>", "started", "finished" or "finished with box".
        juce::StringArray journal;
        // Counter that gives every edit a new channel name, so each call counts as a change.
        int edits = 0;
    };

}

TEST (SessionControls, FiveButtonsShareTheInsetRow)
{
    // Without a parent only the controls' own layout applies; the 203-pixel width gives an uneven
    // split that tests the remainder.
    SessionControls c;
    c.setSize (203, 30);
    const juce::String names[] = { "New", "Open", "Save", "Save As", "Desk" };
    juce::TextButton* buttons[] = { &c.newButton, &c.openButton, &c.saveButton, &c.saveAsButton, &c.deskButton };

    // (203 - 2) / 5 = 40 per slot, the last one takes the remaining 41.
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ (buttons[i]->getButtonText(), names[i]);
        EXPECT_EQ (buttons[i]->getY(), 3);
        EXPECT_EQ (buttons[i]->getHeight(), 24);
        // Each button sits 1 px inside its 40 px slot on both sides, giving 38 px (39 in the last,
        // 41 px slot); y 3 and height 24 in a 30 px row leave 3 px above and below.
        EXPECT_EQ (buttons[i]->getX(), 1 + 40 * i + 1) << i;
        EXPECT_EQ (buttons[i]->getWidth(), i < 4 ? 38 : 39) << i;
    }
}

TEST (SessionControls, WithoutADocumentsFolderTheChoosersStartInTheHomeFolder)
{
    // A chooser opened in a folder that is not there lists nothing, and a
    // session saved there fails.
    Rig rig;
    rig.engine->stopTimer();   // its diagnostics report, written into Documents each second, would make that folder again
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    ASSERT_TRUE (documents.isAChildOf (home));
    // The assertion just before keeps this recursive delete inside the home folder.
    documents.deleteRecursively();

    rig.answers.push_back (juce::File());   // cancelled
    rig.controls.saveButton.triggerClick();
    rig.settle();
    rig.answers.push_back (juce::File());
    rig.controls.openButton.triggerClick();
    rig.settle();

    ASSERT_EQ (rig.requests.size(), 2u);
    // Save has no session file yet, so it asks for a name, starting at Untitled.zorv in the
    // fallback folder; Open starts at the folder itself.
    EXPECT_EQ (rig.requests[0].start, home.getChildFile ("Untitled.zorv"));
    EXPECT_EQ (rig.requests[1].start, home);
}

TEST (SessionControls, SaveWithoutASessionFileAsksForANameAndForcesTheExtension)
{
    struct Case { const char* chosen; const char* written; };
    // ".zorv" is appended unless the name already ends in it, in any case: "mix.txt" becomes
    // "mix.txt.zorv", not "mix.zorv", and "Loud.ZORV" stays as typed.
    const Case cases[] = { { "mix.txt", "mix.txt.zorv" }, { "mix", "mix.zorv" }, { "Loud.ZORV", "Loud.ZORV" } };

    for (const auto& c : cases)
    {
        Rig rig;
        const auto folder = TestEnvironment::freshFolder ("saveas");
        rig.answers.push_back (folder.getChildFile (c.chosen));
        rig.controls.saveButton.triggerClick();
        rig.settle();

        ASSERT_EQ (rig.requests.size(), 1u) << c.chosen;
        EXPECT_EQ (rig.requests[0].title, "Save Zorv Session");
        EXPECT_TRUE (rig.requests[0].forSaving);
        EXPECT_EQ (rig.requests[0].start,
                   juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Untitled.zorv"));

        const auto written = folder.getChildFile (c.written);
        EXPECT_TRUE (written.existsAsFile()) << c.chosen;
        EXPECT_EQ (rig.engine->getCurrentSessionFile(), written);
        ASSERT_NE (rig.controls.getStatusToast(), nullptr);
        EXPECT_EQ (rig.controls.getStatusToast()->getText(), "Session saved as " + juce::String (c.written));
        // Exactly one file shows the save leaves no second copy or leftover file beside the
        // session.
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 1);
    }
}

TEST (SessionControls, SaveOverwritesTheCurrentFileAndSaveAsStartsThere)
{
    Rig rig;
    const auto file = TestEnvironment::freshFolder ("current").getChildFile ("song.zorv");
    ASSERT_TRUE (rig.engine->saveSession (file));
    // The file is overwritten with junk, so a later "ZorvSession" in it can only come from the
    // Save below.
    file.replaceWithText ("stale");

    rig.controls.saveButton.triggerClick();
    rig.settle();
    // No chooser request means Save wrote straight to the engine's current session file.
    EXPECT_TRUE (rig.requests.empty());
    EXPECT_TRUE (file.loadFileAsString().contains ("ZorvSession"));
    EXPECT_EQ (rig.controls.getStatusToast()->getText(), "Session saved");

    rig.controls.saveAsButton.triggerClick();   // cancelled
    rig.settle();
    ASSERT_EQ (rig.requests.size(), 1u);
    // With a current file, Save As starts at that file rather than at Untitled.zorv.
    EXPECT_EQ (rig.requests[0].start, file);
}

TEST (SessionControls, SaveAsAsksBeforeReplacingTheFinalName)
{
    Rig rig;
    const auto folder = TestEnvironment::freshFolder ("replace");
    const auto existing = folder.getChildFile ("mix.zorv");
    existing.replaceWithText ("the older mix");

    // "mix" becomes "mix.zorv", which the user never saw: ask, and keep the
    // old file on Cancel.
    rig.answers.push_back (folder.getChildFile ("mix"));
    rig.controls.saveAsClicked();
    ASSERT_TRUE (rig.answer ("Replace Existing File?", 0));
    EXPECT_EQ (existing.loadFileAsString(), "the older mix");
    // The Rig's fresh engine had no session file, and a cancelled replace leaves it without one.
    EXPECT_FALSE (rig.engine->getCurrentSessionFile().exists());

    rig.answers.push_back (folder.getChildFile ("mix"));
    rig.controls.saveAsClicked();
    ASSERT_TRUE (rig.answer ("Replace Existing File?", 1));
    // The save runs deferred after the box closes, so the test waits for it before reading the
    // file.
    rig.settle();
    EXPECT_TRUE (existing.loadFileAsString().contains ("ZorvSession"));
    EXPECT_EQ (rig.engine->getCurrentSessionFile(), existing);
}

TEST (SessionControls, FailedSaveSaysWhyAndStopsTheOpenThatWouldFollow)
{
    Rig rig;
    const auto folder = TestEnvironment::freshFolder ("failsave");
    // A plain file used as a folder makes any path under it unwritable.
    const auto notAFolder = folder.getChildFile ("plain.txt");
    notAFolder.replaceWithText ("x");

    // Open -> "Save" -> Save As into a place that cannot be written.
    rig.answers.push_back (notAFolder.getChildFile ("mix.zorv"));
    rig.edit();
    rig.controls.openButton.triggerClick();
    // Result 1 saves before opening; with no session file that means the Save As chooser, answered
    // with the unwritable path.
    ASSERT_TRUE (rig.answer ("Save Current Session?", 1));

    auto* alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Save Failed");
    // The body is printed on failure, since only its opening sentence is fixed.
    EXPECT_TRUE (AlertTest::bodyOf (alert).startsWith ("The session was not saved. ")) << AlertTest::bodyOf (alert);
    alert->exitModalState (0);
    rig.settle();

    // Only the Save As chooser was shown: no Open chooser after the failure.
    ASSERT_EQ (rig.requests.size(), 1u);
    EXPECT_EQ (rig.requests[0].title, "Save Zorv Session");
    // No toast, because nothing was saved.
    EXPECT_EQ (rig.controls.getStatusToast(), nullptr);
}

TEST (SessionControls, OpenAsksToSaveOnlyWhenSomethingChanged)
{
    Rig rig;
    const auto folder = TestEnvironment::freshFolder ("openasks");

    // A new desk: straight to the chooser (cancelled here).
    rig.controls.openButton.triggerClick();
    // The Open chooser is posted rather than called at once, so the test waits for its journal
    // entry.
    MessageLoop::runUntil ([&] { return ! rig.journal.isEmpty(); });
    // No modal box: an unedited desk skips the save question.
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    EXPECT_EQ (rig.journal.joinIntoString ("|"), "chooser Open Zorv Session");

    // An edit: the question, then Save As and the chooser.
    rig.edit();
    // The first answer names the Save As target; the second, empty, cancels the Open chooser that
    // follows.
    rig.answers = { folder.getChildFile ("Saved.zorv"), juce::File() };
    rig.controls.openButton.triggerClick();
    ASSERT_TRUE (rig.answer ("Save Current Session?", 1));
    rig.settle();
    EXPECT_TRUE (folder.getChildFile ("Saved.zorv").existsAsFile());

    // Right after the save nothing is left to ask about.
    rig.journal.clear();
    rig.controls.openButton.triggerClick();
    MessageLoop::runUntil ([&] { return ! rig.journal.isEmpty(); });
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    EXPECT_EQ (rig.journal.joinIntoString ("|"), "chooser Open Zorv Session");
}

TEST (SessionControls, OpenAfterSaveCancelledDoesNothing)
{
    Rig rig;
    rig.edit();
    rig.controls.openButton.triggerClick();
    // Saving is chosen, but the empty queue cancels the Save As chooser, which must also stop the
    // open.
    ASSERT_TRUE (rig.answer ("Save Current Session?", 1));
    rig.settle();
    ASSERT_EQ (rig.requests.size(), 1u);   // the Save As chooser, cancelled
    EXPECT_EQ (rig.requests[0].title, "Save Zorv Session");
    EXPECT_FALSE (rig.journal.contains ("started"));
}

TEST (SessionControls, OpenLoadsBetweenTheHooksAndALoadErrorComesAfterTheRefresh)
{
    Rig rig;
    const auto folder = TestEnvironment::freshFolder ("open");
    const auto good = folder.getChildFile ("good.zorv");
    {
        // A second engine writes a session with channel 3 panned to 25, so loading it visibly
        // changes the rig's engine.
        auto other = preparedEngine();
        EngineTestHelpers::setParameter (*other, "ch3_pan", 25.0f);
        ASSERT_TRUE (other->saveSession (good));
    }

    rig.answers.push_back (good);
    rig.edit();
    rig.controls.openButton.triggerClick();
    // Result 2 opens without saving the edit.
    ASSERT_TRUE (rig.answer ("Save Current Session?", 2));
    MessageLoop::runUntil ([&] { return rig.journal.contains ("finished"); });

    EXPECT_EQ (rig.journal.joinIntoString ("|"), "chooser Open Zorv Session|started|finished");
    // With no session file yet, Open starts in Documents; the second open, below, starts in the
    // loaded session's folder.
    EXPECT_EQ (rig.requests[0].start, juce::File::getSpecialLocation (juce::File::userDocumentsDirectory));
    EXPECT_EQ (rig.engine->getCurrentSessionFile(), good);
    EXPECT_NEAR (rig.engine->getParameterState().getRawParameterValue ("ch3_pan")->load(), 25.0f, 1.0e-3f);

    // A broken file: the console is refreshed first, then the box.
    const auto broken = folder.getChildFile ("broken.zorv");
    broken.replaceWithText ("not a session");
    rig.journal.clear();
    rig.answers.push_back (broken);
    rig.edit();
    rig.controls.openButton.triggerClick();
    ASSERT_TRUE (rig.answer ("Save Current Session?", 2));
    // Waits until the chooser entry, "started" and "finished" are all in, since the error box
    // comes only after the refresh.
    MessageLoop::runUntil ([&] { return rig.journal.size() >= 3; });
    EXPECT_EQ (rig.journal.joinIntoString ("|"), "chooser Open Zorv Session|started|finished");
    EXPECT_EQ (rig.requests[1].start, folder);

    auto* alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Load Error");
    alert->exitModalState (0);
    // A failed load keeps the session file that was current before it.
    EXPECT_EQ (rig.engine->getCurrentSessionFile(), good);
}

TEST (SessionControls, NewSessionResetsTheDeskBetweenTheHooks)
{
    Rig rig;
    const auto file = TestEnvironment::freshFolder ("new").getChildFile ("old.zorv");
    // A loaded tone on channel 0 and a non-default pan give New Session something visible to
    // reset.
    ASSERT_TRUE (rig.engine->loadChannelFile (0, writeTone (file.getSiblingFile ("a.wav")).getFullPathName(), -1));
    EngineTestHelpers::setParameter (*rig.engine, "ch0_pan", -40.0f);
    ASSERT_TRUE (rig.engine->saveSession (file));

    // Cancel changes nothing.
    rig.controls.newButton.triggerClick();
    ASSERT_TRUE (rig.answer ("New Session", 0));
    rig.settle();
    // An empty journal shows that cancelling New Session calls neither hook.
    EXPECT_TRUE (rig.journal.isEmpty());
    EXPECT_EQ (rig.engine->getCurrentSessionFile(), file);

    rig.controls.newButton.triggerClick();
    ASSERT_TRUE (rig.answer ("New Session", 1));
    MessageLoop::runUntil ([&] { return rig.journal.contains ("finished"); });

    EXPECT_EQ (rig.journal.joinIntoString ("|"), "started|finished");
    EXPECT_EQ (rig.engine->getCurrentSessionFile(), juce::File());
    EXPECT_FALSE (rig.engine->getChannelFileSlots()[0].isLoaded());
    auto* pan = rig.engine->getParameterState().getParameter ("ch0_pan");
    EXPECT_FLOAT_EQ (pan->getValue(), pan->getDefaultValue());

    // The next Save asks for a name again.
    rig.controls.saveButton.triggerClick();
    rig.settle();
    ASSERT_EQ (rig.requests.size(), 1u);
    EXPECT_EQ (rig.requests[0].title, "Save Zorv Session");
}

TEST (SessionControls, ToastSitsInTheParentAndEachToastSchedulesItsOwnHide)
{
    Rig rig;
    rig.controls.showStatusToast ("one");
    auto* toast = rig.controls.getStatusToast();
    ASSERT_NE (toast, nullptr);
    EXPECT_EQ (toast->getParentComponent(), &rig.parent);
    // A 400-wide toast centred in the 900-wide parent: (900 − 400) / 2 = 250, at y 40 and 30 tall.
    EXPECT_EQ (toast->getBounds(), juce::Rectangle<int> (250, 40, 400, 30));
    EXPECT_TRUE (toast->isVisible());

    // The second toast would stay for minutes on its own: the first one's
    // hide ends it.
    rig.controls.toastMs = 600000;
    rig.controls.showStatusToast ("two");
    // The same toast component is reused and only its text changes.
    EXPECT_EQ (toast, rig.controls.getStatusToast());
    EXPECT_TRUE (toast->isVisible());
    // Done within 3 s only because the hide scheduled by the first toast (150 ms) also ends the
    // second one.
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return ! toast->isVisible(); }, 3000));
    EXPECT_EQ (toast->getText(), "two");

    // A narrow parent narrows the toast.
    rig.parent.setSize (300, 400);
    rig.controls.showStatusToast ("three");
    // In the 300-wide parent the toast shrinks to 280 px at x 10, 10 px in from each side.
    EXPECT_EQ (toast->getBounds(), juce::Rectangle<int> (10, 40, 280, 30));
}

TEST (SessionControls, DeferredCallsAfterTheControlsAreGoneDoNothing)
{
    auto engine = preparedEngine();
    juce::StringArray journal;
    {
        // Controls that are not in a Rig, destroyed at the end of this block while a chooser and a
        // toast hide are still posted.
        SessionControls c;
        c.processor = engine.get();
        c.onSessionLoadStarted = [&] { journal.add ("started"); };
        c.chooseFile = [&] (const FileChooserRequest&, std::function<void (const juce::File&)>) { journal.add ("chooser"); };
        c.saveButton.triggerClick();   // posts the chooser
        c.showStatusToast ("gone soon");
    }
    // Gives the posted calls time to fire; an empty journal means they found the controls gone and
    // did nothing.
    MessageLoop::runFor (100);
    EXPECT_TRUE (journal.isEmpty());
}

//==============================================================================
TEST (MissingFilesDialog, HeightGrowsWithTheRowsUpToTen)
{
    // Each row adds 28 px to 162 for one row: 9 rows give 162 + 8 × 28 = 386 and 10 give 414,
    // after which the height stays at 414.
    const std::pair<int, int> cases[] = { { 1, 162 }, { 9, 386 }, { 10, 414 }, { 11, 414 }, { 40, 414 } };

    for (auto [rows, height] : cases)
        EXPECT_EQ (MissingFilesDialog::heightForRows (rows), height) << rows;
}

TEST (MissingFilesDialog, LoadWithAMovedFileOpensTheDialogAndLocateRelinks)
{
    Rig rig;
    const auto folder = TestEnvironment::freshFolder ("missing");
    // The session sits in song/ and its audio in a sibling audio/ folder, so the stored paths
    // point outside the session's folder.
    const auto sessionFile = folder.getChildFile ("song").getChildFile ("song.zorv");
    sessionFile.getParentDirectory().createDirectory();
    const auto kick = writeTone (folder.getChildFile ("audio").getChildFile ("kick.wav"));
    const auto snare = writeTone (folder.getChildFile ("audio").getChildFile ("snare.wav"));
    {
        auto other = preparedEngine();
        ASSERT_TRUE (other->loadChannelFile (2, kick.getFullPathName(), -1));
        ASSERT_TRUE (other->loadChannelFile (5, snare.getFullPathName(), -1));
        ASSERT_TRUE (other->saveSession (sessionFile));
    }

    const auto moved = TestEnvironment::freshFolder ("elsewhere").getChildFile ("kick-moved.wav");
    ASSERT_TRUE (kick.moveFileTo (moved));
    // Channel 2 loses its file by a move and channel 5 by a delete, so two rows are expected.
    ASSERT_TRUE (snare.deleteFile());

    rig.answers.push_back (sessionFile);
    rig.edit();
    rig.controls.openSessionClicked();
    ASSERT_TRUE (rig.answer ("Save Current Session?", 2));

    MissingFilesDialog* dialog = nullptr;
    // Polls the modal stack until the top component is a DialogWindow holding the missing-files
    // dialog.
    ASSERT_TRUE (MessageLoop::runUntil ([&] {
        if (auto* window = dynamic_cast<juce::DialogWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0)))
            dialog = dynamic_cast<MissingFilesDialog*> (window->getContentComponent());
        return dialog != nullptr;
    }));

    EXPECT_EQ (dialog->findParentComponentOfClass<juce::DialogWindow>()->getName(), "Locate Missing Files");
    ASSERT_EQ (dialog->rows.size(), 2u);

    auto& row = *dialog->rows[0];
    // The label numbers channels from one, so channel index 2 shows as "Ch 3" and index 5 as "Ch
    // 6".
    EXPECT_EQ (row.channelLabel.getText(), "Ch 3");
    EXPECT_EQ (row.fileNameLabel.getText(), "kick.wav");
    EXPECT_EQ (row.statusLabel.getText(), "Missing");
    EXPECT_EQ (dialog->rows[1]->channelLabel.getText(), "Ch 6");

    // Layout, on a dialog of the size it is launched with: 12 px margin,
    // message on top, Continue at the bottom right, the list between.
    MissingFilesDialog laidOut (ConsoleSurface (*rig.engine), {});
    EXPECT_EQ (laidOut.getWidth(), 580);
    EXPECT_EQ (laidOut.getHeight(), 190);
    const int bar = laidOut.viewport.getScrollBarThickness();
    EXPECT_EQ (laidOut.messageLabel.getBounds(), juce::Rectangle<int> (12, 12, 556, 56));
    EXPECT_EQ (laidOut.continueButton.getBounds(), juce::Rectangle<int> (458, 190 - 12 - 36, 110, 36));
    // The list fills what the message, the button and the gaps leave: 190 − 76 − 12 − 36 − 8 = 58
    // px.
    EXPECT_EQ (laidOut.viewport.getBounds(), juce::Rectangle<int> (12, 76, 556, 190 - 76 - 12 - 36 - 8));
    // Rows are 24 px tall on a 28 px pitch (y 2, then 30) and narrowed by the scroll bar's width.
    EXPECT_EQ (laidOut.rows[0]->getBounds(), juce::Rectangle<int> (0, 2, 556 - bar, 24));
    EXPECT_EQ (laidOut.rows[1]->getBounds(), juce::Rectangle<int> (0, 30, 556 - bar, 24));

    const auto& r0 = *laidOut.rows[0];
    const int w = r0.getWidth();
    EXPECT_EQ (r0.channelLabel.getBounds(), juce::Rectangle<int> (0, 0, 48, 24));
    EXPECT_EQ (r0.locateButton.getBounds(), juce::Rectangle<int> (w - 84, 0, 84, 24));
    EXPECT_EQ (r0.statusLabel.getBounds(), juce::Rectangle<int> (w - 84 - 6 - 78, 0, 78, 24));
    // From the left the channel takes 48 px; from the right the button takes 84, a 6 px gap, the
    // status 78 and another 6; the name fills the rest.
    EXPECT_EQ (r0.fileNameLabel.getBounds(), juce::Rectangle<int> (48, 0, w - 84 - 6 - 78 - 6 - 48, 24));

    // Locate: a file that is not there changes nothing; the moved one relinks.
    rig.journal.clear();
    rig.answers.push_back (folder.getChildFile ("nothing.wav"));
    row.locateClicked();
    EXPECT_EQ (row.statusLabel.getText(), "Missing");
    // kick's old folder still exists, so the chooser starts there.
    EXPECT_TRUE (rig.requests.back().start == kick.getParentDirectory());
    EXPECT_EQ (rig.requests.back().title, "Locate audio file");

    rig.answers.push_back (moved);
    row.locateClicked();
    // The relink is done off the message thread, so the status is polled until it reads "Located".
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return row.statusLabel.getText() == "Located"; })) << row.statusLabel.getText();
    EXPECT_FALSE (row.locateButton.isEnabled());
    EXPECT_TRUE (rig.engine->getChannelFileSlots()[2].isLoaded());
    EXPECT_TRUE (rig.journal.contains ("finished with box"));   // the console refreshes under the dialog
    EXPECT_EQ (dialog->rows[1]->statusLabel.getText(), "Missing");

    // Continue closes the window.
    juce::Component::SafePointer<MissingFilesDialog> safe (dialog);
    dialog->continueButton.triggerClick();
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return safe == nullptr; }));
}

TEST (MissingFilesDialog, LocateStartsAtTheMissingFilesFolderOrTheNearestThatExists)
{
    const auto root = TestEnvironment::freshFolder ("locate-start");
    const auto project = root.getChildFile ("Project");
    const auto audio = project.getChildFile ("Audio");
    const auto candidates = root.getChildFile ("Found");
    ASSERT_TRUE (audio.createDirectory());
    ASSERT_TRUE (candidates.createDirectory());

    // Expected start folders: the stored file's folder if it exists, else the candidate folder if
    // given and present, else the nearest existing folder above the stored path.
    const struct { const char* name; juce::String stored; juce::File candidate; juce::File expected; } cases[] {
        { "its folder is there", audio.getChildFile ("kick.wav").getFullPathName(), candidates, audio },
        { "a file that could be it", project.getChildFile ("Gone/kick.wav").getFullPathName(), candidates, candidates },
        { "one folder up", project.getChildFile ("Gone/kick.wav").getFullPathName(), {}, project },
        { "several folders up", audio.getChildFile ("a/b/c/kick.wav").getFullPathName(), {}, audio },
        { "a candidate folder gone too", project.getChildFile ("Gone/kick.wav").getFullPathName(),
          root.getChildFile ("Gone"), project },
    };

    for (const auto& c : cases)
        EXPECT_EQ (MissingFilesDialog::locateStartFolder (c.stored, c.candidate), c.expected) << c.name;
}

TEST (MissingFilesDialog, OpenedAgainItListsOnlyTheFilesStillUnattached)
{
    // Three files of the session gone: one is located through the box, one
    // put on its channel by hand, one is left.
    const auto folder = TestEnvironment::freshFolder ("missing-again");
    const auto sessionFile = folder.getChildFile ("song.zorv");
    const auto elsewhere = TestEnvironment::freshFolder ("missing-again-elsewhere");
    const char* names[] = { "kick.wav", "snare.wav", "hats.wav" };
    const int channels[] = { 1, 4, 7 };
    {
        auto other = preparedEngine();

        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE (other->loadChannelFile (channels[i], writeTone (folder.getChildFile ("audio").getChildFile (names[i])).getFullPathName(), -1));

        ASSERT_TRUE (other->saveSession (sessionFile));
    }

    // Moving the whole audio folder leaves all three stored paths missing at once.
    ASSERT_TRUE (folder.getChildFile ("audio").moveFileTo (elsewhere.getChildFile ("audio")));
    const auto movedFile = [&] (int i) { return elsewhere.getChildFile ("audio").getChildFile (names[i]); };

    auto engine = preparedEngine();
    ASSERT_TRUE (engine->loadSession (sessionFile));
    ASSERT_EQ (engine->getMissingFileEntries().size(), 3u);

    {
        MissingFilesDialog first (ConsoleSurface (*engine), {});
        ASSERT_EQ (first.rows.size(), 3u);
        // Calls the chosen-file step directly, skipping the chooser.
        first.rows[0]->locateMissingFileChosen (movedFile (0));
        EXPECT_EQ (first.rows[0]->statusLabel.getText(), "Opening...");   // the file is opened off the window's thread
        ASSERT_TRUE (MessageLoop::runUntil ([&] { return first.rows[0]->statusLabel.getText() == "Located"; }, 20000));
    }

    // The second file is put on its channel by hand, outside the dialog.
    ASSERT_TRUE (engine->loadChannelFile (channels[1], movedFile (1).getFullPathName(), -1));

    // Opened again, as a render opens it, and as after a load: only the
    // file still unattached, and nothing in its words of the others.
    for (const bool beforeRender : { true, false })
    {
        MissingFilesDialog again (ConsoleSurface (*engine), {}, beforeRender);
        ASSERT_EQ (again.rows.size(), 1u) << beforeRender;
        // Channel index 7 shows as "Ch 8".
        EXPECT_EQ (again.rows[0]->channelLabel.getText(), "Ch 8");
        EXPECT_EQ (again.rows[0]->fileNameLabel.getText(), "hats.wav");
        EXPECT_EQ (again.rows[0]->statusLabel.getText(), "Missing");
        EXPECT_EQ (again.getHeight(), MissingFilesDialog::heightForRows (1));
    }

    // Once the last is located too, nothing is left to list.
    ASSERT_TRUE (engine->relinkMissingFile (channels[2], movedFile (2)));
    EXPECT_FALSE (engine->hasUnattachedFiles());
    EXPECT_TRUE (MissingFilesDialog (ConsoleSurface (*engine), {}, true).rows.empty());
}

TEST (MissingFilesDialog, AFileMoreThanOneCouldBeSaysSoAndIsLookedForWhereTheyAre)
{
    const auto folder = TestEnvironment::freshFolder ("missing-unsure");
    const auto audio = writeTone (folder.getChildFile ("Audio").getChildFile ("take.wav"));
    const auto samples = writeTone (folder.getChildFile ("Samples").getChildFile ("take.wav"));

    auto engine = preparedEngine();
    ASSERT_TRUE (engine->loadSession ([&]
    {
        const auto file = folder.getChildFile ("song.zorv");
        // A hand-written session whose only file path does not exist, while two files named
        // take.wav sit under the session's folder.
        file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZorvSession><ChannelFiles>"
                              "<Channel index=\"2\" path=\"/gone/take.wav\" channelInPair=\"-1\"/>"
                              "</ChannelFiles></ZorvSession>\n");
        return file;
    }()));
    ASSERT_EQ (engine->getMissingFileEntries().size(), 1u);
    EXPECT_FALSE (engine->getChannelFileSlots()[2].isLoaded());

    std::vector<FileChooserRequest> requests;
    MissingFilesDialog dialog (ConsoleSurface (*engine), [&] (const FileChooserRequest& request, std::function<void (const juce::File&)> done)
    {
        requests.push_back (request);
        done (samples);
    });

    ASSERT_EQ (dialog.rows.size(), 1u);
    auto& row = *dialog.rows[0];
    EXPECT_EQ (row.statusLabel.getText(), "Missing");
    EXPECT_TRUE (row.fileNameLabel.getText().startsWith ("take.wav: more than one")) << row.fileNameLabel.getText();
    EXPECT_TRUE (row.fileNameLabel.getTooltip().contains (audio.getFullPathName())) << row.fileNameLabel.getTooltip();
    EXPECT_TRUE (row.fileNameLabel.getTooltip().contains (samples.getFullPathName())) << row.fileNameLabel.getTooltip();
    EXPECT_TRUE (dialog.messageLabel.getText().contains ("more than one file")) << dialog.messageLabel.getText();

    // Its old folder is gone: the chooser starts where the files of its name are.
    row.locateClicked();
    ASSERT_EQ (requests.size(), 1u);
    // The old folder is gone, so the chooser starts in the folder of the first matching file,
    // Audio.
    EXPECT_EQ (requests[0].start, audio.getParentDirectory());
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return row.statusLabel.getText() == "Located"; })) << row.statusLabel.getText();
    // The slot gets the file the chooser returned, Samples/take.wav, not the first match.
    EXPECT_EQ (engine->getChannelFileSlots()[2].path, samples.getFullPathName());
}

//==============================================================================
namespace
{
    // One top-level menu item, flattened for comparison.
    struct MenuRow
    {
        int id;
        juce::String text;
        bool enabled, ticked, separator;
    };

    // Reads only the top level: the iterator is not asked to search submenus, which are reached
    // through subMenuOf.
    std::vector<MenuRow> rowsOf (const juce::PopupMenu& menu)
    {
        std::vector<MenuRow> rows;

        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            const auto& item = it.getItem();
            rows.push_back ({ item.itemID, item.text, item.isEnabled, item.isTicked, item.isSeparator });
        }

        return rows;
    }

    // Returns the submenu of the first item with that text, or null when no item has it.
    const juce::PopupMenu* subMenuOf (const juce::PopupMenu& menu, const juce::String& text)
    {
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (it.getItem().text == text)
                return it.getItem().subMenu.get();

        return nullptr;
    }

    // Separators print as "---"; other items as id and text, with " [off]" when disabled and "
    // [x]" when ticked, such as "6 Recall my pinned unit [off]".
    juce::String describe (const std::vector<MenuRow>& rows)
    {
        juce::StringArray parts;

        for (const auto& r : rows)
            parts.add (r.separator ? juce::String ("---")
                                   : juce::String (r.id) + " " + r.text + (r.enabled ? "" : " [off]") + (r.ticked ? " [x]" : ""));

        return parts.joinIntoString ("|");
    }

    // Removes the units folder and the pinned file, so each test starts with no saved units and
    // nothing pinned.
    void freshUnitPlaces()
    {
        getUnitsFolder().deleteRecursively();
        getPinnedUnitFile().deleteFile();
    }
}

TEST (DeskMenu, EmptyUnitsFolderAndNothingPinned)
{
    freshUnitPlaces();
    Rig rig;
    const auto menu = rig.controls.buildDeskMenu();

    // Id 0 is the item that holds the "Load saved unit" submenu; recall is off because nothing is
    // pinned yet.
    EXPECT_EQ (describe (rowsOf (menu)),
               "1 New Unit|2 Save Unit...|0 Load saved unit|---|6 Recall my pinned unit [off]|4 Pin this unit as my desk"
               "|5 Use a new unit each launch [x]");
    const auto* saved = subMenuOf (menu, "Load saved unit");
    ASSERT_NE (saved, nullptr);
    // A disabled placeholder with id 900 stands in for the missing units.
    EXPECT_EQ (describe (rowsOf (*saved)), "900 (no saved units yet) [off]|---|3 Browse for a unit file...");
    // Building the menu created the units folder.
    EXPECT_TRUE (getUnitsFolder().isDirectory());
}

TEST (DeskMenu, SavedUnitsPinningAndLoadingRefreshTheConsole)
{
    freshUnitPlaces();
    Rig rig;
    const auto original = rig.engine->getUnitCharacter().serial;

    // Save Unit... starts at the unit's default name in the units folder.
    const auto unitFile = getUnitsFolder().getChildFile ("Warm Desk.json");
    rig.answers.push_back (unitFile);
    // Menu ids as used here: 1 New Unit, 2 Save Unit..., 3 Browse, 4 Pin, 5 new unit each launch,
    // 6 Recall, and 1000 upward for saved units.
    rig.controls.handleDeskMenuResult (2);
    ASSERT_EQ (rig.requests.size(), 1u);
    EXPECT_EQ (rig.requests[0].title, "Save unit...");
    EXPECT_EQ (rig.requests[0].start, getUnitsFolder().getChildFile (defaultUnitFileName (original)));
    EXPECT_TRUE (unitFile.existsAsFile());
    EXPECT_EQ (rig.journal.joinIntoString ("|"), "chooser Save unit...");   // no refresh
    rig.journal.clear();

    auto menu = rig.controls.buildDeskMenu();
    // The saved file is listed without ".json", at id 1000.
    EXPECT_EQ (describe (rowsOf (*subMenuOf (menu, "Load saved unit"))), "1000 Warm Desk|---|3 Browse for a unit file...");

    // A new unit refreshes; loading the saved one brings its serial back and refreshes.
    rig.controls.handleDeskMenuResult (1);
    EXPECT_NE (rig.engine->getUnitCharacter().serial, original);
    EXPECT_EQ (rig.journal.joinIntoString ("|"), "finished");
    rig.controls.handleDeskMenuResult (1000);
    EXPECT_EQ (rig.engine->getUnitCharacter().serial, original);
    // New Unit and the load each refreshed the console once.
    EXPECT_EQ (rig.journal.size(), 2);

    // Pinning and unpinning swap the ticks; recall stays available.
    rig.controls.handleDeskMenuResult (4);
    EXPECT_EQ (describe (rowsOf (rig.controls.buildDeskMenu())),
               "1 New Unit|2 Save Unit...|0 Load saved unit|---|6 Recall my pinned unit|4 Pin this unit as my desk [x]"
               "|5 Use a new unit each launch");
    rig.controls.handleDeskMenuResult (5);
    EXPECT_EQ (describe (rowsOf (rig.controls.buildDeskMenu())),
               "1 New Unit|2 Save Unit...|0 Load saved unit|---|6 Recall my pinned unit|4 Pin this unit as my desk"
               "|5 Use a new unit each launch [x]");

    rig.controls.handleDeskMenuResult (1);
    rig.controls.handleDeskMenuResult (6);
    EXPECT_EQ (rig.engine->getUnitCharacter().serial, original);
    // Two more refreshes: the new unit and the recall of the pinned original.
    EXPECT_EQ (rig.journal.size(), 4);
}

TEST (DeskMenu, AFileThatIsNoUnitShowsTheBoxAndKeepsTheDesk)
{
    freshUnitPlaces();
    Rig rig;
    // Valid JSON that is not a unit, so listing it works but loading it must be refused.
    getUnitsFolder().getChildFile ("bogus.json").replaceWithText ("{ \"hello\": 1 }");
    const auto serial = rig.engine->getUnitCharacter().serial;

    const auto menu = rig.controls.buildDeskMenu();
    EXPECT_EQ (describe (rowsOf (*subMenuOf (menu, "Load saved unit"))), "1000 bogus|---|3 Browse for a unit file...");
    rig.controls.handleDeskMenuResult (1000);

    auto* alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Not a Unit File");
    EXPECT_EQ (AlertTest::bodyOf (alert), "That file is not an Zorv Console unit file.");
    alert->exitModalState (0);
    EXPECT_EQ (rig.engine->getUnitCharacter().serial, serial);
    // The refused load leaves the serial as it was and calls no hook.
    EXPECT_TRUE (rig.journal.isEmpty());

    // Browse: the chooser starts in Documents; the same refusal.
    rig.answers.push_back (getUnitsFolder().getChildFile ("bogus.json"));
    rig.controls.handleDeskMenuResult (3);
    EXPECT_EQ (rig.requests.back().start, juce::File::getSpecialLocation (juce::File::userDocumentsDirectory));
    ASSERT_TRUE (rig.answer ("Not a Unit File", 0));
}

TEST (DeskMenu, AUnitSavedUnderATypedNameIsListedAgainByThatName)
{
    // The menu lists the units folder's ".json" files (and "Browse for a
    // unit file..." shows only those): a name typed without ".json" gets it,
    // a name with a dot of its own keeps it, and the unit loads back.
    struct Case { const char* typed; const char* written; const char* listed; };
    const Case cases[] = { { "My Desk", "My Desk.json", "My Desk" },
                           { "My Desk v1.2", "My Desk v1.2.json", "My Desk v1.2" },
                           { "Warm.JSON", "Warm.JSON", "Warm" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        freshUnitPlaces();
        Rig rig;
        const auto serial = rig.engine->getUnitCharacter().serial;
        rig.answers.push_back (getUnitsFolder().getChildFile (c.typed));
        rig.controls.handleDeskMenuResult (2);

        // The typed name decides the file: ".json" is added unless the name already ends in it, in
        // any case.
        EXPECT_EQ (TestEnvironment::fileNamesIn (getUnitsFolder()), juce::StringArray (c.written));
        EXPECT_EQ (describe (rowsOf (*subMenuOf (rig.controls.buildDeskMenu(), "Load saved unit"))),
                   "1000 " + juce::String (c.listed) + "|---|3 Browse for a unit file...");

        rig.controls.handleDeskMenuResult (1);
        ASSERT_NE (rig.engine->getUnitCharacter().serial, serial);
        rig.controls.handleDeskMenuResult (1000);
        EXPECT_EQ (rig.engine->getUnitCharacter().serial, serial);
    }

    // "Warm" typed again names "Warm.json", a file the user did not pick
    // as it is: asked about, and kept on Cancel.
    freshUnitPlaces();
    Rig rig;
    rig.answers.push_back (getUnitsFolder().getChildFile ("Warm"));
    rig.controls.handleDeskMenuResult (2);
    const auto saved = getUnitsFolder().getChildFile ("Warm.json");
    const auto before = saved.loadFileAsString();
    // A new unit changes the desk, so a replace on the next save would change the file's text.
    rig.controls.handleDeskMenuResult (1);
    rig.answers.push_back (getUnitsFolder().getChildFile ("Warm"));
    rig.controls.handleDeskMenuResult (2);
    ASSERT_TRUE (rig.answer ("Replace Existing File?", 0));
    // Cancelling the replace leaves the first save's text unchanged.
    EXPECT_EQ (saved.loadFileAsString(), before);
    EXPECT_EQ (TestEnvironment::fileNamesIn (getUnitsFolder()), juce::StringArray ("Warm.json"));
}
