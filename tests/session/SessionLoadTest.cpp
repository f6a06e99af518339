#include "console/ConsoleProcessor.h"
#include "engine/XmlReading.h"
#include "files/CompressedFileCheck.h"
#include "support/AllocationCounter.h"
#include "support/AudioFileFixtures.h"
#include "support/LargeSessions.h"
#include "support/MessageLoop.h"
#include "support/Polling.h"
#include "support/SlowFolder.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

/*  Sessions far larger than usual saved and read back whole, and the load
    that reads a session off the message thread: the message loop goes on
    while the session is read and its compressed files are checked, and an
    engine that goes (the program quitting) in the middle of a load ends it
    without putting anything on a desk.
*/

namespace
{
    using LargeSessions::preparedEngine;
    using LargeSessions::giveManyPasses;

    juce::String automationText (const ConsoleProcessor& engine)
    {
        juce::XmlElement state ("STATE");
        engine.getAutomationManager().writeToXml (state);
        return state.toString();
    }

    /** A file checker that answers "ok" for any file only once the test
        lets it, standing in for the check of a long compressed file. */
    struct HeldChecker
    {
        HeldChecker()
        {
            script.replaceWithText ("#!/bin/sh\n"
                                    "while [ ! -e '" + released.getFullPathName() + "' ]; do sleep 0.01; done\n"
                                    "echo ok\n", false, false, "\n");
            script.setExecutePermission (true);
            CompressedFileVerifier::instance().setCheckerExecutable (script);
        }

        ~HeldChecker()
        {
            release();
            CompressedFileVerifier::instance().setCheckerExecutable (juce::File (ZORV_FILE_CHECKER));
        }

        void release() { released.create(); }

        juce::File folder = TestEnvironment::freshFolder ("held-checker");
        juce::File script = folder.getChildFile ("held_check.sh");
        juce::File released = folder.getChildFile ("released");
    };

    /** A session of numSections stored sections (LargeSessions' short
        mixes of 64 parameters), saved into the folder. */
    juce::File sessionWithSections (const juce::File& folder, int numSections)
    {
        auto source = preparedEngine();
        LargeSessions::giveStoredSections (*source, numSections, false);
        const auto file = folder.getChildFile (juce::String (numSections) + "-sections.zorv");
        EXPECT_TRUE (source->saveSession (file));
        return file;
    }

    /** A session whose channel 1 plays a FLAC file. */
    juce::File writeSessionWithFlac (const juce::File& folder)
    {
        juce::FlacAudioFormat flac;
        const auto audio = AudioFileFixtures::writeAudioFile (flac, folder.getChildFile ("song.flac"), 48000.0, 1, 48000, 16,
                                                              [] (int, double i) { return 0.25 * std::sin (0.01 * i); });
        const auto session = folder.getChildFile ("song.zorv");
        session.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZorvSession version=\"1.0\" standaloneVersion=\"1.0\">"
                                 "<ChannelFiles><Channel index=\"0\" path=\"" + audio.getFullPathName() + "\" channelInPair=\"0\"/></ChannelFiles>"
                                 "<Transport position=\"1.5\" bpm=\"100.0\"/></ZorvSession>\n");
        return session;
    }
}

//==============================================================================
TEST (SessionLoad, LargeSessionsComeBackWhole)
{
    struct Case
    {
        const char* name;
        std::function<void (ConsoleProcessor&)> fill;
    };

    for (const auto& row : { Case { "100,000 passes", [] (ConsoleProcessor& e) { giveManyPasses (e, 100000); e.getArrangementModel().resetToFullSong(); } },
                             Case { "10,000 stored sections", [] (ConsoleProcessor& e) { LargeSessions::giveStoredSections (e, 10000, false); } } })
    {
        SCOPED_TRACE (row.name);
        auto source = preparedEngine();
        row.fill (*source);

        const auto file = TestEnvironment::freshFolder ("large-session").getChildFile ("large.zorv");
        ASSERT_TRUE (source->saveSession (file));

        for (const bool inBackground : { false, true })
        {
            SCOPED_TRACE (inBackground ? "read in the background" : "read on the message thread");
            auto reader = preparedEngine();

            if (inBackground)
            {
                std::optional<bool> loaded;
                reader->loadSessionInBackground (file, [&loaded] (bool ok) { loaded = ok; });
                ASSERT_TRUE (MessageLoop::runUntil ([&loaded] { return loaded.has_value(); }, 300000));
                ASSERT_TRUE (*loaded);
            }
            else
            {
                ASSERT_TRUE (reader->loadSession (file));
            }

            EXPECT_FALSE (reader->hasUnsavedChanges());
            EXPECT_EQ (reader->getAutomationManager().getNumPasses(), source->getAutomationManager().getNumPasses());
            EXPECT_EQ (automationText (*reader), automationText (*source));

            const auto written = source->getArrangementModel().getSections();
            const auto read = reader->getArrangementModel().getSections();
            ASSERT_EQ (read.size(), written.size());
            EXPECT_EQ (reader->getArrangementModel().getDividers(), source->getArrangementModel().getDividers());

            for (size_t k = 0; k < read.size(); ++k)
            {
                ASSERT_EQ (read[k].name, written[k].name) << k;
                ASSERT_EQ (read[k].hasSnapshot, written[k].hasSnapshot) << k;
                ASSERT_EQ (read[k].locked, written[k].locked) << k;
                ASSERT_EQ (read[k].consoleXml, written[k].consoleXml) << k;
                ASSERT_EQ (read[k].snapshot.size(), written[k].snapshot.size()) << k;

                for (const auto& [id, value] : written[k].snapshot)
                    ASSERT_NEAR (read[k].snapshot.at (id), value, 1.0e-6f) << k << " " << id;
            }

            // Saved again, the session is the same document.
            const auto again = file.getSiblingFile ("again.zorv");
            ASSERT_TRUE (reader->saveSession (again));
            EXPECT_TRUE (again.hasIdenticalContentTo (file));
        }
    }
}

