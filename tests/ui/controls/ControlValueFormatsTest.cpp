/*
 * Tests the value rules table by table. Formatters turn a parameter value into the text a control
 * shows, and parsers turn typed text back into a number. Infinities come back signed and NaN comes
 * back as NaN, for typedValue and parseFaderEntry to clamp or refuse. controlFormat is then
 * checked to give each strip kind and key its formatter, its optional parser and its typing flag.
 * Every row carries a rule label that is streamed on failure, so the message names the broken row.
 */
#include "ui/controls/ControlValueFormats.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>
#include <vector>

using namespace ControlValueFormats;

namespace
{
    // One row of the value-to-text table. format is a std::function, so free functions and
    // step-table lambdas can sit in the same array.
    struct FormatCase
    {
        const char* rule;
        std::function<juce::String (double)> format;
        double value;
        const char* expected;
    };

    // One row of the text-to-value table, built the same way as FormatCase but running in the
    // other direction.
    struct ParseCase
    {
        const char* rule;
        std::function<double (const juce::String&)> parse;
        const char* text;
        double expected;
    };

    // Captures the table by reference, so the table must outlive the returned callable; a
    // temporary table would leave it dangling.
    auto step (const StepTable& table) { return [&table] (double v) { return formatStep (table, v); }; }
}

