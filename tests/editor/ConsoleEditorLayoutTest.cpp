/*
 * Checks the layout function that turns a window size, an arrangement height, four side-panel
 * widths and a channel count into a rectangle for each child of the console editor, plus
 * ConsoleEditor's display-sizing helpers. Every layout test goes through the helper below, which
 * starts from a 1280 x 960 window with 8 channels and all panels at width 0. The tests then
 * compare exact rectangles or assert geometric rules over a sweep of window widths.
 */
#include "editor/ConsoleEditor.h"
#include "editor/ConsoleEditorLayout.h"

#include <gtest/gtest.h>

/*  The console window's arrangement as a pure function: the figures of a
    1280 x 960 window with 8 channels, with side panels open, the watermark's
    width rule, the channel-count clamp, a window narrower than its columns,
    and the sizing rules against a display. */

namespace
{
    using R = juce::Rectangle<int>;

    // Only the arguments the tests vary are exposed; arrangementHeight is pinned at 62, which is
    // also what clampArrangementHeight returns for 0, so the default vertical split is the same
    // one a zero request would give.
    ConsoleEditorLayout layout (int busW = 0, int auxW = 0, int autoW = 0, int tapeW = 0, int channels = 8,
                                int width = 1280, int height = 960)
    {
        ConsoleEditorLayoutInput in;
        in.width = width;
        in.height = height;
        in.arrangementHeight = 62;
        in.busPanelWidth = busW;
        in.auxPanelWidth = auxW;
        in.autoPanelWidth = autoW;
        in.tapePanelWidth = tapeW;
        in.channelCount = channels;
        return layOutConsoleEditor (in);
    }
}

TEST (ConsoleEditorLayout, PlacesEveryChildOfA1280By960WindowWithPanelsClosed)
{
    const auto l = layout();

    // The vertical figures add up to the window: a 36 px header, an 826 px body, the 62 px
    // arrangement at y 862 and the 36 px transport at y 924, so 36 + 826 + 62 + 36 = 960. The
    // strip viewport is the 826 px body less the 14 px horizontal bar, which gives 812. Its right
    // edge at 1100 sits 30 px short of the master bar at 1130, and the 24 px tab column fills 1106
    // to 1130.
    const std::vector<std::pair<const char*, std::pair<R, R>>> expected {
        { "scan plugins",   { l.scanPluginsButton,   R (8, 7, 80, 22) } },
        { "reset engine",   { l.resetEngineButton,   R (92, 7, 80, 22) } },
        { "channel count",  { l.channelCountButton,  R (176, 7, 60, 22) } },
        { "daw inputs",     { l.dawInputsLabel,      R (240, 7, 80, 22) } },
        { "fault label",    { l.faultLabel,          R (326, 7, 495, 22) } },   // between the two groups
        { "help",           { l.helpButton,          R (1192, 7, 80, 22) } },
        { "audio settings", { l.audioSettingsButton, R (1114, 7, 72, 22) } },
        { "session",        { l.sessionControls,     R (923, 7, 185, 22) } },
        { "render",         { l.renderButton,        R (827, 7, 90, 22) } },
        { "focus panel",    { l.focusPanel,          R (0, 36, 296, 826) } },
        { "strip v bar",    { l.stripVScrollBar,     R (296, 36, 14, 826) } },
        { "master bar",     { l.masterScrollBar,     R (1130, 36, 10, 826) } },
        { "master view",    { l.masterViewport,      R (1140, 36, 140, 826) } },
        { "bus tab",        { l.busTab,              R (1106, 331, 24, 56) } },
        { "aux tab",        { l.auxTab,              R (1106, 391, 24, 56) } },
        { "auto tab",       { l.autoTab,             R (1106, 451, 24, 56) } },
        { "tape tab",       { l.tapeTab,             R (1106, 511, 24, 56) } },
        { "strip h bar",    { l.stripHScrollBar,     R (310, 848, 790, 14) } },
        { "strip view",     { l.stripViewport,       R (310, 36, 790, 812) } },   // stops 30 px before the master area
        { "wordmark",       { l.wordmark,            R (582, 0, 132, 36) } },
        { "transport",      { l.transportBar,        R (0, 924, 1280, 36) } },
        { "arrangement",    { l.arrangementStrip,    R (0, 862, 1280, 62) } },
        { "watermark",      { l.watermark,           R (932, 934, 340, 16) } },
        { "overlay",        { l.overlay,             R (0, 0, 1280, 960) } },
        { "strip 0",        { l.channelStrip (0),    R (0, 18, 108, 1202) } },
        { "strip 7",        { l.channelStrip (7),    R (756, 18, 108, 1202) } },
        { "file button 3",  { l.fileButton (3),      R (325, 0, 106, 18) } },
    };

    // Each rectangle travels with its name, so a mismatch reports which child moved.
    for (const auto& [name, rects] : expected)
        EXPECT_EQ (rects.first, rects.second) << name;

    EXPECT_EQ (l.wordmarkX, 320);
    EXPECT_EQ (l.bodyHeight, 826);
    EXPECT_TRUE (l.focusPanelVisible);
    EXPECT_TRUE (l.watermarkVisible);
    EXPECT_EQ (l.masterSectionSize, juce::Point<int> (140, 1500));
    // 864 is 8 strips of 108 px each, which is why strip 7 starts at 7 x 108 = 756. Each strip
    // starts below the 18 px file buttons and is 1202 tall, so it ends at 1220, the container's
    // height.
    EXPECT_EQ (l.stripContainerSize, juce::Point<int> (864, 1220));
    EXPECT_EQ (l.shownChannels, 8);

    for (auto panel : { l.busPanel, l.auxPanel, l.autoPanel, l.tapePanel })
        EXPECT_TRUE (panel.isEmpty());
}

