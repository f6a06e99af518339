#pragma once

#include "console/ConsoleProcessor.h"
#include "inserts/PluginScanning.h"

/** For the helper processes the tests start: scans the folder of a VST3
    bundle with this build's scanner (ZORV_PLUGIN_SCANNER) and loads the
    bundle's plug-in on the master's first insert. False when it is not
    found or does not load. */
inline bool loadMasterInsertFromBundle (ConsoleProcessor& engine, const juce::File& bundle)
{
    setPluginScannerExecutable (juce::File (ZORV_PLUGIN_SCANNER));
    engine.setPluginFolder (bundle.getParentDirectory().getFullPathName());
    engine.setDefaultPluginFolder (bundle.getParentDirectory());
    engine.scanPlugins();

    for (const auto& description : engine.copyKnownPlugins())
        if (juce::File (description.fileOrIdentifier) == bundle)
            return engine.loadMasterInsert (0, description);

    return false;
}
