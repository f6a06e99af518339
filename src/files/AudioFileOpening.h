#pragma once

#include "AudioFileInspection.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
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

/** When an MP3 reader's frame index is built. JUCE's reader finds its
    frames as it reads; a jump beyond those it has found decodes every frame
    on the way there and grows the index, so a reader that may jump anywhere
    on the audio thread needs the whole index first. */
enum class Mp3FrameIndex
{
    builtFirst,      // by openAudioFile, beside the check
    builtByReading   // by the caller, who reads the stream from its start forward before any jump
};

/** Builds an MP3 reader's whole frame index, so that no later jump scans
    or allocates; the reader is left at its start. Asks shouldStop (when
    given) between stretches of a few seconds of audio: false, with the
    index partly built, when it said stop first. */
bool indexMp3Frames (juce::AudioFormatReader& reader, const std::function<bool()>& shouldStop = {});

/** Opens the file through a format of the manager that reads its kind.
    The reader has 1 to 64 channels, a usable sample rate and at least one
    frame; otherwise there is none and `refusal` says why. Blocks while a
    compressed file is checked (the verdict is cached). Any thread. */
AudioFileOpening openAudioFile (const juce::File& file, juce::AudioFormatManager& manager,
                                CompressedCheck check = CompressedCheck::required,
                                Mp3FrameIndex mp3Index = Mp3FrameIndex::builtFirst);
