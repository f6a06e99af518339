/*
 * Builds the starting inputs for the reader fuzz targets: processor state blocks, automation XML,
 * console state text, session files and unit files. Each test writes a document from a BusyConsole
 * and, where it has one, a PlainConsole, then reads it into a fresh PlainConsole. It checks that
 * the result writes back the same or brings the expected parts back, and then stores the bytes or
 * text with FuzzSeeds::keep under a corpus and file name. The session and processor tests also
 * keep trimmed variants without the PARAM tree or snapshots, so the seeds stay small.
 */
#include "console/ConsoleStateText.h"
#include "session/DeskUnits.h"
#include "support/AudioFileFixtures.h"
#include "support/AutomationTestRig.h"
#include "support/FuzzSeeds.h"
#include "support/InProcessPlugin.h"
#include "support/TestEnvironment.h"
#include "support/ConsoleProbe.h"

#include <cmath>

#include <gtest/gtest.h>

/*  The seed corpora of the reader fuzz targets: documents of each kind as
    the console writes them, with plug-in inserts on every strip kind,
    automation passes and the tape machine in use. Each seed must read back
    into a fresh console and write out again unchanged, which is what makes
    it a valid document for the fuzzer to start from.
*/

namespace
{
    /** A console with something non-default in every part a reader touches. */
    struct BusyConsole
    {
        // The constructor touches inserts, desk model, tape deck, parameters and automation, so
        // every reader path has non-default data to read.
        BusyConsole()
        {
            auto& engine = rig.console();
            InProcessPlugin::addTo (engine);
            // Insert slots must be filled before the parameter and state writes below and before
            // the insert lane lookups further down.
            EXPECT_TRUE (InProcessPlugin::loadIntoEveryStripKind (engine));

            engine.channelInsertSlots()[0][0].instance->getParameters()[0]->setValueNotifyingHost (0.25f);
            engine.busInsertSlots()[1][2].instance->getParameters()[1]->setValueNotifyingHost (1.0f);
            const char pluginState[] = "state of a hosted plug-in";
            // sizeof counts the string's terminating null, so the stored plug-in state includes
            // that byte.
            engine.masterInsertSlots()[3].instance->setStateInformation (pluginState, (int) sizeof (pluginState));
            engine.setMasterInsertBypass (3, true);

            auto& m = engine.getConsoleModel();
            m.channels[0].name = "Kick";
            m.channels[3].route.set (false, 0x85);
            m.channels[7].sendToTape = true;
            m.channels[7].tapeSendLevel = -4.25f;
            m.channels[9].sends[1] = { -12.5f, true, true, 3 };
            // The send's on and pre switches are also set through their parameters, alongside the
            // model fields written on the line above.
            rig.set ("ch9_aux2_on", 1.0f);
            rig.set ("ch9_aux2_pre", 1.0f);
            m.buses[6].route.set (false, 0x01);
            m.auxReturns[1].name = "Plate";
            m.master.limiterEnabled = true;
            m.master.limiterCeiling = -0.3f;
            // Strip 2 gets both link flags, while strip 15 gets only the plain link, so the two
            // link kinds are written differently.
            m.stereoLink[2] = m.stereoFullLink[2] = true;
            m.stereoLink[15] = true;
            engine.applyTapeSettings (true, 2, 2);
            engine.getTapeDeck().setBankTrackDriveDb (0, 4, 6.5f);
            engine.getTapeDeck().setBankTrackDriveDb (1, 15, -3.0f);
            engine.getTapeDeck().setBankOutputDriveDb (1, 2.0f);
            rig.set ("ch0_fader", -4.0f);
            rig.set ("bus1_comp_threshold", -12.0f);

            // Three passes are added, each in a different mode (AutoOn, Recording, Off), and the
            // restore tests later expect exactly three.
            const int play = rig.addPass (AutomationPassMode::AutoOn);
            rig.writeLane (play, "ch0_fader", { { 0.0, 0.5f }, { 0.5, 0.8f }, { 1.0, 0.2f } }, { 0.0, 0.5 });
            rig.writeLane (play, "ch2_mute", { { 0.25, 1.0f }, { 0.75, 0.0f } });
            // Insert lanes are found by location, strip, slot and parameter index, so these ids
            // exist only because plug-ins were loaded above.
            rig.writeLane (play, *engine.getInsertLaneId (InsertLocationType::channel, 0, 0, 0), { { 0.0, 0.1f }, { 2.0, 0.9f } });
            rig.writeLane (play, *engine.getInsertLaneId (InsertLocationType::master, 0, 3, 0), { { 0.5, 0.6f } });

            const int recording = rig.addPass (AutomationPassMode::Recording);
            rig.writeLane (recording, "bus1_fader", { { 0.1, 0.3f }, { 0.9, 0.7f } }, { 0.1 });
            rig.store().renamePass (recording, "Verse");
            // The arm flag and the rename are on the store, not on a lane, so they exercise
            // separate parts of the automation writer.
            rig.store().setChannelArmed (5, true);

            const int locked = rig.addPass (AutomationPassMode::Off);
            rig.writeLane (locked, "master_fader", { { 0.0, 0.4f } });
            // Pass 2 is written before it is locked.
            rig.store().setPassLocked (locked, true);
        }

