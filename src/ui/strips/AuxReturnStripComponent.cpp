/*
 * Builds the aux-return strips. AuxReturnStripComponent is one return's strip: its name, insert
 * slots laid out two by two, pan, mute and arm buttons, a fader readout, L and R meters and the
 * fader. It is bound to the return's parameters through StripComponentBase in bindToProcessor.
 * AuxSectionComponent stacks two such strips in a viewport and forwards each strip's callbacks to
 * its own. It scrolls them with its own scroll bar on the left and with the mouse wheel.
 */
#include "AuxReturnStripComponent.h"

#include "ui/controls/ConsoleColours.h"

#include "engine/ParameterIds.h"

AuxReturnStripComponent::AuxReturnStripComponent (int index)
    : StripComponentBase (ControlValueFormats::StripKind::auxReturn, fader, faderReadout),
      returnIndex (index)
{
    stripIndex = index;

    nameLabel.setText ("AUX " + juce::String (index + 1), juce::dontSendNotification);
    nameLabel.setFont (juce::Font (11.0f, juce::Font::bold));
    nameLabel.setColour (juce::Label::textColourId, ConsoleColours::gold);
    nameLabel.setJustificationType (juce::Justification::centred);
    nameLabel.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (nameLabel);

    wireInsertSlots (slots.data(), (int) slots.size(), InsertLocationType::auxReturn, false);

    for (auto& slot : slots)
    {
        // Each slot carries the return's index along with its position.
        slot.stripIndex = index;
        addAndMakeVisible (slot);
    }

    panKnob.setPopupDisplayEnabled (false, false, nullptr);
    addAndMakeVisible (panKnob);
    // The pan label is a child but starts hidden.
    styleSmallLabel (panLabel, "PAN", 7.0f);
    addChildComponent (panLabel);

    // No solo button is passed. The arm state is written to the automation surface only once a
    // processor is bound and the index names one of the two returns.
    setUpMuteSoloArm (muteButton, nullptr, armButton, [this]
    {
        if (processor != nullptr && returnIndex >= 0 && returnIndex < 2)
            surface.automation().setAuxArmed (returnIndex, armButton.getToggleState());
    }, false);

    styleReadout (faderReadout, 0.7f);
    faderReadout.setFont (juce::Font (9.0f));
    addAndMakeVisible (faderReadout);

    leftMeter.label = "L";
    rightMeter.label = "R";
    addAndMakeVisible (leftMeter);
    addAndMakeVisible (rightMeter);

    styleFader (fader);
    fader.setColour (juce::Slider::thumbColourId, ConsoleColours::gold);
    addAndMakeVisible (fader);
}

AuxReturnStripComponent::~AuxReturnStripComponent()
{
    releaseBindings();
}

void AuxReturnStripComponent::bindToProcessor (ConsoleProcessor& engine)
{
    beginBinding (engine, ParameterIds::auxReturn (returnIndex));
    bindSlider (fader, "fader");
    bindSlider (panKnob, "pan");
    bindButton (muteButton, "mute");
    nameLabel.setText ("AUX " + juce::String (returnIndex + 1), juce::dontSendNotification);
    updateFaderReadout();
}

const InsertSlot* AuxReturnStripComponent::insertRecord (int slot) const
{
    // Without a bound surface there is no record, and the answer is null.
    return surface ? surface.inserts().slot (InsertLocationType::auxReturn, returnIndex, slot) : nullptr;
}

void AuxReturnStripComponent::setMeterLevels (float leftDb, float rightDb)
{
    feedVuMeters (leftMeter, rightMeter, leftDb, rightDb);
}

void AuxReturnStripComponent::refreshArmButton()
{
    // An unbound strip, or an index outside 0–1, reads as not armed.
    const bool armed = processor != nullptr && returnIndex >= 0 && returnIndex < 2
                       && surface.automation().auxArmed (returnIndex);

    showToggle (armButton, armed);
}

