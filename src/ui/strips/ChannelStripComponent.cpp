/*
 * A channel strip, indices 0 to 31. It builds its controls, binds them to the engine's per-channel
 * parameters by name, and on each refresh reads the channel model and surface for name, colour,
 * routing caption, aux state and link state. Links inside an even/odd pair decide what the odd
 * strip shows. With linked inserts it shows the even partner's inserts under an overlay. With a
 * full stereo link it hides its body and passes clicks on to the partner. While the tape takes
 * channels, strips 16 to 31 become tape returns with a fixed pan and name and their own colours,
 * and strips 0 to 15 route to the tape. Layout is one top-down pass in resized, with sizes
 * switched by the focus layout.
 */
#include "ChannelStripComponent.h"

#include "ui/dialogs/ChannelToTapeBoxes.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/controls/VintageLookAndFeel.h"

#include "engine/ParameterIds.h"

namespace
{
    const juce::Colour linkOnColour = ConsoleColours::gold.darker (0.3f);
    const juce::Colour stereoOnColour = ConsoleColours::gold.darker (0.35f);
    const juce::Colour preOnColour { 0xFF2A6E2A };
    const juce::Colour tapeReturnFill { 0xFF2A1D14 };
    const juce::Colour tapeReturnSelectedFill { 0xFF56463C };
    const juce::Colour tapeAccent { 0xFFB8742D };

    // This is the shared look for every rotary on the strip. The aux knobs later override its text
    // box and popup settings.
    void styleStripKnob (juce::Slider& knob)
    {
        knob.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
        knob.setTextBoxStyle (juce::Slider::TextBoxBelow, true, 50, 14);
        knob.setColour (juce::Slider::textBoxOutlineColourId, ConsoleColours::outline);
        knob.setColour (juce::Slider::textBoxTextColourId, ConsoleColours::text);
        knob.setColour (juce::Slider::textBoxBackgroundColourId, juce::Colour (0xFF2D2D2D));
        knob.setColour (juce::Slider::rotarySliderFillColourId, ConsoleColours::gold.withAlpha ((juce::uint8) 0x8C));
        knob.setColour (juce::Slider::rotarySliderOutlineColourId, ConsoleColours::faderTrack);
        knob.setPopupDisplayEnabled (false, false, nullptr);
    }
}

ChannelStripComponent::ChannelStripComponent()
    : StripComponentBase (ControlValueFormats::StripKind::channel, fader, faderReadout)
{
    // paint() fills the whole strip: what lies under it (the editor, the
    // viewport) is not painted again when a knob or meter on it repaints.
    setOpaque (true);

    // The setUp calls add the children in this order, and that order is also their stacking order.
    setUpNameAndTrim();
    setUpInserts();
    setUpCompressor();
    setUpEq();
    setUpAuxSends();
    setUpPanPreampAndFader();

    // Buttons and labels are cached as images, so they are redrawn only when they themselves
    // change, not on every knob or meter repaint.
    for (auto* child : getChildren())
        if (dynamic_cast<juce::Button*> (child) != nullptr || dynamic_cast<juce::Label*> (child) != nullptr)
            child->setBufferedToImage (true);
}

void ChannelStripComponent::setUpNameAndTrim()
{
    nameLabel.setFont (juce::Font (13.0f, juce::Font::bold));
    nameLabel.setColour (juce::Label::textColourId, ConsoleColours::text);
    nameLabel.setJustificationType (juce::Justification::centred);
    // A double-click edits the name. refreshFromProcessor switches this off on tape returns
    // through nameEditable.
    nameLabel.setEditable (false, true, false);
    nameLabel.onTextChange = [this] { nameEdited(); };
    addAndMakeVisible (nameLabel);

    inputLabel.setFont (juce::Font (10.0f));
    inputLabel.setColour (juce::Label::textColourId, ConsoleColours::gold.withAlpha (0.7f));
    inputLabel.setJustificationType (juce::Justification::centred);
    inputLabel.setInterceptsMouseClicks (false, false);
    // The label is added hidden, and refreshFromProcessor keeps it hidden.
    addChildComponent (inputLabel);

    styleTitleLabel (trimLabel, "TRIM", 9.5f);
    addAndMakeVisible (trimLabel);
    styleStripKnob (trimKnob);
    addAndMakeVisible (trimKnob);
    addAndMakeVisible (trimMeter);
}

void ChannelStripComponent::setUpInserts()
{
    styleTitleLabel (insertsLabel, "INSERTS", 9.5f);
    addAndMakeVisible (insertsLabel);
    slotCountButton.setColour (juce::TextButton::buttonColourId, ConsoleColours::control);
    slotCountButton.setColour (juce::TextButton::textColourOffId, ConsoleColours::textBright);
    slotCountButton.onClick = [this] { cycleSlotCount(); };
    addAndMakeVisible (slotCountButton);

    wireInsertSlots (insertSlots.data(), (int) insertSlots.size(), InsertLocationType::channel, true);

    for (int k = 0; k < (int) insertSlots.size(); ++k)
    {
        addChildComponent (insertSlots[(size_t) k]);
        // Only the first visibleInsertSlotCount slots show. showSlots recomputes this after every
        // refresh, and also hides the slots when the partner covers them.
        insertSlots[(size_t) k].setVisible (k < visibleInsertSlotCount);
    }

    linkOverlayLabel.setFont (juce::Font (9.0f, juce::Font::bold));
    linkOverlayLabel.setColour (juce::Label::textColourId, ConsoleColours::gold);
    linkOverlayLabel.setJustificationType (juce::Justification::centred);
    linkOverlayLabel.setInterceptsMouseClicks (false, false);
    addChildComponent (linkOverlayLabel);

    styleToggle (linkInsertsButton, linkOnColour);
    // The toggle goes only through the callback. The button's own state is overwritten from the
    // link flags on the next refresh.
    linkInsertsButton.onClick = [this] { if (onInsertLinkToggled) onInsertLinkToggled (stripIndex); };
    addAndMakeVisible (linkInsertsButton);
    styleToggle (stereoLinkButton, stereoOnColour);
    stereoLinkButton.onClick = [this]
    {
        // The pair index is stripIndex / 2, so strips 6 and 7 both address pair 3.
        if (onStereoLinkChanged) onStereoLinkChanged (stripIndex / 2, stereoLinkButton.getToggleState());
    };
    addAndMakeVisible (stereoLinkButton);

    setUpRoutingButton (routingButton);
    addAndMakeVisible (routingButton);
}