        AutomationTestRig rig;
    };

    /** A fresh console that knows the in-process plug-in. */
    struct PlainConsole
    {
        // Only the in-process plug-in is registered here; no inserts are loaded, so the desk stays
        // at its defaults.
        PlainConsole() { InProcessPlugin::addTo (rig.console()); }
        AutomationTestRig rig;
    };

    // Returns the processor's whole binary state, the form the processor_state corpus holds.
    juce::MemoryBlock saved (ConsoleProcessor& engine)
    {
        juce::MemoryBlock block;
        engine.getStateInformation (block);
        return block;
    }

    juce::String automationText (ConsoleProcessor& engine)
    {
        juce::XmlElement root ("STATE");
        engine.getAutomationManager().writeToXml (root);
        // Returns only the AUTOMATION child as single-line text, so one string comparison checks
        // the whole document.
        return root.getChildByName ("AUTOMATION")->toString (juce::XmlElement::TextFormat().singleLine());
    }
}

TEST (ReaderSeeds, ProcessorStatesRestoreAndSaveAgainUnchanged)
{
    BusyConsole busy;
    PlainConsole fresh;
    const std::pair<const char*, juce::MemoryBlock> seeds[] {
        { "busy-console.state", saved (busy.rig.console()) },
        { "new-console.state", saved (fresh.rig.console()) },
    };

    for (const auto& [name, block] : seeds)
    {
        SCOPED_TRACE (name);
        // A new target for each seed ensures that nothing from the previous restore carries over.
        PlainConsole target;
        target.rig.console().setStateInformation (block.getData(), (int) block.getSize());
        // Byte-for-byte equality shows that the reader and the writer agree on every field in the
        // seed.
        EXPECT_EQ (saved (target.rig.console()), block);
        FuzzSeeds::keep ("processor_state", name, block);
    }

    // The busy console's desk without its parameter tree: a small seed (the
    // restore takes every parameter it does not name at its default), which
    // the fuzzer mutates many times faster.
    auto desk = juce::AudioProcessor::getXmlFromBinary (seeds[0].second.getData(), (int) seeds[0].second.getSize());
    ASSERT_NE (desk, nullptr);
    desk->deleteAllChildElementsWithTagName ("PARAM");
    juce::MemoryBlock deskOnly;
    juce::AudioProcessor::copyXmlToBinary (*desk, deskOnly);
    // The PARAM elements must make up most of the state. For example, a full block of 40000 bytes
    // needs a desk-only block under 10000 bytes.
    EXPECT_LT (deskOnly.getSize(), seeds[0].second.getSize() / 4);
    FuzzSeeds::keep ("processor_state", "busy-desk-only.state", deskOnly);

    // Both bring the busy console's inserts back live, on every strip kind,
    // and its passes.
    for (const juce::MemoryBlock* block : { &seeds[0].second, static_cast<const juce::MemoryBlock*> (&deskOnly) })
    {
        // The checks below use strip and slot pairs from each insert kind, so they only pass if
        // the inserts were restored as well as the parameters.
        PlainConsole target;
        target.rig.console().setStateInformation (block->getData(), (int) block->getSize());
        auto& engine = target.rig.console();
        EXPECT_NE (engine.channelInsertSlots()[3][7].instance, nullptr);
        EXPECT_NE (engine.busInsertSlots()[1][2].instance, nullptr);
        EXPECT_NE (engine.auxInsertSlots()[0][1].instance, nullptr);
        EXPECT_NE (engine.masterInsertSlots()[3].instance, nullptr);
        EXPECT_EQ (engine.getAutomationManager().getNumPasses(), 3);
        // The bus target 3 comes from the last field of the send set in the BusyConsole
        // constructor.
        EXPECT_EQ (engine.getConsoleModel().channels[9].sends[1].busTarget, 3);
    }
}

