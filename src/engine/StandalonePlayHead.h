#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

/** The engine's own transport: every field is an atomic that the user
    interface writes directly and the block reads. */
class StandalonePlayHead : public juce::AudioPlayHead
{
public:
    std::atomic<bool> playing { false };
    std::atomic<double> positionSeconds { 0.0 };
    std::atomic<double> sessionLengthSeconds { 0.0 };
    std::atomic<double> loopStartSeconds { 0.0 };
    std::atomic<double> loopEndSeconds { 0.0 };
    std::atomic<double> sampleRate { 44100.0 };
    std::atomic<double> bpm { 120.0 };

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        const auto seconds = positionSeconds.load();
        info.setTimeInSeconds (seconds);
        info.setTimeInSamples ((juce::int64) (seconds * sampleRate.load()));
        info.setBpm (bpm.load());
        info.setIsPlaying (playing.load());
        return info;
    }
};
