#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

struct DiagnosticsEventRing;

/** The store of automation passes. The message thread locks its mutex; the
    audio thread only ever try-locks it. */
class AutomationManager
{
public:
    void setDiagnostics (DiagnosticsEventRing* ring) noexcept { diagnostics = ring; }
    void setParameters (juce::AudioProcessorValueTreeState* tree) noexcept { parameters = tree; }

    juce::CriticalSection mutex;

private:
    DiagnosticsEventRing* diagnostics = nullptr;
    juce::AudioProcessorValueTreeState* parameters = nullptr;
};
