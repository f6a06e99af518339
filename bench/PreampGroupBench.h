#pragma once

/** The "group_preamp" scenario: 32 channel preamps over 256-sample blocks,
    run one by one through PreampStage::process() and in groups of eight
    through PreampStage::processGroup(), blocks interleaved, with the drive
    following each block's peak as the desk sets it. For each layout
    ("mono": single channels, both sides the same; "sides": the sides of
    linked pairs, one channel each; "clean": single channels in Clean mode)
    it prints

        group_preamp.<layout>_single_ns: processor time per unit and sample, one by one
        group_preamp.<layout>_group_ns:  the same in groups

    and returns false when the two ways give different bits. */
bool runPreampGroupScenario (double audioSeconds);
