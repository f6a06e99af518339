#include "console/ConsoleSurface.h"
#include "console/ConsoleProcessor.h"
#include "engine/DiagnosticsEvents.h"
#include "support/AlertTestSupport.h"
#include "support/GuiTestSupport.h"
#include "ui/arrangement/ArrangementStrip.h"
#include "ui/controls/VintageLookAndFeel.h"
#include "ui/controls/ConsoleColours.h"

#include <cmath>

/*  The arrangement strip driven by synthetic mouse events on a strip that is
    not on screen, with its callbacks recorded and its model an engine's
    arrangement: clicks and drags, dividers, ranges, zoom and scroll,
    the section buttons and the crossfade choice after a load.

    The strip is 1310 px wide, so the waveform area is 1000 px and x / 1000
    is the normalised position at zoom 1.
*/

namespace
{
    constexpr int stripWidth = 1310, stripHeight = 62;
    constexpr float rowY = 40.0f;   // inside the waveform area

    juce::Point<float> at (float x, float y = rowY) { return { x, y }; }

    /** A section record with a snapshot (empty map; only the flag matters here). */
    ArrangementSection stored (const juce::String& name, bool locked = false)
    {
        ArrangementSection s;
        s.name = name;
        s.hasSnapshot = true;
        s.locked = locked;
        return s;
    }

    std::vector<std::pair<int, int>> eventsWithCode (const DiagnosticsEventRing& ring, uint16_t code)
    {
        std::vector<std::pair<int, int>> found;

        for (uint32_t i = 0; i < ring.writeIndex.load() && i < DiagnosticsEventRing::capacity; ++i)
            if (ring.events[i].code == code)
                found.emplace_back (ring.events[i].a, ring.events[i].b);

        return found;
    }
}

class ArrangementStripTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        model.setDiagnostics (&ring);
        model.resetToFullSong();
        strip.setSize (stripWidth, stripHeight);
        strip.setArrangement (ConsoleSurface (engine).arrangement());
        strip.onSeek = [this] (double p) { seeks.push_back (p); };
        strip.onSectionSelected = [this] (int s) { selected.push_back (s); };
        strip.onStore = [this] { ++stores; };
        strip.onClear = [this] { ++clears; };
        strip.onAddDivider = [this] { ++addDividers; };
        strip.onLoopModeChanged = [this] (int m) { loopModes.push_back (m); };
        strip.onHeightChanged = [this] (int h) { heights.push_back (h); };
    }

    void drag (float fromX, float toX, juce::ModifierKeys buttons = GuiTest::SyntheticMouse::left)
    {
        mouse.press (at (fromX), buttons);
        mouse.dragTo (at (toX));
        mouse.release();
    }

    std::vector<double> dividers() { return model.getDividers(); }

    DiagnosticsEventRing ring;
    ConsoleProcessor engine;
    ArrangementModel& model = engine.getArrangementModel();
    ArrangementStrip strip;
    GuiTest::SyntheticMouse mouse { strip };

    std::vector<double> seeks;
    std::vector<int> selected, loopModes, heights;
    int stores = 0, clears = 0, addDividers = 0;
};

TEST_F (ArrangementStripTest, AMoveOfFivePixelsIsAClickAndSixStartARange)
{
    model.addDivider (0.5);

    drag (300.0f, 305.0f);
    ASSERT_EQ (seeks.size(), 1u);
    EXPECT_DOUBLE_EQ (seeks[0], 0.3);   // the position of the press
    EXPECT_EQ (selected, std::vector<int> { 0 });
    EXPECT_EQ (dividers(), std::vector<double> { 0.5 });

    mouse.click (at (700.0f));
    EXPECT_DOUBLE_EQ (seeks.back(), 0.7);
    EXPECT_EQ (selected.back(), 1);
    EXPECT_EQ (model.getCurrentSection(), 1);

    // Six pixels at zoom 1: a range, whose ends become dividers; the section
    // between them is selected and sought to its start.
    seeks.clear();
    selected.clear();
    drag (100.0f, 106.0f);
    EXPECT_EQ (dividers(), (std::vector<double> { 0.1, 0.106, 0.5 }));
    EXPECT_EQ (seeks, std::vector<double> { 0.1 });
    EXPECT_EQ (selected, std::vector<int> { 1 });
    EXPECT_EQ (model.getCurrentSection(), 1);
}

