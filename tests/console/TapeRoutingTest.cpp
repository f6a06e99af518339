/*
 * Tests the console engine's tape routing in channel-to-tape mode (routing mode 1) and bus-to-tape
 * mode (mode 2). Commands go through ConsoleProcessor, and results are read from the console
 * model, the meters, the diagnostics event ring and ConsoleProbe's view of the audio-side state.
 * Each test gets a fresh engine prepared at 48 kHz with 256-sample blocks and pushes tone blocks
 * through processBlock. Commands change the model at once, and the audio side picks up routing,
 * fades and crossfades only at the start of the next block. The cases cover refusal while return
 * channels hold files, takeover and restore of channels 17-32, rounding of the restored channel
 * count, the switch-off fade, quality crossfades and a command thread racing the block thread.
 */
#include "console/ConsoleProcessor.h"
#include "support/TestEnvironment.h"
#include "support/EngineTestHelpers.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace
{
    // All tests except the wow-and-flutter one run at this rate and block size, so one block is
    // 256 samples and a millisecond is 48 samples.
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    // 48 blocks of 256 samples is 12288 samples, 256 ms at 48 kHz; tests run this many blocks
    // before reading meters or settled states.
    constexpr int settleBlocks = 48;

    class TapeRoutingTest : public ::testing::Test
    {
    protected:
        // The unit character is replaced with a default-constructed one before preparing, so every
        // test starts from the same character.
        void SetUp() override
        {
            engine->getUnitCharacter() = ConsoleUnitCharacter {};
            engine->prepareToPlay (rate, blockSize);
        }

        // Parameters are set by string id through the shared helper, for example "ch19_pan" for
        // the pan of channel index 19.
        void set (const juce::String& id, float value) { EngineTestHelpers::setParameter (*engine, id, value); }

        float value (const juce::String& id) const
        {
            // Reads the stored atomic value directly from the parameter state, in the units it was
            // set in (-40 for a pan set to -40).
            return engine->getParameterState().getRawParameterValue (id)->load();
        }

        // Builds a tone block on the listed channel indices at the given level, processes it in
        // place and returns it so callers can read the output. With the default empty list the
        // helper is called with no tone channels.
        juce::AudioBuffer<float> run (std::initializer_list<int> channels = {}, float level = 0.05f, int numChannels = 32)
        {
            auto buffer = EngineTestHelpers::toneBlock (numChannels, blockSize, channels, level, samplesSent);
            juce::MidiBuffer midi;
            engine->processBlock (buffer, midi);
            return buffer;
        }

        // Kept across run calls and passed to toneBlock with every block.
        juce::int64 samplesSent = 0;
        std::unique_ptr<ConsoleProcessor> engine = std::make_unique<ConsoleProcessor>();
    };
}

//==============================================================================
TEST_F (TapeRoutingTest, ChannelModeIsRefusedWhileTheReturnChannelsHoldFiles)
{
    // The file goes into a fresh folder, so no earlier run's file is picked up.
    const auto folder = TestEnvironment::freshFolder ("tapeFiles");
    const auto file = folder.getChildFile ("one.wav");
    {
        // 4800 silent mono samples (100 ms at 48 kHz). The inner scope ends the writer before the
        // engine opens the file.
        juce::AudioBuffer<float> data (1, 4800);
        data.clear();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 1, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (data, 0, 4800);
    }

    // The engine's format manager needs the basic formats registered before it can open the WAV
    // file.
    engine->getAudioFileFormats().registerBasicFormats();
    engine->setStandaloneHost (true);
    // Index 20 is channel 21, one of the return channels that channel mode would take over.
    ASSERT_TRUE (engine->loadChannelFile (20, file.getFullPathName(), -1));

    // The event count is captured so the test can show that a refused switch logs nothing.
    const auto eventsBefore = engine->getDiagnosticsEvents().totalCount.load();
    EXPECT_FALSE (engine->setChannelToTape (true));
    EXPECT_FALSE (engine->getConsoleModel().tapeSystem.enabled);
    EXPECT_EQ (ConsoleProbe::requestedRoutingMode (*engine), 0);
    EXPECT_EQ (engine->getDiagnosticsEvents().totalCount.load(), eventsBefore);

    // The panel's and strips' command refuses before it leaves bus mode.
    engine->setBusToTape (true);
    // With bus mode on, the refusal is still reported, and engageChannelToTape fails without
    // touching the bus-mode state: enabled, routing mode 2 and last mode 2 all stay.
    EXPECT_TRUE (engine->channelToTapeRefused());
    EXPECT_FALSE (engine->engageChannelToTape());
    EXPECT_TRUE (engine->getConsoleModel().tapeSystem.enabled);
    EXPECT_EQ (engine->getConsoleModel().tapeSystem.routingMode, 2);
    EXPECT_EQ (engine->getConsoleModel().tapeSystem.lastRoutingMode, 2);
    engine->setBusToTape (false);

    // Once the return channel is empty, the refusal lifts and the switch succeeds.
    engine->clearChannelFile (20);
    EXPECT_FALSE (engine->channelToTapeRefused());
    EXPECT_TRUE (engine->setChannelToTape (true));
}

