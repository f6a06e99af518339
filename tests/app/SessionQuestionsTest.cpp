#include "app/ZorvConsoleApplication.h"
#include "editor/ConsoleEditor.h"
#include "support/AlertTestSupport.h"
#include "support/MessageLoop.h"
#include "support/SavedSessionFields.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

/*  The three questions that stand between the user's work and its loss:
    the window's close, "Open" and "New". Each must come for a change of
    any kind of field the session writer saves, and each answer must go to
    the session the question was asked about.
*/

namespace
{
    using MainWindow = ZorvConsoleApplication::MainWindow;

    /** The title of the alert on top, after waiting briefly for one; empty without one. */
    juce::String alertOnTop (int waitMs = 1000)
    {
        juce::AlertWindow* alert = nullptr;
        MessageLoop::runUntil ([&] {
            return (alert = dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0)))
                   != nullptr;
        }, waitMs);
        return alert != nullptr ? alert->getName() : juce::String();
    }

    /** Clicks the button of that caption on the alert on top, without
        waiting for what the click does; the alert clicked, or null. */
    juce::AlertWindow* click (const juce::String& title, const juce::String& caption)
    {
        auto* alert = AlertTest::waitForAlert();

        if (alert == nullptr || alert->getName() != title)
            return nullptr;

        for (auto* child : alert->getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == caption)
            {
                button->triggerClick();
                return alert;
            }

        return nullptr;
    }

    /** Answers the alert on top with the button of that caption, and waits
        for that alert to go (another may follow it). */
    bool answer (const juce::String& title, const juce::String& caption)
    {
        juce::Component::SafePointer<juce::AlertWindow> alert (click (title, caption));

        if (alert == nullptr)
            return false;

        MessageLoop::runUntil ([&] { return alert == nullptr || ! alert->isCurrentlyModal (false); });
        MessageLoop::runFor (20);
        return true;
    }

    struct SessionQuestionsTest : public ::testing::Test
    {
        void SetUp() override
        {
            folder = TestEnvironment::freshFolder ("questions");
            window = std::make_unique<MainWindow> ("Zorv Console");
            window->quitApplication = [this] { ++quitRequests; };
            window->launchSaveChooser = [] (std::function<void (const juce::File&)> done) { done ({}); };
            ASSERT_TRUE (MessageLoop::runUntil ([this] { return window->shownOnce; }, 10000));
            editor = dynamic_cast<ConsoleEditor*> (window->getContentComponent());
            ASSERT_NE (editor, nullptr);
            ASSERT_TRUE (MessageLoop::runUntil ([this] { return editor->secondStageDone; }, 10000));

            editor->sessionControls.chooseFile = [this] (const FileChooserRequest& request, std::function<void (const juce::File&)> done)
            {
                chooserTitles.add (request.title);
                done (std::exchange (chooserAnswer, {}));

                if (auto then = std::exchange (afterChoosing, {}))
                    then();
            };
        }

        void TearDown() override
        {
            while (auto* modal = juce::ModalComponentManager::getInstance()->getModalComponent (0))
                modal->exitModalState (0);

            window.reset();
            MessageLoop::runFor (20);
        }

        ConsoleProcessor& engine() { return *window->processor; }

        /** Close, "Open" and "New" each ask (and are cancelled); false
            with what was missing. */
        ::testing::AssertionResult allThreeAsk()
        {
            const int quits = quitRequests;
            window->closeButtonPressed();

            if (! answer ("Quit Zorv Console", "Cancel") || quitRequests != quits)
                return ::testing::AssertionFailure() << "the close did not ask";

            const int choosers = chooserTitles.size();
            editor->sessionControls.openButton.triggerClick();

            if (! answer ("Save Current Session?", "Cancel") || chooserTitles.size() != choosers)
                return ::testing::AssertionFailure() << "\"Open\" did not ask";

            editor->sessionControls.newButton.triggerClick();

            if (! answer ("New Session", "Cancel"))
                return ::testing::AssertionFailure() << "\"New\" did not ask";

            return ::testing::AssertionSuccess();
        }

        /** Neither the close nor "Open" asks: the close quits at once and
            "Open" goes straight to its chooser (cancelled). */
        ::testing::AssertionResult neitherAsks()
        {
            const int quits = quitRequests;
            window->closeButtonPressed();
            MessageLoop::runFor (30);

            if (! alertOnTop (100).isEmpty() || quitRequests != quits + 1)
                return ::testing::AssertionFailure() << "the close asked: " << alertOnTop (0);

            const int choosers = chooserTitles.size();
            editor->sessionControls.openButton.triggerClick();
            MessageLoop::runUntil ([&] { return chooserTitles.size() > choosers; }, 30000);

            if (chooserTitles.size() != choosers + 1)
                return ::testing::AssertionFailure() << "\"Open\" asked: " << alertOnTop (0);

            return ::testing::AssertionSuccess();
        }

        juce::File folder;
        std::unique_ptr<MainWindow> window;
        ConsoleEditor* editor = nullptr;
        int quitRequests = 0;
        juce::StringArray chooserTitles;
        juce::File chooserAnswer;
        /** Run once, straight after the chooser's answer is taken (before
            the message loop turns again). */
        std::function<void()> afterChoosing;
    };
}

