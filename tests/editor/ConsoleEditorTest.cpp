/*
 * Tests a ConsoleEditor bound to a ConsoleProcessor that is prepared at 48 kHz with 512-sample
 * blocks and has no audio device. The fixture builds both, waits on the message loop for the
 * editor's second stage, then stops its timer and zeroes its tick counters, so every refresh in a
 * test is a direct timerCallback call. tickToThird runs to the next multiple of three, the cadence
 * at which labels and captions are expected to change. loadPass feeds automation through
 * loadFromXml plus one processed block, and holdRender parks a real render in its first block so
 * tests can see what the refresh leaves alone meanwhile. Input tests go through the editor's
 * desktop peer.
 */
#include "editor/ConsoleEditor.h"
#include "console/ConsoleProcessor.h"
#include "support/EngineTestHelpers.h"
#include "support/AudioFileFixtures.h"
#include "support/GuiTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/RepaintRecorder.h"
#include "ui/dialogs/HelpWindow.h"
#include "ui/controls/TypedFaderEntry.h"
#include "support/FakePluginInstance.h"
#include "support/FaultingInsert.h"
#include "support/HeldRender.h"
#include "support/TestPlugins.h"
#include "support/HeldFileWrites.h"
#include "support/TestEnvironment.h"
#include "support/ConsoleProbe.h"

#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

/*  The console editor bound to a real engine (prepared by hand, no device):
    the two construction stages, the refresh timer driven tick by tick, the
    editor-wide actions, the side panels and the editor's own input. */

namespace
{
    using EngineTestHelpers::eventsWithCode;

    /** One AUTO ON pass whose lanes hold a constant value over 0..100 s. */
    void loadPass (ConsoleProcessor& engine, const std::vector<std::pair<juce::String, float>>& lanes, bool locked = false)
    {
        // The XML takes the shape loadFromXml is given here: a pass count on the root, one
        // AUTOPASS_n child per pass carrying a name, a mode and a lock flag written as the text
        // "1" or "0", and LANE children under the pass.
        juce::XmlElement root ("AUTOMATION");
        root.setAttribute ("numPasses", 1);
        auto* pass = root.createNewChildElement ("AUTOPASS_0");
        pass->setAttribute ("name", "Pass 1");
        pass->setAttribute ("mode", 1);
        pass->setAttribute ("locked", locked ? "1" : "0");

        // Each lane holds two events, at 0 s and 100 s, with the same value, so any play-head time
        // inside that span reads the constant; for 2.5f the values attribute is "2.5000,2.5000",
        // because the value is printed with four decimals.
        for (const auto& [id, value] : lanes)
        {
            auto* lane = pass->createNewChildElement ("LANE");
            lane->setAttribute ("paramId", id);
            lane->setAttribute ("stepMode", "0");
            lane->setAttribute ("numEvents", 2);
            lane->setAttribute ("times", "0.0,100.0");
            lane->setAttribute ("values", juce::String (value, 4) + "," + juce::String (value, 4));
            lane->setAttribute ("moveStarts", "0.0");
        }

        // loadFromXml is handed the address of a stack element, which stays alive until loadPass
        // returns.
        engine.getAutomationManager().loadFromXml (&root);

        // One block takes the new view of the passes, as the device would.
        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;
        // JUCE's AudioBuffer constructor leaves its samples uninitialised, so the block is cleared
        // before the engine processes it.
        block.clear();
        engine.processBlock (block, midi);
    }

    using GuiTest::mouseEventOn;

    // Each test gets a fresh engine and a fresh editor; no state carries from one test to the
    // next.
    struct ConsoleEditorTest : public ::testing::Test
    {
        void SetUp() override
        {
            // With no audio device, the engine's own transport is given as its play head, so
            // positions and play flags set on the transport in a test are what the engine reads.
            engine->setPlayHead (&engine->getTransport());
            engine->prepareToPlay (48000.0, 512);
            // The constructor runs only the first construction stage; the construction test
            // expects secondStageDone false and no timer straight after it, and the rest happens
            // on the message loop.
            editor = std::make_unique<ConsoleEditor> (*engine);
            // The callback is hooked before the loop runs, so the first show that the second stage
            // reports is counted; the second-stage test expects exactly one.
            editor->onFirstShow = [this] { ++firstShows; };
            // An ASSERT in SetUp ends the test at once if the second stage never finishes within
            // runUntil's wait.
            ASSERT_TRUE (MessageLoop::runUntil ([this] { return editor->secondStageDone; }));

            // The test drives the refresh itself. On a loaded machine the
            // real timer may have ticked before it stopped: the tick counts
            // start again from zero.
            editor->stopTimer();
            // Both counters start from zero, so tests can count ticks from a known point: three
            // timerCallback calls make tickCount 3, and the fourth call is the first marker
            // update.
            editor->tickCount = 0;
            editor->markerTickCount = 0;
        }

        void TearDown() override
        {
            // The editor goes first, while the engine it refers to is still alive; the short
            // message-loop run lets anything its destruction posted be delivered before the engine
            // member is destroyed.
            editor.reset();
            MessageLoop::runFor (10);
        }

        /** Ticks until the tick just run was a third tick. */
        void tickToThird()
        {
            // A do-while always runs at least one tick: from a count of 0 it ticks to 3, and from
            // a count already at 3 it ticks on to 6 rather than returning at once.
            do
                editor->timerCallback();
            while (editor->tickCount % 3 != 0);
        }

        // Unknown ids read -1000, far outside any value these tests expect, so a mistyped id fails
        // visibly instead of matching.
        float param (const juce::String& id) { return engine->rawParameterValue (id, -1000.0f); }

        /** A real render of the session, held inside its first block until
            the test lets it go (or drops it). */
        std::unique_ptr<HeldRender> holdRender()
        {
            // A render needs a positive session length; the negated comparison also catches a NaN
            // length, and falls back to 10 s.
            if (! (engine->getTransport().sessionLength.load() > 0.0))
                engine->getTransport().sessionLength.store (10.0);

            // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros can only be used in
            // functions that return void.
            auto render = std::make_unique<HeldRender> (*engine, TestEnvironment::freshFolder ("editor-held-render"));
            EXPECT_TRUE (render->waitUntilHeld());
            EXPECT_TRUE (engine->isRendering());
            return render;
        }

        /** The editor on the display at 1600 x 1000, holding the keyboard
            focus; its window's peer, or nullptr when it never got there. */
        juce::ComponentPeer* showWithKeyboardFocus()
        {
            editor->setSize (1600, 1000);
            editor->addToDesktop (0);
            editor->setVisible (true);
            // addToDesktop may give no peer on a machine without a display; the callers ASSERT on
            // the returned pointer.
            auto* peer = editor->getPeer();

            if (peer == nullptr)
                return nullptr;

            editor->grabKeyboardFocus();
            // Both the OS window and the editor must report focus, because key presses sent to the
            // peer go to whatever holds the focus; a timeout yields nullptr.
            return MessageLoop::runUntil ([&] { return peer->isFocused() && editor->hasKeyboardFocus (false); }) ? peer : nullptr;
        }

        // Declared before editor, so the reverse order of member destruction would also leave the
        // engine to outlive the editor.
        std::unique_ptr<ConsoleProcessor> engine = std::make_unique<ConsoleProcessor>();
        std::unique_ptr<ConsoleEditor> editor;
        int firstShows = 0;
    };
}

//==============================================================================
TEST (ConsoleEditorConstruction, AnEditorDeletedBeforeTheMessageLoopRunsNeverWiresItself)
{
    // No fixture here: this editor must be destroyed before the message loop ever runs.
    ConsoleProcessor engine;
    int shows = 0;

    {
        ConsoleEditor editor (engine);
        editor.onFirstShow = [&shows] { ++shows; };
        // Straight after construction the second stage has not run, no refresh timer runs, and the
        // size is the 1280 × 960 default.
        EXPECT_FALSE (editor.secondStageDone);
        EXPECT_FALSE (editor.isTimerRunning());
        EXPECT_EQ (editor.getWidth(), 1280);
        EXPECT_EQ (editor.getHeight(), 960);
    }

    // The 50 ms of message loop after destruction must not reach the second stage of the deleted
    // editor, so onFirstShow stays uncalled.
    MessageLoop::runFor (50);
    EXPECT_EQ (shows, 0);
}

// Runs after SetUp has waited for the second stage; checks its wiring, its defaults and its layout
// at the 1280 × 960 size.
TEST_F (ConsoleEditorTest, SecondStageWiresEverythingAndReportsTheFirstShowOnce)
{
    EXPECT_EQ (firstShows, 1);
    // buildAndWireUi is what the second stage runs; calling it again must not wire anything twice
    // or report another first show.
    editor->buildAndWireUi();   // a second call changes nothing
    EXPECT_EQ (firstShows, 1);

    // The editor's look and feel is installed as the process default as well, so components
    // without their own take it.
    EXPECT_EQ (&editor->getLookAndFeel(), &editor->lookAndFeel);
    EXPECT_EQ (&juce::LookAndFeel::getDefaultLookAndFeel(), &editor->lookAndFeel);
    // The desk starts with 8 enabled channels, the focus on channel 0, and only strip 0 marked
    // selected.
    EXPECT_EQ (editor->channelCountButton.getButtonText(), "8 Ch");
    EXPECT_FALSE (editor->dawInputsLabel.isVisible());
    EXPECT_FALSE (editor->faultLabel.isVisible());
    EXPECT_EQ (editor->focusPanel.getShownKind(), FocusPanelComponent::channel);
    EXPECT_EQ (editor->focusPanel.getShownIndex(), 0);
    EXPECT_TRUE (editor->channelStrips[0].selected);
    EXPECT_FALSE (editor->channelStrips[1].selected);
    EXPECT_TRUE (static_cast<bool> (editor->transportBar.surface));
    // Each file button knows its channel index and the engine it loads into.
    EXPECT_EQ (editor->fileButtons[5].channel, 5);
    EXPECT_EQ (editor->fileButtons[5].processor, engine.get());

    // Laid out: 8 strips shown under their file buttons, the rest hidden.
    EXPECT_EQ (editor->channelStrips[7].getBounds(), juce::Rectangle<int> (756, 18, 108, 1202));
    // Strip 7 sits at x = 7 × 108 = 756 in 108-px columns; strip 8 and beyond are hidden while
    // only 8 channels are enabled.
    EXPECT_TRUE (editor->channelStrips[7].isVisible());
    EXPECT_FALSE (editor->channelStrips[8].isVisible());
    EXPECT_EQ (editor->fileButtons[0].getParentComponent(), &editor->stripContainer);
    EXPECT_EQ (editor->masterViewport.getBounds(), juce::Rectangle<int> (1140, 36, 140, 826));
    // The bus section stays hidden until its side panel is opened.
    EXPECT_FALSE (editor->busSection.isVisible());
    EXPECT_EQ (editor->wordmarkX, 320);
}

TEST_F (ConsoleEditorTest, WatermarkShowsBothSerialsAsSixteenHexDigits)
{
    // Both serials print as sixteen uppercase hex digits, padded with zeros: 0x1 becomes fifteen
    // zeros and a 1.
    EXPECT_EQ (ConsoleEditor::watermarkText (0x00AB12CD0000FFFFull, 0x1ull),
               "Analogue desk model  |  S/N: 00AB12CD0000FFFF | Tape: 0000000000000001");
    // The live label must end with the tape deck's serial formatted the same way; the cast matches
    // the signed type toHexString is given.
    EXPECT_TRUE (editor->watermarkLabel.getText().endsWith (
        juce::String::toHexString ((juce::int64) engine->getTapeDeck().unit.serial).paddedLeft ('0', 16).toUpperCase()));
}

TEST_F (ConsoleEditorTest, StereoLinkHandlerLinksThePairAndGreysTheOddChannelOnlyWhenUnlinking)
{
    // Pair p covers channels 2p and 2p + 1, so pair 4 is channels 8 and 9 and pair 15 is channels
    // 30 and 31; the colours show whether the odd channel is greyed.
    engine->getConsoleModel().channels[31].colourIndex = 5;
    engine->getConsoleModel().channels[9].colourIndex = 3;

    // Linking sets both the plain and the full link flag and leaves the odd channel's colour as it
    // was.
    editor->handleStereoLinkSet (4, true);
    EXPECT_TRUE (engine->getConsoleModel().stereoLink[4]);
    EXPECT_TRUE (engine->getConsoleModel().stereoFullLink[4]);
    EXPECT_EQ (engine->getConsoleModel().channels[9].colourIndex, 3);

    editor->handleStereoLinkSet (15, true);
    // Unlinking clears both flags and resets the odd channel's colour index to 0.
    editor->handleStereoLinkSet (15, false);
    EXPECT_FALSE (engine->getConsoleModel().stereoLink[15]);
    EXPECT_FALSE (engine->getConsoleModel().stereoFullLink[15]);
    EXPECT_EQ (engine->getConsoleModel().channels[31].colourIndex, 0);

    // 32 channels make 16 pairs, numbered 0 to 15; pair 16 is out of range and must log no
    // STEREO_LINK event.
    const auto links = eventsWithCode (*engine, STEREO_LINK).size();
    editor->handleStereoLinkSet (16, true);
    EXPECT_EQ (eventsWithCode (*engine, STEREO_LINK).size(), links);
}

TEST_F (ConsoleEditorTest, AFileLoadedOnAChannelRefreshesItsPartnerToo)
{
    // Without the basic formats registered, the engine could not open the WAV file.
    engine->getAudioFileFormats().registerBasicFormats();
    // createTempFile returns a fresh path, which is then made into a folder.
    const auto folder = juce::File::createTempFile ("editor-files");
    folder.createDirectory();
    juce::WavAudioFormat wav;
    // Mono, 16-bit, 4800 samples at 48 kHz: 0.1 s of a constant 0.1.
    const auto file = AudioFileFixtures::writeAudioFile (wav, folder.getChildFile ("Bass.wav"), 48000.0, 1, 4800, 16,
                                                         [] (int, double) { return 0.1; });

    // Both orders of a pair are tried: a load reported on 31 must refresh 30, and one reported on
    // 0 must refresh 1.
    for (auto [loaded, partner] : { std::pair<int, int> { 31, 30 }, { 0, 1 } })
    {
        // The file goes into the partner through the engine alone, so the partner's button has not
        // been told of it yet.
        ASSERT_TRUE (engine->loadChannelFile (partner, file.getFullPathName(), -1));
        EXPECT_NE (editor->fileButtons[(size_t) partner].menu.getTextWhenNothingSelected(), "Bass.wav");
        editor->onChannelFileLoaded (loaded);
        // A channel's button shows its file name as the menu's text when nothing is selected.
        EXPECT_EQ (editor->fileButtons[(size_t) partner].menu.getTextWhenNothingSelected(), "Bass.wav") << partner;
    }

    // The folder and its file are removed here; nothing else in the test cleans up the disk.
    folder.deleteRecursively();
}

