#include "ConsoleProcessor.h"

#include "DiagnosticsReport.h"
#include "platform/TimerCost.h"
#include "platform/Platform.h"
#include "engine/ParameterIds.h"
#include "files/OutsideFile.h"

#include <cstdio>

std::array<std::atomic<ConsoleProcessor*>, 64> processorInstanceTable {};
std::atomic<ConsoleProcessor::EditorFactory> ConsoleProcessor::editorFactory { nullptr };

ConsoleProcessor::BusesProperties ConsoleProcessor::makeBusesProperties()
{
    BusesProperties properties;

    for (int i = 1; i <= 32; ++i)
        properties = properties.withInput ("Ch " + juce::String (i), juce::AudioChannelSet::mono(), true);

    return properties.withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

ConsoleProcessor::ConsoleProcessor()
    : juce::AudioProcessor (makeBusesProperties()),
      parameterState (*this, nullptr, juce::Identifier ("ZORVCONSOLE_PARAMS"), createParameterLayout())
{

    // The parameter tree is read only when the state is saved (copyState()
    // brings it up to date first), so the tree's own timer, which walks every
    // parameter 50 times a second while any moves, is stopped: with a pass
    // playing it was a tenth of the message thread's work. The framework
    // keeps that timer as a private base, which a C-style cast may name.
    ((juce::Timer&) parameterState).stopTimer();

    diagnosticsReportRecord.runStartText = diagnosticsRunStartText();

    for (int i = 0; i < (int) processorInstanceTable.size(); ++i)
    {
        ConsoleProcessor* expected = nullptr;

        if (processorInstanceTable[(size_t) i].compare_exchange_strong (expected, this, std::memory_order_seq_cst))
        {
            instanceIndex = i;
            break;
        }
    }

    rotateRollingReport (instanceIndex);

    // A test runner must not get the crash handler: on Linux it catches the
    // runner's own signals and kills it. Only the application installs it.
    if (juce::JUCEApplicationBase::isStandaloneApp())
    {
        Platform::setCrashHandler (crashHandler);

        // The first engine of the process times its blocks when asked to.
        if (const auto path = juce::SystemStats::getEnvironmentVariable ("ZORV_BLOCK_TIMES", {});
            path.isNotEmpty() && juce::File::isAbsolutePath (path) && instanceIndex == 0)
        {
            // Only a regular file: a FIFO or a device would hold the start
            // (or a later tick) waiting for its other end, and is not replaced.
            const juce::File file (path);

            if (const auto refusal = OutsideFile::writeText (file, juce::String (BlockTimings::heading()) + "\n", true);
                refusal.isNotEmpty())
            {
                std::fprintf (stderr, "ZORV_BLOCK_TIMES: %s %s The blocks are not timed.\n",
                              path.toRawUTF8(), refusal.toRawUTF8());
            }
            else
            {
                blockTimesFile = file;
                liveBlockTimings.enable();
            }
        }
    }

    diagnosticsEvents.push (APP_STARTED, 0, 0, 0.0f);
    startTimer (1000);

    automationManager.setDiagnostics (&diagnosticsEvents);
    automationManager.setParameters (&parameterState);
    arrangementModel.setDiagnostics (&diagnosticsEvents);
    arrangementModel.setParameterSource (this);

    knownPlugins.addChangeListener (this);

    for (int i = 0; i < 32; ++i)
        consoleModel.channels[i].name = "Ch " + juce::String (i + 1);

    for (int i = 0; i < 8; ++i)
        consoleModel.buses[i].name = "Bus " + juce::String (i + 1);

    for (int i = 0; i < 2; ++i)
        consoleModel.auxReturns[i].name = "Aux " + juce::String (i + 1);

    appliedChannelCount = consoleModel.enabledChannels;

    for (int c = 0; c < 32; ++c)
    {
        const auto id = ParameterIds::channel (c) + "pan";
        channelPanParameters[c] = parameterState.getParameter (id);
        channelPanValues[c] = parameterState.getRawParameterValue (id);
    }

    unitCharacter.roll();
    adoptPinnedUnitAtStartup();

    registerParameterListeners();

    for (auto& slot : channelFileSlots)
        fileReader.serve (slot);

    // A new desk has nothing to lose yet.
    markSessionUnchanged();
}

ConsoleProcessor::~ConsoleProcessor()
{
    // What threads that open files post here finds the engine gone.
    *engineAlive = false;
    fileReadWatch.stopTimer();

    // A session still being read is dropped; its reading thread ends first.
    // One still being written is finished: the user asked for that file.
    cancelSessionLoad();
    finishSessionSave();

    // A render on another thread runs this very engine: it ends first.
    endRenders();
    stopTimer();
    diagnosticsEvents.push (CLEAN_EXIT, 0, 0, 0.0f);
    writeDiagnosticsReport (*this, false);
    writeBlockTimes();

    if (instanceIndex >= 0)
    {
        processorInstanceTable[(size_t) instanceIndex].store (nullptr, std::memory_order_release);
        instanceIndex = -1;
    }

    removeParameterListeners();
    knownPlugins.removeChangeListener (this);

    releaseHostedInserts();
}

void ConsoleProcessor::registerParameterListeners()
{
    for (auto* parameter : getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
            parameterState.addParameterListener (withId->getParameterID(), this);
}

void ConsoleProcessor::removeParameterListeners()
{
    for (auto* parameter : getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
            parameterState.removeParameterListener (withId->getParameterID(), this);
}

void ConsoleProcessor::releaseHostedInserts()
{
    suspendProcessing (true);
    inserts.releaseHosted();
}


const juce::String ConsoleProcessor::getName() const
{
    return "Zorv Console";
}

void ConsoleProcessor::releaseResources()
{
    inserts.forEachSlot ([] (InsertSlot& slot, InsertParamListener&)
    {
        if (slot.instance != nullptr)
            slot.instance->releaseResources();
    });
}

void ConsoleProcessor::setNonRealtime (bool offline) noexcept
{
    juce::AudioProcessor::setNonRealtime (offline);

    inserts.forEachSlot ([offline] (InsertSlot& slot, InsertParamListener&)
    {
        if (slot.instance != nullptr)
            slot.instance->setNonRealtime (offline);
    });
}

juce::AudioProcessorEditor* ConsoleProcessor::createEditor()
{
    if (auto factory = editorFactory.load())
        return factory (*this);

    return nullptr;
}

void ConsoleProcessor::updateTrackProperties (const TrackProperties& properties)
{
    consoleModel.hostTrackName = properties.name;
}

bool ConsoleProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    const auto output = layout.getMainOutputChannelSet();

    if (output.isDisabled() || output != juce::AudioChannelSet::stereo())
        return false;

    // One mono input per channel, or the device's inputs all on the first
    // bus (up to one per channel), which is how a host's player hands them
    // over; no input at all is an output-only device, whose desk plays its
    // files. Either way the engine reports exactly the inputs its blocks
    // carry.
    for (int i = 0; i < layout.inputBuses.size(); ++i)
    {
        const auto& input = layout.inputBuses.getReference (i);

        if (input.isDisabled() || input == juce::AudioChannelSet::mono())
            continue;

        if (i != 0 || input.size() > 32)
            return false;
    }

    return true;
}

void ConsoleProcessor::timerCallback()
{
    const TimerCost::Scope cost (TimerCost::Timer::engine);

    if (deviceManager != nullptr)
    {
        if (auto* device = deviceManager->getCurrentAudioDevice())
        {
            const auto xruns = device->getXRunCount();

            if (xruns >= 0)
            {
                if (xruns > lastXRunCount)
                    diagnosticsEvents.push (AUDIO_DROPOUT, juce::jmin (xruns - lastXRunCount, 32767), 0, 0.0f);

                lastXRunCount = xruns;
            }
        }
    }

    writeDiagnosticsReport (*this, false);
    writeBlockTimes();
    automationManager.settle();
}

void ConsoleProcessor::writeBlockTimes()
{
    if (! liveBlockTimings.isEnabled())
        return;

    juce::String text;
    liveBlockTimings.drain ([&text] (const BlockTimings::Record& r) { text << BlockTimings::describe (r) << "\n"; });

    // A ring that overflowed says so, once for each new loss.
    if (const auto dropped = liveBlockTimings.droppedRecords(); dropped != blockTimesDropped)
    {
        text << "# dropped " << (juce::int64) (dropped - blockTimesDropped) << " blocks\n";
        blockTimesDropped = dropped;
    }

    // A file swapped for something else meanwhile is left alone from then on.
    if (text.isNotEmpty() && blockTimesFile != juce::File())
    {
        if (const auto refusal = OutsideFile::writeText (blockTimesFile, text, false); refusal.isNotEmpty())
        {
            std::fprintf (stderr, "ZORV_BLOCK_TIMES: %s %s The blocks are no longer timed.\n",
                          blockTimesFile.getFullPathName().toRawUTF8(), refusal.toRawUTF8());
            blockTimesFile = juce::File();
        }
    }
}

void ConsoleProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    // A value the blocks hold gives way to any change but the one the
    // update queue makes when it applies it.
    if (! ParameterUpdateQueue::isApplyingOnThisThread())
        if (auto* parameter = parameterState.getParameter (parameterID))
            if (const int index = parameter->getParameterIndex(); index >= 0 && index < ParameterCache::size)
                outsideParameterChanges[index].fetch_add (1, std::memory_order_relaxed);

    automationManager.recordValue (parameterID, newValue);
}