TEST_F (ArrangementStripTest, ARangeTooNarrowOrOverALockedSectionAddsNothing)
{
    // 6 px of a 2000 px waveform is 0.003 of the session: too narrow.
    strip.setSize (2310, stripHeight);
    drag (1000.0f, 1006.0f);
    EXPECT_TRUE (dividers().empty());
    EXPECT_TRUE (seeks.empty());   // neither a range nor a click
    strip.setSize (stripWidth, stripHeight);

    model.replaceSections ({ 0.5 }, { stored ("Verse", true), stored ("Chorus") }, 1);
    drag (200.0f, 300.0f);   // inside the locked first section
    drag (450.0f, 600.0f);   // touches it across the divider
    EXPECT_EQ (dividers(), std::vector<double> { 0.5 });
    EXPECT_TRUE (seeks.empty());

    drag (800.0f, 600.0f);   // dragged leftwards, inside the unlocked section
    EXPECT_EQ (dividers(), (std::vector<double> { 0.5, 0.6, 0.8 }));
    EXPECT_EQ (seeks, std::vector<double> { 0.6 });
    EXPECT_EQ (selected, std::vector<int> { 2 });
}

TEST_F (ArrangementStripTest, ZoomedInAShortMoveIsStillAClickAndALongerOnePans)
{
    strip.zoomInButton.triggerClick();
    MessageLoop::runFor (20);
    ASSERT_NEAR (strip.zoom, 1.4, 1e-9);
    const double view = strip.viewStart;

    drag (500.0f, 503.0f);
    ASSERT_EQ (seeks.size(), 1u);
    EXPECT_NEAR (seeks[0], view + 0.5 / 1.4, 1e-9);
    EXPECT_DOUBLE_EQ (strip.viewStart, view);

    drag (500.0f, 440.0f);   // the content follows the mouse
    EXPECT_EQ (seeks.size(), 1u);
    EXPECT_NEAR (strip.viewStart, view + 60.0 / 1000.0 / 1.4, 1e-9);
    EXPECT_TRUE (dividers().empty());
    EXPECT_EQ (strip.dragMode, stripDragNone);
}

TEST_F (ArrangementStripTest, ADividerIsHitWithinEightPixelsInclusive)
{
    model.addDivider (0.5);

    mouse.click (at (509.0f), GuiTest::SyntheticMouse::right);
    EXPECT_EQ (dividers(), std::vector<double> { 0.5 });
    mouse.click (at (508.0f), GuiTest::SyntheticMouse::right);
    EXPECT_TRUE (dividers().empty());

    // Alt-click removes it too, and so does Ctrl+Shift-click, which reaches
    // the strip where the window manager keeps Alt-clicks for itself.
    for (const int mods : { (int) juce::ModifierKeys::altModifier, juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier })
    {
        model.addDivider (0.5);
        mouse.click (at (492.0f), juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | mods));
        EXPECT_TRUE (dividers().empty()) << mods;
        EXPECT_TRUE (seeks.empty());   // removing is not a click
    }

    EXPECT_EQ (strip.dividerAtX (508, { 0, 0, 1000, 62 }, { 0.2, 0.5 }), 1);
    EXPECT_EQ (strip.dividerAtX (509, { 0, 0, 1000, 62 }, { 0.2, 0.5 }), -1);
    EXPECT_EQ (strip.dividerAtX (192, { 0, 0, 1000, 62 }, { 0.2, 0.5 }), 0);
}

