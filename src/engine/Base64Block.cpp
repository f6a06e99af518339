/*
 * Checks the byte-count prefix before MemoryBlock::fromBase64Encoding may size a block from it.
 */
#include "Base64Block.h"

bool decodeBase64Block (const juce::String& text, juce::MemoryBlock& out)
{
    out.reset();

    const int dot = text.indexOfChar ('.');

    if (dot < 1 || dot > 10)
        return false;

    const auto count = text.substring (0, dot);

    if (! count.containsOnly ("0123456789"))
        return false;

    const auto statedBytes = count.getLargeIntValue();
    const auto characters = (juce::int64) (text.length() - dot - 1);

    // Each character carries 6 bits, so 3 bytes (24 bits) need at least 4 characters.
    if (statedBytes > std::numeric_limits<int>::max() || statedBytes * 8 > characters * 6)
        return false;

    return out.fromBase64Encoding (text);
}
