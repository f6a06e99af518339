/*
 * Drives a VintageRotarySlider with a synthetic mouse and checks its default settings, the
 * click-versus-drag threshold, drag speed, the double-click and Alt resets, disabled and
 * right-button handling, and the wheel passing to the parent. The fixture gives every test a knob
 * on a 0 to 1 range at 0.5, with 0.25 as the reset value. It also counts drag starts, drag ends
 * and value changes, so a test can check both where the knob ended and which notifications fired
 * on the way.
 */
#include "support/GuiTestSupport.h"
#include "ui/controls/VintageRotarySlider.h"

namespace
{
    using GuiTest::SyntheticMouse;

    struct KnobTest : public ::testing::Test
    {
        KnobTest()
        {
            knob.setRange (0.0, 1.0);
            // Set silently so the value-change counter starts at zero.
            knob.setValue (0.5, juce::dontSendNotification);
            // Alt is the single-click reset modifier, which the Alt-drag test relies on to land on
            // 0.25.
            knob.setDoubleClickReturnValue (true, 0.25, juce::ModifierKeys::altModifier);
            knob.setSize (80, 90);
            knob.onDragStart = [this] { ++dragStarts; };
            knob.onDragEnd = [this] { ++dragEnds; };
            knob.onValueChange = [this] { ++valueChanges; };
        }

        // A point on the dial, above the 15 px text box at the bottom of the 90 px height.
        const juce::Point<float> centre { 40.0f, 35.0f };
        VintageRotarySlider knob;
        // Declared after the knob, so it is built after it and destroyed before it.
        SyntheticMouse mouse { knob };
        int dragStarts = 0, dragEnds = 0, valueChanges = 0;
    };
}

TEST_F (KnobTest, StartsAsTheConsoleKnob)
{
    EXPECT_EQ (knob.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
    EXPECT_EQ (knob.getTextBoxPosition(), juce::Slider::TextBoxBelow);
    EXPECT_EQ (knob.getTextBoxWidth(), 58);
    EXPECT_EQ (knob.getTextBoxHeight(), 15);
    EXPECT_TRUE (knob.isTextBoxEditable() == false);
    EXPECT_EQ (knob.getMouseDragSensitivity(), 250);
    // Start 7π/6 and end 17π/6 give a sweep of 10π/6, or 300 degrees, with the gap centred at the
    // bottom.
    EXPECT_NEAR (knob.getRotaryParameters().startAngleRadians, juce::MathConstants<float>::pi * 7.0f / 6.0f, 1e-6);
    EXPECT_NEAR (knob.getRotaryParameters().endAngleRadians, juce::MathConstants<float>::pi * 17.0f / 6.0f, 1e-6);
    EXPECT_TRUE (knob.getRotaryParameters().stopAtEnd);
    EXPECT_EQ (knob.findColour (juce::Slider::textBoxOutlineColourId).getARGB(), 0xFF555555u);
    EXPECT_EQ (knob.findColour (juce::Slider::textBoxTextColourId).getARGB(), 0xFFC8C0A8u);
    EXPECT_EQ (knob.findColour (juce::Slider::textBoxBackgroundColourId).getARGB(), 0xFF2D2D2Du);
    EXPECT_FALSE (knob.automated);

    // A knob the fixture has not configured, showing the constructor's own double-click reset to
    // 0.0.
    VintageRotarySlider fresh;
    EXPECT_TRUE (fresh.isDoubleClickReturnEnabled());
    EXPECT_EQ (fresh.getDoubleClickReturnValue(), 0.0);
}

TEST_F (KnobTest, AClickNeverMovesTheKnob)
{
    // Press and release in place, then presses that move 3.0 px (still a click) in every direction.
    mouse.click (centre);

    for (auto [dx, dy] : { std::pair { 3.0f, 0.0f }, { 0.0f, -3.0f }, { -3.0f, 0.0f } })
    {
        // Each move is a separate press, so one 3 px move cannot add to another.
        mouse.press (centre);
        mouse.dragBy (dx, dy);
        mouse.release();
    }

    EXPECT_EQ (knob.getValue(), 0.5);
    EXPECT_EQ (dragStarts, 0);
    EXPECT_EQ (dragEnds, 0);
    EXPECT_EQ (valueChanges, 0);
}

TEST_F (KnobTest, MovingPastThreePixelsTurnsItFromWhereTheThresholdWasCrossed)
{
    // 3.1 px crosses the threshold, and the second dragBy lies 50 px further up than the first.
    mouse.press (centre);
    mouse.dragBy (0.0f, -3.1f);
    EXPECT_EQ (dragStarts, 1);
    EXPECT_EQ (knob.getValue(), 0.5);       // the drag starts where the threshold was crossed

    mouse.dragBy (0.0f, -3.1f - 50.0f);     // 50 px up of 250 px for the whole range
    // 0.5 + 50 / 250 = 0.7.
    EXPECT_NEAR (knob.getValue(), 0.7, 1e-9);
    mouse.release();

    EXPECT_EQ (dragStarts, 1);
    EXPECT_EQ (dragEnds, 1);
}

TEST_F (KnobTest, DoubleClickResetsOnceWithoutDragNotifications)
{
    mouse.doubleClick (centre);
    EXPECT_EQ (knob.getValue(), 0.25);
    EXPECT_TRUE (MessageLoop::runUntil ([this] { return valueChanges > 0; }));   // the change notification is asynchronous
    EXPECT_EQ (valueChanges, 1);
    EXPECT_EQ (dragStarts, 0);
    EXPECT_EQ (dragEnds, 0);

    // With Shift, Ctrl or Alt held a double click changes nothing.
    for (auto modifier : { juce::ModifierKeys::shiftModifier, juce::ModifierKeys::ctrlModifier,
                           juce::ModifierKeys::altModifier })
    {
        // Each pass restarts at 0.5, so a change under one modifier cannot hide under the next.
        knob.setValue (0.5, juce::dontSendNotification);
        mouse.doubleClick (centre, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | modifier));
        EXPECT_EQ (knob.getValue(), 0.5) << modifier;
    }
}