TEST (ReaderSeeds, AutomationDocumentsReadAndWriteAgainUnchanged)
{
    BusyConsole busy;
    PlainConsole fresh;
    const std::pair<const char*, juce::String> seeds[] {
        { "three-passes.xml", automationText (busy.rig.console()) },
        { "empty.xml", automationText (fresh.rig.console()) },
    };

    for (const auto& [name, text] : seeds)
    {
        SCOPED_TRACE (name);
        PlainConsole target;
        // The text is parsed again, so the seed is read through the same XML path the fuzzer
        // feeds.
        const auto element = juce::parseXML (text);
        ASSERT_NE (element, nullptr);
        // loadFromXml receives the AUTOMATION element itself, the same element that automationText
        // writes out.
        target.rig.console().getAutomationManager().loadFromXml (element.get());
        EXPECT_EQ (automationText (target.rig.console()), text);
        FuzzSeeds::keep ("automation_xml", name, text);
    }
}

TEST (ReaderSeeds, ConsoleStateTextsApplyAndCaptureAgainUnchanged)
{
    BusyConsole busy;
    PlainConsole fresh;
    // The fresh console also gets plug-ins in every strip kind, so its captured text has inserts
    // that a target can apply.
    EXPECT_TRUE (InProcessPlugin::loadIntoEveryStripKind (fresh.rig.console()));
    const std::pair<const char*, juce::String> seeds[] {
        { "busy-console.xml", ConsoleStateText::capture (busy.rig.console(), {}, {}) },
        { "new-console.xml", ConsoleStateText::capture (fresh.rig.console(), {}, {}) },
    };

    for (const auto& [name, text] : seeds)
    {
        SCOPED_TRACE (name);
        PlainConsole target;
        // Each target loads plug-ins before apply, so the captured insert state has slots to go
        // into.
        EXPECT_TRUE (InProcessPlugin::loadIntoEveryStripKind (target.rig.console()));
        EXPECT_TRUE (ConsoleStateText::apply (target.rig.console(), text, -1.0));
        EXPECT_EQ (ConsoleStateText::capture (target.rig.console(), {}, {}), text);
        FuzzSeeds::keep ("console_state_text", name, text);
    }
}

namespace
{
    /** The audio file every session seed plays, under the name the session
        fuzz target gives the file it writes beside its session. */
    juce::File writeSessionTone (const juce::File& folder)
    {
        juce::WavAudioFormat wav;
        // Writes 2400 stereo 16-bit frames at 48 kHz, which is 0.05 s. Channel 0 steps 0.03 rad
        // per sample (about 229 Hz) and channel 1 steps 0.06 (about 458 Hz), each at amplitude
        // 0.25.
        return AudioFileFixtures::writeAudioFile (wav, folder.getChildFile ("tone.wav"), 48000.0, 2, 2400, 16,
                                                  [] (int ch, double i) { return 0.25 * std::sin (0.03 * (ch + 1) * i); });
    }

