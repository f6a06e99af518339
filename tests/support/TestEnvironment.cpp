#include "TestEnvironment.h"

#include "juce/JackClientNames.h"
#include "platform/Platform.h"

#include <cstdlib>
#include <unistd.h>

namespace
{
    juce::File& home()
    {
        static juce::File folder;
        return folder;
    }
}

void TestEnvironment::setUp()
{
    char pattern[] = "/tmp/zorv-test-XXXXXX";

    if (auto* made = ::mkdtemp (pattern))
        home() = juce::File (juce::String (made));

    ::setenv ("HOME", home().getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CONFIG_HOME", home().getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    Platform::setFolderRootForTesting (home());

    // No test reaches a JACK server it did not start (JackDummyServer): the
    // default server is one of this process's that never runs, and none is
    // started on demand (parallel test processes would race to start the
    // same one). The JACK clients this process opens take names of its own:
    // a client's socket is named after the client alone, so clients of one
    // name open in two processes, even on two servers (the user's console on
    // the user's server), would take each other's socket.
    ::setenv ("JACK_NO_START_SERVER", "1", 1);
    ::setenv ("JACK_DEFAULT_SERVER", ("zorv-test-" + juce::String (::getpid()) + "-none").toRawUTF8(), 1);
    JackClientNames::makeUniqueToThisProcess();
}

void TestEnvironment::tearDown()
{
    Platform::setFolderRootForTesting ({});

    if (home().isDirectory())
        home().deleteRecursively();
}

juce::File TestEnvironment::root()
{
    return home();
}

juce::File TestEnvironment::freshFolder (const juce::String& name)
{
    auto folder = home().getChildFile ("scratch").getNonexistentChildFile (name, {}, false);
    folder.createDirectory();
    return folder;
}

juce::StringArray TestEnvironment::fileNamesIn (const juce::File& folder)
{
    juce::StringArray names;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
        names.add (entry.getFile().getFileName());

    names.sort (false);
    return names;
}
