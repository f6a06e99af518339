/*
 * Tests the master section against a real engine prepared at 48 kHz in 512-sample blocks. The
 * fixture records each touch callback as a parameter id and a start or end flag. Each test drives
 * controls, then checks the callbacks, engine parameters, automation flags and logged events. A
 * touch's end can come later from the message loop, so those tests pump the loop until it arrives.
 */
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "support/MessageLoop.h"
#include "ui/strips/MasterSectionComponent.h"

/*  The master section bound to a real engine (never on screen): Alt on mute
    and arm, the master's strip code, bypass touches, the VU lamp threshold
    and mode, four slots pushing the bottom block down, and the typed trim. */

class MasterSectionTest : public ::testing::Test
{
protected:
    // The engine is prepared before binding, and onTouch is installed before bindToProcessor, so
    // the recorder is already in place for anything the binding raises.
    void SetUp() override
    {
        engine.prepareToPlay (48000.0, 512);
        master.setSize (150, 1500);
        master.onTouch = [this] (const juce::String& id, bool started) { touches.push_back ({ id, started }); };
        master.bindToProcessor (engine);
    }

    ConsoleProcessor engine;
    MasterSectionComponent master;
    std::vector<std::pair<juce::String, bool>> touches;
};

TEST_F (MasterSectionTest, AltOnMuteGoesToAllButAltOnArmOnlyArmsTheMaster)
{
    std::vector<bool> mutes, arms;
    master.onMuteAll = [&] (bool on) { mutes.push_back (on); };
    master.onArmAll = [&] (bool on) { arms.push_back (on); };

    // Alt is set through the global current modifiers for the two toggles only and cleared right
    // after, so nothing later sees it held.
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys (juce::ModifierKeys::altModifier);
    master.muteButton.setToggleState (true, juce::sendNotificationSync);
    master.armButton.setToggleState (true, juce::sendNotificationSync);
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys();

    // A touch starts with the press itself: none came.
    EXPECT_EQ (mutes, (std::vector<bool> { true }));
    EXPECT_TRUE (arms.empty());
    EXPECT_TRUE (touches.empty());
    // With Alt, arm does not go to onArmAll. Only the master's own flag is set, and one
    // ARM_CHANGED event is logged with 200 in its a field as the master's strip code.
    EXPECT_TRUE (engine.getAutomationManager().masterArmed.load());
    const auto events = EngineTestHelpers::eventsWithCode (engine, ARM_CHANGED);
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].a, 200);

    // Bypass is a plain toggle, so its touch starts at once and ends later. runUntil pumps the
    // loop until both calls are in or the 30000 limit runs out.
    master.limBypassButton.setToggleState (false, juce::sendNotificationSync);
    EXPECT_EQ (engine.rawParameterValue ("master_lim_bypass", 1.0f), 0.0f);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return touches.size() >= 2; }, 30000)) << "the touch never ended";
    ASSERT_EQ (touches.size(), 2u);
    EXPECT_EQ (touches[0], std::make_pair (juce::String ("master_lim_bypass"), true));
    EXPECT_EQ (touches[1], std::make_pair (juce::String ("master_lim_bypass"), false));
}

TEST_F (MasterSectionTest, MetersLampAndMode)
{
    // Left at -0.05 lights the peak lamp for 24 ticks, while right at -0.1 leaves it off, so the
    // lamp threshold lies between those two levels.
    master.setMeterLevels (-0.05f, -0.1f);
    EXPECT_EQ (master.leftVu.peakLampTicks, 24);
    EXPECT_EQ (master.rightVu.peakLampTicks, 0);

    // Mode 1 turns RMS on for both meters, and 0 turns it off again.
    master.setMeterRmsMode (1);
    EXPECT_TRUE (master.leftVu.rmsMode);
    EXPECT_TRUE (master.rightVu.rmsMode);
    master.setMeterRmsMode (0);
    EXPECT_FALSE (master.rightVu.rmsMode);

    int clicks = 0;
    // One callback serves both meters, so each meter's onClick counts once.
    master.setOnMeterClicked ([&] { ++clicks; });
    master.leftVu.onClick();
    master.rightVu.onClick();
    EXPECT_EQ (clicks, 2);
}

TEST_F (MasterSectionTest, FourSlotsPushTheBottomBlockDown)
{
    const auto before = master.leftVu.getY();
    const auto faderBefore = master.faderReadout.getY();
    // The click switches to four slots. runFor (20) lets queued work run before the positions are
    // read: meters and readout both move down 44.
    master.slotCountButton.triggerClick();
    MessageLoop::runFor (20);
    EXPECT_EQ (master.slotCountButton.getButtonText(), "4");
    EXPECT_EQ (master.leftVu.getY(), before + 44);
    EXPECT_EQ (master.faderReadout.getY(), faderBefore + 44);
    // The fourth slot shows and describes itself as a master insert location.
    EXPECT_TRUE (master.slots[3].isVisible());
    EXPECT_EQ (master.slots[3].getDescription().locationType, InsertLocationType::master);
}

TEST_F (MasterSectionTest, TheTrimTakesMinusInfinityTypedAndKnobsShowTheMasterRules)
{
    auto& entry = master.getTypedFaderEntry();
    GuiTest::SyntheticMouse mouse (master);
    // The double-click is in the master's coordinates, at the readout's centre, and opens the
    // typed entry.
    mouse.doubleClick (master.faderReadout.getBounds().getCentre().toFloat());
    ASSERT_TRUE (entry.isOpen());
    entry.getEditor()->setText ("-inf");
    entry.commit();

    // -inf is taken as the lowest trim, -60. The commit is one touch, a start and an end, both
    // already recorded when commit returns.
    EXPECT_EQ (engine.rawParameterValue ("master_trim", 0.0f), -60.0f);
    EXPECT_EQ (master.faderReadout.getText(), "-60.0");
    ASSERT_EQ (touches.size(), 2u);
    EXPECT_EQ (touches[0].first, "master_trim");

    // The comp drive knob maps to master_comp_drive. Its text matches the master rule's text for
    // the same value, so the knob uses the master format.
    EXPECT_EQ (master.parameterIdOf (&master.compDrive), "master_comp_drive");
    const auto rule = ControlValueFormats::controlFormat (ControlValueFormats::StripKind::master, "master_comp_drive");
    ASSERT_TRUE (rule.textFromValue != nullptr);
    EXPECT_EQ (master.compDrive.getTextFromValue (master.compDrive.getValue()), rule.textFromValue (master.compDrive.getValue()));
}