    /** Three sections with snapshots, a locked one and crossfades between them. */
    void addSections (ConsoleProcessor& engine)
    {
        std::vector<ArrangementSection> records (3);
        records[0].name = "Intro";
        // The ampersand and quotes must be escaped in the XML session and restored when read.
        records[1].name = "Verse & \"Chorus\"";
        records[2].name = "Outro";
        // Two boundaries cut the arrangement into three sections.
        engine.getArrangementModel().replaceSections ({ 0.25, 0.75 }, records, 2);
        // Snapshot 0 is stored before channel 0 is renamed and snapshot 1 after, so the two are
        // taken from different desk states. Section 2 gets none.
        engine.getArrangementModel().storeSnapshot (0, engine);
        engine.getConsoleModel().channels[0].name = "Kick (verse)";
        engine.getArrangementModel().storeSnapshot (1, engine);
        EXPECT_TRUE (engine.getArrangementModel().setSectionLocked (1, true));
        // The base values stored here are written as the Sections attributes that are stripped out
        // further down.
        engine.getArrangementModel().storeBaseValues (engine);
        engine.getArrangementModel().crossfadeMode = crossfade100ms;
        engine.getArrangementModel().loopMode = loopWholeSong;
    }
}

TEST (ReaderSeeds, SessionsOpenWithTheirFilesInsertsAndSections)
{
    const auto folder = TestEnvironment::freshFolder ("session-seeds");
    const auto tone = writeSessionTone (folder);

    BusyConsole busy;
    auto& engine = busy.rig.console();
    engine.getAudioFileFormats().registerBasicFormats();
    ASSERT_TRUE (engine.loadChannelFile (0, tone.getFullPathName(), -1));
    // Both channel loads point at the tone file, which the reopened session must find again in the
    // same folder.
    ASSERT_TRUE (engine.loadChannelFile (5, tone.getFullPathName(), 1));
    addSections (engine);
    // The play-head position is saved with the session and checked after each reopen.
    engine.getTransport().position = 0.5;
    const auto busyFile = folder.getChildFile ("busy.zorv");
    ASSERT_TRUE (engine.saveSession (busyFile)) << engine.getSessionErrorText();

    // A whole session holds every parameter twice or more (the desk and each
    // section snapshot), well beyond the inputs the fuzzer grows. The seeds
    // keep the desk without its parameter tree (the restore takes every
    // parameter it does not name at its default) and one snapshot; a third
    // has no console state at all, only files, transport and sections.
    auto busyXml = juce::parseXML (busyFile);
    ASSERT_NE (busyXml, nullptr);
    auto* consoleState = busyXml->getChildByName ("ConsoleState");
    ASSERT_NE (consoleState, nullptr);
    {
        juce::MemoryBlock state;
        // The ConsoleState data attribute holds the processor's binary state in Base64. It is
        // decoded, stripped of PARAM and encoded again in place.
        ASSERT_TRUE (state.fromBase64Encoding (consoleState->getStringAttribute ("data")));
        auto desk = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        ASSERT_NE (desk, nullptr);
        desk->deleteAllChildElementsWithTagName ("PARAM");
        juce::MemoryBlock deskOnly;
        juce::AudioProcessor::copyXmlToBinary (*desk, deskOnly);
        consoleState->setAttribute ("data", deskOnly.toBase64Encoding());
    }

    auto* sections = busyXml->getChildByName ("Sections");
    ASSERT_NE (sections, nullptr);

    // Only sections 0 and 1 have snapshots, so removing the first one's leaves exactly one
    // snapshot in the seed.
    if (auto* first = sections->getChildElement (0))
        for (const char* snapshot : { "snapParamIds", "snapParamVals" })
            first->removeAttribute (snapshot);

    for (const char* base : { "baseParamIds", "baseParamVals" })
        sections->removeAttribute (base);

    // The desk-only file is written before the console state is removed, so it keeps the stripped
    // desk.
    ASSERT_TRUE (busyXml->writeTo (folder.getChildFile ("busy-desk-only.zorv")));
    // Passing true deletes the element, leaving a session with only files, transport and sections.
    busyXml->removeChildElement (consoleState, true);

    // The remaining snapshot is removed, so this seed has no parameter data at all.
    for (auto* section : sections->getChildIterator())
        for (const char* snapshot : { "snapParamIds", "snapParamVals" })
            section->removeAttribute (snapshot);

    ASSERT_TRUE (busyXml->writeTo (folder.getChildFile ("files-and-sections.zorv")));

    for (const char* name : { "busy-desk-only.zorv", "files-and-sections.zorv" })
    {
        SCOPED_TRACE (name);
        const auto file = folder.getChildFile (name);
        PlainConsole target;
        auto& opened = target.rig.console();
        // Without the basic formats registered, the WAV file could not be read back, and the
        // session load would not restore the file slots checked below.
        opened.getAudioFileFormats().registerBasicFormats();
        ASSERT_TRUE (opened.loadSession (file)) << opened.getSessionErrorText();
        EXPECT_TRUE (opened.getChannelFileSlots()[0].isLoaded());
        EXPECT_TRUE (opened.getChannelFileSlots()[5].isLoaded());
        EXPECT_EQ (opened.getArrangementModel().crossfadeMode, crossfade100ms);
        EXPECT_EQ (opened.getTransport().position.load(), 0.5);

        // Only the desk-only session still has a console state, so only it can restore inserts and
        // passes.
        if (juce::String (name) == "busy-desk-only.zorv")
        {
            EXPECT_NE (opened.channelInsertSlots()[3][7].instance, nullptr);
            EXPECT_NE (opened.masterInsertSlots()[3].instance, nullptr);
            EXPECT_EQ (opened.getAutomationManager().getNumPasses(), 3);
        }

        // The seed is the file as written to disk, not a fresh save from the reopened console.
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        FuzzSeeds::keep ("session", name, bytes);
    }
}

