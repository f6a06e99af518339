#include "editor/ConsoleEditor.h"
#include "support/MessageLoop.h"
#include "support/FakePluginInstance.h"
#include "support/GuiTestSupport.h"
#include "support/PlayingConsole.h"

/*  The console editor in a window on an engine that a thread of its own
    plays block after block, as the device does: what the strips change
    reaches the block, and what the block measures reaches the meters, with
    the editor's own timers running. The sanitizer script runs these under
    ThreadSanitizer, which names any field the two threads share unguarded. */

namespace
{
    struct ConsoleEditorPlayingTest : public ::testing::Test
    {
        void SetUp() override
        {
            song.start (true);
            editor = std::make_unique<ConsoleEditor> (song.engine);
            ASSERT_TRUE (MessageLoop::runUntil ([this] { return editor->secondStageDone; }, 20000));
            editor->setSize (1600, 1000);
            editor->addToDesktop (0);
            editor->setVisible (true);
        }

        void TearDown() override
        {
            editor.reset();
            MessageLoop::runFor (10);
            song.stop();
        }

        void set (const juce::String& id, float value)
        {
            auto* parameter = song.engine.getParameterState().getParameter (id);
            ASSERT_NE (parameter, nullptr) << id;
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        /** Runs the message loop (the editor's refresh among it) until the
            condition holds; false after a generous wait. */
        static bool showsWithin (const std::function<bool()>& condition) { return MessageLoop::runUntil (condition, 30000); }

        float busMeterDb (int bus) { return editor->busSection.strips[(size_t) bus].meter.target[0]; }

        // Files on channels 1 and 2 (each some -10 dBFS), both to the master.
        PlayingConsole song { 256, 2 };
        std::unique_ptr<ConsoleEditor> editor;
    };

