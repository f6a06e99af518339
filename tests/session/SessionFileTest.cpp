/*
 * Drives ConsoleProcessor engines through saveSession and loadSession, using session files that
 * either a source engine saved or the anonymous-namespace helpers wrote as XML text. After each
 * load the tests check the loaded engine's channel files, console model, arrangement, transport
 * and inserts. The helpers write short sine-tone WAV fixtures, build an engine prepared at 48 kHz,
 * wrap child elements in a session root and count logged events by code. Each test works in
 * folders it gets from TestEnvironment::freshFolder. Several tests save, load into a second
 * engine, save again and compare the two texts byte for byte.
 */
#include "session/SafeFileWrite.h"
#include "session/SessionFile.h"
#include "engine/XmlReading.h"
#include "support/AudioFileFixtures.h"
#include "support/EngineAudioThread.h"
#include "support/EngineTestHelpers.h"
#include "support/FileSizeLimit.h"
#include "support/Polling.h"
#include "support/TestEnvironment.h"
#include "support/TestPlugins.h"
#include "support/Watchdog.h"

#include "inserts/InsertPreparation.h"
#include "support/ConsoleProbe.h"
#include "console/ConsoleSurface.h"

#include <cmath>
#include <cstring>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

/*  The ".zorv" session file: a whole mix saved and opened again, the
    attribute rules of the reader, the search for moved audio files, and
    files that must be refused without touching the running desk.
*/

namespace
{
    // Writes a 4800-frame, 24-bit WAV at 48 kHz, so every fixture lasts 0.1 s. That is the
    // sessionLength the round trip expects. Each channel's sine steps by 0.05 * (ch + 1) per
    // frame, so the channels of one file differ from each other.
    juce::File writeTone (const juce::File& file, int channels = 2)
    {
        juce::WavAudioFormat wav;
        // writeAudioFile is given the full path, so callers can name fixtures inside folders that
        // do not exist yet, such as "Audio Files/kick.wav".
        file.getParentDirectory().createDirectory();
        return AudioFileFixtures::writeAudioFile (wav, file, 48000.0, channels, 4800, 24,
                                                  [] (int ch, double i) { return 0.25 * std::sin (0.05 * (ch + 1) * i); });
    }

    // Formats are registered before any file is loaded, so the WAV fixtures can be opened. The
    // engine is prepared at 48000 Hz with 512-sample blocks before any test touches it.
    std::unique_ptr<ConsoleProcessor> preparedEngine()
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getAudioFileFormats().registerBasicFormats();
        engine->prepareToPlay (48000.0, 512);
        return engine;
    }

    /** A session document with the given children, written as text. */
    juce::File writeSessionText (const juce::File& file, const juce::String& children)
    {
        // The children are pasted in raw, so callers pass XML that is already escaped. An empty
        // string gives a root with no elements, which the section rules treat as having no
        // Sections element. The file comes back so it can go straight into loadSession.
        file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZorvSession version=\"1.0\" standaloneVersion=\"1.0\">"
                              + children + "</ZorvSession>\n");
        return file;
    }

    // A copy of getStateInformation's bytes. The damaged-file test compares it before and after
    // each refused load to prove nothing in the desk changed.
    juce::MemoryBlock stateOf (ConsoleProcessor& engine)
    {
        juce::MemoryBlock block;
        engine.getStateInformation (block);
        return block;
    }

    // Counts logged events with `code`. A value of `a` at zero or above keeps only events whose a
    // field matches, and the default -1 counts them all. For SESSION_SAVED the tests read a as 1
    // after a successful save and 0 after a failed one.
    int countWithCode (const ConsoleProcessor& engine, uint16_t code, int a = -1)
    {
        int n = 0;

        for (const auto& e : EngineTestHelpers::eventsWithCode (engine, code))
            if (a < 0 || e.a == a)
                ++n;

        return n;
    }
}

//==============================================================================
TEST (SessionFile, WholeMixRoundTripIsIdentical)
{
    // The kick lies in an "Audio Files" subfolder and the bass beside the session, so the load
    // must resolve stored paths in both places.
    const auto folder = TestEnvironment::freshFolder ("roundtrip");
    const auto kick = writeTone (folder.getChildFile ("Audio Files").getChildFile ("kick.wav"));
    const auto bass = writeTone (folder.getChildFile ("bass.wav"));

    auto source = preparedEngine();
    // The plug-in steps run only when the test plug-ins were built. Everything else in the round
    // trip runs either way.
    const bool withPlugins = TestPlugins::available();
    juce::PluginDescription gain;

    if (withPlugins)
    {
        TestPlugins::scanFixtures (*source);
        gain = TestPlugins::find (*source, "Zorv Test Gain");
        // Channel 0 slot 2 and master slot 1 get different gains, 0.3 and 0.8, so a restore that
        // swapped their states would fail the checks below.
        ASSERT_TRUE (source->loadChannelInsert (0, 2, gain));
        ASSERT_TRUE (source->loadMasterInsert (1, gain));
        TestPlugins::setHosted (source->channelInsertSlots()[0][2], TestPlugins::gain, 0.3f);
        TestPlugins::setHosted (source->masterInsertSlots()[1], TestPlugins::gain, 0.8f);
    }

    // Files, routing, names, links, channel count, serials.
    ASSERT_TRUE (source->loadChannelFile (0, kick.getFullPathName(), -1));
    // The kick plays all of its channels (-1). The bass plays source channel 1, which comes back
    // through sourceChannel.
    ASSERT_TRUE (source->loadChannelFile (3, bass.getFullPathName(), 1));
    source->setEnabledChannelCount (16);
    source->setStereoLink (1, true);
    source->getConsoleModel().channels[0].name = "Kick";
    // A route set with false and mask 0x05 must read back as toMaster() false and busMask() 0x05,
    // so bits 0 and 2 are kept apart from the master flag.
    source->getConsoleModel().channels[2].route.set (false, 0x05);
    source->getConsoleModel().buses[1].name = "Drums";
    // The first serial is checked on getUnitCharacter() and the second on the tape system, so the
    // two must not be swapped on save or load.
    source->applyUnitSerials (0x8123456789abcdefull, 0x0fedcba987654321ull);
    EngineTestHelpers::setParameter (*source, "ch0_fader", -7.5f);

    // Automation.
    juce::XmlElement automation ("AUTOMATION");
    // One pass with one ch3_fader lane of two events. On load only the number of passes is
    // compared.
    automation.setAttribute ("numPasses", 1);
    auto* pass = automation.createNewChildElement ("AUTOPASS_0");
    pass->setAttribute ("name", "Pass 1");
    auto* lane = pass->createNewChildElement ("LANE");
    lane->setAttribute ("paramId", "ch3_fader");
    lane->setAttribute ("numEvents", 2);
    lane->setAttribute ("times", "0.500000,1.000000");
    lane->setAttribute ("values", "0.2500,0.7500");
    source->getAutomationManager().loadFromXml (&automation);

    // Sections: names with characters XML must escape, a locked snapshot,
    // console texts and the base mix.
    {
        // The two dividers at 0.25 and 0.75 make three sections. Record 1's name holds &, quotes
        // and <, which the writer must escape. Record 2 has an empty name and its own console
        // text. The last argument, 2, comes back as the loaded current section.
        std::vector<ArrangementSection> records (3);
        records[0].name = "Intro";
        records[1].name = "Verse & \"Chorus\" <1>";
        records[2].name = "";
        records[2].consoleXml = "<CONSOLE a=\"1\"/>";
        source->getArrangementModel().replaceSections ({ 0.25, 0.75 }, records, 2);
        // The snapshot goes in before the lock. The section-rules test shows that a locked section
        // without a snapshot loses its lock on load.
        source->getArrangementModel().storeSnapshot (1, *source);
        ASSERT_TRUE (source->getArrangementModel().setSectionLocked (1, true));
        source->getArrangementModel().storeBaseValues (*source);
        source->getArrangementModel().setBaseConsoleXml ("<CONSOLE base=\"yes\"/>");
        source->getArrangementModel().loopMode = loopWholeSong;
        source->getArrangementModel().crossfadeMode = crossfade100ms;
    }

    // 12.5 and 97.25 are exact in binary, so EXPECT_DOUBLE_EQ can demand them exactly after the
    // text round trip.
    source->getTransport().position = 12.5;
    source->getTransport().bpm = 97.25;

    const auto first = folder.getChildFile ("Mix.zorv");
    // On failure the error text is streamed into the assertion message.
    ASSERT_TRUE (source->saveSession (first)) << source->getSessionErrorText();
    EXPECT_EQ (source->getCurrentSessionFile(), first);
    // One SESSION_SAVED event whose a field is 1.
    EXPECT_EQ (countWithCode (*source, SESSION_SAVED, 1), 1);

    // The written form: declaration, CRLF line ends, sections in order.
    const auto text = first.loadFileAsString();
    // The file starts with the declaration and a CRLF. Dividers are written with six decimals,
    // while the position is written in its short form.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));
    EXPECT_TRUE (text.contains ("dividers=\"0.250000,0.750000\""));
    EXPECT_TRUE (text.contains ("position=\"12.5\""));
    // getNumberOfChildFiles does not look into subfolders, so only bass.wav and Mix.zorv count
    // here. A temporary file left beside the session would make the count 3.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles, "*"), 2) << "no temporary file is left";

    // Into a fresh engine, playing, with other files loaded.
    auto loaded = preparedEngine();

    // The second engine scans too, so it can rebuild the inserts.
    if (withPlugins)
        TestPlugins::scanFixtures (*loaded);

    // Before the load, channel 7 holds a file and the transport plays. The load must stop the
    // transport and unload files the session does not name.
    ASSERT_TRUE (loaded->loadChannelFile (7, bass.getFullPathName(), -1));
    loaded->getTransport().playing = true;

    ASSERT_TRUE (loaded->loadSession (first)) << loaded->getSessionErrorText();
    EXPECT_FALSE (loaded->getTransport().playing.load());
    // After the load the audio is running again.
    EXPECT_FALSE (ConsoleProbe::audioSuspended (*loaded).load());
    EXPECT_EQ (loaded->getCurrentSessionFile(), first);
    EXPECT_TRUE (loaded->getMissingFileEntries().empty());
    EXPECT_EQ (countWithCode (*loaded, SESSION_LOADED), 1);

    EXPECT_TRUE (loaded->getChannelFileSlots()[0].isLoaded());
    EXPECT_EQ (loaded->getChannelFileSlots()[0].path, kick.getFullPathName());
    EXPECT_TRUE (loaded->getChannelFileSlots()[3].isLoaded());
    EXPECT_EQ (loaded->getChannelFileSlots()[3].sourceChannel.load(), 1);
    EXPECT_FALSE (loaded->getChannelFileSlots()[7].isLoaded()) << "files the session does not name are unloaded";
    // 4800 frames at 48000 Hz give the 0.1 s expected here.
    EXPECT_NEAR (loaded->getTransport().sessionLength.load(), 0.1, 1e-9);

    EXPECT_EQ (loaded->getConsoleModel().enabledChannels, 16);
    EXPECT_TRUE (loaded->isStereoPairLinked (1));
    EXPECT_EQ (loaded->getConsoleModel().channels[0].name, "Kick");
    EXPECT_EQ (loaded->getConsoleModel().channels[2].route.busMask(), 0x05);
    EXPECT_FALSE (loaded->getConsoleModel().channels[2].route.toMaster());
    EXPECT_EQ (loaded->getConsoleModel().buses[1].name, "Drums");
    EXPECT_EQ (loaded->getUnitCharacter().serial, 0x8123456789abcdefull);
    EXPECT_EQ (loaded->getConsoleModel().tapeSystem.serial, 0x0fedcba987654321ull);
    EXPECT_NEAR (loaded->rawParameterValue ("ch0_fader", 0.0f), -7.5f, 1e-4f);
    // Automation is compared only by its number of passes.
    EXPECT_EQ (loaded->getAutomationManager().getNumPasses(), source->getAutomationManager().getNumPasses());

    EXPECT_EQ (loaded->getArrangementModel().getDividers(), (std::vector<double> { 0.25, 0.75 }));
    const auto sections = loaded->getArrangementModel().getSections();
    ASSERT_EQ (sections.size(), 3u);
    EXPECT_EQ (sections[0].name, "Intro");
    EXPECT_EQ (sections[1].name, "Verse & \"Chorus\" <1>");
    EXPECT_EQ (sections[2].name, "");
    EXPECT_TRUE (sections[1].hasSnapshot);
    EXPECT_TRUE (sections[1].locked);
    EXPECT_FALSE (sections[0].hasSnapshot);
    EXPECT_EQ (sections[2].consoleXml, "<CONSOLE a=\"1\"/>");
    // The snapshot is compared by size, not value by value.
    EXPECT_EQ (sections[1].snapshot.size(), source->getArrangementModel().getSections()[1].snapshot.size());
    EXPECT_EQ (loaded->getArrangementModel().getBaseConsoleXml(), "<CONSOLE base=\"yes\"/>");
    EXPECT_EQ (loaded->getArrangementModel().getBaseValues().size(), source->getArrangementModel().getBaseValues().size());
    EXPECT_EQ (loaded->getArrangementModel().loopMode, (int) loopWholeSong);
    EXPECT_EQ (loaded->getArrangementModel().crossfadeMode, (int) crossfade100ms);
    // The current section is the index passed to replaceSections, 2.
    EXPECT_EQ (loaded->getArrangementModel().getCurrentSection(), 2);
    EXPECT_DOUBLE_EQ (loaded->getTransport().position.load(), 12.5);
    EXPECT_DOUBLE_EQ (loaded->getTransport().bpm.load(), 97.25);

    if (withPlugins)
    {
        ASSERT_NE (loaded->channelInsertSlots()[0][2].instance, nullptr);
        ASSERT_NE (loaded->masterInsertSlots()[1].instance, nullptr);
        EXPECT_NEAR (loaded->channelInsertSlots()[0][2].instance->getParameters()[TestPlugins::gain]->getValue(), 0.3f, 1e-6f);
        EXPECT_NEAR (loaded->masterInsertSlots()[1].instance->getParameters()[TestPlugins::gain]->getValue(), 0.8f, 1e-6f);
    }

    // Saved again, the session is the same document.
    const auto second = folder.getChildFile ("Mix again.zorv");
    // Saving the loaded engine must give text identical to the first file, so any attribute the
    // load drops or changes fails this check.
    ASSERT_TRUE (loaded->saveSession (second));
    EXPECT_EQ (second.loadFileAsString(), text);
}