void AuxReturnStripComponent::refreshAutomationIndicators (const AutomationSurface& store)
{
    // Pan is the only automation mark besides the fader.
    refreshAutomationMarks (store, { { &panKnob, "pan" } }, "fader");
}

void AuxReturnStripComponent::mouseDown (const juce::MouseEvent& e)
{
    // Only a press on the strip itself, not on one of its children, reports a strip click.
    if (e.eventComponent == this && onStripClicked)
        onStripClicked (returnIndex);
}

void AuxReturnStripComponent::mouseDoubleClick (const juce::MouseEvent& e)
{
    getTypedFaderEntry().handleDoubleClick (e);
}

void AuxReturnStripComponent::resized()
{
    const int W = getWidth(), H = getHeight();
    // CW is the width inside 4 px margins and half splits it into two columns. At W = 100: CW = 92
    // and half = 46, so each slot is 44 wide, at x 5 and x 51.
    const int CW = juce::jmax (0, W - 8), half = CW / 2;
    auto area = juce::Rectangle<int> (0, 2, W, juce::jmax (0, H - 4));

    nameLabel.setBounds (box (4, takeTop (area, 16).getY(), CW, 16));
    takeTop (area, 2);

    {
        // A 52 px band holds two rows 24 px apart, each slot 22 px high.
        const int y = takeTop (area, 52).getY();

        for (int row = 0; row < 2; ++row)
        {
            slots[(size_t) (row * 2)].setBounds (box (5, y + row * 24 + 1, half - 2, 22));
            slots[(size_t) (row * 2 + 1)].setBounds (box (half + 5, y + row * 24 + 1, CW - half - 2, 22));
        }
    }

    takeTop (area, 2);
    panKnob.setBounds (box (4 + (CW - 48) / 2, takeTop (area, 66).getY() + 1, 48, 64));
    panLabel.setBounds (box (4, takeTop (area, 10).getY(), CW, 10));
    takeTop (area, 2);

    {
        const int y = takeTop (area, 16).getY();
        muteButton.setBounds (box (4 + (half - 30) / 2, y, 30, 16));
        armButton.setBounds (box (4 + half + (CW - half - 30) / 2, y, 30, 16));
    }

    faderReadout.setBounds (box (6, takeTop (area, 14).getY(), CW - 4, 14));
    takeTop (area, 2);

    // At CW = 92 the meters sit at x 44 and x 70, each 22 wide, and the fader runs from x 10 with
    // a width of 28, so it ends before the meters.
    leftMeter.setBounds (box (4 + CW - 52, area.getY(), 22, area.getHeight()));
    rightMeter.setBounds (box (30 + CW - 52, area.getY(), 22, area.getHeight()));
    fader.setBounds (box (10, area.getY(), CW - 64, area.getHeight()));
    // A drag about as long as the track (the height less twice the thumb radius, at least 1) spans
    // the whole range.
    fader.setMouseDragSensitivity (juce::jmax (1, fader.getHeight() - 2 * getLookAndFeel().getSliderThumbRadius (fader)));
}

