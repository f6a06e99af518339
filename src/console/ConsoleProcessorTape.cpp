/*
 * Puts the tape machine into and out of the console's signal path and runs its part of each audio
 * block. The message-thread switches change the model's tapeSystem and the deck.
 * publishTapeCommands then posts the requested routing mode, the mix target and the quality-change
 * count under one sequence. updateTapeRoutingForBlock takes those values on the audio side and
 * drains the render pipeline before each change. It then turns the mix gain into a start and end
 * level for the block, which processTapeTracks uses to shape the 16 tracks. Channel mode saves the
 * return channels' names and pans and the channel count on entry, and takeChannelsOffTape restores
 * them. Render blocks take the same paths with BlockKind::render, which queues pan changes and
 * leaves names and events alone.
 */
#include "ConsoleProcessor.h"

#include "engine/BlockHelpers.h"

#include <cmath>

/*  The tape machine in the console: the routing commands that put it in the
    signal path (channels 1-16 onto tracks 1-16 with their returns on
    channels 17-32, or the eight buses onto track pairs into the master), the
    mode switch and tape mix of each block, and the two tape sections of the
    block.
*/

//==============================================================================
juce::String ConsoleProcessor::getChannelDisplayName (int c) const
{
    // An index outside the 32 channels gives an empty name, not an exception.
    if (c < 0 || c >= 32)
        return {};

    // A name the user gave the channel always wins over the numbered form.
    if (consoleModel.channels[c].name.isNotEmpty())
        return consoleModel.channels[c].name;

    // With host track "Drums" and c = 3 the result is "Drums - Ch 4"; with no host track name it
    // is just "Ch 4".
    const auto number = "Ch " + juce::String (c + 1);
    return consoleModel.hostTrackName.isEmpty() ? number : consoleModel.hostTrackName + " - " + number;
}

// Gives the tape machine a unit only once. A nonzero serial in the model means a unit exists, and
// the call changes nothing.
void ConsoleProcessor::rollTapeUnitIfNone()
{
    auto& tape = consoleModel.tapeSystem;

    if (tape.serial != 0)
        return;

    // The new unit's hiss seeds come with a preparation, made while the
    // audio is held away from the machine.
    beginAudioHold();
    tapeDeck.unit.roll();
    // Mirrors the new serial into the model, so the next call returns at the check above.
    tape.serial = tapeDeck.unit.serial;

    // Before any sample rate is known the deck is not prepared here, but the rolled serial still
    // stands.
    if (sampleRate > 0.0)
        tapeDeck.prepare (sampleRate);

    endAudioHold();
}

// Turning on is refused without a word while channel mode is on, so it never overrides channel
// routing. Turning off acts only from bus mode and leaves lastRoutingMode at buses, so a later
// setChannelToTape (true) brings bus mode back.
void ConsoleProcessor::setBusToTape (bool on)
{
    auto& tape = consoleModel.tapeSystem;
    diagnosticsEvents.push (ROUTING_CHANGED, 301, on ? 1 : 0, 0.0f);

    if (on)
    {
        if (tape.enabled && tape.routingMode == tapeRoutingChannels)
            return;

        tape.enabled = true;
        tape.routingMode = tapeRoutingBuses;
        tape.lastRoutingMode = tapeRoutingBuses;
        tapeDeck.setActive (true);
        // Bus mode selects the drive bank with true, and channel mode passes false.
        tapeDeck.selectDriveBank (true);
        // The unit is rolled before the commands are published, so the audio side never gets a
        // request without a serial.
        rollTapeUnitIfNone();
        // Bus mode marks all 16 tracks active.
        std::fill (std::begin (tape.trackActive), std::end (tape.trackActive), true);
        requestedRoutingMode = tapeRoutingBuses;
        tapeMixTarget = 1.0f;
        // Publishing last lets the audio thread see the routing mode and mix target of one switch
        // together.
        publishTapeCommands();
        return;
    }

    if (tape.routingMode != tapeRoutingBuses)
        return;

    // The deck stays active here. The audio side turns it off only once the mix has faded to
    // silence.
    tape.enabled = false;
    tape.routingMode = tapeRoutingOff;
    std::fill (std::begin (tape.trackActive), std::end (tape.trackActive), false);
    requestedRoutingMode = tapeRoutingOff;
    tapeMixTarget = 0.0f;
    publishTapeCommands();
}

