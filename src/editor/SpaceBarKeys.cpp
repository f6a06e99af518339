/*
 * Holds the space-bar flag and the console's window handle as atomics shared across threads. It
 * also gives the other windows a listener that raises the flag only for an unmodified space.
 */
#include "SpaceBarKeys.h"

std::atomic<bool> spacePressedFlag { false };
std::atomic<void*> consoleWindowHandle { nullptr };

bool isPlainSpaceBar (const juce::KeyPress& key) noexcept
{
    const auto mods = key.getModifiers();
    return key.getKeyCode() == juce::KeyPress::spaceKey
           && ! (mods.isShiftDown() || mods.isCtrlDown() || mods.isCommandDown() || mods.isAltDown());
}

bool SpaceBarKeyListener::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    if (! isPlainSpaceBar (key))
        return false;

    spacePressedFlag.store (true);
    return true;
}
