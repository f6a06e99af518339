/*
 * Holds the value-to-text and text-to-value rules for console knobs and faders, and the switch
 * that picks a rule by strip kind and parameter key. controlFormat builds a ControlFormat from the
 * formatters, parsers and step tables here. applyControlFormat installs it on a slider and then
 * has takeTypedValuesByTheRule wrap the slider's parse. After that, a NaN keeps the current value
 * and anything else is clamped to the slider's range. Stepped formats reference these
 * namespace-scope tables, which last for the whole program.
 */
#include "ControlValueFormats.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>

namespace ControlValueFormats
{
    // A table's index is the choice value. An "Off" entry stays bare, and every other entry gets
    // the unit: hpfSteps shows "Off", then "30 Hz".
    const StepTable hpfSteps              { { "Off", "30", "50", "80", "120" }, false, " Hz" };
    const StepTable channelLowSteps       { { "35", "60", "100", "220", "350" }, false, " Hz" };
    // Entries that already carry "k" or "s" get an empty unit.
    const StepTable channelMidSteps       { { "700", "1.5k", "3k", "6k", "8k" }, false, {} };
    const StepTable channelHighShelfSteps { { "8k", "10k", "12k", "16k" }, false, {} };
    const StepTable ratioSteps            { { "2:1", "4:1", "10:1", "20:1" }, true, {} };
    const StepTable busAttackSteps        { { "0.1", "0.3", "1", "3", "10", "30" }, true, " ms" };
    const StepTable busReleaseSteps       { { "0.1s", "0.3s", "0.6s", "1.2s", "Auto" }, true, {} };
    const StepTable masterAttackSteps     { { "1", "3", "5", "10", "15", "30" }, true, " ms" };
    const StepTable masterReleaseSteps    { { "0.1s", "0.3s", "0.6s", "1.0s", "2.0s", "Auto" }, true, {} };
    const StepTable scHpfSteps            { { "Off", "60", "90", "150", "300" }, true, " Hz" };
    const StepTable limiterReleaseSteps   { { "Fast", "Med", "Slow", "Auto" }, true, {} };

    namespace
    {
        juce::String oneDecimal (double value)
        {
            // Writes one decimal place, as in "4.0" or "-3.5".
            return juce::String (value, 1);
        }

        /** Nearest integer with halves away from zero (roundToInt rounds them to even). */
        long roundAway (double value)
        {
            // Non-finite input gives 0, so lround never sees NaN or an infinity. For example, 2.5
            // gives 3 and -2.5 gives -3.
            return std::isfinite (value) ? std::lround (value) : 0;
        }

        long truncate (double value)
        {
            // The value is clamped to ±1e9 before the cast so the long cannot overflow. For
            // example, 2.9 gives 2, -2.9 gives -2, and NaN or an infinity gives 0.
            return std::isfinite (value) ? (long) std::trunc (juce::jlimit (-1.0e9, 1.0e9, value)) : 0;
        }

        juce::String beforeFirst (const juce::String& text, const char* separator)
        {
            // Returns the text before the separator, or the whole text when there is none: "-3.0
            // dB" cut at " " gives "-3.0".
            return text.contains (separator) ? text.upToFirstOccurrenceOf (separator, false, false) : text;
        }
    }

    int stepIndex (const StepTable& table, double value)
    {
        // Traced: busAttackSteps (truncated) at 2.7 gives index 2, "1 ms"; hpfSteps (rounded) at
        // 2.5 gives 3, "80 Hz". The clamp then sends -1 to 0 and 99 to the last entry.
        const auto index = table.truncated ? truncate (value) : roundAway (value);
        return (int) juce::jlimit (0L, (long) table.entries.size() - 1, index);
    }

    //==============================================================================
    juce::String formatPan (double value)
    {
        // The magnitude is rounded first, so the sign only picks the side. Anything within ±0.5
        // shows an unsigned "0".
        const auto n = roundAway (std::abs (value));

        if (n == 0)
            return "0";

        // Left is a leading minus and right is a trailing one: -12.4 gives "-12" and 30.5 gives
        // "31-".
        return value < 0.0 ? "-" + juce::String (n) : juce::String (n) + "-";
    }

    juce::String formatFrequency (double hz)
    {
        // From 1000 Hz up the value is shown in kilo with one decimal, so 2500 gives "2.5k". Below
        // that it is truncated to whole hertz, so 249.9 gives "249 Hz".
        if (hz >= 1000.0)
            return oneDecimal (hz / 1000.0) + "k";

        return juce::String (truncate (hz)) + " Hz";
    }

    juce::String formatCentredGain (double db)
    {
        // Values that one decimal would round to zero show as a plain "0 dB".
        return std::abs (db) < 0.05 ? juce::String ("0 dB") : oneDecimal (db) + " dB";
    }

    juce::String formatThreshold (double db)
    {
        // Values of -0.25 and above read "Off"; parseThreshold turns "Off" back into 0, which
        // shows as "Off" again.
        return db >= -0.25 ? juce::String ("Off") : oneDecimal (db) + " dB";
    }

    juce::String formatDecibels (double db)
    {
        return oneDecimal (db) + " dB";
    }

