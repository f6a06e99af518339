/*
 * Builds the console's whole parameter tree: createParameterLayout registers every channel, then
 * every bus, then the master, then the aux returns. Each strip's adder registers its controls
 * before its insert-slot bypasses. Ids are a ParameterIds prefix plus a key, while display names
 * count strips and slots from 1. The four shared helpers wrap JUCE's float, choice and bool
 * parameters with version-1 ids, and level faders use a range skewed so that 0 dB sits at
 * mid-travel.
 */
#include "ParameterLayout.h"

#include "ParameterIds.h"

// Constructed here as 256 empty strings; nothing in this file fills it.
std::array<juce::String, ParameterLayoutCounts::hostedParametersPerSlot> insertParameterSuffixes;

namespace
{
    using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;

    // Shared by the channel, bus and master EQ HPF; the tree's raw value of a choice is its index,
    // so 0 means "Off".
    const juce::StringArray hpfChoices { "Off", "30", "50", "80", "120" };
    const juce::StringArray sidechainHpfChoices { "Off", "60 Hz", "90 Hz", "150 Hz", "300 Hz" };

    // The skew puts centre at normalised 0.5, so centre must lie strictly between start and end.
    // Example: -60..12 centred on 0 gives a skew of about 3.8, and -60..0 centred on -18 gives
    // about 1.94.
    juce::NormalisableRange<float> rangeCentredOn (float start, float end, float interval, float centre)
    {
        juce::NormalisableRange<float> range (start, end, interval);
        range.setSkewForCentre (centre);
        return range;
    }

    // Ids count slots from 0 and names count them from 1: slot 0 of "ch3_" is "ch3_ins0_bypass",
    // named "Ch 4 Ins 1 Bypass" when namePrefix is "Ch 4". Every bypass defaults to false.
    void addInsertBypasses (Layout& layout, const juce::String& idPrefix, const juce::String& namePrefix, int slots)
    {
        for (int k = 0; k < slots; ++k)
            addBoolParameter (layout,
                              ParameterIds::insertBypass (idPrefix, k),
                              namePrefix + " Ins " + juce::String (k + 1) + " Bypass",
                              false);
    }

    // Registers 21 controls and then 8 bypasses, 29 in all, in the same order as the cache's
    // channel keys.
    void addChannel (Layout& layout, int channel)
    {
        const auto id = ParameterIds::channel (channel);
        const auto name = "Ch " + juce::String (channel + 1);

        // Input trim and preamp trim share the linear -18..+18 dB range in 0.1 steps.
        addFloatParameter (layout, id + "inputTrimDb", name + " Input Trim", -18.0f, 18.0f, 0.0f, 0.1f);
        addCentredFloatParameter (layout, id + "fader", name + " Fader", -60.0f, 12.0f, 0.0f);
        addFloatParameter (layout, id + "pan", name + " Pan", -100.0f, 100.0f, 0.0f, 1.0f);
        addBoolParameter (layout, id + "mute", name + " Mute", false);
        addBoolParameter (layout, id + "solo", name + " Solo", false);

        // One range is copied into both sends, since makeFloatParameter takes it by value. -18
        // sits at mid-travel, and the default of -60 is the bottom of the range.
        const auto sendRange = rangeCentredOn (-60.0f, 0.0f, 0.1f, -18.0f);
        layout.add (makeFloatParameter (id + "aux1", name + " Aux 1", sendRange, -60.0f));
        layout.add (makeFloatParameter (id + "aux2", name + " Aux 2", sendRange, -60.0f));

        addBoolParameter (layout, id + "aux1_pre", name + " Aux 1 Pre", false);
        addBoolParameter (layout, id + "aux2_pre", name + " Aux 2 Pre", false);
        addBoolParameter (layout, id + "aux1_on", name + " Aux 1 On", false);
        addBoolParameter (layout, id + "aux2_on", name + " Aux 2 On", false);
        // Default index 0 is "Clean".
        addChoiceParameter (layout, id + "preampMode", name + " Preamp Mode", { "Clean", "Warm", "Hot", "Valve" }, 0);
        addFloatParameter (layout, id + "preampTrim", name + " Preamp Trim", -18.0f, 18.0f, 0.0f, 0.1f);
        addFloatParameter (layout, id + "comp", name + " Comp", 0.0f, 1.0f, 0.0f, 0.01f);
        addChoiceParameter (layout, id + "eq_hpf", name + " EQ HPF", hpfChoices, 0);
        // Channel EQ frequencies are choices of labels, not Hz values; default index 2 is "100"
        // here and "3k" for the mid band.
        addChoiceParameter (layout, id + "eq_low_freq", name + " EQ Low Freq", { "35", "60", "100", "220", "350" }, 2);
        addFloatParameter (layout, id + "eq_low_gain", name + " EQ Low Gain", -12.0f, 12.0f, 0.0f, 0.1f);
        addChoiceParameter (layout, id + "eq_mid_freq", name + " EQ Mid Freq", { "700", "1.5k", "3k", "6k", "8k" }, 2);
        addFloatParameter (layout, id + "eq_mid_gain", name + " EQ Mid Gain", -12.0f, 12.0f, 0.0f, 0.1f);
        // Default index 0 is "8k".
        addChoiceParameter (layout, id + "eq_high_freq", name + " EQ High Shelf Freq", { "8k", "10k", "12k", "16k" }, 0);
        addFloatParameter (layout, id + "eq_high_gain", name + " EQ High Shelf Gain", -12.0f, 12.0f, 0.0f, 0.1f);

        addInsertBypasses (layout, id, name, ParameterLayoutCounts::channelInsertSlots);
    }

