#include "support/AutomationTestRig.h"
#include "support/FakePluginInstance.h"
#include "support/InProcessPlugin.h"
#include "support/TestPlugins.h"
#include "support/ConsoleProbe.h"
#include "console/ConsoleSurface.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

/*  The insert slots inside the block: the bypass crossfade, chunking to the
    prepared block size and the fault rule of every call site, first with an
    in-process plug-in that does exactly what a case needs, then with the real
    test plug-ins.
*/

namespace
{
    /** Multiplies by `gain`, records the size of every call, and misbehaves on request. */
    class ScriptedPlugin final : public StubPluginInstance
    {
    public:
        enum class Fault { none, nan, infinity, throwing, throwingAfterNan };

        ScriptedPlugin() { callSizes.reserve (64); }

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            callSizes.push_back (buffer.getNumSamples());
            buffer.applyGain (gain);

            if (fault == Fault::nan || fault == Fault::throwingAfterNan)
                buffer.setSample (1, buffer.getNumSamples() - 1, std::numeric_limits<float>::quiet_NaN());
            else if (fault == Fault::infinity)
                buffer.setSample (0, 0, std::numeric_limits<float>::infinity());

            if (fault == Fault::throwing || fault == Fault::throwingAfterNan)
                throw std::runtime_error ("scripted");

            if (delay.count() > 0)
            {
                const auto start = std::chrono::steady_clock::now();
                std::this_thread::sleep_for (delay);
                longestDelay = std::max (longestDelay, std::chrono::steady_clock::now() - start);
            }
        }

        using StubPluginInstance::processBlock;

        float gain = 1.0f;
        Fault fault = Fault::none;
        std::chrono::milliseconds delay { 0 };   // spent in every call
        std::chrono::steady_clock::duration longestDelay {};   // the longest that delay really lasted
        std::vector<int> callSizes;
    };

    using Site = InsertSite;

    struct SiteCase
    {
        Site site;
        InsertLocationType kind;
        int strip;
        int code;
        const char* bypassId;
    };

    const SiteCase sites[] {
        { Site::channel, InsertLocationType::channel, 5, 5, "ch5_ins2_bypass" },
        { Site::tapeReturn, InsertLocationType::channel, 20, 20, "ch20_ins2_bypass" },
        { Site::bus, InsertLocationType::bus, 3, 103, "bus3_ins2_bypass" },
        { Site::auxReturn, InsertLocationType::auxReturn, 1, 51, "aux2_ins2_bypass" },
        { Site::master, InsertLocationType::master, 0, 200, "master_ins2_bypass" },
    };

    constexpr int testSlot = 2;

    class InsertBlockTest : public ::testing::Test
    {
    protected:
        ConsoleProcessor& engine() { return rig.console(); }

        ScriptedPlugin& put (const SiteCase& c)
        {
            auto plugin = std::make_unique<ScriptedPlugin>();
            auto& ref = *plugin;
            auto& slot = *engine().getInsertSlot (c.kind, c.strip, testSlot);
            slot.reset();
            slot.instance = std::move (plugin);
            return ref;
        }

        InsertSlot& slotOf (const SiteCase& c) { return *engine().getInsertSlot (c.kind, c.strip, testSlot); }

        /** A stereo work buffer of constant `level`. */
        static juce::AudioBuffer<float> constant (int numSamples, float level)
        {
            juce::AudioBuffer<float> buffer (2, numSamples);
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (c), level, numSamples);
            return buffer;
        }

        void run (const SiteCase& c, juce::AudioBuffer<float>& work)
        {
            engine().runInsertSlot (c.site, c.strip, testSlot, work);
        }

        /** `blocks` blocks of a constant 0.5 through the case's slot. */
        void runBlocks (const SiteCase& c, int blocks)
        {
            for (int block = 0; block < blocks; ++block)
            {
                auto work = constant (128, 0.5f);
                run (c, work);
            }
        }

        static bool allFinite (const juce::AudioBuffer<float>& b)
        {
            for (int c = 0; c < b.getNumChannels(); ++c)
                for (int i = 0; i < b.getNumSamples(); ++i)
                    if (! std::isfinite (b.getSample (c, i)))
                        return false;
            return true;
        }

        size_t count (uint16_t code) { return TestPlugins::events (engine(), code).size(); }

        AutomationTestRig rig;   // 48 kHz, 128-sample blocks: a 10 ms ramp is 480 samples
    };
}

