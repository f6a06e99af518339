#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** A top-level window that hides itself when its close button is pressed and
    then tells its owner, who decides when to delete it. Frames the plug-in
    editors and the help window. Message thread only. */
class ClosableWindow : public juce::DocumentWindow,
                       private juce::Timer
{
public:
    ClosableWindow (const juce::String& title, juce::Colour background, int buttonsWanted);
    ~ClosableWindow() override;

    void closeButtonPressed() override;

    /** Cloaks the window (where the platform can), brings the owner's window
        to the front, hides this window and calls onClose. */
    void closeWindow();

    /** Called after the window has hidden itself on a close request. */
    std::function<void()> onClose;

    /** Whose top-level window comes to the front when this one closes. */
    juce::Component* owner = nullptr;

    /** Close when the keyboard focus moves elsewhere (checked by the timer,
        which nothing starts today). */
    bool closeOnFocusLoss = false;

    /** The bounds of a window whose client area would be `width` x `height`,
        centred in `userArea` (a display's area free of panels) and shrunk
        where needed so that the window with its `frame` (the window
        system's border and title bar) lies wholly inside it, wherever the
        window manager takes the requested position for the frame's own. */
    static juce::Rectangle<int> fittedBounds (int width, int height, juce::Rectangle<int> userArea,
                                              juce::BorderSize<int> frame);

    /** The frame assumed while the window system has not told its own: a
        title bar and thin borders. */
    static inline const juce::BorderSize<int> assumedFrame { 32, 8, 8, 8 };

    /** Sizes and places the window as fittedBounds says, on the display of
        `near` (the console's window), or on the main display without one. */
    void centreFitting (int width, int height, const juce::Component* near);

    /** Hides or shows a native window without hiding it from the window
        system, so that a window never flashes up unpainted. Installed by the
        editor where the platform offers it; unset on Linux, where windows are
        shown as they are. */
    static std::function<void (juce::ComponentPeer*, bool cloak)> peerCloakHook;

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ClosableWindow)
};
