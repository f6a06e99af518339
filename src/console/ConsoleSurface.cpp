/*
 * Gives the user interface a narrow front onto the console engine it holds as `engine`: most
 * methods forward one call, and the rest read several engine fields into plain snapshots
 * (transport, meters, tape machine, channel files) or keep small rules of their own about names,
 * colours and stereo links. Changes the engine raises on other threads wait in pending atomic
 * flags; takeChanges collects and clears them, and ConsoleChanges::include folds a later batch
 * into an earlier one so that nothing is lost when batches pile up. Index checks against the 32
 * channels, 8 buses and 16 pairs happen here before the model is touched.
 */
#include "ConsoleSurface.h"

#include "ConsoleProcessor.h"
#include "engine/ParameterIds.h"

#include <algorithm>
#include <utility>

// Merges a later batch into this one. The two "happened" flags are ORed, while the edited
// identifier and the load failure follow the latest batch that carries them: an earlier edit of
// "a" followed by an edit of "b" leaves "b", and a later batch with no edit keeps "a".
void ConsoleChanges::include (const ConsoleChanges& later)
{
    if (later.insertParameterEdited)
    {
        insertParameterEdited = true;
        editedParameterId = later.editedParameterId;
    }

    insertsChanged = insertsChanged || later.insertsChanged;

    // The failure flag is only replaced when the later batch holds a load, so a failed load
    // followed by a successful one ends as loaded and not failed.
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
    return engine->consoleModel;
}

// Channels outside 0..31 are ignored without any report; the bus, colour and file setters below do
// the same with their own ranges.
void ConsoleSurface::setChannelName (int channel, const juce::String& name)
{
    if (juce::isPositiveAndBelow (channel, 32))
        engine->consoleModel.channels[channel].name = name;
}

void ConsoleSurface::setBusName (int bus, const juce::String& name)
{
    if (juce::isPositiveAndBelow (bus, 8))
        engine->consoleModel.buses[bus].name = name;
}

void ConsoleSurface::setChannelColour (int channel, int colourIndex)
{
    if (juce::isPositiveAndBelow (channel, 32))
        engine->consoleModel.channels[channel].colourIndex = colourIndex;
}

void ConsoleSurface::setBusColour (int bus, int colourIndex)
{
    if (juce::isPositiveAndBelow (bus, 8))
        engine->consoleModel.buses[bus].colourIndex = colourIndex;
}

// Pairs run 0..15, and pair p covers channels 2p and 2p+1. Unlinking puts the right-hand channel's
// colour back to index 0, so pair 3 resets channel 7 and leaves channel 6's colour alone.
void ConsoleSurface::setPairLinked (int pair, bool linked)
{
    if (! juce::isPositiveAndBelow (pair, 16))
        return;

    engine->setStereoLink (pair, linked);

    if (! linked)
        engine->consoleModel.channels[2 * pair + 1].colourIndex = 0;
}

