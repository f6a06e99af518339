#include "support/AlertTestSupport.h"
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "support/MessageLoop.h"
#include "support/RepaintRecorder.h"
#include "support/TestEnvironment.h"
#include "ui/panels/TapeMachinePanelComponent.h"
#include "ui/controls/VintageLookAndFeel.h"
#include "support/ConsoleProbe.h"

/*  The tape machine panel bound to a real engine (never on screen): drives
    typed and turned reach the machine (bus mode drives track pairs), the
    "TAPE ON" notice and refusal, quality and speed with their events, the
    reels and the transport read from the engine, both layouts, scrolling,
    and repaints limited to what changed. */

namespace
{
    using AlertTest::bodyOf;
    using AlertTest::waitForAlert;

    bool noAlertOpen()
    {
        MessageLoop::runFor (30);
        return juce::ModalComponentManager::getInstance()->getModalComponent (0) == nullptr;
    }

    /** Types into a knob's text box as the user would and presses return. */
    void typeInto (juce::Slider& knob, const juce::String& text)
    {
        for (auto* child : knob.getChildren())
            if (auto* box = dynamic_cast<juce::Label*> (child))
                box->setText (text, juce::sendNotificationSync);
    }

    /** A WAV file of silence on disk, for the refused channel-to-tape. */
    juce::File silentWav (const juce::String& folder)
    {
        const auto file = TestEnvironment::freshFolder (folder).getChildFile ("return.wav");
        juce::AudioBuffer<float> data (1, 4800);
        data.clear();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 1, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (data, 0, 4800);
        return file;
    }
}

class TapeMachinePanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel (&look);
        engine.prepareToPlay (48000.0, 512);
        panel = std::make_unique<TapeMachinePanelComponent> (engine);
        panel->stopTicking();   // the tests tick it themselves
        panel->onChange = [this] { ++changes; };
        panel->setSize (TapeMachinePanelComponent::preferredWidth, TapeMachinePanelComponent::preferredHeight);
    }

    void TearDown() override
    {
        panel.reset();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    void tick (int count = 1)
    {
        for (int i = 0; i < count; ++i)
            panel->timerCallback();
    }

    /** One real block through the engine with its play head at `position`
        of a session `length` long, playing or not: what the audio thread
        publishes of the tape's transport is what the panel reads. */
    void playBlock (double length, double position, bool playing)
    {
        engine.setStandaloneHost (true);
        auto& playHead = engine.getTransport();
        playHead.sessionLength.store (length);
        playHead.position.store (position);
        playHead.playing.store (playing);

        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;
        block.clear();
        engine.processBlock (block, midi);
        playHead.playing.store (false);
    }

    VintageLookAndFeel look;
    ConsoleProcessor engine;
    std::unique_ptr<TapeMachinePanelComponent> panel;
    int changes = 0;
};

TEST_F (TapeMachinePanelTest, TypedAndTurnedDrivesReachTheMachine)
{
    auto& knob = panel->trackKnobs[3];
    EXPECT_EQ (knob.getTextFromValue (knob.getValue()), "0.0");
    EXPECT_EQ (knob.getTooltip(), "Track 4 Input Drive (dB)");

    typeInto (knob, "-3.5");
    EXPECT_DOUBLE_EQ (knob.getValue(), 20.5);
    EXPECT_FLOAT_EQ (engine.getTapeDeck().trackDriveDb[3], -3.5f);
    EXPECT_FLOAT_EQ (engine.getTapeDeck().trackDriveDb[2], 0.0f);   // channel layout: one track per knob
    EXPECT_EQ (changes, 1);

    // A double click returns the knob to 0 dB.
    GuiTest::SyntheticMouse mouse (knob);
    mouse.doubleClick ({ 23.0f, 15.0f });
    MessageLoop::runUntil ([&] { return engine.getTapeDeck().trackDriveDb[3] == 0.0f; }, 30000);
    EXPECT_DOUBLE_EQ (knob.getValue(), 24.0);
    EXPECT_FLOAT_EQ (engine.getTapeDeck().trackDriveDb[3], 0.0f);

    typeInto (panel->outputKnob, "-6");
    EXPECT_FLOAT_EQ (engine.getTapeDeck().outputDriveDb, -6.0f);

    // The output knob's travel puts 0 dB at its middle.
    EXPECT_NEAR (panel->outputKnob.valueToProportionOfLength (0.0), 0.5, 1e-6);

    // Drives changed elsewhere (a session, a recall) show at the next tick,
    // without reporting a change.
    changes = 0;
    engine.getTapeDeck().setTrackDriveDb (7, 6.0f);
    engine.getTapeDeck().setOutputDriveDb (3.0f);
    tick();
    EXPECT_DOUBLE_EQ (panel->trackKnobs[7].getValue(), 30.0);
    EXPECT_DOUBLE_EQ (panel->outputKnob.getValue(), 3.0);
    EXPECT_EQ (changes, 0);
}

