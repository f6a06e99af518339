#include "support/GuiTestSupport.h"
#include "support/RepaintRecorder.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/controls/InterStageMeter.h"
#include "ui/controls/MeterBallistics.h"
#include "ui/controls/MeterClock.h"
#include "ui/controls/VintageGRMeter.h"
#include "ui/controls/VintageVUMeter.h"

#include <cmath>
#include <memory>
#include <vector>

namespace
{
    /** A meter shown in a window on the display, so that it counts as showing. */
    template <typename Meter>
    struct OnScreen
    {
        template <typename... Args>
        explicit OnScreen (int w, int h, Args&&... args) : meter (std::forward<Args> (args)...)
        {
            window.setSize (w, h);
            meter.setSize (w, h);
            window.addAndMakeVisible (meter);
            window.addToDesktop (0);
            window.setVisible (true);
        }

        ~OnScreen() { window.removeFromDesktop(); }

        juce::Component window;
        Meter meter;
    };

    template <typename Step>
    int ticksToLose (float fraction, float from, float to, Step step)
    {
        auto level = from;
        int ticks = 0;

        while (std::abs (level - to) > (1.0f - fraction) * std::abs (from - to) && ticks < 1000)
        {
            level = step (level, to);
            ++ticks;
        }

        return ticks;
    }
}

TEST (MeterBallistics, RiseAndFallPerTick)
{
    using namespace MeterBallistics;

    EXPECT_FLOAT_EQ (interStage (-60.0f, 0.0f), -24.0f);          // 0.6 of the way up
    EXPECT_FLOAT_EQ (interStage (0.0f, -60.0f), -7.2f);           // 0.12 of the way down
    EXPECT_FLOAT_EQ (gainReduction (0.0f, 10.0f), 3.5f);
    EXPECT_FLOAT_EQ (gainReduction (10.0f, 0.0f), 9.2f);
    EXPECT_FLOAT_EQ (vu (-60.0f, 0.0f, false), -36.0f);
    EXPECT_FLOAT_EQ (vu (0.0f, -60.0f, false), -4.8f);
    EXPECT_FLOAT_EQ (vu (-60.0f, 0.0f, true), -42.0f);
    EXPECT_FLOAT_EQ (vu (0.0f, -60.0f, true), -3.6f);

    // A falling inter-stage level loses 98 % of a step in about a second, a rising one within a few ticks.
    const auto fall = ticksToLose (0.98f, 0.0f, -60.0f, interStage);
    EXPECT_GE (fall * tickMs, 950);
    EXPECT_LE (fall * tickMs, 1100);
    EXPECT_LE (ticksToLose (0.98f, -60.0f, 0.0f, interStage), 5);

    // Gain reduction below 0.01 dB rests at exactly 0.
    EXPECT_FLOAT_EQ (gainReduction (0.0108f, 0.0f), 0.0f);
    EXPECT_GT (gainReduction (0.012f, 0.0f), 0.01f);
}

TEST (Meters, ReadoutTexts)
{
    EXPECT_EQ (VintageGRMeter::readoutText (0.0f), "0.0 dB");
    EXPECT_EQ (VintageGRMeter::readoutText (0.049f), "0.0 dB");
    EXPECT_EQ (VintageGRMeter::readoutText (7.3f), "-7.3 dB");
    EXPECT_EQ (VintageVUMeter::readoutText (-59.0f), "-inf");
    EXPECT_EQ (VintageVUMeter::readoutText (-60.0f), "-inf");
    EXPECT_EQ (VintageVUMeter::readoutText (-58.9f), "-58.9");
    EXPECT_EQ (VintageVUMeter::readoutText (0.0f), "0.0");
}

