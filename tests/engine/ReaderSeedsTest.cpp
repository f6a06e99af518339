/*
 * Three round-trip tests build the seeds, one per document kind: a processor state, an automation
 * XML and a console-state text. BusyConsole supplies the filled console and PlainConsole the bare
 * one. Every seed is read into a new PlainConsole and written again, and is kept only after the
 * rewrite compared equal to it. The processor test also keeps a smaller state with its PARAM
 * elements removed, after checking that it still restores the busy console's inserts, passes and
 * send target.
 */
#include "automation/ConsoleStateText.h"
#include "support/AutomationTestRig.h"
#include "support/FuzzSeeds.h"
#include "support/InProcessPlugin.h"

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
        // The lines below dereference insert instances on channel, bus and master strips, so they
        // rely on loadIntoEveryStripKind having filled those slots.
        BusyConsole()
        {
            auto& engine = rig.console();
            InProcessPlugin::addTo (engine);
            EXPECT_TRUE (InProcessPlugin::loadIntoEveryStripKind (engine));

            engine.channelInserts[0][0].instance->getParameters()[0]->setValueNotifyingHost (0.25f);
            engine.busInserts[1][2].instance->getParameters()[1]->setValueNotifyingHost (1.0f);
            // sizeof counts the terminating zero, so the stored state is the text plus one zero
            // byte.
            const char pluginState[] = "state of a hosted plug-in";
            engine.masterInserts[3].instance->setStateInformation (pluginState, (int) sizeof (pluginState));
            // The master slot given raw state is also bypassed, so the saved state carries a
            // plug-in state blob and a bypass flag for the same insert.
            engine.setMasterInsertBypass (3, true);

            auto& m = engine.model;
            m.channels[0].name = "Kick";
            // Masks on strips not routed to master give the routing fields values a fresh console
            // does not write.
            m.channels[3].routeToMaster = false;
            m.channels[3].busRouteMask = 0x85;
            m.channels[7].sendToTape = true;
            m.channels[7].tapeSendLevel = -4.25f;
            m.channels[9].sends[1] = { -12.5f, true, true, 3 };
            // The send's on and pre flags are also set through their parameters, so the parameter
            // values agree with the model's send.
            rig.set ("ch9_aux2_on", 1.0f);
            rig.set ("ch9_aux2_pre", 1.0f);
            m.buses[6].routeToMaster = false;
            m.buses[6].busRouteMask = 0x01;
            m.auxReturns[1].name = "Plate";
            m.master.limiterEnabled = true;
            m.master.limiterCeiling = -0.3f;
            // Pair 2 gets both links and pair 15 only the plain link, so both flag combinations
            // are written.
            m.stereoLink[2] = m.stereoFullLink[2] = true;
            m.stereoLink[15] = true;
            engine.applyTapeSettings (true, 2, 2);
            engine.tapeMachine.setBankTrackDriveDb (0, 4, 6.5f);
            engine.tapeMachine.setBankTrackDriveDb (1, 15, -3.0f);
            engine.tapeMachine.setBankOutputDriveDb (1, 2.0f);
            rig.set ("ch0_fader", -4.0f);
            rig.set ("bus1_comp_threshold", -12.0f);

            // The three passes use three different modes, and later checks expect exactly three
            // passes after a restore.
            const int play = rig.addPass (AutomationPassMode::AutoOn);
            rig.writeLane (play, "ch0_fader", { { 0.0, 0.5f }, { 0.5, 0.8f }, { 1.0, 0.2f } }, { 0.0, 0.5 });
            rig.writeLane (play, "ch2_mute", { { 0.25, 1.0f }, { 0.75, 0.0f } });
            // Lanes on a channel insert and a master insert put plug-in parameter automation into
            // the document.
            rig.writeLane (play, engine.channelInsertLaneIds[0][0][0], { { 0.0, 0.1f }, { 2.0, 0.9f } });
            rig.writeLane (play, engine.masterInsertLaneIds[3][0], { { 0.5, 0.6f } });

            const int recording = rig.addPass (AutomationPassMode::Recording);
            rig.writeLane (recording, "bus1_fader", { { 0.1, 0.3f }, { 0.9, 0.7f } }, { 0.1 });
            // Renaming, arming and locking add pass and store metadata that a fresh console leaves
            // at its defaults.
            rig.store().renamePass (recording, "Verse");
            rig.store().setChannelArmed (5, true);

            const int locked = rig.addPass (AutomationPassMode::Off);
            rig.writeLane (locked, "master_fader", { { 0.0, 0.4f } });
            rig.store().setPassLocked (locked, true);
        }

        AutomationTestRig rig;
    };

    /** A fresh console that knows the in-process plug-in. */
    struct PlainConsole
    {
        PlainConsole() { InProcessPlugin::addTo (rig.console()); }
        AutomationTestRig rig;
    };

    juce::MemoryBlock saved (ConsoleProcessor& engine)
    {
        // The state is written into an empty block, and two blocks compare equal only when their
        // bytes match.
        juce::MemoryBlock block;
        engine.getStateInformation (block);
        return block;
    }

    juce::String automationText (ConsoleProcessor& engine)
    {
        // The automation is written under a throwaway STATE root. Only its AUTOMATION child is
        // returned, as one line of text, and this relies on writeToXml adding that child.
        juce::XmlElement root ("STATE");
        engine.automation.writeToXml (root);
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
        PlainConsole target;
        // The target is a fresh console, so anything missing from the seed stays at its default
        // and makes the byte comparison fail.
        target.rig.console().setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (saved (target.rig.console()), block);
        FuzzSeeds::keep ("processor_state", name, block);
    }

    // The busy console's desk without its parameter tree: a small seed (the
    // restore takes every parameter it does not name at its default), which
    // the fuzzer mutates many times faster.
    auto desk = juce::AudioProcessor::getXmlFromBinary (seeds[0].second.getData(), (int) seeds[0].second.getSize());
    ASSERT_NE (desk, nullptr);
    // Removing every PARAM element leaves the desk. The size check below then shows that the
    // parameter tree is over three quarters of the state.
    desk->deleteAllChildElementsWithTagName ("PARAM");
    juce::MemoryBlock deskOnly;
    juce::AudioProcessor::copyXmlToBinary (*desk, deskOnly);
    EXPECT_LT (deskOnly.getSize(), seeds[0].second.getSize() / 4);
    FuzzSeeds::keep ("processor_state", "busy-desk-only.state", deskOnly);

    // Both bring the busy console's inserts back live, on every strip kind,
    // and its passes.
    for (const juce::MemoryBlock* block : { &seeds[0].second, static_cast<const juce::MemoryBlock*> (&deskOnly) })
    {
        PlainConsole target;
        target.rig.console().setStateInformation (block->getData(), (int) block->getSize());
        auto& engine = target.rig.console();
        // These slots differ from the ones the busy console edited, which shows that every insert
        // loaded by loadIntoEveryStripKind comes back, not only the edited ones.
        EXPECT_NE (engine.channelInserts[3][7].instance, nullptr);
        EXPECT_NE (engine.busInserts[1][2].instance, nullptr);
        EXPECT_NE (engine.auxInserts[0][1].instance, nullptr);
        EXPECT_NE (engine.masterInserts[3].instance, nullptr);
        EXPECT_EQ (engine.automation.getNumPasses(), 3);
        // A bus target of 3 is the fourth field of the send assigned in BusyConsole. It survives
        // the desk-only seed as well, so it is restored from the desk, not from the parameters.
        EXPECT_EQ (engine.model.channels[9].sends[1].busTarget, 3);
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
        const auto element = juce::parseXML (text);
        ASSERT_NE (element, nullptr);
        // The text is compared exactly, so attribute order and number formatting must come out as
        // they were read.
        target.rig.console().automation.loadFromXml (element.get());
        EXPECT_EQ (automationText (target.rig.console()), text);
        FuzzSeeds::keep ("automation_xml", name, text);
    }
}

TEST (ReaderSeeds, ConsoleStateTextsApplyAndCaptureAgainUnchanged)
{
    BusyConsole busy;
    PlainConsole fresh;
    // The fresh console also gets inserts, so both texts describe the same insert layout.
    EXPECT_TRUE (InProcessPlugin::loadIntoEveryStripKind (fresh.rig.console()));
    const std::pair<const char*, juce::String> seeds[] {
        { "busy-console.xml", ConsoleStateText::capture (busy.rig.console(), {}, {}) },
        { "new-console.xml", ConsoleStateText::capture (fresh.rig.console(), {}, {}) },
    };

    for (const auto& [name, text] : seeds)
    {
        SCOPED_TRACE (name);
        PlainConsole target;
        // The target is given the same inserts before the text is applied, so the capture taken
        // after apply can reproduce text that names them.
        EXPECT_TRUE (InProcessPlugin::loadIntoEveryStripKind (target.rig.console()));
        EXPECT_TRUE (ConsoleStateText::apply (target.rig.console(), text, -1.0));
        EXPECT_EQ (ConsoleStateText::capture (target.rig.console(), {}, {}), text);
        FuzzSeeds::keep ("console_state_text", name, text);
    }
}
