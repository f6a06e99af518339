#include "console/ConsoleProcessor.h"
#include "support/AudioFileFixtures.h"
#include "support/EngineTestHelpers.h"
#include "support/RenderedOutput.h"
#include "support/TestEnvironment.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    constexpr int settleBlocks = 48;   // a quarter of a second: every ramp and smoother at rest

    ConsoleModel modelWithRoutes (std::initializer_list<std::pair<int, int>> routes)
    {
        ConsoleModel model;

        for (const auto& [from, to] : routes)
            model.buses[from].route.setBusMask ((uint8_t) (model.buses[from].route.busMask() | (1 << to)));

        return model;
    }

    class BusPathTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            engine->getUnitCharacter() = ConsoleUnitCharacter {};   // neutral desk
        }

        void prepare() { engine->prepareToPlay (rate, blockSize); }

        void set (const juce::String& id, float value) { EngineTestHelpers::setParameter (*engine, id, value); }

        /** Channel c's direct route off; it feeds bus `bus` only. */
        void routeChannelToBus (int c, int bus)
        {
            engine->getConsoleModel().channels[c].route.set (false, (uint8_t) (1 << bus));
        }

        /** The device block: a 3 kHz tone at `value` on input `channel`. */
        juce::AudioBuffer<float> input (int channel, float value)
        {
            return EngineTestHelpers::toneBlock (2, blockSize, { channel }, value, samplesSent);
        }

        juce::AudioBuffer<float> run (int channel = 0, float value = 0.5f)
        {
            auto buffer = input (channel, value);
            juce::MidiBuffer midi;
            engine->processBlock (buffer, midi);
            return buffer;
        }

        /** Runs the engine and a twin on the same input; returns both outputs. */
        std::pair<juce::AudioBuffer<float>, juce::AudioBuffer<float>> runTwins (ConsoleProcessor& twin, int channel = 0, float value = 0.5f)
        {
            auto a = input (channel, value);
            juce::AudioBuffer<float> b (a);
            juce::MidiBuffer midi;
            engine->processBlock (a, midi);
            twin.processBlock (b, midi);
            return { a, b };
        }

        juce::int64 samplesSent = 0;

        juce::AudioBuffer<float> settle (int channel = 0, float value = 0.5f)
        {
            for (int i = 0; i < settleBlocks; ++i)
                run (channel, value);

            return run (channel, value);
        }

        std::unique_ptr<ConsoleProcessor> engine = std::make_unique<ConsoleProcessor>();
    };

    float peakOf (const juce::AudioBuffer<float>& buffer, int channel)
    {
        return peakDb (buffer.getReadPointer (channel), buffer.getNumSamples());
    }
}

//==============================================================================
TEST (BusOrder, EveryBusRunsBeforeTheBusesItFeeds)
{
    struct Case
    {
        const char* what;
        ConsoleModel model;
        std::array<int, 8> order;
    };

    const Case cases[] {
        { "no routes",              modelWithRoutes ({}),                                   { 0, 1, 2, 3, 4, 5, 6, 7 } },
        { "3 feeds 1 feeds 0",      modelWithRoutes ({ { 3, 1 }, { 1, 0 } }),               { 2, 3, 4, 5, 6, 7, 1, 0 } },
        { "cycle 0 <-> 1",          modelWithRoutes ({ { 0, 1 }, { 1, 0 } }),               { 2, 3, 4, 5, 6, 7, 0, 1 } },
        { "own bit ignored",        modelWithRoutes ({ { 4, 4 } }),                         { 0, 1, 2, 3, 4, 5, 6, 7 } },
        { "chain 5 -> 3 -> 1",      modelWithRoutes ({ { 5, 3 }, { 3, 1 } }),               { 0, 2, 4, 5, 6, 7, 3, 1 } },
        { "diamond 0 -> 1, 2 -> 3", modelWithRoutes ({ { 0, 1 }, { 0, 2 }, { 1, 3 }, { 2, 3 } }), { 0, 4, 5, 6, 7, 1, 2, 3 } },
        { "cycle fed by a chain",   modelWithRoutes ({ { 7, 5 }, { 5, 6 }, { 6, 5 } }),     { 0, 1, 2, 3, 4, 7, 5, 6 } },
    };

    for (const auto& c : cases)
    {
        int order[8];
        computeBusOrder (c.model, order);
        EXPECT_EQ (std::vector<int> (order, order + 8), std::vector<int> (c.order.begin(), c.order.end())) << c.what;
    }
}

