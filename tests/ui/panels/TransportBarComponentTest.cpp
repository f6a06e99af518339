/*
 * Tests a TransportBarComponent wired to a ConsoleProcessor. Each test sets the engine's
 * StandalonePlayHead fields directly, then calls the bar's click handlers or timerCallback and
 * checks the play state, the position, the label text and the drawn pixels. The Bar fixture builds
 * a fresh engine and bar for each test or case, so no play head state carries over. Section jumps
 * come from a fixed list installed through sections. The gallery test writes both states to a PNG
 * for viewing.
 */
#include "console/ConsoleProcessor.h"
#include "support/GuiTestSupport.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/panels/TransportBarComponent.h"

#include <gtest/gtest.h>

/*  The transport bar driven against an engine of its own: the start rules,
    the section and forward moves, the readouts, the tempo entry and the
    drawn symbols of the play button. */

namespace
{
    // Owns the engine and the bar together. The engine is declared before the playHead reference,
    // so the reference is bound to a constructed transport.
    struct Bar
    {
        Bar()
        {
            // Connects the bar to the engine's transport. A bar built without this has no play
            // head, which is the case WithoutAPlayHeadNothingHappens covers.
            bar.surface = ConsoleSurface (engine);
            // A nonzero size gives the buttons bounds, so clicks and snapshots have something to
            // hit and draw.
            bar.setSize (390, 36);
        }

        void sections (std::vector<double> starts)
        {
            // The lambda ignores the position it is given and always returns the list captured by
            // value, so an empty list means no sections at all.
            bar.sectionStarts = [starts] (double) { return starts; };
        }

        ConsoleProcessor engine;
        StandalonePlayHead& playHead = engine.getTransport();
        TransportBarComponent bar;
    };
}

// Rounding to tenths happens before minutes and seconds are split. So 59.95 becomes 600 tenths and
// reads 01:00.0, never 00:60.0. Minutes never wrap into hours (3725 s is 62:05.0), and negatives
// show as zero. formatLength drops the fraction instead, so 59.99 reads / 00:59.
TEST (TransportText, PositionRoundsToTenthsBeforeSplittingMinutes)
{
    const std::pair<double, const char*> cases[] = {
        { 0.0, "00:00.0" }, { 125.36, "02:05.4" }, { 59.94, "00:59.9" }, { 59.95, "01:00.0" },
        { 59.99, "01:00.0" }, { 119.97, "02:00.0" }, { 3725.0, "62:05.0" }, { -3.0, "00:00.0" },
    };

    for (const auto& [seconds, text] : cases)
        EXPECT_EQ (TransportText::formatPosition (seconds), text) << seconds;

    EXPECT_EQ (TransportText::formatLength (3725.0), "/ 62:05");
    EXPECT_EQ (TransportText::formatLength (59.99), "/ 00:59");
    EXPECT_EQ (TransportText::formatLength (0.0), "/ 00:00");
}

// Play rewinds only when the position is within a hair of the end: 0.04 s before rewinds, 0.06 s
// before does not. With an active loop it restarts at the loop start. A 0.005 s loop does not
// count as a loop.
TEST (TransportBar, PlayRewindsNearTheEndOrTheLoopEnd)
{
    struct Case { double position, length; bool looping; double loopStart, loopEnd, expected; };
    const Case cases[] = {
        { 5.96, 6.0, false, 0.0, 0.0, 0.0 },      // 0.04 s before the end: from the top
        { 5.94, 6.0, false, 0.0, 0.0, 5.94 },     // 0.06 s before: from where it is
        { 19.96, 60.0, true, 10.0, 20.0, 10.0 },  // near the loop end: the loop start
        { 59.97, 60.0, true, 10.0, 20.0, 10.0 },  // near the session end with a loop: the loop start
        { 19.96, 60.0, true, 10.0, 10.005, 19.96 }, // a loop too short to count
        { 3.0, 0.0, false, 0.0, 0.0, 3.0 },       // no session length: no end
    };

    for (const auto& c : cases)
    {
        Bar b;
        b.playHead.position = c.position;
        b.playHead.sessionLength = c.length;
        b.playHead.looping = c.looping;
        b.playHead.loopStart = c.loopStart;
        b.playHead.loopEnd = c.loopEnd;

        b.bar.playButton.triggerClick();
        // triggerClick posts the click as a message, so the dispatch loop must run before the
        // handler has changed the play head.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

        EXPECT_TRUE (b.playHead.isPlaying()) << c.position;
        EXPECT_NEAR (b.playHead.position.load(), c.expected, 1e-9) << c.position;

        // Calling the handler directly toggles synchronously. Here it pauses, and the position
        // must not move.
        b.bar.onPlayClicked();   // a pause keeps the position
        EXPECT_FALSE (b.playHead.isPlaying());
        EXPECT_NEAR (b.playHead.position.load(), c.expected, 1e-9);
    }
}

