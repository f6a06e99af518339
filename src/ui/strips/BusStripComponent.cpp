/*
 * Shows one bus: an editable name, left and right pan knobs, mute, solo and arm, a routing button,
 * and EQ and compressor knobs with bypass buttons and a gain-reduction meter. Below these come up
 * to four insert slots and a fader with its readout and a stereo meter, above a colour bar. The
 * constructor only builds and styles controls; bindToProcessor must then set the bus index and
 * attach the controls to that bus's parameters, while refreshFromProcessor pulls the name, colour
 * and route caption from the model. Routing goes through buildRoutingMenu and
 * handleRoutingMenuResult, which read the route as a packed word and write it back through
 * applyRoute. enableFocusLayout switches resized to larger fonts and rows for good.
 */
#include "BusStripComponent.h"

#include "ui/controls/ConsoleColours.h"
#include "ui/controls/VintageLookAndFeel.h"

#include "engine/ParameterIds.h"

BusStripComponent::BusStripComponent()
    : StripComponentBase (ControlValueFormats::StripKind::bus, fader, faderReadout)
{
    nameLabel.setFont (juce::Font (13.0f, juce::Font::bold));
    nameLabel.setColour (juce::Label::textColourId, ConsoleColours::text);
    nameLabel.setColour (juce::Label::backgroundWhenEditingColourId, ConsoleColours::well);
    nameLabel.setColour (juce::Label::textWhenEditingColourId, ConsoleColours::textBright);
    nameLabel.setColour (juce::Label::outlineWhenEditingColourId, ConsoleColours::gold);
    nameLabel.setJustificationType (juce::Justification::centred);
    // Double-click starts editing, and the third false means losing focus keeps the typed text
    // rather than discarding it.
    nameLabel.setEditable (false, true, false);
    nameLabel.onTextChange = [this]
    {
        // Only user edits reach the model: every programmatic setText in this file uses
        // dontSendNotification, and an unbound strip or an out-of-range index writes nothing.
        if (processor != nullptr && stripIndex >= 0 && stripIndex < 8)
            surface.setBusName (stripIndex, nameLabel.getText());
    };
    addAndMakeVisible (nameLabel);
    addChildComponent (numberLabel);

    for (auto* knob : { &panLeftKnob, &panRightKnob })
    {
        knob->setPopupDisplayEnabled (false, false, this, 2000);
        knob->setMouseDragSensitivity (130);
        addAndMakeVisible (knob);
    }

    styleSmallLabel (panLeftLabel, "L PAN", 7.0f);
    styleSmallLabel (panRightLabel, "R PAN", 7.0f);
    addAndMakeVisible (panLeftLabel);
    addAndMakeVisible (panRightLabel);

    // Arm is handled by armClicked rather than by a parameter binding; bindToProcessor binds only
    // mute and solo.
    setUpMuteSoloArm (muteButton, &soloButton, armButton, [this] { armClicked(); });

    setUpRoutingButton (routingButton);
    addAndMakeVisible (routingButton);

    styleReadout (faderReadout, 0.5f);
    addAndMakeVisible (faderReadout);
    addAndMakeVisible (meter);
    styleFader (fader);
    addAndMakeVisible (fader);

    for (auto* knob : { &eqLowFreq, &eqLowGain, &eqMidFreq, &eqMidGain, &eqHighFreq, &eqHighGain, &eqHpf,
                        &compThreshold, &compRatio, &compAttack, &compRelease, &compMakeup, &compMix, &compScHpf })
        addAndMakeVisible (knob);

    // The HPF knob snaps to five positions, 0 to 4. The 80 px drag sensitivity set below gives the
    // coarse knobs their full travel in 80 px, which is 20 px per HPF step.
    eqHpf.setRange (0.0, 4.0, 1.0);

    for (auto* knob : { &eqHpf, &compRatio, &compAttack, &compRelease, &compScHpf })
        knob->setMouseDragSensitivity (80);

    styleTitleLabel (eqTitle, "EQ", 8.0f);
    styleTitleLabel (compTitle, "COMP", 8.0f);
    styleTitleLabel (insertsLabel, "INSERTS", 8.0f);
    styleSmallLabel (lowLabel, "LOW", 7.0f);
    styleSmallLabel (midLabel, "MID", 7.0f);
    styleSmallLabel (highLabel, "HIGH", 7.0f);
    styleSmallLabel (hpfLabel, "HPF", 7.0f);
    styleSmallLabel (thrLabel, "THR", 7.0f);
    styleSmallLabel (ratLabel, "RAT", 7.0f);
    styleSmallLabel (atkRelLabel, "ATK / REL", 7.0f);
    styleSmallLabel (muMixLabel, "MU / MIX", 7.0f);
    styleSmallLabel (scHpfLabel, "SC HPF", 7.0f);

    for (auto* label : { &eqTitle, &compTitle, &insertsLabel, &lowLabel, &midLabel, &highLabel, &hpfLabel,
                         &thrLabel, &ratLabel, &atkRelLabel, &muMixLabel, &scHpfLabel })
        addAndMakeVisible (label);

    eqBypassButton.onClick = [this] { touchToggle ("eq_bypass"); };
    compBypassButton.onClick = [this] { touchToggle ("comp_bypass"); };
    addAndMakeVisible (eqBypassButton);
    addAndMakeVisible (compBypassButton);
    addAndMakeVisible (grMeter);

    slotCountButton.setColour (juce::TextButton::buttonColourId, ConsoleColours::control);
    slotCountButton.setColour (juce::TextButton::textColourOffId, ConsoleColours::textBright);
    slotCountButton.onClick = [this]
    {
        // Toggles between two and four visible slots, then relayouts because every slot row is
        // taken above the readout, meter and fader, so fewer rows leave the fader taller.
        visibleInsertSlotCount = visibleInsertSlotCount == 2 ? 4 : 2;
        slotCountButton.setButtonText (juce::String (visibleInsertSlotCount));
        showSlots();
        resized();
    };
    addAndMakeVisible (slotCountButton);

    // Slots are added hidden, and showSlots then makes the first visibleInsertSlotCount of them
    // visible.
    wireInsertSlots (slots.data(), (int) slots.size(), InsertLocationType::bus, true);

    for (auto& slot : slots)
    {
        addChildComponent (slot);
    }

    showSlots();
}