//==============================================================================
TEST_F (BusPathTest, BusSoloKeepsItsFeedingAndFedBusesOpen)
{
    engine->getConsoleModel().buses[5].route.setBusMask (1 << 3);
    engine->getConsoleModel().buses[3].route.setBusMask (1 << 1);
    prepare();
    set ("bus3_solo", 1.0f);
    run();

    for (int b = 0; b < 8; ++b)
    {
        const bool open = b == 1 || b == 3 || b == 5;
        EXPECT_EQ (ConsoleProbe::busSection (*engine).readings (b).muteTarget, open ? 1.0f : 0.0f) << b;
        EXPECT_EQ (ConsoleProbe::busSection (*engine).readings (b).soloInEffect, b == 3 || b == 5) << b;
    }
}

TEST_F (BusPathTest, ChannelSolosNeverGateABus)
{
    prepare();
    set ("ch4_solo", 1.0f);
    run();

    for (int b = 0; b < 8; ++b)
    {
        EXPECT_EQ (ConsoleProbe::busSection (*engine).readings (b).muteTarget, 1.0f) << b;
        EXPECT_FALSE (ConsoleProbe::busSection (*engine).readings (b).soloInEffect) << b;
    }

    // A soloed channel beyond the enabled count does not count: channel 0 stays audible.
    set ("ch4_solo", 0.0f);
    set ("ch20_solo", 1.0f);
    EXPECT_GT (settle().getMagnitude (0, 0, blockSize), 0.1f);
}

TEST_F (BusPathTest, ChannelFeedingASoloedBusThroughAnotherBusStaysAudible)
{
    routeChannelToBus (0, 5);
    routeChannelToBus (1, 6);
    engine->getConsoleModel().buses[5].route.setBusMask (1 << 3);
    prepare();
    set ("bus3_solo", 1.0f);

    for (int i = 0; i < settleBlocks; ++i)
    {
        auto buffer = input (0, 0.5f);
        buffer.copyFrom (1, 0, buffer, 0, 0, blockSize);
        juce::MidiBuffer midi;
        engine->processBlock (buffer, midi);
    }

    EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (0).muteGain.getTargetValue(), 1.0f);
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (1).muteGain.getTargetValue(), 0.0f);   // its bus 7 feeds no soloed bus
    EXPECT_GT (engine->getMeterSnapshot().busPeakL[3], -100.0f);
    EXPECT_EQ (engine->getMeterSnapshot().busPeakL[6], -100.0f);
}

TEST_F (BusPathTest, UnderChannelToTapeAChannelIsJudgedByItsTapeReturnsRoutes)
{
    engine->getConsoleModel().tapeSystem.enabled = true;
    engine->getConsoleModel().tapeSystem.routingMode = 1;
    engine->getConsoleModel().channels[16].route.setBusMask (1 << 2);
    engine->getConsoleModel().channels[1].route.setBusMask (1 << 2);   // its own route does not count
    engine->getConsoleModel().channels[17].route.setBusMask (0);
    prepare();
    set ("bus2_solo", 1.0f);
    run (0, 0.5f);

    EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (0).muteGain.getTargetValue(), 1.0f);
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (1).muteGain.getTargetValue(), 0.0f);
}

//==============================================================================
TEST_F (BusPathTest, SilentBusIsSkippedAndRoutesCarryTheExpectedLevels)
{
    routeChannelToBus (0, 1);
    engine->getConsoleModel().buses[1].route.set (false, 1 << 4);   // bus 2 feeds bus 5, which reaches the master
    prepare();
    set ("ch0_pan", -100.0f);
    set ("bus4_fader", -6.0f);

    // Quiet enough for the buses' input stages to stay linear (within 0.02 dB).
    const auto out = settle (0, 0.05f);

    // Bus 2 pans its left input hard left by default and reaches bus 5,
    // which sits 6 dB lower behind its fader and reaches the master.
    EXPECT_GT (engine->getMeterSnapshot().busPeakL[1], -30.0f);
    EXPECT_LT (engine->getMeterSnapshot().busPeakR[1], -200.0f);   // only the stages' dying tails
    EXPECT_NEAR (engine->getMeterSnapshot().busPeakL[4], engine->getMeterSnapshot().busPeakL[1] - 6.0f, 0.05f);
    EXPECT_GT (peakOf (out, 0), engine->getMeterSnapshot().busPeakL[4] - 1.0f);

    for (int b : { 0, 2, 3, 5, 6, 7 })
    {
        EXPECT_EQ (engine->getMeterSnapshot().busPeakL[b], -100.0f) << b;
        EXPECT_EQ (engine->getMeterSnapshot().busRmsR[b], -100.0f) << b;
    }
}

