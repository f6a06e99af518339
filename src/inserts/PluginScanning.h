#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace HelperProcess { class Stop; }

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

//==============================================================================
/*  The scan of plug-in bundles runs in a small process of its own
    (`zorv_plugin_scan`, built beside the console): listing a bundle's
    plug-ins means loading it and calling its factory, and a factory that
    crashes or never returns then ends or stalls that process only. A bundle
    that does is left out and named; the scanner starts again for the
    bundles after it.
*/

/** What the scan learnt of one bundle. */
struct BundleScan
{
    enum class Outcome
    {
        listed,     // its plug-in types were read (possibly none)
        crashed,    // asking it for its plug-ins crashed the scanner
        timedOut,   // it did not answer within the time limit
        failed,     // the scanner could not be run for it
        stopped     // the scan was stopped before it was done
    };

    Outcome outcome = Outcome::stopped;
    juce::Array<juce::PluginDescription> types;   // when listed
    juce::String problem;                         // otherwise: why, in the user's words
};

/** The scanner executable: `zorv_plugin_scan` beside the running executable
    unless set (tests point it at their build's). Any thread. */
void setPluginScannerExecutable (const juce::File& executable);
juce::File getPluginScannerExecutable();

/** Lists the VST3 plug-in types of each bundle (a path) in the scanner
    process. A bundle that crashes the scanner, or does not answer within
    timeLimitPerBundleMs, is left out with its problem named. Once stop is
    requested the scanner is killed at once and the bundles not done yet
    are `stopped`. One result per bundle, in order; each listed type names
    its bundle by the path given. Blocks: a worker thread's call. */
std::vector<BundleScan> scanBundlesInScanner (const juce::StringArray& bundles, int timeLimitPerBundleMs,
                                              const HelperProcess::Stop* stop = nullptr);

/** The scanner process's main: `zorv_plugin_scan <bundle>...` writes, for
    each bundle in turn, "begin <i>", a line "type <i> <description as XML>"
    for each of its plug-in types and "end <i>" to its standard output, then
    exits 0. */
int pluginScannerMain (int argc, char** argv);
