#pragma once

#include "console/ConsoleProcessor.h"
#include "FakePluginInstance.h"
#include "ConsoleProbe.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

/*  A plug-in made inside the process, known to an engine as if a scan had
    found it: readers' insert parts (restored inserts, parameter values,
    plug-in states) reach a live instance without loading a binary. The fuzz
    targets and the seeds of their corpus share it.
*/

/** A hosted plug-in made in the process: a gain and a choice parameter,
    stereo in and out, its state the bytes it was given. */
class InProcessGain final : public StubPluginInstance
{
public:
    InProcessGain()
    {
        addHostedParameter (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "gain", 1 }, "Gain",
                                                                          juce::NormalisableRange<float> (0.0f, 2.0f), 1.0f));
        addHostedParameter (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "mode", 1 }, "Mode",
                                                                           juce::StringArray { "A", "B", "C" }, 0));
    }

    void fillInPluginDescription (juce::PluginDescription& d) const override { d = description(); }

    static juce::PluginDescription description()
    {
        juce::PluginDescription d;
        d.name = "Zorv Fuzz Gain";
        d.pluginFormatName = formatName();
        d.fileOrIdentifier = "zorv-fuzz-gain";
        d.uniqueId = 0x5a46;
        d.deprecatedUid = d.uniqueId;
        d.numInputChannels = d.numOutputChannels = 2;
        return d;
    }

    static juce::String formatName() { return "ZorvFuzz"; }

    const juce::String getName() const override { return "Zorv Fuzz Gain"; }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        buffer.applyGain (getParameters()[0]->getValue() * 2.0f);
    }

    using StubPluginInstance::processBlock;
    void getStateInformation (juce::MemoryBlock& block) override { block = state; }
    void setStateInformation (const void* data, int size) override { state.replaceAll (data, (size_t) juce::jmax (0, size)); }

private:
    juce::MemoryBlock state;
};

/** Makes InProcessGain instances for its one description. */
class InProcessFormat final : public juce::AudioPluginFormat
{
public:
    juce::String getName() const override { return InProcessGain::formatName(); }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    bool fileMightContainThisPluginType (const juce::String& id) override
    {
        return id == InProcessGain::description().fileOrIdentifier;
    }

    juce::String getNameOfPluginFromIdentifier (const juce::String& id) override { return id; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }

protected:
    void createPluginInstance (const juce::PluginDescription& d, double, int, PluginCreationCallback callback) override
    {
        if (d.fileOrIdentifier == InProcessGain::description().fileOrIdentifier)
            callback (std::make_unique<InProcessGain>(), {});
        else
            callback (nullptr, "unknown");
    }

    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }
};


namespace InProcessPlugin
{
    /** Registers the format and makes the plug-in known to the engine. */
    inline void addTo (ConsoleProcessor& engine)
    {
        engine.ensurePluginFormat();
        ConsoleProbe::pluginFormats (engine).addFormat (new InProcessFormat());
        ConsoleProbe::knownPlugins (engine).addType (InProcessGain::description());
    }

    /** One instance in a slot of every strip kind; false when one failed. */
    inline bool loadIntoEveryStripKind (ConsoleProcessor& engine)
    {
        const auto plugin = InProcessGain::description();
        return engine.loadChannelInsert (0, 0, plugin) && engine.loadChannelInsert (3, 7, plugin)
            && engine.loadBusInsert (1, 2, plugin) && engine.loadAuxInsert (0, 1, plugin)
            && engine.loadMasterInsert (3, plugin);
    }
}
