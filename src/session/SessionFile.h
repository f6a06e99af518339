#pragma once

#include <juce_core/juce_core.h>

/** Where a session's audio file is now: the stored path itself when it is
    an absolute path naming a file, else the file of the same name (the part
    after the stored path's last '/' or '\\', so paths written on Windows
    work too) directly in the session's folder, else in its "Audio Files",
    "Recordings", "Audio" or "Samples" sub-folder, first found wins. The
    empty File when none is a file. */
juce::File findMovedAudioFile (const juce::File& sessionFolder, const juce::String& storedPath);