// Makes tape returns on channels 16..31 follow source channels 0..15, but only while the tape
// runs, is enabled and is in channel routing mode; otherwise nothing changes and the result is
// false. The result reports only changes to stereo links, never to names.
bool ConsoleSurface::mirrorTapeReturns()
{
    auto& model = engine->consoleModel;

    if (! (tapeRunning() && model.tapeSystem.enabled && model.tapeSystem.routingMode == tapeRoutingChannels))
        return false;

    for (int i = 0; i < 16; ++i)
    {
        // Inactive tracks keep whatever name their return channel already has.
        if (! model.tapeSystem.trackActive[i])
            continue;

        const auto name = engine->getChannelDisplayName (i) + " [Tape]";

        // A name that already matches is not written again.
        if (model.channels[i + 16].name != name)
            model.channels[i + 16].name = name;
    }

    bool linksChanged = false;
    auto& armed = engine->automationManager.channelArmed;

    // Pairs 8..15 (channels 16..31) copy the link and full-link flags of pairs 0..7. With k = 2,
    // pair 10 takes pair 2's flags. The flags are copied even after linksChanged turns true,
    // because only the comparison is short-circuited.
    for (int k = 0; k < 8; ++k)
    {
        linksChanged = linksChanged || model.stereoLink[k + 8] != model.stereoLink[k]
                                    || model.stereoFullLink[k + 8] != model.stereoFullLink[k];
        model.stereoLink[k + 8] = model.stereoLink[k];
        model.stereoFullLink[k + 8] = model.stereoFullLink[k];

        // On a fully linked pair the right return channel takes the arm state of the left one, so
        // with k = 2, channel 21 follows channel 20.
        if (model.stereoFullLink[k])
        {
            const bool on = armed[2 * k + 16].load();

            // exchange hands back the old state, so ARM_CHANGED is logged only when channel
            // 2k+17's arm state really flips.
            if (armed[2 * k + 17].exchange (on) != on)
                engine->diagnosticsEvents.push (ARM_CHANGED, 2 * k + 17, on ? 1 : 0, 0.0f);
        }
    }

    return linksChanged;
}

//==============================================================================
const double ConsoleSurface::minimumLoopSeconds = StandalonePlayHead::minimumLoopSeconds;

// Each field is loaded on its own, so the snapshot is not one atomic reading of the play head.
TransportSnapshot ConsoleSurface::transport() const noexcept
{
    const auto& playHead = engine->transport;
    TransportSnapshot now;
    now.playing = playHead.isPlaying();
    now.timeSeconds = playHead.getTimeSeconds();
    now.sessionLengthSeconds = playHead.getSessionLength();
    now.looping = playHead.looping.load();
    now.loopStartSeconds = playHead.loopStart.load();
    now.loopEndSeconds = playHead.loopEnd.load();
    now.bpm = playHead.bpm.load();
    return now;
}

// Only the playing flag is cleared; the position stays where it is.
void ConsoleSurface::stopTransport() noexcept
{
    engine->transport.playing.store (false);
}

void ConsoleSurface::locate (double seconds) noexcept
{
    engine->transport.position.store (seconds);
}

// The position is stored before the start, so the transport starts from the new place and not from
// the old one.
void ConsoleSurface::startTransportFrom (double seconds) noexcept
{
    locate (seconds);
    startTransport (engine->transport);
}

void ConsoleSurface::setTempo (double bpm) noexcept
{
    engine->transport.bpm.store (bpm);
}

bool ConsoleSurface::vuRmsMode() const noexcept
{
    return engine->vuRmsMode;
}

// The counter goes up on every toggle, so a reader who compares counts sees two quick toggles as a
// change, even though the mode has ended up back where it was.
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
    engine->diagnosticsEvents.push (code, a, b, value);
}

//==============================================================================
juce::RangedAudioParameter* ConsoleSurface::parameter (const juce::String& id) const
{
    return engine->parameterState.getParameter (id);
}

float ConsoleSurface::parameterValue (const juce::String& id, float fallback) const
{
    return engine->rawParameterValue (id, fallback);
}

// The queued parameter updates are drained while an AutomationApplyingScope on the automation
// manager is held, so every update the drain makes happens inside that scope.
void ConsoleSurface::applyQueuedParameterUpdates()
{
    const AutomationApplyingScope applying (engine->automationManager);
    engine->parameterQueue.drain();
}

AutomationSurface ConsoleSurface::automation() const noexcept
{
    return AutomationSurface (*engine);
}

ArrangementSurface ConsoleSurface::arrangement() const noexcept
{
    return ArrangementSurface (*engine);
}

