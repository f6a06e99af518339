/*
 * Builds the tape machine panel's controls, sends each user edit to the engine through surface(),
 * and on every tick pulls the engine's tape state back to animate reels and meters and to resync
 * the controls. Construction registers the panel with clock, and meterTick simply runs
 * timerCallback; the destructor unregisters it through stopTicking. Controls resynced from the
 * engine are set without notification, so engine updates are not echoed back as edits. Layout is a
 * pure function of size, scroll offsets, the open state and the routing mode: resized, scroll bar
 * moves and wheel scrolling all go through computeLayout.
 */
#include "TapeMachinePanelComponent.h"

#include "ui/dialogs/ChannelToTapeBoxes.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/controls/ControlValueFormats.h"

#include "platform/TimerCost.h"
#include "engine/DiagnosticsEvents.h"
#include "dsp/TapeMachine.h"

#include <cmath>
#include <tuple>

/*  The tape panel's construction, its actions on the machine, the timer that
    pulls the engine's state, the layout and scrolling. Painting is in
    TapeMachinePanelPainting.cpp.
*/

namespace
{
    // Fixed height of the scrolled content in px; a shorter panel gets a vertical scroll bar.
    constexpr int contentHeight = 842;
    constexpr float twoPi = juce::MathConstants<float>::twoPi;
    // Track knobs span 0..48 and the engine gets the value minus this centre: a knob at 30 sends
    // +6 dB, one at 0 sends -24 dB.
    constexpr double trackDriveCentre = 24.0;   // knob value of 0 dB
}

//==============================================================================
TapeMachinePanelComponent::TapeMachinePanelComponent()
{
    initialise();
}

TapeMachinePanelComponent::TapeMachinePanelComponent (ConsoleProcessor& engine)
{
    initialise();
    setProcessor (&engine);
}

TapeMachinePanelComponent::~TapeMachinePanelComponent()
{
    stopTicking();
}

void TapeMachinePanelComponent::stopTicking()
{
    // std::exchange makes this idempotent: the panel is removed from the clock at most once.
    if (std::exchange (ticking, false))
        clock->remove (*this);
}

void TapeMachinePanelComponent::meterTick (bool)
{
    timerCallback();
}