    juce::String formatPercent (double percent)
    {
        // The value is truncated, so 49.9 shows "49%".
        return juce::String (truncate (percent)) + "%";
    }

    juce::String formatAmount (double amount)
    {
        // The amount runs 0..1 and is shown as a percent: 0.514 gives "51%". Anything up to 0.001
        // reads "Off", and parseAmount reverses this.
        return amount <= 0.001 ? juce::String ("Off") : juce::String (roundAway (amount * 100.0)) + "%";
    }

    juce::String formatSendLevel (double db)
    {
        // There is no parse partner; controlFormat leaves aux sends not typable.
        return db <= -59.9 ? juce::String ("Off") : oneDecimal (db) + " dB";
    }

    juce::String formatOneDecimal (double value)
    {
        return oneDecimal (value);
    }

    juce::String formatStep (const StepTable& table, double value)
    {
        // The value picks an entry through stepIndex. ratioSteps at 1.0 gives "4:1" (its unit is
        // empty), and hpfSteps at 0 gives a bare "Off".
        const auto& entry = table.entries[stepIndex (table, value)];
        return entry == "Off" ? entry : entry + table.unit;
    }

    juce::String formatTapeDrive (double value)
    {
        // The drive is shown relative to 24, so 21.0 gives "-3.0". Within 0.05 of 24 the readout
        // is "0.0" outright.
        return std::abs (value - 24.0) < 0.05 ? juce::String ("0.0") : oneDecimal (value - 24.0);
    }

    juce::String formatFaderReadout (double db)
    {
        // A fader's lowest level is a gain like any other (-60 dB is 0.001,
        // not silence), so the readout names it as a level too.
        return oneDecimal ((double) (float) db);
    }

    //==============================================================================
    double parseNumber (const juce::String& text)
    {
        // The leading number is read: "4.0 dB" gives 4.0.
        return text.getDoubleValue();
    }

    double parsePan (const juce::String& text)
    {
        const auto t = text.trim();

        if (t.isEmpty())
            return 0.0;

        // A trailing '-' means right and takes the magnitude, so "35-" gives 35. Otherwise the
        // sign is as typed, so "-35" gives -35 (left). Empty text gives centre.
        const auto value = t.endsWithChar ('-') ? std::abs (parseNumber (t.dropLastCharacters (1).trim()))
                                                : parseNumber (t);
        // A NaN passes this clamp unchanged and is settled later by typedValue.
        return juce::jlimit (-100.0, 100.0, value);
    }

    double parseFrequency (const juce::String& text)
    {
        // Traced: "1.5 kHz" becomes "1.5khz", then "1.5k" after the cut at "hz", then 1500.
        // Likewise "2K" gives 2000 and "250hz" gives 250.
        auto t = text.trim().toLowerCase().removeCharacters (" ");
        t = beforeFirst (t, "hz");

        if (t.endsWithChar ('k'))
            return parseNumber (t.dropLastCharacters (1)) * 1000.0;

        return parseNumber (t);
    }

    double parseThreshold (const juce::String& text)
    {
        const auto t = text.trim();
        // "Off" in any case gives 0; anything else is the number before the first space.
        return t.equalsIgnoreCase ("off") ? 0.0 : parseNumber (beforeFirst (t, " "));
    }

    double parseDecibels (const juce::String& text)
    {
        return parseNumber (beforeFirst (text.trim(), " "));
    }

    double parsePercent (const juce::String& text)
    {
        return parseNumber (beforeFirst (text.trim(), "%"));
    }

    double parseAmount (const juce::String& text)
    {
        const auto t = text.trim();
        // Typed as a percent: "51" gives 0.51, and the result is clamped to 0..1.
        return t.equalsIgnoreCase ("off") ? 0.0 : juce::jlimit (0.0, 1.0, parseNumber (t) / 100.0);
    }

    double parseTapeDrive (const juce::String& text)
    {
        // This is the inverse of formatTapeDrive: "-3" gives 21.
        return parseNumber (text) + 24.0;
    }

    std::optional<double> typedValue (double parsed, double rangeMinimum, double rangeMaximum)
    {
        // A NaN would never compare equal to the control's value, and a slider
        // handed one tries to settle on it for ever.
        if (std::isnan (parsed))
            return std::nullopt;

        // Infinities clamp to the ends: in a range of -60..12, "-inf" gives -60 and typing 20
        // gives 12.
        return juce::jlimit (rangeMinimum, rangeMaximum, parsed);
    }

    std::optional<double> parseFaderEntry (const juce::String& text, double rangeMinimum, double rangeMaximum)
    {
        return typedValue (parseNumber (text.trim()), rangeMinimum, rangeMaximum);
    }

    void takeTypedValuesByTheRule (juce::Slider& slider)
    {
        // The function already installed is captured by value and runs first; with none,
        // parseNumber reads the text.
        auto parse = slider.valueFromTextFunction;

        slider.valueFromTextFunction = [&slider, parse = std::move (parse)] (const juce::String& text)
        {
            const auto parsed = parse != nullptr ? parse (text) : parseNumber (text);
            // The range is read at call time. A NaN returns the slider's current value, so that
            // typed text changes nothing.
            return typedValue (parsed, slider.getMinimum(), slider.getMaximum()).value_or (slider.getValue());
        };
    }