TEST_F (ArrangementStripTest, DraggingADividerKeepsItBetweenItsNeighboursAndLeavesItWhenThereIsNoRoom)
{
    model.addDivider (0.3);
    model.addDivider (0.5);
    model.addDivider (0.7);

    drag (500.0f, 620.0f);
    EXPECT_EQ (dividers(), (std::vector<double> { 0.3, 0.62, 0.7 }));
    EXPECT_TRUE (seeks.empty());

    drag (620.0f, 100.0f);
    EXPECT_NEAR (dividers()[1], 0.302, 1e-12);
    drag (302.0f, 900.0f);   // the first divider wins the hit: it stops 0.002 before the second
    EXPECT_NEAR (dividers()[0], 0.3, 1e-12);

    // Neighbours 0.0035 apart leave the middle divider no room: it stays put.
    ConsoleProcessor other;
    ArrangementModel& tight = other.getArrangementModel();
    tight.addDivider (0.5);
    tight.addDivider (0.502);
    tight.addDivider (0.5035);
    strip.setArrangement (ConsoleSurface (other).arrangement());
    strip.zoom = 20.0;
    strip.viewStart = 0.499;
    strip.rebuildVisibleEnvelope();
    const int middle = strip.xOfPosition (0.502);
    ASSERT_EQ (strip.dividerAtX (middle, { 0, 0, 1000, 62 }, tight.getDividers()), 1);

    const int revision = tight.getRevision();
    drag ((float) middle, (float) middle + 30.0f);
    drag ((float) middle, (float) middle - 30.0f);
    EXPECT_EQ (tight.getDividers(), (std::vector<double> { 0.5, 0.502, 0.5035 }));
    EXPECT_EQ (tight.getRevision(), revision);

    // A divider beside a locked section does not move.
    model.replaceSections ({ 0.4 }, { stored ("Intro", true), stored ("Rest") }, 0);
    strip.setArrangement (ConsoleSurface (engine).arrangement());
    strip.zoom = 1.0;
    strip.viewStart = 0.0;
    drag (400.0f, 600.0f);
    EXPECT_EQ (dividers(), std::vector<double> { 0.4 });
}

TEST_F (ArrangementStripTest, ZoomButtonsKeepTheCentreAndZoomAndViewStayInBounds)
{
    strip.zoomInButton.triggerClick();
    MessageLoop::runFor (20);
    EXPECT_NEAR (strip.zoom, 1.4, 1e-12);
    EXPECT_NEAR (strip.viewStart + 0.5 / strip.zoom, 0.5, 1e-12);

    strip.zoomOutButton.triggerClick();
    MessageLoop::runFor (20);
    EXPECT_NEAR (strip.zoom, 1.0, 1e-12);
    EXPECT_NEAR (strip.viewStart, 0.0, 1e-12);

    for (int i = 0; i < 25; ++i)
        strip.zoomInButton.triggerClick();

    MessageLoop::runFor (50);
    EXPECT_DOUBLE_EQ (strip.zoom, 512.0);
    EXPECT_NEAR (strip.viewStart + 0.5 / 512.0, 0.5, 1e-3);

    for (int i = 0; i < 25; ++i)
        strip.zoomOutButton.triggerClick();

    MessageLoop::runFor (50);
    EXPECT_DOUBLE_EQ (strip.zoom, 1.0);
    EXPECT_DOUBLE_EQ (strip.viewStart, 0.0);
}

