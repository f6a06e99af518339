#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

namespace juce { class Slider; }

/** Every conversion between a control's value and its text: the step tables
    of the stepped knobs, the value-to-text and text-to-value rules of knobs
    and faders, and which control of which strip uses which rule. All of them
    are pure functions, called on the message thread. */
namespace ControlValueFormats
{
    /** The steps of a stepped knob, indexed by its choice value. */
    struct StepTable
    {
        juce::StringArray entries;
        bool truncated;      // index by truncation toward zero (else rounded, halves away from zero)
        juce::String unit;   // appended to every entry except "Off"
    };

    extern const StepTable hpfSteps;
    extern const StepTable channelLowSteps;
    extern const StepTable channelMidSteps;
    extern const StepTable channelHighShelfSteps;
    extern const StepTable ratioSteps;
    extern const StepTable busAttackSteps;
    extern const StepTable busReleaseSteps;
    extern const StepTable masterAttackSteps;
    extern const StepTable masterReleaseSteps;
    extern const StepTable scHpfSteps;
    extern const StepTable limiterReleaseSteps;

    /** The entry a value selects, clamped to the table. */
    int stepIndex (const StepTable&, double value);

    // Value to text
    juce::String formatPan (double value);          // "-12" (left), "0", "30-" (right)
    juce::String formatFrequency (double hz);       // "250 Hz", "2.5k"
    juce::String formatCentredGain (double db);     // "0 dB" near zero, else "-3.5 dB"
    juce::String formatThreshold (double db);       // "Off" from -0.25 dB up, else "-18.0 dB"
    juce::String formatDecibels (double db);        // "4.0 dB"
    juce::String formatPercent (double percent);    // "50%" (0..100)
    juce::String formatAmount (double amount);      // "Off" or "51%" (0..1)
    juce::String formatSendLevel (double db);       // "Off" at -59.9 dB or less
    juce::String formatOneDecimal (double value);   // "2.5"
    juce::String formatStep (const StepTable&, double value);
    juce::String formatTapeDrive (double value);    // the drive relative to 24: "0.0", "-3.0"
    juce::String formatFaderReadout (double db);    // "-7.3", "-60.0" at the bottom

    // Text to value. Text that is not a number reads as 0; "nan", "inf" and
    // numbers beyond a double's range read as NaN and infinities, which the
    // typed-value rule below then settles.
    double parseNumber (const juce::String& text);
    double parsePan (const juce::String& text);        // "35-" right, "-35" left, clamped to -100..100
    double parseFrequency (const juce::String& text);  // "1.5 kHz", "250hz", "2K"
    double parseThreshold (const juce::String& text);  // "Off" gives 0
    double parseDecibels (const juce::String& text);
    double parsePercent (const juce::String& text);
    double parseAmount (const juce::String& text);     // percent typed, 0..1 returned; "Off" gives 0
    double parseTapeDrive (const juce::String& text);  // relative drive typed, plus 24

    /** The one rule for a value typed into any control, applied to what the
        control's parse made of the text: a NaN gives no value (the control
        keeps its own), anything else is clamped to the range, so minus
        infinity gives the minimum and plus infinity the maximum. */
    std::optional<double> typedValue (double parsed, double rangeMinimum, double rangeMaximum);

    /** A typed fader level, through typedValue: "-inf" (in any case, with or
        without a unit) gives the range minimum, "inf" the maximum, text that
        is no number 0. "nan" gives no value: the fader keeps its level. */
    std::optional<double> parseFaderEntry (const juce::String& text, double rangeMinimum, double rangeMaximum);

    /** Puts the slider's text-to-value function (the control's own rule, the
        parameter's parse an attachment installed, or a plain number when it
        has none) under typedValue, with the slider's range and its current
        value for a NaN. Call it after the function is set; every knob with a
        text box gets it (a typed text also arrives through accessibility). */
    void takeTypedValuesByTheRule (juce::Slider&);

    /** The kinds of strip whose controls carry these rules. */
    enum class StripKind { channel, bus, master, auxReturn, tapePanel };

    /** How one control shows and takes its value. An empty function keeps the
        parameter's own conversion. */
    struct ControlFormat
    {
        std::function<juce::String (double)> textFromValue;
        std::function<double (const juce::String&)> valueFromText;
        bool typingAllowed = false;   // the knob's text box can be edited
    };

    /** The rule of a control, by strip kind and parameter key (without the
        strip prefix: "pan", "eq_hpf", "master_comp_drive" on the master).
        Controls with no rule of their own get an empty format; the tape
        panel's track drives answer to any key. */
    ControlFormat controlFormat (StripKind, const juce::String& key);

    /** Gives a slider its rule once its parameter attachment exists (creating
        an attachment installs the parameter's own text pair, so the rule
        always comes after it): the value-to-text function, then the
        text-to-value function (under the typed-value rule), a refresh of the
        text box, and typing in the text box where the rule allows it. */
    void applyControlFormat (juce::Slider&, const ControlFormat&);
}