TEST (Meters, VuReadoutShowsItsWholeValueOnTheNarrowestMeter)
{
    // 22 px: the master section's and the aux returns' meters.
    for (const float width : { 22.0f, 30.0f })
    {
        const auto area = VintageVUMeter::readoutArea (width, 200.0f);
        EXPECT_TRUE (juce::Rectangle<float> (0.0f, 0.0f, width, 200.0f).contains (area));

        for (const float level : { -58.9f, -23.8f, -10.0f, -0.1f, 0.0f, 5.9f, -60.0f })
        {
            const auto text = VintageVUMeter::readoutText (level);
            const auto font = VintageVUMeter::readoutFont (text, area.getWidth());

            juce::GlyphArrangement glyphs;
            glyphs.addCurtailedLineOfText (font, text, area.getX(), area.getBottom(), area.getWidth(), false);
            EXPECT_EQ (glyphs.getNumGlyphs(), text.length()) << text << " at " << width << " px";
            EXPECT_LE (font.getStringWidthFloat (text), area.getWidth()) << text;
            EXPECT_GE (font.getHorizontalScale(), 0.7f) << text;   // narrowed, still readable
        }
    }
}

TEST (Meters, GainReductionReadoutNeverMeetsAScaleLabel)
{
    // The sizes the bus strips, the master section and the focus panel give
    // the meter, narrow to wide.
    for (const float width : { 80.0f, 96.0f, 120.0f, 160.0f, 200.0f, 280.0f })
    {
        for (const float height : { 36.0f, 38.0f, 46.0f, 52.0f })
        {
            SCOPED_TRACE (juce::String (width) + " x " + juce::String (height));
            const auto layout = VintageGRMeter::scaleLayout (width, height);

            EXPECT_TRUE (juce::Rectangle<float> (0.0f, 0.0f, width, height).contains (layout.readout));
            EXPECT_TRUE (layout.readout.contains (layout.readoutText));
            ASSERT_FALSE (layout.labels.empty());
            EXPECT_TRUE (layout.labels.front().shown);   // "0" always

            for (const auto& label : layout.labels)
                EXPECT_FALSE (label.shown && label.text.intersects (layout.readoutText)) << label.value;
        }
    }

    // Wide enough, only the end label under the readout gives way.
    const auto wide = VintageGRMeter::scaleLayout (280.0f, 46.0f);
    for (const auto& label : wide.labels)
    {
        EXPECT_EQ (label.shown, label.value != 20) << label.value;
    }
}

TEST (Meters, InterStageRepaintsOnlyPastItsThresholdAndOnlyWhileShowing)
{
    OnScreen<InterStageMeter> shown (8, 80, true);
    auto& meter = shown.meter;
    ASSERT_TRUE (meter.isShowing());

    meter.target[0] = -59.5f;               // moves 0.3 dB in the first tick: below the 0.4 dB threshold
    meter.timerCallback();
    EXPECT_FLOAT_EQ (meter.level[0], -59.7f);
    EXPECT_FLOAT_EQ (meter.getLastPaintedLevel (0), -60.0f);
    meter.timerCallback();                  // 0.42 dB from the last painted level
    EXPECT_FLOAT_EQ (meter.getLastPaintedLevel (0), meter.level[0]);

    // The second bar alone asks for a repaint too.
    meter.target[1] = -50.0f;
    meter.timerCallback();
    EXPECT_FLOAT_EQ (meter.getLastPaintedLevel (1), meter.level[1]);

    // Hidden: the ballistics go on, nothing is repainted.
    meter.setVisible (false);
    const auto painted = meter.getLastPaintedLevel (1);
    meter.target[1] = 6.0f;

    for (int i = 0; i < 30; ++i)
        meter.timerCallback();

    EXPECT_NEAR (meter.level[1], 6.0f, 0.01f);
    EXPECT_FLOAT_EQ (meter.getLastPaintedLevel (1), painted);

    // Visible again, it draws the settled value: a full right bar (red at its top), an empty left one.
    meter.setVisible (true);
    GuiTest::SnapshotOnFailure image (GuiTest::snapshot (meter), "interstage");
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 5, 2, juce::Colour (0xFFCC2828), 8));
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 5, 77, juce::Colour (0xFF2A9A32), 8));
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 2, 77, juce::Colour (0xFF0E0E0E), 4));
}

