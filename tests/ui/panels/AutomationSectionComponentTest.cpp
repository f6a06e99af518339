/*
 * Tests the automation panel against the rig's real store, first through its pure text helpers and
 * then through a fixture that binds the panel to the store via a ConsoleSurface. Button presses go
 * through a helper that pumps the message loop, because the panel changes the store and rebuilds
 * its rows in posted callbacks. Each assertion reads back from the store, the rows or the labels.
 * The fixture counts every onPassesChanged call, so each test can check exactly how many edits
 * were reported.
 */
#include "console/ConsoleSurface.h"
#include "support/AutomationTestRig.h"
#include "support/AlertTestSupport.h"
#include "support/GuiTestSupport.h"
#include "ui/panels/AutomationSectionComponent.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/controls/VintageLookAndFeel.h"

/*  The automation panel on a real engine and store (no window): its rows
    follow every edit, the row buttons edit the passes, the header arms and
    disarms, the status texts follow the store, and Undo Rec asks before it
    removes the last run.
*/

namespace
{
    // Every press in these tests goes through here, so that the store edit and the rebuild it
    // posts have both run before the next assertion reads the rows.
    void click (juce::Button& button)
    {
        button.triggerClick();
        MessageLoop::runFor (30);   // the click, then the row's posted rebuild
    }
}

TEST (AutomationPanelText, TimesStatusArmSummaryAndModes)
{
    // Seconds are truncated, not rounded: 75.9 gives 1:15 and not 1:16. A negative time clamps to
    // 0:00.
    EXPECT_EQ (formatPlayTime (75.9), "1:15");
    EXPECT_EQ (formatPlayTime (5.4), "0:05");
    EXPECT_EQ (formatPlayTime (600.0), "10:00");
    EXPECT_EQ (formatPlayTime (-3.0), "0:00");

    // The status shows tenths rounded, so 130.26 gives 2:10.3. A stopped transport shows no time
    // at all.
    EXPECT_EQ (AutomationPanelText::status (true, 65.3), "Playing  1:05.3s");
    EXPECT_EQ (AutomationPanelText::status (true, 0.0), "Playing  0:00.0s");
    EXPECT_EQ (AutomationPanelText::status (true, 130.26), "Playing  2:10.3s");
    EXPECT_EQ (AutomationPanelText::status (false, 65.3), "Stopped");

    // The bus part is left out when no bus is armed, and "M" only appears when the master is
    // armed. The channel count is always shown, even when it is zero.
    EXPECT_EQ (AutomationPanelText::armSummary (8, 4, true), "8 ch / 4 bus / M armed");
    EXPECT_EQ (AutomationPanelText::armSummary (3, 0, true), "3 ch / M armed");
    EXPECT_EQ (AutomationPanelText::armSummary (0, 0, false), "0 ch armed");
    EXPECT_EQ (AutomationPanelText::armSummary (32, 8, false), "32 ch / 8 bus armed");

    // Modes from a damaged file never index past the captions.
    const std::pair<int, const char*> modes[] { { 0, "OFF" }, { 1, "AUTO ON" }, { 2, "RECORDING" },
                                                { 3, "OFF" }, { -1, "OFF" }, { 99, "OFF" } };

    // Any value outside 0 to 2 falls back to OFF.
    for (const auto& [mode, caption] : modes)
        EXPECT_EQ (AutomationPanelText::modeCaption (mode), caption) << mode;
}

