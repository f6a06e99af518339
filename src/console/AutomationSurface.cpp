/*
 * Forwards the interface's automation calls to the engine's automation manager. These cover arming
 * flags for channels, buses, the master and aux returns, the pass list, questions about controls
 * and insert-slot prefixes, the audio side's status, and undo of a recording run. Bus, master and
 * aux arming is written here directly to the manager's atomic flags through setFlag. Channel
 * arming, armAll and disarmAll go through the manager's own methods. Among the shown methods, only
 * automatedValueAt takes the manager's mutex itself.
 */
#include "AutomationSurface.h"

#include "ConsoleProcessor.h"

//==============================================================================
bool AutomationSurface::channelArmed (int channel) const noexcept
{
    // isPositiveAndBelow rejects negatives and anything from 32 up before the array is indexed, so
    // channel 40 reads false without touching the array.
    return juce::isPositiveAndBelow (channel, 32) && engine->getAutomationManager().channelArmed[channel].load();
}

bool AutomationSurface::busArmed (int bus) const noexcept
{
    return juce::isPositiveAndBelow (bus, 8) && engine->getAutomationManager().busArmed[bus].load();
}

bool AutomationSurface::masterArmed() const noexcept
{
    return engine->getAutomationManager().masterArmed.load();
}

bool AutomationSurface::auxArmed (int auxReturn) const noexcept
{
    return juce::isPositiveAndBelow (auxReturn, 2) && engine->getAutomationManager().auxArmed[auxReturn].load();
}

void AutomationSurface::setChannelArmed (int channel, bool armed)
{
    engine->getAutomationManager().setChannelArmed (channel, armed);
}

void AutomationSurface::setBusArmed (int bus, bool armed)
{
    // An out-of-range bus is ignored: no flag is written and nothing is logged.
    if (juce::isPositiveAndBelow (bus, 8))
        setFlag (engine->getAutomationManager().busArmed[bus], armed, 100 + bus);
}

void AutomationSurface::setMasterArmed (bool armed)
{
    setFlag (engine->getAutomationManager().masterArmed, armed, 200);
}

void AutomationSurface::setAuxArmed (int auxReturn, bool armed)
{
    if (juce::isPositiveAndBelow (auxReturn, 2))
        setFlag (engine->getAutomationManager().auxArmed[auxReturn], armed, 50 + auxReturn);
}

void AutomationSurface::setFlag (std::atomic<bool>& flag, bool armed, int stripCode)
{
    // exchange stores the new value and returns the old one in one atomic step, so only a real
    // change is logged. Arming bus 3 twice pushes one ARM_CHANGED event with strip code 103 and
    // value 1. The codes used here are 50 + aux return, 100 + bus and 200 for the master.
    if (flag.exchange (armed) != armed)
        engine->getDiagnosticsEvents().push (ARM_CHANGED, stripCode, armed ? 1 : 0, 0.0f);
}

void AutomationSurface::armAll (int channelCount)
{
    engine->getAutomationManager().armAll (channelCount);
}

void AutomationSurface::disarmAll()
{
    engine->getAutomationManager().disarmAll();
}

//==============================================================================
std::vector<AutomationPass> AutomationSurface::copyPasses() const
{
    return engine->getAutomationManager().copyPasses();
}

int AutomationSurface::addPass()
{
    return engine->getAutomationManager().addPass();
}

bool AutomationSurface::removePass (int index)
{
    return engine->getAutomationManager().removePass (index);
}

bool AutomationSurface::clearPass (int index)
{
    return engine->getAutomationManager().clearPass (index);
}

bool AutomationSurface::setPassMode (int index, int mode)
{
    return engine->getAutomationManager().setPassMode (index, mode);
}

void AutomationSurface::setPassLocked (int index, bool locked)
{
    engine->getAutomationManager().setPassLocked (index, locked);
}

void AutomationSurface::renamePass (int index, const juce::String& name)
{
    engine->getAutomationManager().renamePass (index, name);
}

bool AutomationSurface::anyPassRecording() const
{
    return engine->getAutomationManager().anyPassRecording();
}

bool AutomationSurface::anyPassAutoOn() const
{
    return engine->getAutomationManager().anyPassAutoOn();
}

int AutomationSurface::revision() const noexcept
{
    return engine->getAutomationManager().getRevision();
}

//==============================================================================
bool AutomationSurface::hasAutomation (const juce::String& id) const
{
    return engine->getAutomationManager().hasAutomation (id);
}

bool AutomationSurface::automatedValueAt (const juce::String& id, double seconds, float& value) const
{
    // The audio thread may swap the passes' view at any moment: the lookup
    // holds the store's lock.
    auto& automation = engine->getAutomationManager();
    const juce::ScopedLock lock (automation.mutex);
    return automation.automatedValueAt (id, seconds, value);
}

bool AutomationSurface::hasMovesWithPrefix (const juce::String& prefix) const
{
    return engine->getAutomationManager().hasMovesWithPrefix (prefix);
}

void AutomationSurface::collectInsertSlotPrefixes (juce::StringArray& all, juce::StringArray& inLockedPasses) const
{
    engine->getAutomationManager().collectInsertSlotPrefixes (all, inLockedPasses);
}

void AutomationSurface::deleteMovesWithPrefix (const juce::String& prefix, bool includeLocked)
{
    engine->getAutomationManager().deleteMovesWithPrefix (prefix, includeLocked);
}

void AutomationSurface::deleteMovesAndRestore (const juce::String& prefix)
{
    engine->getAutomationManager().deleteMovesAndRestore (prefix);
}

void AutomationSurface::setSwitchOldValue (const juce::String& id, float oldValue)
{
    engine->getAutomationManager().setSwitchOldValue (id, oldValue);
}

//==============================================================================
AutomationSurface::Status AutomationSurface::status() const noexcept
{
    const auto& automation = engine->getAutomationManager();
    Status now;
    // playing is true only when the audio side both plays and has a valid time; seconds is copied
    // either way.
    now.playing = automation.audioPlaying.load() && automation.audioTimeValid.load();
    now.seconds = automation.audioTime.load();
    now.undoAvailable = automation.undoAvailable.load();
    return now;
}

AutomationSurface::UndoOffer AutomationSurface::undoOffer() const
{
    return engine->getAutomationManager().getUndoOffer();
}

bool AutomationSurface::undoLastRun()
{
    // Undo is left entirely to the manager; its false result passes straight through when there
    // was nothing to undo.
    return engine->getAutomationManager().undoLastRun();
}

//==============================================================================
AutomationSurface::ApplyingScope::ApplyingScope (const AutomationSurface& surface) noexcept
    : scope (surface.engine->getAutomationManager())
{
}