void TapeMachinePanelComponent::initialise()
{
    qualityCombo.addItem ("Eco", 1);
    qualityCombo.addItem ("Studio", 2);
    qualityCombo.addItem ("Master", 3);
    // Defaults are set without notification so construction makes no engine call.
    qualityCombo.setSelectedId (2, juce::dontSendNotification);
    speedCombo.addItem ("7.5 IPS", 1);
    speedCombo.addItem ("15 IPS", 2);
    speedCombo.addItem ("30 IPS", 3);
    speedCombo.setSelectedId (2, juce::dontSendNotification);

    for (auto* combo : { &qualityCombo, &speedCombo })
    {
        combo->setColour (juce::ComboBox::backgroundColourId, ConsoleColours::well);
        combo->setColour (juce::ComboBox::textColourId, ConsoleColours::text);
        addAndMakeVisible (*combo);
    }

    qualityCombo.onChange = [this] { qualityChosen(); };
    speedCombo.onChange = [this] { speedChosen(); };

    // Clicking does not toggle the button; its state follows the running tape, set in
    // timerCallback.
    tapeOnButton.setClickingTogglesState (false);
    tapeOnButton.setColour (juce::TextButton::buttonColourId, ConsoleColours::well);
    tapeOnButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xFF8B4513));
    tapeOnButton.setColour (juce::TextButton::textColourOffId, ConsoleColours::text);
    tapeOnButton.setColour (juce::TextButton::textColourOnId, juce::Colour (0xFFFFD700));
    tapeOnButton.onClick = [this] { tapeOnClicked(); };
    addAndMakeVisible (tapeOnButton);

    for (int i = 0; i < 16; ++i)
    {
        auto& knob = trackKnobs[(size_t) i];
        knob.setRange (0.0, 48.0, 0.1);
        // An alt double-click returns the knob to the centre, 0 dB.
        knob.setDoubleClickReturnValue (true, trackDriveCentre, juce::ModifierKeys::altModifier);
        knob.textFromValueFunction = ControlValueFormats::formatTapeDrive;
        knob.valueFromTextFunction = ControlValueFormats::parseTapeDrive;
        ControlValueFormats::takeTypedValuesByTheRule (knob);
        knob.setValue (trackDriveCentre, juce::dontSendNotification);
        knob.updateText();
        // Placeholder tooltip; refreshTooltips replaces it with channel or bus names.
        knob.setTooltip ("Track " + juce::String (i + 1) + " Input Drive (dB)");
        knob.setComponentID ("trackDrive" + juce::String (i));
        knob.onValueChange = [this, i] { trackDriveMoved (i); };
        addAndMakeVisible (knob);
    }

    outputKnob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 56, 14);
    outputKnob.setRange (-24.0, 18.0, 0.1);
    // JUCE maps value to position as ((v - min) / range) ^ skew; 0 dB lies at 24/42 of the range,
    // so skew = log 0.5 / log (24/42) ≈ 1.24 puts 0 dB at half the travel.
    outputKnob.setSkewFactor (std::log (0.5) / std::log ((0.0 - (-24.0)) / (18.0 - (-24.0))));
    outputKnob.setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys::altModifier);
    outputKnob.setMouseDragSensitivity (250);
    outputKnob.setValue (0.0, juce::dontSendNotification);
    ControlValueFormats::takeTypedValuesByTheRule (outputKnob);
    outputKnob.setComponentID ("outputDrive");
    outputKnob.onValueChange = [this] { outputDriveMoved(); };
    addAndMakeVisible (outputKnob);

    // The bars start hidden; resized shows each only when the content does not fit.
    for (auto* bar : { &verticalBar, &horizontalBar })
    {
        bar->setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xFF4A4E5C));
        bar->setColour (juce::ScrollBar::trackColourId, juce::Colour (0xFF161618));
        bar->addListener (this);
        addChildComponent (*bar);
    }

    addAndMakeVisible (rails);
    clock->add (*this);
    // Set after registering so stopTicking knows there is a registration to remove.
    ticking = true;
}

void TapeMachinePanelComponent::setProcessor (ConsoleProcessor* engine)
{
    processor = engine;
    // -1 matches no real id, so the next tick resyncs both combo boxes to the new engine.
    lastQualityId = lastSpeedId = -1;
    drawn = {};
    repaint();
}

void TapeMachinePanelComponent::notifyChange()
{
    if (onChange)
        onChange();
}

//==============================================================================
void TapeMachinePanelComponent::qualityChosen()
{
    if (processor == nullptr)
        return;

    // The engine logs the change and restarts the master's quality crossfade.
    surface().setTapeQuality (juce::jlimit (0, 2, qualityCombo.getSelectedId() - 1));
}

void TapeMachinePanelComponent::speedChosen()
{
    if (processor == nullptr)
        return;

    const int chosen = speedCombo.getSelectedId() - 1;
    // The log gets the unclamped choice and the engine's current speed, before the speed changes.
    surface().logEvent (TAPE_SPEED_CLICKED, chosen, surface().model().tapeSystem.speedIndex, 0.0f);
    surface().setTapeSpeed (juce::jlimit (0, 2, chosen));
}

void TapeMachinePanelComponent::trackDriveMoved (int track)
{
    if (processor == nullptr)
        return;

    // Example: knob 30 → +6 dB.
    const auto driveDb = (float) (trackKnobs[(size_t) track].getValue() - trackDriveCentre);
    auto engine = surface();
    engine.setTapeTrackDrive (track, driveDb);

    // A bus drives both tracks of its pair.
    if (busLayout && track % 2 == 0 && track < 15)
        engine.setTapeTrackDrive (track + 1, driveDb);

    notifyChange();
}

void TapeMachinePanelComponent::outputDriveMoved()
{
    if (processor == nullptr)
        return;

    surface().setTapeOutputDrive ((float) outputKnob.getValue());
    notifyChange();
}