TEST_F (ArrangementStripTest, WheelZoomsAboutTheMouseWithShiftAndScrollsByATenthOfTheView)
{
    const juce::ModifierKeys shift (juce::ModifierKeys::shiftModifier);

    mouse.wheel (at (250.0f), 1.0f, 0.0f, shift);
    EXPECT_DOUBLE_EQ (strip.zoom, 1.25);
    EXPECT_NEAR (strip.viewStart, 0.25 - 0.25 / 1.25, 1e-12);   // 0.25 stays under the mouse
    EXPECT_NEAR (strip.positionAtX (250), 0.25, 1e-12);

    mouse.wheel (at (250.0f), -1.0f, 0.0f, shift);
    EXPECT_DOUBLE_EQ (strip.zoom, 1.0);
    EXPECT_DOUBLE_EQ (strip.viewStart, 0.0);

    mouse.wheel (at (250.0f), -1.0f, 0.0f, shift);   // not below 1
    EXPECT_DOUBLE_EQ (strip.zoom, 1.0);

    strip.zoom = 4.0;
    strip.viewStart = 0.5;
    mouse.wheel (at (100.0f), 1.0f);
    EXPECT_NEAR (strip.viewStart, 0.475, 1e-12);
    mouse.wheel (at (100.0f), 0.0f, 1.0f);          // a horizontal push scrolls back as well
    EXPECT_NEAR (strip.viewStart, 0.45, 1e-12);
    mouse.wheel (at (100.0f), -1.0f);
    EXPECT_NEAR (strip.viewStart, 0.475, 1e-12);

    for (int i = 0; i < 20; ++i)
        mouse.wheel (at (100.0f), -1.0f);

    EXPECT_NEAR (strip.viewStart, 0.75, 1e-12);      // the view never shows beyond the end

    // Outside the timeline (the controls, the drag edge) the wheel does nothing.
    mouse.wheel (at (1100.0f), 1.0f, 0.0f, shift);
    mouse.wheel (at (100.0f, 2.0f), 1.0f);
    EXPECT_DOUBLE_EQ (strip.zoom, 4.0);
    EXPECT_NEAR (strip.viewStart, 0.75, 1e-12);
}

TEST_F (ArrangementStripTest, TheTopEdgeResizesBetweenItsLimits)
{
    mouse.press (at (600.0f, 2.0f));
    mouse.dragTo (at (600.0f, -98.0f));
    EXPECT_EQ (strip.preferredHeight, 162);
    mouse.dragTo (at (600.0f, -98.0f));    // no change, no call
    mouse.dragTo (at (600.0f, -900.0f));
    EXPECT_EQ (strip.preferredHeight, 400);
    mouse.dragTo (at (600.0f, 300.0f));
    EXPECT_EQ (strip.preferredHeight, 62);
    mouse.release();
    EXPECT_EQ (heights, (std::vector<int> { 162, 400, 62 }));
    EXPECT_TRUE (seeks.empty());
}

TEST_F (ArrangementStripTest, LabelsLongerThanTwelveCharactersAreShortened)
{
    const std::pair<const char*, const char*> rows[] {
        { "", "" }, { "Verse", "Verse" }, { "Twelve chars", "Twelve chars" },
        { "Thirteen char", "Thirteen ch." }, { "A very long section name", "A very long." } };

    for (const auto& [label, shown] : rows)
        EXPECT_EQ (ArrangementStrip::shortLabel (label), shown) << label;
}

