/*
 * Shows the help manual in its own window: a read-only text view of the embedded manual under a
 * grid of chapter buttons that jump to their headings. Chapter positions are found once, by
 * searching the text for each heading. The controller builds the window cloaked, uncloaks it 50 ms
 * after the content first paints or after one second at the latest, and deletes it asynchronously
 * after it closes. A serial number ties each posted deletion to the window it was posted for, and
 * a shared pointer cleared in the destructor stops a deletion that arrives after the controller
 * has gone.
 */
#include "HelpWindow.h"

#include "ui/controls/ConsoleColours.h"

#include <ZorvResources.h>

const std::vector<HelpChapter>& helpChapters()
{
    // Built on first use and shared afterwards; each pair is a button label and the heading it
    // jumps to.
    static const std::vector<HelpChapter> chapters {
        { "Overview", "WHAT ZORV CONSOLE IS" },
        { "Getting Started", "GETTING STARTED" },
        { "Audio Setup", "AUDIO SETTINGS" },
        { "Your Desk", "YOUR DESK" },
        { "Channel Menu", "CHANNEL DROPDOWN MENU" },
        { "Interface", "INTERFACE OVERVIEW" },
        { "Header Bar", "HEADER BAR" },
        { "Arrangement", "ARRANGEMENT STRIP AND SECTIONS" },
        { "Channel Strip", "CHANNEL STRIP - EVERY CONTROL" },
        { "Buses", "BUSES" },
        { "Aux Returns", "AUX RETURNS" },
        { "Master", "MASTER SECTION" },
        { "Tape", "TAPE MACHINE" },
        { "Signal Flow", "SIGNAL FLOW" },
        { "Automation", "AUTOMATION PASS SYSTEM" },
        { "Which Wins", "WHICH ONE WINS" },
        { "Sessions", "SESSION FILES" },
        { "Rendering", "RENDERING AND EXPORT" },
        { "Transport", "TRANSPORT CONTROLS" },
        { "Folders", "WHAT ZORV WRITES TO YOUR COMPUTER" },
        { "Performance", "PERFORMANCE AND CPU" },
    };
    return chapters;
}

juce::String helpManualText()
{
    // The manual is the embedded resource, decoded as UTF-8 over its stated size.
    return juce::String::fromUTF8 (ZorvResources::help_txt, ZorvResources::help_txtSize);
}

//==============================================================================
HelpContainer::HelpContainer (const juce::String& helpText, const std::vector<HelpChapter>& chapters)
{
    textView.setMultiLine (true);
    textView.setReadOnly (true);
    textView.setScrollbarsShown (true);
    textView.setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 13.0f, juce::Font::plain));
    textView.setColour (juce::TextEditor::backgroundColourId, ConsoleColours::panel);
    textView.setColour (juce::TextEditor::textColourId, ConsoleColours::text);
    textView.setText (helpText, false);
    textView.setComponentID ("helpText");
    addAndMakeVisible (textView);

    for (int i = 0; i < (int) chapters.size(); ++i)
    {
        const auto& chapter = chapters[(size_t) i];
        // The first exact occurrence of each heading is used; an empty heading or one missing from
        // the text points to position 0, the top of the manual.
        const auto found = chapter.heading.isEmpty() ? -1 : helpText.indexOf (chapter.heading);
        chapterPositions.push_back (juce::jmax (0, found));

        auto* b = buttons.add (new juce::TextButton (chapter.label));
        b->setColour (juce::TextButton::buttonColourId, ConsoleColours::control);
        b->setColour (juce::TextButton::textColourOffId, ConsoleColours::gold);
        b->setComponentID ("helpChapter" + juce::String (i));
        // Each button carries its own index, so a click jumps straight to its chapter.
        b->onClick = [this, i] { jumpToChapter (i); };
        addAndMakeVisible (b);
    }
}

void HelpContainer::jumpToChapter (int chapter)
{
    // An index outside the chapter list is ignored.
    if (! juce::isPositiveAndBelow (chapter, (int) chapterPositions.size()))
        return;

    const auto text = textView.getText();
    const auto p = chapterPositions[(size_t) chapter];
    const auto n = text.length();

    // Past the heading and back, so that the view scrolls the heading up to
    // the top instead of just into view at the bottom.
    textView.setCaretPosition (juce::jmin (p + 3000, n));
    textView.setCaretPosition (p);

    // The search starts one character past the heading, so the highlight runs to the end of the
    // heading's line; with no line end left, it covers 30 characters, cut at the end of the text.
    auto e = text.indexOf (p + 1, "\n");

    if (e < 0)
        e = juce::jmin (p + 30, n);

    textView.setHighlightedRegion ({ p, juce::jmax (p, e) });
    // Focus goes to the text view, where the highlight is drawn.
    textView.grabKeyboardFocus();
}