void TapeMachinePanelComponent::tapeOnClicked()
{
    if (processor == nullptr)
        return;

    // When the tape is already on, the button turns it off without any notice.
    if (surface().model().tapeSystem.enabled)
    {
        surface().setChannelToTape (false);
        notifyChange();
        return;
    }

    // If no notice has to be shown, tape goes on at once; otherwise it goes on only from the
    // notice's callback.
    if (! surface().takeChannelToTapeNotice())
    {
        enableChannelToTape();
        return;
    }

    // The notice's callback may run after the panel has been deleted; the SafePointer then reads
    // null and nothing is done.
    juce::Component::SafePointer<TapeMachinePanelComponent> safe (this);
    ChannelToTapeBoxes::showNotice (*this, [safe]
    {
        if (safe != nullptr)
            safe->enableChannelToTape();
    });
}

void TapeMachinePanelComponent::enableChannelToTape()
{
    if (processor == nullptr)
        return;

    // The button and its notice speak of the channels: whatever mode the
    // tape ran in last, it goes on in channel mode (the buses are put on
    // tape from their own routing buttons).
    if (! surface().engageChannelToTape())
        ChannelToTapeBoxes::showRefusal (*this);

    // onChange fires whether the engine accepted or refused.
    notifyChange();
}

//==============================================================================
float TapeMachinePanelComponent::meterFraction (float dB) noexcept
{
    // Written as a negated comparison so NaN, like anything at or below -60 dB, gives 0.
    if (! (dB > -60.0f))
        return 0.0f;

    // -60..+6 dB maps linearly to 0..1: -27 dB gives 33/66 = 0.5.
    return dB >= 6.0f ? 1.0f : (dB + 60.0f) / 66.0f;
}

void TapeMachinePanelComponent::advanceMeter (MeterState& m, float x) noexcept
{
    // The level rises by half the gap per tick and falls by 8%: from 0.2 towards 0.6 it goes to
    // 0.4.
    m.level += (x - m.level) * (x > m.level ? 0.5f : 0.08f);

    if (x > m.peak)
    {
        m.peak = x;
        // A new peak holds for 45 ticks, then shrinks by 5% per tick until exceeded.
        m.hold = 45;
    }
    else if (m.hold < 1)
    {
        m.peak *= 0.95f;
    }
    else
    {
        --m.hold;
    }
}

void TapeMachinePanelComponent::decayMeter (MeterState& m) noexcept
{
    // Used when the track is silent or the tape is off; level and peak fall together with no hold.
    m.level *= 0.85f;
    m.peak *= 0.92f;
}

bool TapeMachinePanelComponent::routingModeIsBuses() const
{
    if (processor == nullptr)
        return false;

    const auto& tape = surface().model().tapeSystem;
    // While the tape is off the previous routing mode decides, so the layout stays as it was last
    // run.
    return (tape.enabled ? tape.routingMode : tape.lastRoutingMode) == tapeRoutingBuses;
}

bool TapeMachinePanelComponent::tapeRunning() const
{
    return processor != nullptr && surface().model().tapeSystem.enabled && surface().tapeRunning();
}

