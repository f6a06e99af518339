/*
 * Builds and lays out the master section: a titled column of left and right pan knobs, an EQ,
 * compressor and limiter (each headed by a bypass switch), two gain-reduction meters, two or four
 * insert slots, mute and arm, a fader with readout and a pair of VU meters. knobKeys() pairs each
 * rotary with its parameter key, and the constructor, bindToProcessor and
 * refreshAutomationIndicators all walk that one list, so adding a knob there adds, binds and marks
 * it together. bindToProcessor attaches the controls under the "master_" prefix, and the
 * destructor releases those bindings. resized() stacks the rows by taking them off the top of a
 * shrinking area, and focusLayout enlarges fonts and rows.
 */
#include "MasterSectionComponent.h"

#include "ui/controls/ConsoleColours.h"


MasterSectionComponent::MasterSectionComponent()
    : StripComponentBase (ControlValueFormats::StripKind::master, fader, faderReadout)
{
    styleTitleLabel (titleLabel, "MASTER", 13.0f);
    addAndMakeVisible (titleLabel);

    for (auto* knob : { &panLeftKnob, &panRightKnob })
    {
        // Value popups are switched off for both pan knobs, and a full sweep takes 130 pixels of
        // drag.
        knob->setPopupDisplayEnabled (false, false, this, 2000);
        knob->setMouseDragSensitivity (130);
    }

    styleSmallLabel (panLeftLabel, "L PAN", 7.0f);
    styleSmallLabel (panRightLabel, "R PAN", 7.0f);

    // Adds every knob in knobKeys(), the pan knobs included; the key is not needed here.
    for (auto& [knob, key] : knobKeys())
        addAndMakeVisible (knob);

    // The high-pass knob snaps to five whole steps, 0 to 4.
    eqHpf.setRange (0.0, 4.0, 1.0);

    // These knobs cover their full range in 80 pixels of drag, less travel than the pan knobs.
    for (auto* knob : { &eqHpf, &compAttack, &compRelease, &compScHpf, &limRelease })
        knob->setMouseDragSensitivity (80);

    for (auto [label, text] : { std::pair { &eqTitle, "EQ" }, std::pair { &compTitle, "COMP" },
                                std::pair { &limiterTitle, "LIMITER" }, std::pair { &insertsLabel, "INSERTS" } })
        styleTitleLabel (*label, text, 9.0f);

    for (auto [label, text] : { std::pair { &lowLabel, "LOW" }, std::pair { &midLabel, "MID" }, std::pair { &highLabel, "HIGH" },
                                std::pair { &hpfLabel, "HPF" }, std::pair { &thrLabel, "THR" }, std::pair { &drvLabel, "DRV" },
                                std::pair { &atkRelLabel, "ATK / REL" }, std::pair { &muMixLabel, "MU / MIX" },
                                std::pair { &scHpfLabel, "SC HPF" }, std::pair { &limThrLabel, "THR" },
                                std::pair { &ceilLabel, "CEIL" }, std::pair { &relLabel, "REL" } })
        styleSmallLabel (*label, text, 7.0f);

    for (auto* label : { &panLeftLabel, &panRightLabel, &eqTitle, &compTitle, &limiterTitle, &insertsLabel, &lowLabel,
                         &midLabel, &highLabel, &hpfLabel, &thrLabel, &drvLabel, &atkRelLabel, &muMixLabel, &scHpfLabel,
                         &limThrLabel, &ceilLabel, &relLabel })
        addAndMakeVisible (label);

    // Each bypass click goes through touchToggle with the same key that bindToProcessor binds the
    // button to.
    eqBypassButton.onClick = [this] { touchToggle ("eq_bypass"); };
    compBypassButton.onClick = [this] { touchToggle ("comp_bypass"); };
    limBypassButton.onClick = [this] { touchToggle ("lim_bypass"); };

    for (auto* component : std::initializer_list<juce::Component*> { &eqBypassButton, &compBypassButton, &limBypassButton,
                                                                      &compGrMeter, &limiterGrMeter })
        addAndMakeVisible (component);

    slotCountButton.setColour (juce::TextButton::buttonColourId, ConsoleColours::control);
    slotCountButton.setColour (juce::TextButton::textColourOffId, ConsoleColours::textBright);
    // Flips between 2 and 4 visible slots; resized() does the showing and hiding, so it must run
    // after the count changes.
    slotCountButton.onClick = [this]
    {
        visibleInsertSlotCount = visibleInsertSlotCount == 2 ? 4 : 2;
        slotCountButton.setButtonText (juce::String (visibleInsertSlotCount));
        resized();
    };
    addAndMakeVisible (slotCountButton);

    wireInsertSlots (slots.data(), (int) slots.size(), InsertLocationType::master, true);

    // Added hidden; resized() makes visible only the slots within the current count.
    for (auto& slot : slots)
    {
        addChildComponent (slot);
    }

    // The master has no solo, so none is passed. Arming writes to the automation store only once a
    // processor is bound.
    setUpMuteSoloArm (muteButton, nullptr, armButton, [this]
    {
        if (processor != nullptr)
            surface.automation().setMasterArmed (armButton.getToggleState());
    }, false);

    styleReadout (faderReadout, 0.7f);
    addAndMakeVisible (faderReadout);

    styleFader (fader);
    fader.setColour (juce::Slider::thumbColourId, ConsoleColours::gold);
    addAndMakeVisible (fader);

    leftVu.label = "L";
    rightVu.label = "R";
    addAndMakeVisible (leftVu);
    addAndMakeVisible (rightVu);
}

