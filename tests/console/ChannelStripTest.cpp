#include "console/ConsoleProcessor.h"
#include "support/EngineTestHelpers.h"
#include "support/AudioFileFixtures.h"
#include "support/FakePluginInstance.h"
#include "support/RenderedOutput.h"
#include "support/SessionEngine.h"
#include "support/TestEnvironment.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>

/*  The channel strip as the block runs it: audibility under mute and solo,
    fader, sends, pan, routes, the tape send and the render tap. Device
    input feeds the channels with a 3 kHz tone on a neutral desk. The
    preamp, compressor and EQ before the fader colour the tone a little, so
    levels are compared with the strip's own meter (post-fader, pre-pan) or
    with a twin engine that runs the same input without the change.
*/

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    constexpr int settleBlocks = 48;   // a quarter of a second: every ramp and smoother at rest
    constexpr float halfPi = 1.5707963267948966f;

    using TestSignals::amplitude;

    float toDb (float gain) { return 20.0f * std::log10 (gain); }

    std::unique_ptr<ConsoleProcessor> makeEngine()
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getUnitCharacter() = ConsoleUnitCharacter {};   // neutral desk
        return engine;
    }

    using EngineTestHelpers::setParameter;

    class ChannelStripTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            engine->prepareToPlay (rate, blockSize);
        }

        void set (const juce::String& id, float value) { setParameter (*engine, id, value); }

        /** The device block: the tone at `value` on input `channel`, silence elsewhere. */
        juce::AudioBuffer<float> input (int channel, float value, int channels = 8)
        {
            return EngineTestHelpers::toneBlock (channels, blockSize, { channel }, value, samplesSent);
        }

        juce::AudioBuffer<float> run (int channel = 0, float value = 0.5f, int channels = 8)
        {
            auto buffer = input (channel, value, channels);
            juce::MidiBuffer midi;
            engine->processBlock (buffer, midi);
            return buffer;
        }

        /** Enough blocks for every ramp to settle, then one more to look at. */
        juce::AudioBuffer<float> settle (int channel = 0, float value = 0.5f)
        {
            for (int i = 0; i < settleBlocks; ++i)
                run (channel, value);

            return run (channel, value);
        }

        /** Runs the engine and its twin on the same input; returns both outputs. */
        std::pair<juce::AudioBuffer<float>, juce::AudioBuffer<float>> runTwins (ConsoleProcessor& twin, int channel = 0, float value = 0.5f)
        {
            auto a = input (channel, value);
            juce::AudioBuffer<float> b (a);
            juce::MidiBuffer midi;
            engine->processBlock (a, midi);
            twin.processBlock (b, midi);
            return { a, b };
        }

        /** Makes the render tap capture channel c: the strip's output after
            its pan, before the routes and the master section. */
        static void tapChannel (ConsoleProcessor& e, int c)
        {
            ConsoleProbe::renderCaptureActive (e) = true;
            ConsoleProbe::renderTarget (e) = 0;
            ConsoleProbe::renderIndex (e) = c;
        }

        /** Runs a block and returns what the channel tap caught. */
        juce::AudioBuffer<float> runTapped (int channel = 0, float value = 0.5f)
        {
            run (channel, value);
            return ConsoleProbe::renderCaptureBuffer (*engine);
        }

        /** Runs the engine and its twin; returns both channel taps. */
        std::pair<juce::AudioBuffer<float>, juce::AudioBuffer<float>> runTwinTaps (ConsoleProcessor& twin, int channel = 0, float value = 0.5f)
        {
            runTwins (twin, channel, value);
            return { ConsoleProbe::renderCaptureBuffer (*engine), ConsoleProbe::renderCaptureBuffer (twin) };
        }

        /** The strip's own meter of channel c, in dB. */
        float stripDb (int c) const { return engine->getMeterSnapshot().channelPeakL[c]; }

        juce::int64 samplesSent = 0;
        std::unique_ptr<ConsoleProcessor> engine = makeEngine();
    };
}