TEST (AutomationPanelText, UndoConfirmationNamesWhatWillBeRemoved)
{
    // The checks are in order of precedence. A locked pass wins over the control count, and a zero
    // count wins over the times. An empty name reads "the recorded pass". One control reads in the
    // singular. The end time is truncated like formatPlayTime, so 12.9 shows as 0:12.
    AutomationManager::UndoOffer offer;
    offer.available = true;
    offer.passIndex = 0;
    offer.passName = "Pass 1";
    offer.controlCount = 1;
    offer.start = 5.4;
    offer.end = 12.9;
    EXPECT_EQ (AutomationPanelText::undoConfirmation (offer),
               "1 control recorded between 0:05 and 0:12 will be removed from Pass 1.");

    offer.controlCount = 3;
    offer.passName = {};
    offer.end = 75.9;
    EXPECT_EQ (AutomationPanelText::undoConfirmation (offer),
               "3 controls recorded between 0:05 and 1:15 will be removed from the recorded pass.");

    offer.controlCount = 0;
    EXPECT_EQ (AutomationPanelText::undoConfirmation (offer), "That run recorded nothing, so nothing will be removed.");

    offer.passLocked = true;
    offer.controlCount = 2;
    EXPECT_EQ (AutomationPanelText::undoConfirmation (offer), "That pass is locked, so nothing will be removed.");
}

class AutomationPanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The look and feel is installed before the panel is sized and bound, and it is cleared
        // only after TearDown has drained the loop.
        juce::LookAndFeel::setDefaultLookAndFeel (&look);
        panel.setSize (AutomationSectionComponent::preferredWidth, AutomationSectionComponent::preferredHeight);
        panel.setAutomation (ConsoleSurface (rig.console()).automation());
        panel.onPassesChanged = [this] { ++passesChanged; };
    }

    void TearDown() override
    {
        // Rebuilds and alert callbacks still queued run here, while the look and feel is still
        // set.
        MessageLoop::runFor (20);
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    AutomationSectionComponent::PassRowComponent& row (int i)
    {
        // An out-of-range index is flagged as a failure before the vector is indexed.
        EXPECT_LT (i, (int) panel.getRows().size());
        return *panel.getRows()[(size_t) i];
    }

    juce::StringArray rowNames()
    {
        juce::StringArray names;

        for (const auto& r : panel.getRows())
            names.add (r->nameLabel.getText());

        return names;
    }

    VintageLookAndFeel look;
    AutomationTestRig rig;
    // Bound from rig in the initialiser, so rig must stay declared above it. The panel is declared
    // after both, so it is destroyed first.
    AutomationManager& store = rig.store();
    AutomationSectionComponent panel;
    int passesChanged = 0;
};

TEST_F (AutomationPanelTest, NewPassAddsARowNamedAfterTheCountAndRowsFollowRemoval)
{
    EXPECT_TRUE (panel.getRows().empty());
    click (panel.newPassButton);
    click (panel.newPassButton);
    EXPECT_EQ (rowNames(), juce::StringArray ({ "Pass 1", "Pass 2" }));
    EXPECT_EQ (passesChanged, 2);
    // Rows are 56 px tall and stack with no gap, so two rows make the content 112 tall and row 1
    // starts at y 56.
    EXPECT_EQ (panel.content.getHeight(), 2 * 56);
    EXPECT_EQ (row (1).getBounds(), juce::Rectangle<int> (0, 56, 226, 56));
    EXPECT_EQ (row (0).modeButton.getButtonText(), "OFF");
    EXPECT_EQ (row (0).lockButton.getButtonText(), "Lock");

    // Removing Pass 1 and adding one names the new pass after the count: two "Pass 2".
    click (row (0).removeButton);
    EXPECT_EQ (rowNames(), juce::StringArray ({ "Pass 2" }));
    click (panel.newPassButton);
    EXPECT_EQ (rowNames(), juce::StringArray ({ "Pass 2", "Pass 2" }));
    EXPECT_EQ (store.getNumPasses(), 2);
    // Four notifications: two adds, one removal and one add.
    EXPECT_EQ (passesChanged, 4);
}

