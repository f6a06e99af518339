#pragma once

#include "ui/controls/ControlValueFormats.h"
#include "ui/plugins/InsertDragDescription.h"
#include "ui/controls/TypedFaderEntry.h"
#include "console/ConsoleSurface.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class ConsoleProcessor;
class DraggableInsertSlot;
class VintageRotarySlider;
class VintageVUMeter;
struct InsertSlot;

/** The colours an insert slot shows for its engine state: empty, loaded,
    loaded and bypassed, faulted (the fault wins over the bypass), or
    missing (the session's plug-in is not loaded on this computer: an empty
    slot's colours with the missing files' orange text). */
struct InsertSlotColours
{
    juce::Colour button, text;

    static InsertSlotColours forState (bool loaded, bool bypassed, bool faulted, bool missing = false);
};

/** The tooltip of a slot whose plug-in is missing. */
juce::String missingPluginTip (const juce::String& name);

/** The viewport of a side panel: it leaves the wheel to the panel, which
    scrolls in its own steps. */
struct WheelPassingViewport : public juce::Viewport
{
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& w) override
    {
        juce::Component::mouseWheelMove (e, w);
    }
};

/** What every strip of the console shares: the processor it is bound to and
    its identifier prefix, the attachments of its controls, the gestures it
    reports to automation through onTouch (drags of knobs and faders, touches
    of toggles, typed fader levels), Alt-clicks, arm flags, insert slot
    colours, automation marks and the typed fader entry. The strips own their
    controls; a strip's destructor calls releaseBindings() first, so that no
    attachment outlives the control it binds. Message thread only. */