//==============================================================================
TEST_F (ChannelStripTest, AudibilityUnderMuteAndSolo)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<const char*, float>> parameters;
        bool fullLinkPairZero;
        uint8_t busRoutes;   // of channel 0
        bool audible;
    };

    const Case cases[] {
        { "plain",                              {},                                          false, 0,    true },
        { "muted",                              { { "ch0_mute", 1 } },                       false, 0,    false },
        { "soloed",                             { { "ch0_solo", 1 } },                       false, 0,    true },
        { "muted and soloed",                   { { "ch0_mute", 1 }, { "ch0_solo", 1 } },    false, 0,    false },
        { "another channel soloed",             { { "ch3_solo", 1 } },                       false, 0,    false },
        { "full-link partner soloed",           { { "ch1_solo", 1 } },                       true,  0,    true },
        { "bus solo, routed to that bus",       { { "bus2_solo", 1 } },                      false, 0b100, true },
        { "bus solo, routed elsewhere",         { { "bus2_solo", 1 } },                      false, 0b010, false },
        { "bus and channel solo, not soloed",   { { "bus2_solo", 1 }, { "ch4_solo", 1 } },   false, 0b100, false },
    };

    for (const auto& c : cases)
    {
        engine = makeEngine();
        engine->getConsoleModel().stereoFullLink[0] = c.fullLinkPairZero;
        engine->getConsoleModel().channels[0].route.setBusMask (c.busRoutes);
        engine->getConsoleModel().buses[1].route.setToMaster (false);   // only the direct route is heard
        engine->getConsoleModel().buses[2].route.setToMaster (false);
        engine->prepareToPlay (rate, blockSize);

        for (const auto& [id, value] : c.parameters)
            set (id, value);

        const auto out = settle();
        const bool heard = out.getMagnitude (0, 0, blockSize) > 1e-3f;
        EXPECT_EQ (heard, c.audible) << c.what;
    }
}

TEST_F (ChannelStripTest, EqualPowerPanLaw)
{
    tapChannel (*engine, 0);

    for (const float pan : { -100.0f, -50.0f, 0.0f, 25.0f, 100.0f })
    {
        set ("ch0_pan", pan);
        settle();
        const auto out = runTapped();
        const float mono = std::pow (10.0f, stripDb (0) / 20.0f);   // the strip's peak before the pan
        const float theta = (pan + 100.0f) / 200.0f * halfPi;
        EXPECT_NEAR (out.getMagnitude (0, 0, blockSize), mono * std::cos (theta), 1e-5f) << pan;
        EXPECT_NEAR (out.getMagnitude (1, 0, blockSize), mono * std::sin (theta), 1e-5f) << pan;
    }

    // Centre is 0.7071 on both sides.
    set ("ch0_pan", 0.0f);
    settle();
    const auto centre = runTapped();
    EXPECT_NEAR (amplitude (centre, 0) / amplitude (centre, 1), 1.0f, 1e-6f);
}

TEST_F (ChannelStripTest, FullRouteSumsAtExactlyUnityAndAFaderAtMinus60IsNotSilence)
{
    tapChannel (*engine, 0);
    set ("ch0_pan", -100.0f);
    settle();
    auto out = runTapped();
    EXPECT_EQ (peakDb (out.getReadPointer (0), blockSize), stripDb (0));

    // A settled route stands at exactly 1: the strip is summed at unity.
    EXPECT_EQ (ConsoleProbe::channelRouteGain (*engine)[0][8].getCurrentValue(), 1.0f);
    EXPECT_FALSE (ConsoleProbe::channelRouteGain (*engine)[0][8].isSmoothing());

    const float atUnity = amplitude (out, 0);
    set ("ch0_fader", -60.0f);
    settle();
    out = runTapped();
    EXPECT_NEAR (amplitude (out, 0) / atUnity, 0.001f, 1e-7f);
}

