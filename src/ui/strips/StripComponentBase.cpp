/*
 * Shared machinery for the console's strip components: binding controls to engine parameters,
 * insert slot captions and colours, touch reporting for automation, and common styling and layout
 * helpers. beginBinding must come before bindSlider, bindButton and bindCombo, which do nothing
 * without a processor; each binding looks up prefix + key and keeps an attachment that the strip
 * must drop with releaseBindings before it is destroyed. SliderAttachment holds back queued
 * parameter updates while the strip is out of view and shows the last one when setInView brings
 * the strip back. Insert slots are wired once by wireInsertSlots, then captioned and coloured from
 * the records that insertRecord returns.
 */
#include "StripComponentBase.h"

#include <cmath>
#include <utility>

#include "ui/controls/AltActions.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/plugins/DraggableInsertSlot.h"
#include "ui/controls/VintageLookAndFeel.h"
#include "ui/controls/VintageRotarySlider.h"
#include "ui/controls/VintageVUMeter.h"
#include "engine/DiagnosticsEvents.h"
#include "engine/ParameterUpdateQueue.h"


// States are checked in priority order: a faulted slot shows as faulted even when it is also
// missing or bypassed, a missing one as missing even when unloaded, and bypass only counts for a
// loaded plug-in.
InsertSlotColours InsertSlotColours::forState (bool loaded, bool bypassed, bool faulted, bool missing)
{
    if (faulted)
        return { juce::Colour (0xFFCC2200), juce::Colour (0xFFFFDD00) };

    // Named, but as empty as an empty slot: the plug-in is not here.
    if (missing)
        return { ConsoleColours::well, ConsoleColours::missing };

    if (! loaded)
        return { ConsoleColours::well, ConsoleColours::textDim };

    if (bypassed)
        return { ConsoleColours::red.withAlpha ((juce::uint8) 0x8C), ConsoleColours::textBright };

    return { ConsoleColours::control, ConsoleColours::textBright };
}

juce::String missingPluginTip (const juce::String& name)
{
    return name + " is not loaded: the session holds it, but this computer does not know it. "
                  "Click 'Scan Plugins' and choose the folder that holds it; saving keeps it meanwhile.";
}

//==============================================================================
StripComponentBase::StripComponentBase (ControlValueFormats::StripKind k, juce::Slider& f, juce::Label& r)
    : kind (k), fader (f), faderReadout (r)
{
    // Typed entry reports its edits as a fader drag, so touch reporting for automation sees a
    // typed value the same way as a mouse move, and it refreshes the readout afterwards.
    typedEntry = std::make_unique<TypedFaderEntry> (*this, fader, faderReadout);
    typedEntry->onDragStarted = [this] { sliderDragStarted (&fader); };
    typedEntry->onDragEnded = [this] { sliderDragEnded (&fader); };
    typedEntry->updateReadout = [this] { updateFaderReadout(); };
}

StripComponentBase::~StripComponentBase()
{
    // A strip that forgot to release its bindings would leave attachments to
    // controls already gone.
    jassert (sliderAttachments.empty() && buttonAttachments.empty() && comboAttachments.empty());
}

// Every bound slider stops calling back into this strip before the map is cleared; clearing the
// attachments then lets each one remove its own listener.
void StripComponentBase::dropAttachments()
{
    // The map's key is a const pointer, so the cast is needed to remove the listener.
    for (auto& [slider, id] : sliderParameterIds)
        const_cast<juce::Slider*> (slider)->removeListener (this);

    sliderParameterIds.clear();
    sliderAttachments.clear();
    buttonAttachments.clear();
    comboAttachments.clear();
}

void StripComponentBase::releaseBindings()
{
    dropAttachments();
    // The typed entry goes too, since it holds references to the fader and readout.
    typedEntry.reset();
}

void StripComponentBase::beginBinding (ConsoleProcessor& engine, const juce::String& identifierPrefix)
{
    // Old attachments are dropped first, so rebinding a strip to another engine or prefix never
    // leaves two attachments driving one control.
    dropAttachments();
    processor = &engine;
    surface = ConsoleSurface (engine);
    prefix = identifierPrefix;
}

juce::String StripComponentBase::parameterIdOf (const juce::Slider* slider) const
{
    const auto found = sliderParameterIds.find (slider);
    return found != sliderParameterIds.end() ? found->second : juce::String();
}