    //==============================================================================
    namespace
    {
        // The lambda holds the table by reference; every call here passes one of the constants
        // above. With no parse and typing off, the text box stays read-only.
        ControlFormat stepped (const StepTable& table)
        {
            return { [&table] (double v) { return formatStep (table, v); }, {}, false };
        }

        // Typing is allowed here. An empty parse keeps the parameter's own text-to-value
        // conversion.
        ControlFormat typed (std::function<juce::String (double)> format,
                             std::function<double (const juce::String&)> parse = {})
        {
            return { std::move (format), std::move (parse), true };
        }

        bool isOneOf (const juce::String& key, std::initializer_list<const char*> keys)
        {
            for (auto* k : keys)
                if (key == k)
                    return true;

            return false;
        }
    }

    ControlFormat controlFormat (StripKind kind, const juce::String& key)
    {
        switch (kind)
        {
            case StripKind::channel:
                // These keys keep the parameter's own text pair but open their text box for
                // typing.
                if (key == "inputTrimDb" || isOneOf (key, { "eq_low_gain", "eq_mid_gain", "eq_high_gain" }))
                    return { {}, {}, true };
                if (key == "pan")           return typed (formatPan, parsePan);
                if (key == "comp")          return typed (formatAmount, parseAmount);
                if (key == "eq_hpf")        return stepped (hpfSteps);
                if (key == "eq_low_freq")   return stepped (channelLowSteps);
                if (key == "eq_mid_freq")   return stepped (channelMidSteps);
                if (key == "eq_high_freq")  return stepped (channelHighShelfSteps);
                // Aux sends get a formatter only, with typing off.
                if (key == "aux1" || key == "aux2")
                    return { formatSendLevel, {}, false };
                break;

            case StripKind::bus:
            case StripKind::master:
            {
                // The master's keys carry their "master_" prefix; past it both
                // strips share their rules, apart from the compressor's steps.
                const auto isMaster = kind == StripKind::master;

                // The prefix must match the strip kind. A "master_" key on a bus, or an unprefixed
                // key on the master, gets no rule.
                if (isMaster != key.startsWith ("master_"))
                    break;

                // For example, "master_comp_attack" becomes "comp_attack", which then picks
                // masterAttackSteps.
                const auto k = isMaster ? key.fromFirstOccurrenceOf ("master_", false, false) : key;

                if (k == "panL" || k == "panR")
                    return typed (formatPan, parsePan);
                if (isOneOf (k, { "eq_low_freq", "eq_mid_freq", "eq_high_freq" }))
                    return typed (formatFrequency, parseFrequency);
                // The gains have no parser of their own, so typed text goes through the
                // parameter's parse.
                if (isOneOf (k, { "eq_low_gain", "eq_mid_gain", "eq_high_gain" }))
                    return typed (formatCentredGain);
                if (k == "eq_hpf")          return stepped (hpfSteps);
                if (k == "comp_threshold")  return typed (formatThreshold, parseThreshold);
                if (k == "comp_makeup")     return typed (formatDecibels, parseDecibels);
                if (k == "comp_mix")        return typed (formatPercent, parsePercent);
                if (k == "comp_sc_hpf")     return stepped (scHpfSteps);
                if (k == "comp_attack")     return stepped (isMaster ? masterAttackSteps : busAttackSteps);
                if (k == "comp_release")    return stepped (isMaster ? masterReleaseSteps : busReleaseSteps);

                // Only the bus has a ratio rule; "master_comp_ratio" falls through to the empty
                // format.
                if (! isMaster && k == "comp_ratio")
                    return stepped (ratioSteps);

                if (isMaster)
                {
                    if (k == "comp_drive")      return typed (formatOneDecimal);
                    if (k == "lim_threshold")   return typed (formatThreshold, parseThreshold);
                    if (k == "lim_ceiling")     return typed (formatDecibels, parseDecibels);
                    if (k == "lim_release")     return stepped (limiterReleaseSteps);
                }
                break;
            }

            case StripKind::auxReturn:
                // Pan on an aux return converts both ways, but its text box stays read-only.
                if (key == "pan")
                    return { formatPan, parsePan, false };
                break;

            case StripKind::tapePanel:
                // Every tape-panel key gets the same relative-drive format, with typing off.
                return { formatTapeDrive, parseTapeDrive, false };
        }

        // Unknown keys and every break above end here with empty functions and typing off.
        return {};
    }

    void applyControlFormat (juce::Slider& slider, const ControlFormat& format)
    {
        // Empty functions leave whatever the attachment installed.
        if (format.textFromValue)
            slider.textFromValueFunction = format.textFromValue;

        if (format.valueFromText)
            slider.valueFromTextFunction = format.valueFromText;

        // The wrap comes after both assignments so it wraps the final parse. updateText then
        // redraws the text box with the new formatter.
        takeTypedValuesByTheRule (slider);
        slider.updateText();
        slider.setTextBoxIsEditable (format.typingAllowed);
    }
}