    // Registers 21 controls and 4 bypasses, 25 in all. The order differs from the cache's bus keys
    // (the pans come before mute, and comp_bypass comes after comp_mix); the cache still finds
    // each one because it binds by id.
    void addBus (Layout& layout, int bus)
    {
        const auto id = ParameterIds::bus (bus);
        const auto name = "Bus " + juce::String (bus + 1);

        addCentredFloatParameter (layout, id + "fader", name + " Fader", -60.0f, 12.0f, 0.0f);
        // The defaults put pan L hard left (-100) and pan R hard right (+100).
        addFloatParameter (layout, id + "panL", name + " Pan L", -100.0f, 100.0f, -100.0f, 1.0f);
        addFloatParameter (layout, id + "panR", name + " Pan R", -100.0f, 100.0f, 100.0f, 1.0f);
        addBoolParameter (layout, id + "mute", name + " Mute", false);
        addBoolParameter (layout, id + "solo", name + " Solo", false);
        addChoiceParameter (layout, id + "eq_hpf", name + " EQ HPF", hpfChoices, 0);
        // Bus EQ frequencies are continuous Hz values in 1 Hz steps, unlike the channel's choices.
        addFloatParameter (layout, id + "eq_low_freq", name + " EQ Low Freq", 40.0f, 500.0f, 100.0f, 1.0f);
        addFloatParameter (layout, id + "eq_low_gain", name + " EQ Low Gain", -12.0f, 12.0f, 0.0f, 0.1f);
        addFloatParameter (layout, id + "eq_mid_freq", name + " EQ Mid Freq", 200.0f, 8000.0f, 1000.0f, 1.0f);
        addFloatParameter (layout, id + "eq_mid_gain", name + " EQ Mid Gain", -12.0f, 12.0f, 0.0f, 0.1f);
        addFloatParameter (layout, id + "eq_high_freq", name + " EQ High Freq", 1500.0f, 20000.0f, 8000.0f, 1.0f);
        addFloatParameter (layout, id + "eq_high_gain", name + " EQ High Gain", -12.0f, 12.0f, 0.0f, 0.1f);
        // The bus EQ and compressor both start bypassed.
        addBoolParameter (layout, id + "eq_bypass", name + " EQ Bypass", true);
        addFloatParameter (layout, id + "comp_threshold", name + " Comp Threshold", -30.0f, 0.0f, 0.0f, 0.5f);
        addChoiceParameter (layout, id + "comp_ratio", name + " Comp Ratio", { "2:1", "4:1", "10:1", "20:1" }, 0);
        // Default index 2 is "1 ms"; the release's default index 4 is "Auto".
        addChoiceParameter (layout, id + "comp_attack", name + " Comp Attack",
                            { "0.1 ms", "0.3 ms", "1 ms", "3 ms", "10 ms", "30 ms" }, 2);
        addChoiceParameter (layout, id + "comp_release", name + " Comp Release",
                            { "0.1 s", "0.3 s", "0.6 s", "1.2 s", "Auto" }, 4);
        addFloatParameter (layout, id + "comp_makeup", name + " Comp Makeup", 0.0f, 20.0f, 0.0f, 0.5f);
        addFloatParameter (layout, id + "comp_mix", name + " Comp Mix", 0.0f, 100.0f, 100.0f, 1.0f);
        addBoolParameter (layout, id + "comp_bypass", name + " Comp Bypass", true);
        addChoiceParameter (layout, id + "comp_sc_hpf", name + " Comp SC HPF", sidechainHpfChoices, 0);

        addInsertBypasses (layout, id, name, ParameterLayoutCounts::busInsertSlots);
    }