void StripComponentBase::bindSlider (juce::Slider& slider, const juce::String& key)
{
    if (processor == nullptr)
        return;

    const auto id = prefix + key;

    if (auto* parameter = surface.parameter (id))
    {
        // A parameter that the surface does not find leaves the slider unbound, with its own range
        // and no touch reporting.
        sliderAttachments.push_back (std::make_unique<SliderAttachment> (*parameter, slider, inView));
        // The master's rules are keyed by the whole identifier.
        const auto formatKey = kind == ControlValueFormats::StripKind::master ? id : key;
        // Other strips look up their rules by the bare key, so every channel shares one rule per
        // control.
        ControlValueFormats::applyControlFormat (slider, ControlValueFormats::controlFormat (kind, formatKey));
        // The identifier is recorded so parameterIdOf can report drags on this slider, and the
        // strip listens for drag start and end.
        sliderParameterIds[&slider] = id;
        slider.addListener (this);
    }
}

bool StripComponentBase::bindButton (juce::Button& button, const juce::String& key)
{
    // The button is reset to off first, so one whose parameter is not found does not keep a state
    // from an earlier binding.
    button.setToggleState (false, juce::dontSendNotification);

    if (processor == nullptr)
        return false;

    if (auto* parameter = surface.parameter (prefix + key))
    {
        buttonAttachments.push_back (std::make_unique<ToggleAttachment> (*parameter, button));
        return true;
    }

    return false;
}

bool StripComponentBase::bindCombo (juce::ComboBox& combo, const juce::String& key)
{
    if (processor == nullptr)
        return false;

    if (auto* parameter = surface.parameter (prefix + key))
    {
        comboAttachments.push_back (std::make_unique<juce::ComboBoxParameterAttachment> (*parameter, combo));
        return true;
    }

    return false;
}

void StripComponentBase::setInView (bool shown)
{
    if (shown == inView)
        return;

    inView = shown;

    // Coming back into view shows any value each slider held back while hidden.
    if (inView)
        for (auto& attachment : sliderAttachments)
            attachment->showHeldBackValue();
}

StripComponentBase::SliderAttachment::SliderAttachment (juce::RangedAudioParameter& parameter, juce::Slider& s,
                                                        const bool& shown)
    : slider (s), stripInView (shown),
      attachment (parameter, [this] (float value) { parameterChanged (value); })
{
    // The framework's set-up: text both ways, the default on a double click
    // and the parameter's own range, skew and steps.
    slider.valueFromTextFunction = [&parameter] (const juce::String& text)
    {
        // Text goes to a normalised value through the parameter's own parsing, then out to the
        // real range the slider works in.
        return (double) parameter.convertFrom0to1 (parameter.getValueForText (text));
    };

    slider.textFromValueFunction = [&parameter] (double value)
    {
        return parameter.getText (parameter.convertTo0to1 ((float) value), 0);
    };

    slider.setDoubleClickReturnValue (true, parameter.convertFrom0to1 (parameter.getDefaultValue()));

    const auto range = parameter.getNormalisableRange();

    // The slider's range works in doubles over its own start and end.
    const auto within = [range] (double start, double end)
    {
        // A copy of the parameter's range with only its ends replaced, so the parameter's own
        // mapping (skew or custom functions) is applied over whatever start and end the slider
        // passes.
        auto r = range;
        r.start = (float) start;
        r.end = (float) end;
        return r;
    };

    // Building the slider's range from these functions makes slider positions and snapping match
    // the parameter exactly.
    juce::NormalisableRange<double> sliderRange {
        (double) range.start, (double) range.end,
        [within] (double start, double end, double normalised) { return (double) within (start, end).convertFrom0to1 ((float) normalised); },
        [within] (double start, double end, double mapped) { return (double) within (start, end).convertTo0to1 ((float) mapped); },
        [within] (double start, double end, double mapped) { return (double) within (start, end).snapToLegalValue ((float) mapped); }
    };

    // Interval and skew are copied so the slider reports the same step and skew as the parameter.
    sliderRange.interval = range.interval;
    sliderRange.skew = range.skew;
    sliderRange.symmetricSkew = range.symmetricSkew;
    slider.setNormalisableRange (sliderRange);

    // The initial update shows the parameter's current value; the listener is added afterwards,
    // and show() ignores callbacks anyway, so this first value is not written back to the
    // parameter.
    attachment.sendInitialUpdate();
    slider.valueChanged();
    slider.addListener (this);
}

StripComponentBase::SliderAttachment::~SliderAttachment()
{
    slider.removeListener (this);
}