//==============================================================================
TEST (SessionFile, InsertsComeBackInADeskThatHasNotScannedAndStayWhenTheirPlugInIsMissing)
{
    // Skipped where the fixture bundles were not built.
    if (! TestPlugins::available())
        GTEST_SKIP() << "no test plug-ins built";

    const auto folder = TestEnvironment::freshFolder ("inserts-unscanned");
    auto source = preparedEngine();
    const auto gain = TestPlugins::scanForGain (*source);

    // A plug-in on a slot of every strip kind, each with its own setting.
    ASSERT_TRUE (source->loadChannelInsert (4, 2, gain));
    // One insert of each strip kind: channel 4 slot 2, bus 1 slot 0, aux 1 slot 3 and master slot
    // 1.
    ASSERT_TRUE (source->loadBusInsert (1, 0, gain));
    ASSERT_TRUE (source->loadAuxInsert (1, 3, gain));
    ASSERT_TRUE (source->loadMasterInsert (1, gain));

    InsertSlot* const sourceSlots[] = { &source->channelInsertSlots()[4][2], &source->busInsertSlots()[1][0],
                                        &source->auxInsertSlots()[1][3], &source->masterInsertSlots()[1] };
    // gains[k] belongs to sourceSlots[k]. All four differ, so a state landing in the wrong slot
    // shows.
    const float gains[] = { 0.3f, 0.4f, 0.6f, 0.8f };

    for (int k = 0; k < 4; ++k)
        TestPlugins::setHosted (*sourceSlots[k], TestPlugins::gain, gains[k]);

    // The one section a loaded session without sections gets, so that
    // the files below can be compared whole.
    source->getArrangementModel().resetToFullSong();

    const auto first = folder.getChildFile ("Mix.zorv");
    ASSERT_TRUE (source->saveSession (first));
    const auto text = first.loadFileAsString();

    // Returns the same four slots of any engine in the order of sourceSlots, so index k pairs with
    // gains[k].
    const auto slotsOf = [] (ConsoleProcessor& e)
    {
        return std::vector<InsertSlot*> { &e.channelInsertSlots()[4][2], &e.busInsertSlots()[1][0], &e.auxInsertSlots()[1][3], &e.masterInsertSlots()[1] };
    };

    // A desk that has never scanned, with the bundles in its VST3 folder:
    // every insert plays again, with its setting, and saves the same file.
    {
        auto fresh = preparedEngine();
        // This desk's default plug-in folder holds the bundles, but its list of known plug-ins is
        // empty (asserted next). The load must find each insert without a prior scan.
        fresh->setDefaultPluginFolder (TestPlugins::scanFolder());
        ASSERT_TRUE (fresh->copyKnownPlugins().isEmpty());
        ASSERT_TRUE (fresh->loadSession (first)) << fresh->getSessionErrorText();

        const auto slots = slotsOf (*fresh);

        for (int k = 0; k < 4; ++k)
        {
            // The slot index goes into the message, so a failure names which strip kind lost its
            // insert.
            ASSERT_NE (slots[(size_t) k]->instance, nullptr) << "slot " << k;
            EXPECT_NEAR (slots[(size_t) k]->instance->getParameters()[TestPlugins::gain]->getValue(), gains[k], 1e-6f);
        }

        // The console model marks the channel insert as loaded, and no plug-in fault was logged.
        EXPECT_TRUE (fresh->getConsoleModel().channels[4].inserts[2].loaded);
        EXPECT_EQ (countWithCode (*fresh, PLUGIN_FAULTED), 0);

        const auto again = folder.getChildFile ("Mix again.zorv");
        ASSERT_TRUE (fresh->saveSession (again));
        // Saved from the fresh desk, the session is the same text as the first file.
        EXPECT_EQ (again.loadFileAsString(), text);
    }

    // A desk without the plug-ins keeps every insert as it was saved.
    const auto kept = folder.getChildFile ("Mix kept.zorv");
    {
        auto bare = preparedEngine();
        // The default folder is a new empty folder, so none of the four plug-ins can be found.
        bare->setDefaultPluginFolder (TestEnvironment::freshFolder ("no-plugins"));
        ASSERT_TRUE (bare->loadSession (first)) << bare->getSessionErrorText();

        for (auto* slot : slotsOf (*bare))
            EXPECT_EQ (slot->instance, nullptr);

        // With no instance, the model still holds the bus insert's plug-in name, marked not
        // loaded.
        EXPECT_EQ (bare->getConsoleModel().buses[1].inserts[0].pluginName, gain.name);
        EXPECT_FALSE (bare->getConsoleModel().buses[1].inserts[0].loaded);

        ASSERT_TRUE (bare->saveSession (kept));
        // The kept inserts are written back unchanged, so the file matches the original text.
        EXPECT_EQ (kept.loadFileAsString(), text);

        // Removed by the user, a kept insert is gone from the next save.
        bare->unloadMasterInsert (1);
        // After the master insert is unloaded, the next save drops it. A desk that can find the
        // plug-ins then restores the bus insert but leaves the master slot empty.
        const auto removed = folder.getChildFile ("Mix removed.zorv");
        ASSERT_TRUE (bare->saveSession (removed));
        auto restoredBare = preparedEngine();
        restoredBare->setDefaultPluginFolder (TestPlugins::scanFolder());
        ASSERT_TRUE (restoredBare->loadSession (removed));
        EXPECT_EQ (restoredBare->masterInsertSlots()[1].instance, nullptr);
        EXPECT_NE (restoredBare->busInsertSlots()[1][0].instance, nullptr);
    }

    // Where the plug-ins are back, the kept file restores them all.
    auto found = preparedEngine();
    // The file saved by the desk without plug-ins restores all four where the bundles can be
    // found.
    found->setDefaultPluginFolder (TestPlugins::scanFolder());
    ASSERT_TRUE (found->loadSession (kept));

    for (auto* slot : slotsOf (*found))
        EXPECT_NE (slot->instance, nullptr);
}

// A desk whose plug-in list was emptied by a scan of another folder must still save the plug-ins
// it hosts.
TEST (SessionFile, ASaveAfterAScanOfAnotherFolderKeepsThePlugInsTheDeskHosts)
{
    if (! TestPlugins::available())
        GTEST_SKIP() << "no test plug-ins built";

    const auto folder = TestEnvironment::freshFolder ("inserts-other-scan");
    const auto elsewhere = TestEnvironment::freshFolder ("other-plugins");

    // kind, strip and slot locate an insert, and gain is the value set on it and expected back.
    struct Place { InsertLocationType kind; int strip, slot; float gain; };
    // Five places over four strip kinds, channel twice, each with its own gain.
    const Place places[] = {
        { InsertLocationType::channel, 0, 0, 0.2f }, { InsertLocationType::channel, 5, 7, 0.3f },
        { InsertLocationType::bus, 2, 1, 0.4f }, { InsertLocationType::auxReturn, 1, 0, 0.6f },
        { InsertLocationType::master, 0, 3, 0.8f },
    };

    // Five inserts, each with a setting of its own, on a desk that scanned
    // their folder; then the user scans a folder without them and saves.
    auto desk = preparedEngine();
    const auto gain = TestPlugins::scanForGain (*desk);

    for (const auto& p : places)
    {
        ASSERT_TRUE (desk->loadInsertPlugin (p.kind, p.strip, p.slot, gain));
        TestPlugins::setHosted (*desk->getInsertSlot (p.kind, p.strip, p.slot), TestPlugins::gain, p.gain);
    }

    // Both folders point at an empty folder and a scan runs, so the known list is empty, as the
    // next line asserts. The save must describe the inserts from what the desk hosts.
    desk->setPluginFolder (elsewhere.getFullPathName());
    desk->setDefaultPluginFolder (elsewhere);
    desk->scanPlugins();
    ASSERT_TRUE (desk->copyKnownPlugins().isEmpty());

    const auto saved = folder.getChildFile ("Mix.zorv");
    ASSERT_TRUE (desk->saveSession (saved));

    // Opened where the plug-ins' folder is the one this computer scans,
    // before any scan of the run: every insert plays again, with its setting.
    auto reopened = preparedEngine();
    // The scan folder holds the bundles, but the default folder does not, and no scan runs before
    // the load.
    reopened->setPluginFolder (TestPlugins::scanFolder().getFullPathName());
    reopened->setDefaultPluginFolder (elsewhere);
    ASSERT_TRUE (reopened->loadSession (saved)) << reopened->getSessionErrorText();

    for (const auto& p : places)
    {
        // Tags the place as kind * 100 + strip * 10 + slot. Strips and slots here are below 10, so
        // {channel, 5, 7} traces as the kind's hundreds plus 57.
        SCOPED_TRACE ((int) p.kind * 100 + p.strip * 10 + p.slot);
        const auto* slot = reopened->getInsertSlot (p.kind, p.strip, p.slot);
        ASSERT_NE (slot->instance, nullptr);
        EXPECT_NEAR (slot->instance->getParameters()[TestPlugins::gain]->getValue(), p.gain, 1e-6f);
    }

    // No faults are logged and nothing is listed as missing.
    EXPECT_EQ (countWithCode (*reopened, PLUGIN_FAULTED), 0);
    EXPECT_TRUE (reopened->missingInserts().empty());
}

TEST (SessionFile, AMissingPlugInIsNamedUntilAScanFindsItAndThenComesBackWithItsSetting)
{
    if (! TestPlugins::available())
        GTEST_SKIP() << "no test plug-ins built";

    // Two desks: the source scans the fixtures, and the later ones only see an empty default
    // folder.
    const auto folder = TestEnvironment::freshFolder ("inserts-missing");
    const auto elsewhere = TestEnvironment::freshFolder ("no-plugins");
    const auto saved = folder.getChildFile ("Mix.zorv");
    {
        auto source = preparedEngine();
        const auto gain = TestPlugins::scanForGain (*source);
        ASSERT_TRUE (source->loadChannelInsert (2, 1, gain));
        ASSERT_TRUE (source->loadBusInsert (0, 3, gain));
        // Only the channel insert gets a setting, at 0.3, and it is checked after the restore.
        TestPlugins::setHosted (source->channelInsertSlots()[2][1], TestPlugins::gain, 0.3f);
        ASSERT_TRUE (source->saveSession (saved));
    }

    // A computer that has never scanned the plug-ins' folder.
    auto bare = preparedEngine();
    bare->setDefaultPluginFolder (elsewhere);
    ASSERT_TRUE (bare->loadSession (saved));

    // Missing inserts are listed channel first, then bus, each with its strip, slot and plug-in
    // name. The empty slot keeps that name.
    const auto missing = bare->missingInserts();
    ASSERT_EQ (missing.size(), 2u);
    EXPECT_EQ (missing[0].kind, InsertLocationType::channel);
    EXPECT_EQ (missing[0].strip, 2);
    EXPECT_EQ (missing[0].slot, 1);
    EXPECT_EQ (missing[0].name, "Zorv Test Gain");
    EXPECT_EQ (missing[1].kind, InsertLocationType::bus);
    EXPECT_EQ (missing[1].slot, 3);
    EXPECT_EQ (bare->channelInsertSlots()[2][1].instance, nullptr);
    EXPECT_EQ (bare->channelInsertSlots()[2][1].name, "Zorv Test Gain");

    // A scan that does not find them changes nothing, and logs no fault again.
    bare->setPluginFolder (elsewhere.getFullPathName());
    // A scan of the empty folder finds nothing. restoreMissingInserts then returns 0 and adds no
    // PLUGIN_FAULTED events, and both entries stay listed.
    bare->scanPlugins();
    const int faults = countWithCode (*bare, PLUGIN_FAULTED);
    EXPECT_EQ (bare->restoreMissingInserts(), 0);
    EXPECT_EQ (countWithCode (*bare, PLUGIN_FAULTED), faults);
    EXPECT_EQ (bare->missingInserts().size(), 2u);

    // Their folder scanned, both come back, the channel's with its setting.
    TestPlugins::scanFixtures (*bare);
    // Once the fixtures are scanned, both inserts come back: the count is 2, the channel insert
    // has 0.3 again, the list is empty and the slot's missing flag is cleared.
    EXPECT_EQ (bare->restoreMissingInserts(), 2);
    ASSERT_NE (bare->channelInsertSlots()[2][1].instance, nullptr);
    EXPECT_NEAR (bare->channelInsertSlots()[2][1].instance->getParameters()[TestPlugins::gain]->getValue(), 0.3f, 1e-6f);
    EXPECT_NE (bare->busInsertSlots()[0][3].instance, nullptr);
    EXPECT_TRUE (bare->missingInserts().empty());
    EXPECT_FALSE (bare->channelInsertSlots()[2][1].missing);

    // A slot cleared while its plug-in is missing is empty and unnamed.
    auto again = preparedEngine();
    // A third desk loads the same file without the plug-ins.
    again->setDefaultPluginFolder (elsewhere);
    ASSERT_TRUE (again->loadSession (saved));
    // Unloading a slot whose plug-in is missing clears its missing flag and name. Only the bus
    // entry is left in the list.
    again->unloadChannelInsert (2, 1);
    EXPECT_FALSE (again->channelInsertSlots()[2][1].missing);
    EXPECT_TRUE (again->channelInsertSlots()[2][1].name.isEmpty());
    EXPECT_EQ (again->missingInserts().size(), 1u);
}

namespace
{
    /** The session file with the master's insert `slot` changed to the
        plug-in of another bundle (its stored description's file and name),
        written to `target`. */
    juce::File withMasterInsertFrom (const juce::File& session, int slot, const juce::File& bundle,
                                     const juce::String& name, const juce::File& target)
    {
        // Parses the session and decodes ConsoleState's "data", which is base-64 of JUCE binary
        // XML, into the console state. It then walks MASTER, INSERT_<slot> and PLUGIN.
        auto document = juce::parseXML (session);
        auto* consoleState = document != nullptr ? document->getChildByName ("ConsoleState") : nullptr;

        // An empty File comes back when any element on the way is absent, so the caller's
        // existsAsFile assertion fails.
        if (consoleState == nullptr)
            return {};

        juce::MemoryBlock bytes;
        bytes.fromBase64Encoding (consoleState->getStringAttribute ("data"));
        auto state = juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
        auto* master = state != nullptr ? state->getChildByName ("MASTER") : nullptr;
        auto* insert = master != nullptr ? master->getChildByName ("INSERT_" + juce::String (slot)) : nullptr;
        auto* plugin = insert != nullptr ? insert->getChildByName ("PLUGIN") : nullptr;

        if (plugin == nullptr)
            return {};

        // The insert's pluginName and the plugin description's name, descriptiveName and file are
        // pointed at the other bundle. The plug-in's own stored state is left as it was.
        insert->setAttribute ("pluginName", name);
        plugin->setAttribute ("name", name);
        plugin->setAttribute ("descriptiveName", name);
        plugin->setAttribute ("file", bundle.getFullPathName());

        // The edited state is encoded again into the same block and base-64 text, then the whole
        // document is written to `target`.
        juce::AudioProcessor::copyXmlToBinary (*state, bytes);
        consoleState->setAttribute ("data", bytes.toBase64Encoding());
        target.replaceWithText (document->toString());
        return target;
    }
}

