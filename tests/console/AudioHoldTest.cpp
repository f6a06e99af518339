#include "support/AutomationTestRig.h"
#include "support/EngineAudioThread.h"
#include "support/FakePluginInstance.h"
#include "support/ConsoleProbe.h"

#include <atomic>
#include <chrono>
#include <thread>

/*  The audio hold against a real audio thread: a channel insert that takes
    far longer than the hold's timed wait keeps a block inside processBlock,
    and the hold must not return while that block is still running.
*/

namespace
{
    /** Takes 60 ms a block and says when it is inside one. */
    class StallingPlugin final : public StubPluginInstance
    {
    public:
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
        {
            inside = true;
            ++blocks;
            std::this_thread::sleep_for (std::chrono::milliseconds (60));
            inside = false;
        }

        using StubPluginInstance::processBlock;

        std::atomic<bool> inside { false };
        std::atomic<int> blocks { 0 };
    };

    template <typename Condition>
    bool waitFor (Condition condition)
    {
        for (int i = 0; i < 2000 && ! condition(); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        return condition();
    }
}

TEST (AudioHold, NoBlockIsInsideProcessingWhenTheHoldReturnsAndHeldBlocksDoNotRun)
{
    AutomationTestRig rig;
    auto& engine = rig.console();

    auto plugin = std::make_unique<StallingPlugin>();
    auto& stalling = *plugin;
    auto& slot = *engine.getInsertSlot (InsertLocationType::channel, 0, 0);
    slot.reset();
    slot.instance = std::move (plugin);

    EngineAudioThread audio (engine, AutomationTestRig::blockSize);

    for (int round = 0; round < 3; ++round)
    {
        // Take the hold while a slow block is running.
        ASSERT_TRUE (waitFor ([&] { return stalling.inside.load(); })) << "round " << round;

        engine.beginAudioHold();
        EXPECT_FALSE (stalling.inside.load()) << "round " << round;
        EXPECT_TRUE (ConsoleProbe::audioSuspended (engine).load());

        const int blocksAtHold = stalling.blocks.load();
        std::this_thread::sleep_for (std::chrono::milliseconds (150));
        EXPECT_EQ (stalling.blocks.load(), blocksAtHold) << "a block ran the engine during the hold";

        engine.endAudioHold();
        EXPECT_FALSE (ConsoleProbe::audioSuspended (engine).load());
        EXPECT_TRUE (waitFor ([&] { return stalling.blocks.load() > blocksAtHold; })) << "the audio resumes";
    }
}

TEST (AudioHold, HoldsNestAndOnlyTheOutermostEndReleasesTheAudio)
{
    AutomationTestRig rig;
    auto& engine = rig.console();

    engine.beginAudioHold();
    engine.beginAudioHold();
    engine.endAudioHold();
    EXPECT_TRUE (ConsoleProbe::audioSuspended (engine).load());

    juce::AudioBuffer<float> block (2, AutomationTestRig::blockSize);
    juce::MidiBuffer midi;
    block.clear();
    block.setSample (0, 5, 0.5f);
    engine.processBlock (block, midi);
    EXPECT_EQ (block.getMagnitude (0, AutomationTestRig::blockSize), 0.0f);

    engine.endAudioHold();
    EXPECT_FALSE (ConsoleProbe::audioSuspended (engine).load());
}