void StripComponentBase::SliderAttachment::parameterChanged (float value)
{
    // Automation and recalls reach a strip out of view through the queue a
    // dozen times a second: the slider takes only where they end up.
    if (! stripInView && ParameterUpdateQueue::isApplyingOnThisThread())
    {
        // Only the latest value is kept: each later update while hidden overwrites it.
        heldBack = true;
        heldBackValue = value;
        return;
    }

    show (value);
}

void StripComponentBase::SliderAttachment::showHeldBackValue()
{
    // exchange clears the flag and returns its old value, so a held value is shown at most once.
    if (std::exchange (heldBack, false))
        show (heldBackValue);
}

void StripComponentBase::SliderAttachment::show (float value)
{
    // A live update replaces anything still held back.
    heldBack = false;
    // The slider notifies synchronously; while the flag is set, sliderValueChanged does not echo
    // the value back into the parameter.
    const juce::ScopedValueSetter<bool> ignoring (ignoreCallbacks, true);
    slider.setValue (value, juce::sendNotificationSync);
}

void StripComponentBase::SliderAttachment::sliderValueChanged (juce::Slider*)
{
    // Only changes that come from the user reach the parameter.
    if (! ignoreCallbacks)
        attachment.setValueAsPartOfGesture ((float) slider.getValue());
}

StripComponentBase::ToggleAttachment::ToggleAttachment (juce::RangedAudioParameter& parameter, juce::Button& b)
    : button (b),
      attachment (parameter, [&b] (float value) { b.setToggleState (value >= 0.5f, juce::dontSendNotification); })
{
    button.addListener (this);
    attachment.sendInitialUpdate();
}

StripComponentBase::ToggleAttachment::~ToggleAttachment()
{
    button.removeListener (this);
}

void StripComponentBase::ToggleAttachment::buttonClicked (juce::Button*)
{
    // Each click is a whole gesture that sets the parameter to exactly 1 or 0.
    attachment.setValueAsCompleteGesture (button.getToggleState() ? 1.0f : 0.0f);
}

//==============================================================================
void StripComponentBase::sliderDragStarted (juce::Slider* slider)
{
    // Sliders that were never bound have an empty identifier and report no touch.
    if (const auto id = parameterIdOf (slider); id.isNotEmpty() && onTouch)
        onTouch (id, true);
}

void StripComponentBase::sliderDragEnded (juce::Slider* slider)
{
    if (const auto id = parameterIdOf (slider); id.isNotEmpty() && onTouch)
        onTouch (id, false);
}

void StripComponentBase::sendToggleTouch (const TouchCallback& callback, const juce::String& parameterId)
{
    if (! callback)
        return;

    // The touch begins now and ends touchHoldMs later, so a click-toggle looks like a short held
    // touch.
    callback (parameterId, true);

    // The end holds its own copy of the callback: the strip may be rebuilt
    // (the focus panel swaps its return strip) before the end is due.
    scheduleTouchEnd (callback, parameterId, juce::Time::getMillisecondCounterHiRes() + touchHoldMs);
}

void StripComponentBase::scheduleTouchEnd (const TouchCallback& callback, const juce::String& parameterId, double dueMs)
{
    // The wait is rounded up and is at least 1 ms: an end due 10.3 ms from now waits 11 ms.
    const int wait = juce::jmax (1, (int) std::ceil (dueMs - juce::Time::getMillisecondCounterHiRes()));

    // The framework's timer thread can fire a fresh timer early (by the time
    // it had been asleep), so an early call waits out the rest of the hold.
    juce::Timer::callAfterDelay (wait, [callback, parameterId, dueMs]
    {
        // A 0.5 ms tolerance: a call that comes earlier than that reschedules for what remains of
        // the hold instead of ending the touch.
        if (juce::Time::getMillisecondCounterHiRes() + 0.5 < dueMs)
            scheduleTouchEnd (callback, parameterId, dueMs);
        else
            callback (parameterId, false);
    });
}

void StripComponentBase::touchToggle (const juce::String& key)
{
    sendToggleTouch (onTouch, prefix + key);
}

// Lists where a strip is sent, leaving out its own bus. With toMaster set, busMask 0b101 and
// ownBus 0 the result is "M+3" (bus 0 is skipped, bus 2 shows as 3); with nothing sent it is
// "Routing".
juce::String StripComponentBase::routeCaption (bool toMaster, int busMask, int ownBus)
{
    juce::StringArray parts;

    if (toMaster)
        parts.add ("M");

    for (int b = 0; b < 8; ++b)
        if (b != ownBus && ((busMask >> b) & 1) != 0)
            parts.add (juce::String (b + 1));

    return parts.isEmpty() ? juce::String ("Routing") : parts.joinIntoString ("+");
}