    // Registers 24 controls with literal "master_" ids, then 4 bypasses, 28 in all.
    void addMaster (Layout& layout)
    {
        addCentredFloatParameter (layout, "master_trim", "Master Output", -60.0f, 12.0f, 0.0f);
        addFloatParameter (layout, "master_panL", "Master Pan L", -100.0f, 100.0f, -100.0f, 1.0f);
        addFloatParameter (layout, "master_panR", "Master Pan R", -100.0f, 100.0f, 100.0f, 1.0f);
        addBoolParameter (layout, "master_mute", "Master Mute", false);
        addChoiceParameter (layout, "master_eq_hpf", "Master EQ HPF", hpfChoices, 0);
        addFloatParameter (layout, "master_eq_low_freq", "Master EQ Low Freq", 40.0f, 500.0f, 100.0f, 1.0f);
        addFloatParameter (layout, "master_eq_low_gain", "Master EQ Low Gain", -12.0f, 12.0f, 0.0f, 0.1f);
        addFloatParameter (layout, "master_eq_mid_freq", "Master EQ Mid Freq", 200.0f, 8000.0f, 1000.0f, 1.0f);
        addFloatParameter (layout, "master_eq_mid_gain", "Master EQ Mid Gain", -12.0f, 12.0f, 0.0f, 0.1f);
        addFloatParameter (layout, "master_eq_high_freq", "Master EQ High Freq", 1500.0f, 20000.0f, 8000.0f, 1.0f);
        addFloatParameter (layout, "master_eq_high_gain", "Master EQ High Gain", -12.0f, 12.0f, 0.0f, 0.1f);
        addBoolParameter (layout, "master_eq_bypass", "Master EQ Bypass", true);
        // The threshold defaults to -10 within -40..0, and the drive defaults to 3 within 0..10.
        addFloatParameter (layout, "master_comp_threshold", "Master Comp Threshold", -40.0f, 0.0f, -10.0f, 0.5f);
        addFloatParameter (layout, "master_comp_drive", "Master Comp Drive", 0.0f, 10.0f, 3.0f, 0.1f);
        // Default index 2 is "5 ms"; the release's default index 5 is "Auto".
        addChoiceParameter (layout, "master_comp_attack", "Master Comp Attack",
                            { "1 ms", "3 ms", "5 ms", "10 ms", "15 ms", "30 ms" }, 2);
        addChoiceParameter (layout, "master_comp_release", "Master Comp Release",
                            { "0.1 s", "0.3 s", "0.6 s", "1 s", "2 s", "Auto" }, 5);
        addFloatParameter (layout, "master_comp_makeup", "Master Comp Makeup", 0.0f, 12.0f, 0.0f, 0.5f);
        addFloatParameter (layout, "master_comp_mix", "Master Comp Mix", 0.0f, 100.0f, 100.0f, 1.0f);
        addBoolParameter (layout, "master_comp_bypass", "Master Comp Bypass", true);
        addChoiceParameter (layout, "master_comp_sc_hpf", "Master Comp SC HPF", sidechainHpfChoices, 0);
        addFloatParameter (layout, "master_lim_threshold", "Master Lim Threshold", -20.0f, 0.0f, 0.0f, 0.5f);
        addFloatParameter (layout, "master_lim_ceiling", "Master Lim Ceiling", -3.0f, 0.0f, -0.3f, 0.1f);
        // Default index 3 is "Auto"; the limiter, like the master EQ and compressor, starts
        // bypassed.
        addChoiceParameter (layout, "master_lim_release", "Master Lim Release", { "Fast", "Medium", "Slow", "Auto" }, 3);
        addBoolParameter (layout, "master_lim_bypass", "Master Lim Bypass", true);

        // Ids run from "master_ins0_bypass" to "master_ins3_bypass", and names from "Master Ins 1
        // Bypass" to "Master Ins 4 Bypass".
        for (int k = 0; k < ParameterLayoutCounts::masterInsertSlots; ++k)
            addBoolParameter (layout,
                              ParameterIds::insertBypass (ParameterIds::master, k),
                              "Master Ins " + juce::String (k + 1) + " Bypass",
                              false);
    }