// A saved session whose master insert names a bundle that never finishes its preparation must
// still open, with the rest of the mix in place.
TEST (SessionFile, ASessionWhosePlugInNeverComesBackFromItsPreparationStillOpens)
{
    if (! TestPlugins::available())
        GTEST_SKIP() << "no test plug-ins built";

    // The watchdog bounds the whole test at 120 s.
    const Watchdog watchdog ("opening a session whose plug-in never comes back from its preparation", 120);
    const auto folder = TestEnvironment::freshFolder ("inserts-hanging");
    auto source = preparedEngine();
    const auto gain = TestPlugins::scanForGain (*source);
    ASSERT_TRUE (source->loadChannelInsert (4, 2, gain));
    ASSERT_TRUE (source->loadMasterInsert (1, gain));
    source->getArrangementModel().resetToFullSong();
    const auto saved = folder.getChildFile ("Saved.zorv");
    ASSERT_TRUE (source->saveSession (saved));

    // Master slot 1 is redirected to the PrepareHang bundle in the slow folder. The channel insert
    // stays the working gain plug-in.
    const auto session = withMasterInsertFrom (saved, 1, TestPlugins::slowFolder().getChildFile ("Zorv PrepareHang.vst3"),
                                               "Zorv Prep Hang", folder.getChildFile ("Mix.zorv"));
    ASSERT_TRUE (session.existsAsFile());

    // Loads into a new engine whose preparation limit is 1500 ms. The load result is only
    // EXPECTed, so the engine comes back for the checks even if the load fails.
    const auto open = [] (const juce::File& file)
    {
        auto engine = preparedEngine();
        engine->setPluginFolder (TestPlugins::scanFolder().getFullPathName());
        engine->setDefaultPluginFolder (TestPlugins::slowFolder());
        engine->setInsertPreparationLimitMs (1500);
        EXPECT_TRUE (engine->loadSession (file)) << engine->getSessionErrorText();
        return engine;
    };

    auto opened = open (session);

    // The rest of the session is there; the master's slot is empty, and
    // names the plug-in as a fault.
    EXPECT_NE (opened->channelInsertSlots()[4][2].instance, nullptr);
    // The master slot is empty, marked faulted and named after the plug-in, and the surface shows
    // an insert fault.
    const auto& master = opened->masterInsertSlots()[1];
    EXPECT_EQ (master.instance, nullptr);
    EXPECT_TRUE (master.faulted);
    EXPECT_EQ (master.name, "Zorv Prep Hang");
    EXPECT_TRUE (ConsoleSurface (*opened).hasInsertFault());
    // One PLUGIN_FAULTED event with the a value 200.
    EXPECT_EQ (countWithCode (*opened, PLUGIN_FAULTED, 200), 1);
    // A fault found while opening does not count as an unsaved change.
    EXPECT_FALSE (opened->hasUnsavedChanges());

    // Saved again, the session keeps the plug-in as it was.
    const auto again = folder.getChildFile ("Mix again.zorv");
    ASSERT_TRUE (opened->saveSession (again));
    // The faulted insert is written back exactly as it was read.
    EXPECT_EQ (again.loadFileAsString(), session.loadFileAsString());

    // Opened again, the plug-in is left out at once: it is not made again.
    const int givenUp = InsertPreparation::numGivenUp();
    // numGivenUp stays the same across this open, so the faulted insert is not prepared again. The
    // channel insert still comes back.
    auto reopened = open (again);
    EXPECT_EQ (InsertPreparation::numGivenUp(), givenUp);
    EXPECT_TRUE (reopened->masterInsertSlots()[1].faulted);
    EXPECT_NE (reopened->channelInsertSlots()[4][2].instance, nullptr);
}

// The loader limits transport values instead of refusing them.
TEST (SessionFile, TransportAttributesAreLimitedOnLoad)
{
    struct Row { const char* attributes; double position, bpm; };
    // bpm is held to 20..999: 5 reads as 20 and 2000 as 999. A negative or unreadable position
    // becomes 0. An unreadable bpm gives 20, while a missing one gives 120.
    const Row rows[] = {
        { "position=\"3.5\" bpm=\"5\"",     3.5, 20.0 },
        { "position=\"0.0\" bpm=\"2000\"",  0.0, 999.0 },
        { "position=\"-4\"",                0.0, 120.0 },
        { "position=\"nonsense\" bpm=\"x\"", 0.0, 20.0 },
        { "",                               0.0, 120.0 },
    };

    const auto folder = TestEnvironment::freshFolder ("transport");
    auto engine = preparedEngine();

    for (const auto& row : rows)
    {
        // The position is set to 99 before each load. A row that expects 0 then proves the load
        // set it rather than kept it.
        engine->getTransport().position = 99.0;
        // One file name serves every row; replaceWithText overwrites it each time.
        const auto file = writeSessionText (folder.getChildFile ("t.zorv"),
                                            "<Transport " + juce::String (row.attributes) + "/>");
        ASSERT_TRUE (engine->loadSession (file)) << row.attributes;
        EXPECT_DOUBLE_EQ (engine->getTransport().position.load(), row.position) << row.attributes;
        EXPECT_DOUBLE_EQ (engine->getTransport().bpm.load(), row.bpm) << row.attributes;
    }
}

TEST (SessionFile, SectionAttributesFollowTheReaderRules)
{
    struct Row
    {
        // Describes the row; SCOPED_TRACE shows it on failure.
        const char* name;
        const char* sections;   // the whole "Sections" element, or empty for none
        // Runs the row's expectations on the loaded engine's arrangement.
        std::function<void (ArrangementModel&)> check;
    };

    const Row rows[] = {
        { "dividers outside the song are dropped whatever numDividers says",
          "<Sections numDividers=\"9\" dividers=\"0.25,1.5,0.75\"/>",
          [] (ArrangementModel& a) {
              // numDividers is ignored. 1.5 lies past the song's end and is dropped, leaving 0.25
              // and 0.75, which make three sections.
              EXPECT_EQ (a.getDividers(), (std::vector<double> { 0.25, 0.75 }));
              EXPECT_EQ (a.getNumSections(), 3);
          } },
        { "old boolean loop off", "<Sections sectionLoop=\"0\"/>",
          [] (ArrangementModel& a) { EXPECT_EQ (a.loopMode, 0); } },
        { "old boolean loop on", "<Sections sectionLoop=\"true\"/>",
          [] (ArrangementModel& a) { EXPECT_EQ (a.loopMode, 2); } },
        { "no loop attribute", "<Sections/>",
          [] (ArrangementModel& a) {
              // With no loop attribute, loop mode and crossfade mode both read as 2. The single
              // section is labelled "Full Song".
              EXPECT_EQ (a.loopMode, 2);
              EXPECT_EQ (a.crossfadeMode, 2);
              EXPECT_EQ (a.getNumSections(), 1);
              EXPECT_EQ (a.getSectionLabel (0), "Full Song");
          } },
        { "loop mode above the range", "<Sections sectionLoopMode=\"7\" sectionLoop=\"0\"/>",
          [] (ArrangementModel& a) { EXPECT_EQ (a.loopMode, 2); } },
        { "loop mode below the range", "<Sections sectionLoopMode=\"-1\"/>",
          [] (ArrangementModel& a) { EXPECT_EQ (a.loopMode, 0); } },
        { "snapshot lists of unequal length pair up to the shorter",
          "<Sections><SECTION_0 hasSnapshot=\"1\" snapParamIds=\"ch0_fader|ch1_fader|ch2_fader\" snapParamVals=\"-3.5|2\"/></Sections>",
          [] (ArrangementModel& a) {
              // Three identifiers but two values: only the first two pairs are kept.
              const auto s = a.getSections()[0];
              ASSERT_EQ (s.snapshot.size(), 2u);
              EXPECT_FLOAT_EQ (s.snapshot.at ("ch0_fader"), -3.5f);
              EXPECT_FLOAT_EQ (s.snapshot.at ("ch1_fader"), 2.0f);
          } },
        { "of a repeated identifier the last value counts; values that are not finite are dropped",
          "<Sections><SECTION_0 hasSnapshot=\"1\" snapParamIds=\"b|a|b|c|d|e\" snapParamVals=\"1|2|3|nan|x| 2.5e1\"/></Sections>",
          [] (ArrangementModel& a) {
              // Pairs: b=1, a=2, b=3, c=nan, d=x, e=" 2.5e1". The later b wins with 3 and c's nan
              // is dropped. "x" is kept as 0, and e reads as 25 despite its leading space.
              EXPECT_EQ (a.getSections()[0].snapshot.toMap(), (ParameterValueMap { { "a", 2.0f }, { "b", 3.0f }, { "d", 0.0f }, { "e", 25.0f } }));
          } },
        { "sections sharing an identifier list keep their own values",
          "<Sections dividers=\"0.3,0.6\">"
          "<SECTION_0 hasSnapshot=\"1\" snapParamIds=\"ch0_fader|ch1_fader\" snapParamVals=\"-1|-2\"/>"
          "<SECTION_1 hasSnapshot=\"1\" snapParamIds=\"ch0_fader|ch1_fader\" snapParamVals=\"-3|-4\"/>"
          "<SECTION_2 hasSnapshot=\"1\" snapParamIds=\"ch1_fader|ch2_fader\" snapParamVals=\"-5|-6\"/></Sections>",
          [] (ArrangementModel& a) {
              // SECTION_0 and SECTION_1 share one identifier list but keep their own values.
              // SECTION_2's values come from its own list.
              const auto s = a.getSections();
              ASSERT_EQ (s.size(), 3u);
              EXPECT_EQ (s[0].snapshot.toMap(), (ParameterValueMap { { "ch0_fader", -1.0f }, { "ch1_fader", -2.0f } }));
              EXPECT_EQ (s[1].snapshot.toMap(), (ParameterValueMap { { "ch0_fader", -3.0f }, { "ch1_fader", -4.0f } }));
              EXPECT_EQ (s[2].snapshot.toMap(), (ParameterValueMap { { "ch1_fader", -5.0f }, { "ch2_fader", -6.0f } }));
          } },
        { "an empty base identifier is skipped",
          "<Sections baseParamIds=\"a||b\" baseParamVals=\"1|2|3\"/>",
          [] (ArrangementModel& a) {
              // The empty identifier keeps its place in the pairing, so b takes the third value,
              // 3, not 2.
              EXPECT_EQ (a.getBaseValues(), (ParameterValueMap { { "a", 1.0f }, { "b", 3.0f } }));
          } },
        { "sections without their element are called after their places",
          "<Sections dividers=\"0.3,0.6\"><SECTION_0 name=\"Only\" hasSnapshot=\"1\" locked=\"1\" snapParamIds=\"x\" snapParamVals=\"1\"/></Sections>",
          [] (ArrangementModel& a) {
              // Only SECTION_0 is written. The other two sections get place labels "Section 2" and
              // "Section 3" and are neither locked nor snapped.
              const auto s = a.getSections();
              ASSERT_EQ (s.size(), 3u);
              EXPECT_EQ (a.getSectionLabel (0), "Only");
              EXPECT_TRUE (s[0].locked);
              EXPECT_EQ (a.getSectionLabel (1), "Section 2");
              EXPECT_EQ (a.getSectionLabel (2), "Section 3");
              EXPECT_FALSE (s[1].locked || s[1].hasSnapshot || s[2].locked || s[2].hasSnapshot);
          } },
        { "a lock without a snapshot is not kept",
          "<Sections><SECTION_0 locked=\"1\" name=\"\"/></Sections>",
          [] (ArrangementModel& a) {
              // The lock is dropped with no snapshot, and the empty name shows as "Full Song".
              EXPECT_FALSE (a.getSections()[0].locked);
              EXPECT_EQ (a.getSectionLabel (0), "Full Song");
          } },
        { "no Sections element is one full-song section", "",
          [] (ArrangementModel& a) {
              // A session without Sections clears the divider the engine started with.
              EXPECT_TRUE (a.getDividers().empty());
              ASSERT_EQ (a.getNumSections(), 1);
              EXPECT_EQ (a.getSectionLabel (0), "Full Song");
          } },
    };

    const auto folder = TestEnvironment::freshFolder ("sections");

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        auto engine = preparedEngine();
        // Each engine starts with a divider at 0.5 and loopWholeSong, so a load that leaves the
        // arrangement alone fails the rows' checks.
        engine->getArrangementModel().addDivider (0.5);
        engine->getArrangementModel().loopMode = loopWholeSong;
        const int revision = engine->getArrangementModel().getRevision();

        ASSERT_TRUE (engine->loadSession (writeSessionText (folder.getChildFile ("s.zorv"), row.sections)));
        // Every load raises the arrangement's revision, whatever the row holds.
        EXPECT_GT (engine->getArrangementModel().getRevision(), revision);
        row.check (engine->getArrangementModel());
    }
}

TEST (SessionFile, SectionNamesComeBackAsTheyWereShown)
{
    const auto folder = TestEnvironment::freshFolder ("sectionNames");
    // Collects the label each section shows, whether stored or made from its place.
    const auto labelsOf = [] (const ArrangementModel& a)
    {
        juce::StringArray out;

        for (int i = 0; i < a.getNumSections(); ++i)
            out.add (a.getSectionLabel (i));

        return out;
    };

    // Dividers added right to left, one section named by the user.
    auto engine = preparedEngine();
    // Dividers go in at 0.5 and then 0.25, out of order, and the third section is renamed. The
    // shown labels are "Section 1", "Section 2", "Chorus".
    engine->getArrangementModel().addDivider (0.5);
    engine->getArrangementModel().addDivider (0.25);
    engine->getArrangementModel().setSectionName (2, "Chorus");
    const juce::StringArray shown { "Section 1", "Section 2", "Chorus" };
    ASSERT_EQ (labelsOf (engine->getArrangementModel()), shown);

    const auto file = folder.getChildFile ("names.zorv");
    ASSERT_TRUE (engine->saveSession (file));

    // The file names each section as the strip showed it.
    const auto xml = juce::parseXML (file);
    // Each SECTION_i element must carry the label the strip showed, not an empty name for unnamed
    // sections.
    ASSERT_NE (xml, nullptr);
    const auto* sections = xml->getChildByName ("Sections");
    ASSERT_NE (sections, nullptr);

    for (int i = 0; i < shown.size(); ++i)
    {
        const auto* element = sections->getChildByName ("SECTION_" + juce::String (i));
        ASSERT_NE (element, nullptr) << i;
        EXPECT_EQ (element->getStringAttribute ("name"), shown[i]) << i;
    }

    auto reader = preparedEngine();
    // Read back, the labels are the same three.
    ASSERT_TRUE (reader->loadSession (file));
    EXPECT_EQ (labelsOf (reader->getArrangementModel()), shown);

    // Sessions written before named sections once, at their making.
    ASSERT_TRUE (reader->loadSession (writeSessionText (folder.getChildFile ("old.zorv"),
        "<Sections dividers=\"0.25,0.5\"><SECTION_0 name=\"Full Song\"/><SECTION_1 name=\"Section 2\"/>"
        "<SECTION_2 name=\"Section 2\"/></Sections>")));
    // The old file stored "Full Song", "Section 2", "Section 2". They are read as place labels
    // "Section 1", "Section 2", "Section 3", so those stored names do not count as the user's.
    EXPECT_EQ (labelsOf (reader->getArrangementModel()), juce::StringArray ({ "Section 1", "Section 2", "Section 3" }));
}

