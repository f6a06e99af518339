#include "ConsoleSurface.h"

#include "ConsoleProcessor.h"

void ConsoleChanges::include (const ConsoleChanges& later)
{
    if (later.insertParameterEdited)
    {
        insertParameterEdited = true;
        editedParameterId = later.editedParameterId;
    }

    insertsChanged = insertsChanged || later.insertsChanged;

    if (later.sessionLoaded)
    {
        sessionLoaded = true;
        sessionLoadFailed = later.sessionLoadFailed;
    }

    channelFilesChanged = channelFilesChanged || later.channelFilesChanged;
}

//==============================================================================
const ConsoleModel& ConsoleSurface::model() const noexcept
{
    return engine->model;
}

void ConsoleSurface::setChannelName (int channel, const juce::String& name)
{
    if (juce::isPositiveAndBelow (channel, 32))
        engine->model.channels[channel].name = name;
}

void ConsoleSurface::setBusName (int bus, const juce::String& name)
{
    if (juce::isPositiveAndBelow (bus, 8))
        engine->model.buses[bus].name = name;
}

void ConsoleSurface::setChannelColour (int channel, int colourIndex)
{
    if (juce::isPositiveAndBelow (channel, 32))
        engine->model.channels[channel].colourIndex = colourIndex;
}

void ConsoleSurface::setBusColour (int bus, int colourIndex)
{
    if (juce::isPositiveAndBelow (bus, 8))
        engine->model.buses[bus].colourIndex = colourIndex;
}

void ConsoleSurface::setPairLinked (int pair, bool linked)
{
    if (! juce::isPositiveAndBelow (pair, 16))
        return;

    engine->model.stereoLink[pair] = linked;
    engine->diagnostics.push (STEREO_LINK, pair, linked ? 1 : 0, 0.0f);

    if (! linked)
        engine->model.channels[2 * pair + 1].colourIndex = 0;
}

bool ConsoleSurface::mirrorTapeReturns()
{
    auto& model = engine->model;

    if (! (engine->tapeMachine.running.load() && model.tapeSystem.enabled && model.tapeSystem.routingMode == tapeRoutingChannels))
        return false;

    for (int i = 0; i < 16; ++i)
    {
        if (! model.tapeSystem.trackActive[i])
            continue;

        const auto name = engine->getChannelDisplayName (i) + " [Tape]";

        if (model.channels[i + 16].name != name)
            model.channels[i + 16].name = name;
    }

    bool linksChanged = false;
    auto& armed = engine->automation.channelArmed;

    for (int k = 0; k < 8; ++k)
    {
        linksChanged = linksChanged || model.stereoLink[k + 8] != model.stereoLink[k]
                                    || model.stereoFullLink[k + 8] != model.stereoFullLink[k];
        model.stereoLink[k + 8] = model.stereoLink[k];
        model.stereoFullLink[k + 8] = model.stereoFullLink[k];

        if (model.stereoFullLink[k])
        {
            const bool on = armed[2 * k + 16].load();

            if (armed[2 * k + 17].exchange (on) != on)
                engine->diagnostics.push (ARM_CHANGED, 2 * k + 17, on ? 1 : 0, 0.0f);
        }
    }

    return linksChanged;
}

//==============================================================================
TransportSnapshot ConsoleSurface::transport() const noexcept
{
    const auto& playHead = engine->playHead;
    return { playHead.isPlaying(), playHead.getTimeSeconds(), playHead.getSessionLength() };
}

void ConsoleSurface::stopTransport() noexcept
{
    engine->playHead.playing.store (false);
}

bool ConsoleSurface::vuRmsMode() const noexcept
{
    return engine->vuRmsMode;
}

void ConsoleSurface::toggleVuMode() noexcept
{
    engine->vuRmsMode = ! engine->vuRmsMode;
    engine->vuModeChangeCount.fetch_add (1);
}

int ConsoleSurface::fileLengthRevision() const noexcept
{
    return engine->fileLengthsSettled.load();
}

bool ConsoleSurface::hasInsertFault() const noexcept
{
    return engine->faultPending.load();
}

void ConsoleSurface::logEvent (uint16_t code, int a, int b, float value) noexcept
{
    engine->diagnostics.push (code, a, b, value);
}