void ChannelStripComponent::setUpCompressor()
{
    styleTitleLabel (compLabel, "COMP", 9.5f);
    addAndMakeVisible (compLabel);
    styleStripKnob (compKnob);
    compKnob.setRange (0.0, 1.0, 0.01);
    addAndMakeVisible (compKnob);
}

void ChannelStripComponent::setUpEq()
{
    styleTitleLabel (eqLabel, "EQ", 9.5f);
    addAndMakeVisible (eqLabel);
    styleSmallLabel (highShelfLabel, "HIGH SHELF", 7.0f);
    styleSmallLabel (midLabel, "MID", 7.0f);
    styleSmallLabel (lowLabel, "LOW", 7.0f);
    styleSmallLabel (highPassLabel, "HIGH PASS", 7.0f);

    for (auto* label : { &highShelfLabel, &midLabel, &lowLabel, &highPassLabel })
        addAndMakeVisible (label);

    for (auto* knob : { &highFreqKnob, &midFreqKnob, &lowFreqKnob, &hpfKnob })
    {
        styleStripKnob (*knob);
        // The high-shelf frequency has four steps (0 to 3) and the other three knobs have five (0
        // to 4). A step of 1 makes them switches, and 80 pixels of drag covers the whole range.
        knob->setRange (0.0, knob == &highFreqKnob ? 3.0 : 4.0, 1.0);
        knob->setMouseDragSensitivity (80);
        addAndMakeVisible (knob);
    }

    for (auto* knob : { &highGainKnob, &midGainKnob, &lowGainKnob })
    {
        styleStripKnob (*knob);
        knob->setRange (-12.0, 12.0, 0.1);
        addAndMakeVisible (knob);
    }
}

void ChannelStripComponent::setUpAuxSends()
{
    styleTitleLabel (auxLabel, "AUX", 9.5f);
    addAndMakeVisible (auxLabel);

    for (auto* button : { &aux1OnButton, &aux2OnButton })
    {
        styleToggle (*button, linkOnColour);
        addAndMakeVisible (button);
    }

    for (auto* knob : { &aux1Knob, &aux2Knob })
    {
        styleStripKnob (*knob);
        // The aux knobs drop the text box and show their value in a popup instead, on drag and on
        // hover.
        knob->setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
        knob->setPopupDisplayEnabled (true, true, nullptr, -1);
        addAndMakeVisible (knob);
    }

    for (auto* button : { &aux1PreButton, &aux2PreButton })
    {
        styleToggle (*button, preOnColour);
        addAndMakeVisible (button);
    }

    aux1OnButton.onClick = [this] { touchToggle ("aux1_on"); };
    aux2OnButton.onClick = [this] { touchToggle ("aux2_on"); };
    aux1PreButton.onClick = [this]
    {
        // The caption follows the new toggle state at once, but only when bound. Unbound strips
        // get their caption at the next refresh.
        if (processor != nullptr)
            aux1PreButton.setButtonText (aux1PreButton.getToggleState() ? "Pr" : "Po");
        touchToggle ("aux1_pre");
    };
    aux2PreButton.onClick = [this]
    {
        if (processor != nullptr)
            aux2PreButton.setButtonText (aux2PreButton.getToggleState() ? "Pr" : "Po");
        touchToggle ("aux2_pre");
    };
}

void ChannelStripComponent::setUpPanPreampAndFader()
{
    styleStripKnob (panKnob);
    addAndMakeVisible (panKnob);
    styleTitleLabel (panLabel, "PAN", 9.5f);
    addAndMakeVisible (panLabel);

    setUpMuteSoloArm (muteButton, &soloButton, armButton, [this] { armClicked(); });

    styleTitleLabel (preampLabel, "PREAMP", 9.5f);
    addAndMakeVisible (preampLabel);
    // Item ids start at 1, so indices 0 to 3 map to ids 1 to 4, and id 0 stays as "nothing
    // selected".
    preampCombo.addItemList ({ "Clean", "Warm", "Hot", "Valve" }, 1);
    // Mouse events anywhere on the combo, its child components included, also reach preampWatcher.
    preampCombo.addMouseListener (&preampWatcher, true);
    preampCombo.onChange = [this] { preampChanged(); };
    addAndMakeVisible (preampCombo);

    styleReadout (faderReadout, 0.7f);
    addAndMakeVisible (faderReadout);

    styleFader (fader);
    addAndMakeVisible (fader);
    addAndMakeVisible (faderMeter);
}

ChannelStripComponent::~ChannelStripComponent()
{
    // The listener is detached before the bindings are released, while both the combo and the
    // watcher still exist.
    preampCombo.removeMouseListener (&preampWatcher);
    releaseBindings();
}

