/*
 * Binds the eight bus strips of a BusSectionComponent to a prepared engine and checks the
 * section's own behaviour. It covers one selected strip or none, scroll bars only on an axis that
 * does not fit, 90-pixel wheel steps with Shift for the vertical axis, and routing captions
 * rebuilt from the console model. It also checks that strip actions reach the section's callbacks
 * together with their bus index.
 */
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "ui/strips/BusSectionComponent.h"
#include "ui/controls/ConsoleColours.h"
#include "support/ConsoleProbe.h"

/*  The bus panel bound to a real engine: selection, scroll bars by size,
    wheel steps, route captions (automated and on tape) and the gathering of
    the strips' actions. */

class BusSectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine.prepareToPlay (48000.0, 512);

        // Each strip is bound with its own bus index, which is the number the section's callbacks
        // report later.
        for (int i = 0; i < 8; ++i)
            section.strips[(size_t) i].bindToProcessor (i, engine);
    }

    ConsoleProcessor engine;
    BusSectionComponent section;
};

TEST_F (BusSectionTest, SelectionMarksOneStripOrNone)
{
    section.setSelectedBus (3);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (section.strips[(size_t) i].selected, i == 3);

    // An index of -1 clears the selection on every strip.
    section.setSelectedBus (-1);
    for (auto& strip : section.strips)
        EXPECT_FALSE (strip.selected);
}

TEST_F (BusSectionTest, ScrollBarsShowOnlyWhatDoesNotFit)
{
    struct Case { int width, height; bool horizontal, vertical; };

    // Eight strips 120 wide need 960: a 900-wide view needs the horizontal bar and a 960-wide one
    // does not. The strips are 1280 high, so only a 1280-high view drops the vertical bar.
    for (const auto& c : { Case { 910, 900, true, true },      // view 900 wide
                           Case { 970, 900, false, true },     // view 960 wide
                           Case { 1200, 1310, false, false } }) // view 1280 high
    {
        section.setSize (c.width, c.height);
        EXPECT_EQ (section.getHorizontalBar().isVisible(), c.horizontal) << c.width;
        EXPECT_EQ (section.getVerticalBar().isVisible(), c.vertical) << c.height;
    }

    // Strip 2 starts at 2 × 120 = 240 and runs the full 1280 height.
    EXPECT_EQ (section.strips[2].getBounds(), juce::Rectangle<int> (240, 0, 120, 1280));
}

TEST_F (BusSectionTest, WheelStepsMoveTheViewNinetyPixels)
{
    section.setSize (410, 700);
    GuiTest::SyntheticMouse mouse (section);
    auto& view = section.getViewport();

    // Without Shift the wheel scrolls horizontally, 90 pixels per notch, and stops at 0.
    mouse.wheel ({ 50.0f, 50.0f }, -0.1f);
    EXPECT_EQ (view.getViewPositionX(), 90);
    mouse.wheel ({ 50.0f, 50.0f }, 0.1f);
    EXPECT_EQ (view.getViewPositionX(), 0);
    mouse.wheel ({ 50.0f, 50.0f }, 0.1f);
    EXPECT_EQ (view.getViewPositionX(), 0) << "clamped at the left";

    const juce::ModifierKeys shift (juce::ModifierKeys::shiftModifier);
    // Shift turns the wheel to the vertical axis with the same 90-pixel step, and the vertical bar
    // follows the view.
    mouse.wheel ({ 50.0f, 50.0f }, -0.1f, 0.0f, shift);
    EXPECT_EQ (view.getViewPositionY(), 90);
    EXPECT_EQ (section.getVerticalBar().getCurrentRangeStart(), 90.0);
    mouse.wheel ({ 50.0f, 50.0f }, 0.1f, 0.0f, shift);
    EXPECT_EQ (view.getViewPositionY(), 0);

    // A wheel over a strip reaches the section's steps too.
    GuiTest::SyntheticMouse overStrip (section.strips[0]);
    // The wheel event from a child strip is handled by the section, so it moves the view by the
    // same step.
    overStrip.wheel ({ 10.0f, 10.0f }, -0.1f);
    EXPECT_EQ (view.getViewPositionX(), 90);
}

TEST_F (BusSectionTest, CaptionsFollowTheAutomatedRouteAndTheTape)
{
    auto& model = engine.getConsoleModel();
    // Bus 0 feeds buses 2 and 5 (bits 1 and 4) and keeps its master route, so the caption numbers
    // buses from 1: M+2+5.
    model.buses[0].route.setBusMask ((1 << 1) | (1 << 4));
    // set(false, 1 << 2) drops master and leaves only bus 3.
    model.buses[1].route.set (false, 1 << 2);
    // With no master and no buses, the caption falls back to Routing.
    model.buses[2].route.setToMaster (false);
    section.refreshFromProcessor (model);

    EXPECT_EQ (section.strips[0].routingButton.getButtonText(), "M+2+5");
    EXPECT_EQ (section.strips[1].routingButton.getButtonText(), "3");
    EXPECT_EQ (section.strips[2].routingButton.getButtonText(), "Routing");
    EXPECT_EQ (section.strips[2].nameLabel.getText(), "Bus 3");

    // The override takes precedence over the model's route. It packs master in bit 0 and the bus
    // mask shifted up by one, so (1 << 4) | 1 is master plus bus 4.
    ConsoleProbe::busSection (engine).setRouteOverride (1, (1 << 4) | 1);
    model.buses[3].colourIndex = 5;
    section.refreshFromProcessor (model);
    EXPECT_EQ (section.strips[1].routingButton.getButtonText(), "M+4");
    EXPECT_EQ (section.strips[3].getStripColour(), stripColourPalette (5));

    // Once the buses feed the tape, every caption reads Tape whatever the route.
    engine.setBusToTape (true);
    section.refreshFromProcessor (model);
    for (auto& strip : section.strips)
        EXPECT_EQ (strip.routingButton.getButtonText(), "Tape");
}

TEST_F (BusSectionTest, StripActionsAreGatheredWithTheirBus)
{
    std::vector<int> clicked, colours;
    std::vector<bool> mutes;
    section.onBusClicked = [&] (int b) { clicked.push_back (b); };
    section.onColourClicked = [&] (int b) { colours.push_back (b); };
    section.onMuteAll = [&] (bool on) { mutes.push_back (on); };
    // At this size everything fits, so no scroll offset moves the click point.
    section.setSize (1000, 1400);

    auto& strip = section.strips[5];
    GuiTest::SyntheticMouse mouse (strip);
    // One click on the colour strip raises both onBusClicked and onColourClicked with bus 5.
    mouse.click (strip.getColourStripBounds().getCentre().toFloat());

    juce::ModifierKeys::currentModifiers = juce::ModifierKeys (juce::ModifierKeys::altModifier);
    // Alt during the mute change sends it to onMuteAll instead of to this bus alone.
    strip.muteButton.setToggleState (true, juce::sendNotificationSync);
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys();

    EXPECT_EQ (clicked, (std::vector<int> { 5 }));
    EXPECT_EQ (colours, (std::vector<int> { 5 }));
    EXPECT_EQ (mutes, (std::vector<bool> { true }));
}