TEST (ControlValueFormats, ValueToText)
{
    // Worked rows. Pan rounds halves away from zero, so -0.5 gives "-1" and 0.5 gives "1-".
    // Frequency below 1000 drops the fraction (999.9 gives "999 Hz") and from 1000 shows one
    // decimal in k. Threshold shows Off down to -0.25 but -0.3 dB at -0.26. Centred gain snaps
    // -0.04 to "0 dB" where plain decibels show "-0.0 dB". Amount 0.0051 gives "1%" while 0.001 is
    // Off. Tape drive subtracts 24, so 21 gives "-3.0".
    const FormatCase cases[] {
        // Pan: whole numbers, halves away from zero, "-" before left and after right
        { "pan", formatPan, -12.4, "-12" },  { "pan", formatPan, 30.0, "30-" },   { "pan", formatPan, 0.4, "0" },
        { "pan", formatPan, -0.4, "0" },     { "pan", formatPan, -0.5, "-1" },    { "pan", formatPan, 0.5, "1-" },
        { "pan", formatPan, 2.5, "3-" },     { "pan", formatPan, 100.0, "100-" }, { "pan", formatPan, -100.0, "-100" },
        // Frequency
        { "freq", formatFrequency, 999.9, "999 Hz" }, { "freq", formatFrequency, 1000.0, "1.0k" },
        { "freq", formatFrequency, 2500.0, "2.5k" },  { "freq", formatFrequency, 12000.0, "12.0k" },
        { "freq", formatFrequency, 250.7, "250 Hz" },
        // Gains and levels
        { "gain", formatCentredGain, -0.04, "0 dB" },   { "gain", formatCentredGain, -0.06, "-0.1 dB" },
        { "gain", formatCentredGain, 4.0, "4.0 dB" },   { "gain", formatCentredGain, -3.5, "-3.5 dB" },
        { "threshold", formatThreshold, -0.25, "Off" }, { "threshold", formatThreshold, 0.0, "Off" },
        { "threshold", formatThreshold, -0.26, "-0.3 dB" }, { "threshold", formatThreshold, -18.0, "-18.0 dB" },
        { "dB", formatDecibels, 4.0, "4.0 dB" },        { "dB", formatDecibels, -0.04, "-0.0 dB" },
        { "percent", formatPercent, 49.9, "49%" },      { "percent", formatPercent, 100.0, "100%" },
        { "amount", formatAmount, 0.001, "Off" },       { "amount", formatAmount, 0.0051, "1%" },
        { "amount", formatAmount, 0.505, "51%" },       { "amount", formatAmount, 1.0, "100%" },
        { "send", formatSendLevel, -59.9, "Off" },      { "send", formatSendLevel, -59.8, "-59.8 dB" },
        { "send", formatSendLevel, 6.0, "6.0 dB" },
        { "one decimal", formatOneDecimal, 2.0, "2.0" }, { "one decimal", formatOneDecimal, 7.26, "7.3" },
        { "tape", formatTapeDrive, 24.04, "0.0" },      { "tape", formatTapeDrive, 21.0, "-3.0" },
        { "tape", formatTapeDrive, 30.0, "6.0" },
        // A fader's bottom is -60 dB, a gain of 0.001: the readout names it, never "-inf"
        { "fader", formatFaderReadout, -60.0, "-60.0" }, { "fader", formatFaderReadout, -59.9, "-59.9" },
        { "fader", formatFaderReadout, -59.95, "-60.0" },
        { "fader", formatFaderReadout, -59.8, "-59.8" }, { "fader", formatFaderReadout, -7.3, "-7.3" },
        { "fader", formatFaderReadout, 0.0, "0.0" },    { "fader", formatFaderReadout, 12.0, "12.0" },
        // Step tables: out-of-range indices select the first or last step
        { "hpf", step (hpfSteps), 0.0, "Off" },         { "hpf", step (hpfSteps), 2.0, "50 Hz" },
        { "hpf", step (hpfSteps), 2.5, "80 Hz" },       { "hpf", step (hpfSteps), 9.0, "120 Hz" },
        { "low", step (channelLowSteps), -2.0, "35 Hz" }, { "low", step (channelLowSteps), 4.0, "350 Hz" },
        { "mid", step (channelMidSteps), 1.0, "1.5k" }, { "high", step (channelHighShelfSteps), 4.0, "16k" },
        { "ratio", step (ratioSteps), 1.9, "4:1" },     { "ratio", step (ratioSteps), 3.0, "20:1" },
        { "bus attack", step (busAttackSteps), 0.0, "0.1 ms" }, { "bus attack", step (busAttackSteps), 5.0, "30 ms" },
        { "bus release", step (busReleaseSteps), 7.0, "Auto" }, { "bus release", step (busReleaseSteps), 3.0, "1.2s" },
        { "master attack", step (masterAttackSteps), 2.0, "5 ms" },
        { "master release", step (masterReleaseSteps), 3.0, "1.0s" }, { "master release", step (masterReleaseSteps), 5.0, "Auto" },
        { "sc hpf", step (scHpfSteps), -1.0, "Off" },   { "sc hpf", step (scHpfSteps), 0.0, "Off" },
        { "sc hpf", step (scHpfSteps), 1.0, "60 Hz" },  { "sc hpf", step (scHpfSteps), 9.0, "300 Hz" },
        { "limiter release", step (limiterReleaseSteps), 1.0, "Med" }, { "limiter release", step (limiterReleaseSteps), 3.0, "Auto" },
    };

    // Every case runs through the same loop; the streamed rule and value identify which row
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ (c.format (c.value), juce::String (c.expected)) << c.rule << " of " << c.value;
}