//==============================================================================
void ChannelStripComponent::bindToProcessor (int index, ConsoleProcessor& engine)
{
    // stripIndex is set before beginBinding and the slots, because the parameter prefix and every
    // slot's index come from it.
    stripIndex = index;
    beginBinding (engine, ParameterIds::channel (index));

    for (auto& slot : insertSlots)
        slot.stripIndex = index;

    inputLabel.setText ("In " + juce::String (index + 1), juce::dontSendNotification);

    // Each key is a parameter suffix under the channel's prefix. The same keys appear in
    // refreshAutomationIndicators and in the touch ids, so renaming one means renaming all of
    // them.
    bindSlider (trimKnob, "inputTrimDb");
    bindSlider (fader, "fader");
    bindSlider (panKnob, "pan");
    bindButton (muteButton, "mute");
    bindButton (soloButton, "solo");
    bindCombo (preampCombo, "preampMode");
    bindSlider (aux1Knob, "aux1");
    bindSlider (aux2Knob, "aux2");
    bindSlider (compKnob, "comp");
    bindSlider (hpfKnob, "eq_hpf");
    bindSlider (lowFreqKnob, "eq_low_freq");
    bindSlider (lowGainKnob, "eq_low_gain");
    bindSlider (midFreqKnob, "eq_mid_freq");
    bindSlider (midGainKnob, "eq_mid_gain");
    bindSlider (highFreqKnob, "eq_high_freq");
    bindSlider (highGainKnob, "eq_high_gain");
    bindButton (aux1PreButton, "aux1_pre");
    bindButton (aux2PreButton, "aux2_pre");
    bindButton (aux1OnButton, "aux1_on");
    bindButton (aux2OnButton, "aux2_on");

    // The bound preamp index is kept as the "previous" value for the first user change. Any press
    // flag left from before the binding is cleared.
    lastPreampIndex = preampCombo.getSelectedItemIndex();
    preampPressedByUser = false;
    updateFaderReadout();
}

bool ChannelStripComponent::tapeChannelsOn() const
{
    return processor != nullptr && surface.model().tapeSystem.enabled
           && surface.model().tapeSystem.routingMode == tapeRoutingChannels;
}

bool ChannelStripComponent::isTapeReturnStrip() const
{
    // Strips 16 and up become tape returns only while the tape is enabled in channel mode.
    return stripIndex >= 16 && tapeChannelsOn();
}

void ChannelStripComponent::currentRoute (bool& toMaster, int& mask) const
{
    // Bit 0 of the route word is the master, and bits 1 to 8 are the eight buses. For example,
    // word 5 gives toMaster true and mask 2, which is bus index 1, "Bus 2".
    const int word = surface.channelRouteWord (stripIndex);
    toMaster = (word & 1) != 0;
    mask = (word >> 1) & 0xFF;
}

void ChannelStripComponent::refreshFromProcessor (const ChannelModel& record, bool pairIsLinked)
{
    const bool hasProcessor = processor != nullptr;
    const int pair = stripIndex / 2;
    const bool odd = (stripIndex & 1) != 0;
    // stereoFullLink is indexed by pair, and the check pair < 16 keeps the lookup in range.
    const bool stereoLinked = hasProcessor && pair < 16 && surface.model().stereoFullLink[pair];
    const bool tapeReturn = isTapeReturnStrip();

    // 1. Name
    if (! nameLabel.isBeingEdited())
    {
        auto name = record.name;
        if (name.isEmpty())
            name = hasProcessor ? surface.channelDisplayName (stripIndex) : "Ch " + juce::String (stripIndex + 1);
        nameLabel.setText (name, juce::dontSendNotification);
    }

    // 2. Colour: a linked odd strip wears its even partner's.
    auto colourIndex = record.colourIndex;
    // For example, linked strip 5 takes channel 4's colour, so the pair reads as one block.
    if (hasProcessor && odd && (pairIsLinked || stereoLinked))
        colourIndex = surface.model().channels[stripIndex - 1].colourIndex;
    stripColour = stripColourPalette (colourIndex);

    // 3. Routing caption
    juce::String caption;
    // In channel mode strips 0 to 15 feed the tape, so their caption is "Tape" whatever their
    // route word holds.
    if (stripIndex < 16 && tapeChannelsOn())
        caption = "Tape";
    else if (hasProcessor)
    {
        bool toMaster = true;
        int mask = 0;
        currentRoute (toMaster, mask);
        caption = routeCaption (toMaster, mask);
    }
    else
        caption = routeCaption (record.route.toMaster(), record.route.busMask());

    // The text is set only when it changes, so the cached button image is not redrawn on every
    // refresh.
    if (routingButton.getButtonText() != caption)
        routingButton.setButtonText (caption);

    // 4. Aux buttons
    aux1OnButton.setButtonText ("1");
    aux2OnButton.setButtonText ("2");
    if (hasProcessor)
    {
        // Parameters are read as switches, on above 0.5, with 0 used when the value is missing.
        const auto on = [this] (const char* key) { return surface.parameterValue (prefix + key, 0.0f) > 0.5f; };
        aux1OnButton.setToggleState (on ("aux1_on"), juce::dontSendNotification);
        aux2OnButton.setToggleState (on ("aux2_on"), juce::dontSendNotification);
        aux1PreButton.setToggleState (on ("aux1_pre"), juce::dontSendNotification);
        aux2PreButton.setToggleState (on ("aux2_pre"), juce::dontSendNotification);
    }
    aux1PreButton.setButtonText (aux1PreButton.getToggleState() ? "Pr" : "Po");
    aux2PreButton.setButtonText (aux2PreButton.getToggleState() ? "Pr" : "Po");

    // 5.
    inputLabel.setVisible (false);

    // 6. Link flags
    coveredByStereoPartner = stereoLinked && odd;
    pairLinked = pairIsLinked || stereoLinked;
    insertsCoveredByPartner = pairLinked && odd;

    // 7. Link buttons
    linkInsertsButton.setToggleState (stereoLinked || pairIsLinked, juce::dontSendNotification);
    // While the full stereo link holds, the insert-link button ignores clicks, so the insert link
    // cannot be dropped on its own.
    linkInsertsButton.setInterceptsMouseClicks (! stereoLinked, false);
    stereoLinkButton.setToggleState (stereoLinked, juce::dontSendNotification);
    // Tape returns cannot change their stereo link from the strip.
    stereoLinkButton.setInterceptsMouseClicks (! tapeReturn, false);
    // Only the even strip of a pair carries the link buttons.
    linkInsertsButton.setVisible (! odd);
    stereoLinkButton.setVisible (! odd);

    // 8. Tape returns keep their pan and name.
    panKnob.setEnabled (! tapeReturn);
    // nameEditable equal to tapeReturn means the editable state is out of date, so setEditable is
    // called only when it actually changes.
    if (nameEditable == tapeReturn)
    {
        nameEditable = ! tapeReturn;
        nameLabel.setEditable (false, nameEditable, false);
    }

    // 9. Overlay
    const auto partnerNumber = juce::String (stripIndex);   // the even partner's 1-based number on an odd strip
    const auto tapeNumber = juce::String (stripIndex - 16);
    linkOverlayLabel.setVisible (insertsCoveredByPartner || coveredByStereoPartner);
    if (coveredByStereoPartner)
        linkOverlayLabel.setText (tapeReturn ? "STEREO LINKED\nCh " + tapeNumber + " [Tape]"
                                             : "STEREO LINKED\nCh " + partnerNumber + "\n(Pan independent)",
                                  juce::dontSendNotification);
    else if (insertsCoveredByPartner)
        linkOverlayLabel.setText (tapeReturn ? "INSERTS\nLINKED TO\nCh " + tapeNumber + " [Tape]"
                                             : "INSERTS\nLINKED TO\nCh " + partnerNumber,
                                  juce::dontSendNotification);
    linkOverlayLabel.setColour (juce::Label::backgroundColourId,
                                tapeReturn ? juce::Colour (0xD92A1D14) : ConsoleColours::panel.withAlpha ((juce::uint8) 0xD9));

    // 10. A covered strip shows only its name, pan and the overlay.
    const bool showBody = ! coveredByStereoPartner;
    // This is the body of the strip. A covered strip hides all of it, leaving only the name, pan
    // and overlay.
    for (juce::Component* c : std::initializer_list<juce::Component*> {
             &routingButton, &muteButton, &soloButton, &armButton, &faderReadout, &fader, &faderMeter,
             &compLabel, &compKnob, &eqLabel, &highShelfLabel, &midLabel, &lowLabel, &highPassLabel,
             &highFreqKnob, &highGainKnob, &midFreqKnob, &midGainKnob, &lowFreqKnob, &lowGainKnob, &hpfKnob,
             &auxLabel, &aux1OnButton, &aux2OnButton, &aux1Knob, &aux2Knob, &aux1PreButton, &aux2PreButton,
             &preampLabel, &preampCombo, &trimLabel, &trimKnob, &trimMeter })
        c->setVisible (showBody);

    if (coveredByStereoPartner)
    {
        linkInsertsButton.setVisible (false);
        stereoLinkButton.setVisible (false);
    }

    // Pan stays visible even on a covered strip, because each side of a stereo pair keeps its own
    // pan.
    panKnob.setVisible (true);
    panLabel.setVisible (true);

    // 11. Slots
    showSlots();
    refreshInsertSlots();

    // 12.
    if (stripColour != drawnColour || pairLinked != drawnPairLinked || coveredByStereoPartner != drawnCovered)
    {
        const bool relayout = pairLinked != drawnPairLinked || coveredByStereoPartner != drawnCovered;
        drawnColour = stripColour;
        drawnPairLinked = pairLinked;
        drawnCovered = coveredByStereoPartner;
        if (relayout)
            resized();
        repaint();
    }
}