MasterSectionComponent::~MasterSectionComponent()
{
    releaseBindings();
}

// Builds a fresh list on each call; the keys are relative and get their prefix from beginBinding.
std::vector<std::pair<VintageRotarySlider*, juce::String>> MasterSectionComponent::knobKeys()
{
    return { { &panLeftKnob, "panL" }, { &panRightKnob, "panR" }, { &eqHpf, "eq_hpf" },
             { &eqLowFreq, "eq_low_freq" }, { &eqLowGain, "eq_low_gain" }, { &eqMidFreq, "eq_mid_freq" },
             { &eqMidGain, "eq_mid_gain" }, { &eqHighFreq, "eq_high_freq" }, { &eqHighGain, "eq_high_gain" },
             { &compThreshold, "comp_threshold" }, { &compDrive, "comp_drive" }, { &compAttack, "comp_attack" },
             { &compRelease, "comp_release" }, { &compMakeup, "comp_makeup" }, { &compMix, "comp_mix" },
             { &compScHpf, "comp_sc_hpf" }, { &limThreshold, "lim_threshold" }, { &limCeiling, "lim_ceiling" },
             { &limRelease, "lim_release" } };
}

void MasterSectionComponent::bindToProcessor (ConsoleProcessor& engine)
{
    // Must come before the bind calls, which rely on the engine and prefix it sets.
    beginBinding (engine, "master_");
    bindSlider (fader, "trim");
    bindButton (muteButton, "mute");

    for (auto& [knob, key] : knobKeys())
        bindSlider (*knob, key);

    bindButton (eqBypassButton, "eq_bypass");
    bindButton (compBypassButton, "comp_bypass");
    bindButton (limBypassButton, "lim_bypass");
    // Run after the fader is bound so the readout shows the bound value rather than the slider's
    // default.
    updateFaderReadout();
}

const InsertSlot* MasterSectionComponent::insertRecord (int slot) const
{
    // Master inserts all live at location master, index 0; with no surface there is no record and
    // null comes back.
    return surface ? surface.inserts().slot (InsertLocationType::master, 0, slot) : nullptr;
}

void MasterSectionComponent::setArmed (bool armed)
{
    showToggle (armButton, armed);
}

void MasterSectionComponent::setMeterLevels (float leftDb, float rightDb)
{
    feedVuMeters (leftVu, rightVu, leftDb, rightDb);
}

// Any non-zero mode means RMS. A meter repaints only when its mode actually changes, so repeated
// calls with the same mode cost nothing.
void MasterSectionComponent::setMeterRmsMode (int mode)
{
    for (auto* meter : { &leftVu, &rightVu })
        if (meter->rmsMode != (mode != 0))
        {
            meter->rmsMode = mode != 0;
            meter->repaint();
        }
}

void MasterSectionComponent::setOnMeterClicked (std::function<void()> callback)
{
    // Both meters get the same callback, so a click on either one does the same thing.
    leftVu.onClick = callback;
    rightVu.onClick = callback;
}

void MasterSectionComponent::refreshAutomationIndicators (const AutomationSurface& store)
{
    // The fader's mark is keyed "trim", the same key it is bound to.
    refreshAutomationMarks (store, knobKeys(), "trim");
}