// Returns false only when channel mode is refused because files sit on channels 17-32. Otherwise
// it switches and returns true.
bool ConsoleProcessor::setChannelToTape (bool on)
{
    auto& tape = consoleModel.tapeSystem;

    if (on)
    {
        // "On" brings back whichever mode was last on, so after bus mode was switched off this
        // turns bus mode on again.
        if (tape.lastRoutingMode == tapeRoutingBuses)
        {
            setBusToTape (true);
            diagnosticsEvents.push (TAPE_ENABLED, 1, 0, 0.0f);
            return true;
        }

        // The returns take over channels 17-32: their files would be lost.
        if (channelToTapeRefused())
            return false;

        putChannelsOnTape (BlockKind::live);
        diagnosticsEvents.push (TAPE_ENABLED, 1, 0, 0.0f);
        return true;
    }

    // With neither mode on there is nothing to take off: the return
    // channels, the links and the remembered mode stay as they are.
    if (tape.routingMode != tapeRoutingBuses && tape.routingMode != tapeRoutingChannels)
        return true;

    // The mode being left is remembered before it is taken down. Example: bus mode on, then off,
    // stores buses, and the next on calls setBusToTape (true).
    tape.lastRoutingMode = tape.routingMode;

    if (tape.routingMode == tapeRoutingBuses)
        setBusToTape (false);
    else
        takeChannelsOffTape (BlockKind::live);

    diagnosticsEvents.push (TAPE_ENABLED, 0, 0, 0.0f);
    return true;
}

// Channel i feeds track i, and its return plays on channel i + 16. For example, channel 3 (index
// 2) returns on channel 19 (index 18).
void ConsoleProcessor::putChannelsOnTape (BlockKind kind)
{
    auto& tape = consoleModel.tapeSystem;
    // Read before any flag changes. A repeated call in channel mode then does not overwrite the
    // saved pre-tape state with the tape-mode values.
    const bool wasChannelMode = tape.enabled && tape.routingMode == tapeRoutingChannels;

    // A render switches the desk for its own time and back: the returns'
    // names, the unit roll (done before its first block) and the events
    // are the message thread's.
    const bool messageThread = kind == BlockKind::live;

    tape.enabled = true;
    tape.routingMode = tapeRoutingChannels;
    tape.lastRoutingMode = tapeRoutingChannels;
    tapeDeck.setActive (true);
    tapeDeck.selectDriveBank (false);
    requestedRoutingMode = tapeRoutingChannels;
    tapeMixTarget = 1.0f;
    publishTapeCommands();

    if (messageThread)
        rollTapeUnitIfNone();

    // The channel count from before tape is saved only on entry, so takeChannelsOffTape can shrink
    // back to it.
    if (! wasChannelMode)
        tape.preTapeChannelCount = consoleModel.enabledChannels;

    // The desk is widened to 32 channels so the returns exist. It is never narrowed here.
    if (appliedChannelCount < 32)
    {
        appliedChannelCount = 32;
        consoleModel.enabledChannels = 32;

        if (messageThread)
            diagnosticsEvents.push (SLOT_COUNT, 32, 0, 0.0f);
    }

    for (int i = 0; i < 16; ++i)
    {
        const int r = i + 16;
        tape.trackActive[i] = true;
        consoleModel.channels[i].sendToTape = true;

        if (! wasChannelMode)
        {
            // The return's own name and pan are saved only on entry, so leaving tape can put them
            // back.
            if (messageThread)
                tape.preTapeName[i] = consoleModel.channels[r].name;

            if (const auto* value = channelPanValues[r])
                tape.preTapePan[i] = value->load();
        }

        if (const auto* source = channelPanValues[i])
        {
            // The return starts with its source channel's pan. followTapeReturnPans keeps it
            // following afterwards.
            setPanFromTapeRouting (r, source->load(), kind);

            if (messageThread)
                consoleModel.channels[r].name = getChannelDisplayName (i) + " [Tape]";
        }
    }

    // Link entries 8-15 copy entries 0-7, so the returns are linked as their sources are.
    for (int j = 0; j < 8; ++j)
    {
        consoleModel.stereoLink[8 + j] = consoleModel.stereoLink[j];
        consoleModel.stereoFullLink[8 + j] = consoleModel.stereoFullLink[j];
    }
}