TEST (ReaderSeeds, UnitFilesApplyTheirSerials)
{
    const auto folder = TestEnvironment::freshFolder ("unit-seeds");
    // pinned selects the pinned writer; the other seeds go through writeUnitFile with an explicit
    // path and a name containing quotes.
    struct Seed
    {
        const char* name;
        uint64_t console, tape;
        bool pinned;
    };

    // A serial with its top bit set is written with a minus sign.
    const Seed seeds[] {
        { "unit.json", 0x0123456789abcdefull, 0x00fedcba98765432ull, false },
        { "unit-top-bit.json", 0x9000000000000001ull, 0x7a9eull, false },
        { "pinned.json", 0x5eedull, 0x8000000000000000ull, true },
    };

    for (const auto& seed : seeds)
    {
        SCOPED_TRACE (seed.name);
        auto file = folder.getChildFile (seed.name);

        if (seed.pinned)
        {
            // The pinned writer uses its own fixed file, which is copied into the seed folder and
            // then deleted from its fixed place.
            ASSERT_TRUE (writePinnedUnitFile (seed.console, seed.tape, true));
            ASSERT_TRUE (getPinnedUnitFile().copyFileTo (file));
            getPinnedUnitFile().deleteFile();
        }
        else
        {
            ASSERT_TRUE (writeUnitFile (file, seed.console, seed.tape, "Desk \"B\""));
        }

        PlainConsole target;
        auto& engine = target.rig.console();
        ASSERT_TRUE (engine.loadUnitFile (file));
        // Both serials must come back as the exact 64-bit values, including the top-bit cases in
        // unit-top-bit.json (console) and pinned.json (tape).
        EXPECT_EQ (engine.getUnitCharacter().serial, seed.console);
        EXPECT_EQ (engine.getTapeDeck().unit.serial, seed.tape);

        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        FuzzSeeds::keep ("unit_file", seed.name, bytes);
    }
}