TEST (Meters, InterStageBarLimits)
{
    InterStageMeter meter (false);
    meter.setSize (100, 6);

    meter.level[0] = -60.0f;                // nothing is drawn at -60 dB
    auto silent = GuiTest::snapshot (meter);
    EXPECT_TRUE (GuiTest::pixelNear (silent, 2, 3, juce::Colour (0xFF0E0E0E), 4));

    meter.level[0] = 6.0f;                  // +6 dB fills the bar: the last whole segment is red
    GuiTest::SnapshotOnFailure full (GuiTest::snapshot (meter), "full");
    EXPECT_TRUE (GuiTest::pixelNear (full.get(), 2, 3, juce::Colour (0xFF2A9A32), 8));
    EXPECT_TRUE (GuiTest::pixelNear (full.get(), 95, 3, juce::Colour (0xFFCC2828), 8));
}

TEST (Meters, InterStageRepaintsOnlyWhenItsSegmentsChange)
{
    // 8 x 80 stereo: two vertical bars of 78 px, a 2 px segment every 3 px.
    OnScreen<InterStageMeter> shown (8, 80, true);
    auto& meter = shown.meter;
    meter.level[0] = meter.target[0] = -30.0f;   // 12 segments lit

    meter.timerCallback();                  // never painted whole: a move asks for a repaint
    EXPECT_EQ (meter.getRepaintRequests(), 1);
    GuiTest::snapshot (meter);              // what the window would paint

    // 0.6 dB up: past the threshold, but the same 12 segments.
    meter.target[0] = -29.0f;
    meter.timerCallback();
    EXPECT_FLOAT_EQ (meter.getLastPaintedLevel (0), meter.level[0]);
    EXPECT_EQ (InterStageMeter::segmentCount (78.0f, meter.level[0]), 12);
    EXPECT_EQ (meter.getRepaintRequests(), 1);

    // On to -20 dB: more segments, a repaint.
    meter.target[0] = -20.0f;
    meter.timerCallback();
    EXPECT_EQ (meter.getRepaintRequests(), 2);

    // A new size: the segments on screen are no longer known, the next move repaints.
    GuiTest::snapshot (meter);
    meter.setSize (8, 60);
    meter.level[0] = meter.target[0];
    meter.target[1] = -58.0f;
    meter.timerCallback();
    EXPECT_EQ (meter.getRepaintRequests(), 3);
}

TEST (Meters, InterStageDrawsTheSegmentsItCounts)
{
    InterStageMeter meter (false);
    meter.setSize (6, 100);                 // one vertical bar of 98 px from y = 99 upwards

    for (const float levelDb : { -60.0f, -58.1f, -57.9f, -45.0f, -20.4f, -0.6f, 5.9f, 6.0f, 12.0f })
    {
        meter.level[0] = levelDb;
        GuiTest::SnapshotOnFailure image (GuiTest::snapshot (meter), "segments");

        int lit = 0;

        for (int y = 99 - 2; y >= 1; y -= 3)    // the lower row of each segment
            if (image.get().getPixelAt (3, y).getBrightness() > 0.2f)
                ++lit;

        // Segment k spans 3k .. 3k + 2 px and is drawn while it ends inside the fill (the first once the fill passes 2 px).
        const auto filled = 98.0f * MeterBallistics::scaleFraction (levelDb);
        int expected = 0;

        while (3 * expected < 98 && (expected == 0 ? filled > 2.0f : 3.0f * (float) expected + 2.0f <= filled))
            ++expected;

        EXPECT_EQ (lit, expected) << levelDb << " dB";
        EXPECT_EQ (InterStageMeter::segmentCount (98.0f, levelDb), expected) << levelDb << " dB";
    }
}