// Reverses putChannelsOnTape for the returns' names, pans, links and channel count. The deck stays
// active until the audio side has faded the mix out.
void ConsoleProcessor::takeChannelsOffTape (BlockKind kind)
{
    auto& tape = consoleModel.tapeSystem;
    const bool messageThread = kind == BlockKind::live;

    tape.enabled = false;
    tape.routingMode = tapeRoutingOff;
    requestedRoutingMode = tapeRoutingOff;
    tapeMixTarget = 0.0f;
    publishTapeCommands();

    for (int i = 0; i < 16; ++i)
    {
        const int r = i + 16;
        tape.trackActive[i] = false;
        consoleModel.channels[i].sendToTape = false;

        if (messageThread)
        {
            // Without a saved name the return gets its plain number, e.g. index 20 becomes "Ch
            // 21".
            consoleModel.channels[r].name = tape.preTapeName[i].isNotEmpty() ? tape.preTapeName[i]
                                                                      : "Ch " + juce::String (r + 1);
            tape.preTapeName[i].clear();
        }

        // -1000 marks "no pan saved", so any value above -999 is restored. Each slot is reset to
        // that mark afterwards.
        if (tape.preTapePan[i] > -999.0f)
            setPanFromTapeRouting (r, tape.preTapePan[i], kind);

        tape.preTapePan[i] = -1000.0f;
    }

    // The return links are cleared, not restored to what they were before tape.
    for (int p = 8; p < 16; ++p)
        consoleModel.stereoLink[p] = consoleModel.stereoFullLink[p] = false;

    // The channel count shrinks back only when no file is loaded on channels 17-32. Otherwise it
    // stays at 32 and the saved count is kept for a later call.
    if (tape.preTapeChannelCount >= 1 && ! anyChannelFileLoaded (16, 31))
    {
        // The saved count goes through roundChannelCount before it is applied to both the applied
        // and the model count.
        const int count = roundChannelCount (tape.preTapeChannelCount);
        appliedChannelCount = consoleModel.enabledChannels = count;
        tape.preTapeChannelCount = 0;

        if (messageThread)
            diagnosticsEvents.push (SLOT_COUNT, count, 0, 0.0f);
    }
}

// A channel without a pan parameter is skipped. The pan is given in the parameter's own units and
// converted to 0-1 on the way.
void ConsoleProcessor::setPanFromTapeRouting (int channel, float pan, BlockKind kind)
{
    auto* parameter = channelPanParameters[channel];

    if (parameter == nullptr)
        return;

    // A render's block applies what it queues before its stages run.
    if (kind == BlockKind::render)
        parameterQueue.push (parameter, parameter->convertTo0to1 (pan));
    else
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (pan));
}