TEST_F (ArrangementStripTest, SectionButtonsCallTheArrangementOperations)
{
    const auto click = [] (juce::Button& b) { b.triggerClick(); MessageLoop::runFor (20); };

    click (strip.storeButton);
    click (strip.clearButton);
    click (strip.addDividerButton);
    EXPECT_EQ (stores, 1);
    EXPECT_EQ (clears, 1);
    EXPECT_EQ (addDividers, 1);

    // Loop cycles Loop -> Loop All -> Loop Sec -> Loop.
    strip.loopMode = loopOff;
    strip.updateLoopButton();
    click (strip.loopButton);
    EXPECT_EQ (strip.loopButton.getButtonText(), "Loop All");
    click (strip.loopButton);
    EXPECT_EQ (strip.loopButton.getButtonText(), "Loop Sec");
    click (strip.loopButton);
    EXPECT_EQ (strip.loopButton.getButtonText(), "Loop");
    EXPECT_EQ (loopModes, (std::vector<int> { 1, 2, 0 }));

    // Sec Rec switches the model's section-scoped recording and logs it.
    click (strip.secRecButton);
    EXPECT_TRUE (model.sectionScopedRecord.load());
    EXPECT_EQ (strip.secRecButton.findColour (juce::TextButton::buttonColourId), juce::Colour (0xFF8A3232));
    click (strip.secRecButton);
    EXPECT_FALSE (model.sectionScopedRecord.load());
    EXPECT_EQ (eventsWithCode (ring, SECTION_SCOPED_REC), (std::vector<std::pair<int, int>> { { 1, 0 }, { 0, 0 } }));

    // Lock does nothing on a section without a snapshot, and is shown
    // greyed there, with a tip that says why...
    model.replaceSections ({ 0.5 }, { ArrangementSection {}, stored ("Chorus") }, 0);
    strip.updateLockButton();
    EXPECT_FALSE (strip.lockButton.isEnabled());
    EXPECT_TRUE (strip.lockButton.getTooltip().contains ("Store"));
    click (strip.lockButton);
    EXPECT_FALSE (model.isSectionLocked (0));
    EXPECT_EQ (strip.lockButton.getButtonText(), "Lock");

    // ...and switches a stored one, logging each change.
    model.setCurrentSection (1);
    strip.updateLockButton();
    EXPECT_TRUE (strip.lockButton.isEnabled());
    click (strip.lockButton);
    EXPECT_TRUE (model.isSectionLocked (1));
    EXPECT_EQ (strip.lockButton.getButtonText(), "Locked");
    EXPECT_EQ (strip.lockButton.findColour (juce::TextButton::buttonColourId), juce::Colour (0xFF3F8F4A));
    click (strip.lockButton);
    EXPECT_FALSE (model.isSectionLocked (1));
    EXPECT_EQ (strip.lockButton.getButtonText(), "Lock");
    EXPECT_EQ (eventsWithCode (ring, SECTION_LOCKED), (std::vector<std::pair<int, int>> { { 1, 1 }, { 1, 0 } }));
}

TEST_F (ArrangementStripTest, TheCrossfadeChoiceFollowsALoadedArrangementSoPickingItAgainIsHeard)
{
    EXPECT_EQ (strip.crossfadeBox.getText(), "50ms");

    // A session saved with Instant, a loop of the current section and Sec Rec on.
    model.crossfadeMode = crossfadeInstant;
    model.loopMode = loopCurrentSection;
    model.sectionScopedRecord.store (true);
    strip.refreshFromArrangement();
    EXPECT_EQ (strip.crossfadeBox.getText(), "Instant");
    EXPECT_EQ (model.crossfadeMode, crossfadeInstant);
    EXPECT_EQ (strip.loopButton.getButtonText(), "Loop Sec");
    EXPECT_TRUE (strip.secRecOn);

    strip.crossfadeBox.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (model.crossfadeMode, crossfade50ms);

    // A reset model, and one holding a mode no combo item stands for.
    model.crossfadeMode = 9;
    strip.refreshFromArrangement();
    EXPECT_EQ (strip.crossfadeBox.getText(), "50ms");   // how such a mode plays
    EXPECT_EQ (model.crossfadeMode, 9);                 // shown, not written back
}