void TapeMachinePanelComponent::timerCallback()
{
    // The scope times this callback under the tape panel's entry.
    const TimerCost::Scope cost (TimerCost::Timer::tapePanel);

    if (processor == nullptr)
        return;

    const auto engine = surface();
    const auto& tape = engine.model().tapeSystem;
    const auto machine = engine.tapeMachine();
    const auto meters = engine.meters();
    const bool running = tapeRunning();

    // Transport: the audio side publishes where it is; a reel of 1 s or
    // less shows no progress.
    const double length = machine.reelLength;
    const double position = machine.reelPosition;
    // A reel of 120 s at position 30 s targets 0.25; the shown progress moves 15% of the gap per
    // tick.
    const float target = length > 1.0 ? juce::jlimit (0.0f, 1.0f, (float) (position / length)) : 0.0f;
    smoothedProgress += (target - smoothedProgress) * 0.15f;

    if (running && machine.reelPlaying)
    {
        const auto d = 0.06f * (float) TapeSpeedProfile::forSpeed (machine.speedIndex).reelSpeed;
        // Divisors follow the tape moving between reels: at progress 0 the left turns d/0.88 and
        // the right d/0.18, at progress 1 the reverse; 0.18 is the smallest divisor allowed.
        reelAngleLeft += d / juce::jmax (0.88f - 0.7f * smoothedProgress, 0.18f);
        reelAngleRight += d / juce::jmax (0.7f * smoothedProgress + 0.18f, 0.18f);

        // Subtracting one turn keeps the angles bounded during long playback.
        if (reelAngleLeft > twoPi)  reelAngleLeft -= twoPi;
        if (reelAngleRight > twoPi) reelAngleRight -= twoPi;
    }

    for (int i = 0; i < 16; ++i)
    {
        auto& meter = trackMeters[(size_t) i];

        // Inactive tracks and a stopped tape decay their meters instead of reading peaks.
        if (! running || ! tape.trackActive[i])
            decayMeter (meter);
        else
            advanceMeter (meter, meterFraction (meters.tapeTrackPeak[i]));
    }

    // When stopped, the output meters are fed 0, so they fall at advanceMeter's release rate and
    // their peaks still hold.
    advanceMeter (outputMeters[0], running ? meterFraction (meters.tapeOutPeakL) : 0.0f);
    advanceMeter (outputMeters[1], running ? meterFraction (meters.tapeOutPeakR) : 0.0f);

    if (tapeOnButton.getToggleState() != running)
        tapeOnButton.setToggleState (running, juce::dontSendNotification);

    const int qualityId = tape.qualityTier + 1;

    // The combo follows the engine only when the engine's value changes and its menu is closed, so
    // an open menu is never changed under the user.
    if (qualityId != lastQualityId && ! qualityCombo.isPopupActive())
    {
        qualityCombo.setSelectedId (qualityId, juce::dontSendNotification);
        lastQualityId = qualityId;
    }

    const int speedId = tape.speedIndex + 1;

    if (speedId != lastSpeedId && ! speedCombo.isPopupActive())
    {
        // If the combo shows another speed than the engine runs, the choice did not take: the
        // revert is logged and the combo reset.
        if (speedCombo.getSelectedId() != speedId)
        {
            surface().logEvent (TAPE_SPEED_REVERTED, speedCombo.getSelectedId() - 1, tape.speedIndex, 0.0f);
            speedCombo.setSelectedId (speedId, juce::dontSendNotification);
        }

        lastSpeedId = speedId;
    }

    for (int i = 0; i < 16; ++i)
    {
        const double value = machine.trackDriveDb[i] + trackDriveCentre;

        // The 0.05 threshold, half the knob step, avoids rewriting a knob that already matches.
        if (std::abs (trackKnobs[(size_t) i].getValue() - value) > 0.05)
            trackKnobs[(size_t) i].setValue (value, juce::dontSendNotification);
    }

    if (std::abs (outputKnob.getValue() - machine.outputDriveDb) > 0.05)
        outputKnob.setValue (machine.outputDriveDb, juce::dontSendNotification);

    const bool buses = routingModeIsBuses();
    refreshTooltips();

    // Switching between channel and bus routing changes the knob layout, so the panel relays out
    // and repaints.
    if (buses != busLayout)
    {
        busLayout = buses;
        resized();
        repaint();
    }

    repaintWhatChanged (running);
}

void TapeMachinePanelComponent::refreshTooltips()
{
    const auto& model = surface().model();
    const bool buses = routingModeIsBuses();
    // Tooltips are rebuilt only when the layout flips or any watched name changes; in bus layout
    // track i watches bus i/2.
    bool changed = tooltipLayout != (buses ? 1 : 0);

    for (int i = 0; i < 16; ++i)
    {
        const auto& name = buses ? model.buses[i / 2].name : model.channels[i].name;

        if (name != tooltipNames[(size_t) i])
        {
            tooltipNames[(size_t) i] = name;
            changed = true;
        }
    }

    if (! changed)
        return;

    tooltipLayout = buses ? 1 : 0;

    for (int i = 0; i < 16; ++i)
    {
        juce::String text;

        if (buses)
        {
            const int k = i / 2;
            const auto& name = model.buses[k].name;
            const auto fallback = "Bus " + juce::String (k + 1);
            // Empty or default bus names read as "Bus k": track 5 in bus layout gives "Bus 3 Input
            // Drive (dB)" unless bus 3 is renamed.
            text = (name.isEmpty() || name == fallback ? fallback : name) + " Input Drive (dB)";
        }
        else
        {
            const auto& name = model.channels[i].name;
            // Empty or default channel names become track numbers: channel 3 named "Ch 3" shows
            // "Track 3 Input Drive (dB)".
            const bool plain = name.isEmpty() || name == "Ch " + juce::String (i + 1);
            text = (plain ? "Track " + juce::String (i + 1) : name) + " Input Drive (dB)";
        }

        auto& knob = trackKnobs[(size_t) i];

        if (text.isNotEmpty() && text != knob.getTooltip())
            knob.setTooltip (text);
    }
}