// Switches the desk during a render without rolling a unit or touching the returns' names. It
// leaves the mode alone when it already matches, when channel mode is refused, or when no tape
// unit exists yet.
void ConsoleProcessor::switchTapeModeForRender (int mode)
{
    auto& tape = consoleModel.tapeSystem;
    // A disabled machine counts as off whatever routingMode still holds.
    const int current = tape.enabled ? (int) tape.routingMode : tapeRoutingOff;

    // As the section recall switches the live desk: the channels are not
    // put on tape over files on channels 17-32, and the machine's unit was
    // rolled before the render.
    if (mode == current || (mode == tapeRoutingChannels && channelToTapeRefused())
        || (mode != tapeRoutingOff && tape.serial == 0))
        return;

    if (current != tapeRoutingOff)
    {
        // The mode left is remembered, as on the live desk.
        tape.lastRoutingMode = current;

        if (current == tapeRoutingChannels)
            takeChannelsOffTape (BlockKind::render);
        else
            setBusToTape (false);
    }

    if (mode == tapeRoutingChannels)
        putChannelsOnTape (BlockKind::render);
    else if (mode == tapeRoutingBuses)
        setBusToTape (true);
}

// Only the standalone host refuses, and only while any file is loaded on channels 17-32 (indices
// 16-31).
bool ConsoleProcessor::channelToTapeRefused() const
{
    return standaloneHost && anyChannelFileLoaded (16, 31);
}

// Forces channel mode even when bus mode was the last one on. It takes the buses down and records
// channels as the last mode, so setChannelToTape (true) takes its channel branch.
bool ConsoleProcessor::engageChannelToTape()
{
    diagnosticsEvents.push (ROUTING_CHANGED, 300, 1, 0.0f);

    if (channelToTapeRefused())
        return false;

    if (consoleModel.tapeSystem.routingMode == tapeRoutingBuses)
        setBusToTape (false);

    consoleModel.tapeSystem.lastRoutingMode = tapeRoutingChannels;
    return setChannelToTape (true);
}

void ConsoleProcessor::setTapeSpeed (int speedIndex)
{
    // Speeds outside 0-2 are clamped, e.g. 5 becomes 2, and the clamped index goes to both the
    // model and the deck.
    consoleModel.tapeSystem.speedIndex = juce::jlimit (0, 2, speedIndex);
    tapeDeck.setSpeed (consoleModel.tapeSystem.speedIndex);
}

void ConsoleProcessor::setTapeQuality (int qualityTier)
{
    const int tier = juce::jlimit (0, 2, qualityTier);
    consoleModel.tapeSystem.qualityTier = tier;
    tapeDeck.setQuality (tier);

    // The event is logged only when the tier differs from the last one logged.
    if (lastLoggedTapeQuality != tier)
    {
        diagnosticsEvents.push (QUALITY_CHANGED, tier, lastLoggedTapeQuality, 0.0f);
        lastLoggedTapeQuality = tier;
    }

    // The next blocks fade from the last output into the new tier.
    ++qualityChangeCount;
    publishTapeCommands();
}

void ConsoleProcessor::publishTapeCommands() noexcept
{
    // Single writer: the message thread.
    tapeCommands.sequence.beginWrite();
    // The three relaxed stores sit between beginWrite and endWrite, so a reader of the sequence
    // takes all three from one publish.
    tapeCommands.requestedRoutingMode.store (requestedRoutingMode, std::memory_order_relaxed);
    tapeCommands.tapeMixTarget.store (tapeMixTarget, std::memory_order_relaxed);
    tapeCommands.qualityChanges.store (qualityChangeCount, std::memory_order_relaxed);
    tapeCommands.sequence.endWrite();
}

