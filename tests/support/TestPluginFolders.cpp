#include "TestPlugins.h"

// The one file built with the test plug-ins' folders: a build that adds or
// leaves out the plug-ins recompiles it alone.

juce::File TestPlugins::scanFolder()
{
#ifdef ZORV_TEST_PLUGIN_DIR
    return juce::File (ZORV_TEST_PLUGIN_DIR).getChildFile ("scan");
#else
    return {};
#endif
}

juce::File TestPlugins::faultyBundle ([[maybe_unused]] const juce::String& stem)
{
#ifdef ZORV_FAULTY_PLUGIN_DIR
    return juce::File (ZORV_FAULTY_PLUGIN_DIR).getChildFile (stem + ".vst3");
#else
    return {};
#endif
}

juce::File TestPlugins::crashingBundle()
{
#ifdef ZORV_TEST_PLUGIN_DIR
    return juce::File (ZORV_TEST_PLUGIN_DIR).getChildFile ("crash/Zorv CrashBlock.vst3");
#else
    return {};
#endif
}
