/*
 * Defers the knob's own mouse handling until a press has moved past the threshold, then hands the
 * press to the framework slider as if it had begun there. A press still within the threshold at
 * release counts as a click, and the second release of a plain double click resets the value. The
 * rotary shape, drag sensitivity and value-box colours are set once in the constructor. The value
 * box is rebuilt whenever the look the knob resolves to differs from the one that built it.
 */
#include "VintageRotarySlider.h"

#include "ConsoleColours.h"

VintageRotarySlider::VintageRotarySlider()
{
    setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    setTextBoxStyle (juce::Slider::TextBoxBelow, true, 58, 15);
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colour (0xFF555555));
    setColour (juce::Slider::textBoxTextColourId, juce::Colour (0xFFC8C0A8));
    setColour (juce::Slider::textBoxBackgroundColourId, juce::Colour (0xFF2D2D2D));

    // The value bubble draws its text in the slider's tooltip text colour.
    setColour (juce::TooltipWindow::textColourId, ConsoleColours::gold);

    setMouseDragSensitivity (250);
    // The sweep runs 300 degrees clockwise, from 7π/6 to 17π/6 (past a full turn), which leaves
    // the 60-degree gap centred at the bottom; true stops the value at either end.
    setRotaryParameters (juce::MathConstants<float>::pi * 7.0f / 6.0f,
                         juce::MathConstants<float>::pi * 17.0f / 6.0f, true);
    setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys::altModifier);

    // The wheel scrolls whatever holds the knob; it never turns it.
    setScrollWheelEnabled (false);
}

void VintageRotarySlider::lookAndFeelChanged()
{
    juce::Slider::lookAndFeelChanged();
    // The base call has just rebuilt the value box from this look, so it is recorded as the one
    // that built the box.
    valueBoxLook = &getLookAndFeel();
}

void VintageRotarySlider::parentHierarchyChanged()
{
    juce::Slider::parentHierarchyChanged();

    // Joining a parent can change the look this knob resolves to without a look change reaching
    // it, so the box is rebuilt only when the resolved look differs from the recorded one.
    if (&getLookAndFeel() != valueBoxLook)
        lookAndFeelChanged();
}

// The framework's press is not called here, so a press alone never starts a gesture or moves the
// value.
void VintageRotarySlider::mouseDown (const juce::MouseEvent& e)
{
    pressX = e.position.x;
    pressY = e.position.y;
    pendingClick = true;
    dragging = false;
    valueAtPress = getValue();
}

void VintageRotarySlider::mouseDrag (const juce::MouseEvent& e)
{
    if (pendingClick)
    {
        if (e.position.getDistanceFrom ({ pressX, pressY }) <= dragThresholdPx)
            return;

        // The drag begins where the threshold was crossed.
        pendingClick = false;
        dragging = true;
        // The framework's press is sent with the event that crossed the threshold, so the value
        // moves from here rather than jumping by the 3 px already travelled.
        juce::Slider::mouseDown (e);
    }

    if (dragging && isEnabled())
        juce::Slider::mouseDrag (e);
}

void VintageRotarySlider::mouseUp (const juce::MouseEvent& e)
{
    // A reset needs a plain click: Shift, Ctrl or Alt on the second release leaves the value as it
    // is.
    const auto noModifier = ! (e.mods.isShiftDown() || e.mods.isCtrlDown() || e.mods.isAltDown());

    if (pendingClick && noModifier)
    {
        if (e.getNumberOfClicks() >= 2)
            setValue (getDoubleClickReturnValue(), juce::sendNotificationAsync);
    }
    else if (dragging)
    {
        // Only a press that became a drag is ended through the framework, which closes the gesture
        // it began in mouseDrag.
        juce::Slider::mouseUp (e);
    }

    pendingClick = false;
    dragging = false;
}

void VintageRotarySlider::mouseDoubleClick (const juce::MouseEvent&)
{
    // The reset happens on the second release (mouseUp), never here.
}