//==============================================================================
TEST_F (ConsoleEditorTest, FaultLabelDescribesOneFaultCountsSeveralAndIgnoresDisabledChannels)
{
    // Channel 2, slot 1, both zero-based, read "Ch3 Slot 2": the label counts from 1.
    ASSERT_TRUE (FaultingInsert::fault (*engine, InsertLocationType::channel, 2, 1, "Tape Echo").faulted);
    // The label changes only on a third tick.
    tickToThird();

    EXPECT_TRUE (editor->faultLabel.isVisible());
    EXPECT_EQ (editor->faultLabel.getText(), "FAULT: Ch3 Slot 2 (Tape Echo)  [click to reset]");
    EXPECT_EQ (editor->faultLabel.findColour (juce::Label::textColourId), juce::Colour (0xFFFFDD00));
    EXPECT_EQ (editor->faultLabel.findColour (juce::Label::backgroundColourId), juce::Colour (0xFFCC2200));

    // A second faulted slot turns the label into a count instead of one description.
    ASSERT_TRUE (FaultingInsert::fault (*engine, InsertLocationType::bus, 0, 0).faulted);
    tickToThird();
    EXPECT_EQ (editor->faultLabel.getText(), "FAULT: 2 plugins faulted  [click to reset]");

    // Reset, then a fault on channel 21 of an 8-channel desk alone.
    editor->mouseDown (mouseEventOn (editor->faultLabel, { 5.0f, 5.0f }));
    // The click on the label has reset the engine, clearing the earlier mark.
    ASSERT_FALSE (engine->channelInsertSlots()[2][1].faulted);
    // Channel index 20 is past the 8 enabled channels: the engine reports a fault, yet the label
    // ignores it and is emptied.
    ASSERT_TRUE (FaultingInsert::fault (*engine, InsertLocationType::channel, 20, 0).faulted);
    ASSERT_TRUE (ConsoleSurface (*engine).hasInsertFault());
    tickToThird();
    EXPECT_FALSE (editor->faultLabel.isVisible());
    EXPECT_EQ (editor->faultLabel.getText(), "");

    // After a reset the label waits for a new fault: a slot still marked
    // from before does not light it again.
    editor->resetEngineButton.onClick();
    ASSERT_FALSE (ConsoleSurface (*engine).hasInsertFault());
    // The mark is set on the slot record directly, with no new fault coming from the engine.
    engine->masterInsertSlots()[3].faulted = true;
    tickToThird();
    EXPECT_FALSE (editor->faultLabel.isVisible());

    // Every slot record this test marked is reset before the engine is destroyed.
    for (auto* record : { engine->getInsertSlot (InsertLocationType::channel, 2, 1), engine->getInsertSlot (InsertLocationType::bus, 0, 0),
                          engine->getInsertSlot (InsertLocationType::channel, 20, 0), engine->getInsertSlot (InsertLocationType::master, 0, 3) })
        record->reset();
}

TEST_F (ConsoleEditorTest, APlugInLeftOutOfItsSlotIsNamedInTheSlotAndTheFaultLabel)
{
    // A plug-in that never comes back from its preparation: the engine
    // leaves the slot empty, faulted, under the plug-in's name.
    const auto hang = TestPlugins::scanSlow (*engine, "Zorv PrepareHang");
    // The scanned name differs from the text passed to the scan; the assertions below use the
    // scanned one.
    ASSERT_EQ (hang.name, "Zorv Prep Hang");
    // A 300 ms limit on preparation; this plug-in never returns from it, so the load gives up and
    // returns false.
    engine->setInsertPreparationLimitMs (300);
    EXPECT_FALSE (engine->loadChannelInsert (2, 1, hang));
    auto& slot = engine->channelInsertSlots()[2][1];
    // The slot holds no instance, yet keeps the plug-in's name and a fault mark.
    ASSERT_EQ (slot.instance, nullptr);
    // The captions are rebuilt from the engine before the tick that updates the label.
    editor->refreshFromProcessor();
    tickToThird();

    EXPECT_EQ (editor->faultLabel.getText(), "FAULT: Ch3 Slot 2 (Zorv Prep Hang)  [click to reset]");
    EXPECT_EQ (editor->channelStrips[2].insertSlots[1].getButtonText(), "Zorv Prep Hang");

    // Reset Engine takes the mark: an empty slot again.
    editor->mouseDown (GuiTest::mouseEventOn (editor->faultLabel, { 5.0f, 5.0f }));
    editor->refreshFromProcessor();
    tickToThird();
    EXPECT_FALSE (slot.faulted);
    EXPECT_FALSE (editor->faultLabel.isVisible());
    // "---" is what an empty slot reads.
    EXPECT_EQ (editor->channelStrips[2].insertSlots[1].getButtonText(), "---");
}

TEST_F (ConsoleEditorTest, EveryFaultKindOnEveryStripKindLightsTheFaultLabel)
{
    /** Misbehaves in one way on every call. */
    struct FaultyPlugin final : public StubPluginInstance
    {
        // Three ways to misbehave: NaN or infinity in the output, or an exception out of
        // processBlock.
        enum class Fault { nan, infinity, throwing };
        explicit FaultyPlugin (Fault f) : fault (f) {}

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            if (fault == Fault::throwing)
                throw std::runtime_error ("faulty");

            // Only sample 0 of channel 0 is spoiled on each call.
            buffer.setSample (0, 0, fault == Fault::nan ? std::numeric_limits<float>::quiet_NaN()
                                                        : std::numeric_limits<float>::infinity());
        }

        using StubPluginInstance::processBlock;
        const Fault fault;
    };

    using Site = InsertSite;
    // site selects the engine's processing path and kind the slot record; strip is zero-based and
    // where is the expected label text.
    struct Case { Site site; InsertLocationType kind; int strip; const char* where; };
    // Labels count from 1: bus 4 reads "Bus5", aux return 1 reads "Aux2", slot 1 reads "Slot 2";
    // the master carries no number.
    const Case cases[] {
        { Site::channel, InsertLocationType::channel, 2, "Ch3 Slot 2" },
        { Site::bus, InsertLocationType::bus, 4, "Bus5 Slot 2" },
        { Site::auxReturn, InsertLocationType::auxReturn, 1, "Aux2 Slot 2" },
        { Site::master, InsertLocationType::master, 0, "Master Slot 2" },
    };

    for (const auto& c : cases)
    {
        for (auto fault : { FaultyPlugin::Fault::nan, FaultyPlugin::Fault::infinity, FaultyPlugin::Fault::throwing })
        {
            // The fault's enum value, 0 to 2, names the case in a failure message.
            SCOPED_TRACE (juce::String (c.where) + ", fault " + juce::String ((int) fault));
            auto& slot = *engine->getInsertSlot (c.kind, c.strip, 1);
            // The slot is reset first, so a mark left by the previous fault kind cannot satisfy
            // the assertion below.
            slot.reset();
            slot.instance = std::make_unique<FaultyPlugin> (fault);
            slot.name = "Faulty";

            juce::AudioBuffer<float> work (2, 512);

            // The slot is run three times, each on a cleared buffer, before its fault mark is
            // checked.
            for (int block = 0; block < 3; ++block)
            {
                work.clear();
                engine->runInsertSlot (c.site, c.strip, 1, work);
            }

            ASSERT_TRUE (slot.faulted);
            tickToThird();
            EXPECT_TRUE (editor->faultLabel.isVisible());
            EXPECT_EQ (editor->faultLabel.getText(), "FAULT: " + juce::String (c.where) + " (Faulty)  [click to reset]");

            // A click on the label resets the engine and hides the label at once, without waiting
            // for a tick.
            editor->mouseDown (mouseEventOn (editor->faultLabel, { 5.0f, 5.0f }));   // reset
            EXPECT_FALSE (editor->faultLabel.isVisible());
            // Clears the faulty instance before the next fault kind.
            slot.reset();
        }
    }
}

TEST_F (ConsoleEditorTest, EverySlotOfEveryStripKindShowsWhatItHosts)
{
    // A plug-in in the second slot of a channel, a bus, an aux return and the
    // master, plain, bypassed and faulted: each slot that shows it, in its
    // strip and in the focus panel, reads its name; an empty slot reads "---".
    struct Shown { const char* where; std::function<void()> show; std::function<DraggableInsertSlot*()> slot; };
    // show puts the slot on screen; slot returns it, or nullptr when the focus panel has no aux
    // return strip.
    struct Case { InsertLocationType kind; int strip; juce::String bypassId; std::vector<Shown> shown; };

    // The lambdas capture e by reference, so each reads the editor as it is when called.
    auto& e = *editor;
    const std::vector<Case> cases {
        { InsertLocationType::channel, 2, "ch2_ins1_bypass",
          { { "channel strip", [&] {}, [&] { return &e.channelStrips[2].insertSlots[1]; } },
            { "focus channel", [&] { e.selectChannelFocus (2); }, [&] { return &e.focusPanel.channelStrip.insertSlots[1]; } } } },
        { InsertLocationType::bus, 4, "bus4_ins1_bypass",
          { { "bus strip", [&] {}, [&] { return &e.busSection.strips[4].slots[1]; } },
            { "focus bus", [&] { e.selectBusFocus (4); }, [&] { return &e.focusPanel.busStrip.slots[1]; } } } },
        { InsertLocationType::auxReturn, 1, "aux2_ins1_bypass",
          { { "aux return", [&] {}, [&] { return &e.auxSection.returns[1].slots[1]; } },
            { "focus aux", [&] { e.selectAuxFocus (1); }, [&] { return e.focusPanel.getReturnStrip() != nullptr ? &e.focusPanel.getReturnStrip()->slots[1] : nullptr; } } } },
        { InsertLocationType::master, 0, "master_ins1_bypass",
          { { "master section", [&] {}, [&] { return &e.masterSection.slots[1]; } },
            { "focus master", [&] { e.selectMasterFocus(); }, [&] { return &e.focusPanel.masterStrip.slots[1]; } } } },
    };

    for (const auto& c : cases)
    {
        // One record backs both the strip's slot and the focus panel's copy of it.
        auto& record = *engine->getInsertSlot (c.kind, c.strip, 1);

        for (const char* state : { "plain", "bypassed", "faulted", "empty" })
        {
            record.reset();
            // "empty" is the only state without a hosted instance; bypass is set through the
            // slot's parameter, and the fault by marking the record.
            const bool hosted = juce::String (state) != "empty";

            if (hosted)
            {
                record.instance = std::make_unique<StubPluginInstance>();
                record.name = "Tape Echo";
            }

            record.faulted = juce::String (state) == "faulted";
            EngineTestHelpers::setParameter (*engine, c.bypassId, juce::String (state) == "bypassed" ? 1.0f : 0.0f);

            for (const auto& shown : c.shown)
            {
                SCOPED_TRACE (juce::String (shown.where) + ", " + state);
                shown.show();
                // Two third-tick runs, so at least two refreshes at that cadence follow the state
                // change and the focus selection.
                tickToThird();
                tickToThird();

                auto* slot = shown.slot();
                ASSERT_NE (slot, nullptr);
                EXPECT_EQ (slot->getButtonText(), hosted ? "Tape Echo" : "---");
                // The slot's hasPlugin flag must agree, not only its caption.
                EXPECT_EQ (slot->hasPlugin, hosted);

                // What is drawn: a slot that hosts reads unlike an empty one of its colours.
                if (hosted && slot->getWidth() > 0)
                {
                    const auto drawn = GuiTest::snapshot (*slot);
                    const auto text = slot->getButtonText();
                    // The same slot is drawn again with the empty caption, then its text restored
                    // so later checks find it unchanged.
                    slot->setButtonText ("---");
                    const auto asEmpty = GuiTest::snapshot (*slot);
                    slot->setButtonText (text);
                    bool differs = false;

                    // The scan stops at the first pixel that differs.
                    for (int y = 0; y < drawn.getHeight() && ! differs; ++y)
                        for (int x = 0; x < drawn.getWidth() && ! differs; ++x)
                            differs = drawn.getPixelAt (x, y) != asEmpty.getPixelAt (x, y);

                    EXPECT_TRUE (differs) << "drawn as an empty slot";
                }
            }
        }

        // The record and its bypass parameter are cleared before the next strip kind.
        record.reset();
        EngineTestHelpers::setParameter (*engine, c.bypassId, 0.0f);
    }
}

TEST_F (ConsoleEditorTest, TheFaultLabelIsReadableBetweenTheHeaderItems)
{
    // One fault, so the label carries the long single-fault text at every width.
    FaultingInsert::fault (*engine, InsertLocationType::channel, 0, 0, "Zorv Test Gain");

    for (int width : { 960, 1280, 1600, 1920, 2560 })
    {
        SCOPED_TRACE (width);
        editor->setSize (width, 960);
        tickToThird();
        ASSERT_TRUE (editor->faultLabel.isVisible());

        const auto label = editor->faultLabel.getBounds();

        // At every width the label must not overlap any of the header's controls.
        for (juce::Component* other : { (juce::Component*) &editor->scanPluginsButton, (juce::Component*) &editor->resetEngineButton,
                                        (juce::Component*) &editor->channelCountButton, (juce::Component*) &editor->dawInputsLabel,
                                        (juce::Component*) &editor->renderButton, (juce::Component*) &editor->sessionControls,
                                        (juce::Component*) &editor->audioSettingsButton, (juce::Component*) &editor->helpButton })
            EXPECT_FALSE (label.intersects (other->getBounds())) << other->getName();

        // From 1280 px wide, the label must also fit its whole text with 10 px to spare; at 960
        // only the overlap is checked.
        if (width >= 1280)
        {
            EXPECT_GE (label.getWidth(), editor->faultLabel.getFont().getStringWidth (editor->faultLabel.getText()) + 10);
        }

        // A picture of the 1280 px editor is written to the gallery folder.
        if (width == 1280)
            GuiTest::writePng (editor->createComponentSnapshot (editor->getLocalBounds()),
                               GuiTest::galleryFolder().getChildFile ("editor_fault_label.png"));
    }
}

