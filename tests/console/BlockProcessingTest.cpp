#include "console/ConsoleProcessor.h"
#include "console/ConsoleSurface.h"
#include "support/CountingAudioFormat.h"
#include "support/WatchedWavFormat.h"
#include "support/NoAllocationCheck.h"
#include "support/EngineTestHelpers.h"
#include "support/HeldRender.h"
#include "support/Polling.h"
#include "support/TestEnvironment.h"
#include "support/TestSignals.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    constexpr int settleBlocks = 48;   // a quarter of a second: trims, ramps and smoothers at rest

    int countEvents (const ConsoleProcessor& engine, uint16_t code)
    {
        int count = 0;
        const auto total = engine.getDiagnosticsEvents().totalCount.load();

        for (uint32_t i = 0; i < total && i < DiagnosticsEventRing::capacity; ++i)
            if (engine.getDiagnosticsEvents().events[i].code == code)
                ++count;

        return count;
    }

    std::vector<float> eventValues (const ConsoleProcessor& engine, uint16_t code)
    {
        std::vector<float> values;
        const auto total = engine.getDiagnosticsEvents().totalCount.load();

        for (uint32_t i = 0; i < total && i < DiagnosticsEventRing::capacity; ++i)
            if (engine.getDiagnosticsEvents().events[i].code == code)
                values.push_back (engine.getDiagnosticsEvents().events[i].value);

        return values;
    }

    /** A mono float WAV whose sample i is generator (i). */
    juce::File writeWav (const juce::File& file, double fileRate, int frames, const std::function<float (int)>& generator)
    {
        juce::AudioBuffer<float> data (1, frames);

        for (int i = 0; i < frames; ++i)
            data.setSample (0, i, generator (i));

        file.deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file),
                                                                              fileRate, 1, 32, {}, 0));
        writer->writeFromAudioSampleBuffer (data, 0, frames);
        return file;
    }

    float sine (int i) { return TestSignals::tone (0.5, i); }

    using TestSignals::amplitude;

    class BlockProcessingTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            engine->getAudioFileFormats().registerBasicFormats();
            // A neutral desk: the gain figures below are the design's, not a rolled unit's.
            engine->getUnitCharacter() = ConsoleUnitCharacter {};
            engine->prepareToPlay (rate, blockSize);
            engine->getTransport().sampleRate = rate;   // the main window's job in the application
        }

        void setParameter (const juce::String& id, float value)
        {
            EngineTestHelpers::setParameter (*engine, id, value);
        }

        /** Runs one block of `channels` x `samples`, every input carrying the
            test tone at `input` amplitude (continuous from block to block). */
        juce::AudioBuffer<float> run (int channels = 2, int samples = blockSize, float input = 0.0f)
        {
            auto buffer = EngineTestHelpers::toneBlock (channels, samples, { 0, 1, 2, 3 }, input, inputSamples);
            juce::MidiBuffer midi;
            engine->processBlock (buffer, midi);
            return buffer;
        }

        juce::int64 inputSamples = 0;

        /** Plays a file on channel 0 hard left at unity, from the transport's start. */
        void startFileOnChannelZero (const juce::File& file)
        {
            ASSERT_TRUE (engine->loadChannelFile (0, file.getFullPathName(), -1));
            engine->setStandaloneHost (true);
            setParameter ("ch0_pan", -100.0f);

            // The channel tap: the strip's output before the master section.
            ConsoleProbe::renderCaptureActive (*engine) = true;
            ConsoleProbe::renderTarget (*engine) = 0;
            ConsoleProbe::renderIndex (*engine) = 0;

            for (int i = 0; i < settleBlocks; ++i)   // trim and pan settle, transport still stopped
                run();

            startTransport (engine->getTransport());
        }

        /** Watches the reads of the engine's files from now on: the
            read-ahead thread's reads wait while they reach past `limit` (a
            slow disk), and the reads of this thread (the audio thread's
            stand-in) are counted. A read that starts at or past `servedFrom`
            goes through: the read-ahead thread still filling the ring at a
            place the play head has left, further on in the file. */
        struct ReadGate
        {
            std::atomic<juce::int64> limit { std::numeric_limits<juce::int64>::max() };
            std::atomic<juce::int64> servedFrom { std::numeric_limits<juce::int64>::max() };
            std::atomic<bool> holding { false };
            std::atomic<int> audioThreadReads { 0 };
            std::thread::id audioThread = std::this_thread::get_id();
        };

        std::shared_ptr<ReadGate> gateTheFileReads()
        {
            const auto gate = std::make_shared<ReadGate>();
            engine->getAudioFileFormats().clearFormats();
            engine->getAudioFileFormats().registerFormat (new WatchedWavFormat ([gate] (juce::int64 start, int count)
            {
                if (std::this_thread::get_id() == gate->audioThread)
                {
                    ++gate->audioThreadReads;
                    return;
                }

                while (start + count > gate->limit.load() && start < gate->servedFrom.load())
                {
                    gate->holding = true;
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                }
            }), true);

            return gate;
        }

        juce::File folder = TestEnvironment::freshFolder ("block");
        std::unique_ptr<ConsoleProcessor> engine = std::make_unique<ConsoleProcessor>();
    };
}

