/*
 * Tests behaviour shared by every strip kind, on a ChannelStripComponent bound to channel index 3
 * of the automation rig's console. The fixture records each onTouch call with its id, start or
 * end, the engine's raw value at that moment and a high-resolution time, so tests can check both
 * order and timing. A plain toggle starts a touch at once and ends it from the message loop after
 * touchHoldMs, which is why tests pump the loop with runUntil. Alt or Ctrl+Shift clicks go to the
 * all-callbacks instead and raise no touch. Other tests cover arm flags and ARM_CHANGED events,
 * slot colours, drags, the typed fader entry and automation marks.
 */
#include "support/AutomationTestRig.h"
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "support/MessageLoop.h"
#include "ui/strips/ChannelStripComponent.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/controls/VintageLookAndFeel.h"

/*  What every strip shares, driven on a channel strip bound to a real engine
    that is never put on screen: toggle touches and their deferred end (also
    after the strip is gone), Alt-clicks to all strips, arm flags and their
    events, slot colours, knob and fader drags and the typed fader level. */

namespace
{
    // One recorded onTouch call. valueAtCall falls back to -1 when the id is unknown to the
    // engine.
    struct Touch
    {
        juce::String id;
        bool started;
        float valueAtCall;
        double timeMs;
    };
}

class StripCommonTest : public ::testing::Test
{
protected:
    // The strip is heap-owned so a test can destroy it while a touch is open and then build a new
    // one.
    void SetUp() override
    {
        strip = std::make_unique<ChannelStripComponent>();
        strip->setSize (108, 1400);
        strip->onTouch = [this] (const juce::String& id, bool started)
        {
            // Reading the value inside the callback shows whether the attachment wrote the
            // parameter before the touch began.
            touches.push_back ({ id, started, engine().rawParameterValue (id, -1.0f),
                                 juce::Time::getMillisecondCounterHiRes() });
        };
        strip->bindToProcessor (3, engine());
    }

    // The engine is the rig's console, so arm flags written through it show up in rig.store().
    ConsoleProcessor& engine() { return rig.console(); }

    AutomationTestRig rig;
    std::unique_ptr<ChannelStripComponent> strip;
    std::vector<Touch> touches;
};

TEST_F (StripCommonTest, AToggleTouchStartsAfterTheNewValueAndEndsLater)
{
    // No modifier is held, so this is a plain click: a touch, not an all-click.
    strip->muteButton.setToggleState (true, juce::sendNotificationSync);

    ASSERT_EQ (touches.size(), 1u);
    EXPECT_EQ (touches[0].id, "ch3_mute");
    EXPECT_TRUE (touches[0].started);
    EXPECT_EQ (touches[0].valueAtCall, 1.0f);   // the attachment wrote first

    // The end comes only from the message loop, which is pumped until it arrives or the 30000
    // limit runs out.
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return touches.size() == 2; }, 30000));
    EXPECT_EQ (touches[1].id, "ch3_mute");
    EXPECT_FALSE (touches[1].started);
    EXPECT_GE (touches[1].timeMs - touches[0].timeMs, StripComponentBase::touchHoldMs - 5) << "the end waits for the hold";

    // Solo, aux 1 on and aux 2 pre each give the same start-then-end pair under their own ids.
    for (auto [button, key] : { std::pair { &strip->soloButton, "ch3_solo" }, std::pair { &strip->aux1OnButton, "ch3_aux1_on" },
                                std::pair { &strip->aux2PreButton, "ch3_aux2_pre" } })
    {
        touches.clear();
        button->setToggleState (true, juce::sendNotificationSync);
        ASSERT_TRUE (MessageLoop::runUntil ([this] { return touches.size() == 2; }, 30000)) << key;
        EXPECT_EQ (touches[0].id, key);
        EXPECT_TRUE (touches[0].started);
        EXPECT_FALSE (touches[1].started);
    }

    EXPECT_EQ (strip->aux2PreButton.getButtonText(), "Pr");
}