TEST (SessionLoad, StoredMixesAreReadWithoutAnAllocationPerParameter)
{
    // A stored mix holds its values in one block beside an identifier list
    // the song's mixes share: reading one more section costs a few
    // allocations (its element, its name, its values, its recall row), not
    // one for each of the 64 parameters it stores.
    const auto folder = TestEnvironment::freshFolder ("mix-allocations");
    const auto small = sessionWithSections (folder, 100), large = sessionWithSections (folder, 1100);
    auto reader = preparedEngine();
    const auto stateTag = reader->getParameterState().state.getType().toString();

    const auto allocationsToRead = [&] (const juce::File& file)
    {
        const ScopedAllocationCounter counter;
        const auto read = reader->readSession (file, stateTag);
        EXPECT_TRUE (read.wasRead());
        EXPECT_EQ (read.sections.records.size(), (size_t) (file == small ? 100 : 1100));
        return counter.count();
    };

    const auto perSection = (double) (allocationsToRead (large) - allocationsToRead (small)) / 1000.0;
    EXPECT_LT (perSection, 48.0);
}

TEST (SessionLoad, PuttingAReadSessionOnTheDeskDoesNotGrowWithItsSectionsOrPasses)
{
    // What the message thread does with a read session (the desk's part of
    // a load) is the same for 100 sections or passes as for 3,000: the
    // sections' recall rows and the audio's view of the passes were made
    // while the session was read.
    const auto folder = TestEnvironment::freshFolder ("apply-allocations");

    struct Case
    {
        const char* name;
        std::function<void (ConsoleProcessor&, int)> fill;
    };

    for (const auto& row : { Case { "stored sections", [] (ConsoleProcessor& e, int n) { LargeSessions::giveStoredSections (e, n, false); } },
                             Case { "automation passes", [] (ConsoleProcessor& e, int n) { giveManyPasses (e, n); } } })
    {
        SCOPED_TRACE (row.name);

        const auto allocationsToApply = [&] (int count)
        {
            const auto file = folder.getChildFile (juce::String (count) + " " + row.name + ".zorv");

            {
                auto source = preparedEngine();
                row.fill (*source, count);
                EXPECT_TRUE (source->saveSession (file));
            }

            auto reader = preparedEngine();
            auto read = reader->readSession (file, reader->getParameterState().state.getType().toString());

            const ScopedAllocationCounter counter;
            EXPECT_TRUE (reader->applySession (std::move (read)));
            return counter.count();
        };

        const auto small = allocationsToApply (100), large = allocationsToApply (3000);
        EXPECT_LT (large, small + 300) << small << " allocations for 100";
    }
}

