#pragma once

#include <juce_core/juce_core.h>

/** Owner kind of an insert slot. */
enum class InsertLocationType : int
{
    channel = 0,    // 32 x 8
    bus = 1,        // 8 x 4
    auxReturn = 2,  // 2 x 4
    master = 3      // 4
};

/** A slot whose plug-in the session holds but this computer could not load
    (its folder not scanned here, or the plug-in gone), and the plug-in's
    name. */
struct MissingInsert
{
    InsertLocationType kind = InsertLocationType::channel;
    int strip = 0, slot = 0;
    juce::String name;
};

/** "ch3_ins1_", "bus0_ins3_", "aux2_ins0_" (return index 1), "master_ins2_". */
juce::String makeInsertParamPrefix (InsertLocationType kind, int stripIndex, int slotIndex);

/** Bypass crossfade of one insert slot: current 0 = plug-in heard, 1 = bypassed. */
struct InsertBypassRamp
{
    double current = 0.0;
    double target = 0.0;
    double step = 0.0;
    int remaining = 0;
    int length = 512;
};