void MasterSectionComponent::enableFocusLayout()
{
    // One-way: once on, the larger layout stays, and further calls do nothing.
    if (focusLayout)
        return;

    focusLayout = true;
    titleLabel.setFont (juce::Font (16.0f, juce::Font::bold));

    for (auto* title : { &eqTitle, &compTitle, &limiterTitle, &insertsLabel })
        title->setFont (juce::Font (13.5f, juce::Font::bold));

    for (auto* label : { &panLeftLabel, &panRightLabel, &lowLabel, &midLabel, &highLabel, &hpfLabel, &thrLabel, &drvLabel,
                         &atkRelLabel, &muMixLabel, &scHpfLabel, &limThrLabel, &ceilLabel, &relLabel })
        label->setFont (juce::Font (12.0f));

    resized();
    repaint();
}

void MasterSectionComponent::mouseDown (const juce::MouseEvent&)
{
    // A click on the section's background reports index 0 as the clicked strip.
    if (onStripClicked)
        onStripClicked (0);
}

void MasterSectionComponent::mouseDoubleClick (const juce::MouseEvent& e)
{
    // A double-click opens the typed fader-value entry.
    getTypedFaderEntry().handleDoubleClick (e);
}

void MasterSectionComponent::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    g.fillAll (ConsoleColours::panel.brighter (0.04f));

    if (selected)
    {
        g.setColour (ConsoleColours::textBright.withAlpha (0.85f));
        // The selection outline is 2 px wide, inset by 1 px; jmax keeps the size from going
        // negative on a very small component.
        g.drawRect (1, 1, juce::jmax (0, w - 2), juce::jmax (0, h - 2), 2);
    }

    g.setColour (juce::Colour (0xFF555555).withAlpha (0.5f));
    // A 1 px divider down the left edge.
    g.fillRect (0, 0, 1, h);
}