BusStripComponent::~BusStripComponent()
{
    // Bindings are released here, before the bound controls, which are members, are destroyed.
    releaseBindings();
}

void BusStripComponent::showSlots()
{
    for (int k = 0; k < (int) slots.size(); ++k)
        slots[(size_t) k].setVisible (k < visibleInsertSlotCount);
}

//==============================================================================
void BusStripComponent::bindToProcessor (int index, ConsoleProcessor& engine)
{
    // stripIndex is set first because the slots, the name lookup and every later guard read it.
    stripIndex = index;
    beginBinding (engine, ParameterIds::bus (index));

    for (auto& slot : slots)
        slot.stripIndex = index;

    // The caption is one-based, so index 0 reads "Bus 1".
    numberLabel.setText ("Bus " + juce::String (index + 1), juce::dontSendNotification);

    if (index >= 0 && index < 8)
        nameLabel.setText (surface.model().buses[index].name, juce::dontSendNotification);

    bindSlider (fader, "fader");
    bindSlider (panLeftKnob, "panL");
    bindSlider (panRightKnob, "panR");
    bindButton (muteButton, "mute");
    bindButton (soloButton, "solo");

    const std::pair<VintageRotarySlider*, const char*> knobs[] {
        { &eqLowFreq, "eq_low_freq" }, { &eqLowGain, "eq_low_gain" }, { &eqMidFreq, "eq_mid_freq" },
        { &eqMidGain, "eq_mid_gain" }, { &eqHighFreq, "eq_high_freq" }, { &eqHighGain, "eq_high_gain" },
        { &eqHpf, "eq_hpf" }, { &compThreshold, "comp_threshold" }, { &compRatio, "comp_ratio" },
        { &compAttack, "comp_attack" }, { &compRelease, "comp_release" }, { &compMakeup, "comp_makeup" },
        { &compMix, "comp_mix" }, { &compScHpf, "comp_sc_hpf" } };

    for (const auto& [knob, key] : knobs)
        bindSlider (*knob, key);

    bindButton (eqBypassButton, "eq_bypass");
    bindButton (compBypassButton, "comp_bypass");
    // The readout is refreshed once here so it shows the bound fader value before the first
    // change.
    updateFaderReadout();
}

