#include "ui/plugins/InsertLoader.h"

#include "support/MessageLoop.h"
#include "support/TestPlugins.h"
#include "support/Watchdog.h"
#include "support/ConsoleProbe.h"
#include "console/ConsoleSurface.h"

#include <gtest/gtest.h>

/*  Loading picked plug-ins and scanning through the interface's task queue,
    with the real VST3 test plug-ins: order, failures, and that neither a
    scan nor the owner going away during a load can hang the message thread.
*/

namespace
{
    class InsertLoaderTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ZORV_REQUIRE_TEST_PLUGINS();
            engine->prepareToPlay (48000.0, 256);
            TestPlugins::scanFixtures (*engine);
            gain = TestPlugins::find (*engine, "Zorv Test Gain");
            kelvane = TestPlugins::find (*engine, "Kelvane");
        }

        void TearDown() override
        {
            loader.reset();
            MessageLoop::runFor (20);   // removed instances die on the message thread
        }

        std::unique_ptr<ConsoleProcessor> engine = std::make_unique<ConsoleProcessor>();
        std::unique_ptr<InsertLoader> loader = std::make_unique<InsertLoader> (ConsoleSurface (*engine));
        juce::PluginDescription gain, kelvane;
        std::vector<juce::String> finished;   // "slot name loaded", in completion order

        /** Each finished load as "strip/slot bundle loaded|failed", the bundle
            being the one now hosted in the slot ("-" for none). */
        void record()
        {
            loader->onLoadFinished = [this] (const InsertLoader::Load& load, bool loaded)
            {
                auto* slot = engine->getInsertSlot (load.kind, load.strip, load.slot);
                juce::String hosted ("-");

                if (slot != nullptr && slot->instance != nullptr)
                    for (const auto& known : engine->copyKnownPlugins())
                        if (known.createIdentifierString() == slot->identifier)
                            hosted = juce::File (known.fileOrIdentifier).getFileNameWithoutExtension();

                finished.push_back (juce::String (load.strip) + "/" + juce::String (load.slot) + " " + hosted
                                    + (loaded ? " loaded" : " failed"));
            };
        }
    };
}

TEST_F (InsertLoaderTest, QuickPicksLoadOneAfterAnotherInTheOrderPicked)
{
    const Watchdog watchdog ("two quick picks", 60);
    record();

    // The message thread is never held while the loads run: a posted call
    // gets through between the two.
    int ticks = 0;
    std::function<void()> tick = [&] { ++ticks; if (! loader->isIdle()) juce::MessageManager::callAsync (tick); };

    loader->pick (InsertLocationType::channel, 2, 0, gain);
    loader->pick (InsertLocationType::bus, 1, 3, kelvane);
    loader->pick (InsertLocationType::channel, 2, 0, kelvane);   // replaces the first pick's plug-in
    juce::MessageManager::callAsync (tick);

    EXPECT_EQ (engine->getInsertSlot (InsertLocationType::channel, 2, 0)->instance, nullptr)
        << "nothing loads before the pause after the pick";

    ASSERT_TRUE (MessageLoop::runUntil ([&] { return loader->isIdle(); }, 30000));
    EXPECT_EQ (finished, (std::vector<juce::String> { "2/0 Zorv Test Gain loaded", "1/3 Kelvane loaded",
                                                     "2/0 Kelvane loaded" }));
    EXPECT_GT (ticks, 1);

    const auto loadedEvents = TestPlugins::events (*engine, PLUGIN_LOADED);
    ASSERT_EQ (loadedEvents.size(), 3u);
    EXPECT_EQ (loadedEvents[0].a, 2);
    EXPECT_EQ (loadedEvents[1].a, 101);
    EXPECT_EQ (loadedEvents[2].a, 2);
    EXPECT_EQ (TestPlugins::events (*engine, PLUGIN_REMOVED).size(), 1u);
}

TEST_F (InsertLoaderTest, APlugInThatCannotBeMadeOrIsRefusedStillCompletes)
{
    const Watchdog watchdog ("failing loads", 60);
    record();

    ASSERT_TRUE (engine->loadChannelInsert (0, 1, gain));

    auto missing = gain;
    missing.fileOrIdentifier = TestPlugins::scanFolder().getChildFile ("Gone.vst3").getFullPathName();
    auto console = gain;
    console.name = "Zorv Console";

    loader->pick (InsertLocationType::channel, 0, 1, missing);   // the slot is emptied
    loader->pick (InsertLocationType::master, 0, 2, console);    // refused: the slot stays as it was
    loader->pick (InsertLocationType::auxReturn, 5, 0, gain);    // no such strip

    ASSERT_TRUE (MessageLoop::runUntil ([&] { return loader->isIdle(); }, 30000));
    EXPECT_EQ (finished, (std::vector<juce::String> { "0/1 - failed", "0/2 - failed", "5/0 - failed" }));
    EXPECT_FALSE (engine->getConsoleModel().channels[0].inserts[1].loaded);
    EXPECT_EQ (TestPlugins::events (*engine, PLUGIN_FAULTED).size(), 1u);
}