TEST_F (ConsoleEditorTest, AClickOnTheFaultLabelResetsTheEngineAndHidesIt)
{
    FaultingInsert::fault (*engine, InsertLocationType::channel, 0, 0);
    tickToThird();
    ASSERT_TRUE (editor->faultLabel.isVisible());

    // The editor hears the label's clicks as its mouse listener; a click
    // anywhere else is not a reset.
    const auto clickOn = [] (juce::Component& c) { return mouseEventOn (c, { 5.0f, 5.0f }); };

    // A click on the editor's own area, not the label, leaves the label up and logs no
    // ENGINE_RESET.
    editor->mouseDown (clickOn (*editor));
    EXPECT_TRUE (editor->faultLabel.isVisible());
    EXPECT_EQ (eventsWithCode (*engine, ENGINE_RESET).size(), 0u);

    // The same point, relative to the label: one reset, the label gone and no fault left.
    editor->mouseDown (clickOn (editor->faultLabel));
    EXPECT_FALSE (editor->faultLabel.isVisible());
    EXPECT_EQ (eventsWithCode (*engine, ENGINE_RESET).size(), 1u);
    EXPECT_FALSE (ConsoleSurface (*engine).hasInsertFault());

    // The reset button logs a reset even with no fault present.
    editor->resetEngineButton.onClick();
    EXPECT_EQ (eventsWithCode (*engine, ENGINE_RESET).size(), 2u);
}

TEST_F (ConsoleEditorTest, TapePanelSlidesOpenSixtyPixelsATick)
{
    // The toggle only sets where the panel is going; its width moves on ticks.
    editor->toggleTapePanel();
    std::vector<int> widths;

    for (int tick = 0; tick < 16; ++tick)
    {
        editor->timerCallback();
        widths.push_back (editor->tapePanelWidth);
        // Fully open exactly when the width reaches 850: after 14 ticks it is 840, and the
        // fifteenth tick stops at 850 instead of 900.
        EXPECT_EQ (editor->tapePanelFullyOpen, editor->tapePanelWidth == 850) << tick;
    }

    const std::vector<int> expected { 60, 120, 180, 240, 300, 360, 420, 480, 540, 600, 660, 720, 780, 840, 850, 850 };
    EXPECT_EQ (widths, expected);
    // The tape panel takes the place of the focus panel.
    EXPECT_FALSE (editor->focusPanel.isVisible());
    EXPECT_TRUE (editor->tapePanel->isVisible());
    EXPECT_EQ (editor->tapePanel->getBounds(), juce::Rectangle<int> (280, 36, 820, 826));

    // Closing runs the same steps backwards: one tick takes 850 down to 790 and clears the
    // fully-open flag.
    editor->toggleTapePanel();
    editor->timerCallback();
    EXPECT_EQ (editor->tapePanelWidth, 790);
    EXPECT_FALSE (editor->tapePanelFullyOpen);
}

TEST_F (ConsoleEditorTest, AnEditedPluginParameterThatAutomationDrivesEndsTheTickEarly)
{
    // The lane drives ch0_ins0_p3 across 0..100 s, so at 10 s the pass owns it.
    loadPass (*engine, { { "ch0_ins0_p3", 0.5f } });
    engine->getTransport().position = 10.0;
    ASSERT_TRUE (engine->getAutomationManager().isParameterDrivenAt ("ch0_ins0_p3", 10.0));

    auto* fader = engine->getParameterState().getParameter ("ch1_fader");
    // A queued fader value, to see whether the tick drains the queue.
    engine->getParameterQueue().push (fader, 0.25f);
    // ConsoleProbe writes the engine's record of a pending user edit on the driven parameter.
    ConsoleProbe::lastUserEditId (*engine) = "ch0_ins0_p3";
    ConsoleProbe::userEditPending (*engine) = true;
    const int ticks = editor->tickCount;

    // This tick clears the pending flag and returns before counting itself or draining the queue.
    editor->timerCallback();
    EXPECT_FALSE (ConsoleProbe::userEditPending (*engine).load());
    EXPECT_EQ (editor->tickCount, ticks);                            // nothing after the early end
    EXPECT_EQ (engine->getParameterQueue().getNumPending(), 1);

    editor->timerCallback();                                         // the next tick runs in full
    EXPECT_EQ (editor->tickCount, ticks + 1);
    EXPECT_EQ (engine->getParameterQueue().getNumPending(), 0);
    // The fader value queued before the early end is applied, not lost.
    EXPECT_FLOAT_EQ (fader->getValue(), 0.25f);
}

// Checks that the timer leaves the parameter queue to a running render and drains it again once
// the render is over.
TEST_F (ConsoleEditorTest, TheTimerLeavesQueuedParameterValuesToARenderUnderWay)
{
    // A render applies what its blocks queue at its own time; the timer
    // takes them again once the render is over.
    auto* fader = engine->getParameterState().getParameter ("ch1_fader");
    const float before = fader->getValue();

    auto render = holdRender();
    // A value queued while the render is held in its first block.
    engine->getParameterQueue().push (fader, 0.25f);
    editor->timerCallback();
    // The timer leaves it queued and the fader unchanged while the render runs.
    EXPECT_EQ (engine->getParameterQueue().getNumPending(), 1);
    EXPECT_FLOAT_EQ (fader->getValue(), before);

    // Released, the render runs to its end and isRendering turns false.
    render->letGo();
    ASSERT_FALSE (engine->isRendering());
    engine->getParameterQueue().push (fader, 0.25f);
    editor->timerCallback();
    EXPECT_EQ (engine->getParameterQueue().getNumPending(), 0);
    EXPECT_FLOAT_EQ (fader->getValue(), 0.25f);
}

TEST_F (ConsoleEditorTest, AutomatedRoutesAreRoundedHalvesToEvenAndSkippedWhileRendering)
{
    // 2.5 and 3.5 test round-half-to-even, giving 2 and 4; 5.0 is whole.
    const std::vector<std::pair<juce::String, float>> routes { { "ch0_route", 2.5f }, { "ch1_route", 3.5f }, { "bus2_route", 5.0f } };

    {
        // The render owns the play head and applies the routes at its own time.
        auto render = holdRender();
        // Loaded while the render holds the engine; at 1 s the lanes read their constants.
        loadPass (*engine, routes);
        engine->getTransport().position = 1.0;
        editor->timerCallback();
        // -1 means no override: the render, not the timer, applies routes while it runs.
        EXPECT_EQ (ConsoleProbe::channelSection (*engine).routeOverride (0), -1);
    }

    // The render was dropped at the closing brace; the pass is loaded again and its block runs
    // with no render.
    loadPass (*engine, routes);
    engine->getTransport().position = 1.0;
    editor->timerCallback();
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).routeOverride (0), 2);
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).routeOverride (1), 4);
    // Channel 2 has no lane and keeps -1, and so does bus 0.
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).routeOverride (2), -1);
    EXPECT_EQ (ConsoleProbe::busSection (*engine).readings (2).routeOverride, 5);
    EXPECT_EQ (ConsoleProbe::busSection (*engine).readings (0).routeOverride, -1);
}

TEST_F (ConsoleEditorTest, TheRouteAStripShowsIsTheRouteARenderPlaysAtTheRoundingEdges)
{
    // The editor sets the live desk's routes from the lanes between blocks;
    // a render sets them itself at each block's time. A lane value means
    // the same route word to both, or no word (the strip's own routes).
    struct Row { float laneValue; int word; };
    // Route words run 0 to 511 here; a lane value rounds half to even, and one that rounds outside
    // that range gives -1. So 0.5 → 0, 1.5 → 2, 2.5001 → 3, -0.5 → 0, -0.6 → -1 and 511.5 → 512 →
    // -1; 3.0e9 is past the int range and 4294967296 is one past the 32-bit unsigned range, yet
    // both must give -1 too.
    const Row rows[] = {
        { 0.4999f, 0 },   { 0.5f, 0 },       { 1.5f, 2 },       { 2.5f, 2 },      { 2.5001f, 3 },
        { -0.4f, 0 },     { -0.5f, 0 },      { -0.6f, -1 },     { 510.5f, 510 },  { 511.0f, 511 },
        { 511.5f, -1 },   { 512.0f, -1 },    { 3.0e9f, -1 },    { 4294967296.0f, -1 },
        { 4294968832.0f, -1 },               { -3.0e9f, -1 },
    };

    // Ids for 32 channels, then 8 buses, at indexes 0 to 39; applyRoutingAutomationAt is given the
    // array's data pointer.
    std::array<juce::String, 40> routeIds;

    for (int c = 0; c < 32; ++c)
        routeIds[(size_t) c] = "ch" + juce::String (c) + "_route";

    for (int b = 0; b < 8; ++b)
        routeIds[(size_t) (32 + b)] = "bus" + juce::String (b) + "_route";

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.laneValue, 4).toStdString());
        // Channel 3 and bus 6 carry the same lane value.
        loadPass (*engine, { { "ch3_route", row.laneValue }, { "bus6_route", row.laneValue } });
        engine->getTransport().position = 1.0;

        // "shown": the route the timer puts on the live desk between blocks.
        editor->timerCallback();
        EXPECT_EQ (ConsoleProbe::channelSection (*engine).routeOverride (3), row.word) << "shown";
        EXPECT_EQ (ConsoleProbe::busSection (*engine).readings (6).routeOverride, row.word) << "shown";

        // -7 marks both overrides, so the render path must overwrite them; a call that did nothing
        // would leave -7 and fail.
        ConsoleProbe::channelSection (*engine).setRouteOverride (3, -7);
        ConsoleProbe::busSection (*engine).setRouteOverride (6, -7);
        // "rendered": the route a render's block would set at 1 s.
        engine->applyRoutingAutomationAt (1.0, routeIds.data());
        EXPECT_EQ (ConsoleProbe::channelSection (*engine).routeOverride (3), row.word) << "rendered";
        EXPECT_EQ (ConsoleProbe::busSection (*engine).readings (6).routeOverride, row.word) << "rendered";
    }
}

TEST_F (ConsoleEditorTest, MetersMoveOnlyForStripsInsideTheView)
{
    engine->setEnabledChannelCount (32);
    // The new count is applied and laid out on this tick.
    editor->timerCallback();   // the count is shown and laid out
    ASSERT_EQ (editor->channelStrips[31].isVisible(), true);

    // Every channel peaks at -6 dB.
    for (int c = 0; c < 32; ++c)
        engine->getMeterSnapshot().channelPeakL[c] = -6.0f;

    editor->timerCallback();
    const auto visible = editor->visibleChannelRange();
    // 790 / 108 ≈ 7.3 columns, so strips 0 to 7 are at least partly in view; the range is
    // half-open.
    EXPECT_EQ (visible, juce::Range<int> (0, 8));   // 790 px of 108 px columns
    EXPECT_FLOAT_EQ (editor->channelStrips[0].faderMeter.target[0], -6.0f);
    EXPECT_FLOAT_EQ (editor->channelStrips[7].faderMeter.target[0], -6.0f);
    // Strips out of view keep the -60 floor as their target.
    EXPECT_FLOAT_EQ (editor->channelStrips[8].faderMeter.target[0], -60.0f);
    EXPECT_FLOAT_EQ (editor->channelStrips[31].faderMeter.target[0], -60.0f);

    // 24 × 108 = 2592 px brings strips 24 to 31 into view.
    editor->stripViewport.setViewPosition (24 * 108, 0);
    editor->timerCallback();
    EXPECT_EQ (editor->visibleChannelRange(), juce::Range<int> (24, 32));
    EXPECT_FLOAT_EQ (editor->channelStrips[31].faderMeter.target[0], -6.0f);
}

TEST_F (ConsoleEditorTest, KnobsOfStripsOutOfViewTakeWhatTheQueueGaveThemOnceInView)
{
    // Automation moves controls on every strip; the tick applies every value
    // to the parameters, but only the strips in view move their knobs then.
    // A strip scrolled into view shows where its controls ended up; a hand's
    // change shows at once wherever it is.
    engine->setEnabledChannelCount (32);
    editor->timerCallback();
    ASSERT_EQ (editor->visibleChannelRange(), juce::Range<int> (0, 8));

    // Values are given in the parameter's own units and queued in 0..1, as the queue holds them.
    const auto queue = [this] (const juce::String& id, float value)
    {
        auto* parameter = engine->getParameterState().getParameter (id);
        engine->getParameterQueue().push (parameter, parameter->convertTo0to1 (value));
    };

    queue ("ch2_eq_low_gain", 6.0f);
    queue ("ch20_eq_low_gain", 3.0f);
    // Two values for one parameter in one tick: the later, 6, is the one kept.
    queue ("ch20_eq_low_gain", 6.0f);
    editor->timerCallback();

    EXPECT_FLOAT_EQ (param ("ch2_eq_low_gain"), 6.0f);
    EXPECT_FLOAT_EQ (param ("ch20_eq_low_gain"), 6.0f);
    EXPECT_DOUBLE_EQ (editor->channelStrips[2].lowGainKnob.getValue(), 6.0);
    // The parameter reached 6 dB, but strip 20, out of view, keeps its knob at 0.
    EXPECT_DOUBLE_EQ (editor->channelStrips[20].lowGainKnob.getValue(), 0.0);

    // A change through the parameter itself, not the queue, reaches strip 21's knob at once though
    // it is out of view.
    engine->getParameterState().getParameter ("ch21_eq_mid_gain")->setValueNotifyingHost (
        engine->getParameterState().getParameter ("ch21_eq_mid_gain")->convertTo0to1 (-4.0f));
    EXPECT_DOUBLE_EQ (editor->channelStrips[21].midGainKnob.getValue(), -4.0);

    // 16 × 108 px brings strips 16 to 23 into view.
    editor->stripViewport.setViewPosition (16 * 108, 0);
    editor->timerCallback();
    EXPECT_EQ (editor->visibleChannelRange(), juce::Range<int> (16, 24));
    // On this tick strip 20 shows where its parameter ended up.
    EXPECT_DOUBLE_EQ (editor->channelStrips[20].lowGainKnob.getValue(), 6.0);
}