TEST (SessionLoad, ACancelRaisedWhileTheFileIsParsedEndsTheReadBeforeTheRestIsParsed)
{
    // A large session is parsed a part at a time: a cancel (a quit, a newer
    // load, the engine going) raised while one part is parsed ends the read
    // there, whether the part is of the session's text or of the desk's
    // state inside it (the last parts).
    const auto folder = TestEnvironment::freshFolder ("cancelled-parse");

    struct Case
    {
        const char* name;
        std::function<void (ConsoleProcessor&)> fill;
        bool allOfItsText;   // the file's whole text is read in parts (its sections outside the desk's state)
    };

    for (const auto& row : { Case { "stored sections", [] (ConsoleProcessor& e) { LargeSessions::giveStoredSections (e, 3000, false); }, true },
                             Case { "automation passes", [] (ConsoleProcessor& e) { giveManyPasses (e, 20000); }, false } })
    {
        SCOPED_TRACE (row.name);
        const auto file = folder.getChildFile (juce::String (row.name) + ".zorv");

        {
            auto source = preparedEngine();
            row.fill (*source);
            ASSERT_TRUE (source->saveSession (file));
        }

        auto reader = preparedEngine();
        const auto stateTag = reader->getParameterState().state.getType().toString();
        std::atomic<bool> cancelled { false };
        int partsRead = 0, cancelAt = 0;

        XmlReading::afterPartRead = [&] (int)
        {
            if (++partsRead == cancelAt)
                cancelled = true;
        };

        ASSERT_TRUE (reader->readSession (file, stateTag, &cancelled).wasRead());
        const int allParts = partsRead;
        EXPECT_GT (allParts, 8);

        if (row.allOfItsText)
        {
            EXPECT_GE ((int64_t) allParts, file.getSize() / (int64_t) XmlReading::Parts().partBytes);
        }

        for (const int at : { 1, allParts / 2, allParts - 1 })
        {
            SCOPED_TRACE (at);
            cancelled = false;
            partsRead = 0;
            cancelAt = at;
            const auto read = reader->readSession (file, stateTag, &cancelled);
            EXPECT_EQ (read.refusal, "was not read.");
            EXPECT_EQ (partsRead, at);
        }

        XmlReading::afterPartRead = nullptr;
    }
}

TEST (SessionLoad, TheMessageLoopRunsWhileASessionIsReadAndItsFilesAreChecked)
{
    HeldChecker checker;
    const auto session = writeSessionWithFlac (TestEnvironment::freshFolder ("held-load"));
    auto engine = preparedEngine();

    std::optional<bool> loaded;
    engine->loadSessionInBackground (session, [&loaded] (bool ok) { loaded = ok; });
    EXPECT_TRUE (engine->isLoadingSession());

    // The file's check cannot end before the test lets it: a message posted
    // now is delivered while the load waits for it, and the desk is still
    // the one from before.
    bool delivered = false;
    juce::MessageManager::callAsync ([&delivered] { delivered = true; });
    ASSERT_TRUE (MessageLoop::runUntil ([&delivered] { return delivered; }, 60000));
    EXPECT_FALSE (loaded.has_value());
    EXPECT_TRUE (engine->isLoadingSession());
    EXPECT_FALSE (engine->getChannelFileSlots()[0].isLoaded());
    EXPECT_NE (engine->getCurrentSessionFile(), session);

    checker.release();
    ASSERT_TRUE (MessageLoop::runUntil ([&loaded] { return loaded.has_value(); }, 60000));
    EXPECT_TRUE (*loaded);
    EXPECT_FALSE (engine->isLoadingSession());
    EXPECT_TRUE (engine->getChannelFileSlots()[0].isLoaded()) << (engine->getMissingFileEntries().empty() ? juce::String() : engine->getMissingFileEntries()[0].refusal);
    EXPECT_EQ (engine->getCurrentSessionFile(), session);
    EXPECT_DOUBLE_EQ (engine->getTransport().bpm.load(), 100.0);
}

TEST (SessionLoad, AnEngineThatGoesDuringALoadEndsItWithoutTouchingTheSession)
{
    // The load is dropped while its file is read, and while the check of its
    // audio file is still under way.
    const auto folder = TestEnvironment::freshFolder ("dropped-load");
    const auto large = folder.getChildFile ("large.zorv");

    {
        auto source = preparedEngine();
        giveManyPasses (*source, 100000);
        ASSERT_TRUE (source->saveSession (large));
    }

    HeldChecker checker;
    const auto withFlac = writeSessionWithFlac (folder);

    for (const auto& session : { large, withFlac })
    {
        SCOPED_TRACE (session.getFileName());
        bool finished = false;

        {
            auto engine = preparedEngine();
            engine->loadSessionInBackground (session, [&finished] (bool) { finished = true; });
        }

        // Whatever the reading or the check still posts finds no load to finish.
        checker.release();
        MessageLoop::runFor (200);
        EXPECT_FALSE (finished);
    }

    // A load dropped by a newer one is not finished either; the newer one is.
    auto engine = preparedEngine();
    bool firstFinished = false;
    std::optional<bool> second;
    engine->loadSessionInBackground (large, [&firstFinished] (bool) { firstFinished = true; });
    engine->loadSessionInBackground (withFlac, [&second] (bool ok) { second = ok; });
    ASSERT_TRUE (MessageLoop::runUntil ([&second] { return second.has_value(); }, 60000));
    EXPECT_TRUE (*second);
    EXPECT_FALSE (firstFinished);
    EXPECT_EQ (engine->getAutomationManager().getNumPasses(), 0);
    EXPECT_EQ (engine->getCurrentSessionFile(), withFlac);
}