//==============================================================================
ConsoleChanges ConsoleSurface::takeChanges()
{
    ConsoleChanges changes;

    if (engine->sessionLoadedPending.exchange (false))
    {
        changes.sessionLoaded = true;
        changes.sessionLoadFailed = engine->sessionLoadFailedPending.exchange (false);
    }

    if (engine->userEditPending.exchange (false))
    {
        changes.insertParameterEdited = true;
        changes.editedParameterId = engine->lastUserEditId;
    }

    changes.insertsChanged = engine->insertsChangedPending.exchange (false);
    changes.channelFilesChanged = engine->channelFilesChangedPending.exchange (false);
    return changes;
}

void ConsoleSurface::requestStripResync() noexcept
{
    engine->channelFilesChangedPending = true;
}

//==============================================================================
InsertSurface ConsoleSurface::inserts() const noexcept
{
    return InsertSurface (*engine);
}

void ConsoleSurface::setEditorFactory (EditorFactory factory) noexcept
{
    ConsoleProcessor::editorFactory = factory;
}

//==============================================================================
ChannelFileInfo ConsoleSurface::channelFile (int channel) const
{
    if (! juce::isPositiveAndBelow (channel, 32))
        return {};

    const auto& slot = engine->fileSlots[channel];
    ChannelFileInfo info;
    info.loaded = slot.isLoaded();
    info.path = slot.path;
    info.fileName = slot.fileName;
    info.lengthInSamples = slot.lengthInSamples;
    info.numChannels = slot.numChannels;
    info.sourceChannel = slot.sourceChannel.load();
    info.refusalReason = slot.refusalReason;
    return info;
}

bool ConsoleSurface::loadChannelFile (int channel, const juce::String& path)
{
    return engine->loadChannelFile (channel, path, -1);
}

void ConsoleSurface::setChannelFileSource (int channel, int sourceChannel) noexcept
{
    if (juce::isPositiveAndBelow (channel, 32))
        engine->fileSlots[channel].sourceChannel = sourceChannel;
}

void ConsoleSurface::clearChannelFile (int channel)
{
    engine->clearChannelFile (channel);
}

void ConsoleSurface::updateSessionLength()
{
    engine->updateSessionLength();
}

//==============================================================================
juce::File ConsoleSurface::currentSessionFile() const
{
    return engine->currentSessionFile;
}

void ConsoleSurface::loadSessionInBackground (const juce::File& file, std::function<void (bool loaded)> onFinished)
{
    engine->loadSessionInBackground (file, std::move (onFinished));
}

bool ConsoleSurface::saveSession (const juce::File& file)
{
    return engine->saveSession (file);
}

juce::String ConsoleSurface::sessionErrorText() const
{
    return engine->sessionErrorText;
}

void ConsoleSurface::resetToNewSession()
{
    engine->resetToNewSession();
}

bool ConsoleSurface::hasUnsavedChanges() const
{
    return engine->hasUnsavedChanges();
}

void ConsoleSurface::markSessionUnchanged()
{
    engine->markSessionUnchanged();
}

const std::vector<MissingFileEntry>& ConsoleSurface::missingFiles() const noexcept
{
    return engine->missingFiles;
}

bool ConsoleSurface::hasUnattachedFiles() const noexcept
{
    return engine->hasUnattachedFiles();
}

bool ConsoleSurface::relinkMissingFile (int channel, const juce::File& file)
{
    return engine->relinkMissingFile (channel, file);
}

//==============================================================================
bool ConsoleSurface::isRendering() const noexcept
{
    return engine->isRendering();
}

juce::String ConsoleSurface::nothingToRenderReason() const
{
    return engine->nothingToRenderReason();
}

double ConsoleSurface::engineSampleRate() const noexcept
{
    return engine->sampleRate;
}

bool ConsoleSurface::renderToFile (RenderTarget target, int index, const RenderFormat& format, const juce::File& output,
                                   double sampleRate, std::function<bool (double, double)> progress)
{
    return engine->renderToFile (target, index, format, output, sampleRate, std::move (progress));
}

juce::String ConsoleSurface::lastRenderFailure() const
{
    return engine->lastRenderStatistics.failureText;
}