void ChannelStripComponent::showSlots()
{
    for (int k = 0; k < (int) insertSlots.size(); ++k)
        insertSlots[(size_t) k].setVisible (k < visibleInsertSlotCount && ! insertsCoveredByPartner);

    insertsLabel.setVisible (! insertsCoveredByPartner);
    slotCountButton.setVisible (! insertsCoveredByPartner);
}

int ChannelStripComponent::insertSourceChannel() const noexcept
{
    // For example, linked strip 7 reads channel 6's inserts and parameter prefix, so both strips
    // show one insert chain.
    return pairLinked ? (stripIndex & ~1) : stripIndex;
}

const InsertSlot* ChannelStripComponent::insertRecord (int slot) const
{
    // Without a surface there is no record to show.
    return surface ? surface.inserts().slot (InsertLocationType::channel, insertSourceChannel(), slot) : nullptr;
}

juce::String ChannelStripComponent::insertParameterPrefix() const
{
    return ParameterIds::channel (insertSourceChannel());
}

void ChannelStripComponent::setVisibleInsertSlotCount (int count)
{
    // The count is clamped, so 1 becomes 2 and 12 becomes 8; values in between such as 3 are kept.
    // Unlike cycleSlotCount, this does not fire onVisibleSlotCountChanged.
    count = juce::jlimit (2, 8, count);

    if (count == visibleInsertSlotCount)
        return;

    visibleInsertSlotCount = count;
    slotCountButton.setButtonText (juce::String (count));
    showSlots();
    resized();
}

void ChannelStripComponent::cycleSlotCount()
{
    // The count cycles 2, 4, 8, 2. Any other count, such as 3 from setVisibleInsertSlotCount, goes
    // back to 2.
    const int next = visibleInsertSlotCount == 2 ? 4 : visibleInsertSlotCount == 4 ? 8 : 2;
    visibleInsertSlotCount = next;
    slotCountButton.setButtonText (juce::String (next));
    showSlots();
    resized();

    if (onVisibleSlotCountChanged)
        onVisibleSlotCountChanged (stripIndex, next);
}

void ChannelStripComponent::setMeterLevel (float db)
{
    faderMeter.target[0] = meterDb (db);
    // A channel is mono, so only lane 0 follows the level and the second lane is pinned at -60.
    faderMeter.target[1] = -60.0f;
}

