#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <vector>

/** The largest session file the console opens. A save that would write more
    is refused with that reason, so that every session the console writes
    opens again. Only tests change it. */
extern std::atomic<juce::int64> largestSessionBytes;

//==============================================================================
/** Writes a file's path into the element's attribute `name` as text. The
    text of a path whose bytes are not UTF-8 (a name made on another system,
    or a damaged one) cannot hold it exactly: such a path shows each stray
    byte as U+FFFD in `name`, and its exact bytes go into `name` + "Bytes"
    (each byte outside printable ASCII, and "%", as "%" and two hex digits).
    Every other path is written as the text alone, as it always was. */
void writePathAttribute (juce::XmlElement& element, const juce::String& name, const juce::String& path);

/** The path writePathAttribute wrote: the exact bytes of `name` + "Bytes"
    when that attribute is there and well formed, else the text of `name`. */
juce::String readPathAttribute (const juce::XmlElement& element, const juce::String& name);

//==============================================================================
/** An audio file's path as a session stored it, and the folder the session
    was saved in then (the empty File when the session does not say). */
struct StoredAudioPath
{
    juce::String path;
    juce::File savedFolder;
};

/** Where a stored audio file is now, when it is known for sure. */
struct MovedAudioFile
{
    juce::File file;                       // the empty File when not found or not sure

    /** When more than one file could be meant: each of them, and why none
        was taken, in a few words for the user. Empty otherwise. */
    juce::Array<juce::File> candidates;
    juce::String unsure;
};

/** Where a session's audio files are now, for its stored paths in order.

    A file is taken when one place names it for sure, in this order: for a
    session opened from another folder than it was saved in, the same place
    relative to the session's folder that it had relative to the folder the
    session was saved in (a project folder renamed, moved or copied whole,
    files beside it included: a copy plays its own files, not the
    original's); the stored path itself (an absolute path that names a
    file); a relative stored path from the session's folder;
    the stored path's longest tail of two or more parts below the session's
    folder ("Audio/take.wav" of "/old/project/Audio/take.wav").

    Otherwise its name alone is looked for directly in the session's folder
    and in its "Audio Files", "Recordings", "Audio" and "Samples" folders,
    and taken only when exactly one of them holds it and no other stored
    path (a different file) has taken or would take that file: where more
    than one file could be meant none is taken, and the candidates say
    which. Paths written on Windows are split at "\\" too. */
std::vector<MovedAudioFile> findMovedAudioFiles (const juce::File& sessionFolder, const std::vector<StoredAudioPath>& stored);

/** The file findMovedAudioFiles takes for one stored path of a session that
    does not say where it was saved; the empty File when none. */
juce::File findMovedAudioFile (const juce::File& sessionFolder, const juce::String& storedPath);

/** Every place where findMovedAudioFiles would take the stored file once a
    file were there, existing or not: the places that name it for sure, then
    those of its name alone. A file written to one of them would be played
    as the stored one when the session is opened again. */
juce::Array<juce::File> placesSearchedFor (const juce::File& sessionFolder, const StoredAudioPath& stored);
