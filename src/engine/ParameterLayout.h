#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>

/** The console's parameter tree: 1170 parameters in registration order
    (32 channels x 29, 8 buses x 25, the master's 28, 2 aux returns x 7).

    Identifiers number channels, buses and insert slots from 0 and aux
    returns from 1 ("ch0_fader", "bus7_ins3_bypass", "aux2_pan"); display
    names number everything from 1 ("Ch 1 Fader").
*/
namespace ParameterLayoutCounts
{
    constexpr int numChannels = 32;
    constexpr int numBuses = 8;
    constexpr int numAuxReturns = 2;
    constexpr int channelInsertSlots = 8;
    constexpr int busInsertSlots = 4;
    constexpr int auxInsertSlots = 4;
    constexpr int masterInsertSlots = 4;

    constexpr int perChannel = 29;
    constexpr int perBus = 25;
    constexpr int master = 28;
    constexpr int perAuxReturn = 7;

    constexpr int total = numChannels * perChannel + numBuses * perBus + master + numAuxReturns * perAuxReturn;
    static_assert (total == 1170, "the console has 1170 parameters");

    /** Hosted plug-in parameters with an index below this have an automation lane. */
    constexpr int hostedParametersPerSlot = 256;
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

void addChoiceParameter (juce::AudioProcessorValueTreeState::ParameterLayout& layout,
                         const juce::String& identifier, const juce::String& displayName,
                         const juce::StringArray& choices, int defaultIndex);

void addBoolParameter (juce::AudioProcessorValueTreeState::ParameterLayout& layout,
                       const juce::String& identifier, const juce::String& displayName,
                       bool defaultValue);

/** A -60..+12 dB style level with 0.1 steps whose 0 sits at mid-travel. */
void addCentredFloatParameter (juce::AudioProcessorValueTreeState::ParameterLayout& layout,
                               const juce::String& identifier, const juce::String& displayName,
                               float start, float end, float defaultValue);

/** A linear float parameter; note that the default comes before the interval. */
void addFloatParameter (juce::AudioProcessorValueTreeState::ParameterLayout& layout,
                        const juce::String& identifier, const juce::String& displayName,
                        float start, float end, float defaultValue, float interval);

std::unique_ptr<juce::AudioParameterFloat> makeFloatParameter (const juce::String& identifier,
                                                               const juce::String& displayName,
                                                               juce::NormalisableRange<float> range,
                                                               float defaultValue);

/** "p0" .. "p255": the lane suffixes of hosted plug-in parameters, shared by the
    whole process. Empty until the first engine is constructed, read-only after. */
extern std::array<juce::String, ParameterLayoutCounts::hostedParametersPerSlot> insertParameterSuffixes;
