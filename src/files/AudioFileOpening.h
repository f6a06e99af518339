#pragma once

#include "AudioFileInspection.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

/*  The one way a user's audio file is opened for decoding: playback, the
    arrangement overview, the render's read-back and every other reader go
    through openAudioFile(), never through a format manager's own
    createReaderFor (a file).

    The file must be a regular file (OutsideFile); its first bytes name its
    format, whatever its name says. A WAV or AIFF file must pass the chunk
    walk, and its metadata chunks are hidden from the reader; a compressed
    file must pass the whole-file check of the checker process before any
    reader of the manager sees it. A damaged or truncated file gives a
    reader of the part that can be read (the header's claim is not trusted).
*/

struct AudioFileOpening
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::String refusal;               // why there is no reader, in words for the user
    AudioFileKind kind = AudioFileKind::unknown;

    bool ok() const noexcept { return reader != nullptr; }
};

/** Whether a compressed file goes through the checker process first. */
enum class CompressedCheck
{
    required,
    skippedForOwnOutput   // only for a file this process has just written itself (a render's read-back)
};

/** How much of an MP3 file's frame scan (its headers read through, once
    for every reader of the file, on a thread of its own) opening waits for. */
enum class Mp3FrameWait
{
    whole,         // the reader knows the whole length
    firstFrames    // the reader plays from the start at once and learns the rest as the scan goes on
};

/** Opens the file through a format of the manager that reads its kind.
    The reader has 1 to 64 channels, a usable sample rate and at least one
    frame; otherwise there is none and `refusal` says why. Blocks while a
    compressed file is checked (the verdict is cached), then while an MP3
    file's frames are found, as far as `mp3Wait` says. Any thread. */
AudioFileOpening openAudioFile (const juce::File& file, juce::AudioFormatManager& manager,
                                CompressedCheck check = CompressedCheck::required,
                                Mp3FrameWait mp3Wait = Mp3FrameWait::whole);
