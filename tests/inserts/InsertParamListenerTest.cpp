#include "support/GainPluginFixture.h"
#include "support/ConsoleProbe.h"

/*  The listener on a hosted plug-in's parameters, with the real test
    plug-in: its gestures become automation of its slot while a pass records,
    the lane plays back into the plug-in, and hand edits are reported.
*/

namespace
{
    class InsertParamListenerTest : public GainPluginFixture
    {
    protected:
        juce::AudioProcessorParameter& hosted (InsertSlot& slot, int index)
        {
            return *slot.instance->getParameters()[index];
        }

    };
}

TEST_F (InsertParamListenerTest, AGestureRecordsTheSlotsLaneAndPlaysBackIntoThePlugin)
{
    auto& engine = rig.console();
    ASSERT_TRUE (engine.loadChannelInsert (0, 1, gain));
    auto& slot = engine.channelInsertSlots()[0][1];
    auto& knob = hosted (slot, TestPlugins::gain);

    rig.store().setChannelArmed (0, true);
    const int pass = rig.addPass (AutomationPassMode::Recording);

    rig.at (1.0);
    knob.beginChangeGesture();
    EXPECT_TRUE (rig.store().isTouched ("ch0_ins1_p0"));
    rig.at (1.1);
    knob.setValueNotifyingHost (0.8f);
    rig.at (1.5);
    knob.setValueNotifyingHost (0.3f);
    rig.at (1.6);
    knob.endChangeGesture();
    rig.store().settle();

    const auto lane = rig.lane (pass, "ch0_ins1_p0");
    ASSERT_GE (lane.points.size(), 2u);
    bool sawHigh = false, sawLow = false;
    for (const auto& p : lane.points)
    {
        sawHigh = sawHigh || std::abs (p.value - 0.8f) < 1e-6f;
        sawLow = sawLow || std::abs (p.value - 0.3f) < 1e-6f;
    }
    EXPECT_TRUE (sawHigh);
    EXPECT_TRUE (sawLow);
    EXPECT_TRUE (ConsoleProbe::userEditPending (engine).load());
    EXPECT_EQ (ConsoleProbe::lastUserEditId (engine), "ch0_ins1_p0");

    // Playback: the knob is elsewhere; the lane brings it back and the
    // plug-in's output follows.
    rig.store().setPassMode (pass, (int) AutomationPassMode::AutoOn);
    {
        const AutomationApplyingScope applying (rig.store());
        knob.setValueNotifyingHost (1.0f);
    }

    rig.at (1.55);
    rig.drain();
    rig.at (1.56);
    EXPECT_NEAR (knob.getValue(), 0.3f, 1e-4f);

    auto work = juce::AudioBuffer<float> (2, 128);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (work.getWritePointer (c), 1.0f, 128);
    engine.runInsertSlot (InsertSite::channel, 0, 1, work);
    EXPECT_NEAR (work.getSample (0, 64), 0.6f, 1e-3f);
}

TEST_F (InsertParamListenerTest, GestureEventsEditFlagsAndIgnoredParameters)
{
    auto& engine = rig.console();
    ASSERT_TRUE (engine.loadAuxInsert (1, 0, gain));
    auto& slot = engine.auxInsertSlots()[1][0];

    // Grab and let go without moving: logged, no edit reported.
    hosted (slot, TestPlugins::gain).beginChangeGesture();
    hosted (slot, TestPlugins::gain).endChangeGesture();
    EXPECT_FALSE (ConsoleProbe::userEditPending (engine).load());

    // A discrete parameter: 11 at the start and 10 at the end; the aux
    // return's strip code is 50 + its number.
    auto& mode = hosted (slot, TestPlugins::mode);
    mode.beginChangeGesture();
    mode.setValueNotifyingHost (1.0f);
    mode.endChangeGesture();
    EXPECT_TRUE (ConsoleProbe::userEditPending (engine).exchange (false));
    EXPECT_EQ (ConsoleProbe::lastUserEditId (engine), "aux2_ins0_p1");

    // Not automatable: its gesture is logged, nothing else happens.
    auto& meter = hosted (slot, TestPlugins::meter);
    EXPECT_FALSE (meter.isAutomatable());
    meter.beginChangeGesture();
    EXPECT_FALSE (rig.store().isTouched ("aux2_ins0_p2"));
    meter.setValueNotifyingHost (0.7f);
    meter.endChangeGesture();
    EXPECT_FALSE (ConsoleProbe::userEditPending (engine).load());

    const auto gestures = TestPlugins::events (engine, INSERT_GESTURE);
    ASSERT_EQ (gestures.size(), 6u);
    const float expectedValues[] { 1.0f, 0.0f, 11.0f, 10.0f, 1.0f, 0.0f };
    const int expectedIndexes[] { 0, 0, 1, 1, 2, 2 };

    for (size_t i = 0; i < gestures.size(); ++i)
    {
        EXPECT_EQ (gestures[i].a, 52);
        EXPECT_EQ (gestures[i].b, expectedIndexes[i]);
        EXPECT_EQ (gestures[i].value, expectedValues[i]);
    }

    // The store's own values are never recorded or reported.
    {
        const AutomationApplyingScope applying (rig.store());
        auto& knob = hosted (slot, TestPlugins::gain);
        knob.beginChangeGesture();
        knob.setValueNotifyingHost (0.1f);
        knob.endChangeGesture();
    }
    EXPECT_FALSE (ConsoleProbe::userEditPending (engine).load());
    EXPECT_FALSE (rig.store().isTouched ("aux2_ins0_p0"));

    // Detached on unload: later callbacks from the instance do nothing.
    EXPECT_EQ (engine.insertRacks().readings (InsertLocationType::auxReturn, 1, 0).listener->prefix, "aux2_ins0_");
    engine.unloadAuxInsert (1, 0);
    EXPECT_EQ (engine.insertRacks().readings (InsertLocationType::auxReturn, 1, 0).listener->instance, nullptr);
}