    // Registers 3 controls and 4 bypasses, 7 in all.
    void addAuxReturn (Layout& layout, int auxNumber)
    {
        // auxReturn adds the 1 back, so auxNumber 1 gives the prefix "aux1_" and the name "Aux 1".
        const auto id = ParameterIds::auxReturn (auxNumber - 1);
        const auto name = "Aux " + juce::String (auxNumber);

        addCentredFloatParameter (layout, id + "fader", name + " Return Fader", -60.0f, 12.0f, 0.0f);
        addFloatParameter (layout, id + "pan", name + " Return Pan", -100.0f, 100.0f, 0.0f, 1.0f);
        addBoolParameter (layout, id + "mute", name + " Return Mute", false);

        addInsertBypasses (layout, id, name, ParameterLayoutCounts::auxInsertSlots);
    }
}

// defaultIndex indexes into choices; the id carries version 1, like every parameter here.
void addChoiceParameter (Layout& layout, const juce::String& identifier, const juce::String& displayName,
                         const juce::StringArray& choices, int defaultIndex)
{
    // layout.add takes ownership of the new parameter.
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { identifier, 1 },
                                                              displayName, choices, defaultIndex));
}

void addBoolParameter (Layout& layout, const juce::String& identifier, const juce::String& displayName,
                       bool defaultValue)
{
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { identifier, 1 },
                                                            displayName, defaultValue));
}

// The step is fixed at 0.1 and the centre at 0, so every caller needs start below 0 and end above
// it; all callers use -60..12.
void addCentredFloatParameter (Layout& layout, const juce::String& identifier, const juce::String& displayName,
                               float start, float end, float defaultValue)
{
    layout.add (makeFloatParameter (identifier, displayName, rangeCentredOn (start, end, 0.1f, 0.0f), defaultValue));
}

// A skew of 1 keeps the range linear.
void addFloatParameter (Layout& layout, const juce::String& identifier, const juce::String& displayName,
                        float start, float end, float defaultValue, float interval)
{
    layout.add (makeFloatParameter (identifier, displayName,
                                    juce::NormalisableRange<float> (start, end, interval, 1.0f),
                                    defaultValue));
}

// Takes the range by value, so a caller's range object can be reused for several parameters.
std::unique_ptr<juce::AudioParameterFloat> makeFloatParameter (const juce::String& identifier,
                                                               const juce::String& displayName,
                                                               juce::NormalisableRange<float> range,
                                                               float defaultValue)
{
    return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { identifier, 1 },
                                                        displayName, range, defaultValue);
}

// The master is registered before the aux returns, whereas the cache lays out aux returns before
// the master. 928 channel, 200 bus, 28 master and 14 aux parameters make 1170.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    Layout layout;

    for (int c = 0; c < ParameterLayoutCounts::numChannels; ++c)
        addChannel (layout, c);

    for (int b = 0; b < ParameterLayoutCounts::numBuses; ++b)
        addBus (layout, b);

    addMaster (layout);

    // Aux returns are numbered 1 and 2 here, as addAuxReturn expects.
    for (int a = 1; a <= ParameterLayoutCounts::numAuxReturns; ++a)
        addAuxReturn (layout, a);

    return layout;
}