TEST_F (TapeRoutingTest, ChannelModeTakesOverTheReturnChannelsAndGivesThemBack)
{
    // Index 19 is channel 20, which becomes the return for channel 4. Its name and its pan of 60
    // must come back when channel mode ends.
    engine->getConsoleModel().channels[19].name = "Strings";
    // stereoLink[k] pairs channels 2k+1 and 2k+2, so pair 1 is channels 3-4 and its returns,
    // channels 19-20, form pair 9.
    engine->getConsoleModel().stereoLink[1] = true;
    set ("ch3_pan", -40.0f);
    set ("ch19_pan", 60.0f);

    ASSERT_TRUE (engine->setChannelToTape (true));

    auto& tape = engine->getConsoleModel().tapeSystem;
    EXPECT_TRUE (tape.enabled);
    // Switching on widens the desk to 32 channels and saves 8, the count before, for restoring
    // later.
    EXPECT_EQ (tape.routingMode, 1);
    EXPECT_EQ (engine->getConsoleModel().enabledChannels, 32);
    EXPECT_EQ (tape.preTapeChannelCount, 8);
    // Return channels start at index 16, so source index k plays back on 16 + k. Here 16 + 3 = 19
    // is named after channel 4.
    EXPECT_EQ (engine->getConsoleModel().channels[19].name, "Ch 4 [Tape]");
    EXPECT_NEAR (value ("ch19_pan"), -40.0f, 0.5f);   // the return follows its source's pan
    EXPECT_TRUE (engine->getConsoleModel().stereoLink[9]);
    // The source channel is marked to record to tape.
    EXPECT_TRUE (engine->getConsoleModel().channels[3].sendToTape);
    EXPECT_NE (tape.serial, 0u);

    // Switching off restores the saved names, pans, links and channel count.
    ASSERT_TRUE (engine->setChannelToTape (false));
    EXPECT_FALSE (tape.enabled);
    EXPECT_EQ (tape.lastRoutingMode, 1);
    EXPECT_EQ (engine->getConsoleModel().channels[19].name, "Strings");
    // Channel 21 had no name of its own and goes back to its default name.
    EXPECT_EQ (engine->getConsoleModel().channels[20].name, "Ch 21");
    EXPECT_NEAR (value ("ch19_pan"), 60.0f, 0.5f);
    EXPECT_FALSE (engine->getConsoleModel().stereoLink[9]);
    EXPECT_EQ (engine->getConsoleModel().enabledChannels, 8);
}

