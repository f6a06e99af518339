/*
 * Covers plug-in discovery: the file-name and type-name filters, scans of the chosen and default
 * folders into the engine's known list, and the out-of-process scanner that reads each bundle
 * under a time limit. Scans through ConsoleProcessor::scanPlugins log SCAN_STARTED and
 * SCAN_FINISHED events and leave scanning and scanned flags that ConsoleProbe reads.
 * scanBundlesInScanner is also called directly, to check one outcome per path given. Faulty
 * bundles crash, hang, answer slowly or fork while being read. The tests check that such bundles
 * are named among the skipped bundles and that nothing they start outlives the scan. The scanner
 * executable path is process-wide, so the test that changes it sets it back.
 */
#include "console/DiagnosticsReport.h"
#include "console/InsertSurface.h"
#include "inserts/PluginScanning.h"
#include "platform/HelperProcess.h"
#include "platform/Platform.h"
#include "support/Polling.h"
#include "support/TestEnvironment.h"
#include "support/TestPlugins.h"
#include "support/Watchdog.h"
#include "support/ConsoleProbe.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <thread>

#include <sys/wait.h>

TEST (PluginScanFilters, FileNamesOfTheMakersPlugins)
{
    // Only the file name counts, not its folder. Exact maker stems match in any case, and one
    // maker word matches anywhere in the stem. An extra suffix on a stem, or a further dot part
    // before the extension, fails. A name with no .vst3 extension can still pass.
    const struct { const char* path; bool accepted; } cases[] {
        { "/p/Kelvane.vst3", true },
        { "/p/kelvane.vst3", true },
        { "C:\\VST3\\ROSTIK.vst3", true },
        { "/p/Zorv Reverb.vst3", true },
        { "/p/MyZORVthing.vst3", true },
        { "/p/Wendral.vst3", true },            // kept out later by its type name
        { "/p/KelvaneX.vst3", false },
        { "/p/Other Gain.vst3", false },
        { "/p.zorv/Kelvane2.vst3", false },     // the folder does not count
        { "/p/Lusrat", true },
        { "/p/Lusrat.x.vst3", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (isMakerPluginFile (c.path), c.accepted) << c.path;
}

TEST (PluginScanFilters, TypeNamesNeverHosted)
{
    // Refused type names match in any case, anywhere in the name, and also with no space between
    // the words. Dropping a letter or splitting a word, as the hosted list does, is enough to
    // pass.
    for (auto* refused : { "Zorv Console", "my zorv console", "ZORVCONSOLE 2", "Wendral", "wEnDrAl Tape" })
        EXPECT_TRUE (isRefusedPluginName (refused)) << refused;

    for (auto* hosted : { "Zorv Test Gain", "Kelvane", "Zorv Consol", "Wend ral" })
        EXPECT_FALSE (isRefusedPluginName (hosted)) << hosted;
}

TEST (PluginScan, FixtureFolderGivesExactlyTheMakersBundlesOnce)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    ConsoleProcessor engine;

    // Both folders name the fixtures: the folder is walked twice.
    TestPlugins::scanFixtures (engine);
    // scanFixtures leaves scanned set and scanning cleared, so the scan has ended by the time it
    // returns.
    EXPECT_TRUE (ConsoleProbe::scanned (engine).load());
    EXPECT_FALSE (ConsoleProbe::scanning (engine).load());

    // Counts stems in a multiset rather than full paths, so a bundle listed twice shows up as two
    // equal entries.
    auto stems = [&engine]
    {
        std::multiset<juce::String> found;
        for (const auto& d : engine.copyKnownPlugins())
            found.insert (juce::File (d.fileOrIdentifier).getFileNameWithoutExtension());
        return found;
    };

    // KelvaneX and Other Gain fail the file filter; Nested/Rostik is not
    // directly inside the folder.
    const std::multiset<juce::String> expected { "Zorv Test Gain", "Zorv NoEditor", "Zorv ThrowEditor",
                                                 "Kelvane", "kelvane" };
    // Walking the same folder as both chosen and default still lists each bundle once. The two
    // stems that differ only in case are two separate bundles.
    EXPECT_EQ (stems(), expected);

    for (const auto& d : engine.copyKnownPlugins())
    {
        EXPECT_EQ (d.manufacturerName, "Zorv Audio");
        EXPECT_EQ (d.pluginFormatName, "VST3");
    }

    // A second scan replaces the known list rather than adding to it, so the stems are unchanged.
    engine.scanPlugins();
    EXPECT_EQ (stems(), expected);

    const auto started = TestPlugins::events (engine, SCAN_STARTED);
    const auto finished = TestPlugins::events (engine, SCAN_FINISHED);
    // scanFixtures made one scan and scanPlugins the other, and each logs one start and one
    // finish. The finished event's first field is the number of bundles listed, 5 both times.
    ASSERT_EQ (started.size(), 2u);
    ASSERT_EQ (finished.size(), 2u);
    EXPECT_EQ (finished[0].a, 5);
    EXPECT_EQ (finished[1].a, 5);
}

TEST (PluginScan, ABundleReachedThroughTwoPathsIsListedOnceByItsRealPath)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    // The canonical path that every listed fileOrIdentifier must start with, whatever spelling of
    // the folder led to it.
    const auto real = realPluginPath (TestPlugins::scanFolder());
    // The temporary path is made a directory to hold the link. It is removed with
    // deleteRecursively at the end, together with the link.
    const juce::TemporaryFile links;
    ASSERT_TRUE (links.getFile().createDirectory());

    // The chosen folder is the default folder, reached through a link and
    // through a path with "." and ".." in it.
    const auto linked = links.getFile().getChildFile ("default");
    ASSERT_TRUE (juce::File (real).createSymbolicLink (linked, true));
    // For example, "/x/plugins" becomes "/x/plugins/./../plugins", which names the same folder.
    const juce::String dotted = real + "/./../" + juce::File (real).getFileName();

    struct Case { juce::String chosen; juce::File fallback; };
    // Each case pairs one spelling of the folder as the chosen one with another as the default, so
    // the scan meets every bundle through two paths.
    const Case cases[] { { real, linked }, { linked.getFullPathName(), juce::File (real) }, { dotted, linked } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.chosen);
        ConsoleProcessor engine;
        engine.setPluginFolder (c.chosen);
        engine.setDefaultPluginFolder (c.fallback);
        engine.scanPlugins();

        std::multiset<juce::String> stems;

        for (const auto& d : engine.copyKnownPlugins())
        {
            stems.insert (juce::File (d.fileOrIdentifier).getFileNameWithoutExtension());
            EXPECT_TRUE (d.fileOrIdentifier.startsWith (real + "/")) << d.fileOrIdentifier;
        }

        EXPECT_EQ (stems, (std::multiset<juce::String> { "Zorv Test Gain", "Zorv NoEditor", "Zorv ThrowEditor",
                                                          "Kelvane", "kelvane" }));
    }

    links.getFile().deleteRecursively();
}