TEST_F (TapeMachinePanelTest, BusModeDrivesTrackPairsWithEightKnobs)
{
    engine.getConsoleModel().buses[2].name = "Drums";
    engine.setBusToTape (true);
    tick();
    ASSERT_TRUE (panel->busLayout);

    for (int i = 0; i < 16; ++i)
        EXPECT_EQ (panel->trackKnobs[(size_t) i].isVisible(), i % 2 == 0) << i;

    EXPECT_EQ (panel->trackKnobs[4].getTooltip(), "Drums Input Drive (dB)");
    EXPECT_EQ (panel->trackKnobs[14].getTooltip(), "Bus 8 Input Drive (dB)");

    for (auto [knob, paired] : { std::pair { 4, 5 }, std::pair { 14, 15 } })
    {
        typeInto (panel->trackKnobs[(size_t) knob], "2.5");
        EXPECT_FLOAT_EQ (engine.getTapeDeck().trackDriveDb[knob], 2.5f) << knob;
        EXPECT_FLOAT_EQ (engine.getTapeDeck().trackDriveDb[paired], 2.5f) << paired;
    }

    EXPECT_FLOAT_EQ (engine.getTapeDeck().trackDriveDb[3], 0.0f);

    // Tape off with buses last keeps the bus layout; channels bring back 16 knobs.
    engine.setChannelToTape (false);
    tick();
    EXPECT_TRUE (panel->busLayout);
    engine.engageChannelToTape();
    tick();
    EXPECT_FALSE (panel->busLayout);
    EXPECT_TRUE (panel->trackKnobs[5].isVisible());
}

TEST_F (TapeMachinePanelTest, TapeOnAsksOnceAndARefusalShowsItsBox)
{
    // Bus-to-tape running: a click turns the tape off.
    engine.setBusToTape (true);
    panel->tapeOnButton.triggerClick();
    MessageLoop::runUntil ([&] { return ! engine.getConsoleModel().tapeSystem.enabled; }, 30000);
    EXPECT_FALSE (engine.getConsoleModel().tapeSystem.enabled);
    EXPECT_EQ (changes, 1);
    EXPECT_TRUE (noAlertOpen());

    // First click of the run: the notice; Cancel leaves the tape off.
    panel->tapeOnClicked();
    auto* notice = waitForAlert();
    ASSERT_NE (notice, nullptr);
    EXPECT_EQ (notice->getName(), "Tape Machine");
    EXPECT_TRUE (bodyOf (notice).startsWith ("Channel-to-tape uses channels 17-32 for tape returns."));
    notice->exitModalState (0);
    MessageLoop::runFor (30);
    EXPECT_FALSE (engine.getConsoleModel().tapeSystem.enabled);
    EXPECT_TRUE (ConsoleProbe::channelToTapeWarningShown (engine));

    // Later clicks act at once.
    panel->tapeOnClicked();
    EXPECT_TRUE (noAlertOpen());
    EXPECT_TRUE (engine.getConsoleModel().tapeSystem.enabled);
    EXPECT_EQ (engine.getConsoleModel().tapeSystem.routingMode, tapeRoutingChannels);
    tick();
    EXPECT_TRUE (panel->tapeOnButton.getToggleState());
    panel->tapeOnClicked();
    tick();
    EXPECT_FALSE (engine.getConsoleModel().tapeSystem.enabled);

    // Files on the return channels: refused, with its box, nothing changed.
    engine.getAudioFileFormats().registerBasicFormats();
    engine.setStandaloneHost (true);
    ASSERT_TRUE (engine.loadChannelFile (20, silentWav ("tapePanelRefusal").getFullPathName(), -1));
    changes = 0;
    panel->tapeOnClicked();
    auto* refusal = waitForAlert();
    ASSERT_NE (refusal, nullptr);
    EXPECT_TRUE (bodyOf (refusal).startsWith ("Channels 17-32 have audio loaded, so channel-to-tape is not available."));
    refusal->exitModalState (1);
    MessageLoop::runFor (30);
    EXPECT_FALSE (engine.getConsoleModel().tapeSystem.enabled);
    EXPECT_EQ (changes, 1);
}