//==============================================================================
TEST_F (BlockProcessingTest, EmptyBlocksComeBackUntouchedAndLogNothing)
{
    const auto eventsBefore = engine->getDiagnosticsEvents().totalCount.load();

    juce::AudioBuffer<float> noSamples (2, 0);
    juce::AudioBuffer<float> noChannels (0, 64);
    juce::MidiBuffer midi;
    engine->processBlock (noSamples, midi);
    engine->processBlock (noChannels, midi);

    EXPECT_EQ (engine->getDiagnosticsEvents().totalCount.load(), eventsBefore);
}

TEST_F (BlockProcessingTest, SuspendedEngineIsSilentAndKeepsItsTapePhases)
{
    ConsoleProbe::audioSuspended (*engine) = true;
    const auto wow = engine->getTapeDeck().wowPhase;

    auto out = run (2, blockSize, 0.5f);
    EXPECT_EQ (out.getMagnitude (0, blockSize), 0.0f);
    EXPECT_EQ (engine->getTapeDeck().wowPhase, wow);
}

TEST_F (BlockProcessingTest, OversizedBlockIsSilentLoggedOnceAndStillAdvancesThePhases)
{
    const auto wow = engine->getTapeDeck().wowPhase;

    auto out = run (2, blockSize + 1, 0.5f);
    EXPECT_EQ (out.getMagnitude (0, blockSize + 1), 0.0f);
    EXPECT_GT (engine->getTapeDeck().wowPhase, wow);
    EXPECT_EQ (countEvents (*engine, OVERSIZED_BLOCK), 1);

    run (2, blockSize + 1, 0.5f);
    EXPECT_EQ (countEvents (*engine, OVERSIZED_BLOCK), 1);

    // A block that fits runs again; a new preparation arms the event again.
    auto fits = run (2, blockSize, 0.5f);
    EXPECT_GT (fits.getMagnitude (0, blockSize), 0.0f);

    engine->prepareToPlay (rate, blockSize);
    run (2, blockSize * 2);
    EXPECT_EQ (countEvents (*engine, OVERSIZED_BLOCK), 2);

    const auto total = engine->getDiagnosticsEvents().totalCount.load();
    const auto& last = engine->getDiagnosticsEvents().events[(total - 1) & DiagnosticsEventRing::indexMask];
    EXPECT_EQ (last.a, blockSize * 2);
    EXPECT_EQ (last.b, blockSize);
}

TEST_F (BlockProcessingTest, NonFiniteInputIsZeroedAndLoggedOnce)
{
    juce::AudioBuffer<float> buffer (4, blockSize);
    buffer.clear();
    buffer.setSample (3, 10, std::numeric_limits<float>::quiet_NaN());
    buffer.setSample (0, 20, std::numeric_limits<float>::infinity());
    juce::MidiBuffer midi;
    engine->processBlock (buffer, midi);

    for (int ch = 0; ch < 4; ++ch)
        for (int i = 0; i < blockSize; ++i)
            ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i)));

    EXPECT_EQ (countEvents (*engine, NAN_DETECTED), 1);

    buffer.setSample (1, 5, std::numeric_limits<float>::quiet_NaN());
    engine->processBlock (buffer, midi);
    EXPECT_EQ (countEvents (*engine, NAN_DETECTED), 1);
}