TEST_F (InsertLoaderTest, APlugInThatNeverComesBackFromItsPreparationIsLeftOutAndTheTasksGoOn)
{
    const Watchdog watchdog ("a pick whose plug-in never comes back from its preparation", 120);
    const auto hang = TestPlugins::scanSlow (*engine, "Zorv PrepareHang");
    TestPlugins::scanFixtures (*engine);
    engine->setInsertPreparationLimitMs (1500);
    record();

    loader->pick (InsertLocationType::bus, 2, 1, hang);
    loader->pick (InsertLocationType::channel, 3, 0, gain);   // after it, as picked

    ASSERT_TRUE (MessageLoop::runUntil ([&] { return loader->isIdle(); }, 60000));
    EXPECT_EQ (finished, (std::vector<juce::String> { "2/1 - failed", "3/0 Zorv Test Gain loaded" }));

    const auto* left = engine->getInsertSlot (InsertLocationType::bus, 2, 1);
    EXPECT_TRUE (left->faulted);
    EXPECT_EQ (left->name, "Zorv Prep Hang");
    EXPECT_TRUE (ConsoleSurface (*engine).hasInsertFault());
    EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
}

TEST_F (InsertLoaderTest, APickDuringAScanWaitsForTheScanAndNeitherHangs)
{
    const Watchdog watchdog ("a pick during a scan", 60);
    record();

    bool scanEnded = false;
    loader->scan ([&] { scanEnded = true; finished.push_back ("scan"); });
    EXPECT_TRUE (loader->isScanPending());

    loader->pick (InsertLocationType::master, 0, 0, gain);
    loader->scan ([&] { finished.push_back ("second scan"); });

    ASSERT_TRUE (MessageLoop::runUntil ([&] { return loader->isIdle(); }, 30000));
    EXPECT_TRUE (scanEnded);
    EXPECT_EQ (finished, (std::vector<juce::String> { "scan", "0/0 Zorv Test Gain loaded", "second scan" }));
    EXPECT_FALSE (loader->isScanPending());
    EXPECT_TRUE (ConsoleProbe::scanned (*engine).load());
}

TEST_F (InsertLoaderTest, TheOwnerGoingDuringALoadOrAScanEndsWithoutHangingOrCallingBack)
{
    const Watchdog watchdog ("destroying the loader mid-task", 60);

    for (int waitMs : { 0, 60, 80, 120 })
    {
        SCOPED_TRACE (waitMs);
        loader = std::make_unique<InsertLoader> (ConsoleSurface (*engine));
        record();
        bool scanCalledBack = false;

        loader->pick (InsertLocationType::channel, 7, 3, gain);
        loader->scan ([&] { scanCalledBack = true; });
        loader->pick (InsertLocationType::channel, 7, 4, gain);

        MessageLoop::runFor (waitMs);
        const auto finishedBefore = finished;
        const bool scanCalledBackBefore = scanCalledBack;
        loader.reset();
        MessageLoop::runFor (300);

        // What finished before the loader went may have called back; nothing
        // calls back once it has gone.
        EXPECT_EQ (finished, finishedBefore);
        EXPECT_EQ (scanCalledBack, scanCalledBackBefore);
        finished.clear();
        engine->unloadChannelInserts (7);
    }

    // A scan under way when the owner goes is stopped: the engine is left
    // not scanning, with a whole list (the earlier scan's, or this one's if
    // it got to the end first: the same bundles).
    const auto known = engine->copyKnownPlugins().size();
    loader = std::make_unique<InsertLoader> (ConsoleSurface (*engine));
    loader->scan ({});
    loader.reset();
    EXPECT_TRUE (ConsoleProbe::scanned (*engine).load());
    EXPECT_FALSE (ConsoleProbe::scanning (*engine).load());
    EXPECT_EQ (engine->copyKnownPlugins().size(), known);
}

TEST_F (InsertLoaderTest, TheOwnerGoingDuringAScanOfABundleThatNeverAnswersEndsPromptly)
{
    const Watchdog watchdog ("destroying the loader while a bundle's factory hangs the scan", 60);
    const TestPlugins::BundleFolder plugins { TestPlugins::faultyBundle ("Zorv Hang"), TestPlugins::fixtureBundle ("Kelvane") };
    engine->setPluginFolder (plugins.folder.getFullPathName());
    engine->setDefaultPluginFolder (plugins.folder);
    engine->setPluginScanTimeLimitPerBundleMs (10 * 60 * 1000);   // only a stop can end it in time
    const auto known = engine->copyKnownPlugins().size();

    bool calledBack = false;
    loader->scan ([&] { calledBack = true; });
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return ConsoleProbe::scanning (*engine).load(); }, 10000));
    MessageLoop::runFor (300);   // the hanging bundle is being asked for its plug-ins by now

    loader.reset();
    MessageLoop::runFor (50);
    EXPECT_FALSE (calledBack);
    EXPECT_FALSE (ConsoleProbe::scanning (*engine).load());
    EXPECT_EQ (engine->copyKnownPlugins().size(), known) << "a stopped scan leaves the list as it was";
    EXPECT_TRUE (engine->copySkippedPluginBundles().isEmpty());
}