TEST (SessionFile, StoredMixesAreWrittenWithSixDecimalsAndReadBack)
{
    // Values with more digits than six decimals keep (0.1234567, 1234.5678), plus 1.0e-7, which
    // lies below the sixth decimal. The read-back check therefore allows 1.0e-6.
    const ParameterValueMap first { { "ch0_fader", -3.5f }, { "ch0_pan", 0.1234567f }, { "ch1_fader", 1234.5678f } };
    const ParameterValueMap second { { "ch0_fader", 1.0e-7f }, { "ch0_pan", -0.5f }, { "ch1_fader", 6.0f } };
    const ParameterValueMap third { { "ch2_fader", -7.25f } };

    auto engine = preparedEngine();
    std::vector<ArrangementSection> records (4);

    // Sections 0, 1 and 3 get snapshots and section 2 gets none. It must read back with
    // hasSnapshot false.
    for (auto [index, values] : { std::pair { 0, first }, std::pair { 1, second }, std::pair { 3, third } })
    {
        records[(size_t) index].snapshot = values;
        records[(size_t) index].hasSnapshot = true;
    }

    // Three dividers make four sections, one per record.
    engine->getArrangementModel().replaceSections ({ 0.25, 0.5, 0.75 }, std::move (records), 0);
    // The base values share the second map, so the base lists are checked with the same helper.
    engine->getArrangementModel().setBaseValues (second);

    const auto folder = TestEnvironment::freshFolder ("mixes");
    const auto file = folder.getChildFile ("mixes.zorv");
    ASSERT_TRUE (engine->saveSession (file));

    // The lists as juce::String (value, 6) has always written them.
    const auto lists = [] (const ParameterValueMap& values)
    {
        // Builds the expected lists in the map's own iteration order, so the writer has to use
        // that order too. Numbers go through juce::String (value, 6).
        juce::StringArray ids, numbers;

        for (const auto& [id, value] : values)
        {
            ids.add (id);
            numbers.add (juce::String (value, 6));
        }

        return std::pair { ids.joinIntoString ("|"), numbers.joinIntoString ("|") };
    };

    const auto root = juce::parseXML (file);
    ASSERT_NE (root, nullptr);
    const auto* sections = root->getChildByName ("Sections");
    ASSERT_NE (sections, nullptr);
    // The base mix is stored as two attributes on Sections: a "|"-joined id list and a matching
    // value list.
    EXPECT_EQ (sections->getStringAttribute ("baseParamIds"), lists (second).first);
    EXPECT_EQ (sections->getStringAttribute ("baseParamVals"), lists (second).second);

    for (auto [index, values] : { std::pair { 0, first }, std::pair { 1, second }, std::pair { 3, third } })
    {
        const auto* element = sections->getChildByName ("SECTION_" + juce::String (index));
        ASSERT_NE (element, nullptr) << index;
        EXPECT_EQ (element->getStringAttribute ("snapParamIds"), lists (values).first) << index;
        EXPECT_EQ (element->getStringAttribute ("snapParamVals"), lists (values).second) << index;
    }

    auto reader = preparedEngine();
    ASSERT_TRUE (reader->loadSession (file));
    const auto read = reader->getArrangementModel().getSections();
    ASSERT_EQ (read.size(), 4u);
    // The section saved without a snapshot has none after the load.
    EXPECT_FALSE (read[2].hasSnapshot);

    for (auto [index, values] : { std::pair { 0, first }, std::pair { 1, second }, std::pair { 3, third } })
    {
        // Every snapshot keeps its size, and each value comes back within 1.0e-6.
        ASSERT_EQ (read[(size_t) index].snapshot.size(), values.size()) << index;

        for (const auto& [id, value] : values)
            EXPECT_NEAR (read[(size_t) index].snapshot.at (id), value, 1.0e-6f) << index << " " << id;
    }
}

TEST (SessionFile, ChannelFilesElementDecidesWhatStaysLoaded)
{
    const auto folder = TestEnvironment::freshFolder ("files");
    const auto tone = writeTone (folder.getChildFile ("tone.wav"));
    auto engine = preparedEngine();

    // Channel 5 is loaded and then a session without ChannelFiles is opened.
    ASSERT_TRUE (engine->loadChannelFile (5, tone.getFullPathName(), -1));
    ASSERT_TRUE (engine->loadSession (writeSessionText (folder.getChildFile ("none.zorv"), "<Transport/>")));
    EXPECT_TRUE (engine->getChannelFileSlots()[5].isLoaded()) << "a session without the element leaves the files alone";

    // Saved with no files: an empty element, which unloads every channel.
    auto empty = preparedEngine();
    // A new engine with no files still writes ChannelFiles, with no children.
    const auto emptySession = folder.getChildFile ("empty.zorv");
    ASSERT_TRUE (empty->saveSession (emptySession));
    auto parsed = juce::parseXML (emptySession);
    ASSERT_NE (parsed, nullptr);
    ASSERT_NE (parsed->getChildByName ("ChannelFiles"), nullptr);
    EXPECT_EQ (parsed->getChildByName ("ChannelFiles")->getNumChildElements(), 0);

    // Loading that empty element unloads channel 5 and sets sessionLength to 0.
    ASSERT_TRUE (engine->loadSession (emptySession));
    EXPECT_FALSE (engine->getChannelFileSlots()[5].isLoaded());
    EXPECT_EQ (engine->getTransport().sessionLength.load(), 0.0);

    // Entries out of range or without a path are skipped without a listing.
    ASSERT_TRUE (engine->loadSession (writeSessionText (folder.getChildFile ("bad.zorv"),
        "<ChannelFiles><Channel index=\"32\" path=\"" + tone.getFullPathName() + "\"/>"
        "<Channel index=\"-1\" path=\"" + tone.getFullPathName() + "\"/><Channel index=\"2\" path=\"\"/>"
        "<Channel index=\"4\" path=\"" + tone.getFullPathName() + "\"/></ChannelFiles>")));
    // Index 32, index -1 and the empty path are skipped silently, with no missing-file entries.
    // Only channel 4 loads.
    EXPECT_TRUE (engine->getMissingFileEntries().empty());
    EXPECT_TRUE (engine->getChannelFileSlots()[4].isLoaded());
    // channel 4's entry has no channelInPair, so it reads as -1.
    EXPECT_EQ (engine->getChannelFileSlots()[4].sourceChannel.load(), -1) << "a missing channelInPair plays all channels";
}

//==============================================================================
TEST (SessionFile, AMovedFileIsTakenOnlyWhereItsPlaceIsSure)
{
    // One case of the search for a moved file.
    struct Row
    {
        const char* name;
        // Paths are created in order, each under a fresh session folder.
        std::vector<const char*> present;   // below the session folder, in creation order
        const char* expected;                // below the session folder; empty: not taken
    };

    // Stored paths that name no file any more, each found by its name alone.
    const Row byName[] = {
        { "beside the session",                { "take.wav" }, "take.wav" },
        { "in Audio Files",                    { "Audio Files/take.wav" }, "Audio Files/take.wav" },
        { "in Recordings",                     { "Recordings/take.wav" }, "Recordings/take.wav" },
        { "in Audio",                          { "Audio/take.wav" }, "Audio/take.wav" },
        { "in Samples",                        { "Samples/take.wav" }, "Samples/take.wav" },
        { "two of that name: neither",         { "Samples/take.wav", "Audio/take.wav" }, "" },
        { "beside and below: neither",         { "take.wav", "Audio Files/take.wav" }, "" },
        { "another folder is not searched",    { "Elsewhere/take.wav" }, "" },
        { "a folder of that name is no file",  { "Recordings/take.wav/x.wav" }, "" },
    };

    // The same file name under a POSIX path, a drive path with forward slashes and a Windows path
    // with backslashes. Each row must behave alike for all three.
    for (const char* stored : { "/gone/away/take.wav", "D:/mix/take.wav", "C:\\mixes\\take.wav" })
    {
        for (const auto& row : byName)
        {
            SCOPED_TRACE (juce::String (row.name) + " / " + stored);
            // A new folder for every pair, so files from one row cannot be found by another.
            const auto session = TestEnvironment::freshFolder ("relink");

            for (const auto* path : row.present)
                writeTone (session.getChildFile (path));

            const auto found = findMovedAudioFile (session, stored);
            // An empty expected path means no file may be chosen, compared as juce::File().
            const auto expected = juce::String (row.expected).isEmpty() ? juce::File() : session.getChildFile (row.expected);
            EXPECT_EQ (found, expected);
        }
    }

    // The stored path's own folders below the session's folder name the
    // place, however many files of that name there are; the longest wins.
    const Row byPlace[] = {
        { "its folder",              { "take.wav", "Audio/take.wav", "Samples/take.wav" }, "Samples/take.wav" },
        { "its folders",             { "Samples/take.wav", "Drums/Samples/take.wav" }, "Drums/Samples/take.wav" },
        { "a folder not searched",   { "Elsewhere/Drums/take.wav", "take.wav" }, "Elsewhere/Drums/take.wav" },
    };

    // Stored paths matched by index to the byPlace rows.
    const std::pair<const char*, const char*> storedByPlace[] = {
        { "its folder", "/old/project/Samples/take.wav" },
        { "its folders", "C:\\Users\\mix\\Drums\\Samples\\take.wav" },
        { "a folder not searched", "/old/Elsewhere/Drums/take.wav" },
    };

    for (size_t i = 0; i < std::size (byPlace); ++i)
    {
        const auto& row = byPlace[i];
        SCOPED_TRACE (row.name);
        const auto session = TestEnvironment::freshFolder ("relink");

        for (const auto* path : row.present)
            writeTone (session.getChildFile (path));

        // "Samples/take.wav" is chosen over the copy beside the session and the one in Audio.
        // "Drums/Samples" beats "Samples" as the longer match. "Elsewhere/Drums" is found even
        // though Elsewhere is not searched by name.
        EXPECT_EQ (findMovedAudioFile (session, storedByPlace[i].second), session.getChildFile (row.expected));
    }

    // A relative path is read from the session's folder.
    {
        // A relative stored path is resolved from the session folder, and "../" reaches beside it.
        const auto session = TestEnvironment::freshFolder ("relink");
        writeTone (session.getChildFile ("take.wav"));
        const auto above = writeTone (session.getSiblingFile ("Shared").getChildFile ("take.wav"));
        EXPECT_EQ (findMovedAudioFile (session, "take.wav"), session.getChildFile ("take.wav"));
        EXPECT_EQ (findMovedAudioFile (session, "../Shared/take.wav"), above);
    }

    // A stored path that is still there wins over everything.
    const auto session = TestEnvironment::freshFolder ("relink");
    // The stored file still exists outside the session folder. It wins over the take.wav beside
    // the session.
    const auto elsewhere = writeTone (TestEnvironment::freshFolder ("other").getChildFile ("take.wav"));
    writeTone (session.getChildFile ("take.wav"));
    EXPECT_EQ (findMovedAudioFile (session, elsewhere.getFullPathName()), elsewhere);
    // An empty path, or one ending in a separator, names no file and gives juce::File().
    EXPECT_EQ (findMovedAudioFile (session, ""), juce::File());
    EXPECT_EQ (findMovedAudioFile (session, "C:\\mixes\\"), juce::File());
}

TEST (SessionFile, AFileFoundByNameThatAnotherStoredFileTakesIsTakenByNeither)
{
    const auto session = TestEnvironment::freshFolder ("relink-claimed");
    // Only Audio/take.wav exists. Entries 0 and 2 name it by place, and entry 1 names
    // Samples/take.wav, which is gone.
    const auto audio = writeTone (session.getChildFile ("Audio").getChildFile ("take.wav"));

    // Samples/take.wav has gone: the one take.wav left is the Audio one's.
    const std::vector<StoredAudioPath> stored {
        { "/old/project/Audio/take.wav", {} },
        { "/old/project/Samples/take.wav", {} },
        { "/old/project/Audio/take.wav", {} },    // a second channel of the same file
    };

    // One result per stored path, in the same order.
    const auto found = findMovedAudioFiles (session, stored);
    ASSERT_EQ (found.size(), 3u);
    EXPECT_EQ (found[0].file, audio);
    EXPECT_EQ (found[2].file, audio);
    // Entry 1 could only be found by name, and the one take.wav belongs to another entry. It is
    // left unset, with that file as its only candidate and an unsure text mentioning "another".
    EXPECT_EQ (found[1].file, juce::File());
    EXPECT_EQ (found[1].candidates, juce::Array<juce::File> ({ audio }));
    EXPECT_TRUE (found[1].unsure.contains ("another")) << found[1].unsure;

    // Two stored files that only their names could find: neither is taken.
    const auto byName = findMovedAudioFiles (session, { { "/a/take.wav", {} }, { "/b/take.wav", {} } });
    // Two stored paths found only by name compete for one file, so neither gets it. Each still
    // lists the one candidate.
    EXPECT_EQ (byName[0].file, juce::File());
    EXPECT_EQ (byName[1].file, juce::File());
    EXPECT_EQ (byName[0].candidates.size(), 1);

    // A damaged session's path of a megabyte, half a million folders deep,
    // below the folder it names as its own: looked at by its name only.
    const auto deep = "/a" + juce::String::repeatedString ("/a", 500000) + "/take.wav";
    // The path is "/a" followed by 500000 more "/a" and "/take.wav", about a megabyte. The search
    // falls back to the file name and still finds Audio/take.wav.
    const auto damaged = findMovedAudioFiles (session, { { deep, juce::File ("/a") } });
    EXPECT_EQ (damaged[0].file, audio);
}