// Previous goes back a further section only when pressed just after a section start. At 30.10 it
// jumps to 10. At 30.20 it counts as inside the section and returns to 30.
TEST (TransportBar, SectionMovesForwardAndReturnToZero)
{
    Bar b;
    b.playHead.sessionLength = 60.0;
    b.sections ({ 0.0, 10.0, 30.0 });

    b.playHead.position = 30.10;
    b.bar.onPreviousSectionClicked();
    EXPECT_DOUBLE_EQ (b.playHead.position.load(), 10.0);

    b.playHead.position = 30.20;
    b.bar.onPreviousSectionClicked();
    EXPECT_DOUBLE_EQ (b.playHead.position.load(), 30.0);

    b.playHead.position = 5.0;
    b.bar.onPreviousSectionClicked();
    EXPECT_DOUBLE_EQ (b.playHead.position.load(), 0.0);

    // Stop halts playback and goes to the section start at or before the position: 42 lands on 30.
    b.playHead.playing = true;
    b.playHead.position = 42.0;
    b.bar.onStopClicked();
    EXPECT_FALSE (b.playHead.isPlaying());
    EXPECT_DOUBLE_EQ (b.playHead.position.load(), 30.0);

    // With no sections, stop falls back to zero.
    b.sections ({});
    b.playHead.position = 42.0;
    b.bar.onStopClicked();
    EXPECT_DOUBLE_EQ (b.playHead.position.load(), 0.0);

    // Forward is clamped to the session length: from 3 it lands on 6, not beyond.
    b.playHead.sessionLength = 6.0;
    b.playHead.position = 3.0;
    b.bar.onForwardClicked();
    EXPECT_DOUBLE_EQ (b.playHead.position.load(), 6.0);

    // Without a session length there is no end to clamp to, so forward adds 5 s: 12 becomes 17.
    b.playHead.sessionLength = 0.0;
    b.playHead.position = 12.0;
    b.bar.onForwardClicked();
    EXPECT_DOUBLE_EQ (b.playHead.position.load(), 17.0);

    // Return to zero moves the position but leaves playback running.
    b.playHead.playing = true;
    b.bar.onReturnToZeroClicked();
    EXPECT_DOUBLE_EQ (b.playHead.position.load(), 0.0);
    EXPECT_TRUE (b.playHead.isPlaying());
}

// Tempo entry is clamped to the range 20 to 999. Text with no number counts as below the range,
// and trailing text after the number is ignored, so 133.25bpm sets 133.25 but shows 133.2.
TEST (TransportBar, TempoEntryIsClampedAndShownWithOneDecimal)
{
    Bar b;
    const std::tuple<const char*, double, const char*> cases[] = {
        { "abc", 20.0, "20.0" }, { "95", 95.0, "95.0" }, { "1500", 999.0, "999.0" },
        { "5", 20.0, "20.0" }, { "133.25bpm", 133.25, "133.2" },
    };

    for (const auto& [typed, bpm, shown] : cases)
    {
        // The synchronous notification runs the label's handler before the checks read the play
        // head.
        b.bar.bpmLabel.setText (typed, juce::sendNotificationSync);
        EXPECT_DOUBLE_EQ (b.playHead.bpm.load(), bpm) << typed;
        EXPECT_EQ (b.bar.bpmLabel.getText(), shown) << typed;
    }
}