void ChannelStripComponent::setTrimMeterLevel (float db)
{
    trimMeter.target[0] = meterDb (db);
    trimMeter.target[1] = -60.0f;
}

void ChannelStripComponent::setArmed (bool armed)
{
    showToggle (armButton, armed);
}

void ChannelStripComponent::refreshAutomationIndicators (const AutomationSurface& store)
{
    refreshAutomationMarks (store,
                            { { &trimKnob, "inputTrimDb" }, { &compKnob, "comp" }, { &panKnob, "pan" },
                              { &aux1Knob, "aux1" }, { &aux2Knob, "aux2" }, { &hpfKnob, "eq_hpf" },
                              { &lowFreqKnob, "eq_low_freq" }, { &lowGainKnob, "eq_low_gain" },
                              { &midFreqKnob, "eq_mid_freq" }, { &midGainKnob, "eq_mid_gain" },
                              { &highFreqKnob, "eq_high_freq" }, { &highGainKnob, "eq_high_gain" } },
                            "fader");
}

void ChannelStripComponent::enableFocusLayout()
{
    // This is one-way: nothing here switches the focus layout back off.
    if (focusLayout)
        return;

    focusLayout = true;
    inputLabel.setFont (juce::Font (12.0f));
    nameLabel.setFont (juce::Font (15.0f, juce::Font::bold));

    for (auto* label : { &trimLabel, &insertsLabel, &compLabel, &eqLabel, &auxLabel, &panLabel, &preampLabel })
        label->setFont (juce::Font (13.5f, juce::Font::bold));

    for (auto* label : { &highShelfLabel, &midLabel, &lowLabel, &highPassLabel })
        label->setFont (juce::Font (12.0f));

    resized();
    repaint();
}

//==============================================================================
juce::PopupMenu ChannelStripComponent::buildRoutingMenu() const
{
    juce::PopupMenu menu;

    if (processor == nullptr)
        return menu;

    // c is true when this strip feeds the tape. The Master and bus items are then disabled and
    // unticked.
    const bool c = stripIndex < 16 && tapeChannelsOn();
    bool toMaster = true;
    int mask = 0;
    currentRoute (toMaster, mask);

    menu.addItem (1, "Master", ! c, toMaster && ! c);
    menu.addSeparator();

    for (int b = 0; b < 8; ++b)
    {
        auto name = surface.model().buses[b].name;
        if (name.isEmpty())
            name = "Bus " + juce::String (b + 1);
        // The bus items use ids 10 to 17, each ticked from its bit in the mask. An empty bus name
        // falls back to "Bus n".
        menu.addItem (10 + b, name, ! c, ((mask >> b) & 1) != 0 && ! c);
    }

    if (stripIndex < 16)
    {
        const auto& tape = surface.model().tapeSystem;
        menu.addSeparator();
        // "To Tape" is disabled while the buses feed the tape, and it is ticked when this strip
        // already does.
        menu.addItem (100, "To Tape", ! (tape.enabled && tape.routingMode == tapeRoutingBuses), c);
    }

    return menu;
}

void ChannelStripComponent::handleRoutingMenuResult (int result)
{
    if (result == 0 || processor == nullptr)
        return;

    bool toMaster = true;
    int mask = 0;
    currentRoute (toMaster, mask);

    if (result == 1)
    {
        // Master is flipped on its own and the bus mask is kept, so a channel can feed the master
        // and buses together.
        applyRoute (! toMaster, mask);
    }
    else if (result >= 10 && result < 18)
    {
        const int bit = 1 << (result - 10);

        if ((mask & bit) != 0)
        {
            mask &= ~bit;
            // Removing the last bus turns the master on. For example, mask 0b100 with bus 3
            // removed leaves 0, so the route becomes master only.
            if (mask == 0)
                applyRoute (true, 0);
            else
                applyRoute (toMaster, mask);
        }
        else
        {
            // Adding a bus turns the master off.
            applyRoute (false, mask | bit);
        }
    }
    else if (result == 100)
    {
        // Item 100 toggles. A strip already feeding the tape turns channel-to-tape off.
        if (stripIndex < 16 && tapeChannelsOn())
        {
            surface.setChannelToTape (false);
            if (onRouteChanged)
                onRouteChanged();
        }
        else if (surface.takeChannelToTapeNotice())
        {
            // The engage runs from the notice's callback, and the SafePointer drops it if the
            // strip has been deleted while the box is open.
            juce::Component::SafePointer<ChannelStripComponent> safe (this);
            ChannelToTapeBoxes::showNotice (*this, [safe]
            {
                if (safe != nullptr)
                    safe->enableChannelToTape();
            });
        }
        else
        {
            enableChannelToTape();
        }
    }
}

void ChannelStripComponent::applyRoute (bool toMaster, int busMask)
{
    if (processor == nullptr)
        return;

    // onRouteChanged fires only when routeChannel reports that the route was applied.
    if (surface.routeChannel (stripIndex, toMaster, busMask) && onRouteChanged)
        onRouteChanged();
}

void ChannelStripComponent::enableChannelToTape()
{
    if (processor == nullptr)
        return;

    // A refusal changes nothing: the files on the return channels stay, and
    // bus-to-tape and the remembered mode are left as they were.
    if (! surface.engageChannelToTape())
        ChannelToTapeBoxes::showRefusal (*this);

    // onRouteChanged fires after a refusal too, so the listeners re-read the state either way.
    if (onRouteChanged)
        onRouteChanged();
}

//==============================================================================
void ChannelStripComponent::preampChanged()
{
    const int previous = lastPreampIndex;
    lastPreampIndex = preampCombo.getSelectedItemIndex();
    // std::exchange reads and clears the flag in one step, so a later programmatic change is not
    // taken for the user's.
    const bool byUser = std::exchange (preampPressedByUser, false);

    // Changes from bindings or refreshes still update lastPreampIndex but send no touch.
    if (! byUser || ! onTouch)
        return;

    const auto id = prefix + "preampMode";

    // With nothing selected before, previous is -1 and no old value is recorded.
    if (processor != nullptr && previous >= 0)
        surface.automation().setSwitchOldValue (id, (float) previous);

    sendToggleTouch (onTouch, id);
}