TEST_F (ChannelStripTest, MuteFadesOverTenMillisecondsAndFaderOverFive)
{
    auto twin = makeEngine();
    twin->prepareToPlay (rate, blockSize);

    for (auto* e : { engine.get(), twin.get() })
    {
        setParameter (*e, "ch0_pan", -100.0f);
        tapChannel (*e, 0);
    }

    for (int i = 0; i < settleBlocks; ++i)
        runTwins (*twin);

    // The gain each sample got, from the ratio to the twin's output.
    const auto gainAt = [] (const auto& outputs, int i)
    {
        return outputs.first.getSample (0, i) / outputs.second.getSample (0, i);
    };

    // Mute: the mute gain glides over 480 samples at 48 kHz (applied as a
    // ramp over each block) while the fader of an inaudible strip heads for
    // 0 over its own 240 samples: the product fades out without a step.
    set ("ch0_mute", 1.0f);
    auto outputs = runTwinTaps (*twin);
    const float muteEnd = 1.0f - (float) blockSize / 480.0f;

    for (int i : { 1, 100, 203 })   // samples where the tone is far from zero
    {
        const float mute = 1.0f + (muteEnd - 1.0f) * (float) i / blockSize;
        const float fader = 1.0f - (float) (i + 1) / 240.0f;
        EXPECT_NEAR (gainAt (outputs, i), mute * fader, 1e-4f) << i;
    }

    EXPECT_EQ (outputs.first.getSample (0, 239), 0.0f);
    outputs = runTwinTaps (*twin);
    EXPECT_EQ (outputs.first.getMagnitude (0, 0, blockSize), 0.0f);

    // Fader: a 240-sample ramp, sample by sample.
    set ("ch0_mute", 0.0f);

    for (int i = 0; i < settleBlocks; ++i)
        runTwins (*twin);

    set ("ch0_fader", -6.0f);
    outputs = runTwinTaps (*twin);
    const float target = std::exp (-6.0f * 0.115129255f);
    EXPECT_NEAR (gainAt (outputs, 119), 1.0f + (target - 1.0f) * 120.0f / 240.0f, 1e-4f);
    EXPECT_NEAR (gainAt (outputs, 238), 1.0f + (target - 1.0f) * 239.0f / 240.0f, 1e-4f);
    EXPECT_NEAR (gainAt (outputs, 250), target, 1e-4f);
}

TEST_F (ChannelStripTest, PreAndPostFaderSends)
{
    // The sends are heard on the aux return meters. At these quiet levels
    // the return's input stage is linear within 0.02 dB, and its centred
    // pan takes 3.01 dB from each side.
    constexpr float level = 0.05f;
    constexpr float returnPanDb = -3.0103f;
    set ("ch0_aux1_on", 1.0f);
    set ("ch0_aux1", -6.0f);
    set ("ch0_pan", -100.0f);
    set ("ch0_fader", -20.0f);
    settle (0, level);

    const float send = toDb (std::exp (-6.0f * 0.115129255f));
    const float fader = toDb (std::exp (-20.0f * 0.115129255f));
    const auto& m = engine->getMeterSnapshot();

    // Post-fader: the strip's (post-fader) level, the send level and the pan.
    EXPECT_NEAR (m.auxPeakL[0], stripDb (0) + send + returnPanDb, 0.05f);
    EXPECT_LE (m.auxPeakR[0], -100.0f);

    // Pre-fader: the fader and the channel's pan no longer matter.
    set ("ch0_aux1_pre", 1.0f);
    settle (0, level);
    EXPECT_NEAR (m.auxPeakL[0], stripDb (0) - fader + send + returnPanDb, 0.05f);
    EXPECT_NEAR (m.auxPeakR[0], stripDb (0) - fader + send + returnPanDb, 0.05f);

    // At -59.9 dB and below, or switched off, the send is gone.
    set ("ch0_aux1", -60.0f);
    settle (0, level);
    EXPECT_LE (m.auxPeakL[0], -100.0f);

    // A muted strip feeds no send.
    set ("ch0_aux1", 0.0f);
    set ("ch0_mute", 1.0f);
    settle (0, level);
    EXPECT_LE (m.auxPeakL[0], -100.0f);
}

