#include "inserts/PluginScanning.h"
#include "support/TestPlugins.h"

#include <set>

TEST (PluginScanFilters, FileNamesOfTheMakersPlugins)
{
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
    EXPECT_TRUE (engine.scanned.load());
    EXPECT_FALSE (engine.scanning.load());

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
    EXPECT_EQ (stems(), expected);

    for (const auto& d : engine.copyKnownPlugins())
    {
        EXPECT_EQ (d.manufacturerName, "Zorv Audio");
        EXPECT_EQ (d.pluginFormatName, "VST3");
    }

    engine.scanPlugins();
    EXPECT_EQ (stems(), expected);

    const auto started = TestPlugins::events (engine, SCAN_STARTED);
    const auto finished = TestPlugins::events (engine, SCAN_FINISHED);
    ASSERT_EQ (started.size(), 2u);
    ASSERT_EQ (finished.size(), 2u);
    EXPECT_EQ (finished[0].a, 5);
    EXPECT_EQ (finished[1].a, 5);
}

TEST (PluginScan, ABundleReachedThroughTwoPathsIsListedOnceByItsRealPath)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    const auto real = realPluginPath (TestPlugins::scanFolder());
    const juce::TemporaryFile links;
    ASSERT_TRUE (links.getFile().createDirectory());

    // The chosen folder is the default folder, reached through a link and
    // through a path with "." and ".." in it.
    const auto linked = links.getFile().getChildFile ("default");
    ASSERT_TRUE (juce::File (real).createSymbolicLink (linked, true));
    const juce::String dotted = real + "/./../" + juce::File (real).getFileName();

    struct Case { juce::String chosen; juce::File fallback; };
    const Case cases[] { { real, linked }, { linked.getFullPathName(), juce::File (real) }, { dotted, linked } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.chosen);
        ConsoleProcessor engine;
        engine.pluginFolder = c.chosen;
        engine.defaultPluginFolder = c.fallback;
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
    engine.ensurePluginFormat();
    auto* vst3 = engine.pluginFormats.getFormat (0);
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
        EXPECT_EQ (engine.getChannelInsertSlot (0, 0).instance, nullptr);
    }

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
    engine.pluginFolder = empty.getFile().getFullPathName();    // does not exist
    engine.defaultPluginFolder = empty.getFile();

    engine.scanPlugins();

    EXPECT_TRUE (engine.copyKnownPlugins().isEmpty());
    const auto finished = TestPlugins::events (engine, SCAN_FINISHED);
    ASSERT_EQ (finished.size(), 1u);
    EXPECT_EQ (finished[0].a, 0);
    EXPECT_TRUE (engine.scanned.load());
}

TEST (PluginScan, TheEditorBundlesOfferWhatTheirNamesSay)
{
    ZORV_REQUIRE_TEST_PLUGINS();
    ConsoleProcessor engine;
    TestPlugins::scanFixtures (engine);

    ASSERT_TRUE (engine.loadMasterInsert (0, TestPlugins::find (engine, "Zorv Test Gain")));
    EXPECT_TRUE (engine.masterInserts[0].instance->hasEditor());

    ASSERT_TRUE (engine.loadMasterInsert (0, TestPlugins::find (engine, "Zorv NoEditor")));
    EXPECT_FALSE (engine.masterInserts[0].instance->hasEditor());

    // The VST3 host answers hasEditor by asking the plug-in for a view, so a
    // plug-in whose editor creation throws throws here already: whoever
    // opens plug-in windows must guard the question as well as the window.
    ASSERT_TRUE (engine.loadMasterInsert (0, TestPlugins::find (engine, "Zorv ThrowEditor")));
    EXPECT_ANY_THROW (engine.masterInserts[0].instance->hasEditor());
}