// Copies the engine's meter snapshot into a plain MeterReadings, one element at a time.
MeterReadings ConsoleSurface::meters() const noexcept
{
    const auto& from = engine->meterSnapshot;
    MeterReadings to;

    // The loop length comes from the destination array, so every source array must have at least
    // as many elements as the field it fills.
    const auto copy = [] (auto& into, const auto& levels)
    {
        for (size_t i = 0; i < std::size (into); ++i)
            into[i] = levels[i];
    };

    copy (to.channelPeakL, from.channelPeakL);
    copy (to.channelTrimPeak, from.channelTrimPeak);
    copy (to.busPeakL, from.busPeakL);
    copy (to.busPeakR, from.busPeakR);
    copy (to.auxPeakL, from.auxPeakL);
    copy (to.auxPeakR, from.auxPeakR);
    copy (to.tapeTrackPeak, from.tapeTrackPeak);
    copy (to.busCompGainReductionDb, from.busCompGainReductionDb);
    to.masterPeakL = from.masterPeakL;
    to.masterPeakR = from.masterPeakR;
    to.masterRmsL = from.masterRmsL;
    to.masterRmsR = from.masterRmsR;
    to.tapeOutPeakL = from.tapeOutPeakL;
    to.tapeOutPeakR = from.tapeOutPeakR;
    to.masterCompGainReductionDb = from.masterCompGainReductionDb;
    to.limiterGainReductionDb = from.limiterGainReductionDb;
    return to;
}

// A published count of zero or less falls back to the processor's own count of input channels.
int ConsoleSurface::inputChannelCount() const noexcept
{
    const int inputs = engine->meterSnapshot.inputChannelCount.load();
    return inputs > 0 ? inputs : engine->getTotalNumInputChannels();
}

double ConsoleSurface::sampleRate() const noexcept
{
    // The engine's own rate is written by whichever thread prepares it (a
    // render's thread too); this is its published copy.
    return engine->preparedSampleRate.load();
}

juce::AudioDeviceManager* ConsoleSurface::deviceManager() const noexcept
{
    return engine->deviceManager;
}

void ConsoleSurface::resetEngine()
{
    engine->resetEngine();
}

void ConsoleSurface::resetChannel (int channel)
{
    engine->resetChannel (channel);
}

void ConsoleSurface::setEnabledChannelCount (int count)
{
    engine->setEnabledChannelCount (count);
}

juce::String ConsoleSurface::channelDisplayName (int channel) const
{
    return engine->getChannelDisplayName (channel);
}

void ConsoleSurface::setStereoLink (int pair, bool on)
{
    engine->setStereoLink (pair, on);
}

void ConsoleSurface::setStereoFullLink (int pair, bool on)
{
    engine->setStereoFullLink (pair, on);
}

//==============================================================================
int ConsoleSurface::channelRouteWord (int channel) const noexcept
{
    return engine->channelRouteWord (channel);
}

int ConsoleSurface::busRouteWord (int bus) const noexcept
{
    return engine->busRouteWord (bus);
}

bool ConsoleSurface::routeChannel (int channel, bool toMaster, int busMask)
{
    return engine->routeChannel (channel, toMaster, busMask);
}

bool ConsoleSurface::routeBus (int bus, bool toMaster, int busMask)
{
    return engine->routeBus (bus, toMaster, busMask);
}

// The route parameter identifiers are held in a local container, and only its data pointer is
// passed, for the length of this one call.
void ConsoleSurface::followRouteAutomation (double seconds)
{
    const auto routeIds = ParameterIds::routes();
    engine->applyRoutingAutomationAt (seconds, routeIds.data());
}

//==============================================================================
bool ConsoleSurface::tapeRunning() const noexcept
{
    return engine->tapeDeck.running.load();
}

// Mixes the deck's own speed and drive settings with the reel state the engine publishes through
// atomics; the two kinds are read separately and not as one moment.
TapeMachineSnapshot ConsoleSurface::tapeMachine() const noexcept
{
    const auto& machine = engine->tapeDeck;
    TapeMachineSnapshot snapshot;
    snapshot.speedIndex = machine.speedIndex;
    std::copy (std::begin (machine.trackDriveDb), std::end (machine.trackDriveDb), snapshot.trackDriveDb);
    snapshot.outputDriveDb = machine.outputDriveDb;
    snapshot.reelPlaying = engine->publishedPlaying.load();
    snapshot.reelPosition = engine->publishedPosition.load();
    snapshot.reelLength = engine->publishedReelLength.load();
    return snapshot;
}