TEST_F (KnobTest, DisabledKnobOrParentDoesNotTurn)
{
    juce::Component parent;
    parent.addAndMakeVisible (knob);

    // The same gesture is tried with the knob disabled, then with only its parent disabled.
    for (auto* disabled : { static_cast<juce::Component*> (&knob), &parent })
    {
        disabled->setEnabled (false);
        mouse.press (centre);
        mouse.dragBy (0.0f, -10.0f);
        mouse.dragBy (0.0f, -60.0f);
        mouse.release();
        EXPECT_EQ (knob.getValue(), 0.5);
        // Re-enabled so the next pass disables just one component.
        disabled->setEnabled (true);
    }

    // Detaches the fixture's knob before the local parent goes out of scope.
    parent.removeChildComponent (&knob);
}

TEST_F (KnobTest, RightButtonTurnsAndAltResetsAtTheDragStart)
{
    mouse.press (centre, SyntheticMouse::right);
    // 4 px crosses the threshold and 54 px then turns the knob by 50 px, which at 250 px per range
    // would add 0.2; the test only checks that it passes 0.6.
    mouse.dragBy (0.0f, -4.0f);
    mouse.dragBy (0.0f, -54.0f);
    mouse.release();
    EXPECT_GT (knob.getValue(), 0.6);

    // Alt at the start of a drag: the framework's single-click reset, and no turning.
    knob.setValue (0.8, juce::dontSendNotification);
    // With Alt held at the press the knob jumps to the fixture's 0.25, and the later 120 px of
    // dragging leaves it there.
    mouse.press (centre, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::altModifier));
    mouse.dragBy (0.0f, -40.0f);
    mouse.dragBy (0.0f, -80.0f);
    mouse.release();
    EXPECT_EQ (knob.getValue(), 0.25);
}

TEST_F (KnobTest, TheWheelPassesOverTheKnobToWhatHoldsIt)
{
    // The wheel scrolls the strip or panel that holds a knob: it never turns it.
    struct Holder : public juce::Component
    {
        // Counts wheel events that reach the holder, showing that the knob passed the event up.
        void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override { ++wheels; }
        int wheels = 0;
    } holder;

    holder.setSize (200, 200);
    holder.addAndMakeVisible (knob);
    mouse.wheel (centre, 0.5f);
    EXPECT_EQ (knob.getValue(), 0.5);
    EXPECT_EQ (valueChanges, 0);
    EXPECT_EQ (holder.wheels, 1);
    holder.removeChildComponent (&knob);
}
