#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

/** Sizes a work buffer for blocks of up to `samples` samples (keeping its
    memory when that is large enough already) and writes every sample once,
    as silence, so that its memory pages are in place before the audio
    thread first writes them. Fresh memory from the system is only promised
    until it is first written: left to the first block, each of its pages
    would cost that block a page fault and a zeroed page from the kernel,
    hundreds of them at large block sizes. Call while no block runs
    (allocates). */
inline void prepareWorkBuffer (juce::AudioBuffer<float>& buffer, int channels, int samples)
{
    buffer.setSize (channels, samples, false, false, true);

    // getWritePointer, not clear(): a buffer that believes itself silent
    // skips the writes, and its memory may never have been written.
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        juce::FloatVectorOperations::clear (buffer.getWritePointer (ch), buffer.getNumSamples());
}

/** Reserves room for `count` items (at least) and writes every reserved
    item's memory once, keeping the items already there: the audio thread
    may then add items up to the capacity without allocating and without a
    page fault for memory that was only promised. The type must be default
    constructible. Allocates: never on the audio thread. */
template <typename Item>
void reserveWritten (std::vector<Item>& items, size_t count)
{
    items.reserve (count);
    const auto kept = items.size();
    items.resize (items.capacity());
    items.resize (kept);
}