/*  A session whose Ch 1 is on a local disk and Ch 2 on a share that has
    stalled. The load does not wait for the share for ever: Ch 2 is listed
    as not answering and kept in the session (the next save writes it back)
    while Ch 1 plays. And while the share holds the load, dropping it (a
    cancel, or the console closing) returns at once rather than waiting for
    the share. */
TEST (SessionLoad, AFileOnAStalledShareIsListedAsNotAnsweringAndNeverHoldsACancelOrTheQuit)
{
    const auto local = TestEnvironment::freshFolder ("stalled-load-local");
    const auto shareFolder = TestEnvironment::freshFolder ("stalled-load-share");
    juce::WavAudioFormat wav;
    const auto tone = [&] (const juce::File& file)
    {
        return AudioFileFixtures::writeAudioFile (wav, file, 48000.0, 1, 48000, 16, [] (int, double i) { return 0.25 * std::sin (0.01 * i); });
    };
    const auto near = tone (local.getChildFile ("near.wav")), far = tone (shareFolder.getChildFile ("far.wav"));
    const auto session = local.getChildFile ("song.zorv");

    {
        auto source = preparedEngine();
        ASSERT_TRUE (source->loadChannelFile (0, near.getFullPathName(), -1));
        ASSERT_TRUE (source->loadChannelFile (1, far.getFullPathName(), -1));
        ASSERT_TRUE (source->saveSession (session));
    }

    const SlowFolder share (shareFolder);
    share.stall();
    const auto answerBefore = ConsoleProcessor::fileAnswerTimeoutMs.load();

    // Holds up to ten seconds for an action that should return at once;
    // after that the share is let go, so that the failing case ends.
    const auto returnsAtOnce = [&share] (const std::function<void()>& action)
    {
        std::atomic<bool> returned { false }, heldTooLong { false };
        std::thread guard ([&]
        {
            if (! Polling::waitUntil ([&] { return returned.load(); }, std::chrono::seconds (10)))
            {
                heldTooLong = true;
                share.release();
            }
        });

        action();
        returned = true;
        guard.join();
        return ! heldTooLong.load();
    };

    {
        SCOPED_TRACE ("the load ends, without the file that does not answer");
        ConsoleProcessor::fileAnswerTimeoutMs = 300;
        auto engine = preparedEngine();
        std::optional<bool> loaded;
        engine->loadSessionInBackground (session, [&loaded] (bool ok) { loaded = ok; });
        ASSERT_TRUE (MessageLoop::runUntil ([&loaded] { return loaded.has_value(); }, 20000));
        EXPECT_TRUE (*loaded);
        EXPECT_TRUE (engine->getChannelFileSlots()[0].isLoaded());
        EXPECT_FALSE (engine->getChannelFileSlots()[1].isLoaded());
        ASSERT_EQ (engine->getMissingFileEntries().size(), 1u);
        const auto& entry = engine->getMissingFileEntries()[0];
        EXPECT_EQ (entry.channel, 1);
        EXPECT_TRUE (entry.notAnswering);
        EXPECT_TRUE (entry.refusal.contains ("did not answer")) << entry.refusal;

        const auto resaved = local.getChildFile ("resaved.zorv");
        ASSERT_TRUE (engine->saveSession (resaved));
        EXPECT_TRUE (resaved.loadFileAsString().contains (far.getFullPathName())) << "the file was dropped from the session";
    }

    ConsoleProcessor::fileAnswerTimeoutMs = 600000;

    for (const bool quit : { false, true })
    {
        SCOPED_TRACE (quit ? "the console closes" : "the load is cancelled");
        share.stall();
        auto engine = preparedEngine();
        bool finished = false;
        engine->loadSessionInBackground (session, [&finished] (bool) { finished = true; });
        ASSERT_TRUE (Polling::waitUntil ([] { return SlowFolder::aReadWaits(); }, std::chrono::seconds (10)));

        EXPECT_TRUE (returnsAtOnce ([&] { if (quit) engine.reset(); else engine->cancelSessionLoad(); }))
            << "the message thread waited for the stalled share";

        share.release();
        MessageLoop::runFor (100);
        EXPECT_FALSE (finished);

        if (! quit)
        {
            EXPECT_FALSE (engine->isLoadingSession());
            EXPECT_FALSE (engine->getChannelFileSlots()[0].isLoaded());
        }
    }

    ConsoleProcessor::fileAnswerTimeoutMs = answerBefore;
}