TEST (SessionFile, ACopiedProjectPlaysItsOwnFiles)
{
    // A project with its takes beside the session, in a folder of its own
    // and in a folder beside the project, copied whole beside the original.
    const auto root = TestEnvironment::freshFolder ("copied-project");
    const auto original = root.getChildFile ("Song");
    const auto copy = root.getChildFile ("Song copy");
    juce::WavAudioFormat wav;

    // Writes a mono file of constant 0.1 with the given number of frames. The frame count is how
    // the checks tell one take from another.
    const auto take = [&] (const juce::File& file, int frames)
    {
        file.getParentDirectory().createDirectory();
        return AudioFileFixtures::writeAudioFile (wav, file, 48000.0, 1, frames, 24, [] (int, double) { return 0.1; });
    };

    // One take beside the session, one in a project subfolder, and one in a folder beside the
    // project, reached with "../".
    const juce::String paths[] = { "Vox.wav", "Audio/Bass.wav", "../Shared/Loop.wav" };

    for (int c = 0; c < 3; ++c)
        take (original.getChildFile (paths[c]), 4800);

    {
        auto source = preparedEngine();

        for (int c = 0; c < 3; ++c)
            ASSERT_TRUE (source->loadChannelFile (c, original.getChildFile (paths[c]).getFullPathName(), -1));

        ASSERT_TRUE (source->saveSession (original.getChildFile ("song.zorv"))) << source->getSessionErrorText();
    }

    // The whole project folder is copied. The shared folder beside it is not.
    ASSERT_TRUE (original.copyDirectoryTo (copy));

    // The copy's vocal is replaced by a take of another length; its bass is
    // gone; the folder beside both projects is shared and not copied.
    ASSERT_TRUE (copy.getChildFile (paths[0]).deleteFile());
    // The copy's vocal gets 9600 frames against the original's 4800, so lengthInSamples shows
    // which file was loaded.
    take (copy.getChildFile (paths[0]), 9600);
    ASSERT_TRUE (copy.getChildFile (paths[1]).deleteFile());

    auto engine = preparedEngine();
    ASSERT_TRUE (engine->loadSession (copy.getChildFile ("song.zorv")));

    const auto& slots = engine->getChannelFileSlots();
    // The copy's own vocal is taken, shown by its 9600 frames.
    EXPECT_EQ (slots[0].path, copy.getChildFile (paths[0]).getFullPathName()) << "the copy's own vocal";
    EXPECT_EQ (slots[0].lengthInSamples, 9600);
    // The bass deleted from the copy is played from the original project's path.
    EXPECT_EQ (slots[1].path, original.getChildFile (paths[1]).getFullPathName())
        << "a file the copy does not hold is still played from where it was saved";
    EXPECT_EQ (slots[2].path, original.getChildFile (paths[2]).getFullPathName());
    // Nothing is listed as missing.
    EXPECT_TRUE (engine->getMissingFileEntries().empty());

    // A save of the copy names the copy's vocal; the original still opens
    // with its own.
    ASSERT_TRUE (engine->saveSession (copy.getChildFile ("song.zorv")));
    // Saving the copy writes the copy's vocal path, and reopening gives the same path.
    auto reopened = preparedEngine();
    ASSERT_TRUE (reopened->loadSession (copy.getChildFile ("song.zorv")));
    EXPECT_EQ (reopened->getChannelFileSlots()[0].path, copy.getChildFile (paths[0]).getFullPathName());

    // The original session still opens with its own 4800-frame vocal.
    auto originalAgain = preparedEngine();
    ASSERT_TRUE (originalAgain->loadSession (original.getChildFile ("song.zorv")));
    EXPECT_EQ (originalAgain->getChannelFileSlots()[0].path, original.getChildFile (paths[0]).getFullPathName());
    EXPECT_EQ (originalAgain->getChannelFileSlots()[0].lengthInSamples, 4800);
}

TEST (SessionFile, AMovedProjectKeepsEachChannelsFile)
{
    // Two takes of one name in two folders of the project, one beside the
    // session and one in a folder beside the project's.
    const auto root = TestEnvironment::freshFolder ("moved-project");
    const auto project = root.getChildFile ("Song");
    const auto session = project.getChildFile ("song.zorv");
    ASSERT_TRUE (project.createDirectory());

    juce::WavAudioFormat wav;
    // Writes a take below root at the given relative path.
    const auto take = [&] (const juce::String& path, int frames)
    {
        const auto file = root.getChildFile (path);
        file.getParentDirectory().createDirectory();
        return AudioFileFixtures::writeAudioFile (wav, file, 48000.0, 1, frames, 24, [] (int, double) { return 0.1; });
    };

    // Audio and Samples are named places inside the project. Song/take.wav lies beside the
    // session, and Shared is outside the project.
    const juce::String paths[] = { "Song/Audio/take.wav", "Song/Samples/take.wav", "Song/take.wav", "Shared/take.wav" };

    // Lengths 4800, 9600, 14400 and 19200 frames, so every channel's file can be told apart.
    for (int c = 0; c < 4; ++c)
        take (paths[c], 4800 * (c + 1));    // each a length of its own

    {
        auto source = preparedEngine();

        for (int c = 0; c < 4; ++c)
            ASSERT_TRUE (source->loadChannelFile (c, root.getChildFile (paths[c]).getFullPathName(), -1));

        ASSERT_TRUE (source->saveSession (session)) << source->getSessionErrorText();
    }

    // The same session as an older build wrote it: without the folder it
    // was saved in.
    const auto older = project.getChildFile ("older.zorv");
    {
        // Copies the saved session without ChannelFiles' sessionFolder attribute. The test asserts
        // that attribute was written.
        auto document = juce::parseXML (session);
        ASSERT_NE (document, nullptr);
        auto* files = document->getChildByName ("ChannelFiles");
        ASSERT_NE (files, nullptr);
        EXPECT_TRUE (files->hasAttribute ("sessionFolder"));
        files->removeAttribute ("sessionFolder");
        ASSERT_TRUE (document->writeTo (older));
    }

    // The whole tree moves: the project and the folder beside it.
    const auto moved = root.getSiblingFile (root.getFileName() + " moved");
    // The whole root moves, so every stored absolute path now names nothing.
    ASSERT_TRUE (root.moveFileTo (moved));
    const auto movedProject = moved.getChildFile ("Song");

    // foundBySure is how many channels the case expects placed for certain.
    struct Case { const char* name; juce::File file; int foundBySure; };
    // With the folder attribute all four take.wav files are placed. Without it only the two in
    // named project folders are.
    const Case cases[] = {
        { "saved by this build", movedProject.getChildFile ("song.zorv"), 4 },
        { "saved without its folder", movedProject.getChildFile ("older.zorv"), 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto engine = preparedEngine();
        ASSERT_TRUE (engine->loadSession (c.file));

        // The project's own folders place its files, whatever their names.
        for (int ch = 0; ch < 2; ++ch)
        {
            // Channels 0 and 1 are placed through Audio and Samples in their stored paths, checked
            // by path and by frame count.
            EXPECT_EQ (engine->getChannelFileSlots()[ch].path, moved.getChildFile (paths[ch]).getFullPathName());
            EXPECT_EQ (engine->getChannelFileSlots()[ch].lengthInSamples, 4800 * (ch + 1));
        }

        if (c.foundBySure == 4)
        {
            // Beside the session, and beside the project.
            EXPECT_TRUE (engine->getMissingFileEntries().empty());

            // With sessionFolder, the take beside the session and the one in Shared are placed as
            // well.
            for (int ch = 2; ch < 4; ++ch)
                EXPECT_EQ (engine->getChannelFileSlots()[ch].path, moved.getChildFile (paths[ch]).getFullPathName());
        }
        else
        {
            // Only the names are left to go by: take.wav beside the session
            // could be Song/take.wav or Song/Audio or Song/Samples' one, so
            // both channels are listed, with the files that could be meant.
            ASSERT_EQ (engine->getMissingFileEntries().size(), 2u);

            // Channels 2 and 3 are listed in order, unloaded, with their stored paths, a non-empty
            // unsure text and Audio/take.wav among their candidates.
            for (int i = 0; i < 2; ++i)
            {
                const auto& entry = engine->getMissingFileEntries()[(size_t) i];
                EXPECT_EQ (entry.channel, 2 + i);
                EXPECT_FALSE (engine->getChannelFileSlots()[2 + i].isLoaded());
                EXPECT_EQ (entry.storedPath, root.getChildFile (paths[2 + i]).getFullPathName());
                EXPECT_TRUE (entry.unsure.isNotEmpty());
                EXPECT_TRUE (entry.candidates.contains (movedProject.getChildFile ("Audio").getChildFile ("take.wav")));
            }
        }

        // A save writes what each channel plays, and what it could not
        // place as it was stored.
        const auto again = movedProject.getChildFile ("again.zorv");
        // The save keeps both what each channel plays and the entries it could not place.
        // Reopening gives the same paths and the same number of missing entries.
        ASSERT_TRUE (engine->saveSession (again));
        auto reopened = preparedEngine();
        ASSERT_TRUE (reopened->loadSession (again));

        for (int ch = 0; ch < 4; ++ch)
            EXPECT_EQ (reopened->getChannelFileSlots()[ch].path, engine->getChannelFileSlots()[ch].path) << ch;

        EXPECT_EQ (reopened->getMissingFileEntries().size(), engine->getMissingFileEntries().size());
    }
}

TEST (SessionFile, AFileNameThatIsNotUtf8IsKeptByteForByte)
{
    // Names the file system takes as they are: bytes that are no UTF-8
    // (Latin-1, stray bytes, a surrogate, an overlong form) and, for the
    // older builds' sake, one that is.
    const std::string names[] = {
        "bad\xff\xfeutf.wav", "caf\xe9.wav", "lone\x81" "byte.wav", "surrogate\xed\xa0\x80.wav",
        "overlong\xc1\xbf.wav", "50%\xff mix.wav", "%41\xe9.wav", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x98\x83.wav",
    };
    // Index of the one name that is valid UTF-8. Only it is written without pathBytes.
    constexpr size_t ordinary = 7;

    const auto root = TestEnvironment::freshFolder ("byte-names");
    const auto project = root.getChildFile ("Project");
    // Returns the raw UTF-8 bytes of a juce::String path.
    const auto bytesOf = [] (const juce::String& path) { return std::string (path.toRawUTF8()); };
    // Builds a juce::String from a byte range. The access() check after each fixture confirms the
    // file system got exactly these bytes.
    const auto pathOf = [] (const std::string& bytes)
    {
        return juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));
    };

    auto engine = preparedEngine();

    for (size_t i = 0; i < std::size (names); ++i)
    {
        // Each fixture sits at <project>/Audio/<name> and loads on channel i, and the slot's path
        // must keep the exact bytes.
        const auto bytes = bytesOf (project.getFullPathName()) + "/Audio/" + names[i];
        writeTone (juce::File (pathOf (bytes)));
        ASSERT_EQ (::access (bytes.c_str(), R_OK), 0) << "the fixture's name is not the one asked for";
        ASSERT_TRUE (engine->loadChannelFile ((int) i, pathOf (bytes), -1)) << i;
        ASSERT_EQ (bytesOf (engine->getChannelFileSlots()[i].path), bytes);
    }

    const auto session = project.getChildFile ("names.zorv");
    ASSERT_TRUE (engine->saveSession (session)) << engine->getSessionErrorText();

    // The document stays UTF-8; an ordinary name is written as it always was.
    juce::MemoryBlock text;
    ASSERT_TRUE (session.loadFileAsData (text));
    // Even with stray bytes in file names, the saved document passes XmlReading::isSafeToParse.
    EXPECT_TRUE (XmlReading::isSafeToParse (static_cast<const char*> (text.getData()), text.getSize()));
    const auto document = juce::parseXML (session);
    ASSERT_NE (document, nullptr);
    const auto* files = document->getChildByName ("ChannelFiles");
    ASSERT_NE (files, nullptr);
    ASSERT_EQ (files->getNumChildElements(), (int) std::size (names));

    for (size_t i = 0; i < std::size (names); ++i)
    {
        const auto* channel = files->getChildElement ((int) i);
        // Every name except the ordinary one gets a pathBytes attribute, and its readable path
        // shows U+FFFD where bytes were lost.
        EXPECT_EQ (channel->hasAttribute ("pathBytes"), i != ordinary) << i;
        EXPECT_EQ (channel->getStringAttribute ("path").contains (juce::String::charToString (0xfffd)), i != ordinary) << i;
    }

    // The ordinary name's path attribute is the slot's path unchanged.
    EXPECT_EQ (files->getChildElement ((int) ordinary)->getStringAttribute ("path"), engine->getChannelFileSlots()[ordinary].path);

    // Opened again, where it was and after the project moved: every name
    // exactly, nothing missing; and saved again, the same document.
    const auto moved = root.getChildFile ("Project moved");
    // The second place only exists after the project moves.
    const juce::File places[] = { session, moved.getChildFile ("names.zorv") };

    for (const auto& place : places)
    {
        // The move runs on the second pass only, after the first pass has checked the session
        // where it was saved.
        if (place != session)
        {
            ASSERT_TRUE (project.moveFileTo (moved));
        }

        SCOPED_TRACE (place.getFullPathName());
        auto reopened = preparedEngine();
        ASSERT_TRUE (reopened->loadSession (place));
        EXPECT_TRUE (reopened->getMissingFileEntries().empty());

        // Each path must match byte for byte under the folder the session now lives in, including
        // after the move.
        for (size_t i = 0; i < std::size (names); ++i)
            EXPECT_EQ (bytesOf (reopened->getChannelFileSlots()[i].path), bytesOf (place.getParentDirectory().getFullPathName()) + "/Audio/" + names[i]) << i;

        // A save and load of the reopened desk keep every path's bytes.
        const auto again = place.getSiblingFile ("again.zorv");
        ASSERT_TRUE (reopened->saveSession (again));
        auto third = preparedEngine();
        ASSERT_TRUE (third->loadSession (again));

        for (size_t i = 0; i < std::size (names); ++i)
            EXPECT_EQ (bytesOf (third->getChannelFileSlots()[i].path), bytesOf (reopened->getChannelFileSlots()[i].path)) << i;
    }

    // A damaged byte list is not taken: the text is.
    juce::XmlElement channel ("Channel");
    channel.setAttribute ("path", "/a/b.wav");

    // Six damaged byte lists, the empty one included. With each, readPathAttribute falls back to
    // the plain path text.
    for (const char* damaged : { "%", "%F", "%GG", "%00", "/a/\xc3\xa9", "" })
    {
        channel.setAttribute ("pathBytes", juce::String::fromUTF8 (damaged));
        EXPECT_EQ (readPathAttribute (channel, "path"), "/a/b.wav") << damaged;
    }
}