TEST (ControlValueFormats, TextToValue)
{
    // A trailing "-" marks right and a leading one left. "-200-" reads as right and clamps to 100,
    // "150" clamps to 100, and text with no number gives 0. Frequency takes a k suffix in any case
    // as ×1000 and ignores "hz". Amount divides by 100 and clamps to 0..1, so "40%" gives 0.4 and
    // "250" gives 1. Tape adds 24, so "-3" gives 21.
    const ParseCase cases[] {
        { "pan", parsePan, "35-", 35.0 },     { "pan", parsePan, "-35", -35.0 },   { "pan", parsePan, "150", 100.0 },
        { "pan", parsePan, "-200-", 100.0 },  { "pan", parsePan, " 12 - ", 12.0 }, { "pan", parsePan, "", 0.0 },
        { "pan", parsePan, "left", 0.0 },     { "pan", parsePan, "-150", -100.0 },
        { "freq", parseFrequency, "2K", 2000.0 },        { "freq", parseFrequency, "3 khz", 3000.0 },
        { "freq", parseFrequency, "800 Hz", 800.0 },     { "freq", parseFrequency, "1.5 kHz", 1500.0 },
        { "freq", parseFrequency, "250hz", 250.0 },      { "freq", parseFrequency, " 12.5k ", 12500.0 },
        { "threshold", parseThreshold, "off", 0.0 },     { "threshold", parseThreshold, "OFF", 0.0 },
        { "threshold", parseThreshold, "-18.5 dB", -18.5 }, { "threshold", parseThreshold, "-7", -7.0 },
        { "dB", parseDecibels, " 4.5 dB", 4.5 },         { "dB", parseDecibels, "x", 0.0 },
        { "percent", parsePercent, "75%", 75.0 },        { "percent", parsePercent, "33.5", 33.5 },
        { "amount", parseAmount, "250", 1.0 },           { "amount", parseAmount, "Off", 0.0 },
        { "amount", parseAmount, "40%", 0.4 },           { "amount", parseAmount, "-5", 0.0 },
        { "tape", parseTapeDrive, "-3", 21.0 },          { "tape", parseTapeDrive, "0.0", 24.0 },
        // Infinities stay infinite for the typed-value rule to clamp (the pan clamps them itself)
        { "dB", parseDecibels, "inf", HUGE_VAL },        { "dB", parseDecibels, "1e400", HUGE_VAL },
        { "freq", parseFrequency, "-inf k", -HUGE_VAL }, { "percent", parsePercent, "inf%", HUGE_VAL },
        { "pan", parsePan, "inf-", 100.0 },              { "pan", parsePan, "-inf", -100.0 },
        { "tape", parseTapeDrive, "-1e999", -HUGE_VAL },
    };

    // EXPECT_DOUBLE_EQ counts two infinities of the same sign as equal, so the HUGE_VAL rows check
    // that the sign comes through.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (c.parse (c.text), c.expected) << c.rule << " of \"" << c.text << "\"";

    // "nan" stays no number, for the typed-value rule to refuse
    for (const auto& parse : { parsePan, parseFrequency, parseThreshold, parseDecibels, parsePercent, parseAmount, parseTapeDrive })
        for (const auto* text : { "nan", "-NaN dB", "nan%", "nank", "nan-" })
            EXPECT_TRUE (std::isnan (parse (text))) << text;

    // What a rule shows reads back to the same value where a rule has both directions.
    EXPECT_EQ (formatThreshold (parseThreshold ("off")), "Off");
    // Round trips: -42 shows "-42", parses back to -42 and shows the same text again. The
    // right-hand side does the same with "42-".
    EXPECT_EQ (formatPan (parsePan (formatPan (-42.0))), "-42");
    EXPECT_EQ (formatPan (parsePan (formatPan (42.0))), "42-");
    EXPECT_EQ (formatFrequency (parseFrequency (formatFrequency (2500.0))), "2.5k");
}

// parseFaderEntry gives back an optional level clamped into the fader's range. Any form of -inf
// lands on the bottom, and text with no number gives 0.0 rather than no value. Only NaN text
// leaves the optional empty.
TEST (ControlValueFormats, TypedFaderLevel)
{
    const std::tuple<const char*, double> cases[] {
        { "-inf", -60.0 }, { "-INF", -60.0 }, { " -Inf ", -60.0 }, { "+100", 12.0 }, { "-100", -60.0 },
        { "-6.5", -6.5 }, { "abc", 0.0 },
        // Infinities clamp like any number too large for the fader, whatever follows them
        { "-inf dB", -60.0 }, { "-infinity", -60.0 }, { "-1e999", -60.0 }, { "inf", 12.0 },
        { "+Inf dB", 12.0 }, { "1e400", 12.0 },
    };

    for (const auto& [text, expected] : cases)
    {
        // The range -60..12 matches the faders, so "+100" clamps to 12 and "-100" to -60.
        const auto level = parseFaderEntry (text, -60.0, 12.0);
        ASSERT_TRUE (level.has_value()) << text;
        EXPECT_DOUBLE_EQ (*level, expected) << text;
    }

    // NaN in any case, even when followed by a unit, yields no value, so a typed "nan" cannot move
    // a fader.
    for (const auto* text : { "nan", "NaN", "-nan dB" })
        EXPECT_FALSE (parseFaderEntry (text, -60.0, 12.0).has_value()) << text;
}

