#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The knob of every strip and panel. A press does nothing until the pointer
    has moved more than 3 px, so a click never nudges the value; a double
    click (without Shift, Ctrl or Alt) returns the knob to its double-click
    return value on its second release, without drag notifications. The
    mouse wheel passes over it (and its value box) to what holds it. */
class VintageRotarySlider : public juce::Slider
{
public:
    VintageRotarySlider();

    /** Distance a press must travel before it turns the knob. */
    static constexpr float dragThresholdPx = 3.0f;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;

    /** The value box is made by the look in force when it is made. A knob
        styled before it joined its strip got the default look's box, which
        swallows the mouse wheel: once in its strip it is made again by the
        strip's look, whose box hands the wheel on to the strip. */
    void lookAndFeelChanged() override;
    void parentHierarchyChanged() override;

    /** The knob's parameter is automated in an active pass: the look draws a
        gold ring. Set by the owning strip, which repaints the knob. */
    bool automated = false;

private:
    float pressY = 0.0f, pressX = 0.0f;
    double valueAtPress = 0.0;
    bool pendingClick = false;
    bool dragging = false;
    const juce::LookAndFeel* valueBoxLook = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VintageRotarySlider)
};