//==============================================================================
TEST_F (SessionQuestionsTest, CloseOpenAndNewAskForAChangeOfEachSavedElement)
{
    // One field of each element the writer saves, changed in the session as
    // saved and put on the window's desk over the session it opened.
    auto probe = SavedSessionFields::deskEngine();
    const auto saved = folder.getChildFile ("Saved.zorv");
    ASSERT_TRUE (probe->loadSession (SavedSessionFields::writeFullSession (folder)));
    ASSERT_TRUE (probe->saveSession (saved));
    const auto reference = SavedSessionFields::Document::read (saved);

    // The window's own reopened session asks nothing.
    ASSERT_TRUE (engine().loadSession (saved));
    editor->refreshFromProcessor();
    MessageLoop::runFor (300);
    EXPECT_TRUE (neitherAsks()) << "after opening";

    const auto changedFile = folder.getChildFile ("Changed.zorv");
    const auto written = folder.getChildFile ("Written.zorv");
    std::map<juce::String, bool> tagsSeen;
    const auto stateTag = engine().getParameterState().state.getType().toString();

    for (const auto& field : SavedSessionFields::fieldsOf (reference))
    {
        const auto element = field.tag.removeCharacters ("0123456789");

        if (SessionLeftOuts::isLeftOut (field.tag, field.attribute) || tagsSeen.count (element) > 0)
            continue;

        SCOPED_TRACE (field.describe());
        auto current = reference.copy();
        const auto value = field.find (current)->getStringAttribute (field.attribute);

        for (const auto& other : SavedSessionFields::otherValues (value))
        {
            if (SavedSessionFields::change (*probe, saved, reference, field, other, changedFile, written) != SavedSessionFields::Outcome::kept)
                continue;

            // The change on the desk, the session it changes still the one
            // opened, the console rebuilt from it as after a load.
            ASSERT_TRUE (engine().applySession (engine().readSession (changedFile, stateTag)));
            editor->refreshFromProcessor();
            MessageLoop::runFor (150);
            tagsSeen[element] = true;
            EXPECT_TRUE (allThreeAsk());
            ASSERT_TRUE (engine().loadSession (saved));
            editor->refreshFromProcessor();
            break;
        }
    }

    for (const auto* tag : { "Channel", "Transport", "Sections", "SECTION_", "CHANNEL_", "SEND_", "BUS_", "MASTER",
                             "AUXRETURN_", "TAPE_SYSTEM", "AUTOPASS_", "LANE", "PARAM" })
        EXPECT_TRUE (tagsSeen.count (tag) > 0) << tag;
}

TEST_F (SessionQuestionsTest, AnEditOnTheWayOutOfAStoredSectionStillAsks)
{
    // The verse stores no mix, the chorus does. Trim moved in the verse,
    // then the chorus clicked again: its stored mix is back on the desk,
    // and the trim lives on in the verse's mix.
    const auto saved = SavedSessionFields::writeFullSession (folder);
    ASSERT_TRUE (engine().loadSession (saved));
    editor->refreshFromProcessor();
    MessageLoop::runFor (300);
    ASSERT_TRUE (neitherAsks());

    auto& arrangement = engine().getArrangementModel();
    auto& sections = editor->arrangementController;
    const auto clickSection = [&] (int section)
    {
        // A click inside the section: the play head goes there, the section is recalled.
        const auto [start, end] = arrangement.getSectionTimeRange (section, engine().getTransport().sessionLength.load());
        engine().getTransport().position = (start + end) / 2.0;
        arrangement.setCurrentSection (section);
        sections.selectSection (section);
        MessageLoop::runFor (200);
    };

    // Over to the verse and back without an edit: nothing to ask about.
    clickSection (0);
    clickSection (1);
    ASSERT_TRUE (neitherAsks()) << "the sections only visited";

    clickSection (0);
    auto* trim = engine().getParameterState().getParameter ("ch0_inputTrimDb");
    ASSERT_NE (trim, nullptr);
    sections.parameterGesture ("ch0_inputTrimDb", true);
    trim->setValueNotifyingHost (trim->convertTo0to1 (-3.0f));
    sections.parameterGesture ("ch0_inputTrimDb", false);
    MessageLoop::runFor (200);

    clickSection (1);
    EXPECT_NE (trim->convertFrom0to1 (trim->getValue()), -3.0f) << "the chorus's own trim is on the desk";

    EXPECT_TRUE (allThreeAsk());
}