void BusStripComponent::refreshFromProcessor (const BusModel& record)
{
    // A refresh skips the name while the user is typing so the edit is not overwritten; an empty
    // model name is shown as "Bus N".
    if (! nameLabel.isBeingEdited())
        nameLabel.setText (record.name.isEmpty() ? "Bus " + juce::String (stripIndex + 1) : record.name,
                           juce::dontSendNotification);

    const auto colour = stripColourPalette (record.colourIndex);

    // Repaints only when the palette colour actually changes.
    if (colour != stripColour)
    {
        stripColour = colour;
        repaint();
    }

    // The route as the engine plays it: automated, or taken by the tape.
    if (processor != nullptr)
    {
        const auto caption = currentRouteCaption();

        if (routingButton.getButtonText() != caption)
            routingButton.setButtonText (caption);
    }
}

const InsertSlot* BusStripComponent::insertRecord (int slot) const
{
    // Returns null while the strip is unbound, as tested by the surface's bool conversion.
    return surface ? surface.inserts().slot (InsertLocationType::bus, stripIndex, slot) : nullptr;
}

void BusStripComponent::setArmed (bool armed)
{
    showToggle (armButton, armed);
}

void BusStripComponent::setMeterLevels (float leftDb, float rightDb)
{
    // Levels arrive in dB and are converted by meterDb before they become the meter's per-channel
    // targets.
    meter.target[0] = meterDb (leftDb);
    meter.target[1] = meterDb (rightDb);
}

void BusStripComponent::refreshAutomationIndicators (const AutomationSurface& store)
{
    // Every bound knob gets an automation mark, with the fader passed separately; the bypass, mute
    // and solo buttons are not in the list.
    refreshAutomationMarks (store,
                            { { &panLeftKnob, "panL" }, { &panRightKnob, "panR" }, { &eqHpf, "eq_hpf" },
                              { &eqLowFreq, "eq_low_freq" }, { &eqLowGain, "eq_low_gain" },
                              { &eqMidFreq, "eq_mid_freq" }, { &eqMidGain, "eq_mid_gain" },
                              { &eqHighFreq, "eq_high_freq" }, { &eqHighGain, "eq_high_gain" },
                              { &compThreshold, "comp_threshold" }, { &compRatio, "comp_ratio" },
                              { &compAttack, "comp_attack" }, { &compRelease, "comp_release" },
                              { &compMakeup, "comp_makeup" }, { &compMix, "comp_mix" }, { &compScHpf, "comp_sc_hpf" } },
                            "fader");
}

void BusStripComponent::armClicked()
{
    if (processor == nullptr || stripIndex < 0 || stripIndex >= 8)
        return;

    // Arm writes straight to the automation store rather than to a parameter. With Alt held, the
    // same state also goes to onArmAll so the owner can apply it to every bus.
    const bool state = armButton.getToggleState();
    surface.automation().setBusArmed (stripIndex, state);

    if (altHeld() && onArmAll)
        onArmAll (state);
}

