#include "console/ConsoleProcessor.h"
#include "session/SessionFile.h"
#include "support/HeldFileWrites.h"
#include "support/MessageLoop.h"
#include "support/SavedSessionFields.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <optional>

/*  The save that writes on a thread of its own: the file holds the session
    of the moment the save was asked for, whatever the desk does while it is
    written, and the save lands on the desk it was taken from. Each write is
    held at its last step (HeldFileWrites), so the test looks at the desk
    and the files while the save is under way.
*/

namespace
{
    using SavedSessionFields::deskEngine;

    /** An engine holding a session with every element the writer saves. */
    std::unique_ptr<ConsoleProcessor> fullDesk (const juce::File& folder)
    {
        auto engine = deskEngine();
        EXPECT_TRUE (engine->loadSession (SavedSessionFields::writeFullSession (folder)));
        return engine;
    }

    /** Edits of every kind the session holds: a name, a parameter, a pass,
        a section's name. Undone by undo(). */
    struct Edits
    {
        explicit Edits (ConsoleProcessor& e) : engine (e) {}

        void make()
        {
            name = engine.getConsoleModel().channels[0].name;
            engine.getConsoleModel().channels[0].name = "Edited while saving";
            trim = engine.getParameterState().getParameter ("ch1_inputTrimDb");
            trimValue = trim->getValue();
            trim->setValueNotifyingHost (trim->convertTo0to1 (-7.0f));
            addedPass = engine.getAutomationManager().addPass();
            sectionName = engine.getArrangementModel().getSections().front().name;
            engine.getArrangementModel().setSectionName (0, "Renamed while saving");
        }

        void undo()
        {
            engine.getConsoleModel().channels[0].name = name;
            trim->setValueNotifyingHost (trimValue);
            engine.getAutomationManager().removePass (addedPass);
            engine.getArrangementModel().setSectionName (0, sectionName);
        }

        ConsoleProcessor& engine;
        juce::String name, sectionName;
        juce::RangedAudioParameter* trim = nullptr;
        float trimValue = 0.0f;
        int addedPass = -1;
    };
}

TEST (SessionSave, TheFileHoldsTheSessionOfTheMomentTheSaveWasAskedFor)
{
    const auto folder = TestEnvironment::freshFolder ("background-save");
    auto engine = fullDesk (folder);

    // What a save of the desk as it stands writes.
    const auto reference = folder.getChildFile ("Reference.zorv");
    ASSERT_TRUE (engine->saveSession (reference));
    ASSERT_FALSE (engine->hasUnsavedChanges());

    const auto target = folder.getChildFile ("Background.zorv");
    target.replaceWithText ("the older file");
    std::optional<bool> saved;
    HeldFileWrites held;

    ASSERT_TRUE (engine->saveSessionInBackground (target, [&saved] (bool ok) { saved = ok; }));
    EXPECT_TRUE (engine->isSavingSession());

    // The desk goes on while the file is written: the message loop turns,
    // and the user edits.
    ASSERT_TRUE (MessageLoop::runUntil ([&held] { return held.isHolding(); }, 60000));
    Edits edits (*engine);
    edits.make();
    EXPECT_FALSE (engine->saveSessionInBackground (folder.getChildFile ("Second.zorv"), [] (bool) {})) << "one save at a time";
    EXPECT_EQ (target.loadFileAsString(), "the older file");
    EXPECT_FALSE (saved.has_value());
    EXPECT_EQ (engine->getCurrentSessionFile(), reference);

    held.release();
    ASSERT_TRUE (MessageLoop::runUntil ([&saved] { return saved.has_value(); }, 60000));
    EXPECT_TRUE (*saved);
    EXPECT_FALSE (engine->isSavingSession());
    EXPECT_EQ (engine->getCurrentSessionFile(), target);
    EXPECT_TRUE (engine->getSessionErrorText().isEmpty());

    // The session of the moment Save was asked for, as a save then would
    // have written it (the two files lie in one folder).
    EXPECT_EQ (target.loadFileAsString(), reference.loadFileAsString());

    // The edits made meanwhile are still to be saved; undone, nothing is.
    EXPECT_TRUE (engine->hasUnsavedChanges());
    edits.undo();
    EXPECT_FALSE (engine->hasUnsavedChanges());
}