TEST_F (InsertBlockTest, BypassCrossfadesLinearlyOverTenMillisecondsThenStopsCallingThePlugin)
{
    const auto& c = sites[2];
    auto& plugin = put (c);
    plugin.gain = 0.0f;   // the output is then exactly the bypassed share of the dry input
    const auto& ramp = *engine().insertRacks().readings (InsertLocationType::bus, 3, testSlot).bypass;
    ASSERT_EQ (ramp.length, 480);

    rig.set (c.bypassId, 1.0f);
    std::vector<float> heard;

    for (int block = 0; block < 4; ++block)
    {
        auto work = constant (128, 1.0f);
        run (c, work);
        for (int i = 0; i < 128; ++i)
            heard.push_back (work.getSample (0, i));
    }

    for (int i = 0; i < 480; i += 37)
        EXPECT_NEAR (heard[(size_t) i], (i + 1) / 480.0f, 1e-5f) << i;

    EXPECT_EQ (ramp.current, 1.0);   // exactly on target, no rounding residue
    EXPECT_EQ (heard[479], 1.0f);
    EXPECT_EQ (heard[500], 1.0f);
    EXPECT_EQ (plugin.callSizes.size(), 4u);

    // Settled: the plug-in is not called any more and the input passes.
    auto work = constant (128, 0.25f);
    run (c, work);
    EXPECT_EQ (plugin.callSizes.size(), 4u);
    EXPECT_EQ (work.getSample (1, 77), 0.25f);

    // Reversing a running ramp starts a full-length ramp from where it stands.
    rig.set (c.bypassId, 0.0f);
    work = constant (128, 1.0f);
    run (c, work);
    rig.set (c.bypassId, 1.0f);
    run (c, work);
    const double from = 1.0 - 128.0 / 480.0;
    EXPECT_EQ (ramp.remaining, 480 - 128);
    EXPECT_NEAR (ramp.step, (1.0 - from) / 480.0, 1e-12);
}

TEST_F (InsertBlockTest, AnOversizedBlockReachesThePluginInPiecesOfThePreparedSize)
{
    const auto& c = sites[0];
    auto& plugin = put (c);
    plugin.gain = 2.0f;

    auto work = constant (1024 + 40, 0.5f);
    run (c, work);

    EXPECT_EQ (plugin.callSizes, (std::vector<int> { 128, 128, 128, 128, 128, 128, 128, 128, 40 }));

    for (int i = 0; i < work.getNumSamples(); i += 131)
        EXPECT_EQ (work.getSample (1, i), 1.0f) << i;
}