void BusStripComponent::enableFocusLayout()
{
    // This is one-way and idempotent: a second call returns at once, and nothing in this file
    // switches back to the compact layout.
    if (focusLayout)
        return;

    focusLayout = true;
    numberLabel.setFont (juce::Font (15.0f, juce::Font::bold));
    nameLabel.setFont (juce::Font (13.0f, juce::Font::bold));

    for (auto* title : { &eqTitle, &compTitle, &insertsLabel })
        title->setFont (juce::Font (13.5f, juce::Font::bold));

    for (auto* label : { &panLeftLabel, &panRightLabel, &lowLabel, &midLabel, &highLabel, &hpfLabel,
                         &thrLabel, &ratLabel, &atkRelLabel, &muMixLabel, &scHpfLabel })
        label->setFont (juce::Font (12.0f));

    resized();
    repaint();
}

//==============================================================================
void BusStripComponent::currentRoute (bool& toMaster, int& mask) const
{
    // Bit 0 is the master send and bits 1–8 are the target buses. The word 0b101 gives toMaster
    // true and mask 0b10, which is bus index 1, shown as Bus 2.
    const int word = surface.busRouteWord (stripIndex);
    toMaster = (word & 1) != 0;
    mask = (word >> 1) & 0xFF;
}

juce::String BusStripComponent::currentRouteCaption() const
{
    // When unbound, the current text is returned, so a refresh leaves the button unchanged.
    if (processor == nullptr || stripIndex < 0 || stripIndex >= 8)
        return routingButton.getButtonText();

    const auto& tape = surface.model().tapeSystem;

    // While the tape takes the buses, the caption is "Tape" whatever the route word says.
    if (tape.enabled && tape.routingMode == tapeRoutingBuses)
        return "Tape";

    bool toMaster = true;
    int mask = 0;
    currentRoute (toMaster, mask);
    return routeCaption (toMaster, mask, stripIndex);
}

bool BusStripComponent::busReaches (const ConsoleModel& model, int from, int to)
{
    // Breadth-first search over bus-to-bus feeds that returns true if to can be reached from from
    // in one or more hops. Each bus is queued at most once, so eight queue slots suffice, and from
    // must be in 0–7. Example: if bus 2 feeds bus 5 and bus 5 feeds bus 0, busReaches (model, 2,
    // 0) is true.
    bool visited[8] {};
    int queue[8] {};
    int head = 0, tail = 0;
    queue[tail++] = from;
    visited[from] = true;

    while (head < tail)
    {
        const int bus = queue[head++];

        for (int k = 0; k < 8; ++k)
        {
            // A bus that feeds itself is ignored.
            if (k == bus || ! model.buses[bus].route.feedsBus (k))
                continue;

            if (k == to)
                return true;

            if (! visited[k])
            {
                visited[k] = true;
                queue[tail++] = k;
            }
        }
    }

    return false;
}

juce::PopupMenu BusStripComponent::buildRoutingMenu() const
{
    juce::PopupMenu menu;

    if (processor == nullptr || stripIndex < 0 || stripIndex >= 8)
        return menu;

    const auto& tape = surface.model().tapeSystem;
    const bool busesToTape = tape.enabled && tape.routingMode == tapeRoutingBuses;
    const bool tapeAllowed = ! (tape.enabled && tape.routingMode == tapeRoutingChannels);
    bool toMaster = true;
    int mask = 0;
    currentRoute (toMaster, mask);

    // Master (id 1) is enabled and ticked only while the buses are not sent to tape.
    menu.addItem (1, "Master", ! busesToTape, toMaster && ! busesToTape);
    menu.addSeparator();

    for (int i = 0; i < 8; ++i)
    {
        if (i == stripIndex)
            continue;

        auto name = surface.model().buses[i].name;
        if (name.isEmpty())
            name = "Bus " + juce::String (i + 1);

        // Bus items use ids 10 + i and skip this strip's own bus. An unticked bus is enabled only
        // if it cannot already reach this strip, since sending there would close a loop; a ticked
        // bus stays enabled so it can always be cleared. Example: on bus index 3, if bus 5 feeds
        // bus 3, Bus 6 is greyed out unless it is already ticked.
        const bool ticked = ((mask >> i) & 1) != 0;

        if (busesToTape)
            menu.addItem (10 + i, name, false, false);
        else
            menu.addItem (10 + i, name, ticked || ! busReaches (surface.model(), i, stripIndex), ticked);
    }

    menu.addSeparator();
    // Direct Out is always enabled and never ticked; To Tape is disabled while the channels take
    // the tape and ticked while the buses do.
    menu.addItem (50, "Direct Out", true, false);
    menu.addItem (51, "To Tape", tapeAllowed, busesToTape);
    return menu;
}

