/*
 * Saves and loads the parameter tree as binary XML under stateLock, so a save and a load never
 * overlap; a blob whose root tag differs from the tree's type is ignored.
 */
#include "ConsoleProcessor.h"

void ConsoleProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const juce::ScopedLock sl (stateLock);

    if (auto xml = parameters.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void ConsoleProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const juce::ScopedLock sl (stateLock);

    if (auto xml = getXmlFromBinary (data, sizeInBytes))
        if (xml->hasTagName (parameters.state.getType()))
            parameters.replaceState (juce::ValueTree::fromXml (*xml));
}