TEST_F (TapeRoutingTest, SwitchingChannelModeOffWhileNothingIsOnChangesNothing)
{
    // Off already, after bus mode was switched off: the names, pans and links
    // of channels 17-32 and the mode to come back to stay as they are.
    engine->setBusToTape (true);
    engine->setBusToTape (false);
    // These edits to the return channels are made while tape is off. A mode-off call that replayed
    // saved state would overwrite them.
    engine->getConsoleModel().channels[20].name = "Choir";
    engine->getConsoleModel().stereoLink[10] = true;
    engine->getConsoleModel().stereoFullLink[12] = true;
    set ("ch21_pan", 30.0f);

    auto& tape = engine->getConsoleModel().tapeSystem;
    // Precondition: the earlier bus-mode session left mode 2 as the mode to come back to.
    ASSERT_EQ (tape.lastRoutingMode, 2);
    const auto name17 = engine->getConsoleModel().channels[16].name;
    const auto eventsBefore = engine->getDiagnosticsEvents().totalCount.load();

    EXPECT_TRUE (engine->setChannelToTape (false));
    EXPECT_EQ (tape.lastRoutingMode, 2);
    EXPECT_FALSE (tape.enabled);
    EXPECT_EQ (engine->getConsoleModel().channels[20].name, "Choir");
    EXPECT_EQ (engine->getConsoleModel().channels[16].name, name17);
    EXPECT_TRUE (engine->getConsoleModel().stereoLink[10]);
    EXPECT_TRUE (engine->getConsoleModel().stereoFullLink[12]);
    EXPECT_NEAR (value ("ch21_pan"), 30.0f, 0.5f);
    EXPECT_EQ (engine->getConsoleModel().enabledChannels, 8);
    EXPECT_EQ (engine->getDiagnosticsEvents().totalCount.load(), eventsBefore);

    // So switching on again still brings bus mode back.
    EXPECT_TRUE (engine->setChannelToTape (true));
    EXPECT_EQ (tape.routingMode, 2);
}

TEST_F (TapeRoutingTest, TheChannelCountComesBackRounded)
{
    // A count stored unrounded (an older session, say) comes back as the
    // desk stores counts.
    struct Case { int before; int restored; };
    // Restored counts round up to the next multiple of 8: 12 becomes 16, 5 becomes 8, 24 stays 24,
    // and 25 becomes 32.
    const Case cases[] { { 12, 16 }, { 5, 8 }, { 24, 24 }, { 25, 32 } };

    // One engine is reused for every case, so each case also shows that a full on/off cycle leaves
    // nothing behind that disturbs the next.
    for (const auto& c : cases)
    {
        engine->getConsoleModel().enabledChannels = c.before;
        ASSERT_TRUE (engine->setChannelToTape (true));
        // The saved count keeps the unrounded value. Rounding happens only when it is restored.
        EXPECT_EQ (engine->getConsoleModel().tapeSystem.preTapeChannelCount, c.before);

        ASSERT_TRUE (engine->setChannelToTape (false));
        EXPECT_EQ (engine->getConsoleModel().enabledChannels, c.restored) << c.before;
        // The probe checks that the count the engine actually applied agrees with the model field.
        EXPECT_EQ (ConsoleProbe::appliedChannelCount (*engine), c.restored) << c.before;
    }
}

TEST_F (TapeRoutingTest, ChannelModeRecordsChannelsAndPlaysThemOnTheReturns)
{
    ASSERT_TRUE (engine->setChannelToTape (true));

    // Device input on channel 17 is not heard: the return plays the track.
    for (int i = 0; i < settleBlocks; ++i)
        run ({ 2, 16 });

    EXPECT_GT (engine->getMeterSnapshot().tapeTrackPeak[2], -40.0f);
    EXPECT_EQ (engine->getMeterSnapshot().tapeTrackPeak[5], -100.0f);    // silent track
    EXPECT_GT (engine->getMeterSnapshot().channelPeakL[18], -40.0f);     // track 3 on channel 19
    EXPECT_LE (engine->getMeterSnapshot().channelPeakL[16], -100.0f);    // track 1 is silent
    // After the settle blocks, the audio side runs mode 1 and the tape deck is moving.
    EXPECT_EQ (ConsoleProbe::activeRoutingMode (*engine), 1);
    EXPECT_TRUE (engine->getTapeDeck().running);
}