void BusStripComponent::handleRoutingMenuResult (int result)
{
    // A result of 0 means the menu was dismissed without a choice.
    if (result == 0 || processor == nullptr || stripIndex < 0 || stripIndex >= 8)
        return;

    const auto& tape = surface.model().tapeSystem;
    const bool busesToTape = tape.enabled && tape.routingMode == tapeRoutingBuses;
    bool toMaster = true;
    int mask = 0;
    currentRoute (toMaster, mask);

    if (busesToTape && result != 50 && result != 51)
        return;   // a stale menu of before the buses went to tape

    // Master flips bit 0 and keeps the mask, while a bus item flips one bit, so result 13 toggles
    // bus index 3. Loop prevention relies on the menu having disabled those items.
    if (result == 1)
        applyRoute (! toMaster, mask);
    else if (result >= 10 && result < 18 && result - 10 != stripIndex)
        applyRoute (toMaster, mask ^ (1 << (result - 10)));
    else if (result == 50)
    {
        if (onBusOut) onBusOut (stripIndex);
    }
    else if (result == 51)
    {
        // While the channels own the tape, only an asynchronous notice with an OK button is shown,
        // and the route is left as it is.
        if (tape.enabled && tape.routingMode == tapeRoutingChannels)
        {
            auto options = juce::MessageBoxOptions()
                               .withTitle ("Tape Machine")
                               .withMessage ("Channel strips are currently routed to tape.\n\n"
                                             "Disable channel-to-tape first, then route from buses.")
                               .withButton ("OK")
                               .withAssociatedComponent (this);
            juce::AlertWindow::showAsync (options, nullptr);
        }
        else if (onTapeButton)
        {
            onTapeButton();
        }
    }
}

void BusStripComponent::applyRoute (bool toMaster, int busMask)
{
    if (processor == nullptr || stripIndex < 0 || stripIndex >= 8)
        return;

    // onRouteChanged fires only when routeBus reports success.
    if (surface.routeBus (stripIndex, toMaster, busMask) && onRouteChanged)
        onRouteChanged();
}

//==============================================================================
void BusStripComponent::mouseDown (const juce::MouseEvent& e)
{
    // Any click first selects the strip. A click inside the colour bar also reports the colour,
    // with the position converted to this strip's coordinates.
    if (onStripClicked)
        onStripClicked (stripIndex);

    if (colourStripBounds.contains (e.getEventRelativeTo (this).getPosition()) && onColourClicked)
        onColourClicked (stripIndex);
}

void BusStripComponent::mouseDoubleClick (const juce::MouseEvent& e)
{
    // Double-clicks anywhere on the strip go to the typed fader entry.
    getTypedFaderEntry().handleDoubleClick (e);
}