bool StripComponentBase::altHeld()
{
    return AltActions::isAltActionHeld();
}

void StripComponentBase::muteOrSoloClicked (juce::Button& button, const juce::String& key,
                                            const std::function<void (bool)>& allCallback)
{
    // Alt-click with a callback passes the button's new toggle state to every strip and reports no
    // touch; without a callback it acts as a plain click.
    if (altHeld() && allCallback)
    {
        allCallback (button.getToggleState());
        return;
    }

    // A plain click only reports the touch; the value itself reaches the engine through any
    // ToggleAttachment bound to the button.
    touchToggle (key);
}

void StripComponentBase::setUpMuteSoloArm (juce::TextButton& mute, juce::TextButton* solo, juce::TextButton& arm,
                                           std::function<void()> onArm, bool armActsOnAll)
{
    const juce::String altClick (AltActions::clickName());

    styleToggle (mute, ConsoleColours::red);
    mute.onClick = [this, &mute] { muteOrSoloClicked (mute, "mute", onMuteAll); };
    mute.setTooltip ("Mute (" + altClick + ": every strip the same)");
    addAndMakeVisible (mute);

    if (solo != nullptr)
    {
        styleToggle (*solo, ConsoleColours::amber);
        solo->onClick = [this, solo] { muteOrSoloClicked (*solo, "solo", onSoloAll); };
        solo->setTooltip ("Solo (" + altClick + ": every strip the same)");
        addAndMakeVisible (*solo);
    }

    styleToggle (arm, ConsoleColours::red.brighter (0.15f));
    // The caller supplies the arm action; armActsOnAll only changes the tooltip.
    arm.onClick = std::move (onArm);
    arm.setTooltip (armActsOnAll ? "Arm for automation recording (" + altClick + ": every channel and bus the same)"
                                 : juce::String ("Arm for automation recording"));
    addAndMakeVisible (arm);
}

juce::String StripComponentBase::insertCaption (const InsertSlot& record)
{
    // A plug-in left out of its slot is named there while the slot shows its
    // fault, and one this computer could not load while the slot shows it missing.
    const bool named = record.instance != nullptr || record.faulted || record.missing;
    // An empty record shows "---" even if it still holds a name, and so does a named record whose
    // name is empty.
    return named && record.name.isNotEmpty() ? record.name : juce::String ("---");
}

void StripComponentBase::refreshInsertSlots()
{
    for (int k = 0; k < wiredSlotCount; ++k)
    {
        const auto* record = insertRecord (k);

        // Stops at the first slot without a record, leaving the rest unchanged; with the base
        // insertRecord, nothing is refreshed.
        if (record == nullptr)
            return;

        auto& slot = wiredSlots[k];
        const auto caption = insertCaption (*record);

        // Text is set only when it changes, to avoid needless repaints.
        if (slot.getButtonText() != caption)
            slot.setButtonText (caption);
    }

    colourInsertSlots();
}

void StripComponentBase::colourInsertSlots()
{
    for (int k = 0; k < wiredSlotCount; ++k)
    {
        const auto* record = insertRecord (k);

        if (record == nullptr)
            return;

        // The bypass parameter is named by slot: slot 2 reads insertParameterPrefix() +
        // "ins2_bypass".
        colourInsertSlot (wiredSlots[k], *record, insertParameterPrefix() + "ins" + juce::String (k) + "_bypass");
    }
}

void StripComponentBase::setInsertSlotText (int slot, const juce::String& name)
{
    if (slot < 0 || slot >= wiredSlotCount)
        return;

    // An empty name shows "---"; every wired slot is then recoloured, not only this one.
    wiredSlots[slot].setButtonText (name.isEmpty() ? juce::String ("---") : name);
    colourInsertSlots();
}

void StripComponentBase::setInsertSlotMarker (int slot, int marker)
{
    // Out-of-range slots and unchanged markers are ignored, so a repaint happens only on a real
    // change.
    if (slot < 0 || slot >= wiredSlotCount || wiredSlots[slot].marker == marker)
        return;

    wiredSlots[slot].marker = marker;
    wiredSlots[slot].repaint();
}

const InsertSlot* StripComponentBase::insertRecord (int) const
{
    // The base strip has no insert records; strips with inserts override this.
    return nullptr;
}