TEST_F (BusPathTest, GainReductionOfASwitchedOffOrIdleCompressorRestsAtZero)
{
    // Channel 1 feeds every bus; every compressor and both master dynamics
    // stages have a threshold the tone lies far above.
    engine->getConsoleModel().channels[0].route.set (true, 0xFF);
    prepare();

    for (int b = 0; b < 8; ++b)
        set ("bus" + juce::String (b) + "_comp_threshold", -30.0f);

    set ("master_comp_threshold", -40.0f);
    set ("master_lim_threshold", -20.0f);

    struct Meter
    {
        juce::String name, stageSwitch;
        std::function<float()> reading;
    };

    std::vector<Meter> meters;

    for (int b = 0; b < 8; ++b)
        meters.push_back ({ "bus " + juce::String (b + 1), "bus" + juce::String (b) + "_comp_bypass",
                            [this, b] { return (float) engine->getMeterSnapshot().busCompGainReductionDb[b]; } });

    meters.push_back ({ "master compressor", "master_comp_bypass", [this] { return (float) engine->getMeterSnapshot().masterCompGainReductionDb; } });
    meters.push_back ({ "master limiter", "master_lim_bypass", [this] { return (float) engine->getMeterSnapshot().limiterGainReductionDb; } });

    for (const auto& meter : meters)
    {
        // Switched on, the stage reduces the tone and its meter says so;
        // switched off, the tone passes and the meter rests at 0 dB.
        set (meter.stageSwitch, 0.0f);
        settle();
        EXPECT_LT (meter.reading(), -1.0f) << meter.name << " switched on";

        set (meter.stageSwitch, 1.0f);
        settle();
        EXPECT_EQ (meter.reading(), 0.0f) << meter.name << " switched off";
    }

    // A compressor that is on but whose bus is skipped (nothing reaches it,
    // or the bus is muted) reduces nothing either.
    for (int b = 0; b < 8; ++b)
        set ("bus" + juce::String (b) + "_comp_bypass", 0.0f);

    settle();
    set ("bus3_mute", 1.0f);
    settle();
    EXPECT_EQ (engine->getMeterSnapshot().busCompGainReductionDb[3], 0.0f) << "muted";
    EXPECT_LT (engine->getMeterSnapshot().busCompGainReductionDb[4], -1.0f) << "still fed";

    settle (0, 0.0f);
    EXPECT_EQ (engine->getMeterSnapshot().busCompGainReductionDb[4], 0.0f) << "nothing fed";
}