TEST_F (ChannelStripTest, LinkedPairSendsEachSideToItsOwnAuxSide)
{
    engine->getConsoleModel().stereoLink[0] = true;
    engine->prepareToPlay (rate, blockSize);

    for (const char* ch : { "ch0_", "ch1_" })
    {
        set (juce::String (ch) + "aux2_on", 1.0f);
        set (juce::String (ch) + "aux2", 0.0f);
        set (juce::String (ch) + "pan", 100.0f);   // pan does not matter for a linked pair's send
    }

    for (int i = 0; i < settleBlocks; ++i)
    {
        auto buffer = input (0, 0.0125f, 2);
        juce::FloatVectorOperations::copyWithMultiply (buffer.getWritePointer (1), buffer.getReadPointer (0), 2.0f, blockSize);
        juce::MidiBuffer midi;
        engine->processBlock (buffer, midi);
    }

    // Each side of the return carries one channel, less its centred pan.
    EXPECT_NEAR (engine->getMeterSnapshot().auxPeakL[1], stripDb (0) - 3.0103f, 0.05f);
    EXPECT_NEAR (engine->getMeterSnapshot().auxPeakR[1], stripDb (1) - 3.0103f, 0.05f);
    EXPECT_GT (stripDb (1), stripDb (0) + 5.0f);
}

namespace
{
    /** An insert that, when given a change, makes it in the middle of the
        next block it runs in, as the message thread may at any moment. */
    struct MidBlockChange : StubPluginInstance
    {
        std::function<void()> change;

        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
        {
            if (auto now = std::exchange (change, nullptr))
                now();
        }

        using StubPluginInstance::processBlock;
    };

    /** The loudest sample of the last 32 of a block's left side. */
    float tailPeak (const juce::AudioBuffer<float>& block)
    {
        return block.getMagnitude (0, block.getNumSamples() - 32, 32);
    }
}