TEST_F (TapeMachinePanelTest, TapeOnSwitchesChannelModeOnWhicheverModeRanLast)
{
    // The buses on tape and off again, from a bus's routing button.
    engine.setBusToTape (true);
    engine.setBusToTape (false);
    ASSERT_EQ (engine.getConsoleModel().tapeSystem.lastRoutingMode, tapeRoutingBuses);

    // The notice speaks of channels 17-32; "Enable" puts the channels on tape.
    panel->tapeOnClicked();
    auto* notice = waitForAlert();
    ASSERT_NE (notice, nullptr);
    EXPECT_TRUE (bodyOf (notice).startsWith ("Channel-to-tape uses channels 17-32 for tape returns."));
    notice->exitModalState (1);
    MessageLoop::runUntil ([&] { return engine.getConsoleModel().tapeSystem.enabled; }, 30000);

    const auto inChannelMode = [this] (const char* when)
    {
        const auto& tape = engine.getConsoleModel().tapeSystem;
        EXPECT_TRUE (tape.enabled) << when;
        EXPECT_EQ (tape.routingMode, tapeRoutingChannels) << when;
        EXPECT_EQ (engine.getConsoleModel().enabledChannels, 32) << when;
        EXPECT_TRUE (engine.getConsoleModel().channels[0].sendToTape) << when;
        tick();
        EXPECT_FALSE (panel->busLayout) << when;
        EXPECT_TRUE (panel->trackKnobs[1].isVisible()) << when;
    };

    inChannelMode ("after the notice");

    // Bus mode switched off by "TAPE ON" itself: the next click is channel mode again.
    panel->tapeOnClicked();
    engine.setBusToTape (true);
    ASSERT_EQ (engine.getConsoleModel().tapeSystem.routingMode, tapeRoutingBuses);
    panel->tapeOnClicked();
    ASSERT_FALSE (engine.getConsoleModel().tapeSystem.enabled);
    panel->tapeOnClicked();
    EXPECT_TRUE (noAlertOpen());
    inChannelMode ("after bus mode was switched off here");
}

TEST_F (TapeMachinePanelTest, TheNoticeAnsweredAfterThePanelIsGoneDoesNothing)
{
    panel->tapeOnClicked();
    auto* notice = waitForAlert();
    ASSERT_NE (notice, nullptr);
    panel.reset();
    notice->exitModalState (1);
    MessageLoop::runFor (30);
    EXPECT_FALSE (engine.getConsoleModel().tapeSystem.enabled);
}

TEST_F (TapeMachinePanelTest, SpeedAndQualityReachTheEngineWithTheirEvents)
{
    panel->speedCombo.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (engine.getConsoleModel().tapeSystem.speedIndex, 2);
    EXPECT_EQ (engine.getTapeDeck().speedIndex, 2);
    const auto clicked = EngineTestHelpers::eventsWithCode (engine, TAPE_SPEED_CLICKED);
    ASSERT_EQ (clicked.size(), 1u);
    EXPECT_EQ (clicked[0].a, 2);
    EXPECT_EQ (clicked[0].b, 1);

    panel->qualityCombo.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (engine.getConsoleModel().tapeSystem.qualityTier, 0);
    const auto quality = EngineTestHelpers::eventsWithCode (engine, QUALITY_CHANGED);
    ASSERT_FALSE (quality.empty());
    EXPECT_EQ (quality.back().a, 0);
    EXPECT_EQ (changes, 0);

    // A speed set elsewhere moves the combo back, logged as a revert.
    tick();
    engine.setTapeSpeed (0);
    tick();
    EXPECT_EQ (panel->speedCombo.getSelectedId(), 1);
    const auto reverted = EngineTestHelpers::eventsWithCode (engine, TAPE_SPEED_REVERTED);
    ASSERT_EQ (reverted.size(), 1u);
    EXPECT_EQ (reverted[0].a, 2);
    EXPECT_EQ (reverted[0].b, 0);

    engine.setTapeQuality (2);
    tick();
    EXPECT_EQ (panel->qualityCombo.getSelectedId(), 3);
}

