#include "ConsoleProcessor.h"
#include "platform/Platform.h"

#include <thread>

/*  Loading and clearing the audio files that the channels play. The slots
    are filled and emptied here, on the message thread, and read by the
    block on the audio thread under each slot's own lock.
*/

namespace
{
    /** How often the files' refused reads are looked at, and how long a
        file whose reader failed waits between attempts to open it again. */
    constexpr int fileReadPollMs = 100;
    constexpr juce::uint32 reopenRetryMs = 250;
}

bool ConsoleProcessor::loadChannelFile (int channel, const juce::String& path, int sourceChannel)
{
    if (! juce::isPositiveAndBelow (channel, (int) std::size (channelFileSlots)))
        return false;

    return attachOpenedFile (channel, ChannelFileSlot::openFile (path, audioFileFormats, channelFileSlots[channel].readsAhead()), sourceChannel);
}

bool ConsoleProcessor::attachOpenedFile (int channel, std::shared_ptr<ChannelFileSlot::OpenedFile> opened,
                                         std::optional<int> sourceChannel)
{
    // Whatever is attached now, a load still under way for the channel is
    // not to land on it later.
    ++channelLoadGeneration[(size_t) channel];
    channelFileLoading[(size_t) channel] = false;

    if (! channelFileSlots[channel].attach (std::move (opened), sourceChannel))
        return false;

    forgetUnattachedFiles (channel);
    fileReader.slotsChanged();
    updateSessionLength();
    watchFileLengths();
    watchFileReads();
    return true;
}

void ConsoleProcessor::loadChannelFileInBackground (int channel, const juce::String& path, std::optional<int> sourceChannel,
                                                    std::function<void (bool attached, const juce::String& refusal)> onDone)
{
    if (! juce::isPositiveAndBelow (channel, (int) std::size (channelFileSlots)))
        return;

    const auto generation = ++channelLoadGeneration[(size_t) channel];
    channelFileLoading[(size_t) channel] = true;

    // The thread holds what it opens through (the formats) and reaches the
    // engine only from the message thread, once it is known to be there.
    std::thread ([this, formats = sharedFormats, alive = engineAlive, channel, path, sourceChannel, generation,
                  withReadAhead = channelFileSlots[channel].readsAhead(), onDone = std::move (onDone)]
    {
        Platform::useCrashStackOnThisThread();
        auto opened = ChannelFileSlot::openFile (path, *formats, withReadAhead);

        juce::MessageManager::callAsync ([this, alive, channel, sourceChannel, generation, opened, onDone]
        {
            if (! *alive || channelLoadGeneration[(size_t) channel] != generation)
                return;

            const bool attached = attachOpenedFile (channel, opened, sourceChannel);

            if (onDone)
                onDone (attached, attached ? juce::String() : channelFileSlots[channel].refusalReason);
        });
    }).detach();
}

bool ConsoleProcessor::isChannelFileLoading (int channel) const noexcept
{
    return juce::isPositiveAndBelow (channel, (int) std::size (channelFileSlots)) && channelFileLoading[(size_t) channel];
}

void ConsoleProcessor::clearChannelFile (int channel)
{
    if (! juce::isPositiveAndBelow (channel, (int) std::size (channelFileSlots)))
        return;

    ++channelLoadGeneration[(size_t) channel];
    channelFileLoading[(size_t) channel] = false;
    channelFileSlots[channel].clear();
    forgetUnattachedFiles (channel);
    fileReader.slotsChanged();
    updateSessionLength();
}

void ConsoleProcessor::clearAllChannelFiles()
{
    for (int c = 0; c < (int) std::size (channelFileSlots); ++c)
    {
        ++channelLoadGeneration[(size_t) c];
        channelFileLoading[(size_t) c] = false;
        channelFileSlots[c].clear();
        forgetUnattachedFiles (c);
    }

    fileReader.slotsChanged();
    updateSessionLength();
}

void ConsoleProcessor::watchFileReads()
{
    if (! fileReadWatch.isTimerRunning())
        fileReadWatch.startTimer (fileReadPollMs);
}

void ConsoleProcessor::lookAtFileReads()
{
    const auto now = juce::Time::getMillisecondCounter();
    bool anyLoaded = false;

    for (int c = 0; c < (int) std::size (channelFileSlots); ++c)
    {
        auto& slot = channelFileSlots[c];
        auto& state = fileReads[(size_t) c];
        const auto failures = slot.readFailures();
        anyLoaded = anyLoaded || slot.isLoaded() || channelFileLoading[(size_t) c];

        // The first refused read of a stretch is logged, with its error.
        if (failures != state.failures)
        {
            state.failures = failures;

            if (! state.failing)
                diagnosticsEvents.push (FILE_READ_FAILED, c, slot.lastReadError(), 0.0f);

            state.failing = true;
        }

        if (! slot.isLoaded())
            state.failing = false;

        // A reader stops at its first refused read: the file is opened
        // again, off this thread, until that succeeds. A render under way
        // has failed on it already, and keeps its files as they are.
        if (! slot.isLoaded() || ! slot.readerFailed() || channelFileLoading[(size_t) c] || renderActive.load()
            || now - state.lastTryMs < reopenRetryMs)
            continue;

        state.lastTryMs = now;
        loadChannelFileInBackground (c, slot.path, std::nullopt, [this, c] (bool attached, const juce::String&)
        {
            if (attached)
            {
                fileReads[(size_t) c].failing = false;
                diagnosticsEvents.push (FILE_READ_RECOVERED, c, 0, 0.0f);
            }
        });
    }

    if (! anyLoaded)
        fileReadWatch.stopTimer();
}

bool ConsoleProcessor::anyChannelFileLoaded (int firstChannel, int lastChannel) const
{
    const int last = (int) std::size (channelFileSlots) - 1;

    for (int c = juce::jmax (0, firstChannel); c <= juce::jmin (last, lastChannel); ++c)
        if (channelFileSlots[c].isLoaded())
            return true;

    return false;
}


//==============================================================================
namespace
{
    /** How often the lengths are looked at while a file's scan goes on. */
    constexpr int fileLengthPollMs = 20;
}

bool ConsoleProcessor::settleFileLengths()
{
    bool changed = false, pending = false;

    for (auto& slot : channelFileSlots)
    {
        changed = slot.settleLength() || changed;
        pending = pending || slot.isLengthPending();
    }

    if (changed)
    {
        updateSessionLength();
        ++fileLengthsSettled;
    }

    return pending;
}

void ConsoleProcessor::watchFileLengths()
{
    if (settleFileLengths())
        fileLengthWatch.startTimer (fileLengthPollMs);
    else
        fileLengthWatch.stopTimer();
}

void ConsoleProcessor::FileLengthWatch::timerCallback()
{
    if (! processor.settleFileLengths())
        stopTimer();
}

bool ConsoleProcessor::waitForFileScans() const
{
    bool waited = false;

    for (auto& slot : channelFileSlots)
        waited = slot.waitForFrameScan() || waited;

    return waited;
}
