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
    ASSERT_EQ (helpChapters().size(), 21u);
    const auto lines = juce::StringArray::fromLines (text);

    for (const auto& chapter : helpChapters())
        EXPECT_TRUE (lines.contains (chapter.heading)) << chapter.heading;

    EXPECT_FALSE (text.containsChar ('\r'));
}

TEST (HelpContainer, ButtonsFillThreeRowsOfSevenAboveTheText)
{
    HelpContainer c (helpManualText(), helpChapters());
    c.setSize (640, 740);

    ASSERT_EQ (c.buttons.size(), 21);

    for (int i = 0; i < 21; ++i)
    {
        const auto row = i / 7, column = i % 7;
        EXPECT_EQ (c.buttons[i]->getBounds(), juce::Rectangle<int> (column * 91 + 1, row * 22 + 1, 89, 20)) << i;
        EXPECT_EQ (c.buttons[i]->getButtonText(), helpChapters()[(size_t) i].label);
    }

    EXPECT_EQ (c.textView.getBounds(), juce::Rectangle<int> (0, 70, 640, 670));
    EXPECT_TRUE (c.textView.isReadOnly());
    EXPECT_TRUE (c.textView.isMultiLine());
}

TEST (HelpContainer, JumpsSelectTheHeadingLine)
{
    const juce::String text = "intro\nALPHA\nbody text\nBETA\nmore\nALPHA again\nGAMMA AT THE VERY END";
    const std::vector<HelpChapter> chapters { { "A", "ALPHA" }, { "B", "BETA" }, { "Missing", "DELTA" },
                                              { "Empty", "" }, { "G", "GAMMA AT THE VERY END" } };
    HelpContainer c (text, chapters);
    c.setSize (640, 400);

    EXPECT_EQ (c.chapterPositions, (std::vector<int> { 6, 22, 0, 0, 44 }));

    c.buttons[1]->triggerClick();
    MessageLoop::runFor (20);
    EXPECT_EQ (selectedText (c), "BETA");
    EXPECT_EQ (c.textView.getCaretPosition(), 26);

    c.jumpToChapter (0);
    EXPECT_EQ (selectedText (c), "ALPHA");   // the first occurrence

    c.jumpToChapter (2);
    EXPECT_EQ (c.textView.getHighlightedRegion().getStart(), 0);

    c.jumpToChapter (4);   // the last line has no line break: 30 characters, or up to the end
    EXPECT_EQ (selectedText (c), "GAMMA AT THE VERY END");

    c.jumpToChapter (5);   // no such chapter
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
    EXPECT_TRUE (MessageLoop::runUntil ([&] { return help.getWindow() == nullptr; }));
}

TEST (HelpWindow, FirstPaintIsReportedOnce)
{
    HelpContainer c (helpManualText(), helpChapters());
    c.setSize (640, 740);
    int calls = 0;
    c.onFirstPaint = [&] { ++calls; };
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
    c.jumpToChapter (18);
    const auto image = GuiTest::snapshot (c);
    c.setLookAndFeel (nullptr);
    ASSERT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("help.png")));
}
