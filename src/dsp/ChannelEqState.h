#pragma once

struct ChannelEqState
{
    double sampleRate = 44100.0;

    void prepare (double newSampleRate) noexcept { sampleRate = newSampleRate; reset(); }
    void reset() noexcept {}
};