TEST_F (ArrangementStripTest, WithoutAudioTheStripSaysSoAndAnOverviewReplacesTheText)
{
    const auto inkedPixels = [] (const juce::Image& image, juce::Rectangle<int> area)
    {
        int count = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (! GuiTest::colourNear (image.getPixelAt (x, y), ConsoleColours::well, 8))
                    ++count;

        return count;
    };

    strip.setArrangement ({});   // no section tint over the text and the waveform
    GuiTest::SnapshotOnFailure empty (GuiTest::snapshot (strip), "empty");
    EXPECT_GT (inkedPixels (empty.get(), { 440, 30, 120, 22 }), 20);   // the text at the centre
    EXPECT_EQ (inkedPixels (empty.get(), { 20, 30, 300, 22 }), 0);     // and nothing else: no flat line
    EXPECT_TRUE (GuiTest::pixelNear (empty.get(), 100, 41, ConsoleColours::well));

    OverviewData overview;
    overview.min.assign (3000, -0.5f);
    overview.max.assign (3000, 0.5f);
    strip.setOverview (std::move (overview));
    ASSERT_EQ (strip.visibleMax.size(), 1000u);

    GuiTest::SnapshotOnFailure drawn (GuiTest::snapshot (strip), "waveform");
    // The waveform fill over the well.
    const auto expected = ConsoleColours::well.interpolatedWith (juce::Colour (0xFFA0A0A0), 0x8C / 255.0f);
    EXPECT_TRUE (GuiTest::pixelNear (drawn.get(), 200, 35, expected, 6));
}

TEST_F (ArrangementStripTest, ControlsAreLaidOutInTwoCentredRows)
{
    EXPECT_EQ (strip.getWaveformWidth(), 1000);
    EXPECT_EQ (strip.addDividerButton.getBounds(), juce::Rectangle<int> (1022, 14, 48, 18));
    EXPECT_EQ (strip.secRecButton.getBounds(), juce::Rectangle<int> (1226, 14, 62, 18));
    EXPECT_EQ (strip.zoomOutButton.getBounds(), juce::Rectangle<int> (1052, 35, 22, 18));
    EXPECT_EQ (strip.lockButton.getBounds(), juce::Rectangle<int> (1210, 35, 48, 18));

    strip.setSize (300, stripHeight);   // narrower than the panel: no waveform
    EXPECT_EQ (strip.getWaveformWidth(), 0);
    EXPECT_DOUBLE_EQ (strip.positionAtX (100), strip.viewStart);
    mouse.click (at (100.0f));
    EXPECT_TRUE (seeks.empty());
}

TEST_F (ArrangementStripTest, EveryButtonShowsItsWholeLabelAtEveryStripHeight)
{
    // The buttons grow with the strip; their text must not grow past their
    // width and be cut to "Lo..." (it once was, from about 40 px of button).
    VintageLookAndFeel look;
    strip.setLookAndFeel (&look);

    for (int height : { 62, 90, 140, 200, 300, 400 })
    {
        strip.setSize (stripWidth, height);

        for (auto* child : strip.getChildren())
        {
            auto* button = dynamic_cast<juce::TextButton*> (child);

            if (button == nullptr || button->getButtonText().isEmpty())
                continue;

            const int w = button->getWidth(), h = button->getHeight();
            const auto font = look.getFittedButtonFont (*button, w, h);
            const float room = (float) (w - 2 * VintageLookAndFeel::buttonTextIndent (w, h, font));

            EXPECT_LE (font.getStringWidthFloat (button->getButtonText()), room)
                << button->getButtonText() << " at strip height " << height;
            EXPECT_GE (font.getHeight(), 8.0f);
        }
    }

    // Where the label fits, the look's own font is kept.
    EXPECT_EQ (look.getFittedButtonFont (strip.storeButton, 48, 18).getHeight(),
               look.getTextButtonFont (strip.storeButton, 18).getHeight());

    strip.setLookAndFeel (nullptr);
}

