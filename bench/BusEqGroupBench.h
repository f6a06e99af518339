#pragma once

/** The "group_bus_eq" scenario: eight bus EQs over 256-sample stereo blocks
    at 48 kHz, run one by one through ConsoleEq::process() and together
    through ConsoleEq::processGroup(), for `seconds` of audio per run. Four
    runs: "settled" (the desk scene's bus settings: 30 Hz high-pass, low,
    mid and high bands set, the colour in), "moving" (every EQ's gains
    moved every half second, so the bands glide and redesign sample by
    sample for a part of each half second) and "gliding" (gains and the mid
    frequency set anew every 66 ms: the bands never rest) and
    "gains_gliding" (the same with the frequencies left alone, as automation
    of the gains moves them), and "master_gains_gliding": one EQ's gains
    gliding, through processGroup() as a group of one, as the master runs
    its EQ. Prints processor time per unit-sample:

        group_bus_eq.<run>_alone_ns: one EQ at a time
        group_bus_eq.<run>_group_ns: all of the run's EQs at a time
*/
void runBusEqGroupScenario (double seconds);