TEST_F (StripCommonTest, TheTouchEndStillArrivesWhenTheStripIsDestroyedInBetween)
{
    strip->soloButton.setToggleState (true, juce::sendNotificationSync);
    ASSERT_EQ (touches.size(), 1u);
    // The strip is destroyed while its touch is still open, yet the end must still come from the
    // loop.
    strip.reset();

    ASSERT_TRUE (MessageLoop::runUntil ([this] { return touches.size() == 2; }, 30000))
        << "the control would stay touched and its automation stop playing back";
    EXPECT_EQ (touches[1].id, "ch3_solo");
    EXPECT_FALSE (touches[1].started);

    // With the store: the touched set empties again.
    auto& store = rig.store();
    strip = std::make_unique<ChannelStripComponent>();
    // This time the touches drive the rig's store, so its touched set shows whether the end
    // arrived after the strip was gone.
    strip->onTouch = [&store] (const juce::String& id, bool started)
    {
        if (started) store.beginTouch (id); else store.endTouch (id);
    };
    strip->bindToProcessor (3, engine());
    strip->muteButton.setToggleState (true, juce::sendNotificationSync);
    ASSERT_TRUE (store.isTouched ("ch3_mute"));
    strip.reset();
    EXPECT_TRUE (MessageLoop::runUntil ([&store] { return ! store.isTouched ("ch3_mute"); }, 30000))
        << "the control stayed touched after its strip was gone";
}

TEST_F (StripCommonTest, ParameterChangesFromElsewhereShowWithoutATouch)
{
    // Playback, recalls and the other strips' Alt-clicks move the parameter.
    // A touch would start with the switch's change itself, so once the
    // switches show the new values no touch can come any more.
    EngineTestHelpers::setParameter (engine(), "ch3_mute", 1.0f);
    EngineTestHelpers::setParameter (engine(), "ch3_aux1_on", 1.0f);
    // The test waits until both buttons show the writes, and only then checks that no touch fired.
    EXPECT_TRUE (MessageLoop::runUntil ([this] { return strip->muteButton.getToggleState() && strip->aux1OnButton.getToggleState(); }, 30000));
    EXPECT_TRUE (touches.empty());

    // Binding to a strip whose switches are on is no touch either.
    EngineTestHelpers::setParameter (engine(), "ch4_solo", 1.0f);
    // Rebinding to channel 4, where solo is on and mute is off, updates the buttons with no touch.
    strip->bindToProcessor (4, engine());
    EXPECT_TRUE (MessageLoop::runUntil ([this] { return strip->soloButton.getToggleState() && ! strip->muteButton.getToggleState(); }, 30000));
    EXPECT_TRUE (touches.empty());
}