TEST (PluginScan, BundlesThatPassTheFileFilterAreKeptOutByTheirTypeNames)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    ConsoleProcessor engine;
    // ensurePluginFormat must run before the probe reads the first entry of the engine's format
    // manager, which the assert checks is there.
    engine.ensurePluginFormat();
    auto* vst3 = ConsoleProbe::pluginFormats (engine).getFormat (0);
    ASSERT_NE (vst3, nullptr);

    // The two copies carry their own type names, and their files pass the
    // file-name filter; only their type names keep them out.
    struct Case { const char* bundle; const char* typeName; };
    const Case cases[] { { "Wendral", "Wendral Tape 1" }, { "Zorv Probe", "ZORV CONSOLE 2" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle);
        const auto file = TestPlugins::scanFolder().getChildFile (juce::String (c.bundle) + ".vst3");
        ASSERT_TRUE (isMakerPluginFile (file.getFullPathName()));

        juce::OwnedArray<juce::PluginDescription> types;
        vst3->findAllTypesForFile (types, file.getFullPathName());
        ASSERT_EQ (types.size(), 1);
        EXPECT_EQ (types[0]->name, c.typeName);

        // Never loaded either, even when offered directly.
        EXPECT_FALSE (engine.loadChannelInsert (0, 0, *types[0]));
        // The refused load makes no instance: channel 0 slot 0 stays empty.
        EXPECT_EQ (engine.getChannelInsertSlot (0, 0).instance, nullptr);
    }

    // A full fixture scan must list neither bundle, nor any other type whose name the filter
    // refuses.
    TestPlugins::scanFixtures (engine);

    for (const auto& d : engine.copyKnownPlugins())
    {
        EXPECT_FALSE (isRefusedPluginName (d.name)) << d.name;
        EXPECT_NE (juce::File (d.fileOrIdentifier).getFileNameWithoutExtension(), "Wendral");
        EXPECT_NE (juce::File (d.fileOrIdentifier).getFileNameWithoutExtension(), "Zorv Probe");
    }
}