TEST (ConsoleEditorLayout, NoTwoHeaderItemsOverlapAtAnyWidthAndTheFaultLabelStaysReadable)
{
    const char* names[] { "scan plugins", "reset engine", "channel count", "daw inputs", "fault label",
                          "render", "session", "audio settings", "help", "wordmark" };

    // The longest single-slot text of the default test plug-in, as the label draws it (with its insets).
    const int textWidth = juce::Font (11.0f, juce::Font::bold)
                              .getStringWidth ("FAULT: Ch32 Slot 8 (Zorv Test Gain)  [click to reset]") + 10;

    // Every pixel width from the smallest to twice the default is checked, so an overlap that
    // appears at only one width is still caught.
    for (int width = 480; width <= 2560; ++width)
    {
        const auto l = layout (0, 0, 0, 0, 8, width);
        const R items[] { l.scanPluginsButton, l.resetEngineButton, l.channelCountButton, l.dawInputsLabel,
                          l.faultLabel, l.renderButton, l.sessionControls, l.audioSettingsButton, l.helpButton,
                          l.wordmark };
        // Indexes into items and names, used to exempt the one pair that is allowed to overlap.
        constexpr size_t faultLabel = 4, wordmark = 9;

        for (size_t i = 0; i < std::size (items); ++i)
        {
            // The wordmark gives way where the header has no room for it.
            if (i == wordmark && items[i].isEmpty())
                continue;

            // Each item must lie wholly in the header band above bodyTop. ASSERT ends the test at
            // the first broken width instead of logging the same fault for each later width.
            ASSERT_TRUE (R (0, 0, width, ConsoleEditorLayout::bodyTop).contains (items[i])) << names[i] << " at " << width;
            ASSERT_GT (items[i].getWidth(), 0) << names[i] << " at " << width;

            // The fault label, shown only while a plug-in has faulted, may lie over the wordmark.
            for (size_t j = i + 1; j < std::size (items); ++j)
            {
                if (! (i == faultLabel && j == wordmark))
                {
                    ASSERT_FALSE (items[i].intersects (items[j])) << names[i] << " and " << names[j] << " at " << width;
                }
            }
        }

        // Below 960 px the wordmark may be empty, and the overlap loop above skips it then; from
        // 960 up it must be present.
        if (width >= 960)
        {
            ASSERT_FALSE (l.wordmark.isEmpty()) << width;
        }

        // The minimum width must hold at every width, even the narrowest, while the full fault
        // text is only required from 1280 up.
        ASSERT_GE (l.faultLabel.getWidth(), ConsoleEditorLayout::faultLabelMinimumWidth) << width;

        // From the default window up, a slot's whole fault text fits.
        if (width >= 1280)
        {
            ASSERT_GE (l.faultLabel.getWidth(), textWidth) << width;
        }
    }
}