TEST_F (ArrangementStripTest, DoubleClickRenamesTheSectionUnderTheMouse)
{
    model.replaceSections ({ 0.5 }, { stored ("Intro"), stored ("Chorus") }, 0);

    const auto openRename = [this] (float x)
    {
        mouse.doubleClick (at (x));
        return AlertTest::waitForAlert();
    };

    auto* alert = openRename (700.0f);
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Rename Section");
    EXPECT_EQ (AlertTest::bodyOf (alert), "Enter name for section 2:");
    EXPECT_EQ (alert->getTextEditorContents ("name"), "Chorus");
    EXPECT_EQ (AlertTest::buttonTexts (*alert), juce::StringArray ({ "OK", "Cancel" }));

    const int revision = model.getRevision();
    alert->getTextEditor ("name")->setText ("Big chorus");
    alert->exitModalState (1);
    MessageLoop::runFor (50);
    EXPECT_EQ (model.getSectionLabel (1), "Big chorus");
    EXPECT_EQ (model.getRevision(), revision);

    // Cancel, and OK on an empty name, keep the name.
    alert = openRename (700.0f);
    ASSERT_NE (alert, nullptr);
    alert->getTextEditor ("name")->setText ("Other");
    alert->exitModalState (0);
    MessageLoop::runFor (50);

    alert = openRename (700.0f);
    ASSERT_NE (alert, nullptr);
    alert->getTextEditor ("name")->setText ("");
    alert->exitModalState (1);
    MessageLoop::runFor (50);
    EXPECT_EQ (model.getSectionLabel (1), "Big chorus");
}

TEST_F (ArrangementStripTest, TheRenameBoxOfAnUnstoredSectionOffersTheNameItShows)
{
    // Dividers added right to left, no snapshot anywhere.
    model.addDivider (0.5);
    model.addDivider (0.25);

    mouse.doubleClick (at (700.0f));
    auto* alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (AlertTest::bodyOf (alert), "Enter name for section 3:");
    EXPECT_EQ (alert->getTextEditorContents ("name"), "Section 3");

    alert->getTextEditor ("name")->setText ("Bridge");
    alert->exitModalState (1);
    MessageLoop::runFor (50);
    EXPECT_EQ (model.getSectionLabel (2), "Bridge");
    EXPECT_FALSE (model.hasSnapshot (2));

    mouse.doubleClick (at (100.0f));
    alert = AlertTest::waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (AlertTest::bodyOf (alert), "Enter name for section 1:");
    EXPECT_EQ (alert->getTextEditorContents ("name"), "Section 1");
    alert->exitModalState (0);
    MessageLoop::runFor (50);
}

TEST_F (ArrangementStripTest, SectionsShowTheirStatusTheCurrentOneIsTintedAndDividersAndPlayHeadAreDrawn)
{
    ArrangementSection empty;
    model.replaceSections ({ 0.25, 0.5, 0.75 },
                           { stored ("Intro"), stored ("Verse", true), stored ("Chorus"), empty }, 1);
    model.markSectionModified (2);
    strip.playhead = 0.6;

    const GuiTest::SnapshotOnFailure image (GuiTest::snapshot (strip), "sections");
    const auto over = [] (juce::Colour base, juce::Colour paint) { return base.overlaidWith (paint); };
    const auto well = ConsoleColours::well;
    const auto tinted = over (well, juce::Colour (0xFF4A7AB5).withAlpha (0.12f));

    // Status bars (y0 + 1 .. y0 + 3, y0 = 21): stored, locked, modified, no snapshot.
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 125, 23, over (well, juce::Colour (0xFFE0E0E0).withAlpha (0.9f)), 4));
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 375, 23, over (tinted, juce::Colour (0xFF52B85E).withAlpha (0.9f)), 4));
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 625, 23, over (well, juce::Colour (0xFFD4A862).withAlpha (0.8f)), 4));
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 875, 23, over (well, juce::Colour (0xFF8A3232).withAlpha (0.4f)), 4));

    // The current section is tinted over the waveform area; the others are not.
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 375, 55, tinted, 3));
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 125, 55, well, 3));

    // A divider line, and the play head.
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 750, 55, over (well, juce::Colour (0xB29090E0)), 4));
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 600, 55, over (well, juce::Colour (0xE6D4A862)), 4));

    // The control panel.
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 1005, 8, juce::Colour (0xFF242424), 3));
}