TEST (PluginScan, MissingFoldersGiveAnEmptyListAndZeroCount)
{
    ConsoleProcessor engine;
    const juce::TemporaryFile empty;
    // A path from TemporaryFile that is never created. It also serves as the default folder, so
    // both lookups miss.
    engine.setPluginFolder (empty.getFile().getFullPathName());    // does not exist
    engine.setDefaultPluginFolder (empty.getFile());

    engine.scanPlugins();

    EXPECT_TRUE (engine.copyKnownPlugins().isEmpty());
    const auto finished = TestPlugins::events (engine, SCAN_FINISHED);
    ASSERT_EQ (finished.size(), 1u);
    // An empty scan still finishes once, with a count of 0, and marks the list as scanned.
    EXPECT_EQ (finished[0].a, 0);
    EXPECT_TRUE (ConsoleProbe::scanned (engine).load());
}

// The window may name a new scan folder while a scan runs on its worker
// thread: the scan reads the folder of the moment whole (ThreadSanitizer
// watches this one).
TEST (PluginScanFolder, ANewFolderNamedWhileAScanRunsIsReadWhole)
{
    ConsoleProcessor engine;
    const juce::TemporaryFile missing;
    engine.setDefaultPluginFolder (missing.getFile());
    InsertSurface inserts (engine);
    inserts.setScanFolder (missing.getFile().getFullPathName());

    std::atomic<bool> done { false };
    std::thread scans ([&]
    {
        for (int i = 0; i < 20; ++i)
            engine.scanPlugins();

        done = true;
    });

    // Names a new folder on each pass until all 20 scans end. Each folder is a child of the
    // missing path, so every folder a scan reads exists nowhere.
    for (int i = 0; ! done.load(); ++i)
    {
        inserts.setScanFolder (missing.getFile().getChildFile ("folder " + juce::String (i)).getFullPathName());
        std::this_thread::yield();
    }

    scans.join();
    // The last name set must be whole. A torn write would not start with the missing folder's
    // path.
    EXPECT_TRUE (inserts.scanFolder().startsWith (missing.getFile().getFullPathName()));
    EXPECT_TRUE (engine.copyKnownPlugins().isEmpty());
}

TEST (PluginScan, TheEditorBundlesOfferWhatTheirNamesSay)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    ConsoleProcessor engine;
    TestPlugins::scanFixtures (engine);

    // TestPlugins::find picks a description by name from the fixture scan. Each load replaces
    // whatever master slot 0 held before.
    ASSERT_TRUE (engine.loadMasterInsert (0, TestPlugins::find (engine, "Zorv Test Gain")));
    EXPECT_TRUE (engine.masterInsertSlots()[0].instance->hasEditor());

    ASSERT_TRUE (engine.loadMasterInsert (0, TestPlugins::find (engine, "Zorv NoEditor")));
    EXPECT_FALSE (engine.masterInsertSlots()[0].instance->hasEditor());

    // The VST3 host answers hasEditor by asking the plug-in for a view, so a
    // plug-in whose editor creation throws throws here already: whoever
    // opens plug-in windows must guard the question as well as the window.
    ASSERT_TRUE (engine.loadMasterInsert (0, TestPlugins::find (engine, "Zorv ThrowEditor")));
    EXPECT_ANY_THROW (engine.masterInsertSlots()[0].instance->hasEditor());
}

