#pragma once

#include "ui/strips/AuxReturnStripComponent.h"
#include "ui/strips/BusStripComponent.h"
#include "ui/strips/ChannelStripComponent.h"
#include "ui/strips/MasterSectionComponent.h"

/** The Focus Window: an enlarged copy of the strip that has the focus (a
    channel, a bus, an aux return or the master) in a vertically scrolling
    viewport. The editor chooses what it shows; the panel binds that strip,
    refreshes it on request and forwards what the user does on it. */
class FocusPanelComponent : public juce::Component
{
public:
    enum FocusKind { none = 0, channel = 1, bus = 2, auxReturn = 3, master = 4 };

    FocusPanelComponent();
    ~FocusPanelComponent() override;

    std::function<void (int, int)> onChannelSlotClicked, onChannelSlotMenu;
    std::function<void (int)> onChannelColourClicked, onChannelInsertLinkToggled;
    std::function<void (int, bool)> onChannelStereoLinkChanged;
    std::function<void (int, int)> onAuxSlotClicked, onAuxSlotMenu, onBusSlotClicked, onBusSlotMenu;
    std::function<void (int)> onMasterSlotClicked, onMasterSlotMenu, onBusColourClicked;
    std::function<void (int, int)> onChannelSlotCountChanged;
    StripComponentBase::TouchCallback onTouch;
    std::function<void (InsertLocationType, int, int, InsertLocationType, int, int, bool)> onInsertMove;
    std::function<void (bool)> onMuteAll, onSoloAll, onArmAll;
    std::function<void()> onRouteChanged, onTapeButton;

    void setProcessor (ConsoleProcessor&);
    void showStrip (int kind, int index);
    void refreshFromProcessor();
    void refreshAutomationIndicators (const AutomationSurface&);

    int getShownKind() const noexcept { return shownKind; }
    int getShownIndex() const noexcept { return shownIndex; }
    AuxReturnStripComponent* getReturnStrip() const noexcept { return returnStrip.get(); }
    juce::Component& getContent() noexcept { return content; }

    ChannelStripComponent channelStrip;
    BusStripComponent busStrip;
    MasterSectionComponent masterStrip;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void forwardCommon (StripComponentBase&);

    ConsoleProcessor* processor = nullptr;
    int shownKind = none, shownIndex = -1, returnIndexBuilt = 0;
    juce::Viewport viewport;
    juce::Component content;
    std::unique_ptr<AuxReturnStripComponent> returnStrip;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FocusPanelComponent)
};