void StripComponentBase::showToggle (juce::Button& button, bool on)
{
    // Set without notification, so showing a state never fires the button's click handling or
    // writes a parameter.
    if (button.getToggleState() != on)
        button.setToggleState (on, juce::dontSendNotification);
}

void StripComponentBase::feedVuMeters (VintageVUMeter& left, VintageVUMeter& right, float leftDb, float rightDb)
{
    for (auto [meter, db] : { std::pair { &left, leftDb }, std::pair { &right, rightDb } })
    {
        // A converted level above -0.1 lights the peak lamp for 24 ticks; quieter levels leave the
        // lamp's countdown as it is.
        meter->target = meterDb (db);

        if (meter->target > -0.1f)
            meter->peakLampTicks = 24;
    }
}

void StripComponentBase::colourEmptySlot (DraggableInsertSlot& slot)
{
    const auto colours = InsertSlotColours::forState (false, false, false);
    slot.setSlotColours (colours.button, colours.text);
}

void StripComponentBase::colourInsertSlot (DraggableInsertSlot& slot, const InsertSlot& record,
                                           const juce::String& bypassId) const
{
    const bool loaded = record.instance != nullptr;
    // Bypass reads as on above 0.5; with no processor bound, the slot never shows as bypassed.
    const bool bypassed = processor != nullptr && surface.parameterValue (bypassId, 0.0f) > 0.5f;
    const auto colours = InsertSlotColours::forState (loaded, bypassed, record.faulted, record.missing);

    slot.hasPlugin = loaded;
    slot.setSlotColours (colours.button, colours.text);
    // The tooltip is cleared for any slot that is not missing, so an old hint does not stay after
    // the plug-in is found.
    slot.setTooltip (record.missing ? missingPluginTip (record.name) : juce::String());
}

void StripComponentBase::refreshAutomationMarks (const AutomationSurface& store,
                                                 const std::vector<std::pair<VintageRotarySlider*, juce::String>>& knobs,
                                                 const juce::String& faderKey)
{
    for (const auto& [knob, key] : knobs)
    {
        const bool automated = store.hasAutomation (prefix + key);

        // Only a knob whose state changed is repainted.
        if (knob->automated != automated)
        {
            knob->automated = automated;
            knob->repaint();
        }
    }

    // Only the fader draws its mark: the rest of the strip stays as it is.
    const bool faderAutomated = store.hasAutomation (prefix + faderKey);
    auto& faderProperties = fader.getProperties();

    // The fader's automation mark lives in a component property that the look-and-feel reads; it
    // is rewritten and repainted only on a change.
    if ((bool) faderProperties[VintageLookAndFeel::hasAutomationProperty] != faderAutomated)
    {
        faderProperties.set (VintageLookAndFeel::hasAutomationProperty, faderAutomated);
        fader.repaint();
    }
}

//==============================================================================
void StripComponentBase::updateFaderReadout()
{
    faderReadout.setText (ControlValueFormats::formatFaderReadout (fader.getValue()), juce::dontSendNotification);
}

void StripComponentBase::closeFaderTextEditor()
{
    if (typedEntry != nullptr)
        typedEntry->cancel();
}

//==============================================================================
void StripComponentBase::wireInsertSlots (DraggableInsertSlot* slots, int count, InsertLocationType type, bool withStripClick)
{
    // Only the pointer is kept: the slot array must stay valid for as long as this strip refreshes
    // or colours it.
    wiredSlots = slots;
    wiredSlotCount = count;

    for (int k = 0; k < count; ++k)
    {
        auto& slot = slots[k];
        slot.locationType = type;
        slot.slotIndex = k;
        slot.setButtonText ("---");
        colourEmptySlot (slot);
        // A left click selects the strip first (when asked to), then reports the slot with this
        // strip's index.
        slot.onClick = [this, k, withStripClick]
        {
            if (withStripClick && onStripClicked) onStripClicked (stripIndex);
            if (onInsertSlotClicked) onInsertSlotClicked (stripIndex, k);
        };
        slot.onMouseDown = [this, k, withStripClick] (const juce::MouseEvent& e)
        {
            // Only a right-button press opens the slot menu; other presses fall through to the
            // normal click.
            if (! e.mods.isRightButtonDown())
                return;
            if (withStripClick && onStripClicked) onStripClicked (stripIndex);
            if (onInsertSlotMenu) onInsertSlotMenu (stripIndex, k);
        };
        // A drag between slots is forwarded with source and destination type, strip and slot, and
        // whether it copies.
        slot.onInsertMove = [this] (InsertLocationType st, int ss, int sk, InsertLocationType dt, int ds, int dk, bool copy)
        {
            if (onInsertMove) onInsertMove (st, ss, sk, dt, ds, dk, copy);
        };
    }
}

