/*
 * Polls the top-level window list on a timer. Each showing window not seen before is recorded and
 * brought to the front once, and the console's native window becomes its owner when it has none.
 * The seen list holds SafePointers, so closed windows are pruned at the start of each pass.
 */
#include "OwnedWindows.h"

#include "platform/Platform.h"

#include <algorithm>

OwnedWindows::OwnedWindows (juce::Component& c, int intervalMs)
    : console (c)
{
    startTimer (intervalMs);
}

OwnedWindows::~OwnedWindows()
{
    stopTimer();
}

bool OwnedWindows::tie (juce::Component& window, juce::Component& owner)
{
    auto* top = owner.getTopLevelComponent();
    return top != nullptr && Platform::setWindowOwner (window.getPeer(), top->getPeer());
}

void OwnedWindows::adoptNewWindows()
{
    adopted.erase (std::remove_if (adopted.begin(), adopted.end(), [] (const auto& w) { return w == nullptr; }),
                   adopted.end());

    auto* consoleTop = console.getTopLevelComponent();

    if (consoleTop == nullptr || consoleTop->getPeer() == nullptr)
        return;

    for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
    {
        auto* window = juce::TopLevelWindow::getTopLevelWindow (i);

        if (window == nullptr || window == consoleTop || window->getPeer() == nullptr || ! window->isShowing())
            continue;

        if (std::any_of (adopted.begin(), adopted.end(), [window] (const auto& w) { return w == window; }))
            continue;

        adopted.emplace_back (window);

        // A window that already has a native owner keeps it; it is still recorded and brought to
        // the front once.
        if (Platform::getWindowOwner (window->getPeer()) == nullptr)
            tie (*window, *consoleTop);

        window->toFront (true);
    }
}
