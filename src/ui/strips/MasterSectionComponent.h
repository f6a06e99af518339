#pragma once

#include "ui/controls/BypassButton.h"
#include "ui/plugins/DraggableInsertSlot.h"
#include "StripComponentBase.h"
#include "ui/controls/VintageGRMeter.h"
#include "ui/controls/VintageRotarySlider.h"
#include "ui/controls/VintageVUMeter.h"

#include <array>

/** The master strip: dual pan, input-stage EQ, vari-mu compressor and diode
    limiter with their bypasses and gain-reduction meters, four insert
    slots, VU meters with the desk's Peak/RMS mode, mute and arm, the readout
    and the master fader (bound to master_trim). The strip callbacks carry
    no meaningful strip index on the master (it is always 0). */
class MasterSectionComponent : public StripComponentBase
{
public:
    MasterSectionComponent();
    ~MasterSectionComponent() override;

    void bindToProcessor (ConsoleProcessor&);
    void enableFocusLayout();
    void setArmed (bool armed);
    void setMeterLevels (float leftDb, float rightDb);
    void setMeterRmsMode (int mode);
    void setOnMeterClicked (std::function<void()>);
    void refreshAutomationIndicators (const AutomationSurface&);

    int getVisibleInsertSlotCount() const noexcept { return visibleInsertSlotCount; }

    bool selected = false;

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;

    juce::Label titleLabel, panLeftLabel, panRightLabel, faderReadout;
    juce::TextButton muteButton { "M" }, armButton { "A" };
    juce::Slider fader;
    VintageRotarySlider panLeftKnob, panRightKnob;
    VintageVUMeter leftVu, rightVu;
    VintageRotarySlider eqLowFreq, eqLowGain, eqMidFreq, eqMidGain, eqHighFreq, eqHighGain, eqHpf;
    juce::Label eqTitle, lowLabel, midLabel, highLabel, hpfLabel;
    BypassButton eqBypassButton;
    VintageRotarySlider compThreshold, compDrive, compAttack, compRelease, compMakeup, compMix, compScHpf;
    BypassButton compBypassButton;
    juce::Label compTitle, thrLabel, drvLabel, atkRelLabel, muMixLabel, scHpfLabel;
    VintageGRMeter compGrMeter;
    VintageRotarySlider limThreshold, limCeiling, limRelease;
    BypassButton limBypassButton;
    juce::Label limiterTitle, limThrLabel, ceilLabel, relLabel;
    VintageGRMeter limiterGrMeter;
    juce::Label insertsLabel;
    juce::TextButton slotCountButton { "2" };
    std::array<DraggableInsertSlot, 4> slots;

private:
    const InsertSlot* insertRecord (int slot) const override;
    std::vector<std::pair<VintageRotarySlider*, juce::String>> knobKeys();

    bool focusLayout = false;
    int visibleInsertSlotCount = 2;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MasterSectionComponent)
};