TEST_F (TapeMachinePanelTest, ReelsTurnWithThePlayingTransportAtTheMachineSpeed)
{
    engine.setBusToTape (true);
    ASSERT_TRUE (engine.getTapeDeck().running.load());
    // Stopped: still reels.
    playBlock (0.5, 0.4, false);

    // The engine's reel is never shorter than a minute; the panel's rule
    // for a reel of a second or less is held to that reel all the same.
    ConsoleProbe::publishedReelLength (engine).store (0.5);
    tick (5);
    EXPECT_EQ (panel->reelAngleLeft, 0.0f);
    EXPECT_EQ (panel->reelAngleRight, 0.0f);

    // A reel of 1 s or less shows no progress.
    playBlock (0.5, 0.4, true);
    tick (20);
    EXPECT_EQ (panel->smoothedProgress, 0.0f);

    const auto turnOneTick = [&] (int speedIndex)
    {
        engine.setTapeSpeed (speedIndex);
        const auto before = panel->reelAngleLeft;
        tick();
        return panel->reelAngleLeft - before;
    };

    const auto at15 = turnOneTick (1);
    const auto at30 = turnOneTick (2);
    const auto at7 = turnOneTick (0);
    EXPECT_GT (at15, 0.0f);
    EXPECT_NEAR (at30, 2.0f * at15, 1e-5f);
    EXPECT_NEAR (at7, 0.5f * at15, 1e-5f);

    // A long reel: the progress follows the position.
    playBlock (100.0, 50.0, true);
    tick (80);
    EXPECT_NEAR (panel->smoothedProgress, 0.5f, 0.01f);

    for (int i = 0; i < 200; ++i)
    {
        tick();
        ASSERT_LT (panel->reelAngleLeft, juce::MathConstants<float>::twoPi);
        ASSERT_LT (panel->reelAngleRight, juce::MathConstants<float>::twoPi);
    }

    // Tape off: the reels stop with the transport still playing.
    engine.setBusToTape (false);
    const auto left = panel->reelAngleLeft;
    tick (3);
    EXPECT_EQ (panel->reelAngleLeft, left);
}

TEST (TapeMachinePanelMeters, RiseFastFallSlowlyAndHoldThePeak)
{
    EXPECT_EQ (TapeMachinePanelComponent::meterFraction (-60.0f), 0.0f);
    EXPECT_EQ (TapeMachinePanelComponent::meterFraction (-100.0f), 0.0f);
    EXPECT_EQ (TapeMachinePanelComponent::meterFraction (std::nanf ("")), 0.0f);
    EXPECT_FLOAT_EQ (TapeMachinePanelComponent::meterFraction (-27.0f), 0.5f);
    EXPECT_EQ (TapeMachinePanelComponent::meterFraction (12.0f), 1.0f);

    TapeMachinePanelComponent::MeterState m;
    TapeMachinePanelComponent::advanceMeter (m, 0.8f);
    EXPECT_FLOAT_EQ (m.level, 0.4f);
    EXPECT_FLOAT_EQ (m.peak, 0.8f);
    EXPECT_EQ (m.hold, 45);

    for (int i = 0; i < 45; ++i)
        TapeMachinePanelComponent::advanceMeter (m, 0.0f);

    EXPECT_FLOAT_EQ (m.peak, 0.8f);
    EXPECT_EQ (m.hold, 0);
    TapeMachinePanelComponent::advanceMeter (m, 0.0f);
    EXPECT_FLOAT_EQ (m.peak, 0.8f * 0.95f);
    EXPECT_LT (m.level, 0.01f);
}

TEST_F (TapeMachinePanelTest, TrackMetersFollowTheEngineOnlyOnTracksInUse)
{
    engine.setBusToTape (true);
    engine.getConsoleModel().tapeSystem.trackActive[1] = false;
    engine.getMeterSnapshot().tapeTrackPeak[0] = 0.0f;
    engine.getMeterSnapshot().tapeTrackPeak[1] = 0.0f;
    engine.getMeterSnapshot().tapeOutPeakL = -6.0f;
    tick (10);
    EXPECT_GT (panel->trackMeters[0].level, 0.85f);
    EXPECT_EQ (panel->trackMeters[1].level, 0.0f);
    EXPECT_GT (panel->outputMeters[0].level, 0.7f);

    // Off: everything fades.
    engine.setBusToTape (false);
    tick (80);
    EXPECT_LT (panel->trackMeters[0].level, 0.01f);
    EXPECT_LT (panel->outputMeters[0].level, 0.01f);
}