TEST (ConsoleEditorLayout, SidePanelsTakeTheirRoomFromTheStripArea)
{
    {
        SCOPED_TRACE ("AUTO alone");
        const auto l = layout (0, 0, 270);
        // The panel and the strips share the same 790 px that the strips alone had with panels
        // closed: 240 + 550 = 790.
        EXPECT_EQ (l.autoPanel, R (860, 36, 240, 826));   // stops 30 px before the master area
        EXPECT_EQ (l.stripViewport, R (310, 36, 550, 812));
        EXPECT_EQ (l.stripHScrollBar, R (310, 848, 550, 14));
    }
    {
        SCOPED_TRACE ("BUS with AUTO: BUS leaves AUTO its room");
        const auto l = layout (998, 0, 270);
        // AUTO keeps its full 270 px and BUS shrinks from 998 to 520 px, so 270 + 520 fills the
        // 790 px and nothing is left for the strips.
        EXPECT_EQ (l.busPanel, R (580, 36, 520, 826));
        EXPECT_EQ (l.autoPanel, R (310, 36, 270, 826));
        EXPECT_EQ (l.stripViewport.getWidth(), 0);
    }
    {
        SCOPED_TRACE ("TAPE open: no focus panel, the strips start at x 14");
        const auto l = layout (0, 0, 0, 850);
        EXPECT_FALSE (l.focusPanelVisible);
        EXPECT_EQ (l.focusPanel.getWidth(), 0);
        EXPECT_EQ (l.stripVScrollBar, R (0, 36, 14, 826));
        // Without the focus panel the strip area starts at x 14, and 14 + 266 + 820 still ends at
        // 1100, the same right edge as with panels closed.
        EXPECT_EQ (l.tapePanel, R (280, 36, 820, 826));
        EXPECT_EQ (l.stripViewport, R (14, 36, 266, 812));
    }
    {
        SCOPED_TRACE ("TAPE sliding in: any width hides the focus panel");
        EXPECT_FALSE (layout (0, 0, 0, 60).focusPanelVisible);
    }
}

TEST (ConsoleEditorLayout, TheTabsStandApartFromTheStripsAndThePanelsAtEveryWidth)
{
    // A strip cut by the edge of its area, or a side panel, ends the same
    // gap short of the tab column: the tabs never lie against a strip.
    constexpr int gap = ConsoleEditorLayout::sidePanelGap - ConsoleEditorLayout::tabColumnWidth;

    for (int width = 480; width <= 2560; width += 7)
        for (const auto& [busW, auxW, autoW, tapeW] : { std::tuple { 0, 0, 0, 0 }, std::tuple { 998, 0, 0, 0 },
                                                         std::tuple { 0, 500, 0, 0 }, std::tuple { 0, 0, 270, 0 },
                                                         std::tuple { 0, 0, 0, 850 } })
        {
            // Thirty-two strips in a 600 px tall window make the strip container far larger than
            // its viewport, so edges are cut. Stepping the width by 7 keeps the sweep short while
            // still covering many widths.
            const auto l = layout (busW, auxW, autoW, tapeW, 32, width, 600);

            for (const auto& [name, area] : { std::pair { "strips", l.stripViewport }, std::pair { "bus panel", l.busPanel },
                                              std::pair { "aux panel", l.auxPanel }, std::pair { "auto panel", l.autoPanel },
                                              std::pair { "tape panel", l.tapePanel } })
            {
                // A closed panel or a squeezed-out strip area has no right edge to measure.
                if (area.isEmpty())
                    continue;

                for (const auto& tab : { l.busTab, l.auxTab, l.autoTab, l.tapeTab })
                {
                    // Every tab is checked against every non-empty area, not just the neighbouring
                    // one.
                    ASSERT_GE (tab.getX() - area.getRight(), gap) << name << " at " << width << " wide, tab at " << tab.getX();
                }
            }
        }
}

TEST (ConsoleEditorLayout, WatermarkNeedsAWindowOf548Pixels)
{
    EXPECT_FALSE (layout (0, 0, 0, 0, 8, 547).watermarkVisible);

    const auto shown = layout (0, 0, 0, 0, 8, 548);
    EXPECT_TRUE (shown.watermarkVisible);
    // The right edge 200 + 340 = 540 is 548 − 8, the same 8 px inset as 932 + 340 = 1272 in the
    // 1280 px window.
    EXPECT_EQ (shown.watermark, R (200, 934, 340, 16));
}

TEST (ConsoleEditorLayout, ChannelCountIsHeldToOneToThirtyTwoStrips)
{
    // Zero and negative counts both give one strip, seen as a 108 px container, and 40 is held to
    // 32 strips of 108 px.
    EXPECT_EQ (layout (0, 0, 0, 0, 0).shownChannels, 1);
    EXPECT_EQ (layout (0, 0, 0, 0, -5).stripContainerSize.x, 108);
    EXPECT_EQ (layout (0, 0, 0, 0, 40).shownChannels, 32);
    EXPECT_EQ (layout (0, 0, 0, 0, 40).stripContainerSize.x, 32 * 108);
}