TEST_F (InsertBlockTest, FaultRuleOfEveryCallSite)
{
    for (const auto& c : sites)
    {
        SCOPED_TRACE ((int) c.site);
        const bool tape = c.site == Site::tapeReturn;

        // Non-finite blocks: bad, clean, bad, bad does not fault; a third
        // consecutive bad block does.
        {
            engine().resetEngine();   // what a click on the fault label does
            auto& plugin = put (c);
            const auto nanBefore = count (NAN_DETECTED), faultsBefore = count (PLUGIN_FAULTED);

            for (auto fault : { ScriptedPlugin::Fault::nan, ScriptedPlugin::Fault::none,
                                ScriptedPlugin::Fault::infinity, ScriptedPlugin::Fault::nan })
            {
                plugin.fault = fault;
                auto work = constant (128, 0.5f);
                run (c, work);
                EXPECT_TRUE (allFinite (work));
            }

            EXPECT_FALSE (slotOf (c).faulted);
            EXPECT_EQ (slotOf (c).nonFiniteCount, tape ? 0 : 2);
            EXPECT_EQ (count (NAN_DETECTED) - nanBefore, tape ? 0u : 1u);   // once per slot

            auto work = constant (128, 0.5f);
            run (c, work);
            EXPECT_EQ (slotOf (c).faulted, ! tape);
            EXPECT_EQ (ConsoleSurface (engine()).hasInsertFault(), ! tape);
            EXPECT_EQ (count (PLUGIN_FAULTED) - faultsBefore,
                       (tape || c.site == Site::channel) ? 0u : 1u);

            if (! tape)
            {
                const auto faulted = TestPlugins::events (engine(), NAN_DETECTED).back();
                EXPECT_EQ (faulted.a, c.code);
                EXPECT_EQ (faulted.b, testSlot);
            }

            if (! tape && c.site != Site::channel)
            {
                // The fault names the strip and slot of the third bad block.
                const auto faulted = TestPlugins::events (engine(), PLUGIN_FAULTED).back();
                EXPECT_EQ (faulted.a, c.code);
                EXPECT_EQ (faulted.b, testSlot);
            }

            // A faulted slot is skipped: its input passes untouched.
            const auto calls = plugin.callSizes.size();
            work = constant (128, 0.5f);
            run (c, work);
            EXPECT_EQ (plugin.callSizes.size(), tape ? calls + 1 : calls);
        }

        // An exception faults at once.
        {
            engine().resetEngine();   // what a click on the fault label does
            auto& plugin = put (c);
            plugin.fault = ScriptedPlugin::Fault::throwing;
            const auto faultsBefore = count (PLUGIN_FAULTED);

            auto work = constant (128, 0.5f);
            run (c, work);

            EXPECT_TRUE (slotOf (c).faulted);
            EXPECT_TRUE (ConsoleSurface (engine()).hasInsertFault()) << "an exception lights the fault label on every strip kind";
            EXPECT_EQ (count (PLUGIN_FAULTED) - faultsBefore,
                       (tape || c.site == Site::auxReturn) ? 0u : 1u);
            EXPECT_EQ (slotOf (c).nonFiniteCount, tape ? 3 : 0);   // the clean buffer after it counts
        }

        // An exception that leaves a NaN behind: zeroed, and counted too.
        {
            engine().resetEngine();   // what a click on the fault label does
            auto& plugin = put (c);
            plugin.fault = ScriptedPlugin::Fault::throwingAfterNan;
            auto work = constant (128, 0.5f);
            run (c, work);
            EXPECT_TRUE (allFinite (work));
            EXPECT_TRUE (slotOf (c).faulted);
            EXPECT_TRUE (ConsoleSurface (engine()).hasInsertFault());
        }

        slotOf (c).reset();
    }
}

namespace
{
    /** The clocks of a machine the test plays, in place of the engine's:
        every timed plug-in call takes what the test says of the wall clock
        and of its thread's processor time (a call reads the clocks when it
        starts and when it ends). Restores the real clocks when it goes. */
    class PlayedMachine
    {
    public:
        explicit PlayedMachine (ConsoleProcessor& engineToClock) : engine (engineToClock)
        {
            now = {};
            inCall = false;
            engine.insertRacks().setCallClock (&read);
        }

        ~PlayedMachine() { engine.insertRacks().setCallClock (nullptr); }

        /** What each call takes from now on, in milliseconds. */
        void callsTake (double wallMs, double cpuMs)
        {
            callWallSeconds = wallMs * 0.001;
            callCpuSeconds = cpuMs * 0.001;
        }

    private:
        static InsertRacks::CallClock read() noexcept
        {
            if (inCall)
            {
                now.wallSeconds += callWallSeconds;
                now.threadCpuSeconds += callCpuSeconds;
            }

            inCall = ! inCall;
            return now;
        }

