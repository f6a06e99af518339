#include "engine/ConsoleProcessor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

/*  Runs a prepared console through processBlock as the audio device would,
    over a minute of audio per scenario, and prints how fast it went:

        <scenario>.realtime_factor: audio seconds per wall-clock second
        <scenario>.mean_block_us:   mean time of one block
        <scenario>.worst_block_us:  slowest block

    Scenarios: "plain" plays 32 generated files through the channel path;
    "silent" leaves the transport stopped.
*/

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;
    constexpr double audioSeconds = 60.0;

    juce::File writeTestFile (const juce::File& folder, int index)
    {
        const auto file = folder.getChildFile ("channel" + juce::String (index + 1) + ".wav");
        const int frames = (int) (sampleRate * 10.0);
        juce::AudioBuffer<float> data (2, frames);
        juce::Random random (index + 1);

        for (int i = 0; i < frames; ++i)
        {
            const auto tone = 0.2f * std::sin (2.0f * juce::MathConstants<float>::pi * (110.0f + 30.0f * (float) index) * (float) i / (float) sampleRate);
            data.setSample (0, i, tone + 0.01f * (random.nextFloat() - 0.5f));
            data.setSample (1, i, tone);
        }

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file),
                                                                              sampleRate, 2, 24, {}, 0));
        writer->writeFromAudioSampleBuffer (data, 0, frames);
        return file;
    }

    void runScenario (const char* name, ConsoleProcessor& engine, bool playing)
    {
        engine.playHead.position = 0.0;
        engine.playHead.looping = true;     // the files are shorter than the run
        engine.playHead.loopStart = 0.0;
        engine.playHead.loopEnd = 9.0;
        engine.playHead.playing = false;

        if (playing)
            startTransport (engine.playHead);

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const int blocks = (int) (audioSeconds * sampleRate / blockSize);
        double totalUs = 0.0, worstUs = 0.0;

        for (int b = 0; b < blocks; ++b)
        {
            buffer.clear();
            const auto start = std::chrono::steady_clock::now();
            engine.processBlock (buffer, midi);
            const auto us = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
            totalUs += us;
            worstUs = std::max (worstUs, us);
        }

        const double audioUs = blocks * blockSize / sampleRate * 1e6;
        std::printf ("%s.realtime_factor: %.2f\n", name, audioUs / totalUs);
        std::printf ("%s.mean_block_us: %.2f\n", name, totalUs / blocks);
        std::printf ("%s.worst_block_us: %.2f\n", name, worstUs);
        std::fflush (stdout);
    }
}

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;   // message manager for the engine's timer

    const juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    folder.createDirectory();

    ConsoleProcessor engine;
    engine.formatManager.registerBasicFormats();
    engine.standaloneHost = true;
    engine.model.enabledChannels = 32;
    engine.prepareToPlay (sampleRate, blockSize);

    for (int c = 0; c < 32; ++c)
    {
        if (! engine.loadChannelFile (c, writeTestFile (folder, c).getFullPathName(), -1))
        {
            std::fprintf (stderr, "could not load the file of channel %d\n", c + 1);
            return 1;
        }
    }

    runScenario ("plain", engine, true);
    runScenario ("silent", engine, false);

    folder.deleteRecursively();
    return 0;
}