TEST_F (StripCommonTest, AltClickGoesToEveryStripWithoutATouch)
{
    // Each all-callback logs a letter and the state it was passed.
    std::vector<std::pair<char, bool>> all;
    strip->onMuteAll = [&all] (bool state) { all.push_back ({ 'm', state }); };
    strip->onSoloAll = [&all] (bool state) { all.push_back ({ 's', state }); };
    strip->onArmAll = [&all] (bool state) { all.push_back ({ 'a', state }); };

    // Alt, and Ctrl+Shift for desktops whose window manager keeps Alt-clicks.
    for (const int mods : { (int) juce::ModifierKeys::altModifier, juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier })
    {
        SCOPED_TRACE (mods);
        all.clear();

        // Each pass sets all three on, then off. ScopedModifiers holds the keys only for the body
        // of that pass.
        for (const bool on : { true, false })
        {
            const GuiTest::ScopedModifiers held { juce::ModifierKeys (mods) };
            strip->muteButton.setToggleState (on, juce::sendNotificationSync);
            strip->soloButton.setToggleState (on, juce::sendNotificationSync);
            strip->armButton.setToggleState (on, juce::sendNotificationSync);
        }

        EXPECT_TRUE (touches.empty());
        // Six calls come in: m, s, a for on, then the same for off. The first four are checked in
        // order.
        ASSERT_EQ (all.size(), 6u);
        EXPECT_EQ (all[0], std::make_pair ('m', true));
        EXPECT_EQ (all[1], std::make_pair ('s', true));
        EXPECT_EQ (all[2], std::make_pair ('a', true));
        EXPECT_EQ (all[3], std::make_pair ('m', false));
    }

    // The buttons' tips name both ways.
    for (auto* button : { &strip->muteButton, &strip->soloButton, &strip->armButton })
        EXPECT_TRUE (button->getTooltip().contains ("Alt-click or Ctrl+Shift-click")) << button->getTooltip();

    {
        // With Alt held all three go on, and no touch comes.
        const GuiTest::ScopedModifiers alt { juce::ModifierKeys (juce::ModifierKeys::altModifier) };
        strip->muteButton.setToggleState (true, juce::sendNotificationSync);
        strip->soloButton.setToggleState (true, juce::sendNotificationSync);
        strip->armButton.setToggleState (true, juce::sendNotificationSync);
    }

    EXPECT_TRUE (touches.empty());
    EXPECT_TRUE (rig.store().channelArmed[3].load()) << "the arm button writes its own flag first";

    // Without Alt the all-callbacks stay quiet.
    all.clear();
    // Mute going off with no modifier is a plain click: one touch starts at once and no
    // all-callback fires.
    strip->muteButton.setToggleState (false, juce::sendNotificationSync);
    EXPECT_TRUE (all.empty());
    EXPECT_EQ (touches.size(), 1u);

    // The plain click's touch ends after its hold, like any other.
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return touches.size() == 2; }, 1000));
    EXPECT_FALSE (touches[1].started);

    // Ctrl or Shift alone is a plain click too: a touch that starts and ends.
    for (const int mods : { (int) juce::ModifierKeys::ctrlModifier, (int) juce::ModifierKeys::shiftModifier })
    {
        const GuiTest::ScopedModifiers held { juce::ModifierKeys (mods) };
        // Solo flips from whatever it shows, so each pass is a real change.
        strip->soloButton.setToggleState (! strip->soloButton.getToggleState(), juce::sendNotificationSync);
        EXPECT_TRUE (all.empty()) << mods;
    }

    // Six touches in all: mute's start and end, plus a start and an end for each of the two solo
    // clicks.
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return touches.size() == 6; }, 30000));
    EXPECT_FALSE (touches.back().started);
}

TEST_F (StripCommonTest, ArmingWritesTheFlagAndLogsOnlyChanges)
{
    // Arming writes channel 3's flag in the store and logs an ARM_CHANGED event.
    strip->armButton.setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (rig.store().channelArmed[3].load());

    strip->setArmed (true);   // the refresh agrees: nothing happens
    strip->armButton.setToggleState (false, juce::sendNotificationSync);
    EXPECT_FALSE (rig.store().channelArmed[3].load());

    // Only the two clicks log events, each with the channel in a and the new state in b; setArmed
    // (true) while already armed adds none.
    const auto events = EngineTestHelpers::eventsWithCode (engine(), ARM_CHANGED);
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0].a, 3);
    EXPECT_EQ (events[0].b, 1);
    EXPECT_EQ (events[1].b, 0);

    // The refresh sets the button without a click, a flag write or an event.
    rig.store().channelArmed[3].store (true);
    strip->setArmed (true);
    EXPECT_TRUE (strip->armButton.getToggleState());
    EXPECT_EQ (EngineTestHelpers::eventsWithCode (engine(), ARM_CHANGED).size(), 2u);
    EXPECT_TRUE (touches.empty());
}

