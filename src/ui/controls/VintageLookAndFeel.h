#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** The console's look: every framework control, window, menu, alert, tooltip
    and bubble in the console's colours and shapes. The console editor owns
    the one instance and makes it the default look as well, so windows opened
    without an owner are drawn by it too. It holds no state beyond the colour
    ids it sets at construction; what varies per control (the automation mark
    of knobs and faders) is read from the control being drawn. */
class VintageLookAndFeel : public juce::LookAndFeel_V4
{
public:
    VintageLookAndFeel();
    ~VintageLookAndFeel() override = default;

    /** Component property of an alert window that holds its message text. */
    static constexpr const char* alertBodyProperty = "_zorvBody";

    /** Component property of a vertical fader whose parameter is automated. */
    static constexpr const char* hasAutomationProperty = "hasAutomation";

    // Buttons
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool highlighted, bool down) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;

    /** The font a button's text is drawn in: the look's font for its height,
        made smaller (down to 8 px) where the text would not fit the width
        between the indents, so a tall, narrow button shows its whole label
        rather than cutting it short. */
    juce::Font getFittedButtonFont (juce::TextButton&, int width, int height);

    /** The text's left and right indent in a button of that size and font. */
    static int buttonTextIndent (int width, int height, const juce::Font& font) noexcept;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;

    // Bubbles
    void drawBubble (juce::Graphics&, juce::BubbleComponent&, const juce::Point<float>& tip,
                     const juce::Rectangle<float>& body) override;

    // Alert windows
    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                          const juce::String& button1, const juce::String& button2,
                                          const juce::String& button3, juce::MessageBoxIconType,
                                          int numButtons, juce::Component* associatedComponent) override;
    void drawAlertBox (juce::Graphics&, juce::AlertWindow&, const juce::Rectangle<int>& textArea,
                       juce::TextLayout&) override;
    int getAlertWindowButtonHeight() override;
    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;

    // Popup menus
    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    void drawPopupMenuBackgroundWithOptions (juce::Graphics&, int width, int height,
                                             const juce::PopupMenu::Options&) override;
    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area, bool isSeparator,
                            bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                            const juce::String& text, const juce::String& shortcutKeyText,
                            const juce::Drawable* icon, const juce::Colour* textColour) override;
    void drawPopupMenuItemWithOptions (juce::Graphics&, const juce::Rectangle<int>& area, bool isHighlighted,
                                       const juce::PopupMenu::Item&, const juce::PopupMenu::Options&) override;
    juce::Font getPopupMenuFont() override;

    // Combo boxes
    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;

    // Labels
    juce::Font getLabelFont (juce::Label&) override;

    // Sliders
    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                           float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                           juce::Slider&) override;
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;

    /** The console knob centred on (cx, cy) with body radius R, its pointer
        at angle A (radians clockwise from 12 o'clock) and its scale ticks
        from startAngle to endAngle; the gold ring when automated, the sheen
        on the hub when asked. Shared by every rotary control of the console. */
    static void drawKnob (juce::Graphics&, float cx, float cy, float R, float A, float startAngle, float endAngle,
                          bool automated, bool hubSheen);

    /** The value bubble of a slider: its text is drawn by the bubble itself in
        this font and in the slider's TooltipWindow::textColourId. */
    juce::Font getSliderPopupFont (juce::Slider&) override;

    /** A knob's value box, styled as the framework's; unlike the framework's,
        it hands the mouse wheel on to its knob (and so to the strip around
        it) instead of swallowing it. */
    juce::Label* createSliderTextBox (juce::Slider&) override;

    /** The value box of that kind made from the framework's box `styled`
        (its justification and colours kept); for other looks' knobs too. */
    static juce::Label* wheelPassingValueBox (std::unique_ptr<juce::Label> styled);

    // Window title bar
    void drawDocumentWindowTitleBar (juce::DocumentWindow&, juce::Graphics&, int width, int height,
                                     int titleSpaceX, int titleSpaceW, const juce::Image* icon,
                                     bool drawTitleTextOnLeft) override;

    // Tooltips
    void drawTooltip (juce::Graphics&, const juce::String& text, int width, int height) override;

private:
    void paintMenuItem (juce::Graphics&, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                        bool isHighlighted, bool isTicked, const juce::String& text);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VintageLookAndFeel)
};

/** The console editor above a component (the first ancestor, starting with
    its parent, that is an AudioProcessorEditor), or null outside it. Alert
    boxes opened by strips and dialogs take it as their owner. */
juce::AudioProcessorEditor* findParentEditor (const juce::Component* component);