TEST (PluginScan, ABundleWhoseFactoryCrashesOrHangsIsSkippedAndNamedAndTheOthersAreListed)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    const Watchdog watchdog ("scans of bundles whose factory crashes or hangs", 120);

    struct Case { const char* faulty; const char* problem; };
    const Case cases[] { { "Zorv Crash", "Zorv Crash.vst3: scanning it crashed (signal 11)" },
                         { "Zorv Hang", "Zorv Hang.vst3: it did not answer within 5 seconds" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.faulty);
        // The faulty bundle sits between two good ones, so the scan must go on past it to list
        // both.
        const TestPlugins::BundleFolder plugins { TestPlugins::fixtureBundle ("Kelvane"), TestPlugins::faultyBundle (c.faulty),
                                                  TestPlugins::fixtureBundle ("Zorv Test Gain") };
        ConsoleProcessor engine;
        engine.setPluginFolder (plugins.folder.getFullPathName());
        engine.setDefaultPluginFolder (plugins.folder);
        // 5000 ms per bundle matches the "within 5 seconds" wording of the expected hang line.
        engine.setPluginScanTimeLimitPerBundleMs (5000);

        engine.scanPlugins();

        std::multiset<juce::String> stems;

        for (const auto& d : engine.copyKnownPlugins())
            stems.insert (juce::File (d.fileOrIdentifier).getFileNameWithoutExtension());

        EXPECT_EQ (stems, (std::multiset<juce::String> { "Kelvane", "Zorv Test Gain" }));
        EXPECT_EQ (engine.copySkippedPluginBundles(), juce::StringArray (c.problem));
        EXPECT_TRUE (ConsoleProbe::scanned (engine).load());
        EXPECT_FALSE (ConsoleProbe::scanning (engine).load());

        const auto finished = TestPlugins::events (engine, SCAN_FINISHED);
        ASSERT_EQ (finished.size(), 1u);
        // Only the two good bundles count towards the finished event's total.
        EXPECT_EQ (finished[0].a, 2);

        // The next scan of a folder without it names nothing.
        engine.setPluginFolder (TestPlugins::scanFolder().getFullPathName());
        engine.setDefaultPluginFolder (TestPlugins::scanFolder());
        // Scanning a folder without the faulty bundle clears the skipped list left by the previous
        // scan.
        engine.scanPlugins();
        EXPECT_TRUE (engine.copySkippedPluginBundles().isEmpty());
    }
}

