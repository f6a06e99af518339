/*
 * Binds each aux return strip of an off-screen AuxSectionComponent to a prepared engine and logs
 * every touch start and end by parameter id. The tests press the strips with synthetic mice and
 * set toggle states with synchronous notifications. They then read the section's callbacks, the
 * engine's armed flags and logged events, the meter fields, the child bounds and the viewport
 * position. The section is 200 by 600, shorter than its content, so scrolling is in play from the
 * start.
 */
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "support/MessageLoop.h"
#include "ui/strips/AuxReturnStripComponent.h"

/*  The aux returns and their section bound to a real engine (never on
    screen): slot presses without a strip click, the background press, Alt on
    mute, arming with the return's strip code, the VU peak lamp threshold,
    the layout and the section's scrolling. */

class AuxReturnsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The engine is prepared at 48 kHz with 512-sample blocks before any strip binds to it.
        engine.prepareToPlay (48000.0, 512);

        for (auto& strip : section.returns)
        {
            strip.bindToProcessor (engine);
            // Each touch is stored as the parameter id plus whether it started (true) or ended
            // (false).
            strip.onTouch = [this] (const juce::String& id, bool started) { touches.push_back ({ id, started }); };
        }

        section.setSize (200, 600);
    }

    ConsoleProcessor engine;
    AuxSectionComponent section;
    std::vector<std::pair<juce::String, bool>> touches;
};

TEST_F (AuxReturnsTest, SlotPressesRaiseOnlyTheSlotCallbacksAndTheBackgroundTheStrip)
{
    std::vector<int> stripClicks;
    std::vector<std::pair<int, int>> menus;
    section.onStripClicked = [&] (int r) { stripClicks.push_back (r); };
    section.onInsertSlotMenu = [&] (int r, int k) { menus.push_back ({ r, k }); };

    auto& strip = section.returns[1];
    // A right press on the third slot of the second return reports (1, 2) to the menu callback and
    // must not reach the strip's click.
    GuiTest::SyntheticMouse slotMouse (strip.slots[2]);
    slotMouse.press ({ 5.0f, 5.0f }, GuiTest::SyntheticMouse::right);
    slotMouse.release();
    EXPECT_EQ (menus, (std::vector<std::pair<int, int>> { { 1, 2 } }));
    EXPECT_TRUE (stripClicks.empty());

    GuiTest::SyntheticMouse background (strip);
    // x = 2 lies left of the fader, which starts at x = 10, so the press lands on the strip
    // background and raises onStripClicked with return 1.
    background.click ({ 2.0f, 200.0f });
    EXPECT_EQ (stripClicks, (std::vector<int> { 1 }));
    // The slot addresses itself as an aux-return insert of strip 1, the address later used for its
    // plugin.
    EXPECT_EQ (strip.slots[2].getDescription().locationType, InsertLocationType::auxReturn);
    EXPECT_EQ (strip.slots[2].getDescription().stripIndex, 1);
}

TEST_F (AuxReturnsTest, AltOnMuteGoesToAllStripsAndArmingLogsTheReturn)
{
    auto& strip = section.returns[0];
    std::vector<bool> all;
    section.onMuteAll = [&] (bool on) { all.push_back (on); };

    // Alt is set through currentModifiers only around the synchronous toggle, so the strip sees it
    // while handling the change and later presses are plain.
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys (juce::ModifierKeys::altModifier);
    strip.muteButton.setToggleState (true, juce::sendNotificationSync);
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys();
    EXPECT_EQ (all, (std::vector<bool> { true }));
    EXPECT_TRUE (touches.empty()) << "a touch starts with the press itself";

    // A plain press touches the return's own mute; the touch ends after its hold.
    strip.muteButton.setToggleState (false, juce::sendNotificationSync);
    ASSERT_EQ (touches.size(), 1u);
    // The touch end arrives from the message loop after a hold, so the loop is pumped for up to 30
    // seconds for it.
    ASSERT_TRUE (MessageLoop::runUntil ([this] { return touches.size() >= 2; }, 30000)) << "the touch never ended";
    ASSERT_EQ (touches.size(), 2u);
    // The first return's mute id is aux1_mute, so return ids count from 1.
    EXPECT_EQ (touches[0].first, "aux1_mute");
    EXPECT_TRUE (touches[0].second);
    EXPECT_EQ (touches[1].first, "aux1_mute");
    EXPECT_FALSE (touches[1].second);

    section.returns[1].armButton.setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (engine.getAutomationManager().auxArmed[1].load());
    const auto events = EngineTestHelpers::eventsWithCode (engine, ARM_CHANGED);
    ASSERT_EQ (events.size(), 1u);
    // The arm event's first field is the return's strip code, 51 for returns[1].
    EXPECT_EQ (events[0].a, 51);

    engine.getAutomationManager().auxArmed[0].store (true);
    // A flag set directly in the store reaches the button only when refreshArmButton is called.
    section.returns[0].refreshArmButton();
    EXPECT_TRUE (section.returns[0].armButton.getToggleState());
}

