#include "AutomationSurface.h"

#include "ConsoleProcessor.h"

//==============================================================================
bool AutomationSurface::channelArmed (int channel) const noexcept
{
    return juce::isPositiveAndBelow (channel, 32) && engine->automationManager().channelArmed[channel].load();
}

bool AutomationSurface::busArmed (int bus) const noexcept
{
    return juce::isPositiveAndBelow (bus, 8) && engine->automationManager().busArmed[bus].load();
}

bool AutomationSurface::masterArmed() const noexcept
{
    return engine->automationManager().masterArmed.load();
}

bool AutomationSurface::auxArmed (int auxReturn) const noexcept
{
    return juce::isPositiveAndBelow (auxReturn, 2) && engine->automationManager().auxArmed[auxReturn].load();
}

void AutomationSurface::setChannelArmed (int channel, bool armed)
{
    engine->automationManager().setChannelArmed (channel, armed);
}

void AutomationSurface::setBusArmed (int bus, bool armed)
{
    if (juce::isPositiveAndBelow (bus, 8))
        setFlag (engine->automationManager().busArmed[bus], armed, 100 + bus);
}

void AutomationSurface::setMasterArmed (bool armed)
{
    setFlag (engine->automationManager().masterArmed, armed, 200);
}

void AutomationSurface::setAuxArmed (int auxReturn, bool armed)
{
    if (juce::isPositiveAndBelow (auxReturn, 2))
        setFlag (engine->automationManager().auxArmed[auxReturn], armed, 50 + auxReturn);
}

void AutomationSurface::setFlag (std::atomic<bool>& flag, bool armed, int stripCode)
{
    if (flag.exchange (armed) != armed)
        engine->diagnosticsEvents().push (ARM_CHANGED, stripCode, armed ? 1 : 0, 0.0f);
}

void AutomationSurface::armAll (int channelCount)
{
    engine->automationManager().armAll (channelCount);
}

void AutomationSurface::disarmAll()
{
    engine->automationManager().disarmAll();
}

//==============================================================================
std::vector<AutomationPass> AutomationSurface::copyPasses() const
{
    return engine->automationManager().copyPasses();
}

int AutomationSurface::addPass()
{
    return engine->automationManager().addPass();
}

bool AutomationSurface::removePass (int index)
{
    return engine->automationManager().removePass (index);
}

bool AutomationSurface::clearPass (int index)
{
    return engine->automationManager().clearPass (index);
}

bool AutomationSurface::setPassMode (int index, int mode)
{
    return engine->automationManager().setPassMode (index, mode);
}

void AutomationSurface::setPassLocked (int index, bool locked)
{
    engine->automationManager().setPassLocked (index, locked);
}

void AutomationSurface::renamePass (int index, const juce::String& name)
{
    engine->automationManager().renamePass (index, name);
}

bool AutomationSurface::anyPassRecording() const
{
    return engine->automationManager().anyPassRecording();
}

bool AutomationSurface::anyPassAutoOn() const
{
    return engine->automationManager().anyPassAutoOn();
}

int AutomationSurface::revision() const noexcept
{
    return engine->automationManager().getRevision();
}

//==============================================================================
bool AutomationSurface::hasAutomation (const juce::String& id) const
{
    return engine->automationManager().hasAutomation (id);
}

bool AutomationSurface::automatedValueAt (const juce::String& id, double seconds, float& value) const
{
    // The audio thread may swap the passes' view at any moment: the lookup
    // holds the store's lock.
    auto& automation = engine->automationManager();
    const juce::ScopedLock lock (automation.mutex);
    return automation.automatedValueAt (id, seconds, value);
}

bool AutomationSurface::hasMovesWithPrefix (const juce::String& prefix) const
{
    return engine->automationManager().hasMovesWithPrefix (prefix);
}

void AutomationSurface::collectInsertSlotPrefixes (juce::StringArray& all, juce::StringArray& inLockedPasses) const
{
    engine->automationManager().collectInsertSlotPrefixes (all, inLockedPasses);
}

void AutomationSurface::deleteMovesWithPrefix (const juce::String& prefix, bool includeLocked)
{
    engine->automationManager().deleteMovesWithPrefix (prefix, includeLocked);
}

void AutomationSurface::deleteMovesAndRestore (const juce::String& prefix)
{
    engine->automationManager().deleteMovesAndRestore (prefix);
}

void AutomationSurface::setSwitchOldValue (const juce::String& id, float oldValue)
{
    engine->automationManager().setSwitchOldValue (id, oldValue);
}

//==============================================================================
AutomationSurface::Status AutomationSurface::status() const noexcept
{
    const auto& automation = engine->automationManager();
    Status now;
    now.playing = automation.audioPlaying.load() && automation.audioTimeValid.load();
    now.seconds = automation.audioTime.load();
    now.undoAvailable = automation.undoAvailable.load();
    return now;
}

AutomationSurface::UndoOffer AutomationSurface::undoOffer() const
{
    return engine->automationManager().getUndoOffer();
}

bool AutomationSurface::undoLastRun()
{
    return engine->automationManager().undoLastRun();
}

//==============================================================================
AutomationSurface::ApplyingScope::ApplyingScope (const AutomationSurface& surface) noexcept
    : scope (surface.engine->automationManager())
{
}
