#include "TestEnvironment.h"

#include "app/ZorvConsoleApplication.h"
#include "inserts/PluginScanning.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cstdlib>

namespace
{
    // JUCE installs its forgiving X error handler only for applications; a
    // test runner installs its own so that a stray X error cannot kill it.
    int ignoreXError (Display*, XErrorEvent*) { return 0; }
}

int main (int argc, char** argv)
{
    TestEnvironment::setUp();
    ::testing::InitGoogleTest (&argc, argv);

    // Plug-ins are scanned by the build's own scanner process.
    setPluginScannerExecutable (juce::File (ZORV_PLUGIN_SCANNER));

    if (! ::testing::GTEST_FLAG (list_tests) && std::getenv ("DISPLAY") == nullptr)
    {
        std::fprintf (stderr, "window tests need an X display (run them under xvfb-run)\n");
        TestEnvironment::tearDown();
        return 1;
    }

    XSetErrorHandler (ignoreXError);

    int result = 0;

    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();

        // As the application's shutdown does, before JUCE's.
        ZorvConsoleApplication::endWindowAnimations();
    }

    TestEnvironment::tearDown();
    return result;
}