TEST_F (AuxReturnsTest, ThePeakLampLightsAboveMinusPointOneDecibel)
{
    auto& strip = section.returns[0];
    // -0.05 dB lights the lamp for 24 ticks, while exactly -0.1 dB leaves it dark, so the
    // threshold is strictly above -0.1.
    strip.setMeterLevels (-0.05f, -0.1f);
    EXPECT_EQ (strip.leftMeter.peakLampTicks, 24);
    EXPECT_EQ (strip.rightMeter.peakLampTicks, 0);

    strip.setMeterLevels (12.0f, -90.0f);
    // Targets are clamped to the meter's range: 12 dB becomes 6 and -90 dB becomes -60.
    EXPECT_EQ (strip.leftMeter.target, 6.0f);
    EXPECT_EQ (strip.rightMeter.target, -60.0f);
}

TEST_F (AuxReturnsTest, LayoutAndScrolling)
{
    // 600 high: the content is 720 high and the bar shows.
    EXPECT_TRUE (section.getScrollBar().isVisible());
    // Returns are stacked 360 high, so the second starts at y = 360 and takes 190 of the section's
    // 200 width.
    EXPECT_EQ (section.returns[1].getBounds(), juce::Rectangle<int> (0, 360, 190, 360));

    auto& strip = section.returns[0];
    EXPECT_EQ (strip.nameLabel.getBounds(), juce::Rectangle<int> (4, 2, 182, 16));
    // Slots sit two to a row, with odd slots in the right column at x = 96 and each row 24 pixels
    // below the last.
    EXPECT_EQ (strip.slots[1].getBounds(), juce::Rectangle<int> (96, 21, 89, 22));
    EXPECT_EQ (strip.slots[2].getBounds(), juce::Rectangle<int> (5, 45, 89, 22));
    EXPECT_EQ (strip.panKnob.getBounds(), juce::Rectangle<int> (71, 75, 48, 64));
    EXPECT_EQ (strip.muteButton.getBounds(), juce::Rectangle<int> (34, 152, 30, 16));
    // The meter and the fader share the vertical span from 184 to 358.
    EXPECT_EQ (strip.leftMeter.getBounds(), juce::Rectangle<int> (134, 184, 22, 358 - 184));
    EXPECT_EQ (strip.fader.getBounds(), juce::Rectangle<int> (10, 184, 118, 358 - 184));
    EXPECT_FALSE (strip.panLabel.isVisible());

    GuiTest::SyntheticMouse mouse (section);
    mouse.wheel ({ 50.0f, 50.0f }, -0.1f);
    // One wheel notch of -0.1 scrolls 90 pixels down.
    EXPECT_EQ (section.getViewport().getViewPositionY(), 90);
    EXPECT_EQ (section.getScrollBar().getCurrentRangeStart(), 90.0);
    mouse.wheel ({ 50.0f, 50.0f }, -0.1f);
    // 720 of content in a 600-high view allows at most 120, so the second 90-pixel step stops
    // there.
    EXPECT_EQ (section.getViewport().getViewPositionY(), 120) << "clamped at the bottom";

    section.setSize (200, 800);
    EXPECT_FALSE (section.getScrollBar().isVisible());
}
