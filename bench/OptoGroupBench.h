#pragma once

/** The "group_opto" scenario: 32 channel opto compressors over 256-sample
    blocks of noise bursts at 48 kHz, run one by one with process() and in
    groups of eight with processGroup(), with settled knobs and with knobs
    that move every 100 ms:

        group_opto.alone_ns_per_unit_sample, group_opto.group_ns_per_unit_sample
        group_opto.glide_alone_ns_per_unit_sample, group_opto.glide_group_ns_per_unit_sample
*/
void runOptoGroupScenario();
