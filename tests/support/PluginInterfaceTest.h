#pragma once

#include "ui/plugins/PluginWindows.h"

#include "AutomationTestRig.h"
#include "MessageLoop.h"
#include "TestPlugins.h"

/*  What the plug-in interface tests share: an engine (driven by the
    automation rig) with the VST3 test plug-ins scanned, a console component
    and its plug-in windows. Tests skip themselves where the plug-ins were
    not built. A derived SetUp calls this one first and returns when the
    test was skipped.
*/
class PluginInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZORV_REQUIRE_TEST_PLUGINS();
        TestPlugins::scanFixtures (engine());
        gain = TestPlugins::find (engine(), "Zorv Test Gain");
        console.setSize (800, 500);
    }

    void TearDown() override
    {
        windows.reset();
        engine().unloadAllInserts();
        MessageLoop::runFor (30);   // posted window deletions and removed instances
    }

    ConsoleProcessor& engine() { return rig.console(); }

    /** Loads the test bundle <stem>.vst3 into a slot. */
    void load (InsertLocationType kind, int strip, int slot, const juce::String& stem = "Zorv Test Gain")
    {
        ASSERT_TRUE (engine().loadInsertPlugin (kind, strip, slot, TestPlugins::find (engine(), stem)));
    }

    AutomationTestRig rig;
    juce::Component console;
    std::unique_ptr<PluginWindows> windows = std::make_unique<PluginWindows> (ConsoleSurface (engine()), console);
    juce::PluginDescription gain;
};