        ConsoleProcessor& engine;
        static inline InsertRacks::CallClock now {};
        static inline bool inCall = false;
        static inline double callWallSeconds = 0.0, callCpuSeconds = 0.0;
    };
}

TEST_F (InsertBlockTest, APlugInWhoseOwnTimeOverrunsTheBlockIsFaultedOnEveryCallSite)
{
    // A 128-sample block at 48 kHz lasts 2.7 ms; the slow calls use 20 of
    // the thread's processor time.
    engine().setBlocksFromDevice (true);
    PlayedMachine machine (engine());

    for (const auto& c : sites)
    {
        SCOPED_TRACE ((int) c.site);
        const bool tape = c.site == Site::tapeReturn;
        engine().resetEngine();   // what a click on the fault label does
        auto& plugin = put (c);
        const auto faultsBefore = count (PLUGIN_FAULTED);

        // Late, late, in time, late, late: a block in time starts the count again.
        for (const bool slow : { true, true, false, true, true })
        {
            machine.callsTake (slow ? 20.0 : 0.5, slow ? 20.0 : 0.5);
            auto work = constant (128, 0.5f);
            run (c, work);
        }

        EXPECT_FALSE (slotOf (c).faulted);
        EXPECT_FALSE (ConsoleSurface (engine()).hasInsertFault());
        EXPECT_EQ (slotOf (c).overrunCount, 2);

        // The third late block in a row takes the plug-in out and says so.
        machine.callsTake (20.0, 20.0);
        auto work = constant (128, 0.5f);
        run (c, work);
        EXPECT_TRUE (slotOf (c).faulted);
        EXPECT_TRUE (ConsoleSurface (engine()).hasInsertFault());
        ASSERT_EQ (count (PLUGIN_FAULTED) - faultsBefore, tape ? 0u : 1u);

        if (! tape)
        {
            const auto faulted = TestPlugins::events (engine(), PLUGIN_FAULTED).back();
            EXPECT_EQ (faulted.a, c.code);
            EXPECT_EQ (faulted.b, testSlot);
            EXPECT_NEAR (faulted.value, 20.0f, 0.01f) << "the milliseconds of the last block";
        }

        // From then on it is not called: the block passes untouched.
        const auto calls = plugin.callSizes.size();
        plugin.gain = 0.0f;
        work = constant (128, 0.5f);
        run (c, work);
        EXPECT_EQ (plugin.callSizes.size(), calls);
        EXPECT_EQ (work.getSample (1, 64), 0.5f);

        // Reset Engine brings it back, with its count from zero.
        engine().resetEngine();
        EXPECT_FALSE (slotOf (c).faulted);
        EXPECT_EQ (slotOf (c).overrunCount, 0);

        slotOf (c).reset();
    }
}