class StripComponentBase : public juce::Component,
                           public juce::Slider::Listener
{
public:
    /** How long a toggle's touch lasts: its end follows the start by this. */
    static constexpr int touchHoldMs = 150;

    using TouchCallback = std::function<void (const juce::String& parameterId, bool started)>;

    /** Gesture start (true) and end (false) of a bound control. */
    TouchCallback onTouch;

    std::function<void (bool)> onMuteAll, onSoloAll, onArmAll;

    /** A press on the strip body, or a click / right press on one of its
        insert slots (before the slot's own callback). */
    std::function<void (int strip)> onStripClicked;
    std::function<void (int strip, int slot)> onInsertSlotClicked, onInsertSlotMenu;
    std::function<void (InsertLocationType, int, int, InsertLocationType, int, int, bool)> onInsertMove;

    /** The routing changed without a parameter write. */
    std::function<void()> onRouteChanged;

    int getStripIndex() const noexcept { return stripIndex; }

    ~StripComponentBase() override;

    ConsoleProcessor* getProcessor() const noexcept { return processor; }
    const juce::String& getParameterPrefix() const noexcept { return prefix; }

    /** The full identifier the strip bound a slider to (empty when unbound). */
    juce::String parameterIdOf (const juce::Slider*) const;

    /** Whether the strip is in view. Out of view, what the parameter update
        queue gives its knobs and fader waits, unshown, while the queue goes
        on applying it to the parameters; back in view, each shows the last
        value it was given. Every other change shows at once, in view or not.
        The editor's refresh sets it for the channel strips it scrolls past;
        a strip is in view until told otherwise. */
    void setInView (bool inView);
    bool isInView() const noexcept { return inView; }

    void sliderValueChanged (juce::Slider*) override {}
    void sliderDragStarted (juce::Slider*) override;
    void sliderDragEnded (juce::Slider*) override;

    /** The routing menu as it would open now (empty without one). */
    virtual juce::PopupMenu buildRoutingMenu() const { return {}; }

    /** Applies a pick of the routing menu (0: dismissed). */
    virtual void handleRoutingMenuResult (int) {}

    /** The readout below the fader follows the fader's level. */
    void updateFaderReadout();

    /** Closes the typed level entry without applying it. */
    void closeFaderTextEditor();

    TypedFaderEntry& getTypedFaderEntry() noexcept { return *typedEntry; }

    /** A toggle touch: the start now, the end touchHoldMs later. The end goes
        to the callback as it is now, whatever happens to the strip meanwhile
        (a strip rebuilt between the two must not leave the control touched). */
    static void sendToggleTouch (const TouchCallback& callback, const juce::String& parameterId);

    /** Calls the callback's touch end once the time is due. */
    static void scheduleTouchEnd (const TouchCallback&, const juce::String& parameterId, double dueMs);

    /** A route as its button reads: "M" for the master, then the numbers of
        the buses fed (skipping `ownBus`), joined by "+": "M+1+3", "2"; an
        empty route reads "Routing". */
    static juce::String routeCaption (bool toMaster, int busMask, int ownBus = -1);

    /** An Alt action is asked for by the modifier keys held now: Alt, or
        Ctrl+Shift where the desktop keeps Alt-clicks for itself. */
    static bool altHeld();

    /** Captions and colours the insert slots from their engine records and
        bypass parameters: a slot shows the name of the plug-in it hosts
        (faulted or bypassed too), "---" when empty. Nothing while the strip
        is unbound. */
    void refreshInsertSlots();

    /** The caption of a slot holding `record`. */
    static juce::String insertCaption (const InsertSlot& record);

    /** A slot's caption, the name or "---" for none, then the slots'
        colours; a slot the strip does not have is ignored. The next
        refreshInsertSlots captions it from its record again. */
    void setInsertSlotText (int slot, const juce::String& name);

    /** A slot's automation marker, repainting only that slot on a change. */
    void setInsertSlotMarker (int slot, int marker);

protected:
    StripComponentBase (ControlValueFormats::StripKind, juce::Slider& fader, juce::Label& faderReadout);

    /** Drops every old binding and starts new ones under the prefix. */
    void beginBinding (ConsoleProcessor&, const juce::String& identifierPrefix);

    /** Binds a knob or fader with its value rule; it then reports its drags. */
    void bindSlider (juce::Slider&, const juce::String& key);

    /** Binds a toggle (reset to off first); returns whether the parameter exists. */
    bool bindButton (juce::Button&, const juce::String& key);

    /** Binds a combo box when the parameter exists. */
    bool bindCombo (juce::ComboBox&, const juce::String& key);

    /** Releases every attachment and the typed entry; called first by each
        strip's destructor. */
    void releaseBindings();

    /** The click of a bound toggle (mute, solo, aux on/pre, bypass): a touch
        of prefix + key. */
    void touchToggle (const juce::String& key);

    /** Mute and solo clicks: Alt with the all-callback set hands the new state
        to every strip instead of touching this one. */
    void muteOrSoloClicked (juce::Button&, const juce::String& key, const std::function<void (bool)>& allCallback);

    /** Styles a strip's mute, solo (solo may be null) and arm buttons the
        same on every strip, wires mute and solo to muteOrSoloClicked and arm
        to onArm, and shows them; their tips name the Alt actions (the arm's
        only where it arms every strip: armActsOnAll). */
    void setUpMuteSoloArm (juce::TextButton& mute, juce::TextButton* solo, juce::TextButton& arm, std::function<void()> onArm,
                           bool armActsOnAll = true);

    /** A toggle set from the engine without a click, only when it differs. */
    static void showToggle (juce::Button&, bool on);

    /** A pair of VU meters takes its levels; a level above -0.1 dB restarts
        the meter's peak lamp. */
    static void feedVuMeters (VintageVUMeter& left, VintageVUMeter& right, float leftDb, float rightDb);

    /** The colours of a slot without an instance. */
    static void colourEmptySlot (DraggableInsertSlot&);

    /** Colours one slot from its engine record and bypass parameter. */
    void colourInsertSlot (DraggableInsertSlot&, const InsertSlot&, const juce::String& bypassId) const;

    /** Automation marks of the knobs (pairs of knob and key) and the fader;
        repaints only the controls whose mark changed. */
    void refreshAutomationMarks (const AutomationSurface&,
                                 const std::vector<std::pair<VintageRotarySlider*, juce::String>>& knobs,
                                 const juce::String& faderKey);

    /** Wires a strip's slots: clicks, right presses and drops go to the
        callbacks above with the strip's index; `withStripClick` raises
        onStripClicked first. The slots are the ones refreshInsertSlots,
        setInsertSlotText and setInsertSlotMarker act on. */
    void wireInsertSlots (DraggableInsertSlot* slots, int count, InsertLocationType, bool withStripClick);

    /** The engine record behind one of the strip's slots; nullptr while the
        strip is unbound. */
    virtual const InsertSlot* insertRecord (int slot) const;

    /** The prefix of the slots' bypass parameters ("bus2_": "bus2_ins0_bypass"). */
    virtual juce::String insertParameterPrefix() const { return prefix; }

    /** Styles a routing button whose click opens the strip's routing menu
        (with a processor); a pick reaches a strip that still exists. */
    void setUpRoutingButton (juce::TextButton&);

    // Shared styling of strip children.
    static void styleToggle (juce::TextButton&, juce::Colour onColour);
    static void styleTitleLabel (juce::Label&, const juce::String& text, float size);
    static void styleSmallLabel (juce::Label&, const juce::String& text, float size);
    void styleFader (juce::Slider&);
    static void styleReadout (juce::Label&, float outlineAlpha);

    /** A rectangle's outline `thickness` pixels wide, inside it: the same
        pixels as Graphics::drawRect, drawn as four filled edges, which a
        repaint of a small part of a tall strip clips to that part at once. */
    static void drawFrame (juce::Graphics&, juce::Rectangle<int> area, int thickness);

    /** Takes min(n, what is left) off the top of the area. */
    static juce::Rectangle<int> takeTop (juce::Rectangle<int>& area, int n);

    /** A rectangle whose negative sizes become 0. */
    static juce::Rectangle<int> box (int x, int y, int w, int h);

    /** A level in dB as the meters take it: -60..+6. */
    static float meterDb (float db) noexcept { return juce::jlimit (-60.0f, 6.0f, db); }

    ConsoleProcessor* processor = nullptr;
    ConsoleSurface surface;   // of the engine bound
    juce::String prefix;
    int stripIndex = 0;
    std::map<const juce::Slider*, juce::String> sliderParameterIds;

private:
    void dropAttachments();
    void colourInsertSlots();

    DraggableInsertSlot* wiredSlots = nullptr;
    int wiredSlotCount = 0;

    const ControlValueFormats::StripKind kind;
    juce::Slider& fader;
    juce::Label& faderReadout;

    /** A knob or fader bound to a parameter, set up as the framework's
        slider attachment sets it up, that holds back what the update queue
        gives the parameter while its strip is out of view. */
    class SliderAttachment : private juce::Slider::Listener
    {
    public:
        SliderAttachment (juce::RangedAudioParameter&, juce::Slider&, const bool& stripInView);
        ~SliderAttachment() override;

        /** Shows the value held back, if any. */
        void showHeldBackValue();

    private:
        void parameterChanged (float value);
        void show (float value);
        void sliderValueChanged (juce::Slider*) override;
        void sliderDragStarted (juce::Slider*) override { attachment.beginGesture(); }
        void sliderDragEnded (juce::Slider*) override { attachment.endGesture(); }

        juce::Slider& slider;
        const bool& stripInView;
        juce::ParameterAttachment attachment;
        bool ignoreCallbacks = false;
        bool heldBack = false;
        float heldBackValue = 0.0f;
    };

    std::vector<std::unique_ptr<SliderAttachment>> sliderAttachments;
    bool inView = true;
    /** A toggle bound to a bool parameter. Unlike the framework's button
        attachment it shows parameter changes without a click notification,
        so playback, recalls and the other strips' Alt-clicks never look like
        the user's touch; a click writes the parameter as one complete gesture
        before the button's own click handler runs. */
    class ToggleAttachment : private juce::Button::Listener
    {
    public:
        ToggleAttachment (juce::RangedAudioParameter&, juce::Button&);
        ~ToggleAttachment() override;

    private:
        void buttonClicked (juce::Button*) override;

        juce::Button& button;
        juce::ParameterAttachment attachment;
    };

    std::vector<std::unique_ptr<ToggleAttachment>> buttonAttachments;
    std::vector<std::unique_ptr<juce::ComboBoxParameterAttachment>> comboAttachments;
    std::unique_ptr<TypedFaderEntry> typedEntry;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StripComponentBase)
};