//==============================================================================
AuxSectionComponent::AuxSectionComponent()
{
    // The viewport's own scroll bars are off; the 10 px scroll bar at the left edge drives it
    // instead.
    viewport.setViewedComponent (&content, false);
    viewport.setScrollBarsShown (false, false);
    addAndMakeVisible (viewport);

    scrollBar.setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xFF5C4E3E));
    scrollBar.setColour (juce::ScrollBar::trackColourId, juce::Colour (0xFF1A1A1A));
    scrollBar.addListener (this);
    addAndMakeVisible (scrollBar);

    for (auto& strip : returns)
    {
        // Each forward checks the section's callback when it fires, so callbacks set after
        // construction are still reached.
        strip.onInsertSlotClicked = [this] (int r, int k) { if (onInsertSlotClicked) onInsertSlotClicked (r, k); };
        strip.onInsertSlotMenu = [this] (int r, int k) { if (onInsertSlotMenu) onInsertSlotMenu (r, k); };
        strip.onStripClicked = [this] (int r) { if (onStripClicked) onStripClicked (r); };
        strip.onTouch = [this] (const juce::String& id, bool started) { if (onTouch) onTouch (id, started); };
        strip.onInsertMove = [this] (InsertLocationType st, int ss, int sk, InsertLocationType dt, int ds, int dk, bool copy)
        {
            if (onInsertMove) onInsertMove (st, ss, sk, dt, ds, dk, copy);
        };
        strip.onMuteAll = [this] (bool on) { if (onMuteAll) onMuteAll (on); };
        content.addAndMakeVisible (strip);
    }
}

AuxSectionComponent::~AuxSectionComponent()
{
    scrollBar.removeListener (this);
}

void AuxSectionComponent::refreshAutomationIndicators (const AutomationSurface& store)
{
    for (auto& strip : returns)
        strip.refreshAutomationIndicators (store);
}

void AuxSectionComponent::paint (juce::Graphics& g)
{
    g.fillAll (ConsoleColours::panel.brighter (0.02f));
    g.setColour (ConsoleColours::outline.withAlpha ((juce::uint8) 0x80));
    g.fillRect (0, 0, 1, getHeight());
}

void AuxSectionComponent::resized()
{
    const int W = getWidth(), H = getHeight();
    scrollBar.setBounds (0, 0, juce::jmin (10, W), H);
    viewport.setBounds (10, 0, juce::jmax (0, W - 10), H);

    // The content is never shorter than minimumContentHeight. Each return gets half, and an odd
    // height of 701 splits into 350 and 351.
    const int contentHeight = juce::jmax (H, minimumContentHeight);
    content.setSize (juce::jmax (0, W - 10), contentHeight);
    returns[0].setBounds (0, 0, content.getWidth(), contentHeight / 2);
    returns[1].setBounds (0, contentHeight / 2, content.getWidth(), contentHeight - contentHeight / 2);

    const int viewH = viewport.getViewHeight();
    // After a resize the view position is kept within 0 to contentHeight − viewH.
    const int y = juce::jlimit (0, juce::jmax (0, contentHeight - viewH), viewport.getViewPositionY());
    viewport.setViewPosition (0, y);

    scrollBar.setVisible (contentHeight > viewH);

    if (contentHeight > viewH)
    {
        // The scroll bar is set up only when it shows, that is when the content is taller than the
        // view.
        scrollBar.setRangeLimits (0.0, (double) contentHeight, juce::dontSendNotification);
        scrollBar.setCurrentRange ((double) y, (double) viewH, juce::dontSendNotification);
    }
}

void AuxSectionComponent::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    const float speed = wheel.isSmooth ? 250.0f : 900.0f;
    // Smooth wheels move 250 px per unit of deltaY and others 900; the accumulator keeps the
    // fraction. deltaY 0.003 on a smooth wheel gives −0.75, a step of −1 and 0.25 carried over.
    wheelAccumulator -= speed * wheel.deltaY;
    const int step = juce::roundToInt (wheelAccumulator);
    wheelAccumulator -= (float) step;

    const int y = juce::jlimit (0, juce::jmax (0, content.getHeight() - viewport.getViewHeight()),
                                viewport.getViewPositionY() + step);
    viewport.setViewPosition (0, y);
    // The scroll bar is updated without notification, so scrollBarMoved does not move the view a
    // second time.
    scrollBar.setCurrentRangeStart ((double) y, juce::dontSendNotification);
}

void AuxSectionComponent::scrollBarMoved (juce::ScrollBar* bar, double start)
{
    // The start is truncated to whole pixels.
    if (bar == &scrollBar)
        viewport.setViewPosition (0, (int) start);
}
