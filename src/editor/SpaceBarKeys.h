#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

/** Raised when the space bar is pressed in one of the console's other
    windows (plug-in editors, the help window); the editor's refresh timer
    takes it by exchange and starts or stops the transport. */
extern std::atomic<bool> spacePressedFlag;

/** The console's own top-level native window, set by the editor's second
    construction stage; null before. */
extern std::atomic<void*> consoleWindowHandle;

/** True for the plain space bar: no Shift, Ctrl/Command or Alt. */
bool isPlainSpaceBar (const juce::KeyPress&) noexcept;

/** A key listener for the console's other windows: a plain space raises
    spacePressedFlag and is consumed; every other key passes on. Keys typed
    into a hosted plug-in's own native editor never reach it. */
class SpaceBarKeyListener : public juce::KeyListener
{
public:
    bool keyPressed (const juce::KeyPress&, juce::Component*) override;
};
