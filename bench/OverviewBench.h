#pragma once

/** The "overview" scenario: the arrangement strip's waveform overview of 32
    three-minute 48 kHz files, built on its worker thread; prints the build
    time and the longest stretch the message thread was busy meanwhile.
    Returns false when a file would not load or the background build differs
    from a direct one. */
bool runOverviewScenario();
