#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

/** An in-process hosted plug-in with one stereo input and output and no
    behaviour: tests derive the part they need. */
class StubPluginInstance : public juce::AudioPluginInstance
{
public:
    StubPluginInstance()
        : juce::AudioPluginInstance (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo())
                                                      .withOutput ("Out", juce::AudioChannelSet::stereo()))
    {
    }

    void fillInPluginDescription (juce::PluginDescription& d) const override
    {
        d.name = "Stub";
        d.pluginFormatName = "Stub";
    }

    const juce::String getName() const override { return "Stub"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    using juce::AudioPluginInstance::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};

/** A hosted-plug-in stand-in with one parameter that records what the host
    does to it. */
class FakePluginInstance : public StubPluginInstance
{
public:
    /* The test reads these after handing the instance to the host; counts only grow, the prepared
       values keep the last call's. */
    struct Log
    {
        int releaseCalls = 0;
        int prepareCalls = 0;
        double preparedRate = 0.0;
        int preparedBlockSize = 0;
        bool releasedBeforeDeletion = false;
        bool deleted = false;
    };

    explicit FakePluginInstance (Log& l)
        : log (l)
    {
        /* A 0 to 1 range with default 0.5, id "gain" at version 1. */
        addHostedParameter (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "gain", 1 }, "Gain",
                                                                          juce::NormalisableRange<float> (0.0f, 1.0f), 0.5f));
    }

    ~FakePluginInstance() override
    {
        /* True when releaseResources ran at any time before, not only as the last call. */
        log.releasedBeforeDeletion = log.releaseCalls > 0;
        log.deleted = true;
    }

    void fillInPluginDescription (juce::PluginDescription& d) const override
    {
        d.name = "Fake";
        d.pluginFormatName = "Fake";
        d.fileOrIdentifier = "fake";
        d.uniqueId = 1;
    }

    const juce::String getName() const override { return "Fake"; }
    void prepareToPlay (double rate, int samplesPerBlock) override
    {
        ++log.prepareCalls;
        log.preparedRate = rate;
        log.preparedBlockSize = samplesPerBlock;
    }
    void releaseResources() override { ++log.releaseCalls; }
    /* Four bytes, so a saved state is never empty. */
    void getStateInformation (juce::MemoryBlock& block) override { block.append ("fake", 4); }

private:
    /* Held by reference: the Log is not owned here. */
    Log& log;
};
