#pragma once

#include "automation/ArrangementModel.h"
#include "automation/AutomationManager.h"
#include "files/ChannelFileSlot.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

/*  A ".zorv" session read and checked, not yet on the desk. Reading it
    touches no engine state, so it runs on any thread (a load reads it on a
    thread of its own while the window goes on answering); putting it on
    the desk is the message thread's part (ConsoleProcessor::applySession).
*/
struct SessionReading
{
    juce::File file;

    /** Why the file is refused (after its name, as the load error says it);
        empty when it was read. */
    juce::String refusal;
    bool wasRead() const noexcept { return refusal.isEmpty(); }

    /** The processor state, when the session holds one, already checked. */
    std::unique_ptr<juce::XmlElement> state;
    int stateBytes = 0;
    AutomationManager::Document automation;

    struct ChannelFile
    {
        int index = -1;
        juce::String path;
        int channelInPair = -1;
        juce::File found;    // where the file is now; the empty File when it was not found
        juce::Array<juce::File> candidates;    // not found for sure: the files that could be meant
        juce::String unsure;                   // and why none was taken
        std::shared_ptr<const juce::XmlElement> stored;

        /** The file as a load in the background opened it, off the message
            thread (none: the desk opens it itself); and whether it answered
            within the load's bound: one that did not is listed as such and
            kept in the session, as a missing file is. */
        std::shared_ptr<ChannelFileSlot::OpenedFile> opened;
        bool answered = true;
    };

    bool hasChannelFiles = false;
    std::vector<ChannelFile> channelFiles;

    bool hasTransport = false;
    double position = 0.0, bpm = 120.0;

    struct Sections
    {
        std::vector<double> dividers;
        std::vector<ArrangementSection> records;
        ParameterValueMap baseValues;
        juce::String baseConsoleXml;
        int crossfadeMode = crossfade50ms;
        int loopMode = loopCurrentSection;
        int selected = 0;
    };

    bool hasSections = false;
    Sections sections;

    /** The channel files that were found, for their whole-file checks. */
    juce::Array<juce::File> foundFiles() const
    {
        juce::Array<juce::File> files;

        for (const auto& channel : channelFiles)
            if (channel.found != juce::File())
                files.addIfNotAlreadyThere (channel.found);

        return files;
    }
};