TEST (SessionSave, AFailedSaveSaysWhyAndLeavesTheDeskAsItWas)
{
    const auto folder = TestEnvironment::freshFolder ("background-save-fails");
    auto engine = fullDesk (folder);
    const auto opened = engine->getCurrentSessionFile();
    engine->getConsoleModel().channels[0].name = "Not saved";

    const auto notAFolder = folder.getChildFile ("plain.txt");
    notAFolder.replaceWithText ("x");
    std::optional<bool> saved;
    ASSERT_TRUE (engine->saveSessionInBackground (notAFolder.getChildFile ("mix.zorv"), [&saved] (bool ok) { saved = ok; }));
    ASSERT_TRUE (MessageLoop::runUntil ([&saved] { return saved.has_value(); }, 60000));

    EXPECT_FALSE (*saved);
    EXPECT_TRUE (engine->getSessionErrorText().isNotEmpty());
    EXPECT_EQ (engine->getCurrentSessionFile(), opened);
    EXPECT_TRUE (engine->hasUnsavedChanges());
    EXPECT_EQ (notAFolder.loadFileAsString(), "x");

    // A session too large for the console to open again is refused the same way.
    struct Limit
    {
        const juce::int64 saved = largestSessionBytes.load();
        ~Limit() { largestSessionBytes = saved; }
    } restore;

    largestSessionBytes = 1024;
    saved.reset();
    const auto tooLarge = folder.getChildFile ("large.zorv");
    ASSERT_TRUE (engine->saveSessionInBackground (tooLarge, [&saved] (bool ok) { saved = ok; }));
    ASSERT_TRUE (MessageLoop::runUntil ([&saved] { return saved.has_value(); }, 60000));
    EXPECT_FALSE (*saved);
    EXPECT_TRUE (engine->getSessionErrorText().contains ("the most a session the console opens may hold")) << engine->getSessionErrorText();
    EXPECT_FALSE (tooLarge.exists());
}

TEST (SessionSave, ASaveLandsOnlyOnTheSessionItWasTakenFrom)
{
    // Another session is put on the desk while the save writes: the file is
    // written, but the desk keeps what it says about the session it holds.
    const auto folder = TestEnvironment::freshFolder ("background-save-other");
    auto engine = fullDesk (folder);
    engine->getConsoleModel().channels[0].name = "The first session, edited";

    const auto other = folder.getChildFile ("Other.zorv");
    {
        auto writer = deskEngine();
        writer->getConsoleModel().channels[0].name = "The other session";
        ASSERT_TRUE (writer->saveSession (other));
    }

    const auto target = folder.getChildFile ("First.zorv");
    std::optional<bool> saved;
    HeldFileWrites held;
    ASSERT_TRUE (engine->saveSessionInBackground (target, [&saved] (bool ok) { saved = ok; }));
    ASSERT_TRUE (MessageLoop::runUntil ([&held] { return held.isHolding(); }, 60000));

    held.release();
    ASSERT_TRUE (engine->loadSession (other));
    ASSERT_TRUE (MessageLoop::runUntil ([&saved] { return saved.has_value(); }, 60000));

    EXPECT_TRUE (*saved);
    EXPECT_EQ (engine->getCurrentSessionFile(), other);
    EXPECT_FALSE (engine->hasUnsavedChanges());

    auto reader = deskEngine();
    ASSERT_TRUE (reader->loadSession (target));
    EXPECT_EQ (reader->getConsoleModel().channels[0].name, "The first session, edited");
}

TEST (SessionSave, AnEngineThatGoesWhileASaveWritesFinishesTheFileFirst)
{
    const auto folder = TestEnvironment::freshFolder ("background-save-quit");
    const auto target = folder.getChildFile ("Quit.zorv");
    bool finished = false;

    {
        auto engine = fullDesk (folder);
        engine->getConsoleModel().channels[0].name = "Saved on the way out";
        HeldFileWrites held;
        ASSERT_TRUE (engine->saveSessionInBackground (target, [&finished] (bool) { finished = true; }));
        ASSERT_TRUE (MessageLoop::runUntil ([&held] { return held.isHolding(); }, 60000));
        held.release();
    }

    // What the save still posts finds no engine to land on.
    MessageLoop::runFor (200);
    EXPECT_FALSE (finished);

    auto reader = deskEngine();
    ASSERT_TRUE (reader->loadSession (target));
    EXPECT_EQ (reader->getConsoleModel().channels[0].name, "Saved on the way out");
    EXPECT_TRUE (SafeFileWrite::findAbandonedPartialFiles (target).isEmpty());
}
