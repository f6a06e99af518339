#include "ConsoleProcessor.h"

void ConsoleProcessor::prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    sampleRate = newSampleRate;
    blockSize = maximumExpectedSamplesPerBlock;
}

void ConsoleProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    // A silent pass-through until the block frame lands: the device hears nothing.
    buffer.clear();
}

void ConsoleProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    buffer.clear();
}
