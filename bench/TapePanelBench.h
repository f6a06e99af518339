#pragma once

/** The "ui_tape_panel" scenario: milliseconds of message-thread paint time
    per second of showing the tape panel beside a playing console (up to
    `seconds` of showing). */
void runTapePanelScenario (double seconds);