void ConsoleSurface::setTapeQuality (int qualityTier)
{
    engine->setTapeQuality (qualityTier);
}

void ConsoleSurface::setTapeSpeed (int speedIndex)
{
    engine->setTapeSpeed (speedIndex);
}

void ConsoleSurface::setTapeTrackDrive (int track, float driveDb)
{
    engine->tapeDeck.setTrackDriveDb (track, driveDb);
}

void ConsoleSurface::setTapeOutputDrive (float driveDb)
{
    engine->tapeDeck.setOutputDriveDb (driveDb);
}

void ConsoleSurface::setBusToTape (bool on)
{
    engine->setBusToTape (on);
}

bool ConsoleSurface::setChannelToTape (bool on)
{
    return engine->setChannelToTape (on);
}

bool ConsoleSurface::engageChannelToTape()
{
    return engine->engageChannelToTape();
}

// Answers true only on the first call: the exchange sets the shown flag and hands back its old
// value, so every later call answers false.
bool ConsoleSurface::takeChannelToTapeNotice() noexcept
{
    return ! std::exchange (engine->channelToTapeWarningShown, true);
}

void ConsoleSurface::followTapeReturnPans()
{
    engine->followTapeReturnPans();
}

//==============================================================================
UnitSerials ConsoleSurface::unitSerials() const noexcept
{
    return { engine->unitCharacter.serial, engine->tapeDeck.unit.serial };
}

void ConsoleSurface::rollNewUnit()
{
    engine->rollNewUnit();
}

bool ConsoleSurface::loadUnitFile (const juce::File& file)
{
    return engine->loadUnitFile (file);
}

bool ConsoleSurface::saveUnitFile (const juce::File& file, const juce::String& name)
{
    return engine->saveUnitFile (file, name);
}

bool ConsoleSurface::pinCurrentUnit()
{
    return engine->pinCurrentUnit();
}

bool ConsoleSurface::recallPinnedUnit()
{
    return engine->recallPinnedUnit();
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
        // The identifier is read after its flag has been cleared, from the engine's last user
        // edit.
        changes.editedParameterId = engine->lastUserEditId;
    }

    changes.insertsChanged = engine->insertsChangedPending.exchange (false);
    changes.channelFilesChanged = engine->channelFilesChangedPending.exchange (false);
    return changes;
}

// Sets the same pending flag the engine raises, so the next takeChanges reports
// channelFilesChanged.
void ConsoleSurface::requestStripResync() noexcept
{
    engine->channelFilesChangedPending = true;
}

juce::AudioProcessor& ConsoleSurface::audioProcessor() const noexcept
{
    return *engine;
}

//==============================================================================
InsertSurface ConsoleSurface::inserts() const noexcept
{
    return InsertSurface (*engine);
}

// The factory is stored in a static member of ConsoleProcessor, so it is shared by every processor
// and not held by this surface.
void ConsoleSurface::setEditorFactory (EditorFactory factory) noexcept
{
    ConsoleProcessor::editorFactory = factory;
}

//==============================================================================
ChannelFileInfo ConsoleSurface::channelFile (int channel) const
{
    if (! juce::isPositiveAndBelow (channel, 32))
        return {};

    const auto& slot = engine->channelFileSlots[channel];
    ChannelFileInfo info;
    info.loaded = slot.isLoaded();
    info.path = slot.path;
    info.fileName = slot.fileName;
    info.lengthInSamples = slot.lengthInSamples;
    info.numChannels = slot.numChannels;
    info.sourceChannel = slot.sourceChannel.load();
    info.refusalReason = slot.refusalReason;
    info.loading = engine->isChannelFileLoading (channel);
    // A file counts as unreadable only when it is loaded and its reader has failed; an empty slot
    // is never reported as unreadable.
    info.unreadable = info.loaded && slot.readerFailed();
    info.readFailures = slot.readFailures();
    info.readError = slot.lastReadError();
    return info;
}

