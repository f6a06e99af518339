#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A modal dialog window that leaves the console window's own close button
    working: a click on it reaches the console, which closes every such
    dialog first (closeAll) and then goes on as it does without one (asks
    about unsaved work, quits). Launched like the framework's dialogs:
    closing it (its close button, Escape when asked for) hides it, and it
    deletes itself when its modal state ends. Message thread only. */
class ConsoleDialogWindow : public juce::DialogWindow
{
public:
    /** Takes `options.content` and the rest of the options as the
        framework's own dialog window does. */
    explicit ConsoleDialogWindow (juce::DialogWindow::LaunchOptions& options);

    /** Opens the window modally; the returned pointer is the window's. */
    static ConsoleDialogWindow* launchAsync (juce::DialogWindow::LaunchOptions& options);

    /** Deletes every open ConsoleDialogWindow (their modal callbacks get 0). */
    static void closeAll();

    /** Makes `window` the console's window, whose close button these
        dialogs let through. */
    static void markAsConsoleWindow (juce::DocumentWindow& window);

    void closeButtonPressed() override { setVisible (false); }
    bool canModalEventBeSentToComponent (const juce::Component* target) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConsoleDialogWindow)
};
