#pragma once

#include "ui/plugins/DraggableInsertSlot.h"
#include "StripComponentBase.h"
#include "ui/controls/VintageRotarySlider.h"
#include "ui/controls/VintageVUMeter.h"

#include <array>

/** The strip of one of the two stereo aux returns: name, four insert slots,
    pan, mute and arm, the fader with its readout and a pair of VU meters.
    It paints nothing itself: its section or the focus panel gives the
    background. */
class AuxReturnStripComponent : public StripComponentBase
{
public:
    explicit AuxReturnStripComponent (int returnIndex);
    ~AuxReturnStripComponent() override;

    void bindToProcessor (ConsoleProcessor&);
    void setMeterLevels (float leftDb, float rightDb);
    void refreshArmButton();
    void refreshAutomationIndicators (const AutomationSurface&);

    const int returnIndex;

    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;

    juce::Label nameLabel;
    std::array<DraggableInsertSlot, 4> slots;
    VintageRotarySlider panKnob;
    juce::Label panLabel;
    juce::TextButton muteButton { "M" }, armButton { "A" };
    juce::Label faderReadout;
    VintageVUMeter leftMeter, rightMeter;
    juce::Slider fader;

private:
    const InsertSlot* insertRecord (int slot) const override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AuxReturnStripComponent)
};

/** The AUX side panel: both return strips stacked in a viewport that
    scrolls vertically with a scroll bar of its own. */
class AuxSectionComponent : public juce::Component,
                            private juce::ScrollBar::Listener
{
public:
    AuxSectionComponent();
    ~AuxSectionComponent() override;

    std::function<void (int, int)> onInsertSlotClicked, onInsertSlotMenu;
    std::function<void (int)> onStripClicked;
    StripComponentBase::TouchCallback onTouch;
    std::function<void (InsertLocationType, int, int, InsertLocationType, int, int, bool)> onInsertMove;
    std::function<void (bool)> onMuteAll;

    static constexpr int minimumContentHeight = 720;

    AuxReturnStripComponent returns[2] { AuxReturnStripComponent (0), AuxReturnStripComponent (1) };

    void refreshAutomationIndicators (const AutomationSurface&);

    juce::Viewport& getViewport() noexcept { return viewport; }
    juce::ScrollBar& getScrollBar() noexcept { return scrollBar; }

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

private:
    void scrollBarMoved (juce::ScrollBar*, double newRangeStart) override;

    WheelPassingViewport viewport;
    juce::Component content;
    juce::ScrollBar scrollBar { true };
    float wheelAccumulator = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AuxSectionComponent)
};