TEST_F (TapeRoutingTest, SwitchingOffFadesForThirtyMillisecondsBeforeTheMachineStops)
{
    ASSERT_TRUE (engine->setChannelToTape (true));

    for (int i = 0; i < settleBlocks; ++i)
        run ({ 0 });

    // The model switches off at once. The audio keeps mode 1 and the machine running while the
    // fade plays out.
    engine->setChannelToTape (false);

    // 30 ms at 48 kHz is 1440 samples: five blocks and a part of the sixth.
    for (int block = 0; block < 5; ++block)
    {
        // After five blocks, 1280 of the 1440 fade samples have passed.
        run ({ 0 });
        EXPECT_EQ (ConsoleProbe::activeRoutingMode (*engine), 1) << block;
        EXPECT_TRUE (engine->getTapeDeck().running) << block;
    }

    // The sixth block brings the count to 1536, past 1440, so by its end mode 0 is active and the
    // deck has stopped.
    run ({ 0 });
    EXPECT_EQ (ConsoleProbe::activeRoutingMode (*engine), 0);
    EXPECT_FALSE (engine->getTapeDeck().running);
    EXPECT_EQ (ConsoleProbe::tapeFadeLevels (*engine)[1], 0.0f);
}

TEST_F (TapeRoutingTest, BusModeRecordsTheBusesAndSumsTheTracksIntoTheMaster)
{
    engine->getConsoleModel().channels[0].route.set (false, 1 << 1);   // bus 2: tracks 3 and 4
    // A pan of -100 puts channel 1 on the left side of bus 2, which records to track 3. Track 1
    // gets nothing.
    set ("ch0_pan", -100.0f);
    engine->setBusToTape (true);

    EXPECT_EQ (engine->getConsoleModel().tapeSystem.routingMode, 2);

    juce::AudioBuffer<float> out;

    for (int i = 0; i < settleBlocks; ++i)
        out = run ({ 0 });

    EXPECT_EQ (engine->getTapeDeck().activeDriveBank, 1);   // the bus-mode drives

    EXPECT_EQ (ConsoleProbe::activeRoutingMode (*engine), 2);
    EXPECT_GT (engine->getMeterSnapshot().tapeTrackPeak[2], -40.0f);
    EXPECT_EQ (engine->getMeterSnapshot().tapeTrackPeak[0], -100.0f);
    // Signal on the master's left output shows the tape tracks are summed back into the master in
    // bus mode.
    EXPECT_GT (out.getMagnitude (0, 0, blockSize), 0.01f);

    // Channel mode is refused while the buses are on tape; the switch from
    // bus mode straight to channel mode happens in one block.
    engine->setBusToTape (true);
    // With no files on the return channels, engageChannelToTape succeeds even while bus mode is
    // on.
    ASSERT_TRUE (engine->engageChannelToTape());
    // One block is enough for the active mode to go from 2 to 1 and the drive bank from 1 to 0.
    run ({ 0 });
    EXPECT_EQ (ConsoleProbe::activeRoutingMode (*engine), 1);
    EXPECT_EQ (engine->getTapeDeck().activeDriveBank, 0);
}

TEST_F (TapeRoutingTest, WowAndFlutterPhasesAdvanceWithEveryBlock)
{
    // Re-prepared at 44.1 kHz and 512 samples, so exactly one block of that size is measured.
    engine->prepareToPlay (44100.0, 512);
    const double wow = engine->getTapeDeck().wowPhase;
    const double flutter = engine->getTapeDeck().flutterPhase;

    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    juce::MidiBuffer midi;
    engine->processBlock (buffer, midi);

    // Only the advance over one 512-sample block is checked, so the starting phases do not matter.
    EXPECT_NEAR (engine->getTapeDeck().wowPhase - wow, 0.03647, 1e-5);
    EXPECT_NEAR (engine->getTapeDeck().flutterPhase - flutter, 0.4377, 1e-4);
}