TEST (Meters, GainReductionSnapsAndRepaintsPastItsThreshold)
{
    OnScreen<VintageGRMeter> shown (220, 80);
    auto& meter = shown.meter;

    meter.target = 0.5f;
    meter.timerCallback();                  // 0.175 dB: no repaint
    EXPECT_FLOAT_EQ (meter.getLastPaintedValue(), 0.0f);
    meter.timerCallback();                  // 0.289 dB: still none
    EXPECT_FLOAT_EQ (meter.getLastPaintedValue(), 0.0f);
    meter.timerCallback();                  // 0.363 dB: past 0.3
    EXPECT_FLOAT_EQ (meter.getLastPaintedValue(), meter.value);

    meter.target = 0.0f;

    for (int i = 0; i < 200 && meter.value != 0.0f; ++i)
        meter.timerCallback();

    EXPECT_EQ (meter.value, 0.0f);

    // Hidden: it still moves, and asks for no repaint.
    meter.setVisible (false);
    const auto painted = meter.getLastPaintedValue();
    meter.target = 12.0f;
    meter.timerCallback();
    EXPECT_FLOAT_EQ (meter.value, 4.2f);
    EXPECT_FLOAT_EQ (meter.getLastPaintedValue(), painted);

    // 7.3 dB of reduction: the bar ends in orange.
    meter.value = 7.3f;
    GuiTest::SnapshotOnFailure image (GuiTest::snapshot (meter), "gr");
    const auto m = 220.0f - 4.0f - 16.0f;
    const auto endX = (int) (10.0f + m * 7.3f / 20.0f) - 2;
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 12, 14, ConsoleColours::gold, 12));
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), endX, 14, juce::Colour (0xFFCC6633), 16));
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), endX + 6, 14, juce::Colour (0xFF0E0E0E), 4));
}

namespace
{
    /** What a window shows of a meter: the picture taken at its last
        repaint request, as the window paints only what was asked for. */
    template <typename Meter>
    struct ScreenOf
    {
        template <typename... Args>
        explicit ScreenOf (Args&&... args) : shown (std::forward<Args> (args)...),
                                             recorder (RepaintRecorder::attachTo (shown.window))
        {
            screen = GuiTest::snapshot (shown.meter);
        }

        void tick()
        {
            shown.meter.timerCallback();

            if (! recorder.take().isEmpty())
                screen = GuiTest::snapshot (shown.meter);
        }

        /** The largest difference of a colour channel between the screen and
            a fresh picture of what the meter holds now. */
        int distanceFromTruth()
        {
            const auto truth = GuiTest::snapshot (shown.meter);
            int worst = 0;

            for (int y = 0; y < truth.getHeight(); ++y)
                for (int x = 0; x < truth.getWidth(); ++x)
                {
                    const auto a = screen.getPixelAt (x, y), b = truth.getPixelAt (x, y);
                    worst = juce::jmax (worst, std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()),
                                        std::abs (a.getBlue() - b.getBlue()));
                }

            return worst;
        }

        OnScreen<Meter> shown;
        RepaintRecorder& recorder;
        juce::Image screen;
    };

    template <typename Meter, typename SetTarget>
    void expectTheScreenSettlesOnTheRest (const char* name, float active, float rest, SetTarget setTarget,
                                          ScreenOf<Meter>& screen)
    {
        SCOPED_TRACE (juce::String (name) + ": " + juce::String (active) + " dB, then resting at " + juce::String (rest));

        setTarget (screen.shown.meter, active);   // the source at work for two seconds
        for (int i = 0; i < 60; ++i)
            screen.tick();

        setTarget (screen.shown.meter, rest);     // then it rests: ten seconds
        for (int i = 0; i < 300; ++i)
            screen.tick();

        if (const auto distance = screen.distanceFromTruth(); distance > 2)
        {
            GuiTest::writePng (screen.screen, GuiTest::failureFolder().getChildFile (juce::String (name) + "-screen.png"));
            ADD_FAILURE() << "the screen differs from the resting meter by " << distance;
        }
    }
}