TEST_F (StripCommonTest, SlotColoursFollowTheEngineAndTheFaultWins)
{
    struct Case { bool loaded, bypassed, faulted; juce::uint32 button, text; };

    // The cases run empty, loaded, loaded and bypassed, then faulted with and without bypass. Both
    // faulted cases share one colour pair whatever the bypass.
    for (const auto& c : { Case { false, false, false, 0xFF1A1A1A, 0xFF8A8878 },
                           Case { true, false, false, 0xFF363636, 0xFFE8E0C8 },
                           Case { true, true, false, 0x8CC73232, 0xFFE8E0C8 },
                           Case { true, true, true, 0xFFCC2200, 0xFFFFDD00 },
                           Case { true, false, true, 0xFFCC2200, 0xFFFFDD00 } })
    {
        const auto colours = InsertSlotColours::forState (c.loaded, c.bypassed, c.faulted);
        EXPECT_EQ (colours.button.getARGB(), c.button);
        EXPECT_EQ (colours.text.getARGB(), c.text);
    }

    // A faulted slot whose bypass is on, as the strip reads it from the engine.
    engine().channelInsertSlots()[3][1].faulted = true;
    EngineTestHelpers::setParameter (engine(), "ch3_ins1_bypass", 1.0f);
    // refreshInsertSlots reads each slot's fault flag and bypass parameter from the engine. Slot
    // 0, never loaded, keeps the well colour and the --- text.
    strip->refreshInsertSlots();

    EXPECT_EQ (strip->insertSlots[1].findColour (juce::TextButton::buttonColourId).getARGB(), 0xFFCC2200u);
    EXPECT_EQ (strip->insertSlots[1].findColour (juce::TextButton::textColourOffId).getARGB(), 0xFFFFDD00u);
    EXPECT_EQ (strip->insertSlots[0].findColour (juce::TextButton::buttonColourId), ConsoleColours::well);
    EXPECT_EQ (strip->insertSlots[0].getButtonText(), "---");

    // The fault cleared and the bypass off again: back to the empty slot's colours.
    engine().channelInsertSlots()[3][1].faulted = false;
    EngineTestHelpers::setParameter (engine(), "ch3_ins1_bypass", 0.0f);
    strip->refreshInsertSlots();
    EXPECT_EQ (strip->insertSlots[1].findColour (juce::TextButton::buttonColourId).getARGB(), 0xFF1A1A1Au);
    EXPECT_EQ (strip->insertSlots[1].findColour (juce::TextButton::textColourOffId).getARGB(), 0xFF8A8878u);
    // The on colour is reset along with the off colour.
    EXPECT_EQ (strip->insertSlots[1].findColour (juce::TextButton::buttonOnColourId).getARGB(), 0xFF1A1A1Au);

    strip->setInsertSlotText (2, "Tape Echo");
    EXPECT_EQ (strip->insertSlots[2].getButtonText(), "Tape Echo");
    // Empty text falls back to the --- placeholder.
    strip->setInsertSlotText (2, {});
    EXPECT_EQ (strip->insertSlots[2].getButtonText(), "---");
}

TEST_F (StripCommonTest, KnobAndFaderDragsAreTouchesOfTheirParameters)
{
    // The mouse works in the fader's own coordinates. A 40-pixel drag up from the centre leaves
    // the level above 0, and only the first and last touch calls are checked.
    GuiTest::SyntheticMouse mouse (strip->fader);
    const auto centre = strip->fader.getLocalBounds().getCentre().toFloat();
    mouse.press (centre);
    mouse.dragBy (0.0f, -40.0f);
    mouse.release();

    ASSERT_GE (touches.size(), 2u);
    EXPECT_EQ (touches.front().id, "ch3_fader");
    EXPECT_TRUE (touches.front().started);
    EXPECT_EQ (touches.back().id, "ch3_fader");
    EXPECT_FALSE (touches.back().started);
    EXPECT_GT (engine().rawParameterValue ("ch3_fader", 0.0f), 0.0f);
    // The readout text comes from the same formatter applied to the engine's current value.
    EXPECT_EQ (strip->faderReadout.getText(),
               ControlValueFormats::formatFaderReadout (engine().rawParameterValue ("ch3_fader", 0.0f)));

    EXPECT_EQ (strip->parameterIdOf (&strip->panKnob), "ch3_pan");
    EXPECT_EQ (strip->parameterIdOf (&strip->hpfKnob), "ch3_eq_hpf");

    // Rebinding to another channel drops the old identifiers.
    strip->bindToProcessor (5, engine());
    EXPECT_EQ (strip->parameterIdOf (&strip->panKnob), "ch5_pan");
    // The insert slots take the new strip index too.
    EXPECT_EQ (strip->insertSlots[7].stripIndex, 5);
}