TEST_F (BusPathTest, DualPanPlacesEachInputSide)
{
    // The twin keeps the default dual pan (left input left, right input
    // right), so its output is what reaches this bus's pan.
    auto twin = std::make_unique<ConsoleProcessor>();
    twin->getUnitCharacter() = ConsoleUnitCharacter {};

    for (auto* e : { engine.get(), twin.get() })
    {
        e->getConsoleModel().stereoLink[0] = true;

        for (int c : { 0, 1 })
        {
            e->getConsoleModel().channels[c].route.set (false, 1);
        }

        e->prepareToPlay (rate, blockSize);

        EngineTestHelpers::setParameter (*e, "ch0_pan", -100.0f);
        EngineTestHelpers::setParameter (*e, "ch1_pan", 100.0f);
    }

    set ("bus0_panL", 0.0f);    // left input to the centre
    set ("bus0_panR", 100.0f);  // right input stays right

    // The pair plays a tone, its right side at half the left's, and both
    // engines render bus 1's out: the bus after its dual pan, before the routes.
    const auto folder = TestEnvironment::freshFolder ("bus-dual-pan");
    juce::WavAudioFormat wav;
    std::vector<juce::AudioBuffer<float>> outputs;

    for (auto* e : { engine.get(), twin.get() })
    {
        e->getAudioFileFormats().registerBasicFormats();
        e->setStandaloneHost (true);
        e->setPlayHead (&e->getTransport());

        for (const auto& [c, level] : { std::pair { 0, 0.4 }, std::pair { 1, 0.2 } })
        {
            const auto tone = AudioFileFixtures::writeAudioFile (wav, folder.getChildFile ("ch" + juce::String (c) + ".wav"), rate, 1,
                                                                 (int) rate / 4, 24, [gain = level] (int, double i) { return gain * std::sin (0.4 * i); });
            ASSERT_TRUE (e->loadChannelFile (c, tone.getFullPathName(), -1));
        }

        outputs.push_back (renderedOutput (*e, RenderTarget::BusOut, 0, folder.getChildFile ("bus.wav")));
    }

    const auto& out = outputs[0];
    const auto& reference = outputs[1];
    ASSERT_EQ (out.getNumSamples(), reference.getNumSamples());
    ASSERT_GT (reference.getMagnitude (1, 0, reference.getNumSamples()), 0.05f);

    const float centre = std::cos (1.5707963267948966f * 0.5f);

    // The bus pans come in from where they start over the render's first 5 ms.
    for (int i = blockSize; i < out.getNumSamples(); ++i)
    {
        ASSERT_NEAR (out.getSample (0, i), centre * reference.getSample (0, i), 1e-5f) << i;
        ASSERT_NEAR (out.getSample (1, i), centre * reference.getSample (0, i) + reference.getSample (1, i), 1e-5f) << i;
    }
}

TEST_F (BusPathTest, RouteOverrideWinsOverTheModel)
{
    routeChannelToBus (0, 5);
    engine->getConsoleModel().buses[5].route.setToMaster (false);
    prepare();
    set ("ch0_pan", -100.0f);

    // The master section's summing amplifier keeps a faint noise floor.
    EXPECT_LT (settle().getMagnitude (0, 0, blockSize), 1e-3f);

    // Master and bus 1. The override does not change the order, so bus 1
    // has already run when bus 6 adds into it: that signal is dropped with
    // the next block's clear.
    ConsoleProbe::busSection (*engine).setRouteOverride (5, 3);
    const auto out = settle();
    EXPECT_GT (out.getMagnitude (0, 0, blockSize), 0.1f);
    EXPECT_EQ (engine->getMeterSnapshot().busPeakL[0], -100.0f);

    ConsoleProbe::busSection (*engine).setRouteOverride (5, -1);
    EXPECT_LT (settle().getMagnitude (0, 0, blockSize), 1e-3f);
}

TEST_F (BusPathTest, MutingABusGatesOverTenMillisecondsAndItsFaderOverFive)
{
    auto twin = std::make_unique<ConsoleProcessor>();
    twin->getUnitCharacter() = ConsoleUnitCharacter {};

    for (auto* e : { engine.get(), twin.get() })
    {
        e->getConsoleModel().channels[0].route.set (false, 1 << 2);
        ConsoleProbe::renderCaptureActive (*e) = true;   // the bus tap of bus 3
        ConsoleProbe::renderTarget (*e) = 1;
        ConsoleProbe::renderIndex (*e) = 2;
        e->prepareToPlay (rate, blockSize);
        auto* pan = e->getParameterState().getParameter ("ch0_pan");
        pan->setValueNotifyingHost (pan->convertTo0to1 (-100.0f));
    }

    for (int i = 0; i < settleBlocks; ++i)
        runTwins (*twin);

    const auto taps = [&]
    {
        runTwins (*twin);
        return std::pair { ConsoleProbe::renderCaptureBuffer (*engine), ConsoleProbe::renderCaptureBuffer (*twin) };
    };

    set ("bus2_mute", 1.0f);
    auto outputs = taps();
    const float gateEnd = 1.0f - (float) blockSize / 480.0f;

    for (int i : { 1, 100, 203 })
    {
        const float gate = 1.0f + (gateEnd - 1.0f) * (float) i / blockSize;
        const float fader = 1.0f - (float) (i + 1) / 240.0f;
        EXPECT_NEAR (outputs.first.getSample (0, i) / outputs.second.getSample (0, i), gate * fader, 1e-4f) << i;
    }

    taps();
    runTwins (*twin);
    EXPECT_EQ (engine->getMeterSnapshot().busPeakL[2], -100.0f);   // gated shut: skipped

    set ("bus2_mute", 0.0f);

    for (int i = 0; i < settleBlocks; ++i)
        outputs = taps();

    EXPECT_NEAR (outputs.first.getSample (0, 10), outputs.second.getSample (0, 10), 1e-5f);
}