TEST (Meters, EveryMeterShowsItsRestingValueOnceItsSourceRests)
{
    // The master's compressor switched off after working, a reduction that
    // settles on a smaller one, a level falling to silence or to a quieter
    // passage, a bar meter doing the same.
    const std::pair<float, float> reductions[] = { { 3.0f, 0.0f }, { 0.6f, 0.0f }, { 8.0f, 2.0f }, { 0.0f, 2.37f } };
    const std::pair<float, float> levels[] = { { -3.0f, -60.0f }, { -3.0f, -12.0f }, { -20.0f, -11.83f }, { -9.0f, -9.3f } };

    for (const auto& [active, rest] : reductions)
    {
        ScreenOf<VintageGRMeter> screen (220, 46);
        expectTheScreenSettlesOnTheRest ("gr", active, rest, [] (VintageGRMeter& m, float v) { m.target = v; }, screen);
    }

    for (const auto& [active, rest] : levels)
    {
        ScreenOf<VintageVUMeter> vu (30, 200);
        expectTheScreenSettlesOnTheRest ("vu", active, rest, [] (VintageVUMeter& m, float v) { m.target = v; }, vu);

        ScreenOf<InterStageMeter> bars (8, 80, true);
        expectTheScreenSettlesOnTheRest ("interstage", active, rest,
                                         [] (InterStageMeter& m, float v) { m.target[0] = m.target[1] = v; }, bars);
    }
}

TEST (Meters, VuPeakLampAndModes)
{
    OnScreen<VintageVUMeter> shown (30, 200);
    auto& meter = shown.meter;

    meter.target = 0.0f;
    meter.peakLampTicks = MeterBallistics::peakLampHoldTicks;
    meter.timerCallback();
    EXPECT_TRUE (meter.getLastPaintedLamp());
    EXPECT_FLOAT_EQ (meter.level, -36.0f);

    // Lit for 24 ticks in all, then a repaint puts it out even with a steady level.
    meter.level = meter.target = -10.0f;

    for (int tick = 2; tick <= 24; ++tick)
        meter.timerCallback();

    EXPECT_EQ (meter.peakLampTicks, 0);
    EXPECT_TRUE (meter.getLastPaintedLamp());
    meter.timerCallback();
    EXPECT_FALSE (meter.getLastPaintedLamp());

    // RMS mode changes the ballistics at once.
    meter.rmsMode = true;
    meter.level = -60.0f;
    meter.target = 0.0f;
    meter.timerCallback();
    EXPECT_FLOAT_EQ (meter.level, -42.0f);

    // Hidden: it keeps moving and asks for nothing.
    meter.setVisible (false);
    const auto painted = meter.getLastPaintedLevel();
    meter.timerCallback();
    EXPECT_NE (meter.level, -42.0f);
    EXPECT_FLOAT_EQ (meter.getLastPaintedLevel(), painted);

    int clicks = 0;
    meter.onClick = [&] { ++clicks; };
    GuiTest::SyntheticMouse (meter).click ({ 10.0f, 50.0f });
    EXPECT_EQ (clicks, 1);
}

TEST (Meters, VuDrawing)
{
    VintageVUMeter meter;
    meter.setSize (30, 200);
    meter.label = "L";
    meter.level = 0.0f;                     // at 0 dB the fill is yellow
    meter.peakLampTicks = 5;

    GuiTest::SnapshotOnFailure lit (GuiTest::snapshot (meter), "lit");
    EXPECT_TRUE (GuiTest::pixelNear (lit.get(), 15, 4, juce::Colour (0xFFDD3333), 40));
    EXPECT_TRUE (GuiTest::pixelNear (lit.get(), 12, 170, juce::Colour (0xFFA89838), 40));

    meter.level = -70.0f;
    meter.peakLampTicks = 0;
    GuiTest::SnapshotOnFailure dark (GuiTest::snapshot (meter), "dark");
    EXPECT_TRUE (GuiTest::pixelNear (dark.get(), 15, 4, juce::Colour (0xFF3A1818), 6));
    EXPECT_TRUE (GuiTest::pixelNear (dark.get(), 12, 170, juce::Colour (0xFF0E0E0E), 6));
}

