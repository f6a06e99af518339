#pragma once

#include "console/ConsoleProcessor.h"

#include <atomic>
#include <chrono>
#include <thread>

/** Runs an engine's blocks (2 channels of blockSize samples, cleared before
    each) on a thread of its own, about one a millisecond (or, with a zero
    pause, one straight after the other, as a device with very short blocks
    would), until destroyed: a stand-in for the audio device thread. */
struct EngineAudioThread
{
    EngineAudioThread (ConsoleProcessor& e, int blockSize, std::chrono::microseconds pause = std::chrono::milliseconds (1))
        : engine (e)
    {
        worker = std::thread ([this, blockSize, pause]
        {
            juce::AudioBuffer<float> block (2, blockSize);
            juce::MidiBuffer midi;

            while (! stop)
            {
                block.clear();
                engine.processBlock (block, midi);
                blocks.fetch_add (1);

                if (pause.count() > 0)
                    std::this_thread::sleep_for (pause);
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
    std::atomic<int64_t> blocks { 0 };   // blocks run so far
    std::thread worker;
};