TEST_F (ConsoleEditorTest, APassPlayingItsAutomationSlowsTheRefreshAsAChannelPluginWindowDoes)
{
    auto& automation = engine->getAutomationManager();
    // A new pass, switched on, with no lanes.
    const int pass = automation.addPass();
    automation.setPassMode (pass, (int) AutomationPassMode::AutoOn);

    struct Row { const char* what; bool playing; int mode; int rate, interval; };
    // A pass on while playing lowers the refresh to 10 Hz, 100 ms; stopped, or with the pass off,
    // it is 15 Hz and 66 ms, 1000/15 truncated.
    const Row rows[] {
        { "playing with the pass on", true, (int) AutomationPassMode::AutoOn, 10, 100 },
        { "stopped", false, (int) AutomationPassMode::AutoOn, 15, 66 },
        { "playing with the pass off", true, (int) AutomationPassMode::Off, 15, 66 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        automation.setPassMode (pass, row.mode);
        engine->getTransport().playing = row.playing;
        editor->timerCallback();
        EXPECT_EQ (editor->refreshRateHz, row.rate);
        EXPECT_EQ (editor->getTimerInterval(), row.interval);
    }

    // Meanwhile the strips in view, and the focus panel's copy of a strip,
    // move their knobs on every second tick; the parameters take every value
    // on every tick.
    struct Knob { const char* what; std::function<void()> focus; const char* id; std::function<const juce::Slider&()> knob; };
    const Knob knobs[] {
        { "strip in view", [] {}, "ch2_eq_low_gain", [&]() -> const juce::Slider& { return editor->channelStrips[2].lowGainKnob; } },
        { "focus channel", [&] { editor->selectChannelFocus (2); }, "ch2_eq_low_gain",
          [&]() -> const juce::Slider& { return editor->focusPanel.channelStrip.lowGainKnob; } },
        { "focus bus", [&] { editor->selectBusFocus (1); }, "bus1_fader",
          [&]() -> const juce::Slider& { return editor->focusPanel.busStrip.fader; } },
        { "focus master", [&] { editor->selectMasterFocus(); }, "master_trim",
          [&]() -> const juce::Slider& { return editor->focusPanel.masterStrip.fader; } },
    };

    for (const auto& row : knobs)
    {
        SCOPED_TRACE (row.what);
        row.focus();
        // Each row starts playing with the pass on, so the slower refresh is in force.
        automation.setPassMode (pass, (int) AutomationPassMode::AutoOn);
        engine->getTransport().playing = true;
        editor->timerCallback();

        auto* parameter = engine->getParameterState().getParameter (row.id);
        const auto& range = parameter->getNormalisableRange();
        // Step n is n tenths of the way through the range: for 0..100, step 1 is 10 and step 4 is
        // 40.
        const auto valueAt = [&] (int step) { return range.start + 0.1f * (float) step * (range.end - range.start); };
        const auto& knob = row.knob();
        int shownOn = 0;

        for (int tick = 1; tick <= 4; ++tick)
        {
            const float value = valueAt (tick);
            engine->getParameterQueue().push (parameter, parameter->convertTo0to1 (value));
            editor->timerCallback();
            EXPECT_NEAR (param (row.id), value, 1.0e-4f);
            // Counts the ticks on which the knob shows the value just queued; moving on every
            // second tick gives 2 of 4.
            shownOn += std::abs (knob.getValue() - (double) value) < 1.0e-4 ? 1 : 0;
            // On a tick that skips the knob, it still shows the previous step, never an older one.
            EXPECT_GE (knob.getValue(), (double) valueAt (tick - 1) - 1.0e-4);
        }

        EXPECT_EQ (shownOn, 2);
        // Stopped, the refresh moves knobs on every tick again, so the next queued value shows
        // after one tick.
        engine->getTransport().playing = false;
        editor->timerCallback();
        engine->getParameterQueue().push (parameter, parameter->convertTo0to1 (valueAt (6)));
        editor->timerCallback();
        EXPECT_NEAR (knob.getValue(), (double) valueAt (6), 1.0e-4);
    }
}

TEST_F (ConsoleEditorTest, ASectionWhoseDeskIsTheOneOnRepaintsNoMoreThanItMoves)
{
    // The play head enters a section: its console-state text is applied. A
    // text that moves none of what the strips paint themselves (routes,
    // links, the tape) repaints nothing of the console; one that links a
    // pair repaints the console.
    engine->getTransport().sessionLength = 100.0;
    auto& arrangement = engine->getArrangementModel();
    // The divider at 0.5 splits the 100 s session; the test uses 10 s and 60 s as play-head points
    // on either side of it.
    arrangement.addDivider (0.5);

    // Sections 1 then 0 store the same desk, leaving section 0 current.
    for (const int section : { 1, 0 })
    {
        arrangement.setCurrentSection (section);
        editor->arrangementController.storeCurrentSection();
    }

    // The recorder collects every area the editor repaints; take returns it and starts afresh.
    auto& recorder = RepaintRecorder::attachTo (*editor);
    const auto strips = editor->getLocalArea (&editor->stripViewport, editor->stripViewport.getLocalBounds());
    ASSERT_FALSE (strips.isEmpty());
    const auto enter = [&] (double seconds)
    {
        engine->getTransport().position = seconds;
        editor->timerCallback();
        return recorder.take();
    };

    engine->getTransport().playing = true;
    // The first entry settles the recorder.
    enter (10.0);
    // Entering a section whose stored desk matches the live one repaints nothing over the strips.
    EXPECT_FALSE (enter (60.0).intersects (strips));

    // Section 1 with its first pair linked, the desk without.
    engine->getConsoleModel().stereoLink[0] = true;
    // Section 1 is stored with pair 0 linked and the live desk then unlinked, so entering section
    // 1 must change the link.
    arrangement.setCurrentSection (1);
    editor->arrangementController.storeCurrentSection();
    engine->getConsoleModel().stereoLink[0] = false;
    enter (10.0);
    // A link change repaints the whole editor and applies the stored link.
    EXPECT_EQ (enter (60.0).getBounds(), editor->getLocalBounds());
    EXPECT_TRUE (engine->getConsoleModel().stereoLink[0]);

    engine->getTransport().playing = false;
}

TEST_F (ConsoleEditorTest, QueueDrainWritesParametersAsProgramChangesNotUserMoves)
{
    auto* mute = engine->getParameterState().getParameter ("ch2_mute");
    engine->getParameterQueue().push (mute, 1.0f);
    // Channel 2 is armed, yet a value drained from the queue must still not count as the user
    // touching it.
    engine->getAutomationManager().channelArmed[2] = true;
    editor->timerCallback();
    EXPECT_FLOAT_EQ (param ("ch2_mute"), 1.0f);
    EXPECT_FALSE (engine->getAutomationManager().isTouched ("ch2_mute"));
}

//==============================================================================
TEST (ConsoleEditorActions, ChannelCountCycleTable)
{
    // A live count up to 8 moves to 16, 9 to 16 moves to 24, 17 to 24 moves to 32, and 25 to 32
    // wraps back to 8.
    const std::vector<std::pair<int, int>> table { { 1, 16 }, { 8, 16 }, { 9, 24 }, { 16, 24 }, { 17, 32 }, { 24, 32 },
                                                   { 25, 8 }, { 32, 8 } };

    for (auto [live, next] : table)
        EXPECT_EQ (ConsoleEditor::nextChannelCount (live), next) << live;
}

// Checks that cycling stops the refresh, applies the new count later, and arms only the added
// channels of a fully armed desk.
TEST_F (ConsoleEditorTest, CyclingTheChannelCountStopsTheRefreshUntilTheNewCountIsApplied)
{
    // A running timer, to see that the cycle stops it.
    editor->startTimer (66);
    engine->setEnabledChannelCount (24);

    // All 24 enabled channels armed: a fully armed desk.
    for (int c = 0; c < 24; ++c)
        engine->getAutomationManager().channelArmed[c] = true;

    const auto armsBefore = eventsWithCode (*engine, ARM_CHANGED).size();
    // The refresh stops first; the new count arrives later through the message loop.
    editor->cycleChannelCount();
    EXPECT_FALSE (editor->isTimerRunning());
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return engine->getConsoleModel().enabledChannels == 32; }));

    // The timer restarts once the 32 channels are applied.
    EXPECT_TRUE (editor->isTimerRunning());
    EXPECT_EQ (editor->channelCountButton.getButtonText(), "32 Ch");
    // Only the 8 new channels, 24 to 31, are armed, with one ARM_CHANGED each.
    EXPECT_EQ (eventsWithCode (*engine, ARM_CHANGED).size() - armsBefore, 8u);
    EXPECT_TRUE (engine->getAutomationManager().channelArmed[31].load());
    EXPECT_TRUE (editor->channelStrips[31].armButton.getToggleState());
    EXPECT_TRUE (editor->channelStrips[31].isVisible());
    // The last CHANNEL_COUNT event carries the new count.
    EXPECT_EQ (eventsWithCode (*engine, CHANNEL_COUNT).back().a, 32);
}

TEST_F (ConsoleEditorTest, ChannelCountChangeArmsNewChannelsOnlyOnAFullyArmedDeskAndMovesTheFocus)
{
    engine->setEnabledChannelCount (24);

    // 23 of 24 armed: not a fully armed desk.
    for (int c = 0; c < 23; ++c)
        engine->getAutomationManager().channelArmed[c] = true;

    // Given the new count first and the old one second; growing a partly armed desk leaves channel
    // 24 unarmed.
    editor->applyChannelCount (32, 24);
    EXPECT_FALSE (engine->getAutomationManager().channelArmed[24].load());

    editor->selectChannelFocus (20);
    // Shrinking to 8 moves the focus from channel 20 to channel 7, the last one left, and the
    // strip and panel follow.
    editor->applyChannelCount (8, 32);
    EXPECT_EQ (engine->getConsoleModel().enabledChannels, 8);
    EXPECT_EQ (editor->focusIndex, 7);
    EXPECT_EQ (editor->focusPanel.getShownIndex(), 7);
    EXPECT_TRUE (editor->channelStrips[7].selected);
    EXPECT_FALSE (editor->channelStrips[8].isVisible());
}

TEST_F (ConsoleEditorTest, MuteAllLeavesAnAutomatedMuteAloneSoloAllNeverSkips)
{
    // At 5 s the lanes drive ch3 mute and ch4 solo, both at 0.
    loadPass (*engine, { { "ch3_mute", 0.0f }, { "ch4_solo", 0.0f } });
    engine->getTransport().position = 5.0;

    // Mute all covers channels, buses, aux returns and the master, except the mute a lane drives.
    editor->setAllMute (true);
    EXPECT_FLOAT_EQ (param ("ch3_mute"), 0.0f);
    EXPECT_FLOAT_EQ (param ("ch2_mute"), 1.0f);
    EXPECT_FLOAT_EQ (param ("bus7_mute"), 1.0f);
    EXPECT_FLOAT_EQ (param ("aux2_mute"), 1.0f);
    EXPECT_FLOAT_EQ (param ("master_mute"), 1.0f);
    // Like the queue drain, mute all is not marked as a touch.
    EXPECT_FALSE (engine->getAutomationManager().isTouched ("ch2_mute"));

    // Solo all sets ch4 solo even though a lane drives it.
    editor->setAllSolo (true);
    EXPECT_FLOAT_EQ (param ("ch4_solo"), 1.0f);
    EXPECT_FLOAT_EQ (param ("bus0_solo"), 1.0f);

    // One GLOBAL_TOGGLE per command: a is 0 for the mute and 1 for the solo.
    const auto toggles = eventsWithCode (*engine, GLOBAL_TOGGLE);
    ASSERT_EQ (toggles.size(), 2u);
    EXPECT_EQ (toggles[0].a, 0);
    EXPECT_EQ (toggles[1].a, 1);
}

TEST_F (ConsoleEditorTest, ArmAllOffClearsChannelsAndBusesAndLogsOnlyChanges)
{
    engine->getAutomationManager().channelArmed[3] = true;
    engine->getAutomationManager().busArmed[2] = true;
    engine->getAutomationManager().masterArmed = true;
    // The strip's own button is armed too, to see it follow.
    editor->channelStrips[3].setArmed (true);

    // setAllArmed covers channels and buses, not the master arm.
    editor->setAllArmed (false);

    for (int c = 0; c < 32; ++c)
        EXPECT_FALSE (engine->getAutomationManager().channelArmed[c].load());

    EXPECT_FALSE (engine->getAutomationManager().busArmed[2].load());
    EXPECT_TRUE (engine->getAutomationManager().masterArmed.load());
    EXPECT_FALSE (editor->channelStrips[3].armButton.getToggleState());

    // Only flags that changed are logged: channel 3 (a = 3) and bus 2 (a = 102); the other 31
    // channels were already off.
    const auto arms = eventsWithCode (*engine, ARM_CHANGED);
    ASSERT_EQ (arms.size(), 2u);
    EXPECT_EQ (arms[0].a, 3);
    EXPECT_EQ (arms[1].a, 102);
}

TEST_F (ConsoleEditorTest, PairLinkToggleActsOnThePairOfEitherChannel)
{
    engine->getConsoleModel().channels[9].colourIndex = 4;
    // Channel 9 belongs to pair 4; linking leaves its colour alone.
    editor->toggleChannelPairLink (9);
    EXPECT_TRUE (engine->getConsoleModel().stereoLink[4]);
    EXPECT_EQ (engine->getConsoleModel().channels[9].colourIndex, 4);

    // Channel 8, the other half, unlinks the same pair and resets channel 9's colour to 0.
    editor->toggleChannelPairLink (8);
    EXPECT_FALSE (engine->getConsoleModel().stereoLink[4]);
    EXPECT_EQ (engine->getConsoleModel().channels[9].colourIndex, 0);

    // A fully linked pair: the toggle clears the plain link flag only.
    engine->getConsoleModel().stereoFullLink[5] = true;
    engine->getConsoleModel().stereoLink[5] = true;
    // Channel 10 maps to pair 5, whose full link stays set.
    editor->toggleChannelPairLink (10);
    EXPECT_FALSE (engine->getConsoleModel().stereoLink[5]);
    EXPECT_TRUE (engine->getConsoleModel().stereoFullLink[5]);

    // Three events in order with the pair index in a: the link with b = 1, then the unlink with b
    // = 0.
    const auto links = eventsWithCode (*engine, STEREO_LINK);
    ASSERT_EQ (links.size(), 3u);
    EXPECT_EQ (links[0].a, 4);
    EXPECT_EQ (links[0].b, 1);
    EXPECT_EQ (links[1].b, 0);
}

