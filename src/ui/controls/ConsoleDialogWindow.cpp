/*
 * Provides a modal dialog whose modal filter lets clicks through only to the close button of a
 * window marked by markAsConsoleWindow, so the console can be closed while the dialog is up.
 * launchAsync builds the window from the launch options and enters a modal state that deletes it
 * on dismissal. closeAll deletes every open instance at once.
 */
#include "ConsoleDialogWindow.h"

namespace
{
    // This is the property key that markAsConsoleWindow sets and canModalEventBeSentToComponent
    // reads.
    const juce::Identifier consoleWindowProperty ("zorvConsoleWindow");
}

ConsoleDialogWindow::ConsoleDialogWindow (juce::DialogWindow::LaunchOptions& options)
    : juce::DialogWindow (options.dialogTitle, options.dialogBackgroundColour, options.escapeKeyTriggersCloseButton, true)
{
    // Content the options would delete becomes owned by the window and dies with it; otherwise the
    // window only shows it.
    if (options.content.willDeleteObject())
        setContentOwned (options.content.release(), true);
    else
        setContentNonOwned (options.content.release(), true);

    centreAroundComponent (options.componentToCentreAround, getWidth(), getHeight());
    setResizable (options.resizable, options.useBottomRightCornerResizer);
    setUsingNativeTitleBar (options.useNativeTitleBar);
}

ConsoleDialogWindow* ConsoleDialogWindow::launchAsync (juce::DialogWindow::LaunchOptions& options)
{
    auto* window = new ConsoleDialogWindow (options);
    // The third argument makes the modal manager delete the window when its modal state ends;
    // there is no callback.
    window->enterModalState (true, nullptr, true);
    return window;
}

void ConsoleDialogWindow::closeAll()
{
    // Windows are gathered first because deleting one changes the top-level list being counted.
    juce::Array<juce::Component::SafePointer<ConsoleDialogWindow>> open;

    for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
        if (auto* window = dynamic_cast<ConsoleDialogWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            open.add (window);

    // Deleted at once, not when the modal manager next runs: what they show
    // (the device selector over the device manager) must not outlive the
    // console that is about to go.
    for (auto& window : open)
        delete window.getComponent();
}

void ConsoleDialogWindow::markAsConsoleWindow (juce::DocumentWindow& window)
{
    window.getProperties().set (consoleWindowProperty, true);
}

bool ConsoleDialogWindow::canModalEventBeSentToComponent (const juce::Component* target)
{
    if (target == nullptr)
        return false;

    auto* window = dynamic_cast<juce::DocumentWindow*> (target->getTopLevelComponent());

    // A window without the property reads as false, so only a marked window passes.
    if (window == nullptr || ! (bool) window->getProperties() [consoleWindowProperty])
        return false;

    auto* consoleClose = window->getCloseButton();
    // Only the close button or a child of it passes; every other click on the console window stays
    // blocked.
    return consoleClose != nullptr && (target == consoleClose || consoleClose->isParentOf (target));
}
