#pragma once

#include <functional>
#include <memory>

class ConsoleProcessor;

/** The "ui_editor" scenario: the application's own window and editor on an
    engine that a thread plays in real time, as a sound card would, with
    every timer of the interface running. Runs the message loop for
    `seconds` (after two untimed seconds), once with every side panel closed
    and once with the TAPE panel open, and prints the message thread's
    processor milliseconds per second, in all and split by timer (what no
    timer accounts for is painting and the window system's events).

    `makeEngine` gives an engine prepared at 48 kHz with its channels
    loaded; it is called once per run. Needs a display (Xvfb will do). */
void runEditorScenario (const std::function<std::unique_ptr<ConsoleProcessor>()>& makeEngine, double seconds);
