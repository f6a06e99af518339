#include "console/ConsoleProcessor.h"
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "ui/strips/AuxReturnStripComponent.h"
#include "ui/strips/BusStripComponent.h"
#include "ui/strips/ChannelStripComponent.h"
#include "ui/strips/MasterSectionComponent.h"

#include <cmath>
#include <functional>

/*  The fader readout of every strip kind, bound to a real engine that is
    fed a tone: whatever is typed, the readout names the level at which the
    strip's signal is heard, down to the fader's lowest one. */

namespace
{
    constexpr int blockSize = 256;
    constexpr int settleBlocks = 48;   // every fader ramp and smoother at rest

    struct FaderCase
    {
        const char* name;
        StripComponentBase& strip;
        juce::Slider& fader;
        juce::Label& readout;
        juce::String parameterId;
        std::function<float()> levelAfterFader;   // the engine's meter behind this fader, dB
    };
}

TEST (FaderReadout, EveryFaderKindNamesTheLevelItsSignalIsHeardAt)
{
    ConsoleProcessor engine;
    engine.getUnitCharacter() = ConsoleUnitCharacter {};   // neutral desk

    // A -20 dBFS tone on channel 1: to the master, to bus 3 and, post
    // fader, to aux return 1.
    engine.getConsoleModel().channels[0].route.set (true, 1 << 2);
    engine.prepareToPlay (48000.0, blockSize);
    EngineTestHelpers::setParameter (engine, "ch0_aux1_on", 1.0f);
    EngineTestHelpers::setParameter (engine, "ch0_aux1", 0.0f);

    juce::int64 samplesSent = 0;
    const auto settle = [&]
    {
        for (int i = 0; i < settleBlocks; ++i)
        {
            auto buffer = EngineTestHelpers::toneBlock (2, blockSize, { 0 }, 0.1f, samplesSent);
            juce::MidiBuffer midi;
            engine.processBlock (buffer, midi);
        }
    };

    ChannelStripComponent channel;
    channel.setSize (108, 1400);
    channel.bindToProcessor (0, engine);

    BusStripComponent bus;
    bus.setSize (120, 1280);
    bus.bindToProcessor (2, engine);

    AuxReturnStripComponent auxReturn (0);
    auxReturn.setSize (120, 700);
    auxReturn.bindToProcessor (engine);

    MasterSectionComponent master;
    master.setSize (140, 1500);
    master.bindToProcessor (engine);

    const auto& meters = engine.getMeterSnapshot();
    const FaderCase cases[] {
        { "channel", channel, channel.fader, channel.faderReadout, "ch0_fader", [&] { return (float) meters.channelPeakL[0]; } },
        { "bus", bus, bus.fader, bus.faderReadout, "bus2_fader", [&] { return (float) meters.busPeakL[2]; } },
        { "aux return", auxReturn, auxReturn.fader, auxReturn.faderReadout, "aux1_fader", [&] { return (float) meters.auxPeakL[0]; } },
        { "master", master, master.fader, master.faderReadout, "master_trim", [&] { return (float) meters.masterPeakL; } },
    };

    for (const auto& c : cases)
    {
        settle();
        const float atUnity = c.levelAfterFader();
        ASSERT_GT (atUnity, -40.0f) << c.name << ": the tone reaches the meter";

        for (const juce::String typed : { "-inf", "-200", "-59.95", "-59.9", "-42.5" })
        {
            GuiTest::SyntheticMouse (c.strip).doubleClick (c.readout.getBounds().getCentre().toFloat());
            auto& entry = c.strip.getTypedFaderEntry();
            ASSERT_TRUE (entry.isOpen()) << c.name;
            entry.getEditor()->setText (typed);
            entry.commit();
            settle();

            // The readout is a number of dB, and it is what the strip does.
            const auto text = c.readout.getText();
            const double shownDb = text.getDoubleValue();
            const double heardDb = c.levelAfterFader() - atUnity;
            ASSERT_TRUE (std::isfinite (shownDb)) << c.name << " typed " << typed << " reads \"" << text << "\"";
            EXPECT_NEAR (shownDb, heardDb, 0.1) << c.name << " typed " << typed << " reads \"" << text << "\"";
            EXPECT_NEAR (shownDb, engine.rawParameterValue (c.parameterId, 0.0f), 0.05) << c.name << " typed " << typed;
        }

        // Back to unity, so the next strip is fed at its full level.
        c.fader.setValue (0.0, juce::sendNotificationSync);
    }

    // The lowest level of every fader is -60 dB, a gain of 0.001, and says so.
    EXPECT_EQ (master.faderReadout.getText(), "0.0");
    master.fader.setValue (-60.0, juce::sendNotificationSync);
    EXPECT_EQ (master.faderReadout.getText(), "-60.0");
}