void ChannelStripComponent::armClicked()
{
    if (processor == nullptr || stripIndex < 0 || stripIndex >= 32)
        return;

    const bool state = armButton.getToggleState();
    surface.automation().setChannelArmed (stripIndex, state);

    // Under a full stereo link the partner is armed with the same state.
    if (surface.model().stereoFullLink[stripIndex / 2])
    {
        const int partner = stripIndex ^ 1;
        surface.automation().setChannelArmed (partner, state);
    }

    // Alt-click passes the new state on to every channel through onArmAll.
    if (altHeld() && onArmAll)
        onArmAll (state);
}

void ChannelStripComponent::nameEdited()
{
    if (processor == nullptr)
        return;

    const auto text = nameLabel.getText();
    // channels is a reference into the model, so reading it later sees the names set below.
    const auto& channels = surface.model().channels;
    surface.setChannelName (stripIndex, text);

    const int pair = stripIndex / 2;
    const bool linked = surface.model().stereoLink[pair] || surface.model().stereoFullLink[pair];
    const int partner = (stripIndex & 1) != 0 ? stripIndex - 1 : stripIndex + 1;

    if (! linked || partner >= 32)
        return;

    // For example, typing "Gtr R" on strip 3 gives the base "Gtr", so channel 2 becomes "Gtr L"
    // and channel 3 "Gtr R". The suffix match here is case-sensitive, unlike pairNames.
    auto base = text.trimEnd();
    if (base.endsWith (" L") || base.endsWith (" R"))
        base = base.dropLastCharacters (2).trimEnd();

    const int even = stripIndex & ~1;
    surface.setChannelName (even, base + " L");
    surface.setChannelName (even + 1, base + " R");
    // The label shows the stored name for this side rather than the typed text.
    nameLabel.setText (channels[stripIndex].name, juce::dontSendNotification);
}

//==============================================================================
void ChannelStripComponent::paint (juce::Graphics& g)
{
    const bool tapeReturn = isTapeReturnStrip();
    const auto w = getWidth(), h = getHeight();

    if (tapeReturn)
        g.fillAll (selected ? tapeReturnSelectedFill : tapeReturnFill);
    else
        g.fillAll (selected ? ConsoleColours::faderTrack.darker (0.1f) : ConsoleColours::panel);

    g.setColour (tapeReturn ? tapeAccent : stripColour);
    g.fillRect (colourStripBounds);

    // A frame is drawn only on tape returns or on strips whose colour differs from palette entry
    // 0.
    if (tapeReturn || stripColour != stripColourPalette (0))
    {
        g.setColour ((tapeReturn ? tapeAccent : stripColour).darker (0.3f).withAlpha ((juce::uint8) 0x66));
        drawFrame (g, getLocalBounds(), 2);
    }

    if (selected)
    {
        g.setColour ((tapeReturn ? juce::Colour (0xFFCC8844) : ConsoleColours::textBright).withAlpha ((juce::uint8) 0xD9));
        drawFrame (g, { 2, 2, w - 4, h - 4 }, 2);
    }

    // A gold bar runs down the right edge of a linked odd strip, from y 30 to 16 pixels above the
    // bottom. jmax keeps its height at zero on strips shorter than 46.
    if (pairLinked && (stripIndex & 1) != 0)
    {
        g.setColour (ConsoleColours::gold.withAlpha ((juce::uint8) 0x8C));
        g.fillRect (w - 3, 30, 3, juce::jmax (0, h - 46));
    }

    g.setColour (ConsoleColours::outline.withAlpha ((juce::uint8) 0x40));
    g.fillRect (w - 1, 0, 1, h);
}

ChannelStripComponent::Columns ChannelStripComponent::columns() const noexcept
{
    const bool f = focusLayout;
    // content is the width less 6, a 3-pixel margin on each side. The label height is 16 or 10 and
    // the knob height 70 or 62, with focus or without.
    return { getWidth(), getHeight(), juce::jmax (0, getWidth() - 6), f, f ? 16 : 10, f ? 70 : 62 };
}

void ChannelStripComponent::resized()
{
    const auto m = columns();

    auto area = getLocalBounds();
    takeTop (area, 3);
    nameLabel.setBounds (takeTop (area, m.focus ? 26 : 22).withX (3).withWidth (m.content));
    inputLabel.setBounds (takeTop (area, m.focus ? 18 : 14).withX (3).withWidth (m.content));
    const int nameBottom = inputLabel.getBottom();

    // A covered strip skips the normal pass and places only its pan, overlay and colour strip.
    if (coveredByStereoPartner)
    {
        layOutCovered (m.width, m.height, nameBottom);
        return;
    }

    // Each section takes its rows from the top of area in turn, with 2-pixel gaps between them.
    // Making one section taller moves every section below it.
    takeTop (area, 2);
    layOutTrim (area, m);
    takeTop (area, 2);
    layOutInserts (area, m);
    takeTop (area, 2);
    layOutCompressor (area, m);
    takeTop (area, 2);
    layOutEq (area, m);
    takeTop (area, 2);
    layOutAuxSends (area, m);
    takeTop (area, 2);
    layOutPanAndSwitches (area, m);
    takeTop (area, m.focus ? 8 : 6);
    layOutPreampAndFader (area, m);
}

