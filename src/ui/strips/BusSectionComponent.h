#pragma once

#include "BusStripComponent.h"

#include <array>

/** The BUS side panel: "BUSES" over the eight bus strips side by side in a
    viewport with scroll bars of its own. It marks the bus the focus panel
    shows, refreshes names, colours and route captions, and gathers the
    strips' actions into one set of callbacks. */
class BusSectionComponent : public juce::Component,
                            private juce::ScrollBar::Listener
{
public:
    BusSectionComponent();
    ~BusSectionComponent() override;

    std::function<void (int)> onBusClicked;
    std::function<void (int)> onColourClicked;
    std::function<void (int, int)> onInsertSlotClicked;
    std::function<void (int, int)> onInsertSlotMenu;
    std::function<void (InsertLocationType, int, int, InsertLocationType, int, int, bool)> onInsertMove;
    std::function<void (bool)> onMuteAll, onSoloAll, onArmAll;
    std::function<void()> onTapeButton;

    static constexpr int stripWidth = 120, contentWidth = 960, minimumContentHeight = 1280;

    std::array<BusStripComponent, 8> strips;

    void setSelectedBus (int bus);
    void refreshFromProcessor (const ConsoleModel&);

    juce::Viewport& getViewport() noexcept { return viewport; }
    juce::ScrollBar& getVerticalBar() noexcept { return verticalBar; }
    juce::ScrollBar& getHorizontalBar() noexcept { return horizontalBar; }

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

private:
    void scrollBarMoved (juce::ScrollBar*, double newRangeStart) override;

    juce::Label titleLabel;
    WheelPassingViewport viewport;
    juce::Component content;
    juce::ScrollBar verticalBar { true }, horizontalBar { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BusSectionComponent)
};