TEST_F (ConsoleEditorTest, FocusSelectionMarksOneStripAndShowsItInThePanel)
{
    // Selecting a bus unmarks the channel strip that was selected at start.
    editor->selectBusFocus (3);
    EXPECT_EQ (editor->focusKind, ConsoleEditor::FocusKind::bus);
    EXPECT_EQ (editor->focusPanel.getShownKind(), FocusPanelComponent::bus);
    EXPECT_FALSE (editor->channelStrips[0].selected);
    EXPECT_TRUE (editor->busSection.strips[3].selected);

    editor->selectMasterFocus();
    // The master has no index: -1.
    EXPECT_EQ (editor->focusIndex, -1);
    EXPECT_TRUE (editor->masterSection.selected);
    EXPECT_FALSE (editor->busSection.strips[3].selected);

    editor->selectAuxFocus (1);
    EXPECT_EQ (editor->focusPanel.getShownKind(), FocusPanelComponent::auxReturn);
    EXPECT_FALSE (editor->masterSection.selected);

    // The panel copies the strip's visible insert slot count.
    editor->channelStrips[5].setVisibleInsertSlotCount (6);
    editor->selectChannelFocus (5);
    EXPECT_TRUE (editor->channelStrips[5].selected);
    EXPECT_EQ (editor->focusPanel.channelStrip.getVisibleInsertSlotCount(), 6);
}

TEST_F (ConsoleEditorTest, MeterModeToggleFlipsTheDeskFlagAndCountsTheChange)
{
    // The count before the toggle, to see exactly one change counted.
    const int count = ConsoleProbe::vuModeChangeCount (*engine).load();
    editor->toggleMeterMode();
    EXPECT_TRUE (ConsoleProbe::vuRmsMode (*engine));
    EXPECT_EQ (ConsoleProbe::vuModeChangeCount (*engine).load(), count + 1);
}

//==============================================================================
TEST_F (ConsoleEditorTest, SidePanelExclusionTableWithFlashes)
{
    struct Row
    {
        const char* name;
        // The four flags are set directly before each row, not through presses.
        bool bus, aux, automation, tape;     // open before the press
        ConsoleEditor::SidePanel pressed;
        bool opens;
    };

    using P = ConsoleEditor::SidePanel;
    // BUS and AUX shut each other out; AUTO opens alongside either; TAPE refuses, and is refused
    // by, all three, and a press on an open TAPE closes it.
    const std::vector<Row> table {
        { "BUS open, AUX refused",       true,  false, false, false, P::aux,        false },
        { "AUX alone opens",             false, false, false, false, P::aux,        true },
        { "AUTO open, BUS opens",        false, false, true,  false, P::bus,        true },
        { "AUX with AUTO opens",         false, false, true,  false, P::aux,        true },
        { "TAPE open, BUS refused",      false, false, false, true,  P::bus,        false },
        { "TAPE open, AUX refused",      false, false, false, true,  P::aux,        false },
        { "TAPE open, AUTO refused",     false, false, false, true,  P::automation, false },
        { "BUS open, TAPE refused",      true,  false, false, false, P::tape,       false },
        { "AUX open, TAPE refused",      false, true,  false, false, P::tape,       false },
        { "AUTO open, TAPE refused",     false, false, true,  false, P::tape,       false },
        { "TAPE closes itself",          false, false, false, true,  P::tape,       true },
    };

    for (const auto& row : table)
    {
        SCOPED_TRACE (row.name);
        editor->busPanelOpen = row.bus;
        editor->auxPanelOpen = row.aux;
        editor->autoPanelOpen = row.automation;
        editor->tapePanelOpen = row.tape;

        bool* flag = nullptr;
        SidePanelTab* tab = nullptr;

        // Maps the pressed panel to its flag and its tab.
        switch (row.pressed)
        {
            case P::bus:        flag = &editor->busPanelOpen;  tab = &editor->busTab;  break;
            case P::aux:        flag = &editor->auxPanelOpen;  tab = &editor->auxTab;  break;
            case P::automation: flag = &editor->autoPanelOpen; tab = &editor->autoTab; break;
            case P::tape:       flag = &editor->tapePanelOpen; tab = &editor->tapeTab; break;
        }

        const bool before = *flag;
        tab->flashCount = 0;
        // A real click on the tab, as a user's.
        GuiTest::SyntheticMouse (*tab).click ({ 5.0f, 5.0f });
        // "opens" here means the flag changed, which for TAPE includes closing.
        EXPECT_EQ (*flag != before, row.opens);
        // A refused press starts a 16-step flash; an accepted one starts none.
        EXPECT_EQ (tab->flashCount, row.opens ? 0 : 16);
    }
}

// Checks the flash of a refused tab step by step, from its start to its timer stopping.
TEST_F (ConsoleEditorTest, ARefusedTabFlashesSixteenStepsAlternatingItsAlpha)
{
    editor->tapePanelOpen = true;
    // Refused because TAPE is open, so the BUS tab flashes.
    editor->toggleBusPanel();

    auto& tab = editor->busTab;
    EXPECT_EQ (tab.flashCount, 16);
    // Alpha 140 at the start, and a 33 ms timer counting the steps down.
    EXPECT_EQ (tab.fillColour().getAlpha(), 140);
    EXPECT_TRUE (tab.isTimerRunning());
    EXPECT_EQ (tab.getTimerInterval(), 33);

    for (int count = 15; count >= 0; --count)
    {
        tab.timerCallback();
        EXPECT_EQ (tab.flashCount, count);

        if (count > 0)
        {
            // Odd counts show alpha 217, even ones 140.
            EXPECT_EQ (tab.fillColour().getAlpha(), count % 2 != 0 ? 217 : 140) << count;
        }
    }

    // At 0 the fill is back to its plain colour; one more tick stops the timer.
    EXPECT_EQ (tab.fillColour(), juce::Colour (0xFF484848));
    tab.timerCallback();
    EXPECT_FALSE (tab.isTimerRunning());
}

TEST_F (ConsoleEditorTest, WheelScrollingCarriesFractionsOfAPixel)
{
    // Trace: 0 + 0.25 = 0.25 gives 0 px, remainder 0.25; 0.25 + 0.25 = 0.5 gives 1 px, remainder
    // -0.5; -0.5 - 1 = -1.5 gives -2 px, remainder 0.5.
    float remainder = 0.0f;
    EXPECT_EQ (ConsoleEditor::takeWholePixels (remainder, 0.25f), 0);
    EXPECT_EQ (ConsoleEditor::takeWholePixels (remainder, 0.25f), 1);   // 0.5 rounds away from zero
    EXPECT_FLOAT_EQ (remainder, -0.5f);
    EXPECT_EQ (ConsoleEditor::takeWholePixels (remainder, -1.0f), -2);   // -1.5
    EXPECT_FLOAT_EQ (remainder, 0.5f);

    engine->setEnabledChannelCount (32);
    editor->resized();
    const auto overStrips = mouseEventOn (*editor, { 400.0f, 300.0f });
    // A smooth, non-reversed, tiny downward delta; each such event adds a quarter pixel, as the
    // -0.5 remainder after two events matches the trace above.
    const juce::MouseWheelDetails smoothDown { 0.0f, -0.001f, false, true, false };

    editor->mouseWheelMove (overStrips, smoothDown);
    EXPECT_EQ (editor->stripViewport.getViewPositionX(), 0);
    editor->mouseWheelMove (overStrips, smoothDown);
    // Two quarter pixels make 0.5, which rounds to 1 px and leaves -0.5.
    EXPECT_EQ (editor->stripViewport.getViewPositionX(), 1);
    EXPECT_FLOAT_EQ (editor->stripScrollRemainderX, -0.5f);

    // A notched wheel over the master area scrolls it 900 px a unit, held to its content.
    const auto overMaster = overStrips.withNewPosition (juce::Point<float> (1200.0f, 300.0f));
    // Two notched units at 900 px each ask for 1800 px; the view stops at 1500 - 826 = 674, the
    // content height less the view's, and the scroll bar follows.
    editor->mouseWheelMove (overMaster, { 0.0f, -2.0f, false, false, false });
    EXPECT_EQ (editor->masterViewport.getViewPositionY(), 1500 - 826);
    EXPECT_EQ ((int) editor->masterScrollBar.getCurrentRangeStart(), 1500 - 826);

    // The scroll bars move the views to whole pixels.
    editor->scrollBarMoved (&editor->stripHScrollBar, 215.6);
    // 215.6 rounds to 216, and 10.2 to 10.
    EXPECT_EQ (editor->stripViewport.getViewPositionX(), 216);
    editor->scrollBarMoved (&editor->masterScrollBar, 10.2);
    EXPECT_EQ (editor->masterViewport.getViewPositionY(), 10);
}

TEST_F (ConsoleEditorTest, TheWheelOverAKnobsValueBoxScrollsTheStripsLikeAnywhereElse)
{
    engine->setEnabledChannelCount (32);
    editor->setSize (1600, 1000);
    editor->addToDesktop (0);
    editor->setVisible (true);
    auto* peer = editor->getPeer();
    ASSERT_NE (peer, nullptr);

    // Every value box of a channel strip's knobs, as the pointer finds it.
    std::vector<juce::Label*> valueBoxes;
    // Only visible knobs of strip 0 and their visible value boxes, two levels down.
    for (auto* child : editor->channelStrips[0].getChildren())
        if (auto* knob = dynamic_cast<juce::Slider*> (child); knob != nullptr && knob->isVisible())
            for (auto* grandChild : knob->getChildren())
                if (auto* box = dynamic_cast<juce::Label*> (grandChild); box != nullptr && box->isVisible())
                    valueBoxes.push_back (box);

    // A channel strip is expected to show at least five value boxes.
    ASSERT_GE (valueBoxes.size(), 5u);
    juce::int64 time = juce::Time::currentTimeMillis();
    int wheeled = 0;

    for (auto* box : valueBoxes)
    {
        const auto centre = editor->getLocalArea (box, box->getLocalBounds()).getCentre().toFloat();

        // The centre is hit-tested; a box covered or out of view is skipped.
        if (editor->getComponentAt (centre.toInt()) != box)
            continue;   // scrolled out of the view

        ++wheeled;

        // Scrolled back to 0 each time, so any move comes from this one wheel event.
        editor->stripViewport.setViewPosition (0, 0);
        // Each event carries a time 100 ms after the previous one.
        peer->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse, centre, time += 100,
                                { 0.0f, -0.5f, false, false, false });
        // The wheel scrolls the strips right even over a value box.
        EXPECT_GT (editor->stripViewport.getViewPositionX(), 0) << box->getText();
    }

    // At least one box must have been reachable, or the test proved nothing.
    EXPECT_GE (wheeled, 1);
    editor->removeFromDesktop();
}

TEST_F (ConsoleEditorTest, TheWheelNeverTurnsAKnobOfAnyStripOrPanel)
{
    // Every knob and fader on screen in each view, and the value box of each,
    // under the pointer of a window that the wheel turns: no control moves.
    // In the TAPE panel, too short for its content here, the wheel scrolls it.
    engine->setEnabledChannelCount (32);
    // 700 px tall, so the TAPE panel is shorter than its content.
    editor->setSize (1600, 700);
    editor->addToDesktop (0);
    editor->setVisible (true);
    auto* peer = editor->getPeer();
    ASSERT_NE (peer, nullptr);
    juce::int64 time = juce::Time::currentTimeMillis();

    const auto settle = [&]
    {
        // 30 ticks let a panel slide fully open: the tape panel needs 15 at 60 px a tick.
        for (int tick = 0; tick < 30; ++tick)
            editor->timerCallback();
    };

    const auto slidersShowing = [&]
    {
        std::vector<juce::Slider*> found;
        // Walks every showing component below the editor, collecting sliders at any depth.
        std::function<void (juce::Component&)> walk = [&] (juce::Component& c)
        {
            for (auto* child : c.getChildren())
            {
                if (! child->isShowing())
                    continue;

                if (auto* slider = dynamic_cast<juce::Slider*> (child))
                    found.push_back (slider);

                walk (*child);
            }
        };
        walk (*editor);
        return found;
    };

    struct View { const char* name; std::function<void()> show; };
    auto& e = *editor;
    // Views build on each other: the AUX view closes BUS first, and the TAPE view closes AUX,
    // since TAPE is refused while another panel is open.
    const View views[] = {
        { "channels and master", [&] {} },
        { "focus bus", [&] { e.selectBusFocus (1); } },
        { "focus aux", [&] { e.selectAuxFocus (0); } },
        { "BUS panel", [&] { e.toggleBusPanel(); } },
        { "AUX panel", [&] { e.toggleBusPanel(); e.toggleAuxPanel(); } },
        { "TAPE panel", [&] { e.toggleAuxPanel(); e.toggleTapePanel(); } },
    };

    for (const auto& view : views)
    {
        SCOPED_TRACE (view.name);
        view.show();
        settle();

        int wheeled = 0;

        for (auto* slider : slidersShowing())
        {
            // The slider and each of its showing value boxes are tried.
            std::vector<juce::Component*> targets { slider };

            for (auto* box : slider->getChildren())
                if (dynamic_cast<juce::Label*> (box) != nullptr && box->isShowing())
                    targets.push_back (box);

            for (auto* target : targets)
            {
                const auto centre = editor->getLocalArea (target, target->getLocalBounds()).getCentre();

                // A centre outside the window, or one that hits another component, is skipped.
                if (! editor->getLocalBounds().contains (centre) || editor->getComponentAt (centre) != target)
                    continue;   // covered, or scrolled out of the window

                const auto before = slider->getValue();
                peer->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse, centre.toFloat(), time += 100,
                                        { 0.0f, -0.5f, false, false, false });
                // The value must not change at all.
                EXPECT_EQ (slider->getValue(), before) << slider->getComponentID() << " " << slider->getTooltip()
                                                      << (target == slider ? "" : " (value box)");
                ++wheeled;
            }
        }

        // At least two targets per view, so no view passes by finding nothing.
        EXPECT_GE (wheeled, 2);
    }

    // The TAPE panel scrolls over a track's drive knob and over its value box.
    auto& tape = *editor->tapePanel;
    // The panel has a vertical bar, being too short for its content here.
    ASSERT_TRUE (tape.verticalBar.isVisible());

    for (const bool overBox : { false, true })
    {
        // Back to the top each pass, so the offset check sees this wheel's move alone.
        tape.verticalBar.setCurrentRangeStart (0.0, juce::sendNotificationSync);
        auto& knob = tape.trackKnobs[2];
        juce::Component* target = &knob;

        // The knob's label child becomes the target instead.
        if (overBox)
            for (auto* child : knob.getChildren())
                if (dynamic_cast<juce::Label*> (child) != nullptr)
                    target = child;

        const auto centre = editor->getLocalArea (target, target->getLocalBounds()).getCentre();
        // The target must be what the pointer finds at its centre.
        ASSERT_EQ (editor->getComponentAt (centre), target);
        const auto before = knob.getValue();
        peer->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse, centre.toFloat(), time += 100,
                                { 0.0f, -0.5f, false, false, false });
        // The panel scrolls down while the knob stays where it was.
        EXPECT_GT (tape.verticalOffset, 0) << (overBox ? "over the value box" : "over the knob");
        EXPECT_EQ (knob.getValue(), before);
    }

    editor->removeFromDesktop();
}

