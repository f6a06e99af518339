#pragma once

#include "ClosableWindow.h"
#include "ui/controls/DelayedCalls.h"

#include <functional>
#include <memory>
#include <vector>

/** One chapter button of the help window: its label and the heading line it
    jumps to. */
struct HelpChapter
{
    juce::String label, heading;
};

/** The 21 chapters of the manual, in button order. */
const std::vector<HelpChapter>& helpChapters();

/** The manual shown in the help window (a resource of the program). */
juce::String helpManualText();

/** The help window's content: a grid of chapter buttons above the manual as
    read-only text. */
class HelpContainer : public juce::Component
{
public:
    HelpContainer (const juce::String& helpText, const std::vector<HelpChapter>& chapters);

    /** Scrolls the text so that the chapter's heading line is near the top,
        selects that line and gives the text the keyboard focus. */
    void jumpToChapter (int chapter);

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;

    juce::OwnedArray<juce::TextButton> buttons;
    juce::TextEditor textView;
    std::vector<int> chapterPositions;
    int rows = 3;

    std::function<void()> onFirstPaint;
    bool firstPaintDone = false;

    static constexpr int buttonRowHeight = 22;
};

/** Owns the console's one help window: Help builds it or brings it to the
    front; closing hides it and deletes it from the message loop. The editor
    holds one of these. Message thread only. */
class HelpWindowController
{
public:
    HelpWindowController() = default;
    ~HelpWindowController();

    /** The "Help" button's action: the window opens on the display of `near`
        (the console's window), fitted to it. */
    void showHelpWindow (const juce::Component* near = nullptr);

    /** The window, null when there is none. */
    ClosableWindow* getWindow() const noexcept { return helpWindow.get(); }

    static constexpr int contentWidth = 640, contentHeight = 740;
    static constexpr int windowWidth = 660, windowHeight = 760;

private:
    void onHelpWindowClosed (int serial);
    void deleteHelpWindow (int serial);
    void uncloakHelpWindowLater();
    void uncloakHelpWindow();

    std::unique_ptr<ClosableWindow> helpWindow;
    int helpWindowSerial = 0;   // counts the windows built; the held one has the latest
    std::shared_ptr<HelpWindowController*> alive = std::make_shared<HelpWindowController*> (this);
    DelayedCalls delayedCalls;   // the uncloak steps end with the controller

    JUCE_DECLARE_NON_COPYABLE (HelpWindowController)
};
