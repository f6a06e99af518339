#include "ClosableWindow.h"

std::function<void (juce::ComponentPeer*, bool)> ClosableWindow::peerCloakHook;

ClosableWindow::ClosableWindow (const juce::String& title, juce::Colour background, int buttonsWanted)
    : juce::DocumentWindow (title, background, buttonsWanted, false)
{
    setWantsKeyboardFocus (false);
}

ClosableWindow::~ClosableWindow()
{
    stopTimer();
    onClose = nullptr;
}

void ClosableWindow::closeButtonPressed()
{
    closeWindow();
}

void ClosableWindow::closeWindow()
{
    if (peerCloakHook)
        if (auto* peer = getPeer())
            peerCloakHook (peer, true);

    if (owner != nullptr)
        if (auto* top = owner->getTopLevelComponent())
            top->toFront (true);

    setVisible (false);

    if (onClose)
        onClose();
}

void ClosableWindow::timerCallback()
{
    if (! closeOnFocusLoss || ! isVisible())
        return;

    auto* focused = juce::Component::getCurrentlyFocusedComponent();

    if (focused == this || isParentOf (focused) || isActiveWindow())
        return;

    if (juce::Process::isForegroundProcess())
        closeWindow();
}
