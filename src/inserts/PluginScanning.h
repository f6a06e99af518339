#pragma once

#include <juce_core/juce_core.h>

/** Whether a plug-in file belongs to the maker: its name without folder and
    extension contains "zorv" or is one of the maker's product names (case
    ignored). Any thread. */
bool isMakerPluginFile (const juce::String& path);

/** The console itself and the maker's tape plug-in are never hosted: a type
    name containing "Zorv Console", "ZorvConsole" or "Wendral" (case ignored). */
bool isRefusedPluginName (const juce::String& name);

/** The file's path with every symbolic link, "." and ".." resolved, so that
    one bundle reached through two folders is known by one path; the full
    path as given when it cannot be resolved. Any thread. */
juce::String realPluginPath (const juce::File& file);