TEST_F (AutomationPanelTest, ModeCyclesAndLockTurnsThePassToAutoOnAndGuardsIt)
{
    click (panel.newPassButton);

    const std::pair<const char*, juce::Colour> cycle[] {
        { "AUTO ON", juce::Colour (0xFF2A6E2A) }, { "RECORDING", juce::Colour (0xFFC73232) }, { "OFF", juce::Colour (0xFF363636) } };

    for (const auto& [caption, colour] : cycle)
    {
        click (row (0).modeButton);
        EXPECT_EQ (row (0).modeButton.getButtonText(), caption);
        EXPECT_EQ (row (0).modeButton.findColour (juce::TextButton::buttonColourId), colour) << caption;
    }

    EXPECT_EQ (store.copyPasses()[0].mode, 0);
    // Two points give the pass something to lose, so a refused clear shows as both points still
    // present.
    rig.writeLane (0, "ch0_fader", { { 1.0, -10.0f }, { 2.0, -12.0f } }, { 1.0 });

    // Locking an Off pass switches it to AUTO ON.
    click (row (0).lockButton);
    EXPECT_TRUE (store.copyPasses()[0].locked);
    EXPECT_EQ (store.copyPasses()[0].mode, 1);
    EXPECT_EQ (row (0).lockButton.getButtonText(), "Locked");
    EXPECT_EQ (row (0).lockButton.findColour (juce::TextButton::buttonColourId), juce::Colour (0xFF99741E));
    EXPECT_EQ (row (0).modeButton.getButtonText(), "AUTO ON");
    EXPECT_FALSE (row (0).modeButton.isEnabled());
    EXPECT_FALSE (row (0).removeButton.isEnabled());
    EXPECT_TRUE (row (0).clearButton.isEnabled());

    // A locked pass refuses clear, remove and mode changes.
    click (row (0).clearButton);
    // Remove and mode are disabled on a locked pass, so their handlers are called directly. This
    // shows the change is refused even when the handler runs.
    row (0).removeButton.onClick();
    MessageLoop::runFor (30);
    row (0).modeButton.onClick();
    MessageLoop::runFor (30);
    ASSERT_EQ (store.getNumPasses(), 1);
    EXPECT_EQ (store.copyPasses()[0].mode, 1);
    EXPECT_EQ (rig.lane (0, "ch0_fader").points.size(), 2u);

    // Unlocking leaves the mode as it is.
    click (row (0).lockButton);
    EXPECT_FALSE (store.copyPasses()[0].locked);
    EXPECT_EQ (store.copyPasses()[0].mode, 1);
    EXPECT_EQ (row (0).lockButton.getButtonText(), "Lock");
    EXPECT_TRUE (row (0).modeButton.isEnabled());

    // Once unlocked, clear empties the lane but keeps the pass and its row.
    click (row (0).clearButton);
    EXPECT_TRUE (rig.lane (0, "ch0_fader").points.empty());
    EXPECT_EQ (panel.getRows().size(), 1u);
}

TEST_F (AutomationPanelTest, RenameNamesThePassWithoutARevisionAndWorksOnALockedPass)
{
    click (panel.newPassButton);
    click (row (0).lockButton);
    // Captured so the test can show that a rename changes neither the store revision nor the
    // notification count.
    const int revision = store.getRevision();
    const int notified = passesChanged;

    // The synchronous notification runs the label's listener at once, so the store holds the new
    // name without pumping the loop.
    row (0).nameLabel.setText ("Verse rides", juce::sendNotificationSync);
    EXPECT_EQ (store.copyPasses()[0].name, "Verse rides");
    EXPECT_EQ (store.getRevision(), revision);
    MessageLoop::runFor (30);
    EXPECT_EQ (passesChanged, notified);   // a rename posts nothing

    // A rebuild reads names from the store, so this proves the rename was stored and not only
    // shown.
    panel.rebuildPassRows();
    EXPECT_EQ (row (0).nameLabel.getText(), "Verse rides");
}