TEST_F (SessionQuestionsTest, AnAnswerGoesToTheSessionItWasAskedAbout)
{
    // Session A edited; "Open", "Don't Save", session B chosen. While B
    // loads the window's close asks about A; B lands before the answer
    // "Save". Neither file is written: A was given up, B holds nothing new.
    const auto a = folder.getChildFile ("A.zorv");
    const auto b = folder.getChildFile ("B.zorv");
    {
        auto other = SavedSessionFields::deskEngine();
        other->getConsoleModel().channels[0].name = "B's";
        ASSERT_TRUE (other->saveSession (b));
    }

    ASSERT_TRUE (engine().saveSession (a));
    engine().getConsoleModel().channels[0].name = "Edited in A";
    const auto aBytes = a.loadFileAsString(), bBytes = b.loadFileAsString();

    // The close comes the moment B is chosen, so it always finds B's load
    // still under way, however busy the machine.
    chooserAnswer = b;
    afterChoosing = [this] { window->closeButtonPressed(); };
    editor->sessionControls.openButton.triggerClick();
    ASSERT_TRUE (click ("Save Current Session?", "Don't Save"));
    ASSERT_TRUE (MessageLoop::runUntil ([] {
        auto* alert = juce::ModalComponentManager::getInstance()->getModalComponent (0);
        return alert != nullptr && alert->getName() == "Quit Zorv Console";
    })) << "the close asks about A";
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return engine().getCurrentSessionFile() == b; }, 10000)) << "B lands";

    ASSERT_TRUE (answer ("Quit Zorv Console", "Save"));
    MessageLoop::runFor (100);

    EXPECT_EQ (b.loadFileAsString(), bBytes) << "B is not rewritten";
    EXPECT_EQ (a.loadFileAsString(), aBytes);
    EXPECT_EQ (engine().getConsoleModel().channels[0].name, "B's");
    EXPECT_EQ (quitRequests, 1) << "B holds nothing to ask about: the close goes through";

    // Asked about B once B has a change of its own: the answer saves B.
    engine().getConsoleModel().channels[0].name = "Edited in B";
    window->closeButtonPressed();
    ASSERT_TRUE (answer ("Quit Zorv Console", "Save"));
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return quitRequests == 2; }, 60000)) << "the quit waits for its save";
    auto reader = SavedSessionFields::deskEngine();
    ASSERT_TRUE (reader->loadSession (b));
    EXPECT_EQ (reader->getConsoleModel().channels[0].name, "Edited in B");
}

TEST_F (SessionQuestionsTest, AnAnswerToOpenOrNewIsNotTakenForTheNextSession)
{
    // The same for the header's questions: a session that lands while
    // "Open" or "New" asks gets a question of its own.
    const auto b = folder.getChildFile ("B.zorv");
    {
        auto other = SavedSessionFields::deskEngine();
        other->getConsoleModel().channels[0].name = "B's";
        ASSERT_TRUE (other->saveSession (b));
    }

    for (const auto* button : { "Open", "New" })
    {
        SCOPED_TRACE (button);
        engine().getConsoleModel().channels[0].name = "Edited";
        const juce::String title = juce::String (button) == "Open" ? "Save Current Session?" : "New Session";
        (juce::String (button) == "Open" ? editor->sessionControls.openButton : editor->sessionControls.newButton).triggerClick();
        ASSERT_EQ (alertOnTop(), title);

        // Another session lands meanwhile (as a start-up load would).
        ASSERT_TRUE (engine().loadSession (b));
        engine().getConsoleModel().channels[0].name = "Edited in B";

        const int choosers = chooserTitles.size();
        ASSERT_TRUE (answer (title, juce::String (button) == "Open" ? "Don't Save" : "New Session"));
        EXPECT_EQ (alertOnTop(), title) << "asked again, about the session now on the desk";
        EXPECT_EQ (chooserTitles.size(), choosers);
        EXPECT_EQ (engine().getConsoleModel().channels[0].name, "Edited in B");
        ASSERT_TRUE (answer (title, "Cancel"));
    }
}
