#include "TapePanelBench.h"

#include "console/ConsoleProcessor.h"
#include "support/RepaintRecorder.h"
#include "ui/panels/TapeMachinePanelComponent.h"
#include "ui/controls/VintageLookAndFeel.h"
#include "ThreadClock.h"

#include <cstdio>

/*  The tape panel shown beside a playing console: channels 1-16 carry a tone
    onto the tape, the transport plays, and every 33 ms the panel's timer
    ticks and what it asked to have repainted is painted into a software
    image, as the window does on Linux. Headless: the panel is never put on
    a display.

    Times are the thread's processor time.

        ui_tape_panel.paint_ms_per_second:  paint time per second shown
        ui_tape_panel.tick_ms_per_second:   the timer's own time per second
        ui_tape_panel.repainted_area_percent: mean share of the panel painted per tick
        ui_tape_panel.full_repaint_ms_per_second: the same seconds with the
                                   whole panel painted at every tick
*/

namespace
{
    /** The calling thread's processor time: steadier than the wall clock on
        a busy machine, and the message thread's own cost. */
    struct Clock
    {
        using time_point = double;

        static double now() { return threadCpuSeconds() * 1000.0; }
    };

    double millisecondsSince (Clock::time_point start)
    {
        return Clock::now() - start;
    }

    /** Three blocks of 512 samples of the tone on inputs 1-16 (32 ms at 48 kHz). */
    void playOneTick (ConsoleProcessor& engine, juce::AudioBuffer<float>& buffer, juce::int64& samplesSent)
    {
        juce::MidiBuffer midi;

        for (int block = 0; block < 3; ++block)
        {
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample (c, i, 0.3f * std::sin (2.0 * juce::MathConstants<double>::pi * (220.0 + 20.0 * c)
                                                                 * (double) (samplesSent + i) / 48000.0));

            samplesSent += buffer.getNumSamples();
            engine.processBlock (buffer, midi);
        }
    }
}

void runTapePanelScenario (double seconds)
{
    ConsoleProcessor engine;
    engine.prepareToPlay (48000.0, 512);
    engine.getTapeDeck().unit.setSerial (0x7A9E5E41A1B0B0A5ull);
    engine.getConsoleModel().tapeSystem.serial = engine.getTapeDeck().unit.serial;

    if (! engine.setChannelToTape (true))
    {
        std::fprintf (stderr, "ui_tape_panel: channel-to-tape mode refused\n");
        return;
    }

    engine.setStandaloneHost (true);   // the blocks move the transport
    startTransport (engine.getTransport());

    VintageLookAndFeel look;
    juce::Component host;
    host.setLookAndFeel (&look);
    TapeMachinePanelComponent panel (engine);
    panel.stopTicking();   // ticked here, as the message thread would
    host.setSize (TapeMachinePanelComponent::preferredWidth, TapeMachinePanelComponent::preferredHeight);
    panel.setBounds (host.getLocalBounds());
    host.addAndMakeVisible (panel);
    auto& recorder = RepaintRecorder::attachTo (host);

    juce::Image image (juce::Image::ARGB, host.getWidth(), host.getHeight(), true, juce::SoftwareImageType());
    juce::AudioBuffer<float> buffer (16, 512);
    juce::int64 samplesSent = 0;
    const int ticks = juce::jmax (1, (int) (seconds * 1000.0 / TapeMachinePanelComponent::timerIntervalMs));
    const double shownSeconds = ticks * TapeMachinePanelComponent::timerIntervalMs / 1000.0;

    // Settle: the first ticks lay the panel out and paint it whole.
    for (int t = 0; t < 30; ++t)
    {
        playOneTick (engine, buffer, samplesSent);
        panel.timerCallback();
    }

    recorder.take();

    double tickMs = 0.0, paintMs = 0.0, paintedArea = 0.0;

    for (int t = 0; t < ticks; ++t)
    {
        playOneTick (engine, buffer, samplesSent);

        auto start = Clock::now();
        panel.timerCallback();
        tickMs += millisecondsSince (start);

        const auto dirty = recorder.take();

        for (const auto& r : dirty)
            paintedArea += (double) r.getWidth() * r.getHeight();

        start = Clock::now();

        if (! dirty.isEmpty())
        {
            juce::Graphics g (image);
            g.reduceClipRegion (dirty);
            panel.paintEntireComponent (g, true);
        }

        paintMs += millisecondsSince (start);
    }

    double fullMs = 0.0;

    for (int t = 0; t < ticks; ++t)
    {
        playOneTick (engine, buffer, samplesSent);
        panel.timerCallback();
        recorder.take();

        const auto start = Clock::now();
        juce::Graphics g (image);
        panel.paintEntireComponent (g, true);
        fullMs += millisecondsSince (start);
    }

    const auto panelArea = (double) host.getWidth() * host.getHeight();
    std::printf ("ui_tape_panel.paint_ms_per_second: %.3f\n", paintMs / shownSeconds);
    std::printf ("ui_tape_panel.tick_ms_per_second: %.3f\n", tickMs / shownSeconds);
    std::printf ("ui_tape_panel.repainted_area_percent: %.1f\n", 100.0 * paintedArea / (ticks * panelArea));
    std::printf ("ui_tape_panel.full_repaint_ms_per_second: %.3f\n", fullMs / shownSeconds);
    std::fflush (stdout);

    host.removeChildComponent (&panel);
    host.setLookAndFeel (nullptr);
}
