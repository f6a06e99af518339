#pragma once

#include <juce_core/juce_core.h>

/** Decodes the framework's base-64 memory-block text ("<byte count>.<six-bit
    characters>") into `out`, but only when the stated count is a plain
    decimal number that the characters after the dot can actually fill: a
    damaged or hostile count never sizes the block. False, with `out`
    emptied, for anything else. */
bool decodeBase64Block (const juce::String& text, juce::MemoryBlock& out);