void ConsoleSurface::loadChannelFileInBackground (int channel, const juce::String& path,
                                                  std::function<void (bool attached, const juce::String& refusal)> onDone)
{
    engine->loadChannelFileInBackground (channel, path, std::nullopt, std::move (onDone));
}

// A channel outside 0..31 reports zero blocks behind, the same as a channel that is keeping up.
juce::uint32 ConsoleSurface::channelFileBlocksBehind (int channel) const noexcept
{
    return juce::isPositiveAndBelow (channel, 32) ? engine->channelFileSlots[channel].blocksBehind() : 0;
}

bool ConsoleSurface::loadChannelFile (int channel, const juce::String& path)
{
    return engine->loadChannelFile (channel, path, -1);
}

// Only the slot's source channel is stored here; the value is passed on without any check against
// the number of channels the file has.
void ConsoleSurface::setChannelFileSource (int channel, int sourceChannel) noexcept
{
    if (juce::isPositiveAndBelow (channel, 32))
        engine->channelFileSlots[channel].sourceChannel = sourceChannel;
}

void ConsoleSurface::clearChannelFile (int channel)
{
    engine->clearChannelFile (channel);
}

// Asks the engine to work out the session length again, for example after a channel file has been
// loaded or cleared.
void ConsoleSurface::updateSessionLength()
{
    engine->updateSessionLength();
}

//==============================================================================
juce::File ConsoleSurface::currentSessionFile() const
{
    return engine->currentSessionFile;
}

void ConsoleSurface::relinkMissingFileInBackground (int channel, const juce::File& file, std::function<void (bool relinked)> onDone)
{
    engine->relinkMissingFileInBackground (channel, file, std::move (onDone));
}

void ConsoleSurface::cancelSessionLoad()
{
    engine->cancelSessionLoad();
}

void ConsoleSurface::loadSessionInBackground (const juce::File& file, std::function<void (bool loaded)> onFinished)
{
    engine->loadSessionInBackground (file, std::move (onFinished));
}

bool ConsoleSurface::saveSession (const juce::File& file)
{
    return engine->saveSession (file);
}

bool ConsoleSurface::saveSessionInBackground (const juce::File& file, std::function<void (bool)> onFinished)
{
    return engine->saveSessionInBackground (file, std::move (onFinished));
}

bool ConsoleSurface::isSavingSession() const noexcept
{
    return engine->isSavingSession();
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

uint32_t ConsoleSurface::sessionGeneration() const noexcept
{
    return engine->getSessionGeneration();
}

// Hands out a reference to the engine's own list and not a copy, so it shows any later change the
// engine makes to that list.
const std::vector<MissingFileEntry>& ConsoleSurface::missingFiles() const noexcept
{
    return engine->missingFileEntries;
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

// The progress callback and the optional failure text are passed on unchanged; lastRenderFailure
// reads the failure text again later, from the engine's last render statistics.
bool ConsoleSurface::renderToFile (RenderTarget target, int index, const RenderFormat& format, const juce::File& output,
                                   double sampleRate, std::function<bool (double, double)> progress,
                                   juce::String* failureText)
{
    return engine->renderToFile (target, index, format, output, sampleRate, std::move (progress), failureText);
}

juce::String ConsoleSurface::lastRenderFailure() const
{
    return engine->lastRenderStatistics.failureText;
}

juce::String ConsoleSurface::renderUnderWayReason() const
{
    return engine->renderUnderWayReason();
}

juce::String ConsoleSurface::renderWaitReason (juce::uint32 minWaitMs) const
{
    return engine->renderWaitReason (minWaitMs);
}

bool ConsoleSurface::abandonRender()
{
    return engine->abandonRender();
}