    constexpr float heard = -30.0f;   // a bus meter above this carries the files
}

TEST_F (ConsoleEditorPlayingTest, RoutesSetOnTheStripsReachTheBlock)
{
    auto& channel = editor->channelStrips[0];
    auto& firstBus = editor->busSection.strips[0];

    struct Step
    {
        const char* what;
        std::function<void()> route;
        int channelWord, firstBusWord;
        bool firstBusHeard, secondBusHeard;
    };

    const std::vector<Step> steps {
        { "channel 1 to bus 1 alone", [&] { channel.applyRoute (false, 0b1); },  0b10,  1, true, false },
        { "bus 1 on to bus 2",        [&] { firstBus.applyRoute (false, 0b10); }, 0b10, 0b100, true, true },
        { "channel 1 to the master",  [&] { channel.applyRoute (true, 0); },     1,     0b100, false, false },
        { "bus 1 to the master",      [&] { firstBus.applyRoute (true, 0); },    1,     1, false, false },
    };

    for (const auto& step : steps)
    {
        step.route();

        EXPECT_EQ (song.engine.channelRouteWord (0), step.channelWord) << step.what;
        EXPECT_EQ (song.engine.busRouteWord (0), step.firstBusWord) << step.what;
        EXPECT_TRUE (showsWithin ([&] { return (busMeterDb (0) > heard) == step.firstBusHeard
                                               && (busMeterDb (1) > heard) == step.secondBusHeard; }))
            << step.what << ": bus 1 " << busMeterDb (0) << " dB, bus 2 " << busMeterDb (1) << " dB";
    }
}

TEST_F (ConsoleEditorPlayingTest, GainReductionMetersShowWhatTheDynamicsDo)
{
    editor->channelStrips[0].applyRoute (false, 0b1);
    set ("bus0_comp_threshold", -30.0f);
    set ("bus0_comp_ratio", 3.0f);
    set ("bus0_comp_bypass", 0.0f);
    set ("master_comp_threshold", -40.0f);
    set ("master_comp_bypass", 0.0f);
    set ("master_lim_threshold", -20.0f);

    auto& busGr = editor->busSection.strips[0].grMeter;
    auto& compGr = editor->masterSection.compGrMeter;
    auto& limiterGr = editor->masterSection.limiterGrMeter;
    const auto shown = [&] { return "bus " + juce::String (busGr.target) + " dB, master comp " + juce::String (compGr.target)
                                    + " dB, limiter " + juce::String (limiterGr.target) + " dB"; };

    EXPECT_TRUE (showsWithin ([&] { return busGr.target > 1.0f && compGr.target > 1.0f && limiterGr.target == 0.0f; }))
        << shown();

    // The limiter in place of the master compressor (which would leave it
    // nothing to limit): each stage out of the way gives back its gain.
    set ("master_comp_bypass", 1.0f);
    set ("master_lim_bypass", 0.0f);
    EXPECT_TRUE (showsWithin ([&] { return compGr.target == 0.0f && limiterGr.target > 1.0f; })) << shown();

    set ("master_lim_bypass", 1.0f);
    EXPECT_TRUE (showsWithin ([&] { return limiterGr.target == 0.0f; })) << shown();
}

TEST_F (ConsoleEditorPlayingTest, EveryGainReductionMeterOfASwitchedOffStageRestsAtZero)
{
    // Channel 1 feeds every bus and the master; every stage has a threshold
    // far below what reaches it, and each is switched on and off in turn.
    editor->channelStrips[0].applyRoute (true, 0xFF);

    for (int b = 0; b < 8; ++b)
        set ("bus" + juce::String (b) + "_comp_threshold", -30.0f);

    set ("master_comp_threshold", -40.0f);
    set ("master_lim_threshold", -20.0f);

    struct Meter
    {
        juce::String name, stageSwitch;
        VintageGRMeter* meter;
        std::function<void()> show;   // brings the meter's strip into view
    };

    auto& focus = editor->focusPanel;
    std::vector<Meter> meters;

    for (int b = 0; b < 8; ++b)
    {
        const auto stageSwitch = "bus" + juce::String (b) + "_comp_bypass";
        meters.push_back ({ "bus " + juce::String (b + 1), stageSwitch, &editor->busSection.strips[(size_t) b].grMeter, {} });
        meters.push_back ({ "focused bus " + juce::String (b + 1), stageSwitch, &focus.busStrip.grMeter,
                            [this, b] { editor->selectBusFocus (b); } });
    }

    for (auto* master : { &editor->masterSection, &focus.masterStrip })
    {
        const juce::String where (master == &editor->masterSection ? "master" : "focused master");
        const auto show = [this, master]
        {
            if (master != &editor->masterSection)
                editor->selectMasterFocus();
        };

        meters.push_back ({ where + " compressor", "master_comp_bypass", &master->compGrMeter, show });
        meters.push_back ({ where + " limiter", "master_lim_bypass", &master->limiterGrMeter, show });
    }

    for (const auto& m : meters)
    {
        if (m.show)
            m.show();

        set (m.stageSwitch, 0.0f);
        EXPECT_TRUE (showsWithin ([&] { return m.meter->target > 1.0f; })) << m.name << " on: " << m.meter->target;

        // Off, the stage reduces nothing the listener hears: the target is
        // 0 and the shown value settles there, reading "0.0 dB".
        set (m.stageSwitch, 1.0f);
        EXPECT_TRUE (showsWithin ([&] { return m.meter->target == 0.0f && m.meter->value == 0.0f; }))
            << m.name << " off: target " << m.meter->target << " dB, shown " << m.meter->value << " dB";
        EXPECT_EQ (VintageGRMeter::readoutText (m.meter->value), "0.0 dB") << m.name;
    }
}

TEST_F (ConsoleEditorPlayingTest, APlugInThatFaultsWhilePlayingLightsTheFaultLabelAgainAfterAReset)
{
    /** Puts a NaN into every block it is given. */
    struct NanPlugin final : public StubPluginInstance
    {
        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            buffer.setSample (0, 0, std::numeric_limits<float>::quiet_NaN());
        }

        using StubPluginInstance::processBlock;
    };

    // The slot takes its instance while no block runs; the block then marks
    // the fault while the editor's refresh reads it and its click clears it.
    song.stop();
    juce::PluginDescription description;
    description.name = "Faulty";
    ASSERT_TRUE (song.engine.installInsertInstance (InsertLocationType::channel, 0, 0, description,
                                                    std::make_unique<NanPlugin>()));
    song.start (true);

    const auto faultShown = [&] { return editor->faultLabel.isVisible()
                                         && editor->faultLabel.getText() == "FAULT: Ch1 Slot 1 (Faulty)  [click to reset]"; };

    for (int round = 0; round < 3; ++round)
    {
        ASSERT_TRUE (showsWithin (faultShown)) << round << ": " << editor->faultLabel.getText();
        editor->mouseDown (GuiTest::mouseEventOn (editor->faultLabel, { 5.0f, 5.0f }));
    }
}
