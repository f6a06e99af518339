/*
 * Tests the help manual and its chapter list, the HelpContainer that shows them, and the
 * controller and window that host it. Content and layout tests build a HelpContainer directly from
 * helpManualText() and helpChapters() at a fixed size, with no window. Controller tests go through
 * showHelpWindow() and getWindow() and run the message loop so that posted deletions can happen.
 * Placement is checked with ClosableWindow::fittedBounds on fixed screen areas, then with a real
 * help window after the test rewrites the desktop's display areas, which it restores at the end.
 */
#include "support/GuiTestSupport.h"
#include "support/MessageLoop.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/dialogs/HelpWindow.h"
#include "ui/controls/VintageLookAndFeel.h"

#include <gtest/gtest.h>

/*  The help window: the manual and its chapters, the chapter grid and
    jumps, one window for any number of Help presses, and the deletion that
    follows a close. */

namespace
{
    HelpContainer* containerOf (ClosableWindow* window)
    {
        // Null for no window, or for content that is not a HelpContainer, so one ASSERT_NE covers
        // both.
        return window == nullptr ? nullptr : dynamic_cast<HelpContainer*> (window->getContentComponent());
    }

    juce::String selectedText (HelpContainer& c)
    {
        return c.textView.getHighlightedText();
    }
}

TEST (HelpManual, CarriesEveryChapterHeadingOnALineOfItsOwn)
{
    const auto text = helpManualText();
    // 21 chapters, matching the three rows of seven buttons the layout test expects.
    ASSERT_EQ (helpChapters().size(), 21u);
    const auto lines = juce::StringArray::fromLines (text);

    for (const auto& chapter : helpChapters())
        EXPECT_TRUE (lines.contains (chapter.heading)) << chapter.heading;

    // Line breaks must be bare \n, because chapterText below searches for a heading followed by
    // \n.
    EXPECT_FALSE (text.containsChar ('\r'));
}

TEST (HelpManual, DescribesWhatTheWindowDoes)
{
    // Each chapter's text, from its heading to the next one.
    const auto text = helpManualText();
    const auto chapterText = [&text] (const juce::String& heading)
    {
        // A chapter starts at its heading line and ends at the nearest later heading that stands
        // on a line of its own, or else at the end of the text.
        const auto start = text.indexOf (heading + "\n");
        EXPECT_GE (start, 0) << heading;
        auto end = text.length();

        for (const auto& other : helpChapters())
            if (const auto at = text.indexOf (start + 1, "\n" + other.heading + "\n"); at > start && at < end)
                end = at;

        // As one line, whatever its wrapping and indentation.
        auto words = juce::StringArray::fromTokens (text.substring (start, end), " \n", "");
        // Drops the empty tokens left by runs of spaces or blank lines, which would otherwise put
        // double spaces in the joined text.
        words.removeEmptyStrings();
        return words.joinIntoString (" ");
    };

    struct Row
    {
        const char* heading;
        std::vector<const char*> says, neverSays;
    };

    // Each row names a chapter, the phrases it must contain and the phrases it must not contain.
    const Row rows[] {
        { "ARRANGEMENT STRIP AND SECTIONS",
          { "right-click a divider, or Alt-click (Ctrl+Shift-click) it", "Shift and turn the wheel", "the wheel alone",
            "Double-click a section to rename it", "\"Full Song\" while the song has no divider" },
          { "The wheel zooms" } },
        { "INTERFACE OVERVIEW",
          { "a double-click on a fader sets it back to 0 dB", "-60 dB, and the readout then reads \"-60.0\"",
            "very quiet, not silent" },
          {} },
        { "HEADER BAR", { "are not heard, but their files stay loaded" }, {} },
        { "YOUR DESK", { "While no audio device is open, the footer says what is missing in their place" }, {} },
        { "TAPE MACHINE", { "\"TAPE ON\" in the tape panel, whichever mode the tape ran in before" }, {} },
        { "BUSES", { "at rest at zero while the compressor is switched off" }, {} },
        { "CHANNEL DROPDOWN MENU", { "plays all the audio it holds", "BW64 files and free-format MP3 files play" }, {} },
    };

    for (const auto& row : rows)
    {
        const auto chapter = chapterText (row.heading);

        for (const auto* phrase : row.says)
            EXPECT_TRUE (chapter.contains (phrase)) << row.heading << " should say: " << phrase;

        for (const auto* phrase : row.neverSays)
            EXPECT_FALSE (chapter.contains (phrase)) << row.heading << " says: " << phrase;
    }
}

