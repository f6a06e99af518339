/*
 * Gathers the console-wide commands: clearing the processing stages' state, returning the whole
 * desk to defaults, setting the enabled channel count, reporting stereo links and applying tape
 * settings. resetEngine wraps clearStageStates in the audio hold. resetConsole takes a single hold
 * around everything, raises bulkOperationActive, and ends by calling resetEngine while that hold
 * is still held.
 */
#include "ConsoleProcessor.h"
#include "StageSnap.h"
#include "engine/ParameterIds.h"

/*  Console-wide commands: Reset Engine, resetting the whole console, the
    enabled channel count. Every one that rewrites state the block is using
    runs inside the audio hold, so no block sees half of it.
*/

namespace
{
    using StageSnap::settle;
}

// Settles each section, resets the tape deck and zeroes every insert slot's fault counters and
// flags. It takes no hold of its own, so its callers run it inside one.
void ConsoleProcessor::clearStageStates() noexcept
{
    masterSection.settle();

    busSection.settle();
    auxReturnSection.settle();

    tapeDeck.reset();

    channelSection.settle();

    auto clearFault = [] (InsertSlot& slot)
    {
        slot.nonFiniteCount = 0;
        slot.faulted = false;
        slot.nanLogged = false;
        slot.overrunCount = 0;
    };

    inserts.forEachSlot ([&clearFault] (InsertSlot& slot, InsertParamListener&) { clearFault (slot); });

    faultPending.store (false);
    inputNanLogged = false;
    publishGainReduction();
}

void ConsoleProcessor::resetEngine()
{
    // An engine with no sample rate yet is left untouched, and no event is logged.
    if (sampleRate <= 0.0)
        return;

    beginAudioHold();
    clearStageStates();
    endAudioHold();

    diagnosticsEvents.push (ENGINE_RESET, 0, 0, 0.0f);
}

void ConsoleProcessor::resetConsole()
{
    diagnosticsEvents.push (CONSOLE_RESET, 1, 0, 0.0f);

    // One hold around the whole reset: the unloads inside do not suspend
    // processing one by one, and no block sees a half-reset desk.
    beginAudioHold();
    bulkOperationActive = true;

    unloadAllInserts();

    // Only ranged parameters whose IDs pass isConsoleParameterId go back to their defaults, and
    // the host is notified of each; every other parameter keeps its value.
    for (auto* parameter : getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);

        if (ranged != nullptr && isConsoleParameterId (ranged->getParameterID()))
            ranged->setValueNotifyingHost (ranged->getDefaultValue());
    }

    consoleModel.resetStripsAndLinks();

    // The count is set directly rather than through setEnabledChannelCount, so no SLOT_COUNT event
    // is pushed.
    consoleModel.enabledChannels = 8;
    appliedChannelCount = 8;

    automationManager.loadFromXml (nullptr);
    automationManager.disarmAll();

    // The desk keeps its tape unit; the machine stops with flat drives.
    auto& tape = consoleModel.tapeSystem;
    tape.serial = tapeDeck.unit.serial;
    tapeDeck.running = false;

    for (int bank = 0; bank < 2; ++bank)
    {
        for (int t = 0; t < 16; ++t)
            tapeDeck.setBankTrackDriveDb (bank, t, 0.0f);

        tapeDeck.setBankOutputDriveDb (bank, 0.0f);
    }

    tapeDeck.setQuality (juce::jlimit (0, 2, (int) tape.qualityTier));
    tapeDeck.setSpeed (juce::jlimit (0, 2, (int) tape.speedIndex));

    activeRoutingMode = 0;
    requestedRoutingMode = 0;
    tapeMixTarget = 0.0f;
    tapeMixGain.setCurrentAndTargetValue (0.0f);
    tapeFadeLevels[0] = tapeFadeLevels[1] = 0.0f;
    settleTapeCommands();

    // resetEngine takes its own hold inside this one and does nothing without a sample rate.
    if (sampleRate > 0.0)
        resetEngine();

    bulkOperationActive = false;
    endAudioHold();
}

// Matches by prefix: "aux1_", "aux2_", "master_", any of the 32 channel prefixes or any of the 8
// bus prefixes.
bool ConsoleProcessor::isConsoleParameterId (const juce::String& id)
{
    if (id.startsWith ("aux1_") || id.startsWith ("aux2_") || id.startsWith ("master_"))
        return true;

    for (int c = 0; c < 32; ++c)
        if (id.startsWith (ParameterIds::channel (c)))
            return true;

    for (int b = 0; b < 8; ++b)
        if (id.startsWith (ParameterIds::bus (b)))
            return true;

    return false;
}

void ConsoleProcessor::setEnabledChannelCount (int count)
{
    const int rounded = roundChannelCount (count);
    appliedChannelCount = rounded;
    consoleModel.enabledChannels = rounded;
    diagnosticsEvents.push (SLOT_COUNT, rounded, 0, 0.0f);
}

bool ConsoleProcessor::isStereoPairLinked (int pair) const noexcept
{
    // Pair indices run from 0 to 15, and anything outside that gives false. A full link also
    // counts as linked.
    return juce::isPositiveAndBelow (pair, 16) && (consoleModel.stereoLink[pair] || consoleModel.stereoFullLink[pair]);
}

bool ConsoleProcessor::isStereoFullLinked (int pair) const noexcept
{
    return juce::isPositiveAndBelow (pair, 16) && consoleModel.stereoFullLink[pair];
}

void ConsoleProcessor::applyTapeSettings (bool on, int mode, int speedIndex)
{
    auto& tape = consoleModel.tapeSystem;

    // The speed is clamped to 0..2, and setTapeSpeed runs only when that value differs from the
    // current one.
    if (const int speed = juce::jlimit (0, 2, speedIndex); speed != tape.speedIndex)
        setTapeSpeed (speed);

    const int current = tape.enabled ? (int) tape.routingMode : tapeRoutingOff;
    // Turning it off or passing a negative mode means off. Other modes are clamped, so mode 5
    // becomes 2.
    const int wanted = on && mode >= 0 ? juce::jlimit (0, 2, mode) : tapeRoutingOff;

    if (wanted == current)
        return;

    if (wanted == tapeRoutingOff)
    {
        setChannelToTape (false);
    }
    else if (wanted == tapeRoutingBuses)
    {
        // A move from channel routing to bus routing first releases channel-to-tape.
        if (tape.enabled && tape.routingMode == tapeRoutingChannels)
            setChannelToTape (false);

        setBusToTape (true);
    }
    else
    {
        engageChannelToTape();
    }
}
