#pragma once

#include "ui/plugins/DraggableInsertSlot.h"
#include "ui/controls/InterStageMeter.h"
#include "StripComponentBase.h"
#include "ui/controls/VintageRotarySlider.h"

#include <array>

struct ChannelModel;

/** One mono input channel of the console, top to bottom: name, input trim
    with its meter, insert slots, pair links, routing, compressor, four-band
    stepped EQ, two aux sends, pan, mute / solo / arm, preamp mode, fader
    readout, fader with its meter and the colour strip. The odd strip of a
    stereo-linked pair is covered by its partner and keeps only its pan; a
    channel below 17 routes to the tape while channel-to-tape runs, and the
    channels above carry the tape returns. */
class ChannelStripComponent : public StripComponentBase
{
public:
    ChannelStripComponent();
    ~ChannelStripComponent() override;

    std::function<void (int)> onColourClicked;
    std::function<void (int)> onInsertLinkToggled;
    std::function<void (int, bool)> onStereoLinkChanged;
    std::function<void (int, int)> onVisibleSlotCountChanged;

    void bindToProcessor (int channelIndex, ConsoleProcessor&);
    void refreshFromProcessor (const ChannelModel&, bool pairIsLinked);
    void setVisibleInsertSlotCount (int count);
    void setMeterLevel (float db);
    void setTrimMeterLevel (float db);
    void setArmed (bool armed);
    void enableFocusLayout();
    void refreshAutomationIndicators (const AutomationSurface&);

    /** The routing as the menu offers it (needs a processor). */
    juce::PopupMenu buildRoutingMenu() const override;

    /** Applies a pick of the routing menu (0 does nothing). */
    void handleRoutingMenuResult (int result) override;

    /** Routes the channel: offered to the automation store first, written
        to the channel record only when the store did not record it. */
    void applyRoute (bool toMaster, int busMask);


    int getChannelIndex() const noexcept { return stripIndex; }
    bool isCoveredByStereoPartner() const noexcept { return coveredByStereoPartner; }
    bool areInsertsCoveredByPartner() const noexcept { return insertsCoveredByPartner; }
    bool isPairLinked() const noexcept { return pairLinked; }
    int getVisibleInsertSlotCount() const noexcept { return visibleInsertSlotCount; }
    int getPanRowTop() const noexcept { return panRowTop; }
    juce::Rectangle<int> getColourStripBounds() const noexcept { return colourStripBounds; }

    bool selected = false;
    int coveredPanRowTop = 0;

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    // Controls, in the order they stand on the strip.
    juce::Label nameLabel, inputLabel, trimLabel;
    VintageRotarySlider trimKnob;
    InterStageMeter trimMeter { false };
    juce::Label insertsLabel;
    juce::TextButton slotCountButton { "2" };
    std::array<DraggableInsertSlot, 8> insertSlots;
    juce::Label linkOverlayLabel;
    juce::TextButton linkInsertsButton { "LINK INSERTS" }, stereoLinkButton { "STEREO LINK" };
    juce::TextButton routingButton { "Routing" };
    juce::Label compLabel;
    VintageRotarySlider compKnob;
    juce::Label eqLabel, highShelfLabel, midLabel, lowLabel, highPassLabel;
    VintageRotarySlider highFreqKnob, highGainKnob, midFreqKnob, midGainKnob, lowFreqKnob, lowGainKnob, hpfKnob;
    juce::Label auxLabel;
    juce::TextButton aux1OnButton { "1" }, aux2OnButton { "2" };
    VintageRotarySlider aux1Knob, aux2Knob;
    juce::TextButton aux1PreButton { "Po" }, aux2PreButton { "Po" };
    VintageRotarySlider panKnob;
    juce::Label panLabel;
    juce::TextButton muteButton { "M" }, soloButton { "S" }, armButton { "A" };
    juce::Label preampLabel;
    juce::ComboBox preampCombo;
    juce::Label faderReadout;
    juce::Slider fader;
    InterStageMeter faderMeter { false };

private:
    /** Marks a press on the preamp box as the user's, so that the change it
        brings is reported as a gesture. */
    class PreampPressWatcher : public juce::MouseListener
    {
    public:
        explicit PreampPressWatcher (ChannelStripComponent& s) : strip (s) {}
        void mouseDown (const juce::MouseEvent&) override { strip.preampPressedByUser = true; }

    private:
        ChannelStripComponent& strip;
    };

    /** The channel whose slots the strip shows: the pair's lower one while linked. */
    int insertSourceChannel() const noexcept;
    const InsertSlot* insertRecord (int slot) const override;
    juce::String insertParameterPrefix() const override;

    bool tapeChannelsOn() const;
    bool isTapeReturnStrip() const;
    void currentRoute (bool& toMaster, int& mask) const;
    void enableChannelToTape();
    void preampChanged();
    void armClicked();
    void nameEdited();
    void cycleSlotCount();
    void showSlots();
    void layOutCovered (int width, int height, int nameBottom);

    // The constructor's sections, top to bottom: each styles its controls,
    // wires them and adds them in the order the strip stacks them.
    void setUpNameAndTrim();
    void setUpInserts();
    void setUpCompressor();
    void setUpEq();
    void setUpAuxSends();
    void setUpPanPreampAndFader();

    /** The strip's columns as resized() lays them out: its size, the width
        inside its edges, and the label and knob heights of the layout. */
    struct Columns
    {
        int width, height, content;
        bool focus;
        int label, knob;
    };

    Columns columns() const noexcept;

    // resized()'s sections, top to bottom: each takes its rows off `area`.
    void layOutTrim (juce::Rectangle<int>& area, const Columns& m);
    void layOutInserts (juce::Rectangle<int>& area, const Columns& m);
    void layOutCompressor (juce::Rectangle<int>& area, const Columns& m);
    void layOutEq (juce::Rectangle<int>& area, const Columns& m);
    void layOutAuxSends (juce::Rectangle<int>& area, const Columns& m);
    void layOutPanAndSwitches (juce::Rectangle<int>& area, const Columns& m);
    void layOutPreampAndFader (juce::Rectangle<int>& area, const Columns& m);

    bool focusLayout = false;
    bool coveredByStereoPartner = false, insertsCoveredByPartner = false, pairLinked = false;
    int visibleInsertSlotCount = 2;
    int lastPreampIndex = -1;
    bool preampPressedByUser = false;
    juce::Colour stripColour { 0xFF363636 };
    juce::Colour drawnColour { 0xFF363636 };
    bool drawnPairLinked = false, drawnCovered = false;
    juce::Rectangle<int> colourStripBounds;
    int panRowTop = 0;
    bool nameEditable = true;
    PreampPressWatcher preampWatcher { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelStripComponent)
};
