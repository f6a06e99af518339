#pragma once

#include "dsp/TapeMachine.h"

/** What the block does to a tape machine before its tape sections: advance
    the wow and flutter phases by the block and take over the setters'
    changes. */
inline void startTapeBlock (TapeMachine& machine, int numSamples)
{
    constexpr double twoPi = 6.283185307;
    machine.wowPhase += 3.14159265 / machine.sampleRate * numSamples;
    machine.flutterPhase += 37.6991118 / machine.sampleRate * numSamples;

    while (machine.wowPhase > twoPi)
        machine.wowPhase -= twoPi;

    while (machine.flutterPhase > twoPi)
        machine.flutterPhase -= twoPi;

    machine.applyPendingChanges();
}