TEST (PluginScanner, EveryBundleAnswersInOrderAndOneThatCrashesOrHangsTheScannerIsLeftOut)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    const Watchdog watchdog ("the scanner over bundles that crash and hang it", 120);
    using Outcome = BundleScan::Outcome;

    // Six paths in a fixed order: good, crashing, good, hanging, good, and one that does not
    // exist. The results are matched to them by index.
    const juce::File bundles[] { TestPlugins::fixtureBundle ("Zorv Test Gain"), TestPlugins::faultyBundle ("Zorv Crash"),
                                 TestPlugins::fixtureBundle ("Kelvane"), TestPlugins::faultyBundle ("Zorv Hang"),
                                 TestPlugins::fixtureBundle ("Zorv NoEditor"), TestPlugins::scanFolder().getChildFile ("Gone.vst3") };
    juce::StringArray paths;

    for (const auto& bundle : bundles)
        paths.add (bundle.getFullPathName());

    // One result per path, in the order given. A crash or a hang costs only that bundle, and the
    // scanner goes on with the next.
    const auto found = scanBundlesInScanner (paths, 5000);
    ASSERT_EQ (found.size(), 6u);

    const Outcome expected[] { Outcome::listed, Outcome::crashed, Outcome::listed, Outcome::timedOut, Outcome::listed, Outcome::listed };
    // The missing bundle is listed with no types and no problem, so only a crash or a hang yields
    // a non-empty problem line.
    const int typeCounts[] { 1, 0, 1, 0, 1, 0 };

    for (size_t i = 0; i < found.size(); ++i)
    {
        SCOPED_TRACE (paths[(int) i]);
        EXPECT_EQ (found[i].outcome, expected[i]);
        EXPECT_EQ (found[i].types.size(), typeCounts[i]);
        EXPECT_EQ (found[i].problem.isEmpty(), expected[i] == Outcome::listed) << found[i].problem;

        for (const auto& type : found[i].types)
        {
            // Each type's fileOrIdentifier is the path exactly as it was passed in.
            EXPECT_EQ (type.fileOrIdentifier, paths[(int) i]);
            EXPECT_EQ (type.pluginFormatName, "VST3");
            EXPECT_EQ (type.manufacturerName, "Zorv Audio");
        }
    }

    // What the scanner reads is what the console's own VST3 host reads.
    juce::VST3PluginFormat vst3;
    juce::OwnedArray<juce::PluginDescription> here;
    // JUCE's VST3 format reads the same bundle in this process. It must give the same identifier,
    // name and channel counts as the scanner.
    vst3.findAllTypesForFile (here, paths[0]);
    ASSERT_EQ (here.size(), 1);
    EXPECT_EQ (found[0].types[0].createIdentifierString(), here[0]->createIdentifierString());
    EXPECT_EQ (found[0].types[0].name, here[0]->name);
    EXPECT_EQ (found[0].types[0].numInputChannels, here[0]->numInputChannels);
    EXPECT_EQ (found[0].types[0].numOutputChannels, here[0]->numOutputChannels);
}

TEST (PluginScanner, AStopEndsTheScanAtOnceAndLeavesTheKnownListAsItWas)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    const Watchdog watchdog ("a stopped scan of a bundle that never answers", 60);

    // The hanging bundle comes first, so the stop lands while the scanner is still waiting on it.
    const TestPlugins::BundleFolder plugins { TestPlugins::faultyBundle ("Zorv Hang"), TestPlugins::fixtureBundle ("Kelvane") };
    ConsoleProcessor engine;
    // A first scan fills the known list that the stopped scan must leave unchanged.
    TestPlugins::scanFixtures (engine);
    const auto before = engine.copyKnownPlugins();
    ASSERT_FALSE (before.isEmpty());

    engine.setPluginFolder (plugins.folder.getFullPathName());
    engine.setDefaultPluginFolder (plugins.folder);
    engine.setPluginScanTimeLimitPerBundleMs (10 * 60 * 1000);   // only the stop can end it in time

    HelperProcess::Stop stop;
    std::thread scan ([&] { engine.scanPlugins (&stop); });
    // Waits for the scanning flag, so the stop arrives during the scan and not before it starts.
    ASSERT_TRUE (Polling::waitUntil ([&] { return ConsoleProbe::scanning (engine).load(); }, std::chrono::seconds (10)));
    stop.request();
    scan.join();

    EXPECT_FALSE (ConsoleProbe::scanning (engine).load());
    EXPECT_TRUE (ConsoleProbe::scanned (engine).load()) << "the earlier scan's list still stands";
    EXPECT_EQ (engine.copyKnownPlugins().size(), before.size());
    // A stopped scan names no bundle as skipped, not even the one it was waiting on.
    EXPECT_TRUE (engine.copySkippedPluginBundles().isEmpty());
}

TEST (PluginScanner, WithoutItsExecutableEveryBundleIsNamedAndNothingIsListed)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    // The executable path is process-wide. It is saved here and restored straight after the scan,
    // before any check, so later tests run the real scanner.
    const auto scanner = getPluginScannerExecutable();
    setPluginScannerExecutable (juce::File ("/nonexistent/zorv_plugin_scan"));

    ConsoleProcessor engine;
    engine.setPluginFolder (TestPlugins::scanFolder().getFullPathName());
    engine.setDefaultPluginFolder (TestPlugins::scanFolder());
    engine.scanPlugins();
    setPluginScannerExecutable (scanner);

    EXPECT_TRUE (engine.copyKnownPlugins().isEmpty());
    const auto skipped = engine.copySkippedPluginBundles();
    EXPECT_EQ (skipped.size(), 7);   // every bundle the file filter lets through

    for (const auto& line : skipped)
        EXPECT_TRUE (line.endsWith (": the plugin scanner (/nonexistent/zorv_plugin_scan) is missing")) << line;

    EXPECT_TRUE (ConsoleProbe::scanned (engine).load());
}