TEST_F (BlockProcessingTest, DuringARenderOnlyTheRenderThreadRunsTheConsole)
{
    engine->setStandaloneHost (true);
    engine->getTransport().sessionLength.store (1.0);

    {
        // A render held inside its first block, its play head playing: the
        // device thread gets silence and leaves the play head where it is.
        HeldRender render (*engine, folder);
        ASSERT_TRUE (render.waitUntilHeld());
        ASSERT_TRUE (engine->getTransport().playing.load());
        const double renderPosition = engine->getTransport().position.load();

        auto deviceBlock = run (2, blockSize, 0.5f);
        EXPECT_EQ (deviceBlock.getMagnitude (0, blockSize), 0.0f);
        EXPECT_EQ (engine->getTransport().position.load(), renderPosition);
    }

    // The device thread runs the console again once the render is over.
    for (int i = 0; i < settleBlocks; ++i)
        run (2, blockSize, 0.5f);

    EXPECT_GT (run (2, blockSize, 0.5f).getMagnitude (0, blockSize), 0.0f);
    engine->getTransport().playing = false;

    // The render's own thread runs the console, and its blocks leave the
    // play head to the render: each starts where the render put it.
    const auto file = writeWav (folder.getChildFile ("render-tone.wav"), rate, (int) rate / 4, sine);
    ASSERT_TRUE (engine->loadChannelFile (0, file.getFullPathName(), -1));

    int blocks = 0, blocksOffTheirStart = 0;
    engine->onRenderBlock = [&] (double seconds)
    {
        ++blocks;
        blocksOffTheirStart += std::abs (engine->getTransport().position.load() - seconds) > 0.5 / rate ? 1 : 0;
    };

    const auto output = folder.getChildFile ("render.wav");
    bool rendered = false;
    std::thread renderThread ([&] { rendered = engine->renderMasterOut (RenderFormat { 2, 0.0 }, output, rate, {}); });
    renderThread.join();
    engine->onRenderBlock = nullptr;

    ASSERT_TRUE (rendered) << engine->getLastRenderStatistics().failureText;
    EXPECT_GT (blocks, 10);
    EXPECT_EQ (blocksOffTheirStart, 0);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (output));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> written ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&written, 0, written.getNumSamples(), 0, true, true);
    EXPECT_GT (written.getMagnitude (0, 0, written.getNumSamples()), 0.01f);
}

//==============================================================================
TEST_F (BlockProcessingTest, DeviceInputReachesTheMasterThroughMuteFaderAndPan)
{
    // Quiet enough for the master section's input stage to stay linear.
    constexpr float level = 0.05f;

    for (int i = 0; i < settleBlocks; ++i)
        run (2, blockSize, level);

    // Centre pan: equal power on both sides; both inputs sum on the master.
    // The preamp's colour, the high-passes and the master section stay within
    // 1 % of the plain gain structure, but for the summing amplifier's own
    // small-signal gain g / tanh g, with g = 1.06 + 0.08 sqrt (1 / 8) for
    // one sounding source (the master's direct channels).
    auto out = run (2, blockSize, level);
    const float summing = 1.0882843f / std::tanh (1.0882843f);
    const float centre = summing * level * std::cos (juce::MathConstants<float>::halfPi * 0.5f);
    EXPECT_NEAR (amplitude (out, 0), 2.0f * centre, 0.01f * 2.0f * centre);
    EXPECT_NEAR (amplitude (out, 1), 2.0f * centre, 0.01f * 2.0f * centre);

    // A fader at -20 dB, channel 1 muted.
    setParameter ("ch0_fader", -20.0f);
    setParameter ("ch1_mute", 1.0f);

    for (int i = 0; i < settleBlocks; ++i)
        run (2, blockSize, level);

    out = run (2, blockSize, level);
    EXPECT_NEAR (amplitude (out, 0), 0.1f * centre, 0.01f * 0.1f * centre);

    // Soloing channel 1 leaves nothing audible from channel 0.
    setParameter ("ch1_mute", 0.0f);
    setParameter ("ch1_solo", 1.0f);

    for (int i = 0; i < settleBlocks; ++i)
        run (2, blockSize, level);

    out = run (2, blockSize, level);
    EXPECT_NEAR (amplitude (out, 0), centre, 0.01f * centre);
}

TEST_F (BlockProcessingTest, MonoAndWideDevicesGetTheMasterOnTheirFirstTwoChannels)
{
    for (int i = 0; i < settleBlocks; ++i)
        run (1, blockSize, 0.5f);

    auto mono = run (1, blockSize, 0.5f);
    EXPECT_GT (mono.getMagnitude (0, 0, blockSize), 0.1f);

    for (int i = 0; i < settleBlocks; ++i)
        run (4, blockSize, 0.5f);

    auto wide = run (4, blockSize, 0.5f);
    EXPECT_GT (wide.getMagnitude (1, 0, blockSize), 0.1f);
    EXPECT_EQ (wide.getMagnitude (2, 0, blockSize), 0.0f);
    EXPECT_EQ (wide.getMagnitude (3, 0, blockSize), 0.0f);
}