TEST (Meters, OneClockTicksEveryMeterAskingEachWindowOnce)
{
    // A desk's worth of meters in one window: a tick asks the window system
    // about that window once, not once per meter.
    juce::Component window, rack;
    window.setSize (400, 200);
    rack.setSize (400, 200);
    window.addAndMakeVisible (rack);

    std::vector<std::unique_ptr<InterStageMeter>> bars;
    std::vector<std::unique_ptr<VintageVUMeter>> vus;
    std::vector<std::unique_ptr<VintageGRMeter>> grs;

    for (int i = 0; i < 60; ++i)
    {
        bars.push_back (std::make_unique<InterStageMeter> (true));
        bars.back()->setBounds (i * 6, 0, 6, 80);
        bars.back()->target[0] = 0.0f;
        rack.addAndMakeVisible (*bars.back());
    }

    for (int i = 0; i < 10; ++i)
    {
        vus.push_back (std::make_unique<VintageVUMeter>());
        vus.back()->setBounds (i * 30, 90, 30, 100);
        vus.back()->target = 0.0f;
        rack.addAndMakeVisible (*vus.back());

        grs.push_back (std::make_unique<VintageGRMeter>());
        grs.back()->setBounds (300, i * 20, 100, 20);
        grs.back()->target = 10.0f;
        rack.addAndMakeVisible (*grs.back());
    }

    window.addToDesktop (0);
    window.setVisible (true);
    ASSERT_TRUE (bars.front()->isShowing());

    juce::SharedResourcePointer<MeterClock> clock;
    clock->tick();

    EXPECT_EQ (clock->getWindowQueriesLastTick(), 1);

    for (auto& bar : bars)
        EXPECT_FLOAT_EQ (bar->getLastPaintedLevel (0), bar->level[0]);   // moved 36 dB and repainted

    for (auto& vu : vus)
        EXPECT_FLOAT_EQ (vu->getLastPaintedLevel(), vu->level);

    for (auto& gr : grs)
        EXPECT_FLOAT_EQ (gr->getLastPaintedValue(), gr->value);

    // Hidden inside the window: the ballistics go on, nothing repaints and
    // the window system is not asked at all.
    rack.setVisible (false);
    const auto painted = bars.front()->getLastPaintedLevel (0);

    for (auto& bar : bars)
        bar->target[0] = 6.0f;

    clock->tick();
    EXPECT_EQ (clock->getWindowQueriesLastTick(), 0);
    EXPECT_GT (bars.front()->level[0], painted + 0.4f);
    EXPECT_FLOAT_EQ (bars.front()->getLastPaintedLevel (0), painted);

    // A meter gone leaves the clock: the next tick does not reach it. The
    // window's answer still holds: it is not asked again yet.
    bars.pop_back();
    rack.setVisible (true);
    clock->tick();
    EXPECT_EQ (clock->getWindowQueriesLastTick(), 0);
    EXPECT_FLOAT_EQ (bars.front()->getLastPaintedLevel (0), bars.front()->level[0]);

    // Any run of ticks as long as an answer holds asks the window once.
    int queries = 0;

    for (int t = 0; t < MeterClock::minimisedAnswerTicks; ++t)
    {
        clock->tick();
        queries += clock->getWindowQueriesLastTick();
    }

    EXPECT_EQ (queries, 1);

    window.removeFromDesktop();
}
