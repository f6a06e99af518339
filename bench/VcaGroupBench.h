#pragma once

/** The "group_vca" scenario: the eight group buses' compressors over
    256-sample stereo blocks of noise bursts at 48 kHz, compressing, run one
    by one with process() and together with processGroup(), with settled
    controls and with thresholds that move every 100 ms:

        group_vca.alone_ns_per_unit_sample, group_vca.group_ns_per_unit_sample
        group_vca.glide_alone_ns_per_unit_sample, group_vca.glide_group_ns_per_unit_sample
        group_vca.group4_ns_per_unit_sample (two groups of four)
*/
void runVcaGroupScenario();