TEST_F (ConsoleEditorTest, AfterATypedEntryClosesTheSpaceBarReachesTheTransportAgain)
{
    // A non-zero session length lets Space start the transport.
    engine->getTransport().sessionLength = 60.0;
    auto* peer = showWithKeyboardFocus();
    ASSERT_NE (peer, nullptr);

    // Space typed through the window: whatever holds the focus hears it first.
    const auto spaceStartsOrStops = [&]
    {
        const bool wasPlaying = engine->getTransport().isPlaying();
        // Sent through the peer, so the focused component hears the key first.
        peer->handleKeyPress (juce::KeyPress (' ', juce::ModifierKeys(), ' '));
        return engine->getTransport().isPlaying() != wasPlaying;
    };

    const auto typeInto = [] (juce::TextEditor& entry, const juce::String& text)
    {
        // Text set without notifying, then Return commits it as a user's typing would.
        entry.setText (text, false);
        entry.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    };

    // The tempo.
    auto& bpm = editor->transportBar.bpmLabel;
    // Opens the tempo label's text editor and waits until it holds the focus.
    bpm.showEditor();
    ASSERT_NE (bpm.getCurrentTextEditor(), nullptr);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return bpm.getCurrentTextEditor()->hasKeyboardFocus (false); }));
    typeInto (*bpm.getCurrentTextEditor(), "128");
    // The focus must come back to the editor after the entry closes.
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return editor->hasKeyboardFocus (false); }));
    EXPECT_TRUE (spaceStartsOrStops());

    // A fader's typed level.
    auto& master = editor->masterSection;
    // The readout's centre, in editor coordinates.
    const auto readout = editor->getLocalArea (&master.faderReadout, master.faderReadout.getLocalBounds()).getCentre().toFloat();
    // A double click on the readout, turned into the master section's coordinates.
    master.mouseDoubleClick (mouseEventOn (*editor, readout).getEventRelativeTo (&master));
    // The typed entry is found by its component ID.
    auto* typedLevel = GuiTest::findById<juce::TextEditor> (master, TypedFaderEntry::editorComponentId);
    ASSERT_NE (typedLevel, nullptr);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return typedLevel->hasKeyboardFocus (false); }));
    typeInto (*typedLevel, "-6");
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return editor->hasKeyboardFocus (false); }));
    EXPECT_TRUE (spaceStartsOrStops());

    editor->removeFromDesktop();
}

// Checks the bus routing menu in both places it shows, and a channel's in the focus panel, each
// choice made by a click and keys.
TEST_F (ConsoleEditorTest, EveryRoutingMenuActsAlikeInItsStripAndInTheFocusPanel)
{
    // The bus panel's strip and its twin in the focus panel, each menu opened
    // by a click and answered by keys through the window.
    editor->setSize (1600, 1000);
    editor->addToDesktop (0);
    editor->setVisible (true);
    auto* peer = editor->getPeer();
    ASSERT_NE (peer, nullptr);
    // A reference, so later reads see the model as the menu commands change it.
    const auto& tape = engine->getConsoleModel().tapeSystem;

    // Returns an AssertionResult so each failure says why: a covered button, no menu, or which
    // items the menu had.
    const auto choose = [&] (juce::Button& routing, const juce::String& item)
    {
        if (! GuiTest::clickThroughWindow (*editor, routing))
            return ::testing::AssertionFailure() << "the routing button is covered";

        if (! MessageLoop::runUntil ([] { return GuiTest::openMenu() != nullptr; }))
            return ::testing::AssertionFailure() << "no menu opened";

        if (! GuiTest::chooseMenuItem (*peer, item))
            return ::testing::AssertionFailure() << "no item \"" << item << "\" in " << GuiTest::openMenuItems().joinIntoString (", ");

        // Waits for the menu to close before the next choice.
        MessageLoop::runUntil ([] { return GuiTest::openMenu() == nullptr; });
        return ::testing::AssertionSuccess();
    };

    // Counts BASE_COMMITTED events; each routing change is expected to add at least one.
    const auto baseCommits = [&] { return EngineTestHelpers::eventsWithCode (*engine, BASE_COMMITTED).size(); };

    // The focus panel's bus strip first, then the bus panel's own strip.
    for (const bool inFocusPanel : { true, false })
    {
        SCOPED_TRACE (inFocusPanel ? "focus panel" : "bus panel");
        editor->selectBusFocus (2);

        if (! inFocusPanel)
        {
            // Opens the bus panel and runs ticks until it has slid open.
            editor->toggleBusPanel();

            for (int tick = 0; tick < 30; ++tick)
                editor->timerCallback();
        }

        auto& strip = inFocusPanel ? editor->focusPanel.busStrip : editor->busSection.strips[2];
        ASSERT_TRUE (strip.isShowing());

        // "To Tape" sends the buses to the tape machine, and again brings them back.
        for (const bool toTape : { true, false })
        {
            // "To Tape" chosen twice: first onto the tape machine, then back off it.
            const auto commits = baseCommits();
            ASSERT_TRUE (choose (strip.routingButton, "To Tape"));
            // On tape is read as enabled with routingMode 2.
            EXPECT_TRUE (MessageLoop::runUntil ([&] { return (tape.enabled && tape.routingMode == 2) == toTape; }))
                << (toTape ? "not on tape" : "still on tape");
            EXPECT_GT (baseCommits(), commits);
        }

        // A route: the bus leaves the master, and the base mix takes it in.
        const auto commits = baseCommits();
        // "Master" flips the bus's master route; chosen twice, it returns to where it started.
        const bool wasToMaster = engine->getConsoleModel().buses[2].route.toMaster();
        ASSERT_TRUE (choose (strip.routingButton, "Master"));
        EXPECT_TRUE (MessageLoop::runUntil ([&] { return engine->getConsoleModel().buses[2].route.toMaster() != wasToMaster; }));
        EXPECT_GT (baseCommits(), commits);
        ASSERT_TRUE (choose (strip.routingButton, "Master"));
        EXPECT_TRUE (MessageLoop::runUntil ([&] { return engine->getConsoleModel().buses[2].route.toMaster() == wasToMaster; }));
    }

    // A channel's route, in the focus panel.
    editor->busPanelOpen = false;
    // With the bus panel's flag cleared directly above, the channel focus fills the focus panel.
    editor->selectChannelFocus (1);

    for (int tick = 0; tick < 30; ++tick)
        editor->timerCallback();

    const auto commits = baseCommits();
    ASSERT_TRUE (choose (editor->focusPanel.channelStrip.routingButton, "Bus 4"));
    // "Bus 4" is bit 3 of the mask: buses counted from 1, bits from 0.
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return (engine->getConsoleModel().channels[1].route.busMask() & (1 << 3)) != 0; }));
    EXPECT_GT (baseCommits(), commits);

    editor->removeFromDesktop();
}

