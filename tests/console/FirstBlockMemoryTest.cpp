#include "console/ConsoleProcessor.h"
#include "support/AudioFileFixtures.h"
#include "support/ConsoleScene.h"
#include "support/NoAllocationCheck.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <functional>
#include <future>
#include <thread>

/*  The first blocks after a preparation find their memory in place: every
    work buffer the block writes was written once by the preparation, so
    the audio thread takes no page fault for it (each costs a zeroed page
    from the kernel, and at large block sizes there were hundreds in the
    first block alone).
*/

// Sanitizer runtimes map shadow memory behind the program's own and keep
// freed blocks in quarantine, so a thread's page faults there are partly
// theirs: the count is exact only in the plain build, the one where
// allocations are counted too.
#define EXPECT_NO_PAGE_FAULTS(faults) \
    if (! ZORV_COUNT_ALLOCATIONS) {} else EXPECT_EQ ((faults), 0)

namespace
{
    constexpr double rate = 48000.0;

    long threadPageFaults() noexcept
    {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return usage.ru_minflt + usage.ru_majflt;
    }

    /** Runs 64 blocks of warmBlockSize samples on a thread of its own (the
        device's stand-in: its stack and the engine's code are warm after
        them), lets the test thread do `change` while that thread waits,
        then runs 8 blocks of blockSize samples; returns the page faults of
        the device thread in those last blocks. */
    long pageFaultsAfter (ConsoleProcessor& engine, int warmBlockSize, int blockSize, const std::function<void()>& change)
    {
        std::promise<void> warmed, changed;
        auto changedFuture = changed.get_future();
        long faults = -1;

        std::thread device ([&]
        {
            juce::AudioBuffer<float> buffer (2, juce::jmax (warmBlockSize, blockSize));
            juce::MidiBuffer midi;
            buffer.setSize (2, warmBlockSize, false, false, true);

            for (int b = 0; b < 64; ++b)
            {
                buffer.clear();
                engine.processBlock (buffer, midi);
            }

            buffer.setSize (2, blockSize, false, false, true);
            buffer.clear();
            warmed.set_value();
            changedFuture.wait();
            const auto before = threadPageFaults();

            for (int b = 0; b < 8; ++b)
            {
                buffer.clear();
                engine.processBlock (buffer, midi);
            }

            faults = threadPageFaults() - before;
        });

        warmed.get_future().wait();
        change();
        changed.set_value();
        device.join();
        return faults;
    }

    /** A console with every stage at work, the buses on tape and files on
        the first channels, playing. */
    void buildWorkingDesk (ConsoleProcessor& engine, int blockSize)
    {
        using namespace ConsoleScene;

        engine.getAudioFileFormats().registerBasicFormats();
        engine.setStandaloneHost (true);
        engine.setPlayHead (&engine.getTransport());
        engine.getConsoleModel().enabledChannels = 32;
        engine.prepareToPlay (rate, blockSize);
        engine.getTransport().sampleRate = rate;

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
        ASSERT_TRUE (engine.getConsoleModel().tapeSystem.enabled);

        engine.getTransport().looping = true;
        engine.getTransport().loopStart = 0.0;
        engine.getTransport().loopEnd = 0.9;
        startTransport (engine.getTransport());
    }
}

// A device that starts again with longer blocks (the user picks another
// buffer size) has the engine prepared anew while its thread waits; the
// thread's own stack is warm by then, and the preparation maps all of the
// engine's code (the blocks after it may run a stage variant the warm-up
// never did: a code page faulted in there failed this test now and then),
// so any page fault in the blocks that follow is memory the preparation
// left unwritten.
TEST (FirstBlocksAfterPreparation, TakeNoPageFaultForTheEnginesWorkBuffers)
{
    for (const int blockSize : { 1024, 4096, 8192 })
    {
        SCOPED_TRACE (blockSize);
        ConsoleProcessor engine;
        buildWorkingDesk (engine, 256);

        const auto faults = pageFaultsAfter (engine, 256, blockSize, [&engine, blockSize] { engine.prepareToPlay (rate, blockSize); });
        EXPECT_NO_PAGE_FAULTS (faults) << "page faults in the first blocks after the preparation";
    }
}

// Every edit of the automation store hands the audio thread a new view, whose
// list of the block's values the audio thread fills: with thousands of lanes
// that list spans many pages, fresh from the system, and each was a page
// fault in the block that took the view.
TEST (FirstBlocksAfterPreparation, TakeNoPageFaultForANewViewOfTheAutomationStore)
{
    constexpr int blockSize = 256;
    ConsoleProcessor engine;
    engine.setStandaloneHost (true);
    engine.setPlayHead (&engine.getTransport());
    engine.prepareToPlay (rate, blockSize);
    engine.getTransport().sampleRate = rate;

    // Ten thousand lanes of hosted plug-in parameters in one playing pass.
    juce::XmlElement state ("STATE");
    engine.getAutomationManager().writeToXml (state);
    auto* automation = state.getChildByName ("AUTOMATION");
    ASSERT_NE (automation, nullptr);
    automation->setAttribute ("numPasses", 1);
    auto* pass = automation->createNewChildElement ("AUTOPASS_0");
    pass->setAttribute ("mode", 1);

    for (int c = 0; c < 32; ++c)
        for (int slot = 0; slot < 8; ++slot)
            for (int p = 0; p < 40; ++p)
            {
                auto* lane = pass->createNewChildElement ("LANE");
                lane->setAttribute ("paramId", "ch" + juce::String (c) + "_ins" + juce::String (slot) + "_p" + juce::String (p));
                lane->setAttribute ("times", "0,100");
                lane->setAttribute ("values", "0.25,0.75");
            }

    engine.getAutomationManager().loadFromXml (automation);
    engine.getTransport().position = 1.0;
    startTransport (engine.getTransport());

    const auto faults = pageFaultsAfter (engine, blockSize, blockSize, [&engine] { engine.getAutomationManager().addPass(); });
    EXPECT_NO_PAGE_FAULTS (faults) << "page faults in the blocks after the store's view was renewed";
}