TEST (SessionFile, AFolderWhoseNameIsNotUtf8TakesSessionsAndRendersAndIsNamedWhole)
{
    // A folder named on another system ("Lieder-M\xfcller" in Latin-1, and
    // one with a stray byte before a "%"): a session saves into it, opens
    // again from it with its file, and a render writes into it. A save into
    // a folder below it that is not there says so with the whole path, each
    // stray byte shown as U+FFFD.
    const auto root = TestEnvironment::freshFolder ("byte-folders");
    const auto pathOf = [] (const std::string& bytes)
    {
        // Builds a juce::String from raw bytes, as in the test above.
        return juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));
    };
    // Gives a file's full path as raw UTF-8 bytes.
    const auto bytesOf = [] (const juce::File& file) { return std::string (file.getFullPathName().toRawUTF8()); };

    for (const std::string name : { "Lieder-M\xfcller", "50\xff%41 mixes" })
    {
        const auto folderBytes = bytesOf (root) + "/" + name;
        SCOPED_TRACE (folderBytes);
        // The folder is made with mkdir on the raw bytes, bypassing juce::File. Its name is
        // exactly the bytes given.
        ASSERT_EQ (::mkdir (folderBytes.c_str(), 0755), 0);
        const juce::File folder (pathOf (folderBytes));

        auto engine = preparedEngine();
        const juce::File tone (pathOf (folderBytes + "/take.wav"));
        writeTone (tone);
        // Confirms the take exists at the raw byte path before loading it.
        ASSERT_EQ (::access ((folderBytes + "/take.wav").c_str(), R_OK), 0);
        ASSERT_TRUE (engine->loadChannelFile (0, tone.getFullPathName(), -1));

        const juce::File session (pathOf (folderBytes + "/mix.zorv"));
        ASSERT_TRUE (engine->saveSession (session)) << engine->getSessionErrorText();
        // The session is found under the raw byte path, so the save did not change the folder's
        // name.
        EXPECT_EQ (::access ((folderBytes + "/mix.zorv").c_str(), R_OK), 0);

        auto reopened = preparedEngine();
        ASSERT_TRUE (reopened->loadSession (session)) << reopened->getSessionErrorText();
        EXPECT_TRUE (reopened->getMissingFileEntries().empty());
        // The reopened channel path has the folder's exact bytes.
        EXPECT_EQ (std::string (reopened->getChannelFileSlots()[0].path.toRawUTF8()), folderBytes + "/take.wav");

        const juce::File rendered (pathOf (folderBytes + "/render.wav"));
        bool renderedOk = false;
        // The render runs on a thread of its own, joined before the result is read. It renders
        // master out into the same folder.
        std::thread ([&] { renderedOk = reopened->renderMasterOut ({ 1, 0.0 }, rendered, 48000.0, {}); }).join();
        EXPECT_TRUE (renderedOk) << reopened->getLastRenderStatistics().failureText;
        EXPECT_EQ (::access ((folderBytes + "/render.wav").c_str(), R_OK), 0);

        const juce::File nowhere (pathOf (folderBytes + "/not here/mix.zorv"));
        // The subfolder does not exist, so the save fails.
        EXPECT_FALSE (engine->saveSession (nowhere));
        juce::String shown;

        // Builds the expected display name. ASCII bytes stay, and every byte at 0x80 or above
        // becomes one U+FFFD.
        for (const auto c : name)
            shown += (unsigned char) c < 0x80 ? juce::String::charToString ((juce::juce_wchar) c)
                                              : juce::String::charToString ((juce::juce_wchar) 0xfffd);

        // The message gives the whole missing folder path with the stray bytes shown that way.
        EXPECT_EQ (engine->getSessionErrorText(),
                   "The folder \"" + root.getFullPathName() + "/" + shown + "/not here\" does not exist.");
    }
}

TEST (SessionFile, ASessionTheConsoleWouldNotOpenIsNotSaved)
{
    // The limit lowered to the size of a saved session: that session saves
    // and opens; one byte less, it is refused with the reason and the file
    // already there stays. The real limit has the same edge, 512 MB.
    struct Limit
    {
        // Saves the global limit and puts it back when `restore` leaves scope, even after a failed
        // ASSERT.
        const juce::int64 saved = largestSessionBytes.load();
        ~Limit() { largestSessionBytes = saved; }
    } restore;

    const auto folder = TestEnvironment::freshFolder ("session-limit");
    auto engine = preparedEngine();
    ASSERT_TRUE (engine->loadChannelFile (0, writeTone (folder.getChildFile ("take.wav")).getFullPathName(), -1));

    ParameterValueMap mix;

    // 32 fader values of 0, -1, ..., -31, so each snapshot carries 32 pairs.
    for (int c = 0; c < 32; ++c)
        mix["ch" + juce::String (c) + "_fader"] = -1.0f * (float) c;

    // 60 sections, each with that snapshot. 59 dividers at i / 60 for i = 1..59.
    std::vector<ArrangementSection> sections (60);
    std::vector<double> dividers;

    for (size_t i = 0; i < sections.size(); ++i)
    {
        sections[i].hasSnapshot = true;
        sections[i].snapshot = mix;

        if (i > 0)
            dividers.push_back ((double) i / (double) sections.size());
    }

    engine->getArrangementModel().replaceSections (dividers, sections, 0);

    const auto first = folder.getChildFile ("first.zorv");
    ASSERT_TRUE (engine->saveSession (first));
    const auto size = first.getSize();
    // Over 64 KB, so the kilobyte figure in the refusal is a real number.
    ASSERT_GT (size, 64 * 1024);

    const auto target = folder.getChildFile ("mix.zorv");
    // At a limit equal to the size, the save succeeds, writes the same size and reopens.
    largestSessionBytes = size;
    ASSERT_TRUE (engine->saveSession (target)) << engine->getSessionErrorText();
    EXPECT_EQ (target.getSize(), size);
    auto reopened = preparedEngine();
    EXPECT_TRUE (reopened->loadSession (target)) << reopened->getSessionErrorText();

    // One byte below the size, the save is refused.
    largestSessionBytes = size - 1;
    const auto before = countWithCode (*engine, SESSION_SAVED, 0);
    EXPECT_FALSE (engine->saveSession (target));
    // The KB figure is (size - 1) / 1024 in integer division: for 70000 bytes, 69999 / 1024 gives
    // 68.
    EXPECT_TRUE (engine->getSessionErrorText().contains ("more than " + juce::String ((size - 1) / 1024) + " KB")) << engine->getSessionErrorText();
    EXPECT_TRUE (engine->getSessionErrorText().contains ("the most a session the console opens")) << engine->getSessionErrorText();
    // The failure logs one SESSION_SAVED event with a = 0.
    EXPECT_EQ (countWithCode (*engine, SESSION_SAVED, 0), before + 1);
    // The earlier file keeps its size. The folder holds only the three named files, so no partial
    // or temporary file is left.
    EXPECT_EQ (target.getSize(), size);
    EXPECT_EQ (TestEnvironment::fileNamesIn (folder), juce::StringArray ({ "first.zorv", "mix.zorv", "take.wav" }));
    // Under the lowered limit the same file is refused when opened.
    EXPECT_FALSE (reopened->loadSession (target)) << "what the console refuses to open";
}

TEST (SessionFile, MissingFilesAreListedAndRelinked)
{
    const auto folder = TestEnvironment::freshFolder ("missing");
    // Three stored entries: a Windows path, a POSIX path, and found.wav, which lies in Recordings
    // beside the session.
    const auto session = writeSessionText (folder.getChildFile ("m.zorv"),
        "<ChannelFiles>"
        "<Channel index=\"1\" path=\"C:\\Mix\\Audio\\vox.wav\" channelInPair=\"0\"/>"
        "<Channel index=\"6\" path=\"/old/place/gtr.wav\" channelInPair=\"1\"/>"
        "<Channel index=\"9\" path=\"/old/place/found.wav\" channelInPair=\"-1\"/>"
        "</ChannelFiles>");
    writeTone (folder.getChildFile ("Recordings").getChildFile ("found.wav"));
    // A vox.wav exists in "Somewhere else", a folder the search does not look in, so channel 1
    // stays missing.
    writeTone (folder.getChildFile ("Somewhere else").getChildFile ("vox.wav"));

    auto engine = preparedEngine();
    ASSERT_TRUE (engine->loadSession (session)) << "missing files do not fail the load";
    // found.wav is taken from Recordings and loads on channel 9.
    EXPECT_TRUE (engine->getChannelFileSlots()[9].isLoaded());

    // Two entries, in file order. Each keeps its channel, stored path, file name from that path
    // and channelInPair, and is not resolved.
    ASSERT_EQ (engine->getMissingFileEntries().size(), 2u);
    const auto& vox = engine->getMissingFileEntries()[0];
    EXPECT_EQ (vox.channel, 1);
    EXPECT_EQ (vox.storedPath, "C:\\Mix\\Audio\\vox.wav");
    EXPECT_EQ (vox.fileName, "vox.wav");
    EXPECT_EQ (vox.channelInPair, 0);
    EXPECT_FALSE (vox.resolved);
    EXPECT_EQ (engine->getMissingFileEntries()[1].channel, 6);
    EXPECT_EQ (engine->getMissingFileEntries()[1].fileName, "gtr.wav");
    EXPECT_EQ (engine->getMissingFileEntries()[1].channelInPair, 1);

    // Refusals: no entry for the channel, a folder, a file that will not open.
    const auto notAudio = folder.getChildFile ("notes.wav");
    notAudio.replaceWithText ("this is not audio");
    // Refused: channel 2 has no entry. Also refused: a folder, a file that is not audio, and
    // channel 40.
    EXPECT_FALSE (engine->relinkMissingFile (2, folder.getChildFile ("Somewhere else").getChildFile ("vox.wav")));
    EXPECT_FALSE (engine->relinkMissingFile (1, folder));
    EXPECT_FALSE (engine->relinkMissingFile (1, notAudio));
    // A refused relink leaves the entry unresolved.
    EXPECT_FALSE (engine->getMissingFileEntries()[0].resolved) << "the entry stays open for another try";
    EXPECT_FALSE (engine->relinkMissingFile (40, notAudio));

    // Relinking channel 1 to the other vox.wav loads it with source channel 0 from channelInPair.
    // The session gets a length, and the entry stays listed as resolved.
    EXPECT_TRUE (engine->relinkMissingFile (1, folder.getChildFile ("Somewhere else").getChildFile ("vox.wav")));
    EXPECT_TRUE (engine->getMissingFileEntries()[0].resolved);
    EXPECT_TRUE (engine->getChannelFileSlots()[1].isLoaded());
    EXPECT_EQ (engine->getChannelFileSlots()[1].sourceChannel.load(), 0);
    EXPECT_GT (engine->getTransport().sessionLength.load(), 0.0);
    // With the entry resolved, a second relink of channel 1 is refused.
    EXPECT_FALSE (engine->relinkMissingFile (1, folder.getChildFile ("Somewhere else").getChildFile ("vox.wav")))
        << "the channel has no open entry left";
}

TEST (SessionFile, ChannelFilesThatCannotBeAttachedAreListedAndKeptForTheNextSave)
{
    const auto folder = TestEnvironment::freshFolder ("unattached");
    const auto present = writeTone (folder.getChildFile ("present.wav"));
    const auto damaged = folder.getChildFile ("damaged.wav");
    // Text long enough to pass for more than any WAV header, and still no WAV.
    damaged.replaceWithText ("this was a recording once, long enough to be more than any header");
    const auto fifo = folder.getChildFile ("fifo.wav");
    // A FIFO named .wav, which the loader must refuse, not read.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0644), 0);
    const auto notAFile = folder.getChildFile ("folder.wav");
    ASSERT_TRUE (notAFile.createDirectory());

    // Each entry as a hand or another build may write it: attributes in
    // another order, one the reader does not know.
    struct Row { int channel; juce::String element; const char* refusalContains; };
    // Channel 1 loads, so the five missing entries match rows 1 to 5. Row 2 has its attributes in
    // another order and an unknown "take". A nullptr refusalContains marks the row that loads. An
    // empty one means listed but not refused.
    const Row rows[] = {
        { 1,  "<Channel index=\"1\" path=\"" + present.getFullPathName() + "\" channelInPair=\"-1\"/>", nullptr },
        { 2,  "<Channel channelInPair=\"1\" index=\"2\" path=\"/moved/away/vox.wav\" take=\"3\"/>", "" },
        { 4,  "<Channel index=\"4\" path=\"" + damaged.getFullPathName() + "\" channelInPair=\"0\"/>", "not a WAV" },
        { 7,  "<Channel index=\"7\" path=\"" + fifo.getFullPathName() + "\" channelInPair=\"-1\"/>", "FIFO" },
        { 9,  "<Channel index=\"9\" path=\"" + notAFile.getFullPathName() + "\" channelInPair=\"-1\"/>", "" },
        { 12, "<Channel index=\"12\" path=\"C:\\Mix\\Audio Files\\gtr.wav\" channelInPair=\"1\"/>", "" },
    };

    juce::String elements;

    for (const auto& row : rows)
        elements += row.element;

    const auto session = writeSessionText (folder.getChildFile ("Mix.zorv"), "<ChannelFiles>" + elements + "</ChannelFiles>");
    auto engine = preparedEngine();
    ASSERT_TRUE (engine->loadSession (session)) << engine->getSessionErrorText();
    EXPECT_TRUE (engine->getChannelFileSlots()[1].isLoaded());
    // hasUnattachedFiles is true while entries remain.
    EXPECT_TRUE (engine->hasUnattachedFiles());

    // Listed in file order, refused ones with their reason.
    ASSERT_EQ (engine->getMissingFileEntries().size(), 5u);

    for (size_t i = 0; i < engine->getMissingFileEntries().size(); ++i)
    {
        const auto& entry = engine->getMissingFileEntries()[i];
        // rows[i + 1], skipping row 0, the file that loaded.
        const auto& row = rows[i + 1];
        SCOPED_TRACE (row.element);
        EXPECT_EQ (entry.channel, row.channel);
        EXPECT_FALSE (engine->getChannelFileSlots()[row.channel].isLoaded());

        // A moved-away file, a folder and a Windows path have no refusal. The damaged file and the
        // FIFO carry a reason naming their kind.
        if (juce::String (row.refusalContains).isEmpty())
            EXPECT_FALSE (entry.wasRefused()) << entry.refusal;
        else
            EXPECT_TRUE (entry.refusal.contains (row.refusalContains)) << entry.refusal;
    }

    EXPECT_TRUE (engine->getMissingFileEntries()[3].refusal.isEmpty()) << "a folder is not a file that was found";

    // Saved with no edit: every entry as it was read, in channel order.
    const auto elementsOf = [] (const juce::File& file)
    {
        // Each Channel element of a file as single-line text without a header, in document order.
        juce::StringArray texts;
        const auto root = juce::parseXML (file);

        if (root != nullptr)
            if (auto* files = root->getChildByName ("ChannelFiles"))
                for (auto* channel : files->getChildIterator())
                    texts.add (channel->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));

        return texts;
    };

    const auto again = folder.getChildFile ("Mix again.zorv");
    ASSERT_TRUE (engine->saveSession (again));
    juce::StringArray expected;

    // Each row's element parsed and printed the same way. Attribute order and the unknown "take"
    // must survive the save.
    for (const auto& row : rows)
        expected.add (juce::parseXML (row.element)->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));

    EXPECT_EQ (elementsOf (again), expected);

    // Reopened, the kept session keeps them again.
    auto reopened = preparedEngine();
    ASSERT_TRUE (reopened->loadSession (again));
    // Reopened, the saved session lists the same five entries again.
    EXPECT_EQ (reopened->getMissingFileEntries().size(), 5u);

    // A file of the user's own on a channel, an emptied channel and a
    // located file replace what was kept.
    ASSERT_TRUE (engine->loadChannelFile (4, present.getFullPathName(), -1));
    // Loading a file on channel 4, clearing 7 and relinking 12 leave three entries, 2, 9 and the
    // resolved 12. A resolved entry stays listed.
    engine->clearChannelFile (7);
    ASSERT_TRUE (engine->relinkMissingFile (12, present));
    EXPECT_EQ (engine->getMissingFileEntries().size(), 3u);

    const auto edited = folder.getChildFile ("Mix edited.zorv");
    ASSERT_TRUE (engine->saveSession (edited));
    const auto written = elementsOf (edited);
    // Channel 7 is no longer written. Channel 4 now names the user's file. Channel 12 names the
    // relinked file and keeps channelInPair 1. The others are written as read.
    ASSERT_EQ (written.size(), 5);
    EXPECT_EQ (written[0], expected[0]);
    EXPECT_EQ (written[1], expected[1]);
    EXPECT_TRUE (written[2].contains ("index=\"4\" path=\"" + present.getFullPathName())) << written[2];
    EXPECT_EQ (written[3], expected[4]);
    EXPECT_TRUE (written[4].contains ("index=\"12\" path=\"" + present.getFullPathName() + "\" channelInPair=\"1\"")) << written[4];
    EXPECT_FALSE (edited.loadFileAsString().contains ("fifo.wav"));

    // New Session forgets them.
    engine->resetToNewSession();
    // After resetToNewSession, the saved ChannelFiles element is empty.
    const auto fresh = folder.getChildFile ("New.zorv");
    ASSERT_TRUE (engine->saveSession (fresh));
    EXPECT_TRUE (elementsOf (fresh).isEmpty());
}