TEST_F (ChannelStripTest, ABlockWorksToItsEndWithTheDeskItFoundWhenItBegan)
{
    // A desk change made while a block runs (here by an insert on channel
    // 1, which runs before any strip reaches its routes) reaches the next
    // block, whole: the block it fell into goes on as it began.
    struct Case
    {
        const char* what;
        int input;
        const char* mutedParameter;
        std::function<void (ConsoleProcessor&)> change;
        bool heardOnBus3Afterwards;
    };

    const Case cases[] {
        { "channel 5 from the master alone to bus 3 alone", 4, nullptr,
          [] (ConsoleProcessor& e) { e.routeChannel (4, false, 0b100); }, true },
        { "pair 3-4 fully linked, channel 3 muted", 3, "ch2_mute",
          [] (ConsoleProcessor& e) { e.getConsoleModel().stereoFullLink[1] = true; }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        engine = makeEngine();
        auto* hook = new MidBlockChange;
        engine->getInsertSlot (InsertLocationType::channel, 0, 0)->instance.reset (hook);
        engine->routeBus (2, false, 0);   // bus 3 heard on its own meter only
        engine->prepareToPlay (rate, blockSize);

        if (c.mutedParameter != nullptr)
            set (c.mutedParameter, 1.0f);

        const float steady = tailPeak (settle (c.input));
        ASSERT_GT (steady, 0.01f);

        hook->change = [&] { c.change (*engine); };
        const auto during = run (c.input);
        ASSERT_FALSE (hook->change);

        EXPECT_NEAR (tailPeak (during), steady, steady * 1e-3f) << "the master as before, to the block's end";
        EXPECT_EQ (engine->getMeterSnapshot().busPeakL[2], MeterSnapshot::silenceDb) << "nothing on bus 3 yet";

        const auto after = settle (c.input);
        EXPECT_LT (tailPeak (after), steady * 0.01f) << "the next blocks leave the master";
        EXPECT_EQ (engine->getMeterSnapshot().busPeakL[2] > MeterSnapshot::silenceDb, c.heardOnBus3Afterwards);
    }
}

TEST_F (ChannelStripTest, RoutesToBusesRampInAndLeaveTheMaster)
{
    // Bus 4 is watched through its tap; at this quiet level its input stage
    // is linear within 0.1 %, and its EQ and compressor are switched out.
    constexpr float level = 0.05f;
    auto twin = makeEngine();

    for (auto* e : { engine.get(), twin.get() })
    {
        e->getConsoleModel().channels[0].route.setBusMask (0b1000);   // bus 4
        ConsoleProbe::renderCaptureActive (*e) = true;
        ConsoleProbe::renderTarget (*e) = 1;
        ConsoleProbe::renderIndex (*e) = 3;
        e->prepareToPlay (rate, blockSize);
        setParameter (*e, "ch0_pan", -100.0f);
    }

    engine->getConsoleModel().channels[0].route.setBusMask (0);

    for (int i = 0; i < settleBlocks; ++i)
        runTwins (*twin, 0, level);

    EXPECT_EQ (engine->getMeterSnapshot().busPeakL[3], -100.0f);

    // The route switched on glides in over 20 ms (960 samples).
    engine->getConsoleModel().channels[0].route.setBusMask (0b1000);
    runTwins (*twin, 0, level);

    for (int i : { 1, 100, 203 })
        EXPECT_NEAR (ConsoleProbe::renderCaptureBuffer (*engine).getSample (0, i) / ConsoleProbe::renderCaptureBuffer (*twin).getSample (0, i),
                     (float) i / 960.0f, 1e-3f) << i;

    // A route override from routing automation wins over the model.
    ConsoleProbe::channelRouteOverride (*engine)[0] = 1;   // master only
    settle (0, level);
    EXPECT_EQ (engine->getMeterSnapshot().busPeakL[3], -100.0f);
}

TEST_F (ChannelStripTest, ChannelToTapeSendsTheDirectSignalToTheTapeOnly)
{
    engine->getConsoleModel().tapeSystem.enabled = true;
    engine->getConsoleModel().tapeSystem.routingMode = 1;
    engine->prepareToPlay (rate, blockSize);
    set ("ch0_pan", 100.0f);

    const auto out = settle (0, 0.5f);

    // The tape records the strip's signal before its pan (the track meter
    // is its input peak at unity drive).
    EXPECT_NEAR (engine->getMeterSnapshot().tapeTrackPeak[0], stripDb (0), 1e-3f);

    // Tape fully in: no direct path; with 8 enabled channels no tape return
    // runs. The master only carries its summing amplifier's noise floor.
    EXPECT_LT (out.getMagnitude (0, 0, blockSize), 1e-3f);
    EXPECT_LT (out.getMagnitude (1, 0, blockSize), 1e-3f);
}

TEST_F (ChannelStripTest, RenderTapTakesTheChannelAfterItsPan)
{
    // Channel 3's direct out, rendered: the strip after its pan, before the
    // routes and the master section.
    const auto folder = TestEnvironment::freshFolder ("strip-direct-out");
    juce::WavAudioFormat wav;
    const auto tone = AudioFileFixtures::writeAudioFile (wav, folder.getChildFile ("tone.wav"), rate, 1, (int) rate / 4, 24,
                                                         [] (int, double i) { return 0.25 * std::sin (0.05 * i); });

    const auto renderDirectOut = [&] (float pan, bool toMaster)
    {
        auto e = sessionEngine (rate, blockSize, {});
        EXPECT_TRUE (e->loadChannelFile (2, tone.getFullPathName(), -1));
        setParameter (*e, "ch2_pan", pan);
        e->getConsoleModel().channels[2].route.setToMaster (toMaster);

        return renderedOutput (*e, RenderTarget::DirectOut, 2, folder.getChildFile ("direct.wav"));
    };

    // A render's pans come in from the centre over its first 5 ms; looked
    // at from the second block on.
    const auto magnitude = [] (const juce::AudioBuffer<float>& b, int side) { return b.getMagnitude (side, blockSize, b.getNumSamples() - blockSize); };

    // Hard right: nothing on the left, the strip on the right.
    const auto right = renderDirectOut (100.0f, true);
    ASSERT_GT (right.getNumSamples(), blockSize);
    EXPECT_LT (magnitude (right, 0), 1e-6f);
    const float strip = magnitude (right, 1);
    EXPECT_GT (strip, 0.1f);

    // Centred, each side carries the pan law's share of it.
    const auto centre = renderDirectOut (0.0f, true);
    EXPECT_NEAR (magnitude (centre, 0) / strip, std::cos (halfPi * 0.5f), 2e-3f);
    EXPECT_NEAR (magnitude (centre, 1) / strip, std::cos (halfPi * 0.5f), 2e-3f);

    // Off the master, the direct out is the same.
    const auto offTheMaster = renderDirectOut (100.0f, false);
    ASSERT_EQ (offTheMaster.getNumSamples(), right.getNumSamples());

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < right.getNumSamples(); ++i)
            ASSERT_EQ (offTheMaster.getSample (ch, i), right.getSample (ch, i)) << ch << ", " << i;
}