void MasterSectionComponent::resized()
{
    const int W = getWidth(), H = getHeight();
    const bool f = focusLayout;
    // Worked example, W = 160: iw = 152, half = 76, kw = 148; leftX = (74 - 60) / 2 + 6 = 13,
    // rightX = 74 + 7 + 6 = 87, centreX = (152 - 60) / 2 + 4 = 50, each leaving room for a 60-wide
    // knob.
    const int iw = juce::jmax (0, W - 8), half = iw / 2, kw = juce::jmax (0, iw - 4);
    const int leftX = (kw / 2 - 60) / 2 + 6, rightX = kw / 2 + (kw - kw / 2 - 60) / 2 + 6, centreX = (iw - 60) / 2 + 4;
    // A 4 px margin is left at both top and bottom.
    auto area = juce::Rectangle<int> (0, 4, W, juce::jmax (0, H - 8));

    titleLabel.setBounds (box (4, takeTop (area, f ? 26 : 20).getY(), iw, f ? 26 : 20));
    takeTop (area, 4);

    const int smallHeight = f ? 16 : 10;
    const int panLabelY = takeTop (area, smallHeight).getY();
    panLeftLabel.setBounds (box (4, panLabelY, half, smallHeight));
    panRightLabel.setBounds (box (half + 4, panLabelY, iw - half, smallHeight));

    {
        const int rowHeight = f ? 76 : 66, knobHeight = f ? 74 : 64;
        const auto row = takeTop (area, rowHeight);
        const int y = row.getY() + (row.getHeight() - knobHeight) / 2;
        panLeftKnob.setBounds (box ((half - 60) / 2 + 4, y, 60, knobHeight));
        panRightKnob.setBounds (box (half + 4 + (iw - half - 60) / 2, y, 60, knobHeight));
    }

    // The bypass button sits at the right end of the title row, at most 32 px wide (40 in focus),
    // and the title spans the full width under it; a width below 3 gives the button zero width.
    const auto header = [&] (juce::Label& title, BypassButton& bypass)
    {
        const int height = f ? 18 : 14;
        const int y = takeTop (area, height).getY();
        const int bw = juce::jmin (iw, f ? 40 : 32);
        bypass.setBounds (box (iw - bw + 5, y + 1, bw < 3 ? 0 : bw - 2, height - 2));
        title.setBounds (box (4, y, iw, height));
    };

    // Each row puts its label or labels on top and the knobs 3 px below. One label spans the whole
    // width, and one knob is centred; two knobs go to the left and right columns even when the row
    // has only one label.
    const auto rows = [&] (std::initializer_list<std::tuple<juce::Label*, juce::Label*, juce::Slider*, juce::Slider*>> list)
    {
        const int rowHeight = f ? 84 : 72, knobHeight = f ? 64 : 56;

        for (const auto& [labelLeft, labelRight, left, right] : list)
        {
            const auto row = takeTop (area, rowHeight);

            if (labelRight == nullptr)
                labelLeft->setBounds (box (4, row.getY(), iw, smallHeight));
            else
            {
                labelLeft->setBounds (box (4, row.getY(), half, smallHeight));
                labelRight->setBounds (box (half + 4, row.getY(), iw - half, smallHeight));
            }

            const int knobY = row.getY() + smallHeight + 3;

            if (right == nullptr)
                left->setBounds (box (centreX, knobY, 60, knobHeight));
            else
            {
                left->setBounds (box (leftX, knobY, 60, knobHeight));
                right->setBounds (box (rightX, knobY, 60, knobHeight));
            }
        }
    };

    takeTop (area, 4);
    header (eqTitle, eqBypassButton);
    takeTop (area, 2);
    rows ({ { &highLabel, nullptr, &eqHighFreq, &eqHighGain }, { &midLabel, nullptr, &eqMidFreq, &eqMidGain },
            { &lowLabel, nullptr, &eqLowFreq, &eqLowGain }, { &hpfLabel, nullptr, &eqHpf, nullptr } });
    takeTop (area, 10);
    header (compTitle, compBypassButton);
    takeTop (area, 2);
    rows ({ { &thrLabel, &drvLabel, &compThreshold, &compDrive }, { &atkRelLabel, nullptr, &compAttack, &compRelease },
            { &muMixLabel, nullptr, &compMakeup, &compMix }, { &scHpfLabel, nullptr, &compScHpf, nullptr } });
    takeTop (area, 2);
    // The compressor's gain-reduction meter spans the inner width, inset 1 px top and bottom.
    compGrMeter.setBounds (box (8, takeTop (area, f ? 48 : 40).getY() + 1, iw - 8, (f ? 48 : 40) - 2));
    takeTop (area, 3);
    header (limiterTitle, limBypassButton);
    takeTop (area, 2);
    rows ({ { &limThrLabel, &ceilLabel, &limThreshold, &limCeiling }, { &relLabel, nullptr, &limRelease, nullptr } });
    takeTop (area, 2);
    limiterGrMeter.setBounds (box (8, takeTop (area, f ? 48 : 40).getY() + 1, iw - 8, (f ? 48 : 40) - 2));
    takeTop (area, 3);

    {
        const int height = f ? 16 : 12;
        const int y = takeTop (area, height).getY();
        const int s = juce::jmin (iw, 18);
        slotCountButton.setBounds (box (iw - s + 5, y, s - 2, height));
        insertsLabel.setBounds (box (4, y, iw, height));
    }

    // The count is held to 2..4; only the first four slots are laid out, and hidden ones get empty
    // bounds.
    const int shown = juce::jlimit (2, 4, visibleInsertSlotCount);

    for (int k = 0; k < 4; ++k)
    {
        slots[(size_t) k].setVisible (k < shown);
        slots[(size_t) k].setBounds (k < shown ? box (6, takeTop (area, 22).getY() + 1, kw, 20) : juce::Rectangle<int>());
    }

    takeTop (area, 4);

    // Captured before the button, readout and fader rows are taken, so the VU meters run the full
    // remaining height beside them.
    const int r = area.getHeight(), top = area.getY();
    // The meters take the rightest 52 px; e.g. iw = 152 gives mw = 100, left VU at x 104 and right
    // VU at 130, each 22 wide.
    const int mw = iw - juce::jmin (iw, 52);
    leftVu.setBounds (box (mw + 4, top, 22, r));
    rightVu.setBounds (box (mw + 30, top, 22, r));

    const auto buttonRow = takeTop (area, 18);
    const int buttonY = buttonRow.getY() + (buttonRow.getHeight() - 16) / 2;
    // Mute and arm are each centred in one half of the column left of the meters.
    muteButton.setBounds (box ((mw / 2 - 32) / 2 + 4, buttonY, 32, 16));
    armButton.setBounds (box (mw / 2 + (mw - mw / 2 - 32) / 2 + 4, buttonY, 32, 16));

    const int columnWidth = mw < 5 ? 0 : mw - 4;
    const auto readoutRow = takeTop (area, 20);
    faderReadout.setBounds (box (6, readoutRow.getY(), columnWidth, readoutRow.getHeight()));
    fader.setBounds (box (6, area.getY(), columnWidth, area.getHeight()));
    // Sets drag sensitivity to the thumb's actual travel (height minus two thumb radii), so a drag
    // moves the thumb by the same distance as the mouse; it is at least 1.
    fader.setMouseDragSensitivity (juce::jmax (1, fader.getHeight() - 2 * getLookAndFeel().getSliderThumbRadius (fader)));
}
