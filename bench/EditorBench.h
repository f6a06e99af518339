#pragma once

#include <functional>
#include <memory>

class ConsoleProcessor;

/** The "ui_editor" scenario: the application's own window and editor on an
    engine that a thread plays in real time, as a sound card would, with
    every timer of the interface running. Runs the message loop for
    `seconds` (after two untimed seconds), once with every side panel closed
    ("ui_editor"), once more with an automation pass playing over the same
    desk ("ui_editor_pass"), and once with the TAPE panel open, and prints
    the message thread's processor milliseconds per second, in all and split
    by timer (what no timer accounts for is painting and the window system's
    events).

    `makeEngine` gives an engine prepared at 48 kHz with its channels
    loaded; it is called once per run. `addPlayingPass` gives such an
    engine its automation pass and sections. Needs a display (Xvfb will do).

    With an audio device open (a JACK server running) the device plays the
    engine through the window's own callback, with the bench's timing put
    in front of it (MainWindow::routeDeviceThrough). Returns the runs whose
    figures cannot be trusted: no editor, or an engine that played blocks
    besides the device's. */
int runEditorScenario (const std::function<std::unique_ptr<ConsoleProcessor>()>& makeEngine,
                        const std::function<void (ConsoleProcessor&)>& addPlayingPass, double seconds);