TEST_F (AutomationPanelTest, UnknownModesAreShownAsOff)
{
    AutomationPass pass;
    pass.name = "From an old file";
    pass.mode = 7;
    // A row is built directly from a pass whose mode is out of range, since the panel's own passes
    // only ever take modes 0 to 2.
    AutomationSectionComponent::PassRowComponent unknown (0, ConsoleSurface (rig.console()).automation(), pass, [] {});
    EXPECT_EQ (unknown.modeButton.getButtonText(), "OFF");
    EXPECT_EQ (unknown.modeButton.findColour (juce::TextButton::buttonColourId), ConsoleColours::control);

    pass.mode = -2;
    AutomationSectionComponent::PassRowComponent negative (0, ConsoleSurface (rig.console()).automation(), pass, [] {});
    EXPECT_EQ (negative.modeButton.getButtonText(), "OFF");
}

TEST_F (AutomationPanelTest, ArmAllArmsTheChannelsInUseAndTheStatusFollowsTheStore)
{
    // Arm All arms only the first channelCount channels. The loop below shows that channel 20,
    // armed beforehand, ends up disarmed.
    panel.channelCount = 8;
    store.setChannelArmed (20, true);
    click (panel.armAllButton);

    for (int i = 0; i < 32; ++i)
        EXPECT_EQ (store.channelArmed[i].load(), i < 8) << "channel " << i;

    for (auto& bus : store.busArmed)
        EXPECT_TRUE (bus.load());

    EXPECT_TRUE (store.masterArmed.load());
    EXPECT_TRUE (store.auxArmed[0].load() && store.auxArmed[1].load());
    EXPECT_EQ (passesChanged, 1);

    panel.updateStatus();
    EXPECT_EQ (panel.armSummaryLabel.getText(), "8 ch / 8 bus / M armed");

    store.busArmed[3].store (false);
    store.masterArmed.store (false);
    panel.channelCount = 4;   // channels beyond the count are not counted
    store.channelArmed[6].store (true);
    panel.updateStatus();
    // Channels 0-3 count. Channel 6 is armed but lies beyond the count of 4. That leaves 4 ch, 8
    // buses minus bus 3 for 7, and no M since the master was disarmed.
    EXPECT_EQ (panel.armSummaryLabel.getText(), "4 ch / 7 bus armed");

    click (panel.disarmAllButton);
    panel.updateStatus();
    EXPECT_EQ (panel.armSummaryLabel.getText(), "0 ch armed");
    EXPECT_EQ (passesChanged, 2);

    // The rig puts the play head at 65.3 s and playing, which updateStatus formats and colours
    // gold.
    rig.at (65.3, true);
    panel.updateStatus();
    EXPECT_EQ (panel.statusLabel.getText(), "Playing  1:05.3s");
    EXPECT_EQ (panel.statusLabel.findColour (juce::Label::textColourId), ConsoleColours::gold);

    rig.at (65.3, false);
    panel.updateStatus();
    EXPECT_EQ (panel.statusLabel.getText(), "Stopped");
    EXPECT_EQ (panel.statusLabel.findColour (juce::Label::textColourId), ConsoleColours::textDim);
}