// typedValue is the clamp every control shares: a number is limited to [min, max], so ±HUGE_VAL
// and 1e300 land on an end, and only NaN is refused.
TEST (ControlValueFormats, OneTypedValueRuleForEveryControl)
{
    // What a control's parse made of the text: a NaN is no value, anything
    // else lands inside the range.
    const std::tuple<double, double> cases[] {
        { HUGE_VAL, 10.0 }, { -HUGE_VAL, -5.0 }, { 1.0e300, 10.0 }, { -7.0, -5.0 }, { 3.5, 3.5 }, { 0.0, 0.0 },
    };

    for (const auto& [parsed, expected] : cases)
    {
        // With a range of -5..10: -7 clamps to -5, 3.5 and 0 pass through unchanged.
        const auto value = typedValue (parsed, -5.0, 10.0);
        ASSERT_TRUE (value.has_value()) << parsed;
        EXPECT_DOUBLE_EQ (*value, expected) << parsed;
    }

    EXPECT_FALSE (typedValue (std::nan (""), -5.0, 10.0).has_value());

    // A slider under the rule keeps its value for "nan", whatever its own parse.
    juce::Slider knob;
    // The knob runs -12..12 in steps of 0.1 and starts at 3, the value "nan" must leave untouched.
    knob.setRange (-12.0, 12.0, 0.1);
    knob.setValue (3.0, juce::dontSendNotification);

    // Three parses are tried: none at all, decibels and pan. The rule must give the same four
    // answers over each.
    for (const auto& parse : std::vector<std::function<double (const juce::String&)>> { {}, parseDecibels, parsePan })
    {
        // Each pass installs a different parse and then takes the rule again, so the rule is
        // checked over each parse in turn.
        knob.valueFromTextFunction = parse;
        takeTypedValuesByTheRule (knob);
        // A refused NaN makes the slider report its current value, 3.0, so typing "nan" changes
        // nothing.
        EXPECT_DOUBLE_EQ (knob.getValueFromText ("nan"), 3.0);
        // An overflowing number clamps to the slider's top, 12, even where the pan parse alone
        // would give 100.
        EXPECT_DOUBLE_EQ (knob.getValueFromText ("1e999"), 12.0);
        EXPECT_DOUBLE_EQ (knob.getValueFromText ("-inf"), -12.0);
        EXPECT_DOUBLE_EQ (knob.getValueFromText ("-4.5"), -4.5);
    }
}

