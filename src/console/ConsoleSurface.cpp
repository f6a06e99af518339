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
