#pragma once

/** The "group_eq" scenario: 32 channel EQs over 256-sample stereo blocks at
    48 kHz, run one by one through ChannelEqState::process() and in groups of
    eight through ChannelEqState::processGroup(), for `seconds` of audio per
    run. Two runs: "settled" (the desk scene's settings: high-pass stepped
    up, low and mid bands set, the colour in) and "moving" (every EQ's gains
    and low frequency moved every half second, so the bands glide). Prints
    processor time per unit-sample:

        group_eq.<run>_alone_ns: one EQ at a time
        group_eq.<run>_group_ns: eight at a time
*/
void runEqGroupScenario (double seconds);
