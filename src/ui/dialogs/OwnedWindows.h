#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

/** Ties the program's other top-level windows (plug-in and help windows,
    alert boxes, dialogs, the framework's own choosers) to the console's
    window: the window system keeps each above the console and minimises it
    with it, and each takes the keyboard focus once, when it first shows.
    Looks for new windows on a short timer. Message thread only. */
class OwnedWindows : private juce::Timer
{
public:
    /** console: the console's top-level window. */
    explicit OwnedWindows (juce::Component& console, int intervalMs = 50);
    ~OwnedWindows() override;

    /** Ties every visible top-level window not yet seen to the console. */
    void adoptNewWindows();

    /** Makes owner's top-level window the owner of window's native window;
        false when either has no native window. */
    static bool tie (juce::Component& window, juce::Component& owner);

private:
    void timerCallback() override { adoptNewWindows(); }

    juce::Component& console;
    std::vector<juce::Component::SafePointer<juce::Component>> adopted;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OwnedWindows)
};