void StripComponentBase::setUpRoutingButton (juce::TextButton& button)
{
    button.setColour (juce::TextButton::buttonColourId, ConsoleColours::control.brighter (0.08f));
    button.setColour (juce::TextButton::textColourOffId, ConsoleColours::textBright);
    button.onClick = [this, &button]
    {
        if (processor == nullptr)
            return;

        // The menu may close after the strip is gone; the SafePointer turns that result into a
        // no-op.
        juce::Component::SafePointer<StripComponentBase> safe (this);
        buildRoutingMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&button),
                                          [safe] (int result) { if (safe != nullptr) safe->handleRoutingMenuResult (result); });
    };
}

void StripComponentBase::styleToggle (juce::TextButton& button, juce::Colour onColour)
{
    // Clicking flips the state before onClick runs, so handlers such as muteOrSoloClicked read the
    // new state.
    button.setClickingTogglesState (true);
    button.setColour (juce::TextButton::buttonColourId, ConsoleColours::control);
    button.setColour (juce::TextButton::buttonOnColourId, onColour);
    button.setColour (juce::TextButton::textColourOffId, ConsoleColours::textDim);
    button.setColour (juce::TextButton::textColourOnId, ConsoleColours::textBright);
}

void StripComponentBase::styleTitleLabel (juce::Label& label, const juce::String& text, float size)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (juce::Font (size, juce::Font::bold));
    label.setColour (juce::Label::textColourId, ConsoleColours::gold);
    label.setJustificationType (juce::Justification::centred);
    label.setInterceptsMouseClicks (false, false);
}

void StripComponentBase::styleSmallLabel (juce::Label& label, const juce::String& text, float size)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (juce::Font (size));
    label.setColour (juce::Label::textColourId, ConsoleColours::textDim);
    label.setJustificationType (juce::Justification::centred);
    label.setInterceptsMouseClicks (false, false);
}

void StripComponentBase::styleFader (juce::Slider& slider)
{
    slider.setSliderStyle (juce::Slider::LinearVertical);
    slider.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    slider.setColour (juce::Slider::thumbColourId, ConsoleColours::faderCap);
    slider.setColour (juce::Slider::trackColourId, ConsoleColours::faderTrack);
    slider.setScrollWheelEnabled (false);
    slider.setSliderSnapsToMousePosition (false);
    // The readout follows every change of value, whether it comes from a drag, typed entry or a
    // parameter.
    slider.onValueChange = [this] { updateFaderReadout(); };
}

void StripComponentBase::styleReadout (juce::Label& label, float outlineAlpha)
{
    label.setFont (juce::Font (11.0f));
    label.setJustificationType (juce::Justification::centred);
    label.setColour (juce::Label::textColourId, ConsoleColours::textBright);
    label.setColour (juce::Label::backgroundColourId, ConsoleColours::well);
    label.setColour (juce::Label::outlineColourId, ConsoleColours::outline.withAlpha (outlineAlpha));
    label.setInterceptsMouseClicks (false, false);
}

void StripComponentBase::drawFrame (juce::Graphics& g, juce::Rectangle<int> area, int thickness)
{
    // Top and bottom take the full width and the sides only what is left between them, so the
    // corners are filled once: a 100 x 50 area with thickness 2 gives two 100 x 2 bars and two 2 x
    // 46 bars.
    g.fillRect (area.removeFromTop (thickness));
    g.fillRect (area.removeFromBottom (thickness));
    g.fillRect (area.removeFromLeft (thickness));
    g.fillRect (area.removeFromRight (thickness));
}

juce::Rectangle<int> StripComponentBase::takeTop (juce::Rectangle<int>& area, int n)
{
    // Clamped to what is left: asking for 15 from an area 10 high takes all 10 and leaves it
    // empty.
    return area.removeFromTop (juce::jmin (n, area.getHeight()));
}

juce::Rectangle<int> StripComponentBase::box (int x, int y, int w, int h)
{
    // Negative sizes become zero, so layout arithmetic that runs out of room yields an empty box.
    return { x, y, juce::jmax (0, w), juce::jmax (0, h) };
}