TEST_F (BlockProcessingTest, SilentChannelsAreSkippedAfterASecondWithMetersAtSilence)
{
    EXPECT_EQ (engine->getMeterSnapshot().inputChannelCount, 0);

    const int blocksPerSecond = (int) (rate / blockSize) + 2;

    for (int i = 0; i < blocksPerSecond; ++i)
        run (2, blockSize, 0.0f);

    EXPECT_EQ (engine->getMeterSnapshot().inputChannelCount, 2);

    for (int c = 0; c < 8; ++c)
    {
        EXPECT_EQ (engine->getMeterSnapshot().channelPeakL[c], -100.0f) << c;
        EXPECT_EQ (engine->getMeterSnapshot().channelRmsR[c], -100.0f) << c;
    }

    EXPECT_LT (engine->getMeterSnapshot().masterPeakL, -80.0f);   // the summing amplifier's noise floor

    // Signal wakes the channel in the same block; its meter follows.
    run (2, blockSize, 0.25f);
    EXPECT_GT (engine->getMeterSnapshot().channelPeakL[0], -100.0f);
    EXPECT_TRUE (engine->getMeterSnapshot().channelSignalPresent[0]);
    EXPECT_FALSE (engine->getMeterSnapshot().channelSignalPresent[2]);
    EXPECT_GT (engine->getMeterSnapshot().masterPeakL, -100.0f);
}

TEST_F (BlockProcessingTest, BypassedBlockPassesAudioAndOnlyMeasuresTheMaster)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    buffer.clear();
    buffer.setSample (0, 3, 0.5f);
    juce::MidiBuffer midi;
    engine->processBlockBypassed (buffer, midi);

    EXPECT_EQ (buffer.getSample (0, 3), 0.5f);
    EXPECT_NEAR (engine->getMeterSnapshot().masterPeakL, 20.0f * std::log10 (0.5f), 1e-4f);
    EXPECT_EQ (engine->getMeterSnapshot().masterPeakR, -100.0f);
    EXPECT_EQ (engine->getMeterSnapshot().channelPeakL[0], -100.0f);
}

//==============================================================================
TEST_F (BlockProcessingTest, SameRateFilePlaysAtThePlayHeadPositionAfterItsFadeIn)
{
    // The slot's own tests show the read is sample-exact; here the file
    // reaches the master in step with the transport. One sample of offset
    // would move a 3 kHz tone by 0.2 at this amplitude; the channel's
    // high-passes move it by less than 0.03.
    const auto file = writeWav (folder.getChildFile ("tone.wav"), rate, 48000, sine);
    startFileOnChannelZero (file);

    run();
    EXPECT_EQ (ConsoleProbe::renderCaptureBuffer (*engine).getSample (0, 0), 0.0f);   // the declick starts from silence

    for (int block = 1; block < 40; ++block)
    {
        run();
        const auto& out = ConsoleProbe::renderCaptureBuffer (*engine);
        const int start = block * blockSize;

        if (start < 4800)   // the declick and the high-passes settle
            continue;

        for (int i = 0; i < blockSize; ++i)
            ASSERT_NEAR (out.getSample (0, i), sine (start + i), 0.03f) << "block " << block << " sample " << i;

        EXPECT_EQ (out.getMagnitude (1, 0, blockSize), 0.0f);
    }

    EXPECT_TRUE (ConsoleSurface (*engine).tapeMachine().reelPlaying);
    EXPECT_NEAR (ConsoleSurface (*engine).tapeMachine().reelPosition, 40.0 * blockSize / rate, 1e-9);
}

TEST_F (BlockProcessingTest, FileAtAnotherRateIsResampledToTheEnginesRate)
{
    // The same tone written at 44.1 kHz must come out as the tone at 48 kHz.
    const auto file = writeWav (folder.getChildFile ("tone44.wav"), 44100.0, 44100, [] (int i)
    {
        return TestSignals::tone (0.5, i, 44100.0);
    });
    startFileOnChannelZero (file);

    for (int block = 0; block < 40; ++block)
    {
        run();
        const auto& out = ConsoleProbe::renderCaptureBuffer (*engine);

        if (block < 20)
            continue;

        for (int i = 0; i < blockSize; ++i)
            ASSERT_NEAR (out.getSample (0, i), sine (block * blockSize + i), 0.03f) << "block " << block << " sample " << i;
    }
}

