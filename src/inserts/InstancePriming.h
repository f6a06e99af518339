#pragma once

#include "platform/CrashContext.h"

#include <juce_audio_processors/juce_audio_processors.h>

/** Runs one silent block of the prepared size through a freshly prepared
    hosted instance, on the calling thread and before the audio thread can
    reach it. The framework's VST3 host fills its per-bus channel lists at the
    first block it processes; done here, that first block's allocations never
    happen on the audio thread. Whatever the plug-in throws is dropped. */
inline void primeHostedInstance (juce::AudioPluginInstance& instance, int blockSize)
{
    const int channels = juce::jmax (2, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
    juce::AudioBuffer<float> silence (channels, juce::jmax (1, blockSize));
    silence.clear();
    juce::MidiBuffer midi;

    try
    {
        const CrashContext::PluginCall running (nullptr, "the slot it was being prepared for",
                                                instance.getName().toRawUTF8());
        instance.processBlock (silence, midi);
    }
    catch (...)
    {
    }
}