TEST (ConsoleEditorLayout, ANarrowWindowGivesLaterColumnsWhatIsLeftNeverANegativeSize)
{
    for (int width : { 0, 100, 300, 310, 400, 460 })
    {
        // BUS, AUX and AUTO are opened together, asking for far more than these widths hold, so
        // each column after the first ones only gets whatever width remains.
        const auto l = layout (998, 190, 270, 0, 8, width, 300);

        for (auto r : { l.focusPanel, l.stripVScrollBar, l.masterScrollBar, l.masterViewport, l.busPanel, l.auxPanel,
                        l.autoPanel, l.stripViewport, l.stripHScrollBar, l.faultLabel })
        {
            EXPECT_GE (r.getWidth(), 0) << width;
            EXPECT_GE (r.getHeight(), 0) << width;
        }
    }

    // The focus panel and the vertical bar keep 296 + 14 = 310 px, so the master area gets the
    // remaining 90 px of 400 instead of its usual 140 + 10 = 150, and the strips get nothing.
    const auto l = layout (0, 0, 0, 0, 8, 400, 960);
    EXPECT_EQ (l.focusPanel.getWidth(), 296);
    EXPECT_EQ (l.stripVScrollBar.getWidth(), 14);
    EXPECT_EQ (l.masterViewport.getWidth() + l.masterScrollBar.getWidth(), 90);
    EXPECT_EQ (l.stripViewport.getWidth(), 0);
}

TEST (ConsoleEditorLayout, ArrangementHeightIsItsPreferredHeightWithinLimits)
{
    // A request of 0 gets the 62 px default, 150 is kept as given, and 900 is held to 400.
    EXPECT_EQ (clampArrangementHeight (0), 62);
    EXPECT_EQ (clampArrangementHeight (150), 150);
    EXPECT_EQ (clampArrangementHeight (900), 400);

    ConsoleEditorLayoutInput in;
    in.width = 1280;
    in.height = 960;
    in.arrangementHeight = 200;
    const auto l = layOutConsoleEditor (in);
    // The arrangement sits right above the 36 px transport at 924 − 200 = 724, and the body
    // shrinks to 960 − 36 − 200 − 36 = 688.
    EXPECT_EQ (l.arrangementStrip, R (0, 724, 1280, 200));
    EXPECT_EQ (l.bodyHeight, 688);
}

TEST (ConsoleEditorSizing, ScaleResizeLimitsAndFitFollowTheDisplay)
{
    juce::Displays::Display display;
    display.userArea = { 0, 0, 1920, 1080 };
    display.totalArea = display.userArea;
    display.scale = 1.0;

    // A 2.0 request on a 1920 x 1080 display is lowered to 1.425, 0.3 is raised to 0.5, and with
    // no display the requested scale comes back unchanged.
    EXPECT_NEAR (ConsoleEditor::clampScaleToDisplay (2.0f, &display), 1.425f, 1.0e-5f);
    EXPECT_FLOAT_EQ (ConsoleEditor::clampScaleToDisplay (0.3f, &display), 0.5f);
    EXPECT_FLOAT_EQ (ConsoleEditor::clampScaleToDisplay (2.0f, nullptr), 2.0f);

    // Here the result is 90 percent of a 1000 x 700 area. For 1920 x 1080 it stops at 960 x 720
    // rather than growing with the area, and for 300 x 200 it never drops below 480 x 360.
    EXPECT_EQ (ConsoleEditor::minimumSizeFor ({ 0, 0, 1000, 700 }), juce::Point<int> (900, 630));
    EXPECT_EQ (ConsoleEditor::minimumSizeFor ({ 0, 0, 1920, 1080 }), juce::Point<int> (960, 720));
    EXPECT_EQ (ConsoleEditor::minimumSizeFor ({ 0, 0, 300, 200 }), juce::Point<int> (480, 360));

    const R area (0, 0, 1920, 1080);
    // A larger second argument gives a narrower fit: 1720 gives the 480 px floor and 920 gives
    // 994. With zeros the 1280 x 960 request is kept, and 200 in y brings the height down to 874.
    EXPECT_EQ (ConsoleEditor::fittedSize ({ 1280, 960 }, { 1720, 0 }, area).x, 480);
    EXPECT_EQ (ConsoleEditor::fittedSize ({ 1280, 960 }, { 920, 0 }, area).x, 994);
    EXPECT_EQ (ConsoleEditor::fittedSize ({ 1280, 960 }, { 0, 0 }, area), juce::Point<int> (1280, 960));
    EXPECT_EQ (ConsoleEditor::fittedSize ({ 1280, 960 }, { 0, 200 }, area).y, 874);
}
