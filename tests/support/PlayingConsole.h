#pragma once

#include "console/ConsoleProcessor.h"
#include "AudioFileFixtures.h"
#include "Polling.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

/*  A console playing a song as the application plays it: a short stereo
    file on each of the first channels, the transport looping over it, and a
    thread of its own standing in for the audio device, which calls
    processBlock block after block (at the device's pace, or as fast as it
    can), checks that every master sample is finite and times the blocks.
    The test thread is the message thread meanwhile.
*/
class PlayingConsole
{
public:
    static constexpr double rate = 48000.0;

    PlayingConsole (int blockSizeToUse, int channelsWithFiles)
        : blockSize (blockSizeToUse), device (2, blockSizeToUse)
    {
        engine.getAudioFileFormats().registerBasicFormats();
        engine.setStandaloneHost (true);
        engine.setPlayHead (&engine.getTransport());
        engine.prepareToPlay (rate, blockSize);
        engine.getTransport().sampleRate = rate;

        // Two seconds of a chord, a different note on each channel.
        const auto folder = TestEnvironment::freshFolder ("song");
        juce::WavAudioFormat wav;

        for (int c = 0; c < channelsWithFiles; ++c)
        {
            const double hz = 110.0 * (1.0 + 0.25 * c);
            const auto file = AudioFileFixtures::writeAudioFile (
                wav, folder.getChildFile ("track" + juce::String (c) + ".wav"), rate, 2, (int) (2.0 * rate), 24,
                [hz] (int, double frame) { return 0.3 * std::sin (juce::MathConstants<double>::twoPi * hz * frame / rate); });
            EXPECT_TRUE (engine.loadChannelFile (c, file.getFullPathName(), -1)) << c;
        }

        engine.getTransport().loopStart = 0.0;
        engine.getTransport().loopEnd = 1.9;
        engine.getTransport().looping = true;
        engine.getTransport().position = 0.0;
        startTransport (engine.getTransport());
    }

    ~PlayingConsole() { stop(); }

    /** Starts the device thread; `atDevicePace` sleeps between blocks as a
        real device would, otherwise the blocks follow each other at once. */
    void start (bool atDevicePace)
    {
        stop();
        running = true;
        thread = std::thread ([this, atDevicePace] { run (atDevicePace); });
    }

    /** Waits for the device thread to finish its block and end. */
    void stop()
    {
        running = false;

        if (thread.joinable())
            thread.join();
    }

    /** Lets the device thread run `count` more blocks; returns false after
        a generous wait if it did not. */
    bool waitForBlocks (juce::int64 count)
    {
        const auto target = blocks.load() + count;
        return Polling::waitUntil ([&] { return blocks.load() >= target; }, std::chrono::seconds (60));
    }

    ConsoleProcessor engine;
    const int blockSize;

    // Written by the device thread, read by the test.
    std::atomic<juce::int64> blocks { 0 };
    std::atomic<juce::int64> nonFiniteBlocks { 0 };
    std::atomic<juce::int64> silentBlocks { 0 };    // every sample exactly 0 (an offline render holds the device)
    std::atomic<double> longestBlockMicroseconds { 0.0 };

private:
    void run (bool atDevicePace)
    {
        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::microseconds ((juce::int64) (1.0e6 * blockSize / rate));
        auto next = Clock::now();

        while (running.load())
        {
            device.clear();
            const auto begin = Clock::now();
            engine.processBlock (device, midi);
            const auto took = std::chrono::duration<double, std::micro> (Clock::now() - begin).count();

            if (took > longestBlockMicroseconds.load())
                longestBlockMicroseconds = took;

            bool finite = true, silent = true;

            for (int ch = 0; ch < 2; ++ch)
            {
                for (int i = 0; i < blockSize; ++i)
                {
                    const float sample = device.getSample (ch, i);
                    finite = finite && std::isfinite (sample);
                    silent = silent && sample == 0.0f;
                }
            }

            if (! finite)
                ++nonFiniteBlocks;

            if (silent)
                ++silentBlocks;

            ++blocks;

            if (atDevicePace)
            {
                next += period;

                if (next > Clock::now())
                    std::this_thread::sleep_until (next);
                else
                    next = Clock::now();   // late: the device would have skipped ahead
            }
        }
    }

    juce::AudioBuffer<float> device;
    juce::MidiBuffer midi;
    std::atomic<bool> running { false };
    std::thread thread;
};
