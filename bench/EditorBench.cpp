#include "EditorBench.h"

#include "ThreadClock.h"
#include "BlockStats.h"

#include <app/ZorvConsoleApplication.h>
#include <editor/ConsoleEditor.h>
#include <console/ConsoleProcessor.h>
#include <platform/Platform.h>
#include <platform/TimerCost.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace juce
{
    // The step of the application's own message loop: waits for the next
    // event or message and dispatches it (juce_linux_Messaging.cpp).
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
    // JUCE installs its forgiving X error handler only for applications: a
    // window manager's property that Xvfb lacks must not end the run.
    int ignoreXError (Display*, XErrorEvent*) { return 0; }

    /** Every block the engine plays while the window is up, on whichever
        thread plays them: each block's times, split into the start-up (the
        device's first blocks, the window's first paints) and the timed
        part of the run, with the blocks that took longer than the device's
        period (those a device would have missed). */
    struct AudioBlockTimes
    {
        BlockStats stats;
        std::atomic<bool> timing { false };
        std::atomic<size_t> blocksTimed { 0 };   // written by the block's thread
        size_t timedPartFrom = 0;                // the first block of the timed part
        double periodUs = 0.0;

        void start (double blockPeriodUs)
        {
            periodUs = blockPeriodUs;
            stats.reserve ((size_t) (900.0e6 / juce::jmax (1.0, periodUs)));   // fifteen minutes of blocks
            timing.store (true);
        }

        /** From here on the blocks count as the timed part. */
        void markTimedPart() { timedPartFrom = blocksTimed.load(); }

        template <typename Block>
        void time (Block&& block)
        {
            if (! timing.load())
            {
                block();
                return;
            }

            stats.start();
            block();
            stats.stop();
            blocksTimed.store (stats.blocks.size());
        }

        /** Once no block is timed any more. */
        void print (const char* name) const
        {
            const auto from = std::min (timedPartFrom, stats.blocks.size());
            const std::pair<const char*, BlockStats> parts[] = {
                { "audio_startup", stats.part (0, from) },
                { "audio", stats.part (from, stats.blocks.size()) }
            };

            for (const auto& [part, blocks] : parts)
            {
                const juce::String prefix = juce::String (name) + "." + part;
                blocks.print (prefix.toRawUTF8(), true);
                std::printf ("%s.blocks: %d\n", prefix.toRawUTF8(), (int) blocks.blocks.size());
                std::printf ("%s.overruns: %d\n", prefix.toRawUTF8(), blocks.blocksOver (periodUs));
            }
        }
    };

    /** Between the device and the window's callback (the window routes the
        device through it): times each device block, and checks that the
        engine plays in no other callback of the device's. The play head
        moves only in the engine's blocks and nothing here locates it, so
        it stands where the last timed block left it at the next one;
        anywhere else, the engine played a block beside the device's. */
    class TimedPlayer : public juce::AudioIODeviceCallback
    {
    public:
        TimedPlayer (juce::AudioIODeviceCallback& c, const ConsoleProcessor& e, AudioBlockTimes& t)
            : callback (c), engine (e), times (t) {}

        void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                               int numOutputs, int numSamples,
                                               const juce::AudioIODeviceCallbackContext& context) override
        {
            const double before = engine.getTransport().position.load();

            if (lastBlockEnded && before != positionAfterLastBlock)
                blocksBeside.fetch_add (1, std::memory_order_relaxed);

            times.time ([&] { callback.audioDeviceIOCallbackWithContext (inputs, numInputs, outputs, numOutputs, numSamples, context); });
            positionAfterLastBlock = engine.getTransport().position.load();
            lastBlockEnded = true;
        }

        void audioDeviceAboutToStart (juce::AudioIODevice* device) override
        {
            lastBlockEnded = false;   // a start prepares the engine: no block before it counts
            callback.audioDeviceAboutToStart (device);
        }

        void audioDeviceStopped() override                           { callback.audioDeviceStopped(); }
        void audioDeviceError (const juce::String& message) override { callback.audioDeviceError (message); }

        /** Device blocks before which the engine had played a block elsewhere. */
        int blocksPlayedBeside() const noexcept { return blocksBeside.load(); }

    private:
        juce::AudioIODeviceCallback& callback;
        const ConsoleProcessor& engine;
        AudioBlockTimes& times;
        double positionAfterLastBlock = 0.0;   // the device's thread's own
        bool lastBlockEnded = false;
        std::atomic<int> blocksBeside { 0 };
    };

    /** Plays the engine block by block at the pace of a sound card, on its
        own thread, until it is stopped. */
    class PlayingThread
    {
    public:
        PlayingThread (ConsoleProcessor& e, AudioBlockTimes& t) : engine (e), times (t)
        {
            thread = std::thread ([this] { run(); });
        }

        ~PlayingThread()
        {
            running.store (false);
            thread.join();
        }

    private:
        void run()
        {
            const int blockSize = engine.getBlockSize();
            const auto period = std::chrono::duration<double> ((double) blockSize / engine.getSampleRate());
            juce::AudioBuffer<float> buffer (juce::jmax (2, engine.getTotalNumOutputChannels()), blockSize);
            juce::MidiBuffer midi;
            auto next = std::chrono::steady_clock::now();

            while (running.load())
            {
                buffer.clear();
                times.time ([&] { engine.processBlock (buffer, midi); });
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
                std::this_thread::sleep_until (next);
            }
        }

        ConsoleProcessor& engine;
        AudioBlockTimes& times;
        std::atomic<bool> running { true };
        std::thread thread;
    };

    /** Runs the message loop as the application does: asleep until an event
        or a message arrives. (runDispatchLoopUntil wakes every millisecond to
        look at the clock, which costs the thread time the application never
        spends.) The meters' 33 ms clock wakes it often enough to stop on time. */
    void runLikeTheApplication (double seconds)
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;

        while (juce::Time::getMillisecondCounterHiRes() < end)
            juce::dispatchNextMessageOnSystemQueue (false);
    }

    /** One run of the scenario; false when its figures cannot be trusted. */
    bool runOnce (const char* name, const std::function<std::unique_ptr<ConsoleProcessor>()>& makeEngine,
                  double seconds, bool tapePanelOpen)
    {
        using MainWindow = ZorvConsoleApplication::MainWindow;

        MainWindow::createEngine = makeEngine;
        auto window = std::make_unique<MainWindow> ("Zorv Console");
        MainWindow::createEngine = nullptr;

        auto* editor = dynamic_cast<ConsoleEditor*> (window->getContentComponent());
        auto& engine = *window->processor;

        if (editor == nullptr)
        {
            std::fprintf (stderr, "%s: the window has no console editor\n", name);
            return false;
        }

        engine.getTransport().playing.store (true);
        window->showForFirstTime();

        // Without a sound card (as under Xvfb) a thread plays the device's
        // part; with a device (a JACK server running) its own thread does.
        AudioBlockTimes times;
        times.start (1.0e6 * engine.getBlockSize() / engine.getSampleRate());
        TimedPlayer timedPlayer (window->deviceBlocks(), engine, times);
        bool failed = false;
        std::unique_ptr<PlayingThread> player;
        auto* device = window->deviceManager.getCurrentAudioDevice();

        if (device == nullptr)
            player = std::make_unique<PlayingThread> (engine, times);
        else
            window->routeDeviceThrough (&timedPlayer);

        // Past the start-up work: the editor paints every strip once into a
        // throwaway image from 3 s after it is built (about a second), which
        // is no part of what playing costs.
        runLikeTheApplication (6.0);

        if (tapePanelOpen)
        {
            editor->toggleTapePanel();

            if (! editor->tapePanelOpen)
                std::fprintf (stderr, "%s: the TAPE panel did not open\n", name);
        }

        runLikeTheApplication (1.0);   // the panel slides in

        TimerCost::reset();
        TimerCost::setEnabled (true);
        times.markTimedPart();
        const auto startCpu = threadCpuSeconds();
        const auto startWall = juce::Time::getMillisecondCounterHiRes();

        runLikeTheApplication (seconds);

        const auto cpuMs = (threadCpuSeconds() - startCpu) * 1000.0;
        const auto wallSeconds = (juce::Time::getMillisecondCounterHiRes() - startWall) / 1000.0;
        TimerCost::setEnabled (false);
        times.timing.store (false);
        player.reset();   // joined: no block is being timed after this

        if (device != nullptr)
            window->routeDeviceThrough (nullptr);   // returns once its block is done

        // Played twice a device block, the engine runs at twice the speed
        // and every figure above is wrong.
        if (timedPlayer.blocksPlayedBeside() > 0)
        {
            std::fprintf (stderr, "%s: the engine played beside the device's blocks (before %d of them)\n",
                          name, timedPlayer.blocksPlayedBeside());
            failed = true;
        }

        times.print (name);

        double timersMs = 0.0;
        std::printf ("%s.message_ms_per_second: %.2f\n", name, cpuMs / wallSeconds);

        for (int t = 0; t < (int) TimerCost::Timer::count; ++t)
        {
            const auto timer = (TimerCost::Timer) t;
            const auto ms = TimerCost::secondsIn (timer) * 1000.0;
            timersMs += ms;
            std::printf ("%s.%s_ms_per_second: %.2f\n", name, TimerCost::nameOf (timer), ms / wallSeconds);
        }

        std::printf ("%s.paint_and_events_ms_per_second: %.2f\n", name, (cpuMs - timersMs) / wallSeconds);
        std::printf ("%s.audio_from_device: %d\n", name, device != nullptr ? 1 : 0);
        std::fflush (stdout);

        window.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);   // what the window left queued
        return ! failed;
    }
}

int runEditorScenario (const std::function<std::unique_ptr<ConsoleProcessor>()>& makeEngine,
                       const std::function<void (ConsoleProcessor&)>& addPlayingPass, double seconds)
{
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        std::fprintf (stderr, "ui_editor: no display (run it under xvfb-run)\n");
        return 0;
    }

    XSetErrorHandler (ignoreXError);
    ::setenv ("JACK_NO_START_SERVER", "1", 1);   // no sound server started for the window's device

    // The window keeps its settings in a folder of its own, not the user's.
    const juce::TemporaryFile rootName;
    const auto root = rootName.getFile();
    root.createDirectory();
    Platform::setFolderRootForTesting (root);

    int failed = 0;
    failed += runOnce ("ui_editor", makeEngine, seconds, false) ? 0 : 1;

    failed += runOnce ("ui_editor_pass", [&]
    {
        auto engine = makeEngine();

        if (engine != nullptr)
            addPlayingPass (*engine);

        return engine;
    }, seconds, false) ? 0 : 1;

    failed += runOnce ("ui_editor_tape_panel", makeEngine, seconds, true) ? 0 : 1;

    Platform::setFolderRootForTesting ({});
    root.deleteRecursively();
    return failed;
}
