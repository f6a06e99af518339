#include "console/ConsoleProcessor.h"
#include "support/AudioFileFixtures.h"
#include "support/ConsoleScene.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <future>
#include <thread>

/*  The first blocks after a preparation find their memory in place: every
    work buffer the block writes was written once by the preparation, so
    the audio thread takes no page fault for it (each costs a zeroed page
    from the kernel, and at large block sizes there were hundreds in the
    first block alone).
*/

namespace
{
    constexpr double rate = 48000.0;

    long threadPageFaults() noexcept
    {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return usage.ru_minflt + usage.ru_majflt;
    }

    /** A console with every stage at work, the buses on tape and files on
        the first channels, playing. */
    void buildWorkingDesk (ConsoleProcessor& engine, int blockSize)
    {
        using namespace ConsoleScene;

        engine.formatManager.registerBasicFormats();
        engine.standaloneHost = true;
        engine.setPlayHead (&engine.playHead);
        engine.model.enabledChannels = 32;
        engine.prepareToPlay (rate, blockSize);
        engine.playHead.sampleRate = rate;

        const auto folder = TestEnvironment::freshFolder ("first-blocks");
        juce::WavAudioFormat wav;

        for (int c = 0; c < 4; ++c)
        {
            const double hz = 110.0 * (1.0 + 0.25 * c);
            const auto file = AudioFileFixtures::writeAudioFile (
                wav, folder.getChildFile ("track" + juce::String (c) + ".wav"), rate, 2, (int) rate, 24,
                [hz] (int, double frame) { return 0.3 * std::sin (juce::MathConstants<double>::twoPi * hz * frame / rate); });
            ASSERT_TRUE (engine.loadChannelFile (c, file.getFullPathName(), -1)) << c;
        }

        workTheChannels (engine);
        workTheBuses (engine);
        workTheMaster (engine);
        engine.setBusToTape (true);
        ASSERT_TRUE (engine.model.tapeSystem.enabled);

        engine.playHead.looping = true;
        engine.playHead.loopStart = 0.0;
        engine.playHead.loopEnd = 0.9;
        startTransport (engine.playHead);
    }
}

// A device that starts again with longer blocks (the user picks another
// buffer size) has the engine prepared anew while its thread waits; the
// thread's own stack and the engine's code are warm by then, so any page
// fault in the blocks that follow is memory the preparation left unwritten.
TEST (FirstBlocksAfterPreparation, TakeNoPageFaultForTheEnginesWorkBuffers)
{
    for (const int blockSize : { 1024, 4096, 8192 })
    {
        SCOPED_TRACE (blockSize);
        ConsoleProcessor engine;
        buildWorkingDesk (engine, 256);

        std::promise<void> warm, prepared;
        auto preparedFuture = prepared.get_future();
        long faults = -1;

        std::thread device ([&]
        {
            juce::AudioBuffer<float> buffer (2, blockSize);
            juce::MidiBuffer midi;

            for (int b = 0; b < 64; ++b)
            {
                buffer.setSize (2, 256, false, false, true);
                buffer.clear();
                engine.processBlock (buffer, midi);
            }

            buffer.setSize (2, blockSize, false, false, true);
            buffer.clear();
            warm.set_value();
            preparedFuture.wait();

            const auto before = threadPageFaults();

            for (int b = 0; b < 8; ++b)
            {
                buffer.clear();
                engine.processBlock (buffer, midi);
            }

            faults = threadPageFaults() - before;
        });

        warm.get_future().wait();
        engine.prepareToPlay (rate, blockSize);
        prepared.set_value();
        device.join();

        EXPECT_EQ (faults, 0) << "page faults in the first blocks after the preparation";
    }
}