//==============================================================================
// Buses that do not feed one another run their input stages, EQs and
// compressors side by side; each must end every block with the bits it has
// when it is the only bus at work.
TEST (BusWaves, BusesSideBySideGiveWhatEachGivesAlone)
{
    constexpr int buses = 8;

    const auto makeEngine = [] (int onlyBus)
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getUnitCharacter() = ConsoleUnitCharacter {};

        for (int b = 0; b < buses; ++b)
        {
            const auto bus = [b] (const char* id) { return "bus" + juce::String (b) + "_" + id; };
            EngineTestHelpers::setParameter (*engine, bus ("eq_bypass"), 0.0f);
            EngineTestHelpers::setParameter (*engine, bus ("eq_hpf"), (float) (b % 3));
            EngineTestHelpers::setParameter (*engine, bus ("eq_low_gain"), 1.0f + (float) b);
            EngineTestHelpers::setParameter (*engine, bus ("eq_high_gain"), -2.0f + (float) b);
            EngineTestHelpers::setParameter (*engine, bus ("comp_bypass"), b == 5 ? 1.0f : 0.0f);
            EngineTestHelpers::setParameter (*engine, bus ("comp_threshold"), -14.0f - 2.0f * (float) b);
            EngineTestHelpers::setParameter (*engine, bus ("comp_makeup"), 3.0f);
            engine->getConsoleModel().buses[b].route.setBusMask (0);
        }

        // Channel c feeds bus c, or nothing where another bus is to work alone.
        for (int c = 0; c < buses; ++c)
        {
            engine->getConsoleModel().channels[c].route.set (false, (uint8_t) (onlyBus < 0 || onlyBus == c ? 1 << c : 0));
        }

        engine->prepareToPlay (rate, blockSize);
        return engine;
    };

    auto together = makeEngine (-1);
    std::vector<std::unique_ptr<ConsoleProcessor>> alone;

    for (int b = 0; b < buses; ++b)
        alone.push_back (makeEngine (b));

    juce::MidiBuffer midi;

    for (int block = 0; block < 120; ++block)
    {
        // Each channel its own tone and level, loud enough to compress;
        // a glide on two buses' EQs and a bus's compressor switched in part way.
        juce::AudioBuffer<float> in (buses, blockSize);

        for (int c = 0; c < buses; ++c)
            for (int i = 0; i < blockSize; ++i)
                in.setSample (c, i, (0.15f + 0.1f * (float) c) * (float) std::sin (0.01 * (c + 1) * (block * blockSize + i)));

        if (block == 40)
            for (auto* engine : { together.get(), alone[3].get(), alone[6].get() })
            {
                EngineTestHelpers::setParameter (*engine, "bus3_eq_low_gain", -6.0f);
                EngineTestHelpers::setParameter (*engine, "bus6_eq_mid_gain", 5.0f);
            }

        if (block == 70)
            for (auto* engine : { together.get(), alone[5].get() })
                EngineTestHelpers::setParameter (*engine, "bus5_comp_bypass", 0.0f);

        auto a = in;
        together->processBlock (a, midi);

        for (int b = 0; b < buses; ++b)
        {
            auto own = in;
            alone[(size_t) b]->processBlock (own, midi);

            for (int side = 0; side < 2; ++side)
                ASSERT_EQ (std::memcmp (ConsoleProbe::busSection (*together).buffer (b).getReadPointer (side),
                                        ConsoleProbe::busSection (*alone[(size_t) b]).buffer (b).getReadPointer (side),
                                        sizeof (float) * blockSize), 0)
                    << "bus " << b + 1 << ", side " << side << ", block " << block;
        }
    }
}