TEST_F (BlockProcessingTest, StopAndLocateFadeTheFilesBeforeTheReadingPositionMoves)
{
    const auto file = writeWav (folder.getChildFile ("long.wav"), rate, 96000, sine);
    startFileOnChannelZero (file);

    // Follows the reading position and the file gain from block to block.
    double lastPosition = ConsoleProbe::filePlaybackExpectedPosition (*engine);
    int blocksAtSilence = 0;

    const auto playBlocks = [&] (int blocks)
    {
        for (int b = 0; b < blocks; ++b)
        {
            const float gainBefore = ConsoleProbe::filePlaybackGain (*engine).getCurrentValue();
            run();
            const double position = ConsoleProbe::filePlaybackExpectedPosition (*engine);
            const bool jumped = std::abs (position - (lastPosition + blockSize / rate)) > 1e-9
                                 && std::abs (position - lastPosition) > 1e-9;

            // The reading position may only jump while the files are silent.
            if (jumped)
            {
                EXPECT_EQ (gainBefore, 0.0f) << "jump at " << position;
            }

            if (ConsoleProbe::filePlaybackGain (*engine).getCurrentValue() == 0.0f)
                ++blocksAtSilence;

            lastPosition = position;
        }
    };

    playBlocks (10);
    EXPECT_EQ (blocksAtSilence, 0);
    EXPECT_EQ (ConsoleProbe::filePlaybackGain (*engine).getCurrentValue(), 1.0f);

    engine->getTransport().position = 1.0;   // a locate while playing

    // The 480-sample fade-out ends inside the second block; the files stay
    // silent there until the read-ahead thread holds the new place, then
    // fade in.
    playBlocks (2);
    ASSERT_TRUE (Polling::waitUntil ([&]
    {
        playBlocks (1);
        return ConsoleProbe::filePlaybackGain (*engine).getCurrentValue() == 1.0f;
    }, std::chrono::seconds (20)));
    EXPECT_GE (blocksAtSilence, 1);
    EXPECT_NEAR (ConsoleProbe::filePlaybackExpectedPosition (*engine), engine->getTransport().position.load() - blockSize / rate, 1e-9);

    engine->getTransport().playing = false;  // a stop: fades out where it stands
    playBlocks (4);
    EXPECT_EQ (ConsoleProbe::filePlaybackGain (*engine).getCurrentValue(), 0.0f);
    EXPECT_EQ (countEvents (*engine, TRANSPORT_LOCATE), 1);
    EXPECT_EQ (countEvents (*engine, TRANSPORT_STOP), 1);
}

/*  Live, the read-ahead thread serves every new place of the files: after a
    locate while playing, and after a stop, a locate while stopped and a
    start, the audio thread never reads a file itself. The files come back
    in step with the play head, and after a locate while stopped they fade
    in from the start's first block. */
TEST_F (BlockProcessingTest, LocatesAndStartsAreServedByTheReadAheadThreadNeverByTheAudioThread)
{
    using CountingAudioFormat::readsOnThisThread;
    engine->getAudioFileFormats().clearFormats();
    engine->getAudioFileFormats().registerFormat (new CountingAudioFormat::CountingWavFormat(), true);

    const auto file = writeWav (folder.getChildFile ("long.wav"), rate, 6 * 48000, sine);
    startFileOnChannelZero (file);
    auto& slot = engine->getChannelFileSlots()[0];

    const auto untilFilesPlay = [&]
    {
        return Polling::waitUntil ([&]
        {
            run();
            return ConsoleProbe::filePlaybackGain (*engine).getCurrentValue() == 1.0f;
        }, std::chrono::seconds (20));
    };

    // The file plays in step with the play head: checked once the fade-in
    // and the channel's high-passes have settled. Each block comes once the
    // ring holds it, as a device's would after its period.
    const auto expectInStep = [&]
    {
        for (int b = 0; b < 20; ++b)
        {
            EngineTestHelpers::waitForRingsAhead (*engine, blockSize, std::chrono::milliseconds (500));
            run();
        }

        const auto start = (int) std::lround (ConsoleProbe::filePlaybackExpectedPosition (*engine) * rate);

        for (int i = 0; i < blockSize; ++i)
            ASSERT_NEAR (ConsoleProbe::renderCaptureBuffer (*engine).getSample (0, i), sine (start + i), 0.03f) << "at frame " << start + i;
    };

    ASSERT_TRUE (untilFilesPlay());
    ASSERT_TRUE (Polling::waitUntil ([&] { return slot.framesAhead() >= 8192; }, std::chrono::seconds (20)));
    readsOnThisThread = 0;

    for (const double to : { 3.0, 0.5, 4.5 })
    {
        engine->getTransport().position = to;   // a locate while playing
        ASSERT_TRUE (untilFilesPlay()) << to;
        expectInStep();
        EXPECT_EQ (readsOnThisThread, 0) << "the locate to " << to << " s";
    }

    engine->getTransport().playing = false;
    run (); run (); run ();

    for (const double to : { 1.0, 5.0 })
    {
        engine->getTransport().position = to;   // a locate while stopped

        // The stopped blocks ask until they find every ring ready there.
        ASSERT_TRUE (Polling::waitUntil ([&]
        {
            run();
            return ConsoleProbe::fileReadyPosition (*engine) == to;
        }, std::chrono::seconds (20))) << to;

        startTransport (engine->getTransport());
        run();
        EXPECT_GT (ConsoleProbe::filePlaybackGain (*engine).getCurrentValue(), 0.0f) << "the start at " << to << " s";
        expectInStep();
        EXPECT_EQ (readsOnThisThread, 0) << "the start at " << to << " s";

        engine->getTransport().playing = false;
        run (); run (); run ();
    }
}

