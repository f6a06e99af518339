#pragma once

#include "AutomationTestRig.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

/*  A prepared console (AutomationTestRig) and the description of the gain
    test plug-in, scanned for it: the fixture of the tests that host the gain
    plug-in in the console's slots. A build without the test plug-ins skips
    every test of it.
*/
class GainPluginFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZORV_REQUIRE_TEST_PLUGINS();
        gain = TestPlugins::scanForGain (engine());
    }

    ConsoleProcessor& engine() { return rig.console(); }

    AutomationTestRig rig;
    juce::PluginDescription gain;
};