TEST (SessionFile, DividersReadBackAtExactlyThePositionsSaved)
{
    // Positions a user's clicks give, and the form older sessions wrote.
    struct Row { std::vector<double> dividers; const char* written; };
    // The first row must also be written as six decimals. For rows with nullptr only the bit-exact
    // read-back is checked, so those positions need more digits than six.
    const Row rows[] = {
        { { 0.25, 0.75 },                               "0.250000,0.750000" },
        { { 1.0 / 3.0, 2.0 / 3.0 },                     nullptr },
        { { 0.1 + 0.2 },                                nullptr },
        { { 1.0e-7, 0.5, 0.9999999999 },                nullptr },
        { { 123457.0 / 1411200.0 },                     nullptr },
    };

    const auto folder = TestEnvironment::freshFolder ("dividers");

    for (const auto& row : rows)
    {
        auto engine = preparedEngine();
        std::vector<ArrangementSection> records (row.dividers.size() + 1);
        engine->getArrangementModel().replaceSections (row.dividers, records, 0);
        const auto file = folder.getChildFile ("d.zorv");
        ASSERT_TRUE (engine->saveSession (file));

        if (row.written != nullptr)
        {
            EXPECT_TRUE (file.loadFileAsString().contains ("dividers=\"" + juce::String (row.written) + "\""));
        }

        auto reader = preparedEngine();
        ASSERT_TRUE (reader->loadSession (file));
        const auto read = reader->getArrangementModel().getDividers();
        ASSERT_EQ (read.size(), row.dividers.size());

        for (size_t i = 0; i < read.size(); ++i)
            EXPECT_EQ (read[i], row.dividers[i]) << juce::String (row.dividers[i], 17);
    }

    // A divider at two thirds of a three-second song starts its section
    // at two seconds, not a sample later.
    {
        auto engine = preparedEngine();
        // A divider at 2/3 of a 3 s song starts section 1 at exactly 2.0 s once read back.
        engine->getArrangementModel().replaceSections ({ 2.0 / 3.0 }, std::vector<ArrangementSection> (2), 0);
        const auto file = folder.getChildFile ("third.zorv");
        ASSERT_TRUE (engine->saveSession (file));
        auto reader = preparedEngine();
        ASSERT_TRUE (reader->loadSession (file));
        EXPECT_EQ (reader->getArrangementModel().getSectionTimeRange (1, 3.0).first, 2.0);
    }

    // Sessions written with six decimals read as they always did.
    auto engine = preparedEngine();
    ASSERT_TRUE (engine->loadSession (writeSessionText (folder.getChildFile ("old.zorv"),
                                                        "<Sections dividers=\"0.333333, 0.666667,+0.9,x\"/>")));
    // The leading space and "+" are accepted. "x" reads as 0.0 and comes first, so the list is in
    // order after reading.
    EXPECT_EQ (engine->getArrangementModel().getDividers(), (std::vector<double> { 0.0, 0.333333, 0.666667, 0.9 }));
}

//==============================================================================
TEST (SessionFile, DamagedAndHostileFilesAreRefusedWithTheDeskUntouched)
{
    // Each row is a damaged session. The desk must refuse it and stay exactly as it was.
    const auto folder = TestEnvironment::freshFolder ("hostile");
    const auto tone = writeTone (folder.getChildFile ("tone.wav"));

    // A real session to damage.
    juce::String realText;
    {
        // A session saved by a real engine, used as the text to cut and alter.
        auto donor = preparedEngine();
        donor->getConsoleModel().channels[0].name = "Donor";
        const auto real = folder.getChildFile ("real.zorv");
        ASSERT_TRUE (donor->saveSession (real));
        realText = real.loadFileAsString();
    }

    const auto stateText = [] (const juce::MemoryBlock& block) { return block.toBase64Encoding(); };
    // A valid binary XML block whose root is not the console's.
    juce::MemoryBlock wrongRoot;
    juce::AudioProcessor::copyXmlToBinary (juce::XmlElement ("SOMETHING_ELSE"), wrongRoot);
    const char bytes[] = "just some bytes, no wrapper";
    // Raw bytes without the binary XML wrapper.
    juce::MemoryBlock notBinaryXml (bytes, sizeof (bytes) - 1);

    // Nested deep enough to overflow the stack of a parser that simply recurses.
    const auto deepXml = [] (int levels)
    {
        // `levels` nested <a> elements, opened and then closed.
        return juce::String::repeatedString ("<a>", levels) + juce::String::repeatedString ("</a>", levels);
    };

    // The framework's binary XML form, written by hand: magic, length, text.
    const auto binaryXml = [] (const juce::String& text)
    {
        juce::MemoryBlock block;
        // The block is written in order: magic number, text length, text, then a zero byte.
        juce::MemoryOutputStream out (block, false);
        out.writeInt (0x21324356);
        out.writeInt ((int) text.getNumBytesAsUTF8());
        out << text;
        out.writeByte (0);
        return block;
    };

    // The deep nesting sits inside the console state, and in the second block inside an insert's
    // base-64 pluginState. The reader must bound depth at each level it decodes.
    const auto deepState = binaryXml ("<ZORVCONSOLE_PARAMS>" + deepXml (300000) + "</ZORVCONSOLE_PARAMS>");
    const auto deepPluginState = binaryXml ("<ZORVCONSOLE_PARAMS><CHANNEL_0><INSERT_0 pluginId=\"x\" pluginState=\""
                                            + binaryXml (deepXml (300000)).toBase64Encoding()
                                            + "\"/></CHANNEL_0></ZORVCONSOLE_PARAMS>");

    struct Row { const char* name; juce::String text; };
    // In the data rows, the number before the dot is the stated byte count of JUCE's MemoryBlock
    // base-64 form. Those rows give a huge count, one past 32 bits, a negative one and one longer
    // than the text.
    const Row rows[] = {
        { "empty file", "" },
        { "not XML", "this is not a session" },
        { "truncated", realText.substring (0, realText.length() / 2) },
        { "wrong root", realText.replace ("ZorvSession", "ZorvSessionX") },
        { "bad base-64 characters", "<ZorvSession><ConsoleState data=\"4.!!!!????\"/></ZorvSession>" },
        { "no data attribute", "<ZorvSession><ConsoleState/></ZorvSession>" },
        { "huge stated size", "<ZorvSession><ConsoleState data=\"2147483000.AAAA\"/></ZorvSession>" },
        { "stated size beyond 32 bits", "<ZorvSession><ConsoleState data=\"99999999999999.AAAA\"/></ZorvSession>" },
        { "negative stated size", "<ZorvSession><ConsoleState data=\"-8.AAAAAAAAAAAA\"/></ZorvSession>" },
        { "size larger than the text", "<ZorvSession><ConsoleState data=\"64.AAAA\"/></ZorvSession>" },
        { "bytes without the binary wrapper", "<ZorvSession><ConsoleState data=\"" + stateText (notBinaryXml) + "\"/></ZorvSession>" },
        { "another program's state", "<ZorvSession><ConsoleState data=\"" + stateText (wrongRoot) + "\"/></ZorvSession>" },
        { "elements nested far too deep", "<ZorvSession>" + deepXml (400000) + "</ZorvSession>" },
        { "a state nested far too deep", "<ZorvSession><ConsoleState data=\"" + stateText (deepState) + "\"/></ZorvSession>" },
        { "a plug-in state nested far too deep", "<ZorvSession><ConsoleState data=\"" + stateText (deepPluginState) + "\"/></ZorvSession>" },
    };

    auto engine = preparedEngine();
    // The desk before the loads: a file on channel 2, a channel name, one divider, a current
    // session file, a hand-made missing entry, and the transport playing at 4 s.
    ASSERT_TRUE (engine->loadChannelFile (2, tone.getFullPathName(), -1));
    engine->getConsoleModel().channels[0].name = "Keep";
    engine->getArrangementModel().addDivider (0.4);
    const auto current = folder.getChildFile ("current.zorv");
    ASSERT_TRUE (engine->saveSession (current));
    engine->getMissingFileEntries().push_back ({ 3, "/x/y.wav", "y.wav", -1, false, {}, nullptr });
    engine->getTransport().playing = true;
    engine->getTransport().position = 4.0;

    // The whole engine state before any damaged load, compared after every row.
    const auto before = stateOf (*engine);

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto file = folder.getChildFile ("damaged.zorv");
        // The same damaged file is rewritten for each row.
        ASSERT_TRUE (file.replaceWithText (row.text));
        const int failures = countWithCode (*engine, SESSION_LOAD_FAILED);

        EXPECT_FALSE (engine->loadSession (file));
        // Each refusal logs exactly one SESSION_LOAD_FAILED event and leaves an error text.
        EXPECT_EQ (countWithCode (*engine, SESSION_LOAD_FAILED), failures + 1);
        EXPECT_FALSE (engine->getSessionErrorText().isEmpty());
        // The current session, the playing transport and its position, the audio, channel files,
        // missing list, divider, name and full state all stay as they were.
        EXPECT_EQ (engine->getCurrentSessionFile(), current);
        EXPECT_TRUE (engine->getTransport().playing.load()) << "the transport keeps playing";
        EXPECT_EQ (engine->getTransport().position.load(), 4.0);
        EXPECT_FALSE (ConsoleProbe::audioSuspended (*engine).load());
        EXPECT_TRUE (engine->getChannelFileSlots()[2].isLoaded());
        EXPECT_EQ (engine->getMissingFileEntries().size(), 1u);
        EXPECT_EQ (engine->getArrangementModel().getDividers(), (std::vector<double> { 0.4 }));
        EXPECT_EQ (engine->getConsoleModel().channels[0].name, "Keep");
        EXPECT_EQ (stateOf (*engine), before);
    }

    // A folder and a file that does not exist fail the same way.
    EXPECT_FALSE (engine->loadSession (folder));
    // Loading a folder and loading a file that does not exist fail the same way. No SESSION_LOADED
    // event is logged in the whole test.
    EXPECT_FALSE (engine->loadSession (folder.getChildFile ("nowhere.zorv")));
    EXPECT_EQ (engine->getCurrentSessionFile(), current);
    EXPECT_EQ (countWithCode (*engine, SESSION_LOADED), 0);
}

TEST (SessionFile, FailedSaveKeepsTheOldFileAndTheCurrentSession)
{
    const auto folder = TestEnvironment::freshFolder ("failsave");
    auto engine = preparedEngine();
    const auto current = folder.getChildFile ("current.zorv");
    ASSERT_TRUE (engine->saveSession (current));

    const auto unreachable = folder.getChildFile ("no such folder").getChildFile ("Mix.zorv");
    // The save into a missing folder fails, and its error text names that folder.
    EXPECT_FALSE (engine->saveSession (unreachable));
    EXPECT_TRUE (engine->getSessionErrorText().contains ("no such folder"));
    // Saving onto the folder itself also fails.
    EXPECT_FALSE (engine->saveSession (folder));
    EXPECT_EQ (engine->getCurrentSessionFile(), current);
    // Two failures, each logged as SESSION_SAVED with a = 0. The current session stays the first
    // file, and no file appears at the unreachable path.
    EXPECT_EQ (countWithCode (*engine, SESSION_SAVED, 0), 2);
    EXPECT_FALSE (unreachable.exists());

    // Replacing a session keeps no temporary file beside it.
    engine->getConsoleModel().channels[0].name = "Changed";
    ASSERT_TRUE (engine->saveSession (current));
    EXPECT_TRUE (current.loadFileAsString().contains ("ZorvSession"));
    // The first count skips hidden files and the second counts all files. Both must be 1, so no
    // temporary file is left visible or hidden.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles, "*"), 1);
}