TEST_F (ConsoleEditorTest, APressOnTheStripsOwnBodyClosesItsTypedEntry)
{
    // On every strip kind, in its place and in the focus panel: a double click
    // on the readout opens the typed entry, a press on the strip's body (which
    // takes no focus itself) closes it, and Space works the transport again.
    engine->getTransport().sessionLength = 60.0;
    auto* peer = showWithKeyboardFocus();
    ASSERT_NE (peer, nullptr);

    // Presses and releases go through the editor's peer, so hit-testing and focus work as for a
    // user.
    GuiTest::PeerMouse mouse (*editor);
    const auto clickAt = [&] (juce::Point<int> p)
    {
        // Two clickAt calls in a row make the double click that opens the entry.
        mouse.press (p.toFloat());
        mouse.release (p.toFloat());
    };

    const auto settle = [&]
    {
        for (int tick = 0; tick < 30; ++tick)
            editor->timerCallback();
    };

    struct Row
    {
        const char* name;
        std::function<void()> show;
        std::function<StripComponentBase&()> strip;
        std::function<juce::Label&()> readout;
    };

    auto& e = *editor;
    // The show lambdas build on each other: "aux return" closes the bus panel opened by "bus
    // strip" and then opens the aux panel.
    const Row rows[] = {
        { "channel strip", [&] { e.selectChannelFocus (0); }, [&]() -> StripComponentBase& { return e.channelStrips[2]; },
          [&]() -> juce::Label& { return e.channelStrips[2].faderReadout; } },
        { "master section", [&] {}, [&]() -> StripComponentBase& { return e.masterSection; },
          [&]() -> juce::Label& { return e.masterSection.faderReadout; } },
        { "focus channel", [&] { e.selectChannelFocus (3); }, [&]() -> StripComponentBase& { return e.focusPanel.channelStrip; },
          [&]() -> juce::Label& { return e.focusPanel.channelStrip.faderReadout; } },
        { "focus master", [&] { e.selectMasterFocus(); }, [&]() -> StripComponentBase& { return e.focusPanel.masterStrip; },
          [&]() -> juce::Label& { return e.focusPanel.masterStrip.faderReadout; } },
        { "bus strip", [&] { e.toggleBusPanel(); }, [&]() -> StripComponentBase& { return e.busSection.strips[1]; },
          [&]() -> juce::Label& { return e.busSection.strips[1].faderReadout; } },
        { "aux return", [&] { e.toggleBusPanel(); e.toggleAuxPanel(); }, [&]() -> StripComponentBase& { return e.auxSection.returns[0]; },
          [&]() -> juce::Label& { return e.auxSection.returns[0].faderReadout; } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        row.show();
        settle();

        auto& strip = row.strip();
        auto& readout = row.readout();
        ASSERT_TRUE (readout.isShowing());

        // Scrolled so that the readout is in view, as a user would scroll to it.
        for (auto* c = readout.getParentComponent(); c != nullptr; c = c->getParentComponent())
            if (auto* viewport = dynamic_cast<juce::Viewport*> (c))
                if (auto* viewed = viewport->getViewedComponent())
                {
                    // Only the vertical position moves, centring the readout in the viewport and
                    // never going below 0.
                    const auto at = viewed->getLocalArea (&readout, readout.getLocalBounds());
                    viewport->setViewPosition (viewport->getViewPositionX(), juce::jmax (0, at.getCentreY() - viewport->getHeight() / 2));
                }

        // A point of the strip's own body: nothing of its own lies under it.
        std::optional<juce::Point<int>> body;
        const auto area = editor->getLocalArea (&strip, strip.getLocalBounds());

        // Scans every 2 px across and 3 px down, inside a small inset, for the first point where
        // the strip itself, not a child, is hit.
        for (int y = area.getY() + 4; y < area.getBottom() && ! body; y += 3)
            for (int x = area.getX() + 2; x < area.getRight() && ! body; x += 2)
                if (editor->getComponentAt (juce::Point<int> (x, y)) == &strip)
                    body = juce::Point<int> (x, y);

        ASSERT_TRUE (body.has_value());

        const auto readoutCentre = editor->getLocalArea (&readout, readout.getLocalBounds()).getCentre();
        // The readout's centre hits the readout, a child of it, or the strip.
        ASSERT_TRUE (editor->getComponentAt (readoutCentre) == &readout || readout.isParentOf (editor->getComponentAt (readoutCentre))
                     || editor->getComponentAt (readoutCentre) == &strip);
        clickAt (readoutCentre);
        clickAt (readoutCentre);
        ASSERT_TRUE (MessageLoop::runUntil ([&] { return strip.getTypedFaderEntry().isOpen(); }));
        auto* entry = strip.getTypedFaderEntry().getEditor();
        // The entry must hold the focus before its closing is tested.
        ASSERT_TRUE (MessageLoop::runUntil ([&] { return entry->hasKeyboardFocus (false); }));

        clickAt (*body);
        EXPECT_FALSE (strip.getTypedFaderEntry().isOpen());
        // The entry is gone from the component tree, not only closed.
        EXPECT_EQ (GuiTest::findById (*editor, TypedFaderEntry::editorComponentId), nullptr);

        const bool wasPlaying = engine->getTransport().isPlaying();
        peer->handleKeyPress (juce::KeyPress (' ', juce::ModifierKeys(), ' '));
        EXPECT_NE (engine->getTransport().isPlaying(), wasPlaying) << "Space did not reach the transport";

        // Stops the transport if this row started it, so the next row begins stopped.
        if (engine->getTransport().isPlaying())
            peer->handleKeyPress (juce::KeyPress (' ', juce::ModifierKeys(), ' '));
    }

    editor->removeFromDesktop();
}

TEST_F (ConsoleEditorTest, SpaceBarStartsAndStopsTheTransportPlainSpaceOnly)
{
    engine->getTransport().sessionLength = 60.0;
    // Plain Space toggles the transport, start then stop, and each press is consumed.
    EXPECT_TRUE (editor->keyPressed (juce::KeyPress (' ', juce::ModifierKeys(), 0)));
    EXPECT_TRUE (engine->getTransport().isPlaying());
    EXPECT_TRUE (editor->keyPressed (juce::KeyPress (' ', juce::ModifierKeys(), 0)));
    EXPECT_FALSE (engine->getTransport().isPlaying());

    // Ctrl+Space and other keys are not consumed and leave the transport alone.
    EXPECT_FALSE (editor->keyPressed (juce::KeyPress (' ', juce::ModifierKeys::ctrlModifier, 0)));
    EXPECT_FALSE (editor->keyPressed (juce::KeyPress ('a', juce::ModifierKeys(), 0)));
    EXPECT_FALSE (engine->getTransport().isPlaying());

    // Space in another of the console's windows reaches the transport on the next tick.
    juce::Component other;
    // The editor's Space listener is added to another component.
    editor->listenForSpaceBar (other);
    SpaceBarKeyListener listener;
    // A listener in another window only records a plain Space; Shift+Space is refused.
    EXPECT_TRUE (listener.keyPressed (juce::KeyPress (' ', juce::ModifierKeys(), 0), &other));
    EXPECT_FALSE (listener.keyPressed (juce::KeyPress (' ', juce::ModifierKeys::shiftModifier, 0), &other));
    // The next tick starts the transport and clears the shared flag.
    editor->timerCallback();
    EXPECT_TRUE (engine->getTransport().isPlaying());
    EXPECT_FALSE (spacePressedFlag.load());
    // The editor's listener is detached before the local component goes out of scope.
    other.removeKeyListener (&editor->spaceBarListener);
}

TEST_F (ConsoleEditorTest, TapeReturnPansFollowTheirSourcesExceptWhileRendering)
{
    // Channel to tape marks track 3 active; channel 3's return is channel 19, sixteen further on.
    ASSERT_TRUE (engine->setChannelToTape (true));
    ASSERT_TRUE (engine->getConsoleModel().tapeSystem.trackActive[3]);
    editor->timerCallback();

    {
        auto render = holdRender();
        EngineTestHelpers::setParameter (*engine, "ch3_pan", -40.0f);
        editor->timerCallback();
        // During a render the return's pan does not follow its source.
        EXPECT_NE (param ("ch19_pan"), -40.0f);
    }

    EngineTestHelpers::setParameter (*engine, "ch3_pan", -40.0f);
    editor->timerCallback();
    // With no render, channel 19's pan copies channel 3's and is not marked touched.
    EXPECT_FLOAT_EQ (param ("ch19_pan"), -40.0f);
    EXPECT_FALSE (engine->getAutomationManager().isTouched ("ch19_pan"));

    // The returns carry their sources' names on the next third tick.
    engine->getConsoleModel().channels[3].name = "Snare";
    tickToThird();
    // The return's name is its source's with " [Tape]" added.
    EXPECT_EQ (engine->getConsoleModel().channels[19].name, "Snare [Tape]");
}

TEST_F (ConsoleEditorTest, ARenderOwnsTheDeskItsStripsNeitherReadNorWriteItUntilItEnds)
{
    // A render writes each section's routes and links from its own thread:
    // the refresh leaves the desk alone until the render is over.
    const auto caption = [this] (int c) { return editor->channelStrips[(size_t) c].routingButton.getButtonText(); };
    tickToThird();
    const auto before = caption (2);

    {
        auto render = holdRender();
        // A route change while the render holds the engine: the caption must stay as it was.
        engine->getConsoleModel().channels[2].route.set (false, 1 << 1);
        tickToThird();
        EXPECT_EQ (caption (2), before);
    }

    // The render put the desk back as it found it; what changes after it shows.
    engine->getConsoleModel().channels[2].route.set (false, 1 << 1);
    // The same change after the render shows on the next third tick.
    tickToThird();
    EXPECT_NE (caption (2), before);

    // In channel-to-tape mode the returns copy their sources' links.
    ASSERT_TRUE (engine->setChannelToTape (true));
    tickToThird();

    {
        auto render = holdRender();
        engine->getConsoleModel().stereoLink[0] = true;
        tickToThird();
        // Pair 0's return pair is pair 8, channels 16 and 17; during the render it does not copy
        // the link.
        EXPECT_FALSE (engine->getConsoleModel().stereoLink[8]);
    }

    engine->getConsoleModel().stereoLink[0] = true;
    tickToThird();
    // Afterwards it copies the link on the next third tick.
    EXPECT_TRUE (engine->getConsoleModel().stereoLink[8]);
}

// Checks that desk moves made while a render runs, and undone before it ends, leave the stored
// section unmarked, while a later user change marks it.
TEST_F (ConsoleEditorTest, ARendersOwnMovesOfTheDeskNeverMarkTheRecalledSectionModified)
{
    // A render puts each section's desk on from its own thread and the desk
    // as it found it back at its end: none of that is the user's edit.
    engine->getTransport().sessionLength.store (100.0);
    engine->getArrangementModel().resetToFullSong();
    engine->getArrangementModel().addDivider (0.5);
    engine->getArrangementModel().setCurrentSection (0);
    // Section 0 stored with the desk as it is now.
    editor->arrangementController.storeCurrentSection();
    ASSERT_TRUE (engine->getArrangementModel().hasSnapshot (0));

    // Three ticks settle the baseline before the check.
    for (int tick = 0; tick < 3; ++tick)
        editor->timerCallback();

    ASSERT_FALSE (engine->getArrangementModel().isSectionModified (0));

    const int mask = engine->getConsoleModel().channels[5].route.busMask();

    {
        auto render = holdRender();
        // Inside the render the route and the tape speed are changed, then put back before it
        // ends.
        engine->getConsoleModel().channels[5].route.setBusMask (mask ^ 1);
        engine->setTapeSpeed (2);

        for (int tick = 0; tick < 6; ++tick)
            editor->timerCallback();

        engine->getConsoleModel().channels[5].route.setBusMask (mask);
        engine->setTapeSpeed (1);
    }

    for (int tick = 0; tick < 6; ++tick)
        editor->timerCallback();

    // None of those moves marked the section, and the store button stays in state 2, as the
    // session-load test also expects.
    EXPECT_FALSE (engine->getArrangementModel().isSectionModified (0));
    EXPECT_EQ (editor->arrangementController.storeButtonState(), 2);

    // The user's own change after it still marks it.
    engine->getConsoleModel().channels[5].route.setBusMask (mask ^ 1);
    // One tick is enough to mark a real change.
    editor->timerCallback();
    EXPECT_TRUE (engine->getArrangementModel().isSectionModified (0));
}

TEST_F (ConsoleEditorTest, FirstShowFitLeavesAWindowMaximisedByItsOwnPropertyAlone)
{
    engine->setEnabledChannelCount (8);
    // Any scale change clears windowFitted, asking for a new fit.
    editor->setScaleFactor (1.0f);
    EXPECT_FALSE (editor->windowFitted);   // every scale change asks for a new fit

    juce::DocumentWindow window ("Console", juce::Colours::black, 0, false);
    window.setUsingNativeTitleBar (false);
    // The window shows the editor without owning it; clearContentComponent at the end detaches it
    // before the fixture destroys the editor.
    window.setContentNonOwned (editor.get(), true);
    window.getProperties().set ("zorvMaximised", true);
    window.setTopLeftPosition (1500, 600);   // far enough right that a fit would shrink it
    window.addToDesktop();
    window.setVisible (true);
    MessageLoop::runUntil ([&] { return editor->isShowing(); });

    // The fit runs on a tick once the editor is showing; with the maximised property set, the
    // width stays 1280.
    editor->timerCallback();
    EXPECT_TRUE (editor->windowFitted);
    EXPECT_EQ (editor->getWidth(), 1280);

    window.getProperties().set ("zorvMaximised", false);
    // Property cleared and a fit asked for again: the window placed far right is shrunk to stay on
    // the display, to no less than 480 px.
    editor->windowFitted = false;
    editor->timerCallback();
    EXPECT_TRUE (editor->windowFitted);
    EXPECT_LT (editor->getWidth(), 1280);   // kept on the display
    EXPECT_GE (editor->getWidth(), 480);

    window.clearContentComponent();
}

TEST_F (ConsoleEditorTest, SlotMarkersFollowTheStoreEveryFourthTickAndOnlyOnChange)
{
    // Lanes on a channel plug-in parameter, a bus slot's bypass and an aux slot's parameter; aux
    // ids count from 1, so aux2_ins0 is returns[1].slots[0].
    loadPass (*engine, { { "ch1_ins2_p5", 0.3f }, { "bus0_ins1_bypass", 1.0f }, { "aux2_ins0_p0", 0.5f } });

    for (int tick = 0; tick < 3; ++tick)
        editor->timerCallback();

    // Markers update only on every fourth tick, so three ticks leave them at 0.
    EXPECT_EQ (editor->channelStrips[1].insertSlots[2].marker, 0);   // not before the fourth tick
    editor->timerCallback();
    // 1 marks a slot that has a lane in the pass; slot 1 of channel 1 has none.
    EXPECT_EQ (editor->channelStrips[1].insertSlots[2].marker, 1);
    EXPECT_EQ (editor->channelStrips[1].insertSlots[1].marker, 0);
    EXPECT_EQ (editor->busSection.strips[0].slots[1].marker, 1);
    EXPECT_EQ (editor->auxSection.returns[1].slots[0].marker, 1);

    // A new locked pass holding only the channel lane replaces the old one.
    loadPass (*engine, { { "ch1_ins2_p5", 0.3f } }, true);
    editor->selectChannelFocus (1);

    for (int tick = 0; tick < 4; ++tick)
        editor->timerCallback();

    // Locked gives marker 2, in the strip and in the focus panel's copy; the bus slot lost its
    // lane and goes back to 0.
    EXPECT_EQ (editor->channelStrips[1].insertSlots[2].marker, 2);   // a locked pass holds it
    EXPECT_EQ (editor->focusPanel.channelStrip.insertSlots[2].marker, 2);
    EXPECT_EQ (editor->busSection.strips[0].slots[1].marker, 0);
}

TEST_F (ConsoleEditorTest, TheManualNamesEveryButtonOfTheHeaderAndTheStrips)
{
    editor->setSize (1600, 1000);
    // A third tick so the captions are current.
    tickToThird();

    juce::StringArray texts;
    // Visible text buttons with non-empty text, each collected once.
    std::function<void (juce::Component&)> collect = [&] (juce::Component& c)
    {
        if (! c.isVisible())
            return;

        if (auto* button = dynamic_cast<juce::TextButton*> (&c); button != nullptr && button->getButtonText().isNotEmpty())
            texts.addIfNotAlreadyThere (button->getButtonText());

        for (auto* child : c.getChildren())
            collect (*child);
    };

    // Only the editor's children that end above the body count as the header.
    for (auto* child : editor->getChildren())
        if (child->getBottom() <= ConsoleEditorLayout::bodyTop)
            collect (*child);

    const auto headerButtons = texts.size();
    EXPECT_GE (headerButtons, 10);   // scan, reset, count, render, five session commands, audio, help

    for (juce::Component* strip : { (juce::Component*) &editor->channelStrips[0], (juce::Component*) &editor->busSection.strips[0],
                                    (juce::Component*) &editor->masterSection, (juce::Component*) &editor->auxSection.returns[0] })
        collect (*strip);

    EXPECT_TRUE (texts.contains ("LINK INSERTS"));

    // The arrangement strip, the automation panel with a pass, the tape panel.
    editor->toggleAutomationPanel();
    // A new pass adds a row whose buttons are read too.
    editor->automationSection->newPassButton.triggerClick();   // a pass row to read too
    MessageLoop::runFor (20);
    for (int tick = 0; tick < 20; ++tick)
        editor->timerCallback();
    for (juce::Component* part : { (juce::Component*) editor->arrangementStrip.get(), (juce::Component*) editor->automationSection.get() })
        collect (*part);

    editor->toggleAutomationPanel();
    editor->toggleTapePanel();
    for (int tick = 0; tick < 20; ++tick)
        editor->timerCallback();
    collect (*editor->tapePanel);

    // Buttons of the arrangement strip, the automation panel and the tape panel.
    for (const auto* expected : { "+Div", "Store", "Clear", "Lock", "Sec Rec", "+ New Pass", "Arm All", "Undo Rec",
                                  "OFF", "X", "TAPE ON" })
        EXPECT_TRUE (texts.contains (expected)) << expected;

    // The Desk menu's items, its submenu's too.
    std::function<void (const juce::PopupMenu&)> collectMenu = [&] (const juce::PopupMenu& menu)
    {
        // Walks the menu's items and its submenus recursively.
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            const auto& item = it.getItem();

            if (item.text.isNotEmpty())
                texts.addIfNotAlreadyThere (item.text);

            if (item.subMenu != nullptr)
                collectMenu (*item.subMenu);
        }
    };
    collectMenu (editor->sessionControls.buildDeskMenu());
    EXPECT_TRUE (texts.contains ("Pin this unit as my desk"));

    // Each named in quotes, as the manual names what is written on the screen.
    const auto manual = helpManualText();
    // Each on-screen text must appear in the manual inside double quotes.
    for (const auto& text : texts)
        EXPECT_TRUE (manual.contains ("\"" + text + "\"")) << text;

    // And the manual names nothing the screen never shows, and every file the console writes.
    EXPECT_FALSE (manual.contains ("DAW Ins"));
    EXPECT_TRUE (manual.contains ("FileChecks.txt"));
}

