#pragma once

#include <juce_core/juce_core.h>

/** Every test process runs in a fresh temporary home: the known folders
    (Documents, application data, ...) and HOME point below it, so no test
    touches the real home folder. Nor does it touch the user's JACK server
    or the clients of the user's own console there. */
namespace TestEnvironment
{
    /** Creates the temporary home and points HOME and the known folders at
        it. Call first thing in main, before JUCE starts. */
    void setUp();

    /** Removes the temporary home. */
    void tearDown();

    /** The temporary home of this test process. */
    juce::File root();

    /** A fresh, empty folder below the temporary home. */
    juce::File freshFolder (const juce::String& name);

    /** The names of everything in a folder, hidden files included, sorted. */
    juce::StringArray fileNamesIn (const juce::File& folder);
}