TEST_F (ChannelStripTest, SkippedChannelKeepsItsRampsMoving)
{
    set ("ch0_pan", -100.0f);
    settle (0, 0.5f);

    // A second of silence puts the channel to sleep; it is muted meanwhile.
    for (int i = 0; i < (int) (rate / blockSize) + 2; ++i)
        run (-1);

    EXPECT_GE (ConsoleProbe::quietSampleCount (*engine)[0], (juce::int64) rate);
    set ("ch0_mute", 1.0f);
    run (-1);
    run (-1);
    run (-1);

    // It resumes with its fader and mute already at 0.
    EXPECT_EQ (ConsoleProbe::channelFaderRamp (*engine)[0].current, 0.0);
    run (0, 0.5f);
    EXPECT_LE (stripDb (0), -100.0f);

    // Soloing another channel wakes every skipped channel in the next block.
    set ("ch0_mute", 0.0f);

    for (int i = 0; i < (int) (rate / blockSize) + 2; ++i)
        run (-1);

    engine->getMeterSnapshot().channelPeakL[5] = 0.0f;
    set ("ch5_solo", 1.0f);
    run (-1);
    EXPECT_EQ (engine->getMeterSnapshot().channelPeakL[5], -100.0f);   // the soloed channel itself is silent
    // A skipped channel's meter reads exactly -100; channel 0 runs again and
    // shows only its filters' dying tails.
    EXPECT_LT (engine->getMeterSnapshot().channelPeakL[0], -200.0f);
}

TEST_F (ChannelStripTest, UpperChannelOfAFullLinkWakesWithTheLowerChannelsFaderAndMute)
{
    // The strip core runs the upper channel of a fully linked pair on the
    // lower channel's fader and mute; so does its skip while silent, or it
    // would wake on its own settings and glide for 5 ms.
    struct Case { const char* what; const char* id; float value; };
    const Case cases[] { { "lower fader at -20 dB", "ch0_fader", -20.0f }, { "lower channel muted", "ch0_mute", 1.0f } };

    for (const auto& c : cases)
    {
        engine = makeEngine();
        engine->getConsoleModel().stereoFullLink[0] = true;
        engine->prepareToPlay (rate, blockSize);
        set (c.id, c.value);
        set ("ch1_fader", 0.0f);

        const auto runPair = [this] (float level)
        {
            auto buffer = EngineTestHelpers::toneBlock (8, blockSize, { 0, 1 }, level, samplesSent);
            juce::MidiBuffer midi;
            engine->processBlock (buffer, midi);
        };

        for (int i = 0; i < settleBlocks; ++i)
            runPair (0.5f);

        const float awakeDb = stripDb (1);

        for (int i = 0; i < (int) (rate / blockSize) + 2; ++i)
            runPair (0.0f);

        ASSERT_GE (ConsoleProbe::quietSampleCount (*engine)[1], (juce::int64) rate) << c.what;

        runPair (0.5f);
        EXPECT_NEAR (stripDb (1), awakeDb, 0.5f) << c.what;   // the preamp and filters wake with it
    }
}

