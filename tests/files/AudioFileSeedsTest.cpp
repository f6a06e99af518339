#include "console/ConsoleProcessor.h"
#include "support/AudioFileSeeds.h"
#include "support/EngineTestHelpers.h"
#include "support/FuzzSeeds.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>

/*  The seed corpus of the audio-file fuzz target: one short file of each
    format the console reads, each of which must attach and play through a
    channel to the master (support/FuzzSeeds.h leaves them for the fuzzer).
*/
TEST (AudioFileSeeds, EverySeedAttachesAndPlaysToTheMaster)
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;
    const auto folder = TestEnvironment::freshFolder ("seeds");

    for (const auto& seed : AudioFileSeeds::all())
    {
        SCOPED_TRACE (seed.fileName.toStdString());
        ASSERT_GT (seed.data.getSize(), 0u);
        EXPECT_LT (seed.data.getSize(), 20000u);   // small: the fuzzer mutates it quickly

        const auto file = folder.getChildFile (seed.fileName);
        ASSERT_TRUE (file.replaceWithData (seed.data.getData(), seed.data.getSize()));

        ConsoleProcessor engine;
        engine.getAudioFileFormats().registerBasicFormats();
        engine.setStandaloneHost (true);
        engine.prepareToPlay (rate, blockSize);
        engine.getTransport().sampleRate = rate;
        ASSERT_TRUE (engine.loadChannelFile (0, file.getFullPathName(), -1));
        EXPECT_GT (engine.getChannelFileSlots()[0].lengthInSamples, 0);
        startTransport (engine.getTransport());

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        float peak = 0.0f;

        for (int b = 0; b < 8; ++b)
        {
            buffer.clear();
            engine.processBlock (buffer, midi);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i))) << "block " << b;

            peak = juce::jmax (peak, buffer.getMagnitude (0, blockSize));
        }

        if (seed.audible)
        {
            EXPECT_GT (peak, 0.01f);
        }

        FuzzSeeds::keep ("channel_file", seed.fileName, seed.data);
    }
}