void ChannelStripComponent::layOutTrim (juce::Rectangle<int>& area, const Columns& m)
{
    const int CW = m.content, L = m.label, K = m.knob;
    const auto b = takeTop (area, (m.focus ? 18 : 14) + K + L);
    const int M = m.focus ? 12 : 10;
    trimLabel.setBounds (box (3, b.getY(), CW - M, L));
    // The knob is centred in the width left of the meter (CW - M) and vertically under the label.
    // The meter takes the right edge, M - 2 pixels wide.
    trimKnob.setBounds (box (3 + (CW - M - 58) / 2, b.getY() + L + 4 + (b.getHeight() - L - 4 - K) / 2, 58, K));
    trimMeter.setBounds (box (m.width - 2 - M, b.getY() + L + 4, M - 2, b.getHeight() - L - 6));
}

void ChannelStripComponent::layOutInserts (juce::Rectangle<int>& area, const Columns& m)
{
    const int W = m.width, CW = m.content;
    const auto header = takeTop (area, 12);
    insertsLabel.setBounds (box (3, header.getY(), CW - 18, 12));
    slotCountButton.setBounds (box (W - 20, header.getY(), 16, 12));

    for (int k = 0; k < 8; ++k)
    {
        if (k < visibleInsertSlotCount)
        {
            const auto s = takeTop (area, 22);
            insertSlots[(size_t) k].setBounds (box (5, s.getY() + 1, W - 10, 20));
        }
        else
        {
            // Hidden slots get empty bounds, so the right-click test in mouseDown, which checks
            // all eight slots, never matches one of them.
            insertSlots[(size_t) k].setBounds ({});
        }
    }

    const int slotAreaBottom = area.getY();

    if (insertsCoveredByPartner)
    {
        // The overlay spans from the header down to the last visible slot, and toFront(false)
        // raises it over the slots without taking focus.
        linkOverlayLabel.setBounds (box (3, header.getY(), CW, slotAreaBottom - header.getY()));
        linkOverlayLabel.toFront (false);
    }

    takeTop (area, 2);
    linkInsertsButton.setBounds (box (7, takeTop (area, 16).getY(), W - 14, 16));
    stereoLinkButton.setBounds (box (7, takeTop (area, 16).getY(), W - 14, 16));
    takeTop (area, 2);
    routingButton.setBounds (box (7, takeTop (area, 18).getY(), W - 14, 18));
}

void ChannelStripComponent::layOutCompressor (juce::Rectangle<int>& area, const Columns& m)
{
    const int CW = m.content, L = m.label, K = m.knob;
    const auto b = takeTop (area, (m.focus ? 18 : 14) + K + L);
    compLabel.setBounds (box (3, b.getY(), CW, L));
    compKnob.setBounds (box (3 + (CW - 58) / 2, b.getY() + L + 4 + (b.getHeight() - L - 4 - K) / 2, 58, K));
}

void ChannelStripComponent::layOutEq (juce::Rectangle<int>& area, const Columns& m)
{
    const int W = m.width, CW = m.content, L = m.label, K = m.knob;
    const int rowHeight = m.focus ? 94 : 80;
    const auto b = takeTop (area, L + 4 + 4 * rowHeight);
    eqLabel.setBounds (box (3, b.getY(), CW, L));
    // D is the inner width, split into two columns so each knob is centred in its half.
    const int D = W - 14, half = D / 2;
    int rowTop = b.getY() + L + 4;

    const std::pair<juce::Label*, std::pair<juce::Slider*, juce::Slider*>> rows[] {
        { &highShelfLabel, { &highFreqKnob, &highGainKnob } },
        { &midLabel, { &midFreqKnob, &midGainKnob } },
        { &lowLabel, { &lowFreqKnob, &lowGainKnob } },
        { &highPassLabel, { &hpfKnob, nullptr } } };

    for (const auto& [label, knobs] : rows)
    {
        label->setBounds (box (3, rowTop, CW, L));

        if (knobs.second == nullptr)
            knobs.first->setBounds (box (3 + (CW - 58) / 2, rowTop + L + 4, 58, K));
        else
        {
            knobs.first->setBounds (box (7 + (half - 58) / 2, rowTop + L + 4, 58, K));
            knobs.second->setBounds (box (7 + half + (D - half - 58) / 2, rowTop + L + 4, 58, K));
        }

        rowTop += rowHeight;
    }
}

void ChannelStripComponent::layOutAuxSends (juce::Rectangle<int>& area, const Columns& m)
{
    const bool f = m.focus;
    const int CW = m.content, L = m.label;
    const int R = f ? 72 : 56;
    const auto b = takeTop (area, L + 4 + 2 * R);
    auxLabel.setBounds (box (3, b.getY(), CW, L));
    const int B = f ? 28 : 20, P = f ? 44 : 26, S = f ? 54 : 40;
    int rowTop = b.getY() + L + 4;

    for (auto [on, knob, pre] : { std::tuple { &aux1OnButton, &aux1Knob, &aux1PreButton },
                                  std::tuple { &aux2OnButton, &aux2Knob, &aux2PreButton } })
    {
        const int top = rowTop + (f ? 8 : 14), height = R - (f ? 16 : 28);
        on->setBounds (box (3, top, B, height));
        pre->setBounds (box (3 + CW - P, top, P, height));
        // The knob is centred between the on and pre buttons, and vertically within its row.
        knob->setBounds (box (3 + B + (CW - B - P - S) / 2, rowTop + (R - S) / 2, S, S));
        rowTop += R;
    }
}