TEST (TransportBar, ReadoutsAndPlayButtonFollowThePlayHead)
{
    Bar b;
    b.playHead.position = 125.36;
    b.playHead.sessionLength = 3725.0;
    b.playHead.bpm = 87.0;
    // The readouts only change when timerCallback runs; setting the play head fields alone leaves
    // the labels as they were.
    b.bar.timerCallback();

    EXPECT_EQ (b.bar.timeLabel.getText(), "02:05.4");
    EXPECT_EQ (b.bar.lengthLabel.getText(), "/ 62:05");
    EXPECT_EQ (b.bar.bpmLabel.getText(), "87.0");
    EXPECT_EQ (b.bar.playButton.getButtonText(), TransportBarComponent::playText);

    const auto playCentre = b.bar.playButton.getBounds().getCentre();
    GuiTest::SnapshotOnFailure stopped (GuiTest::snapshot (b.bar), "stopped");
    // When stopped, the play triangle covers the button centre in the bright text colour.
    EXPECT_TRUE (GuiTest::pixelNear (stopped.get(), playCentre.x, playCentre.y, ConsoleColours::textBright, 12));

    b.playHead.playing = true;
    b.bar.timerCallback();
    EXPECT_EQ (b.bar.playButton.getButtonText(), TransportBarComponent::pauseText);
    // When playing, the button text switches and its fill turns green.
    EXPECT_EQ (b.bar.playButton.findColour (juce::TextButton::buttonColourId), juce::Colour (0xFF2A6E2A));

    // The pause symbol: two bright bars with the button's green between them.
    GuiTest::SnapshotOnFailure playing (GuiTest::snapshot (b.bar), "playing");
    const auto bars = b.bar.playButton.getBounds().toFloat();
    // The left pause bar sits 4 px left of the button centre.
    const auto leftBar = juce::Point<int> ((int) bars.getCentreX() - 4, playCentre.y);
    EXPECT_TRUE (GuiTest::pixelNear (playing.get(), leftBar.x, leftBar.y, ConsoleColours::textBright, 12));
    const auto gap = playing.get().getPixelAt (playCentre.x, playCentre.y);
    // The centre falls in the gap between the bars, so it shows the green button fill: green must
    // exceed red by more than 30.
    EXPECT_GT (gap.getGreen(), gap.getRed() + 30) << gap.toDisplayString (true).toStdString();

    b.playHead.playing = false;
    b.bar.timerCallback();
    EXPECT_EQ (b.bar.playButton.getButtonText(), TransportBarComponent::playText);
    // When paused again, the fill returns to grey.
    EXPECT_EQ (b.bar.playButton.findColour (juce::TextButton::buttonColourId), juce::Colour (0xFF363636));
}

TEST (TransportBar, WithoutAPlayHeadNothingHappens)
{
    TransportBarComponent bar;
    bar.setSize (390, 36);
    bar.onPlayClicked();
    bar.onForwardClicked();
    bar.timerCallback();
    EXPECT_EQ (bar.timeLabel.getText(), "00:00.0");
    EXPECT_EQ (bar.bpmLabel.getText(), "120.0");
}

TEST (TransportBarGallery, StoppedAndPlaying)
{
    Bar stopped, playing;
    stopped.playHead.sessionLength = 245.0;
    stopped.playHead.position = 12.3;
    playing.playHead.sessionLength = 245.0;
    playing.playHead.position = 125.36;
    playing.playHead.bpm = 96.0;
    playing.playHead.playing = true;

    // The bars are 390 by 36, placed 10 px from each side and 44 px apart starting at y 8, so two
    // rows fit in 410 by 92.
    juce::Image image (juce::Image::ARGB, 410, 92, true);
    {
        juce::Graphics g (image);
        g.fillAll (ConsoleColours::panel);
        int y = 8;

        for (auto* b : { &stopped, &playing })
        {
            // The readouts are refreshed first, so the snapshot shows the play head state just
            // set.
            b->bar.timerCallback();
            g.drawImageAt (GuiTest::snapshot (b->bar), 10, y);
            y += 44;
        }
    }

    ASSERT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("transport.png")));
}
