#pragma once

#include "ui/controls/BypassButton.h"
#include "ui/plugins/DraggableInsertSlot.h"
#include "ui/controls/InterStageMeter.h"
#include "StripComponentBase.h"
#include "ui/controls/VintageGRMeter.h"
#include "ui/controls/VintageRotarySlider.h"

#include <array>

struct BusModel;
struct ConsoleModel;

/** One of the eight stereo group buses: name, dual pan, mute / solo / arm,
    routing to the master and to other buses (never into a loop), a
    three-band EQ with high-pass, a VCA compressor with its gain-reduction
    meter, four insert slots, the fader readout, a stereo meter, the fader
    and the colour strip. */
class BusStripComponent : public StripComponentBase
{
public:
    BusStripComponent();
    ~BusStripComponent() override;

    std::function<void (int)> onColourClicked;
    std::function<void (int)> onBusOut;
    std::function<void()> onTapeButton;

    void bindToProcessor (int busIndex, ConsoleProcessor&);
    void enableFocusLayout();
    void refreshFromProcessor (const BusModel&);
    void setArmed (bool armed);
    void setMeterLevels (float leftDb, float rightDb);
    void refreshAutomationIndicators (const AutomationSurface&);

    /** The routing button's caption for the engine's state now: "Tape"
        while the buses feed the tape, else the effective route. */
    juce::String currentRouteCaption() const;

    /** The colour the strip wears. */
    juce::Colour getStripColour() const noexcept { return stripColour; }

    /** The routing menu as it would open now (empty when unbound). */
    juce::PopupMenu buildRoutingMenu() const override;
    void handleRoutingMenuResult (int result) override;
    void applyRoute (bool toMaster, int busMask);

    /** Whether bus `from` already feeds bus `to` through the buses' own
        routes (a route from `to` to `from` would close a loop). */
    static bool busReaches (const ConsoleModel&, int from, int to);

    int getVisibleInsertSlotCount() const noexcept { return visibleInsertSlotCount; }
    juce::Rectangle<int> getColourStripBounds() const noexcept { return colourStripBounds; }

    bool selected = false;

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;

    juce::Label nameLabel, numberLabel, panLeftLabel, panRightLabel, faderReadout;
    juce::TextButton muteButton { "M" }, soloButton { "S" }, armButton { "A" };
    VintageRotarySlider panLeftKnob, panRightKnob;
    InterStageMeter meter { true };
    juce::Slider fader;
    VintageRotarySlider eqLowFreq, eqLowGain, eqMidFreq, eqMidGain, eqHighFreq, eqHighGain, eqHpf;
    juce::Label eqTitle, lowLabel, midLabel, highLabel, hpfLabel;
    BypassButton eqBypassButton;
    VintageRotarySlider compThreshold, compRatio, compAttack, compRelease, compMakeup, compMix, compScHpf;
    BypassButton compBypassButton;
    juce::Label compTitle, thrLabel, ratLabel, atkRelLabel, muMixLabel, scHpfLabel;
    VintageGRMeter grMeter;
    juce::TextButton routingButton { "Routing" };
    juce::Label insertsLabel;
    juce::TextButton slotCountButton { "2" };
    std::array<DraggableInsertSlot, 4> slots;

private:
    const InsertSlot* insertRecord (int slot) const override;
    void currentRoute (bool& toMaster, int& mask) const;
    void armClicked();
    void showSlots();

    juce::Colour stripColour { 0xFF363636 };
    juce::Rectangle<int> colourStripBounds;
    bool focusLayout = false;
    int visibleInsertSlotCount = 2;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BusStripComponent)
};
