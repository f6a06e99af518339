/*
 * Provides a top-level window that hides itself on close and leaves deletion to its owner through
 * onClose. Closing cloaks the native window through the optional hook, raises the owner's window,
 * hides this one and only then calls onClose. Placement fits the window and its frame inside the
 * user area of a display, using the window system's own frame size once the window has a peer and
 * an assumed one before. A timer can close the window when focus leaves it while this process is
 * in front.
 */
#include "ClosableWindow.h"

// Empty until the editor installs it; every use checks it first.
std::function<void (juce::ComponentPeer*, bool)> ClosableWindow::peerCloakHook;

// The last argument keeps the window off the desktop until the caller adds it, so content and size
// can be set before a native window exists.
ClosableWindow::ClosableWindow (const juce::String& title, juce::Colour background, int buttonsWanted)
    : juce::DocumentWindow (title, background, buttonsWanted, false)
{
    setWantsKeyboardFocus (false);
}

ClosableWindow::~ClosableWindow()
{
    stopTimer();
    // Cleared so that nothing run while the window is being destroyed can call the owner back.
    onClose = nullptr;
}

void ClosableWindow::closeButtonPressed()
{
    closeWindow();
}

void ClosableWindow::closeWindow()
{
    // Cloaking comes before hiding, so the window leaves the screen at once instead of lingering
    // while hidden.
    if (peerCloakHook)
        if (auto* peer = getPeer())
            peerCloakHook (peer, true);

    if (owner != nullptr)
        if (auto* top = owner->getTopLevelComponent())
            top->toFront (true);

    setVisible (false);

    // onClose runs last, after every use of this window here, because the owner may go on to
    // delete it.
    if (onClose)
        onClose();
}

juce::Rectangle<int> ClosableWindow::fittedBounds (int width, int height, juce::Rectangle<int> userArea,
                                                   juce::BorderSize<int> frame)
{
    // Some window managers put the frame, not the client area, where the
    // window asked to be, so the window lands lower by its title bar: room
    // is left below for that too.
    const auto room = frame.subtractedFrom (userArea).withTrimmedBottom (frame.getTop());
    const auto w = juce::jmax (1, juce::jmin (width, room.getWidth()));
    const auto h = juce::jmax (1, juce::jmin (height, room.getHeight()));
    // With the 1920 x 1040 user area and the assumed frame, the room is 1904 x 968 at (8, 32); a
    // 1200 x 1100 request becomes 1200 x 968 centred at (960, 516). Each side is at least 1 px.
    return juce::Rectangle<int> (w, h).withCentre (room.getCentre());
}

void ClosableWindow::centreFitting (int width, int height, const juce::Component* near)
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto* display = near != nullptr && near->isShowing() ? displays.getDisplayForRect (near->getScreenBounds())
                                                               : displays.getPrimaryDisplay();

    if (display == nullptr)
    {
        centreWithSize (width, height);
        return;
    }

    auto frame = assumedFrame;

    // A frame with no top edge is treated as unknown, and the assumed frame is kept.
    if (auto* peer = getPeer())
        if (const auto known = peer->getFrameSizeIfPresent(); known && known->getTop() > 0)
            frame = *known;

    setBounds (fittedBounds (width, height, display->userArea, frame));
}

void ClosableWindow::timerCallback()
{
    if (! closeOnFocusLoss || ! isVisible())
        return;

    auto* focused = juce::Component::getCurrentlyFocusedComponent();

    if (focused == this || isParentOf (focused) || isActiveWindow())
        return;

    // Focus moving to another application leaves the window open; it closes only while this
    // process is in front.
    if (juce::Process::isForegroundProcess())
        closeWindow();
}
