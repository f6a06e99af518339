#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/** A channel file a session load could not attach: not found, not found for
    sure (more than one file could be the one meant), or found and refused
    (no right to read it, damaged, not a regular file, the whole-file check
    failed or timed out). The channel stays empty; the session's
    element for it is kept and written back by every save until the channel
    gets a file. */
struct MissingFileEntry
{
    int channel = 0;
    juce::String storedPath;
    juce::String fileName;
    int channelInPair = -1;
    bool resolved = false;

    /** Why the file that was found was refused, in words for the user;
        empty when no file was found. */
    juce::String refusal;

    /** The "Channel" element as the session held it. */
    std::shared_ptr<const juce::XmlElement> stored;

    /** When more than one file could be the one meant, none was taken:
        those files, and why, in a few words for the user. */
    juce::Array<juce::File> candidates {};
    juce::String unsure {};

    /** The file was found but did not answer in time (its disk or share
        stalled): `refusal` says so. */
    bool notAnswering = false;

    bool wasRefused() const noexcept { return refusal.isNotEmpty(); }
};