TEST_F (AutomationPanelTest, UndoRecAsksFirstCancelKeepsTheRunAndConfirmingRestoresItsLanes)
{
    // Channel 0 is armed and its fader set to -6 dB before recording, so that value is what the
    // undo must restore. The two mode clicks bring pass 0 to RECORDING.
    store.setChannelArmed (0, true);
    rig.set ("ch0_fader", -6.0f);
    click (panel.newPassButton);
    click (row (0).modeButton);
    click (row (0).modeButton);
    ASSERT_EQ (store.copyPasses()[0].mode, 2);

    panel.updateStatus();
    // With no run recorded yet, the button is disabled and its text dimmed.
    EXPECT_FALSE (panel.undoRecButton.isEnabled());
    EXPECT_EQ (panel.undoRecButton.findColour (juce::TextButton::textColourOffId), ConsoleColours::textDim);

    // One run from 5.4 s to 12.9 s that moves the fader.
    rig.recordMove ("ch0_fader", 5.4, 9.0, -20.0f);
    // Moving to 12.9 s and then stopping there ends the run at 12.9 s, the end time the
    // confirmation shows.
    rig.at (12.9);
    rig.at (12.9, false);
    ASSERT_FALSE (rig.lane (0, "ch0_fader").points.empty());

    panel.updateStatus();
    ASSERT_TRUE (panel.undoRecButton.isEnabled());
    EXPECT_EQ (panel.undoRecButton.findColour (juce::TextButton::textColourOffId), ConsoleColours::textBright);

    // The box opens asynchronously, so the test waits for it rather than reading it straight after
    // the click.
    click (panel.undoRecButton);
    auto* alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Undo Recording");
    EXPECT_EQ (AlertTest::bodyOf (alert),
               "1 control recorded between 0:05 and 0:12 will be removed from Pass 1.");
    EXPECT_EQ (AlertTest::buttonTexts (*alert), juce::StringArray ({ "Undo Recording", "Cancel" }));

    // Cancel changes nothing.
    const int notified = passesChanged;
    // Result 0 is Cancel. It must leave the lane, the undo offer and the notification count as
    // they were.
    alert->exitModalState (0);
    MessageLoop::runFor (50);
    EXPECT_FALSE (rig.lane (0, "ch0_fader").points.empty());
    EXPECT_TRUE (store.undoAvailable.load());
    EXPECT_EQ (passesChanged, notified);

    // Confirming removes what the run wrote, after the box has closed.
    click (panel.undoRecButton);
    alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    alert->exitModalState (1);
    // The undo happens after the box closes, so the test polls with a 30 s limit instead of a
    // fixed wait.
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return ! store.undoAvailable.load(); }, 30000));
    MessageLoop::runFor (20);
    EXPECT_TRUE (rig.lane (0, "ch0_fader").points.empty());
    EXPECT_EQ (passesChanged, notified + 1);

    panel.updateStatus();
    EXPECT_FALSE (panel.undoRecButton.isEnabled());

    // The fader returns to where it stood before the run.
    rig.at (13.0, false);
    rig.drain();
    EXPECT_NEAR (rig.value ("ch0_fader"), -6.0f, 1e-4f);
}

TEST_F (AutomationPanelTest, LayoutStacksTheHeaderAboveTheScrollingList)
{
    EXPECT_EQ (panel.titleLabel.getBounds(), juce::Rectangle<int> (4, 4, 240, 22));
    EXPECT_EQ (panel.statusLabel.getBounds(), juce::Rectangle<int> (4, 28, 240, 16));
    // The three header buttons are 76 wide with a 4 px gap, starting at x 6, 86 and 166.
    EXPECT_EQ (panel.armAllButton.getBounds(), juce::Rectangle<int> (6, 48, 76, 22));
    EXPECT_EQ (panel.disarmAllButton.getBounds(), juce::Rectangle<int> (86, 48, 76, 22));
    EXPECT_EQ (panel.undoRecButton.getBounds(), juce::Rectangle<int> (166, 48, 76, 22));
    EXPECT_EQ (panel.armSummaryLabel.getBounds(), juce::Rectangle<int> (4, 70, 240, 16));
    EXPECT_EQ (panel.newPassButton.getBounds(), juce::Rectangle<int> (8, 90, 232, 24));
    // The list takes whatever lies below the New Pass strip, starting at y 120.
    EXPECT_EQ (panel.viewport.getBounds(), juce::Rectangle<int> (4, 120, 240, 296));

    // Too small a panel: the strips shrink to what remains.
    panel.setSize (200, 60);
    EXPECT_EQ (panel.viewport.getHeight(), 0);
    EXPECT_GE (panel.armAllButton.getHeight(), 0);
}