void HelpContainer::paint (juce::Graphics& g)
{
    g.fillAll (ConsoleColours::panel.darker (0.15f));
}

void HelpContainer::paintOverChildren (juce::Graphics&)
{
    // Runs once, after the children have painted, so onFirstPaint means the manual is actually on
    // screen.
    if (firstPaintDone)
        return;

    firstPaintDone = true;

    if (onFirstPaint)
        onFirstPaint();
}

void HelpContainer::resized()
{
    const auto width = getWidth();
    const auto buttonArea = juce::jmin (getHeight(), rows * buttonRowHeight + 4);
    textView.setBounds (0, buttonArea, width, getHeight() - buttonArea);

    const auto count = buttons.size();
    // Buttons are spread evenly over the rows, rounding up: for example, 21 buttons in 2 rows give
    // 11 then 10.
    const auto perRow = (count + rows - 1) / juce::jmax (1, rows);
    int next = 0, y = 0;

    for (int row = 0; row < rows && next < count; ++row)
    {
        const auto n = juce::jmin (count - next, perRow);
        const auto cell = width / juce::jmax (n, 1);
        // A window too short for the button area squeezes the last rows, and each button keeps a 1
        // px gap on every side.
        const auto rowHeight = juce::jmin (buttonArea - y, buttonRowHeight);
        int x = 0;

        for (int i = 0; i < n; ++i, ++next)
        {
            const auto w = juce::jmin (width - x, cell);
            buttons[next]->setBounds (x + 1, y + 1, juce::jmax (0, w - 2), juce::jmax (0, rowHeight - 2));
            x += w;
        }

        y += rowHeight;
    }
}

//==============================================================================
HelpWindowController::~HelpWindowController()
{
    *alive = nullptr;
}

void HelpWindowController::showHelpWindow (const juce::Component* near)
{
    // A press while the window is open only raises it, so one window is shown at a time.
    if (helpWindow != nullptr && helpWindow->isVisible())
    {
        helpWindow->toFront (true);
        return;
    }

    // A hidden window still waiting for its deletion is replaced here; its pending deletion then
    // finds a newer serial and does nothing.
    helpWindow.reset();
    helpWindow = std::make_unique<ClosableWindow> ("Zorv Console - Help", ConsoleColours::panel,
                                                   juce::DocumentWindow::closeButton);
    auto* window = helpWindow.get();
    const auto serial = ++helpWindowSerial;
    window->onClose = [this, serial] { onHelpWindowClosed (serial); };

    auto container = std::make_unique<HelpContainer> (helpManualText(), helpChapters());
    container->setSize (contentWidth, contentHeight);
    container->onFirstPaint = [this] { uncloakHelpWindowLater(); };

    window->setContentOwned (container.release(), true);
    window->setResizable (false, false);
    window->setUsingNativeTitleBar (true);
    // The window is put on the desktop before placing it, so its peer exists for the frame size
    // and for cloaking.
    window->addToDesktop();
    window->centreFitting (windowWidth, windowHeight, near);

    // Cloaked before it is shown, so it never flashes up unpainted.
    if (ClosableWindow::peerCloakHook)
        if (auto* peer = window->getPeer())
            ClosableWindow::peerCloakHook (peer, true);

    window->setVisible (true);

    // A fallback in case the first paint never comes; with the first-paint path, the uncloak can
    // run twice.
    delayedCalls.callAfterDelay (1000, [this] { uncloakHelpWindow(); });
}

void HelpWindowController::onHelpWindowClosed (int serial)
{
    // The deletion names the window it was posted for by its serial number
    // (a new window may reuse the old one's address): a window built by
    // another Help press in the meantime is left alone.
    std::weak_ptr<HelpWindowController*> weak = alive;
    // The deletion is posted rather than done here, because this runs inside the window's own
    // close handling.
    juce::MessageManager::callAsync ([weak, serial]
    {
        // The lock fails once the controller is destroyed, and the pointer it holds is cleared by
        // the destructor, so a late deletion does nothing.
        if (auto owner = weak.lock(); owner != nullptr && *owner != nullptr)
            (*owner)->deleteHelpWindow (serial);
    });
}

void HelpWindowController::deleteHelpWindow (int serial)
{
    // A serial from an older window leaves the current one alone.
    if (serial == helpWindowSerial)
        helpWindow.reset();
}

void HelpWindowController::uncloakHelpWindowLater()
{
    delayedCalls.callAfterDelay (50, [this] { uncloakHelpWindow(); });
}

void HelpWindowController::uncloakHelpWindow()
{
    // Nothing happens once the window is gone or where no cloak hook is installed.
    if (helpWindow != nullptr && ClosableWindow::peerCloakHook)
        if (auto* peer = helpWindow->getPeer())
            ClosableWindow::peerCloakHook (peer, false);
}