/*  A read-ahead thread that cannot get past a place in the file (a slow
    disk, a stalled share): after a locate while playing, and after a stop,
    a locate while stopped and a start, the channel plays what the ring
    holds and is silent beyond it; the audio thread never reads the file
    itself, so it never waits for the disk. Once the thread gets on, the
    channel comes back in, in step with the play head. */
TEST_F (BlockProcessingTest, AChannelWhoseRingIsBehindIsSilentAndTheAudioThreadNeverReadsItsFile)
{
    const auto gate = gateTheFileReads();
    const auto release = [gate] { gate->limit = std::numeric_limits<juce::int64>::max(); };
    const struct ReleaseAtEnd { std::function<void()> release; ~ReleaseAtEnd() { release(); } } releaseAtEnd { release };

    const auto file = writeWav (folder.getChildFile ("long.wav"), rate, 6 * 48000, sine);
    startFileOnChannelZero (file);

    const auto filePlays = [&] { return engine->getMeterSnapshot().channelTrimPeak[0] > MeterSnapshot::silenceDb; };

    ASSERT_TRUE (Polling::waitUntil ([&]
    {
        run();
        return ConsoleProbe::filePlaybackGain (*engine).getCurrentValue() == 1.0f;
    }, std::chrono::seconds (20)));

    // The ring's thread is held up 0.2 s after `to`. What it reads further
    // on, a second past that, is still the place the play head left.
    const auto holdAt = [&] (double to)
    {
        const auto limit = (juce::int64) std::lround (to * rate) + 9600;
        gate->limit = limit;
        gate->servedFrom = limit + (juce::int64) rate;
        gate->holding = false;
    };

    // Where the ring's thread is held up, the file's place: from `to` on,
    // the thread gets 0.2 s of the file, then waits. Half a second of
    // blocks: the channel comes in while the ring holds the file and is
    // silent past it.
    const auto playIntoTheStall = [&] (double to)
    {
        const auto limit = (juce::int64) std::lround (to * rate) + 9600;
        int blocksPlayed = 0;

        for (int b = 0; b < 94; ++b)
        {
            run();
            const auto frame = (juce::int64) std::lround (ConsoleProbe::filePlaybackExpectedPosition (*engine) * rate);

            if (filePlays())
                ++blocksPlayed;

            if (frame >= limit)
            {
                EXPECT_FALSE (filePlays()) << "at frame " << frame << ", the ring held up at " << limit;
            }
        }

        EXPECT_GT (blocksPlayed, 0) << "the channel never came in from " << to << " s";
        EXPECT_EQ (gate->audioThreadReads.load(), 0) << "from " << to << " s";
    };

    // Then the thread gets on: the channel comes back in step with the play head.
    const auto comesBackInStep = [&] (double to)
    {
        release();
        ASSERT_TRUE (Polling::waitUntil ([&] { run(); return filePlays(); }, std::chrono::seconds (20))) << to;

        for (int b = 0; b < 20; ++b)
        {
            EngineTestHelpers::waitForRingsAhead (*engine, blockSize, std::chrono::milliseconds (500));
            run();
        }

        const auto start = (int) std::lround (ConsoleProbe::filePlaybackExpectedPosition (*engine) * rate);

        for (int i = 0; i < blockSize; ++i)
            ASSERT_NEAR (ConsoleProbe::renderCaptureBuffer (*engine).getSample (0, i), sine (start + i), 0.03f) << "at frame " << start + i;

        EXPECT_EQ (gate->audioThreadReads.load(), 0) << "from " << to << " s";
    };

    // A locate while playing: the block after the files' fade-out points
    // the rings at the new place. The blocks of the fade-out still play the
    // old place, and blocks fed by hand may read past a ring that is behind
    // there: the reads are counted from the locate on.
    holdAt (3.0);
    engine->getTransport().position = 3.0;

    ASSERT_TRUE (Polling::waitUntil ([&]
    {
        run();
        return ConsoleProbe::filePlaybackGain (*engine).getCurrentValue() == 0.0f;
    }, std::chrono::seconds (20)));

    gate->audioThreadReads = 0;
    run();

    ASSERT_TRUE (Polling::waitUntil ([&] { return gate->holding.load(); }, std::chrono::seconds (20)));
    playIntoTheStall (3.0);
    comesBackInStep (3.0);

    // A stop, a locate while stopped and a start.
    engine->getTransport().playing = false;
    run (); run (); run ();

    holdAt (1.0);
    gate->audioThreadReads = 0;
    engine->getTransport().position = 1.0;
    run();

    ASSERT_TRUE (Polling::waitUntil ([&] { return gate->holding.load(); }, std::chrono::seconds (20)));
    startTransport (engine->getTransport());
    playIntoTheStall (1.0);
    comesBackInStep (1.0);
}