TEST_F (TapeRoutingTest, SpeedAndQualityCommands)
{
    engine->setTapeSpeed (7);
    // The command updates the model at once. The deck's own speedIndex follows only after the next
    // block runs.
    EXPECT_EQ (engine->getConsoleModel().tapeSystem.speedIndex, 2);
    run();
    EXPECT_EQ (engine->getTapeDeck().speedIndex, 2);

    // A quality change crossfades the master output; a new tier is logged
    // once, with the previous one (-1 the first time).
    const auto qualityEvents = [this]
    {
        std::vector<std::pair<int, int>> found;
        const auto total = engine->getDiagnosticsEvents().totalCount.load();

        // Scans entries in slot order, up to the smaller of the logged total and the ring's
        // capacity. Each match keeps the event's a and b fields as a pair.
        for (uint32_t i = 0; i < total && i < DiagnosticsEventRing::capacity; ++i)
            if (engine->getDiagnosticsEvents().events[i].code == QUALITY_CHANGED)
                found.emplace_back (engine->getDiagnosticsEvents().events[i].a, engine->getDiagnosticsEvents().events[i].b);

        return found;
    };

    // The crossfade starts with the next block: 256 of its 480 samples.
    engine->setTapeQuality (0);
    EXPECT_EQ (engine->getConsoleModel().tapeSystem.qualityTier, 0);
    run ({ 0 });
    EXPECT_TRUE (ConsoleProbe::masterSection (*engine).readings().crossfading);
    // After one 256-sample block, the 480-sample crossfade stands at 256/480, about 0.533. The
    // second block takes it to 512, past the end.
    EXPECT_NEAR (ConsoleProbe::masterSection (*engine).readings().crossfadePosition, 256.0f / 480.0f, 1e-5f);
    run ({ 0 });
    EXPECT_FALSE (ConsoleProbe::masterSection (*engine).readings().crossfading);

    // Asking for the tier already set still starts a crossfade, but the expected list below holds
    // tier 0 only once.
    engine->setTapeQuality (0);
    run ({ 0 });
    EXPECT_TRUE (ConsoleProbe::masterSection (*engine).readings().crossfading);
    engine->setTapeQuality (5);
    // Tier 5 shows up logged as tier 2, with 0 as the previous tier.
    EXPECT_EQ ((qualityEvents()), (std::vector<std::pair<int, int>> { { 0, -1 }, { 2, 0 } }));
}

TEST_F (TapeRoutingTest, CommandsReachTheBlockWholeAtItsStart)
{
    // The commands leave what the block works with alone; the next block
    // takes the routing, the tape mix target and the crossfade over at once.
    engine->setBusToTape (true);
    engine->setTapeQuality (2);
    // Right after the commands, the tape mix target, the crossfade and the active mode are all
    // unchanged.
    EXPECT_EQ (ConsoleProbe::tapeMixGain (*engine).getTargetValue(), 0.0f);
    EXPECT_FALSE (ConsoleProbe::masterSection (*engine).readings().crossfading);
    EXPECT_EQ (ConsoleProbe::activeRoutingMode (*engine), 0);

    run ({ 0 });
    EXPECT_EQ (ConsoleProbe::tapeMixGain (*engine).getTargetValue(), 1.0f);
    EXPECT_TRUE (ConsoleProbe::masterSection (*engine).readings().crossfading);
    EXPECT_EQ (ConsoleProbe::activeRoutingMode (*engine), 2);

    // A message thread switching the tape and its tier while blocks run: the
    // block only ever sees whole changes, and settles on the last one.
    std::atomic<bool> done { false };
    // The command thread alternates bus mode and cycles the tier through 0, 1 and 2. Its last pass
    // (i = 1999) sets bus mode on and tier 1, and then bus mode is switched off.
    std::thread commands ([this, &done]
    {
        for (int i = 0; i < 2000; ++i)
        {
            engine->setBusToTape ((i & 1) != 0);
            engine->setTapeQuality (i % 3);
        }

        engine->setBusToTape (false);
        done = true;
    });

    juce::int64 blocks = 0;

    // The loop runs at least 8 blocks, even if the command thread finishes first.
    while (! done.load() || blocks < 8)
    {
        const auto out = run ({ 0 });
        // A non-finite sample at the end of a block would show a half-applied change.
        ASSERT_TRUE (std::isfinite (out.getSample (0, blockSize - 1)));
        ++blocks;
    }

    commands.join();

    for (int b = 0; b < settleBlocks; ++b)
        run ({ 0 });

    EXPECT_EQ (ConsoleProbe::activeRoutingMode (*engine), 0);
    // The current value, not just the target, has reached 0 by the end of the settle blocks.
    EXPECT_EQ (ConsoleProbe::tapeMixGain (*engine).getCurrentValue(), 0.0f);
    EXPECT_FALSE (ConsoleProbe::masterSection (*engine).readings().crossfading);
    EXPECT_EQ (engine->getTapeDeck().processingQuality, 1);   // 1999 % 3
}