TEST (HelpContainer, ButtonsFillThreeRowsOfSevenAboveTheText)
{
    HelpContainer c (helpManualText(), helpChapters());
    c.setSize (640, 740);

    ASSERT_EQ (c.buttons.size(), 21);

    for (int i = 0; i < 21; ++i)
    {
        // Each cell is 91 by 22 px with the button inset by 1 px, so button 9, in row 1 and column
        // 2, sits at (183, 23, 89, 20); seven columns take 637 of the 640 px.
        const auto row = i / 7, column = i % 7;
        EXPECT_EQ (c.buttons[i]->getBounds(), juce::Rectangle<int> (column * 91 + 1, row * 22 + 1, 89, 20)) << i;
        EXPECT_EQ (c.buttons[i]->getButtonText(), helpChapters()[(size_t) i].label);
    }

    // Three rows take 66 px, and the text view starts at 70 and fills the remaining 740 − 70 = 670
    // px.
    EXPECT_EQ (c.textView.getBounds(), juce::Rectangle<int> (0, 70, 640, 670));
    EXPECT_TRUE (c.textView.isReadOnly());
    EXPECT_TRUE (c.textView.isMultiLine());
}

TEST (HelpContainer, JumpsSelectTheHeadingLine)
{
    // "intro\n" puts ALPHA at 6, ALPHA and body text take 16 more so BETA is at 22, and BETA, more
    // and ALPHA again take 22 more so GAMMA is at 44.
    const juce::String text = "intro\nALPHA\nbody text\nBETA\nmore\nALPHA again\nGAMMA AT THE VERY END";
    const std::vector<HelpChapter> chapters { { "A", "ALPHA" }, { "B", "BETA" }, { "Missing", "DELTA" },
                                              { "Empty", "" }, { "G", "GAMMA AT THE VERY END" } };
    HelpContainer c (text, chapters);
    c.setSize (640, 400);

    // A heading that is missing or empty is recorded as position 0.
    EXPECT_EQ (c.chapterPositions, (std::vector<int> { 6, 22, 0, 0, 44 }));

    c.buttons[1]->triggerClick();
    MessageLoop::runFor (20);
    EXPECT_EQ (selectedText (c), "BETA");
    // The caret sits at the end of the selection: 22 plus the four letters of BETA.
    EXPECT_EQ (c.textView.getCaretPosition(), 26);

    c.jumpToChapter (0);
    EXPECT_EQ (selectedText (c), "ALPHA");   // the first occurrence

    c.jumpToChapter (2);
    EXPECT_EQ (c.textView.getHighlightedRegion().getStart(), 0);

    c.jumpToChapter (4);   // the last line has no line break: 30 characters, or up to the end
    EXPECT_EQ (selectedText (c), "GAMMA AT THE VERY END");

    c.jumpToChapter (5);   // no such chapter
    // An index past the end leaves the previous selection as it was.
    EXPECT_EQ (selectedText (c), "GAMMA AT THE VERY END");
}

TEST (HelpWindow, OneWindowForAnyNumberOfPresses)
{
    HelpWindowController help;
    help.showHelpWindow();
    auto* first = help.getWindow();
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->getName(), "Zorv Console - Help");
    EXPECT_TRUE (first->isVisible());
    EXPECT_FALSE (first->isResizable());
    ASSERT_NE (containerOf (first), nullptr);
    EXPECT_EQ (first->getWidth(), 660);

    help.showHelpWindow();
    help.showHelpWindow();
    EXPECT_EQ (help.getWindow(), first);

    // Counts every desktop window with the help title, so any second help window would be caught.
    int helpWindows = 0;
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        if (juce::Desktop::getInstance().getComponent (i)->getName() == "Zorv Console - Help")
            ++helpWindows;

    EXPECT_EQ (helpWindows, 1);
}

TEST (HelpWindow, CloseDeletesOnlyTheWindowItWasPostedFor)
{
    HelpWindowController help;
    help.showHelpWindow();
    auto* first = help.getWindow();
    // Moves the caret away from 0, so the caret check after reopening shows that the window shown
    // is not this one reused.
    containerOf (first)->jumpToChapter (10);

    // Closed, then Help again before the posted deletion has run.
    first->closeButtonPressed();
    EXPECT_FALSE (first->isVisible());
    ASSERT_EQ (help.getWindow(), first);
    help.showHelpWindow();

    MessageLoop::runFor (50);
    auto* second = help.getWindow();
    ASSERT_NE (second, nullptr);
    EXPECT_TRUE (second->isVisible());
    EXPECT_EQ (containerOf (second)->textView.getCaretPosition(), 0);   // a new window starts at the top

    second->closeButtonPressed();
    // With no further Help press, the controller holds no window once the deletion has run.
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return help.getWindow() == nullptr; }));
}