TEST (SessionFile, ALinkedReadOnlyOrLongNamedSessionIsSavedWhereItBelongsOrRefusedWithItsReason)
{
    const auto folder = TestEnvironment::freshFolder ("linksave");
    auto engine = preparedEngine();
    ASSERT_TRUE (engine->loadChannelFile (0, writeTone (folder.getChildFile ("a.wav")).getFullPathName(), -1));
    const auto real = folder.getChildFile ("Archive").getChildFile ("Song.zorv");
    ASSERT_TRUE (real.getParentDirectory().createDirectory());
    ASSERT_TRUE (engine->saveSession (real));

    // Opened through a link, saved through it: the link stays and the file
    // it leads to holds the new mix.
    const auto link = folder.getChildFile ("Song.zorv");
    // A relative symlink in `folder` pointing at Archive/Song.zorv.
    ASSERT_EQ (::symlink ("Archive/Song.zorv", link.getFullPathName().toRawUTF8()), 0);
    ASSERT_TRUE (engine->loadSession (link));
    engine->getConsoleModel().channels[0].name = "Through the link";
    // Saving to the current session file, which is the link, keeps the link, keeps it as the
    // current file and puts the new name in Archive/Song.zorv.
    ASSERT_TRUE (engine->saveSession (engine->getCurrentSessionFile()));
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_EQ (engine->getCurrentSessionFile(), link);

    // Opens a session in a new engine and returns channel 0's name, or "(not loaded)".
    const auto nameSavedIn = [] (const juce::File& session)
    {
        auto reader = preparedEngine();
        return reader->loadSession (session) ? reader->getConsoleModel().channels[0].name : juce::String ("(not loaded)");
    };

    EXPECT_EQ (nameSavedIn (real), "Through the link");

    // A read-only session is kept and the reason given.
    ASSERT_EQ (::chmod (real.getFullPathName().toRawUTF8(), 0444), 0);
    engine->getConsoleModel().channels[0].name = "Not written";
    // The target is read-only, so the save is refused with a reason containing "read-only". The
    // file keeps the earlier name, and one failed SESSION_SAVED is logged.
    EXPECT_FALSE (engine->saveSession (link));
    EXPECT_TRUE (engine->getSessionErrorText().contains ("read-only")) << engine->getSessionErrorText();
    EXPECT_EQ (nameSavedIn (real), "Through the link");
    EXPECT_EQ (countWithCode (*engine, SESSION_SAVED, 0), 1);

    // The longest name the folder takes saves and opens.
    const auto longest = folder.getChildFile (juce::String::repeatedString ("m", 250) + ".zorv");
    // 250 letters plus ".zorv" make a 255-character name. It saves and opens with the edit not
    // written before.
    ASSERT_TRUE (engine->saveSession (longest)) << engine->getSessionErrorText();
    ASSERT_TRUE (engine->loadSession (longest));
    EXPECT_EQ (engine->getConsoleModel().channels[0].name, "Not written");
    EXPECT_TRUE (engine->getChannelFileSlots()[0].isLoaded());
    EXPECT_TRUE (SafeFileWrite::findAbandonedPartialFiles (longest).isEmpty());
    // No abandoned partial files. The folder holds a.wav, Archive, the link and the long file.
    EXPECT_EQ (TestEnvironment::fileNamesIn (folder).size(), 4) << TestEnvironment::fileNamesIn (folder).joinIntoString ("|");
}

TEST (SessionFile, OnlyTheUsersWorkCountsAsAnUnsavedChange)
{
    const auto folder = TestEnvironment::freshFolder ("unsaved");
    auto engine = preparedEngine();
    const auto tone = writeTone (folder.getChildFile ("a.wav"));
    const auto session = folder.getChildFile ("Song.zorv");

    // A new desk, prepared, has nothing to lose.
    EXPECT_FALSE (engine->hasUnsavedChanges());

    // A session that automation and the tape returns play: a fader with a
    // lane, channels on tape; two sections.
    ASSERT_TRUE (engine->loadChannelFile (0, tone.getFullPathName(), -1));
    // Tape routing is switched on so tape returns such as ch20 follow their sources.
    engine->applyTapeSettings (true, tapeRoutingChannels, 1);
    {
        juce::XmlElement automation ("AUTOMATION");
        automation.setAttribute ("numPasses", 1);
        auto* pass = automation.createNewChildElement ("AUTOPASS_0");
        pass->setAttribute ("name", "Take 1");
        pass->setAttribute ("mode", (int) AutomationPassMode::AutoOn);
        auto* lane = pass->createNewChildElement ("LANE");
        lane->setAttribute ("paramId", "ch1_fader");
        lane->setAttribute ("stepMode", "0");
        lane->setAttribute ("times", "0.000000,0.100000");
        lane->setAttribute ("values", "0.500000,0.700000");
        lane->setAttribute ("moveStarts", "0.000000");
        // One AutoOn pass with a ch1_fader lane, so moves of that fader come from automation.
        engine->getAutomationManager().loadFromXml (&automation);
    }
    engine->getArrangementModel().addDivider (0.5);
    EXPECT_TRUE (engine->hasUnsavedChanges());
    ASSERT_TRUE (engine->saveSession (session));
    // A save clears the flag.
    EXPECT_FALSE (engine->hasUnsavedChanges());

    // What playing moves by itself is no work of the user's.
    struct Step { const char* what; std::function<void()> apply; };
    // Each step is what playback moves by itself, and none may set the flag.
    const Step playing[] = {
        { "the play head moved", [&] { engine->getTransport().position = 0.07; } },
        { "another section selected", [&] { engine->getArrangementModel().setCurrentSection (1); } },
        { "an automated fader moved", [&] { EngineTestHelpers::setParameter (*engine, "ch1_fader", -9.0f); } },
        { "a tape return's pan followed its source", [&] { EngineTestHelpers::setParameter (*engine, "ch20_pan", 30.0f); } },
    };

    for (const auto& step : playing)
    {
        step.apply();
        EXPECT_FALSE (engine->hasUnsavedChanges()) << step.what;
    }

    // Each edit of the user's is a change until the session is saved or
    // opened again.
    const Step edits[] = {
        { "a fader", [&] { EngineTestHelpers::setParameter (*engine, "ch0_fader", -12.0f); } },
        { "a channel name", [&] { engine->getConsoleModel().channels[3].name = "Vox"; } },
        { "a channel file", [&] { engine->loadChannelFile (5, tone.getFullPathName(), 1); } },
        { "the tempo", [&] { engine->getTransport().bpm = 96.0; } },
        { "a divider", [&] { engine->getArrangementModel().addDivider (0.75); } },
        { "an automation pass", [&] { engine->getAutomationManager().loadFromXml (nullptr); } },
        { "a new unit", [&] { engine->rollNewUnit(); } },
        { "the base mix", [&] { engine->getArrangementModel().setBaseConsoleXml ("<CONSOLE edited=\"1\"/>"); } },
        { "a section's name", [&] { engine->getArrangementModel().setSectionName (1, "Bridge"); } },
    };

    // Each edit sets the flag and a save clears it. Applied again, the same edit is then discarded
    // by reopening the session, which clears the flag too.
    for (const auto& edit : edits)
    {
        SCOPED_TRACE (edit.what);
        edit.apply();
        EXPECT_TRUE (engine->hasUnsavedChanges());
        ASSERT_TRUE (engine->saveSession (session));
        EXPECT_FALSE (engine->hasUnsavedChanges());
        edit.apply();
        ASSERT_TRUE (engine->loadSession (session));
        EXPECT_FALSE (engine->hasUnsavedChanges());
    }

    // A failed save keeps the change; New Session starts without one.
    engine->getConsoleModel().channels[3].name = "Unsaved";
    // The save into a missing folder fails, and the change stays unsaved.
    EXPECT_FALSE (engine->saveSession (folder.getChildFile ("missing").getChildFile ("x.zorv")));
    EXPECT_TRUE (engine->hasUnsavedChanges());
    // resetToNewSession clears the flag.
    engine->resetToNewSession();
    EXPECT_FALSE (engine->hasUnsavedChanges());
}

TEST (SessionFile, SavingOntoANearlyFullDiskKeepsTheOldSessionOrWritesTheWholeOne)
{
    const auto folder = TestEnvironment::freshFolder ("fullsave");
    auto engine = preparedEngine();
    engine->getConsoleModel().channels[0].name = "Lead vocal";

    const auto whole = folder.getChildFile ("whole.zorv");
    ASSERT_TRUE (engine->saveSession (whole));
    juce::MemoryBlock wholeBytes;
    ASSERT_TRUE (whole.loadFileAsData (wholeBytes));
    // `size` is the exact byte count of a whole save. The limits below are set around it.
    const auto size = (juce::int64) wholeBytes.getSize();

    const auto target = folder.getChildFile ("Mix.zorv");
    std::vector<juce::int64> limits;

    // Limits from size + 2 down to size - 24, one byte apart.
    for (juce::int64 d = -2; d <= 24; ++d)
        limits.push_back (size - d);

    // Further limits around 4 KB and 64 KB steps, added only where they stay below the size.
    for (const juce::int64 d : { 1000, 4095, 4096, 4097, 8192, 16384, 65535, 65536, 65537 })
        if (d < size)
            limits.push_back (size - d);

    for (const auto limitBytes : limits)
    {
        SCOPED_TRACE ("room for " + juce::String (limitBytes) + " of " + juce::String (size) + " bytes");
        // Before each try the target holds the old text and the current session is `whole`. A
        // failed save must leave both.
        ASSERT_TRUE (target.replaceWithText ("the session of yesterday"));
        engine->setCurrentSessionFile (whole);
        bool saved = false;

        {
            // The limit holds only inside this block, so it covers the save and nothing else.
            const FileSizeLimit limit ((rlim_t) limitBytes);
            ASSERT_TRUE (limit.isValid());
            saved = engine->saveSession (target);
        }

        // The save succeeds exactly when the limit is at least the file's size. At size - 1 it
        // fails.
        EXPECT_EQ (saved, limitBytes >= size);

        if (saved)
        {
            juce::MemoryBlock now;
            ASSERT_TRUE (target.loadFileAsData (now));
            // A successful save is byte-identical to `whole` and becomes the current session.
            EXPECT_TRUE (now == wholeBytes);
            EXPECT_EQ (engine->getCurrentSessionFile(), target);
        }
        else
        {
            EXPECT_EQ (target.loadFileAsString(), "the session of yesterday");
            EXPECT_EQ (engine->getCurrentSessionFile(), whole);
            // A failed save keeps the old text, keeps `whole` as current and reports "could not be
            // written".
            EXPECT_TRUE (engine->getSessionErrorText().contains ("could not be written")) << engine->getSessionErrorText();
        }

        // Whatever happened, the folder still holds only whole.zorv and Mix.zorv.
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles, "*"), 2);
    }
}

TEST (SessionFile, NewSessionEmptiesTheDeskAndForgetsTheFile)
{
    const auto folder = TestEnvironment::freshFolder ("new");
    const auto tone = writeTone (folder.getChildFile ("tone.wav"));
    auto engine = preparedEngine();

    ASSERT_TRUE (engine->loadChannelFile (0, tone.getFullPathName(), -1));
    engine->getConsoleModel().channels[0].name = "Vox";
    engine->getArrangementModel().addDivider (0.5);
    engine->getTransport().position = 3.0;
    ASSERT_TRUE (engine->saveSession (folder.getChildFile ("old.zorv")));
    // A hand-made missing entry, so the reset has a list to clear.
    engine->getMissingFileEntries().push_back ({ 1, "/a.wav", "a.wav", -1, false, {}, nullptr });
    const auto serial = engine->getUnitCharacter().serial;

    engine->resetToNewSession();

    // The reset unloads files, zeroes length and position, clears names and leaves a single "Full
    // Song" section. It also forgets the session file and the missing list.
    EXPECT_FALSE (engine->getChannelFileSlots()[0].isLoaded());
    EXPECT_EQ (engine->getTransport().sessionLength.load(), 0.0);
    EXPECT_EQ (engine->getTransport().position.load(), 0.0);
    EXPECT_EQ (engine->getConsoleModel().channels[0].name, "");
    EXPECT_EQ (engine->getArrangementModel().getNumSections(), 1);
    EXPECT_EQ (engine->getArrangementModel().getSectionLabel (0), "Full Song");
    EXPECT_EQ (engine->getCurrentSessionFile(), juce::File());
    EXPECT_TRUE (engine->getMissingFileEntries().empty());
    // A new unit serial, and the tape system's serial matches the tape deck unit's.
    EXPECT_NE (engine->getUnitCharacter().serial, serial) << "without a pinned unit the desk gets a new one";
    EXPECT_EQ (engine->getConsoleModel().tapeSystem.serial, engine->getTapeDeck().unit.serial);
    EXPECT_FALSE (ConsoleProbe::audioSuspended (*engine).load());
}

TEST (SessionFile, NewSessionWhileTheAudioRunsPutsTheFadersOfTheKeptDeskAtTheirDefaults)
{
    // A session without a console state keeps the desk as it was, so the
    // faders set before it opened are its base mix; New Session must still
    // empty them while the device runs its blocks back to back, whatever
    // block falls between the steps of the reset.
    const auto folder = TestEnvironment::freshFolder ("new-running");
    // A session with only a transport element, so the loaded desk keeps the faders set before it.
    const auto session = writeSessionText (folder.getChildFile ("bare.zorv"), "<Transport position=\"0\" bpm=\"120\"/>");
    const juce::StringArray faders { "ch0_fader", "bus0_fader", "aux1_fader", "master_trim" };

    // A standalone host with the transport as its play head and 16-sample blocks.
    // EngineAudioThread runs blocks with no pause between them.
    ConsoleProcessor engine;
    engine.getAudioFileFormats().registerBasicFormats();
    engine.setStandaloneHost (true);
    engine.setPlayHead (&engine.getTransport());
    engine.prepareToPlay (48000.0, 16);
    engine.getTransport().sampleRate = 48000.0;
    EngineAudioThread audio (engine, 16, std::chrono::microseconds (0));

    // Waits until `count` more blocks have run, up to 20 s. It returns false on timeout, and the
    // ASSERTs stop the test then.
    const auto runBlocks = [&audio] (int count)
    {
        const auto target = audio.blocks.load() + count;
        return Polling::waitUntil ([&] { return audio.blocks.load() >= target; }, std::chrono::seconds (20));
    };

    // 20 rounds give the reset's steps many different places to meet an audio block.
    for (int round = 0; round < 20; ++round)
    {
        for (const auto& id : faders)
            EngineTestHelpers::setParameter (engine, id, -12.0f);

        // The four faders at -12 survive the bare session, and storeBaseValues takes them as the
        // base mix.
        ASSERT_TRUE (engine.loadSession (session)) << engine.getSessionErrorText();

        // What the editor's timer does with the kept desk: it is the base mix.
        engine.getArrangementModel().storeBaseValues (engine);
        ASSERT_TRUE (runBlocks (4));
        // Draining the parameter queue applies queued values before the next step.
        engine.getParameterQueue().drain();

        engine.resetToNewSession();
        ASSERT_TRUE (runBlocks (4));
        engine.getParameterQueue().drain();

        // After the reset every fader reads 0. The -99 fallback would show a fader that was not
        // found, and the base mix must be empty.
        for (const auto& id : faders)
            ASSERT_EQ (engine.rawParameterValue (id, -99.0f), 0.0f) << id << " in round " << round;

        EXPECT_TRUE (engine.getArrangementModel().getBaseValues().empty());
    }
}