//==============================================================================
TapeMachinePanelComponent::Layout TapeMachinePanelComponent::computeLayout (int W, int H, int h, int v, bool open,
                                                                            bool buses)
{
    // W and H are the panel size, h and v the requested scroll offsets; without a bar an offset
    // stays at Layout's default.
    Layout l;

    if (H < contentHeight)
    {
        l.verticalBarVisible = true;
        l.verticalBar = { 0, 0, railWidth, H };
        // With H 600 and v 500, the offset clamps to 842 - 600 = 242.
        l.verticalOffset = juce::jlimit (0, contentHeight - H, v);
    }

    // The horizontal bar runs between the two rails and appears only when the panel is open and
    // narrower than preferredWidth.
    if (open && W < preferredWidth)
    {
        l.horizontalBarVisible = true;
        l.horizontalBar = { railWidth, H - 8, juce::jmax (0, W - 2 * railWidth), 8 };
        l.horizontalOffset = juce::jlimit (0, juce::jmax (0, contentWidth - (W - 2 * railWidth)), h);
    }

    h = l.horizontalOffset;
    v = l.verticalOffset;
    l.x0 = railWidth - h;

    const int B = juce::jmax (H, contentHeight);
    // Spare height is split into a gap of at least 10 px: H 900 gives (900 - 822) / 2 = 39; any H
    // up to 842 gives 10.
    l.gap = juce::jmax ((B - 822) / 2, 10);

    l.speedCombo = { 496 - h, 8 - v, 76, 20 };
    l.qualityCombo = { 581 - h, 8 - v, 80, 20 };
    l.tapeOnButton = { 671 - h, 8 - v, 70, 20 };

    for (int i = 0; i < 16; ++i)
    {
        // Channel layout packs 16 knobs at a 49 px pitch; bus layout places only even knobs,
        // larger and 99 px apart, and leaves odd ones at their default bounds.
        if (! buses)
            l.knobs[(size_t) i] = { 15 + 49 * i - h, 306 - v, 47, 47 };
        else if (i % 2 == 0)
            l.knobs[(size_t) i] = { 29 + 99 * (i / 2) - h, 306 - v, 68, 68 };
    }

    l.outputKnob = { 367 - h, 736 + l.gap - v, 86, 86 };

    l.header = { l.x0, -v, contentWidth, 38 };
    l.deck = { l.x0, 36 - v, contentWidth, 250 };
    l.labelRow = { l.x0, 374 - v, contentWidth, 18 };
    l.meterBlock = { l.x0, 392 - v, contentWidth, 190 };
    l.outputMeter = { l.x0 + 328, 602 + l.gap - v, 160, 120 };

    // The reels with their shadows (radius 117 + 3, shifted by up to 3 px).
    constexpr int reelRadius = 117, reelMargin = 7;
    const int centreY = 161 - v;
    // offset = ceil (146.25) = 147, so the reel centres sit at x0 + 249 and x0 + 543; hubRadius =
    // ceil (25.74) + 3 = 29.
    const int offset = (int) std::ceil (1.25 * reelRadius);

    const int hubRadius = (int) std::ceil (0.22 * reelRadius) + 3;

    for (auto [reel, hub, centreX] : { std::tuple { &l.leftReel, &l.leftHub, l.x0 + 396 - offset },
                                       std::tuple { &l.rightReel, &l.rightHub, l.x0 + 396 + offset } })
    {
        *reel = juce::Rectangle<int> (centreX - reelRadius - reelMargin, centreY - reelRadius - reelMargin,
                                      2 * (reelRadius + reelMargin), 2 * (reelRadius + reelMargin))
                    .getIntersection (l.deck);
        *hub = juce::Rectangle<int> (centreX - hubRadius, centreY - hubRadius, 2 * hubRadius, 2 * hubRadius)
                   .getIntersection (l.deck);
    }

    return l;
}