void BusStripComponent::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    g.fillAll (selected ? juce::Colour (0xFF444444) : ConsoleColours::panel.brighter (0.05f));
    g.setColour (stripColour);
    g.fillRect (colourStripBounds);

    // Palette index 0 counts as no colour, so only other colours add a tinted frame. The selection
    // frame sits 2 px inside the edge, and its size is clamped at 0 for tiny strips.
    if (stripColour != stripColourPalette (0))
    {
        g.setColour (stripColour.darker (0.3f).withAlpha (0.4f));
        drawFrame (g, { 0, 0, w, h }, 2);
    }

    if (selected)
    {
        g.setColour (ConsoleColours::textBright.withAlpha (0.85f));
        drawFrame (g, { 2, 2, juce::jmax (0, w - 4), juce::jmax (0, h - 4) }, 2);
    }

    g.setColour (juce::Colour (0xFF555555).withAlpha (0.2f));
    drawFrame (g, { 0, 0, w, h }, 1);
}

void BusStripComponent::resized()
{
    // Lays the strip out from top to bottom by cutting slices off area, with f choosing the taller
    // focus sizes; the fader takes whatever remains above the colour bar. With W = 120: iw = 114,
    // sw = 110, half = 57, leftX = 4, rightX = 59 (integer division truncates -3 / 2 to -1) and
    // centreX = 31, which places the 58 px knobs.
    const int W = getWidth(), H = getHeight();
    const bool f = focusLayout;
    const int iw = juce::jmax (0, W - 6), sw = juce::jmax (0, W - 10), half = iw / 2;
    const int leftX = 5 + (sw / 2 - 58) / 2, rightX = 5 + sw / 2 + (sw - sw / 2 - 58) / 2, centreX = 3 + (iw - 58) / 2;
    auto area = getLocalBounds();

    takeTop (area, 3);
    nameLabel.setBounds (box (3, takeTop (area, f ? 26 : 22).getY(), iw, f ? 26 : 22));
    takeTop (area, 2);

    const int panLabelHeight = f ? 16 : 10;
    const int y0 = takeTop (area, panLabelHeight).getY();
    panLeftLabel.setBounds (box (3, y0, half, panLabelHeight));
    panRightLabel.setBounds (box (3 + half, y0, iw - half, panLabelHeight));

    {
        const int rowHeight = f ? 76 : 66, knobHeight = f ? 74 : 64;
        const auto row = takeTop (area, rowHeight);
        const int y = row.getY() + (row.getHeight() - knobHeight) / 2;
        panLeftKnob.setBounds (box (3 + (half - 58) / 2, y, 58, knobHeight));
        panRightKnob.setBounds (box (3 + half + (iw - half - 58) / 2, y, 58, knobHeight));
    }

    takeTop (area, f ? 8 : 6);

    {
        const int y = takeTop (area, 18).getY();
        // The three buttons share iw in thirds with 4 px gaps, and arm takes the remainder; W =
        // 120 gives each of them 34 px.
        const int t = iw / 3, t2 = juce::jmin (iw - t, iw / 3);
        muteButton.setBounds (box (5, y, t - 4, 18));
        soloButton.setBounds (box (5 + t, y, t2 - 4, 18));
        armButton.setBounds (box (5 + t + t2, y, iw - t - t2 - 4, 18));
    }

    routingButton.setBounds (box (5, takeTop (area, 18).getY(), sw, 18));
    takeTop (area, 2 + (f ? 8 : 6));

    const auto header = [&] (juce::Label& title, BypassButton& bypass)
    {
        const int height = f ? 22 : 16;
        const int y = takeTop (area, height).getY();
        title.setBounds (box (3, y, iw, height));
        // The bypass button is right-aligned in the header and is at most 32 px wide, or 40 px in
        // focus layout.
        const int bw = juce::jmin (iw, f ? 40 : 32);
        bypass.setBounds (box (iw - bw + 4, y + 1, bw - 2, height - 2));
    };

    const auto knobRows = [&] (std::initializer_list<std::tuple<juce::Label*, juce::Label*, juce::Slider*, juce::Slider*>> rows)
    {
        const int rowHeight = f ? 84 : 70, labelHeight = f ? 16 : 10, knobHeight = f ? 64 : 54;

        for (const auto& [labelLeft, labelRight, left, right] : rows)
        {
            const auto row = takeTop (area, rowHeight);

            // A null right label means one label spans the whole row; a null right slider means
            // one centred knob.
            if (labelRight == nullptr)
                labelLeft->setBounds (box (3, row.getY(), iw, labelHeight));
            else
            {
                labelLeft->setBounds (box (3, row.getY(), half, labelHeight));
                labelRight->setBounds (box (3 + half, row.getY(), iw - half, labelHeight));
            }

            // The knob sits under its label. With these sizes it fits (10 + 3 + 54 = 67 within 70,
            // and 16 + 3 + 64 = 83 within 84), so it is centred in the row only if the row comes
            // back shorter.
            int knobY = row.getY() + labelHeight + 3;
            if (knobY + knobHeight > row.getBottom())
                knobY = row.getY() + (row.getHeight() - knobHeight) / 2;

            if (right == nullptr)
                left->setBounds (box (centreX, knobY, 58, knobHeight));
            else
            {
                left->setBounds (box (leftX, knobY, 58, knobHeight));
                right->setBounds (box (rightX, knobY, 58, knobHeight));
            }
        }
    };

    header (eqTitle, eqBypassButton);
    takeTop (area, 2);
    knobRows ({ { &highLabel, nullptr, &eqHighFreq, &eqHighGain }, { &midLabel, nullptr, &eqMidFreq, &eqMidGain },
                { &lowLabel, nullptr, &eqLowFreq, &eqLowGain }, { &hpfLabel, nullptr, &eqHpf, nullptr } });
    takeTop (area, 10);
    header (compTitle, compBypassButton);
    takeTop (area, 2);
    knobRows ({ { &thrLabel, &ratLabel, &compThreshold, &compRatio }, { &atkRelLabel, nullptr, &compAttack, &compRelease },
                { &muMixLabel, nullptr, &compMakeup, &compMix }, { &scHpfLabel, nullptr, &compScHpf, nullptr } });
    takeTop (area, 2);

    {
        const int height = f ? 48 : 38;
        const int y = takeTop (area, height).getY();
        grMeter.setBounds (box (7, y + 1, iw - 8, height - 2));
    }

    takeTop (area, 3);

    {
        const int y = takeTop (area, 12).getY();
        insertsLabel.setBounds (box (3, y, iw, 12));
        const int s = juce::jmin (iw, 18);
        slotCountButton.setBounds (box (iw - s + 4, y, s - 2, 12));
    }

    // Slots beyond the visible count get empty bounds and take no rows; each shown slot uses a 22
    // px row holding a 20 px slot.
    const int shown = juce::jlimit (2, 4, visibleInsertSlotCount);

    for (int k = 0; k < 4; ++k)
        slots[(size_t) k].setBounds (k < shown ? box (5, takeTop (area, 22).getY() + 1, sw, 20) : juce::Rectangle<int>());

    takeTop (area, 3);
    faderReadout.setBounds (box (5, takeTop (area, 20).getY(), sw, 20));
    meter.setBounds (box (11, takeTop (area, 28).getY() + 2, iw - 16, 24));

    // The colour bar is 14 px tall (18 px in focus layout), never taller than the strip, and runs
    // across the full width at the bottom; mouseDown tests clicks against it.
    const int c = juce::jmin (H, f ? 18 : 14);
    colourStripBounds = box (0, H - c, W, c);
    fader.setBounds (box (5, area.getY(), sw, (H - c) - area.getY()));
    // The sensitivity equals the thumb's travel in pixels, which is the height minus two thumb
    // radii, so a drag follows the thumb one-to-one; it is never less than 1.
    fader.setMouseDragSensitivity (juce::jmax (1, fader.getHeight() - 2 * getLookAndFeel().getSliderThumbRadius (fader)));
}