TEST_F (StripCommonTest, TypedFaderLevelIsOneTouchAndEscapeLeavesIt)
{
    // The entry belongs to the strip, and the double-click is in the strip's coordinates at the
    // readout's centre.
    auto& entry = strip->getTypedFaderEntry();
    GuiTest::SyntheticMouse mouse (*strip);
    const auto readoutCentre = strip->faderReadout.getBounds().getCentre().toFloat();

    mouse.doubleClick (readoutCentre);
    ASSERT_TRUE (entry.isOpen());
    entry.getEditor()->setText ("-6");
    // Commit writes -6 and makes exactly one touch, a start and an end, both recorded before it
    // returns.
    entry.commit();

    EXPECT_NEAR (engine().rawParameterValue ("ch3_fader", 0.0f), -6.0f, 0.05f);
    ASSERT_EQ (touches.size(), 2u);
    EXPECT_TRUE (touches[0].started);
    EXPECT_FALSE (touches[1].started);
    EXPECT_EQ (touches[1].id, "ch3_fader");
    EXPECT_EQ (strip->faderReadout.getText(), "-6.0");

    touches.clear();
    mouse.doubleClick (readoutCentre);
    ASSERT_TRUE (entry.isOpen());
    entry.getEditor()->setText ("+3");
    // Cancel closes the entry with no write and no touch, so the level stays at -6.
    entry.cancel();
    EXPECT_FALSE (entry.isOpen());
    EXPECT_NEAR (engine().rawParameterValue ("ch3_fader", 0.0f), -6.0f, 0.05f);
    EXPECT_TRUE (touches.empty());
}

TEST_F (StripCommonTest, AutomationMarksRepaintOnlyTheFaderWhoseMarkChanged)
{
    // Every area the strip asks to repaint passes through its parent, whose
    // cached image notes it.
    struct Dirt : juce::CachedComponentImage
    {
        void paint (juce::Graphics&) override {}
        // invalidateAll notes an area so large that it intersects anything.
        bool invalidateAll() override { areas.add ({ 0, 0, 1 << 20, 1 << 20 }); return true; }
        bool invalidate (const juce::Rectangle<int>& area) override { areas.add (area); return true; }
        void releaseResources() override {}
        juce::RectangleList<int> areas;
    };

    juce::Component host;
    host.setSize (108, 1400);
    host.addAndMakeVisible (*strip);
    host.setVisible (true);
    // The host takes ownership of the cached image, which is detached again before the host goes.
    auto* dirt = new Dirt();
    host.setCachedComponentImage (dirt);

    const auto name = strip->nameLabel.getBounds();
    const auto fader = strip->fader.getBounds();
    // An AutoOn pass gives the second step somewhere to write its fader lane.
    const int pass = rig.addPass (AutomationPassMode::AutoOn);

    struct Step { const char* what; bool writeFaderLane, faderRepainted, marked; };

    // The steps run in order: no lane gives no mark and no repaint; a new fader lane marks and
    // repaints the fader; refreshing with no change keeps the mark and repaints nothing.
    for (const auto& step : { Step { "no automation", false, false, false },
                              Step { "the fader gains a lane", true, true, true },
                              Step { "nothing changed", false, false, true } })
    {
        SCOPED_TRACE (step.what);

        if (step.writeFaderLane)
            rig.writeLane (pass, "ch3_fader", { { 0.0, -10.0f }, { 1.0, -12.0f } });

        dirt->areas.clear();
        strip->refreshAutomationIndicators (ConsoleSurface (rig.console()).automation());

        // A refresh never repaints the name label.
        EXPECT_FALSE (dirt->areas.intersects (name));
        EXPECT_EQ (dirt->areas.intersects (fader), step.faderRepainted);
        EXPECT_EQ ((bool) strip->fader.getProperties()[VintageLookAndFeel::hasAutomationProperty], step.marked);
    }

    // The image and the fixture-owned strip are detached before the host goes out of scope.
    host.setCachedComponentImage (nullptr);
    host.removeChildComponent (strip.get());
}