TEST (TapeMachinePanelLayout, BothKnobLayoutsAndTheOutputBlock)
{
    using L = TapeMachinePanelComponent;
    const auto channels = L::computeLayout (820, 842, 0, 0, false, false);
    EXPECT_FALSE (channels.verticalBarVisible);
    EXPECT_FALSE (channels.horizontalBarVisible);
    EXPECT_EQ (channels.knobs[0], juce::Rectangle<int> (15, 306, 47, 47));
    EXPECT_EQ (channels.knobs[15], juce::Rectangle<int> (750, 306, 47, 47));
    EXPECT_EQ (channels.outputKnob, juce::Rectangle<int> (367, 746, 86, 86));
    EXPECT_EQ (channels.speedCombo, juce::Rectangle<int> (496, 8, 76, 20));
    EXPECT_EQ (channels.qualityCombo, juce::Rectangle<int> (581, 8, 80, 20));
    EXPECT_EQ (channels.tapeOnButton, juce::Rectangle<int> (671, 8, 70, 20));

    const auto buses = L::computeLayout (820, 1000, 0, 0, false, true);
    EXPECT_EQ (buses.knobs[2], juce::Rectangle<int> (128, 306, 68, 68));
    EXPECT_TRUE (buses.knobs[3].isEmpty());
    EXPECT_EQ (buses.gap, 89);
    EXPECT_EQ (buses.outputKnob.getY(), 736 + 89);

    // Short and narrow while fully open: both bars, offsets clamped to the content.
    const auto scrolled = L::computeLayout (600, 600, 500, 500, true, false);
    EXPECT_TRUE (scrolled.verticalBarVisible);
    EXPECT_EQ (scrolled.verticalBar, juce::Rectangle<int> (0, 0, 14, 600));
    EXPECT_EQ (scrolled.verticalOffset, 242);
    EXPECT_TRUE (scrolled.horizontalBarVisible);
    EXPECT_EQ (scrolled.horizontalBar, juce::Rectangle<int> (14, 592, 572, 8));
    EXPECT_EQ (scrolled.horizontalOffset, 220);
    EXPECT_EQ (scrolled.knobs[0], juce::Rectangle<int> (15 - 220, 306 - 242, 47, 47));

    // Narrow but not fully open: no horizontal bar.
    EXPECT_FALSE (L::computeLayout (600, 900, 100, 0, false, false).horizontalBarVisible);
}

TEST_F (TapeMachinePanelTest, AShortPanelScrollsByTheWheel)
{
    panel->setSize (TapeMachinePanelComponent::preferredWidth, 600);
    ASSERT_TRUE (panel->verticalBar.isVisible());
    EXPECT_FALSE (panel->horizontalBar.isVisible());

    GuiTest::SyntheticMouse mouse (*panel);
    juce::MouseWheelDetails smooth { 0.0f, -0.1f, false, true, false };
    panel->mouseWheelMove (mouse.event ({ 400.0f, 300.0f }), smooth);
    EXPECT_EQ (panel->verticalOffset, 25);
    EXPECT_EQ (panel->trackKnobs[0].getY(), 306 - 25);
    EXPECT_EQ (panel->verticalBar.getCurrentRangeStart(), 25.0);

    mouse.wheel ({ 400.0f, 300.0f }, -1.0f);   // 900 px a unit, clamped
    EXPECT_EQ (panel->verticalOffset, 242);
    mouse.wheel ({ 400.0f, 300.0f }, 1.0f);
    EXPECT_EQ (panel->verticalOffset, 0);

    // The bar moves the content too.
    panel->verticalBar.setCurrentRangeStart (100.0, juce::sendNotificationSync);
    EXPECT_EQ (panel->verticalOffset, 100);
    EXPECT_EQ (panel->outputKnob.getY(), 746 - 100);
}