TEST_F (ArrangementStripTest, ThePlayHeadMovesOverAWaveformDrawnOnce)
{
    const auto makeOverview = [] (float depth)
    {
        OverviewData overview;

        for (int i = 0; i < 3000; ++i)
        {
            const auto v = depth * (0.2f + 0.8f * std::abs (std::sin ((float) i * 0.01f)));
            overview.min.push_back (-v);
            overview.max.push_back (v);
        }

        return overview;
    };

    strip.setArrangement ({});
    strip.setOverview (makeOverview (0.9f));
    const auto before = GuiTest::snapshot (strip);
    EXPECT_EQ (strip.getWaveformRenderCount(), 1);

    // The play head crosses the strip (it starts at 0, columns 0 and 1): the waveform is not drawn again, and
    // away from the play head every pixel stays what it was.
    for (int step = 1; step <= 10; ++step)
    {
        strip.playhead = 0.05 * step;
        strip.repaint();
        GuiTest::snapshot (strip);
    }

    EXPECT_EQ (strip.getWaveformRenderCount(), 1);

    strip.playhead = 0.5;
    const GuiTest::SnapshotOnFailure after (GuiTest::snapshot (strip), "playhead-over-waveform");
    const int playheadX = strip.xOfPosition (0.5);
    int differing = 0;

    for (int y = 0; y < before.getHeight(); ++y)
        for (int x = 0; x < strip.getWaveformWidth(); ++x)
            if (std::abs (x - playheadX) > 1 && x > 1 && before.getPixelAt (x, y) != after.get().getPixelAt (x, y))
                ++differing;

    EXPECT_EQ (differing, 0);
    EXPECT_FALSE (GuiTest::colourNear (after.get().getPixelAt (playheadX, 30), before.getPixelAt (playheadX, 30), 4));

    // A new overview or a new size draws it once more.
    strip.setOverview (makeOverview (0.5f));
    GuiTest::snapshot (strip);
    EXPECT_EQ (strip.getWaveformRenderCount(), 2);

    strip.setSize (stripWidth, stripHeight + 40);
    GuiTest::snapshot (strip);
    EXPECT_EQ (strip.getWaveformRenderCount(), 3);
}

TEST_F (ArrangementStripTest, ThePlayHeadsFewColumnsRepaintedLeaveWhatAWholePaintDraws)
{
    // Fifty sections, the last few a pixel or two wide; the play head moves
    // and only the columns it leaves and enters are painted again, as the
    // console's refresh repaints them.
    std::vector<double> bounds;
    std::vector<ArrangementSection> sections;

    for (int i = 1; i < 50; ++i)
        bounds.push_back (i < 45 ? 0.02 * i : 0.88 + 0.0015 * (i - 44));

    for (int i = 0; i < 50; ++i)
        sections.push_back (i % 3 == 0 ? ArrangementSection() : stored ("Part " + juce::String (i), i % 7 == 0));

    model.replaceSections (bounds, sections, 46);
    model.markSectionModified (47);
    strip.playhead = 0.3;
    auto shown = GuiTest::snapshot (strip);

    for (const double next : { 0.31, 0.45, 0.879, 0.8805, 0.8822, 0.8838, 0.8851, 0.9 })
    {
        const int oldX = strip.xOfPosition (strip.playhead);
        strip.playhead = next;
        const int newX = strip.xOfPosition (next);

        juce::Graphics g (shown);
        g.reduceClipRegion (juce::jmin (oldX, newX) - 2, 0, std::abs (newX - oldX) + 5, strip.getHeight());
        strip.paintEntireComponent (g, true);
    }

    const GuiTest::SnapshotOnFailure partial (shown, "playhead-partial");
    const GuiTest::SnapshotOnFailure whole (GuiTest::snapshot (strip), "playhead-whole");
    int differing = 0;

    for (int y = 0; y < shown.getHeight(); ++y)
        for (int x = 0; x < shown.getWidth(); ++x)
            differing += GuiTest::colourNear (shown.getPixelAt (x, y), whole.get().getPixelAt (x, y), 4) ? 0 : 1;

    EXPECT_EQ (differing, 0);
}