TEST_F (ChannelStripTest, UpperChannelOfAFullLinkFollowsTheLowerChannelsSolo)
{
    // The lower channel's solo speaks for the upper channel of a fully linked
    // pair; the upper channel's own switch does not count for it.
    struct Case { const char* what; const char* soloId; bool upperHeard; };
    const Case cases[] {
        { "lower channel soloed", "ch0_solo", true },
        { "only the upper channel's own switch", "ch1_solo", false },
        { "another channel soloed", "ch4_solo", false },
    };

    for (const auto& c : cases)
    {
        engine = makeEngine();
        engine->getConsoleModel().stereoFullLink[0] = true;
        engine->prepareToPlay (rate, blockSize);
        set (c.soloId, 1.0f);

        settle (1, 0.5f);
        EXPECT_EQ (stripDb (1) > -60.0f, c.upperHeard) << c.what;
    }
}

TEST_F (ChannelStripTest, InputTrimScalesWhatEntersTheChannel)
{
    // The tone's peak is exactly 0.5 (-6.02 dBFS); the trim meter reads it
    // after the trim.
    for (const float trimDb : { 0.0f, 6.0f, -12.0f, 18.0f, -18.0f })
    {
        set ("ch0_inputTrimDb", trimDb);
        settle (0, 0.5f);
        EXPECT_NEAR (engine->getMeterSnapshot().channelTrimPeak[0], toDb (0.5f) + trimDb, 0.01f) << trimDb;
    }
}

TEST_F (ChannelStripTest, FullLinkSharesTheLowerChannelsTrimAndPreamp)
{
    // Both sides get the same tone. Fully linked, the upper channel takes the
    // lower channel's trim, preamp mode and preamp trim, and its strip then
    // reads exactly as the lower one; only linked, each keeps its own.
    for (const bool fullLink : { true, false })
    {
        engine = makeEngine();
        engine->getConsoleModel().stereoLink[0] = true;
        engine->getConsoleModel().stereoFullLink[0] = fullLink;
        engine->prepareToPlay (rate, blockSize);

        set ("ch0_inputTrimDb", 6.0f);
        set ("ch0_preampMode", (float) PreampMode::Hot);
        set ("ch0_preampTrim", 6.0f);
        set ("ch1_inputTrimDb", -12.0f);
        set ("ch1_preampMode", (float) PreampMode::Clean);

        for (int i = 0; i <= settleBlocks; ++i)
        {
            auto buffer = EngineTestHelpers::toneBlock (8, blockSize, { 0, 1 }, 0.25f, samplesSent);
            juce::MidiBuffer midi;
            engine->processBlock (buffer, midi);
        }

        const auto& m = engine->getMeterSnapshot();
        EXPECT_NEAR (m.channelTrimPeak[0], toDb (0.25f) + 6.0f, 0.01f) << fullLink;

        if (fullLink)
        {
            EXPECT_EQ (ConsoleProbe::preamps (*engine)[1].mode, PreampMode::Hot);
            EXPECT_NEAR (m.channelTrimPeak[1], m.channelTrimPeak[0], 1e-4f);
            EXPECT_NEAR (stripDb (1), stripDb (0), 1e-4f);
        }
        else
        {
            EXPECT_EQ (ConsoleProbe::preamps (*engine)[1].mode, PreampMode::Clean);
            EXPECT_NEAR (m.channelTrimPeak[1], toDb (0.25f) - 12.0f, 0.01f);
            EXPECT_LT (stripDb (1), stripDb (0) - 12.0f);
        }
    }
}

TEST_F (ChannelStripTest, PreampModeChangeFromTheBlockCrossfadesOverFiftyMilliseconds)
{
    set ("ch0_preampTrim", 12.0f);   // drives the Hot curve well into its bend
    settle (0, 0.5f);
    const float cleanDb = stripDb (0);

    set ("ch0_preampMode", (float) PreampMode::Hot);
    run (0, 0.5f);

    const auto& preamp = ConsoleProbe::preamps (*engine)[0];
    EXPECT_EQ (preamp.mode, PreampMode::Hot);
    EXPECT_EQ (preamp.previousMode, PreampMode::Clean);
    EXPECT_NEAR (preamp.crossfade, (double) blockSize / 2400.0, 1e-9);

    // 2400 samples: the strip's level moves step by step from the clean to
    // the bent curve, and stays once the crossfade is through.
    std::vector<float> levels { cleanDb, stripDb (0) };

    while (preamp.crossfade < 1.0)
    {
        run (0, 0.5f);
        levels.push_back (stripDb (0));
    }

    EXPECT_EQ ((int) levels.size() - 1, (2400 + blockSize - 1) / blockSize);
    settle (0, 0.5f);
    const float settledHotDb = stripDb (0);
    EXPECT_GT (std::abs (settledHotDb - cleanDb), 2.0f);

    for (size_t i = 1; i < levels.size(); ++i)
        EXPECT_LT (std::abs (levels[i] - levels[i - 1]), 0.5f * std::abs (settledHotDb - cleanDb)) << "block " << i;
}

