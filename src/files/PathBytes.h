#pragma once

#include <juce_core/juce_core.h>

#include <string>

/*  Paths as the file system takes them: strings of bytes, which need not be
    UTF-8 (a folder named on another system, "Lieder-M\xfcller").

    A juce::String keeps such bytes as they are when it is made from a byte
    range and when strings are joined, but its character steps disagree
    about a byte that is no part of well-formed UTF-8: the framework's
    File::getParentDirectory, getFileName and getSiblingFile cut such a path
    a few bytes off the separator (".../Lieder-M\xfcller/mi" for the folder
    of ".../Lieder-M\xfcller/mix.zorv"). These work on the bytes instead, and
    give the same results as the framework's for every UTF-8 path.
*/
namespace PathBytes
{
    /** The path's bytes. */
    std::string of (const juce::String& path);

    /** A String holding exactly these bytes, UTF-8 or not. */
    juce::String toString (const std::string& bytes);

    bool isUtf8 (const std::string& bytes);

    /** The bytes as text for the user, each byte that is no part of
        well-formed UTF-8 shown as U+FFFD; the whole path, never cut. */
    juce::String readable (const juce::String& path);
    juce::String readable (const juce::File& file);

    /** The folder the file is in ("/" for a file at the root). */
    juce::File parentOf (const juce::File& file);

    /** The last part of the path. */
    juce::String nameOf (const juce::File& file);

    /** The file of that name beside this one. */
    juce::File siblingOf (const juce::File& file, const juce::String& name);

    /** The file as the user named it, with `extension` (".wav") added unless
        the name already ends in one of `kept` (letter case aside; `kept`
        holds the extension itself when it is to be kept). Nothing is ever
        taken off: "Kick v1.1" becomes "Kick v1.1.wav", never "Kick v1.wav". */
    juce::File withExtensionAdded (const juce::File& chosen, const juce::String& extension, const juce::StringArray& kept);

    /** The path with every symbolic link on its way followed, as far as it
        exists: the deepest folder of it that exists is resolved and the rest
        of the path added as it is. So two paths of a file that is not there
        yet compare equal when they lead to the same place. */
    juce::File followingLinks (const juce::File& file);
}