namespace
{
    /** Whether the process runs (a zombie has ended: its new parent may
        never reap it). */
    bool isRunning (pid_t pid)
    {
        // /proc/<pid>/stat holds the pid, then the command name in parentheses, then the state
        // letter. Reading after the last ")" copes with a command name that holds spaces or
        // parentheses.
        const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
        const auto state = stat.fromLastOccurrenceOf (")", false, false).trimStart();
        // A missing file reads as empty, so an ended and reaped process counts as not running, as
        // do processes in state Z or X.
        return stat.isNotEmpty() && ! state.startsWith ("Z") && ! state.startsWith ("X");
    }
}

TEST (PluginScanner, NothingABundleStartsOutlivesTheScanWhetherItEndsIsStoppedOrTheConsoleCrashes)
{
    // A bundle that forks while it is asked for its plug-ins: the fork
    // leaves the scanner's parent-death signal behind, so only the end of
    // the scanner's whole process group ends it.
    ZORV_REQUIRE_TEST_PLUGINS();
    const Watchdog watchdog ("scans of a bundle that forks", 120);

    const auto pidFile = TestEnvironment::freshFolder ("forking-bundle").getChildFile ("forked.pid");
    ::setenv ("ZORV_TEST_FORKED_PID_FILE", pidFile.getFullPathName().toRawUTF8(), 1);
    // The faulty bundles find both paths in the environment. The forking bundle writes its child's
    // pid to the first path. The second file appears once the scan has reached the hanging bundle.
    const auto hanging = pidFile.getSiblingFile ("hanging");
    ::setenv ("ZORV_TEST_HANGING_FILE", hanging.getFullPathName().toRawUTF8(), 1);

    // Reads the pid the forking bundle wrote. An absent or empty file reads as 0, which the polls
    // below treat as not yet forked.
    const auto forked = [&pidFile]
    {
        return (pid_t) pidFile.loadFileAsString().trim().getIntValue();
    };

    struct Case { const char* name; const char* after; bool stopped; };
    // In the first case a good bundle follows the forking one and the scan ends on its own. In the
    // second a hanging bundle follows, and the scan is stopped once it reaches that bundle.
    const Case cases[] { { "the scan ends", "Kelvane", false }, { "the scan is stopped", "Zorv Hang", true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Both marker files are cleared, so each case waits on its own fork and its own hang.
        pidFile.deleteFile();
        hanging.deleteFile();

        const juce::StringArray paths { TestPlugins::faultyBundle ("Zorv Fork").getFullPathName(),
                                        (juce::String (c.after) == "Kelvane" ? TestPlugins::fixtureBundle (c.after)
                                                                            : TestPlugins::faultyBundle (c.after)).getFullPathName() };
        HelperProcess::Stop stop;
        std::vector<BundleScan> found;
        // With a ten-minute limit per bundle, only the end of the bundles or the stop can end the
        // scan within the watchdog's time.
        std::thread scan ([&] { found = scanBundlesInScanner (paths, 10 * 60 * 1000, &stop); });

        ASSERT_TRUE (Polling::waitUntil ([&] { return forked() > 0; }, std::chrono::seconds (30))) << "the bundle never forked";
        const auto pid = forked();

        // Stopped once the scan has gone on to the bundle that hangs: the
        // one that forked has been listed by then.
        if (c.stopped)
        {
            EXPECT_TRUE (Polling::waitUntil ([&] { return hanging.existsAsFile(); }, std::chrono::seconds (60)))
                << "the scan never reached the bundle that hangs";
            stop.request();
        }

        scan.join();
        ASSERT_EQ (found.size(), 2u);
        EXPECT_EQ (found[0].outcome, BundleScan::Outcome::listed);
        // A stopped scan reports the bundle it was on as stopped, not as timed out.
        EXPECT_EQ (found[1].outcome, c.stopped ? BundleScan::Outcome::stopped : BundleScan::Outcome::listed);

        // The forked process gets up to 10 s to end once the scan has returned, whether the scan
        // finished or was stopped.
        EXPECT_TRUE (Polling::waitUntil ([&] { return ! isRunning (pid); }, std::chrono::seconds (10)))
            << "the process the bundle forked (" << pid << ") outlived the scan";

        ::kill (pid, SIGKILL);   // whatever the outcome, not left behind by the test
    }

    // The console crashing in the middle of the scan: its crash handler ends
    // the scan's processes (the scanner's parent-death signal ends only the
    // scanner).
    pidFile.deleteFile();
    // The forked child plays the console. The parent outlives it, to check what the crash left
    // behind.
    const auto console = ::fork();
    ASSERT_GE (console, 0);

    if (console == 0)
    {
        ::alarm (60);
        // The crash handler is set before the scan starts, so the SIGSEGV below reaches it.
        Platform::setCrashHandler (crashHandler);
        const juce::StringArray paths { TestPlugins::faultyBundle ("Zorv Fork").getFullPathName(),
                                        TestPlugins::faultyBundle ("Zorv Hang").getFullPathName() };
        std::thread scan ([paths] { scanBundlesInScanner (paths, 10 * 60 * 1000); });

        // The child crashes only after the forking bundle has written its pid, so the fork exists
        // when the handler runs.
        while (forked() <= 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));

        // _exit(3) runs only if the raise returns, and then the exit status fails the parent's
        // check.
        std::raise (SIGSEGV);
        ::_exit (3);
    }

    int status = 0;
    ASSERT_EQ (::waitpid (console, &status, 0), console);
    // The child must have ended by SIGKILL. A plain exit, or death by SIGSEGV itself, fails this
    // check.
    EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL) << "status " << status;

    // The pid file is read in the parent after the child has ended, so it holds the pid of the
    // process the bundle forked during the crashed scan.
    const auto pid = forked();
    ASSERT_GT (pid, 0) << "the bundle never forked";
    EXPECT_TRUE (Polling::waitUntil ([&] { return ! isRunning (pid); }, std::chrono::seconds (10)))
        << "the process the bundle forked (" << pid << ") outlived the crashed console";
    ::kill (pid, SIGKILL);

    ::unsetenv ("ZORV_TEST_FORKED_PID_FILE");
}

