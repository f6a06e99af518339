#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Parameter values decided on the audio thread, for the editor timer to
    apply: single producer, single consumer, 1024 entries (1023 pending at
    most); a full queue drops the update. */
struct ParameterUpdateQueue
{
    struct Entry
    {
        juce::AudioProcessorParameter* parameter = nullptr;
        float value = 0.0f;
    };

    static constexpr int capacity = 1024;

    juce::AbstractFifo fifo { capacity };
    Entry entries[capacity];
};
