#pragma once

#include "console/ConsoleProcessor.h"

/** Readies an engine for blocks fed by hand, as the benches feed them: it
    moves its own play head (standalone host) at the given rate and block
    size. The transport stays stopped. */
inline void prepareHandFedEngine (ConsoleProcessor& engine, double rate, int blockSize)
{
    engine.setStandaloneHost (true);
    engine.setPlayHead (&engine.getTransport());
    engine.prepareToPlay (rate, blockSize);
    engine.getTransport().sampleRate = rate;
}