TEST (HelpWindow, FirstPaintIsReportedOnce)
{
    HelpContainer c (helpManualText(), helpChapters());
    c.setSize (640, 740);
    int calls = 0;
    c.onFirstPaint = [&] { ++calls; };
    // Two snapshots paint twice, but the callback fires only on the first.
    GuiTest::snapshot (c);
    GuiTest::snapshot (c);
    EXPECT_EQ (calls, 1);
    EXPECT_TRUE (c.firstPaintDone);
}

TEST (HelpWindowGallery, OpenWindow)
{
    VintageLookAndFeel look;
    HelpContainer c (helpManualText(), helpChapters());
    c.setLookAndFeel (&look);
    c.setSize (640, 740);
    // Jumping first puts a selected heading into the gallery image.
    c.jumpToChapter (18);
    const auto image = GuiTest::snapshot (c);
    // Cleared before the local look and feel goes out of scope.
    c.setLookAndFeel (nullptr);
    ASSERT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("help.png")));
}

TEST (WindowPlacement, AWindowIsCentredAndShrunkToFitTheScreenWithItsFrame)
{
    // A 24 px title bar on top and 4 px borders on the other sides.
    const juce::BorderSize<int> frame { 24, 4, 4, 4 };

    struct Row { const char* name; juce::Rectangle<int> userArea; int width, height; juce::Rectangle<int> expected; };
    const Row rows[] = {
        { "room to spare: centred at its size", { 0, 0, 1920, 1080 }, 660, 760, { 630, 158, 660, 760 } },
        { "1366 x 768: shorter", { 0, 0, 1366, 768 }, 660, 760, { 353, 24, 660, 716 } },
        { "a panel at the top", { 0, 30, 1366, 738 }, 660, 760, { 353, 54, 660, 686 } },
        { "a second screen to the right", { 1920, 0, 1024, 600 }, 660, 760, { 2102, 24, 660, 548 } },
        { "narrower than the window", { 0, 0, 600, 400 }, 660, 300, { 4, 48, 592, 300 } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Height is capped at the area less 24 + 24 + 4, so 768 gives 716 at y 24; with room to
        // spare, the span from y − 24 to y + 788 (812 px) is centred, so y = (1080 − 812) / 2 + 24
        // = 158. Width shrinks to the area less the side borders: 600 − 8 = 592 at x 4.
        const auto bounds = ClosableWindow::fittedBounds (row.width, row.height, row.userArea, frame);
        EXPECT_EQ (bounds, row.expected);
        EXPECT_TRUE (row.userArea.contains (frame.addedTo (bounds)));
        EXPECT_TRUE (row.userArea.contains (frame.addedTo (bounds.translated (0, frame.getTop()))))
            << "placed lower by its title bar, it leaves the screen";
    }
}

TEST (WindowPlacement, TheHelpWindowFitsTheScreenItOpensOn)
{
    // The display's usable area as small laptops and panels leave it.
    auto& displays = const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays());
    ASSERT_FALSE (displays.displays.isEmpty());
    const auto saved = displays.displays;

    for (const auto userArea : { juce::Rectangle<int> (0, 0, 1366, 768), juce::Rectangle<int> (0, 0, 1366, 740),
                                 juce::Rectangle<int> (0, 28, 1280, 692), juce::Rectangle<int> (0, 0, 1920, 1080) })
    {
        SCOPED_TRACE (userArea.toString());

        for (auto& display : displays.displays)
        {
            // Every display gets the same area, so the window lands inside it whichever display it
            // opens on.
            display.totalArea = display.userArea = userArea;
        }

        HelpWindowController help;
        help.showHelpWindow();
        auto* window = help.getWindow();
        ASSERT_NE (window, nullptr);

        // The assumed frame is used unless the window's peer reports one with a title bar, that
        // is, with a top edge above zero.
        auto frame = ClosableWindow::assumedFrame;
        if (auto* peer = window->getPeer())
            if (const auto known = peer->getFrameSizeIfPresent(); known && (*known).getTop() > 0)
                frame = *known;

        const auto outer = frame.addedTo (window->getScreenBounds());
        EXPECT_TRUE (userArea.contains (outer)) << outer.toString();
        EXPECT_EQ (window->getWidth(), 660);

        // The manual's text and the chapter grid stay inside the shorter window.
        auto* container = containerOf (window);
        ASSERT_NE (container, nullptr);
        EXPECT_TRUE (window->getLocalBounds().contains (window->getLocalArea (container, container->getLocalBounds())));
        // Even in the 692 px area, the text keeps more than 300 px of height.
        EXPECT_GT (container->textView.getHeight(), 300);
    }

    displays.displays = saved;
}