TEST_F (InsertBlockTest, APlugInIsNotFaultedForTheTimeABusyMachineTakesFromItsThread)
{
    // An audio server without real-time scheduling on a loaded machine: the
    // plug-in's thread waits for a core, and its calls last several block
    // lengths on the wall clock while the plug-in itself uses a share of
    // the block.
    engine().setBlocksFromDevice (true);
    const auto& c = sites[2];

    struct Load { const char* name; double wallMs, cpuMs; };
    const Load loads[] { { "30 % of the block, held up to 19.6 ms", 19.6, 0.8 },
                         { "60 % of the block, held up to 40 ms", 40.0, 1.6 },
                         { "the whole block, held up to 200 ms", 200.0, 2.6 } };

    for (const auto& load : loads)
    {
        SCOPED_TRACE (load.name);
        PlayedMachine machine (engine());
        machine.callsTake (load.wallMs, load.cpuMs);
        auto& plugin = put (c);
        runBlocks (c, 50);

        EXPECT_FALSE (slotOf (c).faulted);
        EXPECT_EQ (slotOf (c).overrunCount, 0);
        EXPECT_EQ (plugin.callSizes.size(), 50u);
    }

    // The same with the engine's own clocks: a thread that is off its core
    // (here asleep) uses none of its processor time.
    // A machine so loaded that the 20 ms sleep lasted a quarter of a second
    // is a call that keeps the thread as a stalled plug-in does, which the
    // rule counts by the wall clock: only a machine that gave the thread
    // back in time shows the processor-time rule.
    auto& plugin = put (c);
    plugin.delay = std::chrono::milliseconds (20);
    runBlocks (c, 5);

    // By the wall clock every one of the five blocks would be late, and
    // three in a row fault the plug-in. A core so contended that it charges
    // the thread for a block's time may still count that block once.
    if (plugin.longestDelay < std::chrono::milliseconds (250))
    {
        EXPECT_FALSE (slotOf (c).faulted) << slotOf (c).overrunCount << " blocks in a row counted late";
    }

    slotOf (c).reset();
}

TEST_F (InsertBlockTest, TheFirstBlocksAfterAPreparationHaveTheirGrace)
{
    // Plug-ins that build their tables on first use: 30 ms in each of
    // their first four blocks, loaded while the device plays or prepared
    // again with the engine.
    InProcessPlugin::addTo (engine());
    engine().setBlocksFromDevice (true);
    PlayedMachine machine (engine());
    const auto& c = sites[2];

    const auto playBlocks = [&] (int blocks, double cpuMs)
    {
        machine.callsTake (cpuMs, cpuMs);
        runBlocks (c, blocks);
    };

    for (const bool loadedWhilePlaying : { true, false })
    {
        SCOPED_TRACE (loadedWhilePlaying ? "loaded while playing" : "prepared again");

        if (loadedWhilePlaying)
            ASSERT_TRUE (engine().loadBusInsert (c.strip, testSlot, InProcessGain::description()));
        else
            engine().prepareToPlay (AutomationTestRig::rate, AutomationTestRig::blockSize);

        playBlocks (4, 30.0);
        EXPECT_FALSE (slotOf (c).faulted);
        EXPECT_EQ (slotOf (c).overrunCount, 0);

        // Once the grace is over, three late blocks in a row fault it.
        playBlocks (InsertSlot::overrunGraceBlocks - 4, 0.5);
        playBlocks (2, 30.0);
        EXPECT_FALSE (slotOf (c).faulted);
        playBlocks (1, 30.0);
        EXPECT_TRUE (slotOf (c).faulted);

        engine().resetEngine();
    }

    // A plug-in slow in every block has no more grace than its time: 200 ms
    // a block uses it up in the third block, faulted in the fifth.
    engine().prepareToPlay (AutomationTestRig::rate, AutomationTestRig::blockSize);
    playBlocks (4, 200.0);
    EXPECT_FALSE (slotOf (c).faulted);
    playBlocks (1, 200.0);
    EXPECT_TRUE (slotOf (c).faulted);
    engine().unloadBusInsert (c.strip, testSlot);
}

TEST_F (InsertBlockTest, BlocksThatNoDeviceWaitsForAreNeverLate)
{
    // A test or a render runs the engine as fast as it can: however long a
    // plug-in takes there, nobody waits for the block.
    const auto& c = sites[0];
    auto& plugin = put (c);
    plugin.delay = std::chrono::milliseconds (20);
    engine().setBlocksFromDevice (false);
    runBlocks (c, 4);

    EXPECT_FALSE (slotOf (c).faulted);
    EXPECT_EQ (slotOf (c).overrunCount, 0);
    EXPECT_EQ (plugin.callSizes.size(), 4u);
}

//==============================================================================
class RealInsertBlockTest : public InsertBlockTest
{
protected:
    void SetUp() override
    {
        if (! TestPlugins::available())
            GTEST_SKIP() << "VST3 test plug-ins not built in this build";

        gain = TestPlugins::scanForGain (engine());
    }