TEST_F (ChannelStripTest, PairWithAFileOnTheLeftOnlyLeavesTheRightSilent)
{
    engine->getConsoleModel().stereoLink[0] = true;
    engine->setStandaloneHost (true);
    engine->getAudioFileFormats().registerBasicFormats();
    engine->prepareToPlay (rate, blockSize);
    engine->getTransport().sampleRate = rate;

    const auto file = juce::File::createTempFile (".wav");
    {
        juce::AudioBuffer<float> data (1, 48000);

        for (int i = 0; i < 48000; ++i)
            data.setSample (0, i, TestSignals::tone (0.5, i));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 1, 32, {}, 0));
        writer->writeFromAudioSampleBuffer (data, 0, 48000);
    }

    ASSERT_TRUE (engine->loadChannelFile (0, file.getFullPathName(), -1));
    set ("ch0_pan", -100.0f);
    set ("ch1_pan", 100.0f);
    startTransport (engine->getTransport());

    // Device input on channel 1 must not leak into the pair's right side.
    juce::AudioBuffer<float> buffer (2, blockSize);

    for (int i = 0; i < settleBlocks; ++i)
    {
        buffer = input (1, 0.25f, 2);
        juce::MidiBuffer midi;
        engine->processBlock (buffer, midi);
    }

    EXPECT_NEAR (stripDb (0), -6.02f, 0.1f);
    EXPECT_EQ (stripDb (1), -100.0f);
    EXPECT_GT (amplitude (buffer, 0), 0.1f);
    EXPECT_LT (buffer.getMagnitude (1, 0, blockSize), 1e-3f);
    file.deleteFile();
}

TEST_F (ChannelStripTest, StereoFileOnALinkedPairKeepsItsImage)
{
    engine->getConsoleModel().stereoLink[0] = true;
    engine->setStandaloneHost (true);
    engine->getAudioFileFormats().registerBasicFormats();
    engine->prepareToPlay (rate, blockSize);
    engine->getTransport().sampleRate = rate;

    // Left a tone at 0.5, right the same tone at 0.125 (12 dB down).
    const auto file = juce::File::createTempFile (".wav");
    {
        juce::AudioBuffer<float> data (2, 48000);

        for (int i = 0; i < 48000; ++i)
        {
            data.setSample (0, i, TestSignals::tone (0.5, i));
            data.setSample (1, i, TestSignals::tone (0.125, i));
        }

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 2, 32, {}, 0));
        writer->writeFromAudioSampleBuffer (data, 0, 48000);
    }

    ASSERT_TRUE (engine->loadChannelFile (0, file.getFullPathName(), 0));
    ASSERT_TRUE (engine->loadChannelFile (1, file.getFullPathName(), 1));
    set ("ch0_pan", -100.0f);
    set ("ch1_pan", 100.0f);
    startTransport (engine->getTransport());

    juce::AudioBuffer<float> out;

    for (int i = 0; i < settleBlocks; ++i)
        out = run (-1, 0.0f, 2);

    // Each side stays on its own side, 12 dB apart (the preamp's colour
    // moves it by a hair; the master section's input stage squeezes the
    // louder side at the output).
    EXPECT_NEAR (stripDb (0) - stripDb (1), 12.04f, 0.2f);
    EXPECT_GT (toDb (amplitude (out, 0) / amplitude (out, 1)), 6.0f);
    file.deleteFile();
}
