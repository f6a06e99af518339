#pragma once

#include "platform/Platform.h"

#include <cstdlib>

/*  A child process the tests start works below the home folder they give it:
    HOME, the configuration folder and the known folders all point there.
    Call before JUCE starts. */
inline void adoptChildProcessHome (const juce::File& home)
{
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    Platform::setFolderRootForTesting (home);
}