/*  On a device, where every block is due at its time, a ring that runs
    dry in steady playback (its thread held up by a slow disk) leaves the
    channel silent from where the ring ends; the audio thread never reads
    the file itself, and once the thread gets on the channel comes back in,
    in step with the play head. */
TEST_F (BlockProcessingTest, OnADeviceAChannelWhoseRingRunsDryInSteadyPlaybackIsSilentAndTheAudioThreadNeverReadsItsFile)
{
    const auto gate = gateTheFileReads();
    const auto release = [gate] { gate->limit = std::numeric_limits<juce::int64>::max(); };
    const struct ReleaseAtEnd { std::function<void()> release; ~ReleaseAtEnd() { release(); } } releaseAtEnd { release };

    engine->setBlocksFromDevice (true);
    const auto file = writeWav (folder.getChildFile ("long.wav"), rate, 6 * 48000, sine);
    startFileOnChannelZero (file);
    auto& slot = engine->getChannelFileSlots()[0];

    const auto filePlays = [&] { return engine->getMeterSnapshot().channelTrimPeak[0] > MeterSnapshot::silenceDb; };
    const auto playFrame = [&] { return (juce::int64) std::lround (ConsoleProbe::filePlaybackExpectedPosition (*engine) * rate); };

    ASSERT_TRUE (Polling::waitUntil ([&]
    {
        run();
        return ConsoleProbe::filePlaybackGain (*engine).getCurrentValue() == 1.0f;
    }, std::chrono::seconds (20)));
    ASSERT_TRUE (Polling::waitUntil ([&] { return slot.framesAhead() >= 8192; }, std::chrono::seconds (20)));

    // The thread may read on to 0.6 s after the play head, past all that
    // the ring can hold now, then no further.
    const auto limit = playFrame() + 28800;
    gate->limit = limit;
    gate->audioThreadReads = 0;
    int blocksPastTheLimit = 0;

    while (blocksPastTheLimit < 100)
    {
        run();

        if (playFrame() > limit)
        {
            ++blocksPastTheLimit;
            EXPECT_FALSE (filePlays()) << "at frame " << playFrame() << ", the ring held up at " << limit;
        }
    }

    EXPECT_EQ (gate->audioThreadReads.load(), 0);

    // The thread gets on: the channel comes back in step with the play head.
    release();
    ASSERT_TRUE (Polling::waitUntil ([&] { run(); return filePlays(); }, std::chrono::seconds (20)));

    for (int b = 0; b < 20; ++b)
    {
        EngineTestHelpers::waitForRingsAhead (*engine, blockSize, std::chrono::milliseconds (500));
        run();
    }

    const auto start = (int) playFrame();

    for (int i = 0; i < blockSize; ++i)
        ASSERT_NEAR (ConsoleProbe::renderCaptureBuffer (*engine).getSample (0, i), sine (start + i), 0.03f) << "at frame " << start + i;

    EXPECT_EQ (gate->audioThreadReads.load(), 0);
    EXPECT_EQ (ConsoleProbe::filePlaybackGain (*engine).getCurrentValue(), 1.0f);
}

