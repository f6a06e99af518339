#pragma once

#include "console/ConsoleProcessor.h"

#include <atomic>
#include <chrono>
#include <thread>

/** Runs an engine's blocks (2 channels of blockSize samples, cleared before
    each) on a thread of its own, about one a millisecond, until destroyed:
    a stand-in for the audio device thread. */
struct EngineAudioThread
{
    EngineAudioThread (ConsoleProcessor& e, int blockSize) : engine (e)
    {
        worker = std::thread ([this, blockSize]
        {
            juce::AudioBuffer<float> block (2, blockSize);
            juce::MidiBuffer midi;

            while (! stop)
            {
                block.clear();
                engine.processBlock (block, midi);
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        });
    }

    ~EngineAudioThread()
    {
        stop = true;
        worker.join();
    }

    ConsoleProcessor& engine;
    std::atomic<bool> stop { false };
    std::thread worker;
};