TEST (PluginScanner, EachBundleHasTheWholeTimeLimitHoweverManyCameBeforeIt)
{
    // Five bundles that each answer after 2 s, under a limit of 6 s a
    // bundle: the whole scan takes longer than the limit, and every one of
    // them answers within its own.
    ZORV_REQUIRE_TEST_PLUGINS();
    const Watchdog watchdog ("a scan of five slow bundles", 120);

    juce::StringArray paths;

    for (int i = 0; i < 5; ++i)
        paths.add (TestPlugins::faultyBundle ("Zorv Slow").getFullPathName());

    const auto started = std::chrono::steady_clock::now();
    // The limit is 6000 ms per bundle, and the five bundles take about 5 × 2 = 10 s together. If
    // one limit covered the whole scan, it would be spent after the third bundle (3 × 2 = 6 s) and
    // the fourth would time out. With a limit per bundle, all five are listed.
    const auto found = scanBundlesInScanner (paths, 6000);
    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();

    ASSERT_EQ (found.size(), 5u);
    // A scan that ended before 6 s would not show that the later bundles outlasted a limit shared
    // by the whole scan.
    EXPECT_GT (seconds, 6.0) << "the scan did not outlast one bundle's limit";

    for (size_t i = 0; i < found.size(); ++i)
        EXPECT_EQ (found[i].outcome, BundleScan::Outcome::listed) << "bundle " << i << ": " << found[i].problem;
}