TEST_F (TapeMachinePanelTest, RepaintsOnlyWhatChanged)
{
    juce::Component host;
    host.setSize (panel->getWidth(), panel->getHeight());
    host.addAndMakeVisible (*panel);
    auto& recorder = RepaintRecorder::attachTo (host);

    engine.setBusToTape (true);
    playBlock (100.0, 0.0, false);
    tick (3);
    recorder.take();

    // Nothing moves: nothing is repainted.
    tick();
    EXPECT_TRUE (recorder.take().isEmpty());

    // Playing: the turning hubs, and nothing of the meters or the output block.
    playBlock (100.0, 0.0, true);
    tick();
    auto dirty = recorder.take();
    const auto layout = TapeMachinePanelComponent::computeLayout (panel->getWidth(), panel->getHeight(), 0, 0, false, true);
    EXPECT_TRUE (dirty.containsRectangle (layout.leftHub));
    EXPECT_TRUE (dirty.containsRectangle (layout.rightHub));
    EXPECT_FALSE (dirty.intersectsRectangle (layout.meterBlock));
    EXPECT_FALSE (dirty.intersectsRectangle (layout.outputMeter));
    EXPECT_LT (dirty.getBounds().getBottom(), 290);

    // The packs grow and shrink as the position moves: both reels redraw.
    playBlock (100.0, 50.0, true);
    tick();
    dirty = recorder.take();
    EXPECT_TRUE (dirty.containsRectangle (layout.leftReel));
    EXPECT_TRUE (dirty.containsRectangle (layout.rightReel));
    playBlock (100.0, 0.0, true);
    for (int i = 0; i < 100; ++i)
        tick();
    recorder.take();

    // One track's meter moves: its column only.
    playBlock (100.0, 0.0, false);
    engine.getMeterSnapshot().tapeTrackPeak[6] = -3.0f;
    tick();
    dirty = recorder.take();
    EXPECT_TRUE (dirty.intersectsRectangle (layout.meterBlock));
    EXPECT_LE (dirty.getBounds().getWidth(), 60);
    EXPECT_GE (dirty.getBounds().getX(), layout.x0 + 99 * 3 - 2);

    host.removeChildComponent (panel.get());
}

TEST_F (TapeMachinePanelTest, APartialRepaintLeavesWhatAWholePaintWouldDraw)
{
    juce::Component host;
    host.setLookAndFeel (&look);
    host.setSize (panel->getWidth(), panel->getHeight());
    host.addAndMakeVisible (*panel);
    auto& recorder = RepaintRecorder::attachTo (host);

    const auto paintAll = [&]
    {
        juce::Image image (juce::Image::ARGB, host.getWidth(), host.getHeight(), true, juce::SoftwareImageType());
        juce::Graphics g (image);
        panel->paintEntireComponent (g, true);
        return image;
    };

    engine.setBusToTape (true);
    playBlock (100.0, 20.0, true);
    engine.getMeterSnapshot().tapeTrackPeak[2] = -12.0f;
    engine.getMeterSnapshot().tapeOutPeakL = -20.0f;
    tick (30);
    auto shown = paintAll();
    recorder.take();

    // The reels turn (their packs unchanged) and two meters move.
    for (int i = 0; i < 4; ++i)
    {
        engine.getMeterSnapshot().tapeTrackPeak[2] = i % 2 == 0 ? -3.0f : -40.0f;
        engine.getMeterSnapshot().tapeOutPeakR = -6.0f;
        tick();
        const auto dirty = recorder.take();
        ASSERT_FALSE (dirty.isEmpty());

        juce::Graphics g (shown);
        g.reduceClipRegion (dirty);
        panel->paintEntireComponent (g, true);
    }

    const auto whole = paintAll();
    GuiTest::SnapshotOnFailure keepShown (shown, "partial");
    GuiTest::SnapshotOnFailure keepWhole (whole, "whole");
    int differing = 0;

    for (int y = 0; y < whole.getHeight(); ++y)
        for (int x = 0; x < whole.getWidth(); ++x)
            differing += GuiTest::colourNear (shown.getPixelAt (x, y), whole.getPixelAt (x, y), 6) ? 0 : 1;

    EXPECT_EQ (differing, 0);
    host.removeChildComponent (panel.get());
    host.setLookAndFeel (nullptr);
}

TEST_F (TapeMachinePanelTest, WithoutAnEngineEverythingIsInert)
{
    TapeMachinePanelComponent lone;
    lone.stopTicking();
    lone.setSize (820, 842);
    lone.timerCallback();
    lone.tapeOnClicked();
    typeInto (lone.trackKnobs[0], "5");
    lone.speedCombo.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_TRUE (noAlertOpen());
    EXPECT_EQ (lone.outputMeters[0].level, 0.0f);
    EXPECT_EQ (toHexSerial (0xDEADBEEFull), "00000000DEADBEEF");
}