// Runs on the audio side. The lambda reads the three values only when the sequence differs from
// appliedTapeCommandSequence, and changed tells whether it did.
void ConsoleProcessor::applyTapeCommands() noexcept
{
    int requested = 0;
    float mixTarget = 0.0f;
    uint32_t qualityChanges = 0;

    const bool changed = tapeCommands.sequence.takeIfChanged (appliedTapeCommandSequence, [&]
    {
        requested = tapeCommands.requestedRoutingMode.load (std::memory_order_relaxed);
        mixTarget = tapeCommands.tapeMixTarget.load (std::memory_order_relaxed);
        qualityChanges = tapeCommands.qualityChanges.load (std::memory_order_relaxed);
    });

    if (! changed)
        return;

    blockRequestedRoutingMode = requested;
    // The mix moves to its new target through the gain's ramp, not in one step.
    tapeMixGain.setTargetValue (mixTarget);

    // A publish that changes only routing or mix leaves the count equal, so it starts no
    // crossfade.
    if (qualityChanges != appliedQualityChanges)
    {
        appliedQualityChanges = qualityChanges;
        masterSection.startQualityCrossfade();
    }
}

// Takes the current command values straight onto the block side without waiting for a block. It
// marks the sequence as applied, so the next block's check finds nothing new and starts no quality
// crossfade.
void ConsoleProcessor::settleTapeCommands() noexcept
{
    publishTapeCommands();
    appliedTapeCommandSequence = tapeCommands.sequence.current();
    appliedQualityChanges = qualityChangeCount;
    blockRequestedRoutingMode = requestedRoutingMode;
    tapeMixGain.setTargetValue (tapeMixTarget);
}

void ConsoleProcessor::followTapeReturnPans (BlockKind kind)
{
    const auto& tape = consoleModel.tapeSystem;

    // Only in channel mode with the deck running do returns follow their sources.
    if (! (tapeDeck.running.load() && tape.enabled && tape.routingMode == tapeRoutingChannels))
        return;

    const AutomationApplyingScope applying (automationManager);

    // The return's pan is rewritten only when it differs from its source by more than 1e-4 in
    // parameter units, so matching pans cause no host notifications. Inactive tracks or missing
    // parameters are skipped.
    for (int i = 0; i < 16; ++i)
    {
        auto* source = channelPanParameters[i];
        auto* target = channelPanParameters[i + 16];

        if (! tape.trackActive[i] || source == nullptr || target == nullptr)
            continue;

        const auto sourceValue = source->convertFrom0to1 (source->getValue());
        const auto targetValue = target->convertFrom0to1 (target->getValue());

        if (std::abs (sourceValue - targetValue) > 1.0e-4f)
            setPanFromTapeRouting (i + 16, sourceValue, kind);
    }
}

//==============================================================================
void ConsoleProcessor::updateTapeRoutingForBlock (BlockContext& block) noexcept
{
    // Setter and command changes made since the last block apply whole
    // from here on; on a pipelined render, after the blocks before it.
    if (tapeDeck.hasPendingChanges())
    {
        // Draining first lets blocks already in flight finish with the old deck settings.
        drainRenderPipeline();
        tapeDeck.applyPendingChanges();
    }

    if (tapeCommands.sequence.current() != appliedTapeCommandSequence)
    {
        drainRenderPipeline();
        applyTapeCommands();
    }

    const int requested = blockRequestedRoutingMode;

    // A new non-off request activates the deck at once. Turning off waits for the fade below.
    if (requested != tapeRoutingOff && activeRoutingMode != requested)
    {
        drainRenderPipeline();
        activeRoutingMode = requested;
        tapeDeck.setActive (true);
    }

    // For example, a mix falling from 1 toward 0 gives this block a start level read before skip
    // and an end level read after it, and the tracks are ramped linearly between the two.
    tapeFadeLevels[0] = tapeMixGain.getCurrentValue();
    tapeMixGain.skip (block.numSamples);
    tapeFadeLevels[1] = tapeMixGain.getCurrentValue();

    // The deck is turned off only once the requested off mode has faded to at most 1e-4, so the
    // fade-out is still heard.
    if (requested == tapeRoutingOff && tapeFadeLevels[1] <= 1e-4f && activeRoutingMode != tapeRoutingOff)
    {
        drainRenderPipeline();
        activeRoutingMode = tapeRoutingOff;
        tapeDeck.setActive (false);
    }

    block.tapeMixStart = tapeFadeLevels[0];
    block.tapeMixEnd = tapeFadeLevels[1];
}