    juce::PluginDescription gain;
};

TEST_F (RealInsertBlockTest, GainProbesAndChunkingThroughARealPlugin)
{
    ASSERT_TRUE (engine().loadBusInsert (3, testSlot, gain));
    auto& slot = engine().busInsertSlots()[3][testSlot];

    TestPlugins::setHosted (slot, TestPlugins::gain, 0.25f);   // x 0.5
    auto work = constant (128, 0.5f);
    run (sites[2], work);
    EXPECT_NEAR (work.getSample (0, 100), 0.25f, 1e-6f);

    // The console's tempo reaches the plug-in through its play head.
    TestPlugins::setProbe (slot, TestPlugins::probeTempo);
    work = constant (128, 0.5f);
    run (sites[2], work);
    EXPECT_EQ (work.getSample (1, 5), 120.0f);

    // A 512-sample block arrives as pieces of the prepared 128.
    TestPlugins::setProbe (slot, TestPlugins::probeBlockSize);
    work = constant (512, 0.5f);
    run (sites[2], work);
    for (int i = 0; i < 512; i += 97)
        EXPECT_EQ (work.getSample (0, i), 128.0f) << i;
}

TEST_F (RealInsertBlockTest, RealPluginFaults)
{
    // NaN every block on a bus: faulted on the third block.
    ASSERT_TRUE (engine().loadBusInsert (3, testSlot, gain));
    auto& bus = engine().busInsertSlots()[3][testSlot];
    TestPlugins::setFault (bus, TestPlugins::nanEveryBlock);

    for (int block = 0; block < 3; ++block)
    {
        auto work = constant (128, 0.5f);
        run (sites[2], work);
        EXPECT_TRUE (allFinite (work));
    }

    EXPECT_TRUE (bus.faulted);
    EXPECT_TRUE (ConsoleSurface (engine()).hasInsertFault());

    // NaN once on a channel: logged, not faulted, the count back at 0.
    ASSERT_TRUE (engine().loadChannelInsert (5, testSlot, gain));
    auto& channel = engine().channelInsertSlots()[5][testSlot];
    TestPlugins::setFault (channel, TestPlugins::nanOnce);

    for (int block = 0; block < 2; ++block)
    {
        auto work = constant (128, 0.5f);
        run (sites[0], work);
    }

    EXPECT_FALSE (channel.faulted);
    EXPECT_EQ (channel.nonFiniteCount, 0);
    EXPECT_TRUE (channel.nanLogged);

    // A throwing plug-in on the master is faulted at once and logged.
    ASSERT_TRUE (engine().loadMasterInsert (testSlot, gain));
    auto& master = engine().masterInsertSlots()[testSlot];
    TestPlugins::setFault (master, TestPlugins::throwing);
    auto work = constant (128, 0.5f);
    run (sites[4], work);
    EXPECT_TRUE (master.faulted);
    EXPECT_EQ (TestPlugins::events (engine(), PLUGIN_FAULTED).back().a, 200);
}

TEST_F (RealInsertBlockTest, TheMasterStaysFiniteWithAFaultingPluginAnywhere)
{
    const double rate = 48000.0;
    const int blockSize = 256;

    for (const auto& c : sites)
    {
        if (c.site == Site::tapeReturn)
            continue;

        SCOPED_TRACE ((int) c.site);
        ConsoleProcessor console;
        console.setPlayHead (&console.getTransport());
        console.prepareToPlay (rate, blockSize);
        TestPlugins::scanFixtures (console);
        ASSERT_TRUE (console.loadInsertPlugin (c.kind, c.strip, 0, gain));
        auto& slot = *console.getInsertSlot (c.kind, c.strip, 0);
        TestPlugins::setFault (slot, TestPlugins::infinity);

        // Channel 5 feeds the master and the buses by default routing;
        // the aux return needs a send.
        EngineTestHelpers::setParameter (console, "ch5_aux2", 0.0f);
        EngineTestHelpers::setParameter (console, "ch5_aux2_on", 1.0f);

        juce::MidiBuffer midi;
        juce::int64 sent = 0;

        for (int block = 0; block < 6; ++block)
        {
            auto buffer = EngineTestHelpers::toneBlock (8, blockSize, { 5 }, 0.5f, sent);
            console.processBlock (buffer, midi);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i))) << block << " " << i;
        }

        EXPECT_TRUE (slot.nanLogged);   // the plug-in ran and misbehaved
        EXPECT_TRUE (slot.faulted);
    }
}

