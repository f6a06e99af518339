#include "TestEnvironment.h"

#include "files/CompressedFileCheck.h"
#include "inserts/PluginScanning.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

int main (int argc, char** argv)
{
    TestEnvironment::setUp();

    // No engine test needs a display, but the framework inside a hosted
    // plug-in opens one as it loads (":0" when DISPLAY names none): the
    // machine's own, or another program's virtual one, whose end would end
    // this process. Here it names one that cannot exist.
    ::setenv ("DISPLAY", "unix:65535", 1);

    // Compressed files are checked, and plug-ins scanned, by the build's own
    // helper processes.
    CompressedFileVerifier::instance().setCheckerExecutable (juce::File (ZORV_FILE_CHECKER));
    setPluginScannerExecutable (juce::File (ZORV_PLUGIN_SCANNER));
    ::testing::InitGoogleTest (&argc, argv);

    int result = 0;

    {
        // The engine owns timers: a message manager must exist, no display is needed.
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

    TestEnvironment::tearDown();
    return result;
}