void TapeMachinePanelComponent::resized()
{
    // The clamped offsets are written back so later scrolling starts from a valid value.
    layout = computeLayout (getWidth(), getHeight(), horizontalOffset, verticalOffset, fullyOpen, busLayout);
    verticalOffset = layout.verticalOffset;
    horizontalOffset = layout.horizontalOffset;

    verticalBar.setVisible (layout.verticalBarVisible);

    if (layout.verticalBarVisible)
    {
        verticalBar.setBounds (layout.verticalBar);
        verticalBar.setRangeLimits (0.0, (double) contentHeight, juce::dontSendNotification);
        // The bar shows the panel height out of contentHeight, starting at the current offset.
        verticalBar.setCurrentRange ((double) verticalOffset, (double) getHeight(), juce::dontSendNotification);
    }

    horizontalBar.setVisible (layout.horizontalBarVisible);

    if (layout.horizontalBarVisible)
    {
        horizontalBar.setBounds (layout.horizontalBar);
        horizontalBar.setRangeLimits (0.0, (double) contentWidth, juce::dontSendNotification);
        horizontalBar.setCurrentRange ((double) horizontalOffset, (double) layout.horizontalBar.getWidth(),
                                       juce::dontSendNotification);
    }

    speedCombo.setBounds (layout.speedCombo);
    qualityCombo.setBounds (layout.qualityCombo);
    tapeOnButton.setBounds (layout.tapeOnButton);

    for (int i = 0; i < 16; ++i)
    {
        auto& knob = trackKnobs[(size_t) i];
        // Odd knobs are hidden in bus layout, since their even partner drives both tracks.
        const bool shown = ! busLayout || i % 2 == 0;
        knob.setVisible (shown);
        knob.setBounds (layout.knobs[(size_t) i]);
    }

    outputKnob.setBounds (layout.outputKnob);

    // The scroll bars sit on the rails, above the wood.
    rails.setBounds (getLocalBounds());
    // The rails are a sibling child, so the bars are raised again after it is laid out.
    verticalBar.toFront (false);
    horizontalBar.toFront (false);
    rails.repaint();
}

void TapeMachinePanelComponent::scrollBarMoved (juce::ScrollBar* bar, double newRangeStart)
{
    auto& offset = bar == &verticalBar ? verticalOffset : horizontalOffset;
    // Either bar moves its own offset; layout runs only when the rounded value changed.
    const int moved = juce::roundToInt (newRangeStart);

    if (moved != offset)
    {
        offset = moved;
        resized();
        repaint();
    }
}

void TapeMachinePanelComponent::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // With no bar the panel has nothing to scroll, so the event takes the default path.
    if (! verticalBar.isVisible() && ! horizontalBar.isVisible())
    {
        juce::Component::mouseWheelMove (e, wheel);
        return;
    }

    // One unit of wheel delta scrolls 250 px for smooth wheels and 900 px otherwise.
    const float step = wheel.isSmooth ? 250.0f : 900.0f;

    if (e.mods.isShiftDown() && horizontalBar.isVisible())
    {
        // The remainder keeps fractions between events, so small smooth deltas add up instead of
        // being lost: deltaY 0.002 moves 0.5 px, applied once a whole pixel builds up.
        wheelRemainderX += -step * wheel.deltaY;
        const int whole = (int) wheelRemainderX;
        wheelRemainderX -= (float) whole;
        // Shift scrolls sideways only when the horizontal bar is shown; resized clamps the offsets
        // again.
        horizontalOffset = juce::jlimit (0, juce::jmax (preferredWidth - getWidth(), 0), horizontalOffset + whole);
    }
    else
    {
        wheelRemainderY += -step * wheel.deltaY;
        const int whole = (int) wheelRemainderY;
        wheelRemainderY -= (float) whole;
        verticalOffset = juce::jlimit (0, juce::jmax (contentHeight - getHeight(), 0), verticalOffset + whole);
    }

    resized();
    repaint();
}