TEST_F (RealInsertBlockTest, ALinkedPairRunsOnlyTheLowerChannelsSlotsOnBothSides)
{
    ConsoleProcessor console;
    console.setPlayHead (&console.getTransport());
    console.prepareToPlay (48000.0, 256);
    console.getConsoleModel().stereoLink[0] = true;
    TestPlugins::scanFixtures (console);

    juce::MidiBuffer midi;
    juce::int64 sent = 0;
    auto play = [&]
    {
        for (int block = 0; block < 4; ++block)
        {
            auto buffer = EngineTestHelpers::toneBlock (8, 256, { 0, 1 }, 0.5f, sent);
            console.processBlock (buffer, midi);
        }
    };

    // A silencing plug-in in the upper channel's slot is not heard while linked.
    ASSERT_TRUE (console.loadChannelInsert (1, 0, gain));
    TestPlugins::setHosted (console.channelInsertSlots()[1][0], TestPlugins::gain, 0.0f);
    play();
    const float heard0 = console.getMeterSnapshot().channelPeakL[0].load(), heard1 = console.getMeterSnapshot().channelPeakL[1].load();
    EXPECT_GT (heard0, -20.0f);
    EXPECT_NEAR (heard1, heard0, 3.0f);

    // In the lower channel's slot it silences both sides.
    ASSERT_TRUE (console.loadChannelInsert (0, 0, gain));
    TestPlugins::setHosted (console.channelInsertSlots()[0][0], TestPlugins::gain, 0.0f);
    play();   // what remains is the strip's own noise after the insert
    EXPECT_LT (console.getMeterSnapshot().channelPeakL[0].load(), heard0 - 40.0f);
    EXPECT_LT (console.getMeterSnapshot().channelPeakL[1].load(), heard1 - 40.0f);
}

TEST_F (RealInsertBlockTest, APlugInThatTakesASecondABlockIsTakenOutAfterThreeOfThem)
{
    const auto slow = TestPlugins::scanSlow (engine(), "Zorv Slow");
    ASSERT_TRUE (engine().loadBusInsert (3, testSlot, slow));   // its first block, at the load, takes a second too
    auto& slot = engine().busInsertSlots()[3][testSlot];
    TestPlugins::setHosted (slot, TestPlugins::gain, 0.0f);   // silence while it plays
    engine().setBlocksFromDevice (true);

    for (int block = 0; block < 3; ++block)
    {
        EXPECT_FALSE (slot.faulted) << block;
        auto work = constant (128, 0.5f);
        run (sites[2], work);
        EXPECT_EQ (work.getSample (0, 10), 0.0f) << block;
    }

    EXPECT_TRUE (slot.faulted);
    EXPECT_TRUE (ConsoleSurface (engine()).hasInsertFault());
    const auto faulted = TestPlugins::events (engine(), PLUGIN_FAULTED).back();
    EXPECT_EQ (faulted.a, 103);
    EXPECT_EQ (faulted.b, testSlot);
    EXPECT_GE (faulted.value, 1000.0f);

    // Bypassed from the next block on: the input passes as it came.
    auto work = constant (128, 0.5f);
    run (sites[2], work);
    EXPECT_EQ (work.getSample (0, 10), 0.5f);
}
