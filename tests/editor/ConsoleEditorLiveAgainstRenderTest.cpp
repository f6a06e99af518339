#include "editor/ConsoleEditor.h"
#include "support/AutomatedSong.h"
#include "support/EngineTestHelpers.h"
#include "support/MessageLoop.h"
#include "support/TestEnvironment.h"

#include <atomic>
#include <thread>

/*  The console in a window playing a song whose EQ, trim and fader
    automation and sections move the desk: a thread of its own stands in
    for the device and plays block after block at the device's pace, while
    the editor's own timer applies the parameter update queue whenever it
    ticks. What the device got is what the render writes, sample for sample.
*/

namespace
{
    using namespace AutomatedSong;

    /** The song played from the play head by a thread, at the device's
        pace, into one long buffer. */
    class Device
    {
    public:
        Device (ConsoleProcessor& e, int blocksToPlay) : engine (e), blocks (blocksToPlay), played (2, blocksToPlay * blockSize)
        {
            played.clear();
        }

        ~Device()
        {
            if (thread.joinable())
                thread.join();
        }

        void start()
        {
            thread = std::thread ([this]
            {
                using Clock = std::chrono::steady_clock;
                const auto period = std::chrono::microseconds ((juce::int64) (1.0e6 * blockSize / rate));
                auto next = Clock::now();
                juce::AudioBuffer<float> block (2, blockSize);
                juce::MidiBuffer midi;

                for (int b = 0; b < blocks; ++b)
                {
                    block.clear();
                    engine.processBlock (block, midi);

                    for (int ch = 0; ch < 2; ++ch)
                        played.copyFrom (ch, b * blockSize, block, ch, 0, blockSize);

                    next += period;
                    std::this_thread::sleep_until (next);
                }

                done = true;
            });
        }

        ConsoleProcessor& engine;
        const int blocks;
        juce::AudioBuffer<float> played;   // written by the device thread until done
        std::atomic<bool> done { false };

    private:
        std::thread thread;
    };
}

TEST (ConsoleEditorLiveAgainstRender, TheDevicePlaysWhatTheRenderWritesWhileTheEditorTicksOnItsOwn)
{
    const auto folder = TestEnvironment::freshFolder ("editor-live-against-render");
    Times times;
    times.rampFrom = 0.5;
    times.eqStep = 1.0;
    times.rampTo = 2.0;
    times.section = 2.5;
    times.blocks = 563;   // 3.003 s

    auto engine = make (folder, times);
    auto editor = std::make_unique<ConsoleEditor> (*engine);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return editor->secondStageDone; }, 20000));
    editor->setSize (1600, 1000);
    editor->addToDesktop (0);
    editor->setVisible (true);

    // The play head stood at the start a moment: the editor's timer applied
    // what automation and the first section give the desk there.
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    engine->getTransport().position = 0.0;

    for (int b = 0; b < 4; ++b)
    {
        block.clear();
        engine->processBlock (block, midi);
    }

    ASSERT_TRUE (MessageLoop::runUntil ([&] { return engine->getParameterQueue().getNumPending() == 0; }, 20000));

    const auto rendered = render (*engine, folder.getChildFile ("master.wav"));
    ASSERT_EQ (rendered.getNumSamples(), times.blocks * blockSize);

    ASSERT_TRUE (EngineTestHelpers::bringToRestWithFilesReady (*engine));
    startTransport (engine->getTransport());
    Device device (*engine, times.blocks);
    device.start();
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return device.done.load(); }, 60000));

    Difference difference;

    for (int b = 0; b < times.blocks; ++b)
    {
        juce::AudioBuffer<float> played (2, blockSize);

        for (int ch = 0; ch < 2; ++ch)
            played.copyFrom (ch, 0, device.played, ch, b * blockSize, blockSize);

        difference.compare (played, rendered, b, b * blockSize);
    }

    EXPECT_EQ (difference.differingBlocks, 0) << difference.describe();

    editor.reset();
    MessageLoop::runFor (10);
}