TEST_F (BlockProcessingTest, TransportEventsAndPublishedValues)
{
    const auto file = writeWav (folder.getChildFile ("three.wav"), rate, 3 * 48000, [] (int) { return 0.0f; });
    engine->setStandaloneHost (true);
    ASSERT_TRUE (engine->loadChannelFile (0, file.getFullPathName(), -1));
    run();

    EXPECT_EQ (eventValues (*engine, SESSION_LENGTH), std::vector<float> { 3.0f });
    EXPECT_EQ (ConsoleSurface (*engine).tapeMachine().reelLength, 60.0);   // the reel never shrinks below its start size

    engine->getTransport().position = 0.5;
    startTransport (engine->getTransport());
    run();
    // Logged with the position the block has reached.
    EXPECT_EQ (eventValues (*engine, TRANSPORT_PLAY), std::vector<float> { (float) (0.5 + blockSize / rate) });

    // Three blocks' worth of jump is no locate; five blocks' worth is.
    engine->getTransport().position = engine->getTransport().position.load() + 3.0 * blockSize / rate;
    run();
    EXPECT_EQ (countEvents (*engine, TRANSPORT_LOCATE), 0);
    engine->getTransport().position = engine->getTransport().position.load() + 5.0 * blockSize / rate;
    run();
    EXPECT_EQ (countEvents (*engine, TRANSPORT_LOCATE), 1);

    // A loop wraps before the session end stops the transport.
    engine->getTransport().loopStart = 1.0;
    engine->getTransport().loopEnd = 2.0;
    engine->getTransport().looping = true;
    engine->getTransport().position = 2.0 - 0.5 * blockSize / rate;
    run();
    EXPECT_NEAR (engine->getTransport().position.load(), 1.0, 1e-9);
    EXPECT_EQ (countEvents (*engine, TRANSPORT_LOCATE), 2);
    EXPECT_TRUE (ConsoleSurface (*engine).tapeMachine().reelPlaying);

    // Clearing the file drops the session length; the transport then runs on without an end.
    engine->clearChannelFile (0);
    run();
    EXPECT_EQ (eventValues (*engine, SESSION_LENGTH), (std::vector<float> { 3.0f, 0.0f }));

    // The play head reports the tempo to its clients.
    auto position = engine->getTransport().getPosition();
    ASSERT_TRUE (position.hasValue());
    EXPECT_EQ (position->getBpm().orFallback (0.0), 120.0);
}

TEST_F (BlockProcessingTest, ReelLengthFollowsTheLongestSessionAndNeverShrinks)
{
    const auto file = writeWav (folder.getChildFile ("long.wav"), 8000.0, 180 * 8000, [] (int) { return 0.0f; });
    engine->setStandaloneHost (true);
    ASSERT_TRUE (engine->loadChannelFile (3, file.getFullPathName(), -1));
    run();
    EXPECT_DOUBLE_EQ (ConsoleSurface (*engine).tapeMachine().reelLength, 180.0);

    engine->clearChannelFile (3);
    run();
    EXPECT_DOUBLE_EQ (ConsoleSurface (*engine).tapeMachine().reelLength, 180.0);
    EXPECT_EQ (countEvents (*engine, SESSION_LENGTH), 2);
}

//==============================================================================
TEST_F (BlockProcessingTest, PlayingFilesAllocatesNothingOnTheAudioThread)
{
    const auto sameRate = writeWav (folder.getChildFile ("a.wav"), rate, 48000, sine);
    const auto otherRate = writeWav (folder.getChildFile ("b.wav"), 44100.0, 44100, sine);

    for (int c = 0; c < 8; ++c)
        ASSERT_TRUE (engine->loadChannelFile (c, (c % 2 == 0 ? sameRate : otherRate).getFullPathName(), -1));

    engine->setStandaloneHost (true);
    setParameter ("ch2_aux1_on", 1.0f);
    setParameter ("ch2_aux1", -6.0f);
    engine->getConsoleModel().channels[4].route.setBusMask (0b11);
    engine->getConsoleModel().stereoLink[3] = true;
    startTransport (engine->getTransport());

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    // Warm up, then count: the device thread's steady state.
    for (int b = 0; b < 8; ++b)
        engine->processBlock (buffer, midi);

    std::size_t allocations = 0;
    std::thread audioThread ([&]
    {
        ScopedAllocationCounter counter;

        for (int b = 0; b < 200; ++b)
        {
            if (b == 100)
                engine->getTransport().position = 0.25;   // a locate on the way

            engine->processBlock (buffer, midi);
        }

        allocations = counter.count();
    });
    audioThread.join();

    EXPECT_NO_ALLOCATIONS (allocations);
    EXPECT_GT (engine->getMeterSnapshot().masterPeakL, -100.0f);
}
