/*
 * Keeps the audio file loaded onto one channel: its reader, the file's path and name, and its
 * length, rate and channel count. isLoaded() goes by the reader alone, and clear() empties every
 * field while holding the slot's lock.
 */
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

/** The audio file loaded onto one channel. */
struct ChannelFileSlot
{
    juce::CriticalSection lock;
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::String path;
    juce::String fileName;
    juce::int64 lengthInSamples = 0;
    double fileSampleRate = 0.0;
    int numChannels = 0;
    /* -1 is the value both the declaration and clear() give it. */
    int sourceChannel = -1;
    juce::AudioFormatManager* formatManager = nullptr;

    bool isLoaded() const noexcept { return reader != nullptr; }

    void clear()
    {
        const juce::ScopedLock sl (lock);
        reader.reset();
        path.clear();
        fileName.clear();
        lengthInSamples = 0;
        fileSampleRate = 0.0;
        numChannels = 0;
        sourceChannel = -1;
        formatManager = nullptr;
    }
};
