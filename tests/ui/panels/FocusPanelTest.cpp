#include "console/ConsoleProcessor.h"
#include "support/GuiTestSupport.h"
#include "support/MessageLoop.h"
#include "ui/panels/FocusPanelComponent.h"
#include "support/ConsoleProbe.h"

/*  The focus panel bound to a real engine (never on screen): one return
    strip per index, a touch that survives the return strip's rebuild, slot
    clicks going to the panel's own callbacks, and the content heights. */

class FocusPanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine.prepareToPlay (48000.0, 512);
        panel.setSize (296, 700);
        panel.onTouch = [this] (const juce::String& id, bool started) { touches.push_back ({ id, started }); };
        panel.setProcessor (engine);
    }

    ConsoleProcessor engine;
    FocusPanelComponent panel;
    std::vector<std::pair<juce::String, bool>> touches;
};

TEST_F (FocusPanelTest, OneReturnStripPerIndexAndItsTouchOutlivesIt)
{
    panel.showStrip (FocusPanelComponent::auxReturn, 1);
    auto* first = panel.getReturnStrip();
    ASSERT_NE (first, nullptr);
    panel.showStrip (FocusPanelComponent::auxReturn, 1);
    EXPECT_EQ (panel.getReturnStrip(), first);
    EXPECT_EQ (panel.getContent().getHeight(), 900);

    // A mute click, then another return is focused before the touch ends.
    first->muteButton.setToggleState (true, juce::sendNotificationSync);
    panel.showStrip (FocusPanelComponent::auxReturn, 0);
    ASSERT_NE (panel.getReturnStrip(), nullptr);
    EXPECT_EQ (panel.getReturnStrip()->returnIndex, 0);

    ASSERT_TRUE (MessageLoop::runUntil ([this] { return touches.size() == 2; }, 30000));
    EXPECT_EQ (touches[0], std::make_pair (juce::String ("aux2_mute"), true));
    EXPECT_EQ (touches[1], std::make_pair (juce::String ("aux2_mute"), false));
}

TEST_F (FocusPanelTest, SlotClicksGoToThePanelsCallbacks)
{
    std::vector<std::pair<int, int>> channelSlots;
    std::vector<int> masterSlots;
    panel.onChannelSlotClicked = [&] (int c, int k) { channelSlots.push_back ({ c, k }); };
    panel.onMasterSlotMenu = [&] (int k) { masterSlots.push_back (k); };

    panel.showStrip (FocusPanelComponent::channel, 6);
    EXPECT_EQ (panel.getContent().getHeight(), 1300);
    panel.channelStrip.insertSlots[1].setToggleState (true, juce::sendNotificationSync);
    EXPECT_EQ (channelSlots, (std::vector<std::pair<int, int>> { { 6, 1 } }));

    panel.showStrip (FocusPanelComponent::master, 0);
    EXPECT_EQ (panel.getContent().getHeight(), 1700);
    GuiTest::SyntheticMouse mouse (panel.masterStrip.slots[0]);
    mouse.press ({ 4.0f, 4.0f }, GuiTest::SyntheticMouse::right);
    mouse.release();
    EXPECT_EQ (masterSlots, (std::vector<int> { 0 }));

    // The channel strip's callbacks are quiet while it is not shown.
    panel.channelStrip.insertSlots[2].setToggleState (true, juce::sendNotificationSync);
    EXPECT_EQ (channelSlots.size(), 1u);
}

TEST_F (FocusPanelTest, ContentHeightsFollowTheShownStrip)
{
    panel.showStrip (FocusPanelComponent::bus, 3);
    EXPECT_EQ (panel.getContent().getHeight(), 1350);
    EXPECT_TRUE (panel.busStrip.isVisible());
    EXPECT_EQ (panel.busStrip.getStripIndex(), 3);

    panel.showStrip (FocusPanelComponent::channel, -1);
    EXPECT_FALSE (panel.channelStrip.isVisible());
    EXPECT_FALSE (panel.busStrip.isVisible());
    EXPECT_EQ (panel.getContent().getHeight(), 700);

    // The master's meters flip the desk's meter mode.
    panel.showStrip (FocusPanelComponent::master, 0);
    const bool before = ConsoleProbe::vuRmsMode (engine);
    panel.masterStrip.leftVu.onClick();
    EXPECT_NE (ConsoleProbe::vuRmsMode (engine), before);
    panel.refreshFromProcessor();
    EXPECT_EQ (panel.masterStrip.leftVu.rmsMode, ConsoleProbe::vuRmsMode (engine));
}