void ChannelStripComponent::layOutPanAndSwitches (juce::Rectangle<int>& area, const Columns& m)
{
    const bool f = m.focus;
    const int CW = m.content, L = m.label;

    {
        const auto b = takeTop (area, f ? 74 : 60);
        // panRowTop records where the pan row lands. layOutCovered sets it too.
        panRowTop = b.getY();
        const int knobHeight = f ? 72 : 64;
        panKnob.setBounds (box (3 + (CW - 58) / 2, b.getY() + (b.getHeight() - knobHeight) / 2, 58, knobHeight));
    }

    panLabel.setBounds (box (3, takeTop (area, L).getY(), CW, L));
    takeTop (area, f ? 8 : 6);

    const auto b = takeTop (area, 18);
    // The row is split in thirds. For example, CW 74 gives T 24, so mute and solo are 22 wide and
    // arm is 74 - 48 - 2 = 24 wide.
    const int T = CW / 3;
    // The buttons are clipped to the strip so that no button extends outside it.
    const auto clip = [this] (juce::Rectangle<int> r) { return r.getIntersection (getLocalBounds()); };
    muteButton.setBounds (clip (box (4, b.getY(), T - 2, 18)));
    soloButton.setBounds (clip (box (4 + T, b.getY(), juce::jmin (T, CW - T) - 2, 18)));
    armButton.setBounds (clip (box (4 + 2 * T, b.getY(), CW - 2 * T - 2, 18)));
}

void ChannelStripComponent::layOutPreampAndFader (juce::Rectangle<int>& area, const Columns& m)
{
    const int W = m.width, H = m.height, L = m.label;

    {
        const auto b = takeTop (area, m.focus ? 40 : 32);
        preampLabel.setBounds (box (3, b.getY(), m.content, L));
        preampCombo.setBounds (box (7, b.getY() + L, W - 14, juce::jmin (18, b.getHeight() - L)));
    }

    faderReadout.setBounds (box (5, takeTop (area, 20).getY(), W - 10, 20));

    const int colourHeight = m.focus ? 18 : 14;
    // The colour strip sits at the very bottom of the component, measured from the full height
    // rather than from area.
    colourStripBounds = box (0, H - colourHeight, W, colourHeight);
    // The fader and meter share whatever height is left above the colour strip.
    const int rest = juce::jmax (0, area.getHeight() - colourHeight);
    faderMeter.setBounds (box (W - 13, area.getY(), 10, rest));
    fader.setBounds (box (5, area.getY(), W - 20, rest));
    // Dragging the full thumb travel covers the whole range, so the fader follows the mouse
    // closely.
    fader.setMouseDragSensitivity (juce::jmax (1, fader.getHeight() - 2 * getLookAndFeel().getSliderThumbRadius (fader)));
}

void ChannelStripComponent::layOutCovered (int W, int H, int nameBottom)
{
    const bool f = focusLayout;
    const int colourHeight = f ? 18 : 14, rowHeight = f ? 74 : 60, knobHeight = f ? 72 : 64;
    colourStripBounds = box (0, H - colourHeight, W, colourHeight);

    // coveredPanRowTop is used when it is set (1 or more). Otherwise the row goes to 55% of the
    // height above the colour strip, for example 0.55 * (700 - 14), which is 377.
    const int rowTop = coveredPanRowTop >= 1 ? coveredPanRowTop : (int) (0.55 * juce::jmax (0, H - colourHeight));
    panRowTop = rowTop;
    panKnob.setBounds (box ((W - 58) / 2, rowTop + (rowHeight - knobHeight) / 2, 58, knobHeight));
    panLabel.setBounds (box (0, rowTop + rowHeight, W, f ? 16 : 10));

    const int available = juce::jmax (0, (H - colourHeight) - (nameBottom + 4));
    // The overlay starts 14 pixels under the name and takes 52% of the remaining height, less 20.
    linkOverlayLabel.setBounds (box (6, nameBottom + 14, W - 12, (int) (0.52 * available) - 20));

    linkOverlayLabel.toFront (false);
    panKnob.toFront (false);
    panLabel.toFront (false);
}

//==============================================================================
void ChannelStripComponent::mouseDown (const juce::MouseEvent& e)
{
    const auto p = e.getEventRelativeTo (this).getPosition();

    // Clicks on a covered odd strip act on its even partner, stripIndex - 1.
    if (coveredByStereoPartner)
    {
        if (colourStripBounds.contains (p))
        {
            if (onColourClicked) onColourClicked (stripIndex - 1);
        }
        else if (onStripClicked)
            onStripClicked (stripIndex - 1);
        return;
    }

    // The strip is reported as clicked before the colour test, so a click on the colour strip also
    // selects it.
    if (onStripClicked)
        onStripClicked (stripIndex);

    if (colourStripBounds.contains (p))
    {
        if (onColourClicked)
            onColourClicked (stripIndex);
        return;
    }

    // A right-click over one of the visible slots asks for that slot's menu.
    if (e.mods.isRightButtonDown())
        for (int k = 0; k < 8; ++k)
            if (insertSlots[(size_t) k].getBounds().contains (p))
            {
                if (onInsertSlotMenu)
                    onInsertSlotMenu (stripIndex, k);
                break;
            }
}

void ChannelStripComponent::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (! coveredByStereoPartner)
        getTypedFaderEntry().handleDoubleClick (e);
}

void ChannelStripComponent::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    auto* viewport = findParentComponentOfClass<juce::Viewport>();

    if (viewport == nullptr)
        return;

    // In the focus layout, or with Shift held, the wheel scrolls vertically at 600 pixels per unit
    // of delta, clamped to the content height.
    if (focusLayout || e.mods.isShiftDown())
    {
        const int content = viewport->getViewedComponent() != nullptr ? viewport->getViewedComponent()->getHeight() : 0;
        const int y = juce::jlimit (0, juce::jmax (0, content - viewport->getViewHeight()),
                                    viewport->getViewPositionY() + juce::roundToInt (-wheel.deltaY * 600.0f));
        viewport->setViewPosition (viewport->getViewPositionX(), y);
    }
    else
    {
        // Otherwise the view scrolls sideways, using deltaX when present and deltaY when not, so a
        // plain wheel moves across the strips at 240 pixels per unit.
        const float delta = wheel.deltaX != 0.0f ? wheel.deltaX : wheel.deltaY;
        viewport->setViewPosition (viewport->getViewPositionX() + juce::roundToInt (delta * -240.0f),
                                   viewport->getViewPositionY());
    }
}