TEST (ControlValueFormats, EachControlGetsItsRule)
{
    // One control's expectation: the text its formatter shows for value, and whether typing into
    // it is allowed.
    struct Row { StripKind kind; const char* key; double value; const char* shows; bool typing; };

    // The same key can mean different things per strip kind. Channel eq_mid_freq takes a step
    // index (2 gives "3k"), while bus eq_mid_freq takes Hz (1500 gives "1.5k"). In these rows
    // step-table controls refuse typing, and the aux return's pan refuses it too.
    const Row rows[] {
        { StripKind::channel, "pan", -20.0, "-20", true },
        { StripKind::channel, "comp", 0.3, "30%", true },
        { StripKind::channel, "eq_hpf", 1.0, "30 Hz", false },
        { StripKind::channel, "eq_low_freq", 0.0, "35 Hz", false },
        { StripKind::channel, "eq_mid_freq", 2.0, "3k", false },
        { StripKind::channel, "eq_high_freq", 3.0, "16k", false },
        { StripKind::channel, "aux1", -59.9, "Off", false },
        { StripKind::bus, "panR", 10.0, "10-", true },
        { StripKind::bus, "eq_mid_freq", 1500.0, "1.5k", true },
        { StripKind::bus, "eq_low_gain", 0.02, "0 dB", true },
        { StripKind::bus, "comp_threshold", -0.1, "Off", true },
        { StripKind::bus, "comp_ratio", 2.0, "10:1", false },
        { StripKind::bus, "comp_attack", 1.0, "0.3 ms", false },
        { StripKind::bus, "comp_release", 4.0, "Auto", false },
        { StripKind::bus, "comp_makeup", 3.0, "3.0 dB", true },
        { StripKind::bus, "comp_mix", 80.0, "80%", true },
        { StripKind::bus, "comp_sc_hpf", 2.0, "90 Hz", false },
        { StripKind::master, "master_panL", -100.0, "-100", true },
        { StripKind::master, "master_eq_high_freq", 8000.0, "8.0k", true },
        { StripKind::master, "master_eq_hpf", 4.0, "120 Hz", false },
        { StripKind::master, "master_comp_drive", 3.0, "3.0", true },
        { StripKind::master, "master_comp_attack", 1.0, "3 ms", false },
        { StripKind::master, "master_comp_release", 3.0, "1.0s", false },
        { StripKind::master, "master_lim_threshold", -3.0, "-3.0 dB", true },
        { StripKind::master, "master_lim_ceiling", -0.3, "-0.3 dB", true },
        { StripKind::master, "master_lim_release", 2.0, "Slow", false },
        { StripKind::auxReturn, "pan", 5.0, "5-", false },
        { StripKind::tapePanel, "drive", 27.0, "3.0", false },
    };

    for (const auto& row : rows)
    {
        // controlFormat returns a textFromValue function, a valueFromText function that may be
        // null, and a typingAllowed flag.
        const auto format = controlFormat (row.kind, row.key);
        ASSERT_TRUE (format.textFromValue != nullptr) << row.key;
        EXPECT_EQ (format.textFromValue (row.value), juce::String (row.shows)) << row.key;
        EXPECT_EQ (format.typingAllowed, row.typing) << row.key;
    }

    // Parse rules where the control has its own; the parameter's own elsewhere.
    EXPECT_DOUBLE_EQ (controlFormat (StripKind::channel, "pan").valueFromText ("35-"), 35.0);
    // The bus low frequency accepts k text: "2k" gives 2000.
    EXPECT_DOUBLE_EQ (controlFormat (StripKind::bus, "eq_low_freq").valueFromText ("2k"), 2000.0);
    EXPECT_DOUBLE_EQ (controlFormat (StripKind::master, "master_lim_threshold").valueFromText ("off"), 0.0);
    EXPECT_DOUBLE_EQ (controlFormat (StripKind::tapePanel, "drive").valueFromText ("-3"), 21.0);
    // A null valueFromText leaves the parameter's own text parsing in place, even where the
    // control has its own formatter.
    EXPECT_EQ (controlFormat (StripKind::bus, "eq_low_gain").valueFromText, nullptr);
    EXPECT_EQ (controlFormat (StripKind::bus, "comp_ratio").valueFromText, nullptr);

    // Controls that keep the parameter's own text in both directions.
    for (auto key : { "inputTrimDb", "eq_low_gain", "eq_high_gain" })
    {
        // These keys have no formatter of their own but still allow typing.
        const auto format = controlFormat (StripKind::channel, key);
        EXPECT_EQ (format.textFromValue, nullptr) << key;
        EXPECT_TRUE (format.typingAllowed) << key;
    }

    // A key of another strip kind gets no rule: the bus has no drive, the master's keys carry their prefix.
    EXPECT_EQ (controlFormat (StripKind::bus, "comp_drive").textFromValue, nullptr);
    EXPECT_EQ (controlFormat (StripKind::master, "comp_mix").textFromValue, nullptr);
    EXPECT_EQ (controlFormat (StripKind::bus, "master_comp_mix").textFromValue, nullptr);
}
