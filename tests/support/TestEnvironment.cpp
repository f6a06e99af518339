#include "TestEnvironment.h"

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