void ConsoleProcessor::processTapeTracks (BlockContext& block) noexcept
{
    const int n = block.numSamples;
    auto& tracksBuffer = *block.tapeTracks;

    // A buffer shorter than the block leaves the tracks and meters untouched.
    if (tracksBuffer.getNumSamples() < n)
        return;

    const bool channelMode = block.routingMode == tapeRoutingChannels;
    float* tracks[16];
    bool active[16];

    for (int t = 0; t < 16; ++t)
    {
        tracks[t] = tracksBuffer.getWritePointer (t);
        // A track counts as active when BlockHelpers::anySampleAbove finds a sample above 1e-10.
        active[t] = BlockHelpers::anySampleAbove (tracks[t], n, 1e-10f);
    }

    // The silent tracks are skipped: their chains wait. On a render with
    // helpers the tracks go in groups of four over the threads.
    bool finite[16];

    if (block.helpers != nullptr)
        tapeDeck.processTracksInGroups (tracks, active, finite, n,
                                           [&block] (int groups, auto& task) { runBlockTasks (block, groups, task); });
    else
        tapeDeck.processTracks (tracks, active, finite, n);

    for (int t = 0; t < 16; ++t)
    {
        // A track whose chain went non-finite is silenced for the block and
        // starts again from rest.
        const bool heldNonFinite = active[t] && ! finite[t];

        // Only a track that was processed and came out non-finite is cleared and reset.
        if (containNonFinite (heldNonFinite, 43 + t, 300 + t))
        {
            tracksBuffer.clear (t, 0, n);
            tapeDeck.resetTrack (t);
        }

        // Silent tracks show silenceDb and do not read the deck's meter.
        meterSnapshot.tapeTrackPeak[t] = active[t] ? tapeDeck.getTrackMeterDb (t) : MeterSnapshot::silenceDb;

        // In bus mode every track takes part in the crosstalk.
        if (! channelMode)
            active[t] = true;
    }

    tapeDeck.applyCrosstalk (tracks, active, n);

    // The ramp is skipped when both ends are at full mix (at least 0.9999).
    if (block.tapeMixStart < 0.9999f || block.tapeMixEnd < 0.9999f)
        for (int t = 0; t < 16; ++t)
            tracksBuffer.applyGainRamp (t, 0, n, block.tapeMixStart, block.tapeMixEnd);

    // Channel mode pans each track pair's outputs with the cosine and sine of the channel's pan
    // angle. Bus mode passes no pan tables.
    if (channelMode)
    {
        float panCos[16], panSin[16];

        for (int t = 0; t < 16; ++t)
        {
            const float pan = block.parameters->overridable (OverrideTable::channelPan, t);
            const float theta = BlockHelpers::panAngle (pan);
            panCos[t] = std::cos (theta);
            panSin[t] = std::sin (theta);
        }

        tapeDeck.processOutputPairs (tracksBuffer, n, panCos, panSin);
    }
    else
    {
        tapeDeck.processOutputPairs (tracksBuffer, n, nullptr, nullptr);
    }

    meterSnapshot.tapeOutPeakL = tapeDeck.getOutputMeterLeftDb();
    meterSnapshot.tapeOutPeakR = tapeDeck.getOutputMeterRightDb();

    // Bus mode adds the tracks into the master in pairs: pair p sends track 2p to the left and 2p
    // + 1 to the right, e.g. p = 3 sends tracks 6 and 7.
    if (! channelMode)
    {
        for (int p = 0; p < 8; ++p)
        {
            block.master->addFrom (0, 0, tracksBuffer, 2 * p, 0, n);
            block.master->addFrom (1, 0, tracksBuffer, 2 * p + 1, 0, n);
        }
    }
}
