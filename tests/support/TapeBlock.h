#pragma once

#include "dsp/TapeMachine.h"

/** What the block does to a tape machine before its tape sections: advance
    the wow and flutter phases by the block and take over the setters'
    changes. */
inline void startTapeBlock (TapeMachine& machine, int numSamples)
{
    machine.advanceModulationPhases (numSamples);
    machine.applyPendingChanges();
}