TEST_F (ConsoleEditorTest, OpeningASessionCoversTheConsoleAndLeavesItsRecalledSectionUnmarked)
{
    // A session whose first section holds a snapshot, saved by another desk
    // whose routing differs from this one's.
    const juce::TemporaryFile temporary (".zorv");
    // A temporary file, removed when temporary goes out of scope.
    const auto file = temporary.getFile();
    {
        // Another desk, routed differently, saves the session inside its own scope.
        ConsoleProcessor other;
        other.prepareToPlay (48000.0, 512);
        other.getTransport().sessionLength.store (100.0);
        other.getArrangementModel().resetToFullSong();
        other.getArrangementModel().addDivider (0.5);
        other.getArrangementModel().setCurrentSection (0);
        // Channel 0 to buses 1 and 2 (bits 0 and 1) and pair 3 linked: both differ from the
        // fixture's desk.
        other.getConsoleModel().channels[0].route.setBusMask (0b11);
        other.getConsoleModel().stereoLink[3] = true;
        ArrangementController controller (other);
        controller.storeCurrentSection();
        ASSERT_TRUE (other.getArrangementModel().hasSnapshot (0));
        ASSERT_TRUE (other.saveSession (file)) << other.getSessionErrorText();
    }

    // Three ticks settle this desk's baseline before the load.
    for (int tick = 0; tick < 3; ++tick)    // this desk's own baseline
        editor->timerCallback();

    // The chooser stub answers at once with the file, so no dialog opens.
    editor->sessionControls.chooseFile = [file] (const FileChooserRequest&, std::function<void (const juce::File&)> done)
    {
        done (file);
    };
    editor->sessionControls.rebuildDelayMs = 0;

    bool coveredDuringLoad = false;
    juce::String overlayTitle, overlayMessage;
    const auto refresh = editor->sessionControls.onSessionLoadFinished;
    // The wrapper records the overlay as the load finishes, then calls the original callback so
    // the console still refreshes.
    editor->sessionControls.onSessionLoadFinished = [&, refresh]
    {
        if (auto* overlay = editor->scanControl.getOverlay())
        {
            // The overlay must cover the whole editor.
            coveredDuringLoad = overlay->isVisible() && overlay->getBounds() == editor->getLocalBounds();
            overlayTitle = overlay->title;
            overlayMessage = overlay->message;
        }

        refresh();
    };

    editor->sessionControls.chooseSessionToOpen();
    // The load is taken as done once pair 3 is linked.
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return engine->getConsoleModel().stereoLink[3]; }));
    MessageLoop::runFor (20);

    EXPECT_TRUE (coveredDuringLoad);
    EXPECT_EQ (overlayTitle, "Rebuilding the console");
    EXPECT_EQ (overlayMessage, "Loading session, please wait...");
    // The overlay has gone once the console is rebuilt.
    EXPECT_EQ (editor->scanControl.getOverlay(), nullptr);   // gone once the console is rebuilt

    for (int tick = 0; tick < 6; ++tick)
        editor->timerCallback();

    ASSERT_TRUE (engine->getArrangementModel().hasSnapshot (0));
    // Loading the section's snapshot does not mark it modified.
    EXPECT_FALSE (engine->getArrangementModel().isSectionModified (0));
    EXPECT_EQ (editor->arrangementController.storeButtonState(), 2);

    // A real change after the load still marks it.
    engine->getConsoleModel().channels[5].route.setBusMask (1);
    // One tick marks a real change.
    editor->timerCallback();
    EXPECT_TRUE (engine->getArrangementModel().isSectionModified (0));
}

TEST_F (ConsoleEditorTest, HeaderSessionCommandsSaveAndOpenThroughTheEngineAndRefreshTheConsole)
{
    // The header's bounds match the layout function's output for the editor's current input.
    const auto layout = layOutConsoleEditor (editor->layoutInput());
    EXPECT_EQ (editor->sessionControls.getBounds(), layout.sessionControls);
    EXPECT_EQ (editor->renderButton.getBounds(), layout.renderButton);
    EXPECT_TRUE (editor->sessionControls.isVisible());
    EXPECT_TRUE (editor->renderButton.isVisible());

    const juce::TemporaryFile temporary (".zorv");
    const auto file = temporary.getFile();
    // The stub chooser again: Save As and Open both land on this file.
    editor->sessionControls.chooseFile = [file] (const FileChooserRequest&, std::function<void (const juce::File&)> done)
    {
        done (file);
    };
    editor->sessionControls.rebuildDelayMs = 0;

    auto* fader = engine->getParameterState().getParameter ("ch0_fader");
    ASSERT_NE (fader, nullptr);
    // 0.25 is saved, then 0.75 set, so the open must bring back 0.25.
    fader->setValueNotifyingHost (0.25f);
    editor->sessionControls.saveAsClicked();
    // Waits up to 60 s for the file to exist and the save to end.
    ASSERT_TRUE (MessageLoop::runUntil ([this, &file] { return file.existsAsFile() && ! editor->sessionControls.isSaving(); }, 60000))
        << engine->getSessionErrorText();

    fader->setValueNotifyingHost (0.75f);
    int refreshes = 0;
    const auto refresh = editor->sessionControls.onSessionLoadFinished;
    // Counts finished loads while keeping the original refresh.
    editor->sessionControls.onSessionLoadFinished = [&refreshes, refresh] { ++refreshes; refresh(); };
    editor->sessionControls.chooseSessionToOpen();   // past the save prompt, which has tests of its own
    ASSERT_TRUE (MessageLoop::runUntil ([&refreshes] { return refreshes > 0; }));
    // The fader is back at the saved value.
    EXPECT_NEAR (fader->getValue(), 0.25f, 1.0e-4f);
}

TEST_F (ConsoleEditorTest, SaveWritesBehindTheOverlayWhileTheConsoleAnswers)
{
    // The session as it stood when Save was clicked is written on a thread
    // of its own; each write is held before it replaces its file, so the
    // console is seen while the save is under way.
    const auto folder = TestEnvironment::freshFolder ("save-overlay");
    const auto file = folder.getChildFile ("Song.zorv");
    engine->getConsoleModel().channels[0].name = "Clicked";
    // The file first holds "Clicked"; before records that content.
    ASSERT_TRUE (engine->saveSession (file));
    const auto before = file.loadFileAsString();
    // The desk at click time differs from the file on disk.
    engine->getConsoleModel().channels[0].name = "Saved by the click";
    tickToThird();   // the base mix follows the desk before the click
    // Playing, to show the audio keeps going during the save.
    engine->getTransport().playing = true;

    juce::StringArray asked;
    // This stub records each request and never calls done, so no chooser ever answers.
    editor->sessionControls.chooseFile = [&asked] (const FileChooserRequest& request, std::function<void (const juce::File&)>)
    {
        asked.add (request.title);
    };

    // Holds file writes until release is called.
    HeldFileWrites held;
    // The real timer runs here, unlike in the fixture's other tests.
    editor->startTimer (66);
    editor->sessionControls.saveButton.triggerClick();

    // The click returns at once: the overlay takes the console's clicks,
    // the message loop and the editor's refresh go on, the audio plays on.
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return editor->scanControl.getOverlay() != nullptr; }, 10000));
    auto* overlay = editor->scanControl.getOverlay();
    EXPECT_TRUE (overlay->isVisible());
    EXPECT_EQ (overlay->title, "Saving the session");
    // The save is parked before it replaces the file.
    ASSERT_TRUE (MessageLoop::runUntil ([&held] { return held.isHolding(); }, 60000));
    const int ticks = editor->tickCount;
    // More than two ticks pass while the write is held, and the overlay reaches full alpha.
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return editor->tickCount > ticks + 2 && overlay->getAlpha() == 1.0f; }, 60000))
        << "the refresh stopped, or the overlay never showed";
    EXPECT_TRUE (engine->getTransport().playing.load());

    // Nothing races the save: Save As, Open and New wait for it, and a
    // second Save is taken once it has landed.
    engine->getConsoleModel().channels[0].name = "Edited while saving";
    // A second Save, then Save As, Open and New, all while the first save is held.
    editor->sessionControls.saveButton.triggerClick();
    editor->sessionControls.saveAsClicked();
    editor->sessionControls.openButton.triggerClick();
    editor->sessionControls.newButton.triggerClick();
    MessageLoop::runFor (100);
    // None opens a modal component or a chooser, and the file is unchanged.
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    EXPECT_TRUE (asked.isEmpty());
    EXPECT_EQ (file.loadFileAsString(), before);

    // Lets the first write go.
    held.release();
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return editor->sessionControls.getStatusToast() != nullptr; }, 60000));
    EXPECT_EQ (editor->sessionControls.getStatusToast()->getText(), "Session saved");

    // The second Save follows the first: the file holds the edit made
    // while the first was written, and nothing is left unsaved.
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return ! editor->sessionControls.isSaving()
                                                        && editor->scanControl.getOverlay() == nullptr
                                                        && ! engine->hasUnsavedChanges(); }, 60000))
        << "the second Save was dropped";
    // A separate engine reads the file back.
    auto reader = std::make_unique<ConsoleProcessor>();
    ASSERT_TRUE (reader->loadSession (file));
    // The second save wrote the edit made during the first.
    EXPECT_EQ (reader->getConsoleModel().channels[0].name, "Edited while saving");
    EXPECT_TRUE (asked.isEmpty());
}

TEST_F (ConsoleEditorTest, TheFocusedBusRoutingButtonReadsTheRouteAsTheBusPanelDoes)
{
    const auto focused = [this] { return editor->focusPanel.busStrip.routingButton.getButtonText(); };
    const auto inPanel = [this] (int b) { return editor->busSection.strips[(size_t) b].routingButton.getButtonText(); };

    struct Case { const char* what; std::function<void (ConsoleProcessor&)> set; const char* caption; };
    // Cases run in order on one bus and carry over: the master route turned off in the second
    // stays off. Mask bits count buses from 1, so bits 1 and 4 read "2+5", and with the master on
    // "M+2+5".
    const Case cases[] = {
        { "to the master and buses 2 and 5", [] (ConsoleProcessor& e) { e.getConsoleModel().buses[2].route.setBusMask ((1 << 1) | (1 << 4)); }, "M+2+5" },
        { "to bus 4 alone", [] (ConsoleProcessor& e) { e.getConsoleModel().buses[2].route.setToMaster (false);
                                                       e.getConsoleModel().buses[2].route.setBusMask (1 << 3); }, "4" },
        { "nowhere", [] (ConsoleProcessor& e) { e.getConsoleModel().buses[2].route.setBusMask (0); }, "Routing" },
        { "to buses 1 and 8", [] (ConsoleProcessor& e) { e.getConsoleModel().buses[2].route.setBusMask (1 | (1 << 7)); }, "1+8" },
        { "the buses on tape", [] (ConsoleProcessor& e) { e.setBusToTape (true); }, "Tape" },
    };

    // Bus 2 in the focus panel, so both strips show the same route.
    editor->selectBusFocus (2);

    for (const auto& c : cases)
    {
        c.set (*engine);
        tickToThird();
        EXPECT_EQ (inPanel (2), c.caption) << c.what;
        EXPECT_EQ (focused(), inPanel (2)) << c.what;
    }
}

/*  A channel file whose blocks keep finding it not there (a disk too slow
    for it) is named in the footer, in place of the serials. */
TEST_F (ConsoleEditorTest, TheFooterNamesAFileThatCannotKeepUp)
{
    juce::WavAudioFormat wav;
    // Mono, 10 s at 48 kHz, 16-bit, a constant 0.25.
    const auto file = AudioFileFixtures::writeAudioFile (wav, TestEnvironment::freshFolder ("footer-slow-file").getChildFile ("take.wav"),
                                                         48000.0, 1, 10 * 48000, 16, [] (int, double) { return 0.25; });
    engine->getAudioFileFormats().registerBasicFormats();
    ASSERT_TRUE (engine->loadChannelFile (4, file.getFullPathName(), -1)) << engine->getChannelFileSlots()[4].refusalReason;
    tickToThird();
    // The footer's text before any slow reads.
    const auto serials = editor->watermarkLabel.getText();

    // Blocks due at their time, each somewhere its ring has not got to.
    std::vector<float> block (512);

    // Reads alternate between 1 s and 6 s in real-time mode, each landing where the ring has not
    // got to, twice the count needed to name the file.
    for (int b = 0; b < 2 * (int) SlowFileNotice::blocksToName; ++b)
        engine->getChannelFileSlots()[4].read (block.data(), 512, 1.0 + b % 2 * 5.0, 48000.0, ChannelFileSlot::Reading::realTime);

    tickToThird();
    // The footer names channel 5, index 4, and the file.
    EXPECT_EQ (editor->watermarkLabel.getText(), "Ch 5: take.wav cannot keep up (its disk is too slow)");
    EXPECT_NE (editor->watermarkLabel.getText(), serials);
}

TEST_F (ConsoleEditorTest, PlayWithoutAnAudioDeviceLeavesTheTransportStoppedAndSaysSo)
{
    // A device manager with no device open, as on a machine without a sound
    // card or JACK server: the transport cannot run.
    juce::AudioDeviceManager noDevice;
    engine->setDeviceManager (&noDevice);
    // A scope guard: the unique_ptr's deleter detaches the device manager when the test ends, even
    // on an early ASSERT return, and it is destroyed before noDevice.
    const auto detach = std::unique_ptr<void, std::function<void (void*)>> (this, [this] (void*) { engine->setDeviceManager (nullptr); });
    engine->getTransport().sessionLength = 30.0;

    auto& bar = editor->transportBar;
    // Runs the bar's own timer, then reads the play button's text.
    const auto shown = [&bar] { bar.timerCallback(); return bar.playButton.getButtonText(); };
    tickToThird();
    // The settings button reports the missing device, and the footer shows the notice.
    ASSERT_TRUE (editor->audioSettingsButton.deviceMissing());
    EXPECT_EQ (editor->watermarkLabel.getText(), AudioSettingsButton::noDeviceNotice());

    // The button, the space bar and a play flag left from a device that went
    // away: none shows the transport running.
    bar.playButton.onClick();
    // The play button leaves the transport stopped.
    EXPECT_FALSE (engine->getTransport().isPlaying());
    EXPECT_EQ (shown(), TransportBarComponent::playText);

    // Space is consumed but starts nothing.
    EXPECT_TRUE (editor->keyPressed (juce::KeyPress (' ', juce::ModifierKeys(), ' ')));
    EXPECT_FALSE (engine->getTransport().isPlaying());
    EXPECT_EQ (shown(), TransportBarComponent::playText);

    // A play flag set directly, as if left from a device now gone, still shows play, and a press
    // stops the transport.
    engine->getTransport().playing = true;
    EXPECT_EQ (shown(), TransportBarComponent::playText);
    bar.playButton.onClick();
    EXPECT_FALSE (engine->getTransport().isPlaying());
    EXPECT_EQ (shown(), TransportBarComponent::playText);

    // With a device (here: none asked for, as in a host) play runs and the
    // button shows pause.
    engine->setDeviceManager (nullptr);
    // Without a device manager, play runs and the button shows pause; a second press stops it.
    bar.playButton.onClick();
    EXPECT_TRUE (engine->getTransport().isPlaying());
    EXPECT_EQ (shown(), TransportBarComponent::pauseText);
    bar.playButton.onClick();
    EXPECT_FALSE (engine->getTransport().isPlaying());
    EXPECT_EQ (shown(), TransportBarComponent::playText);
}
