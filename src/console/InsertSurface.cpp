/*
 * Forwards the interface's insert-slot reads, slot commands and plug-in scan controls to the
 * ConsoleProcessor whose pointer the handle holds, and keeps no state of its own. Every slot read
 * goes through the engine's insertRacks().readings lookup, whose result carries nullable slot and
 * prefix pointers. Commands pass the slot address straight through, and the scan folder is read
 * and written under the engine's stateLock.
 */
#include "InsertSurface.h"

#include "ConsoleProcessor.h"

const InsertSlot* InsertSurface::slot (InsertLocationType kind, int strip, int slot) const noexcept
{
    // No range check happens here: the slot pointer comes straight from the readings lookup, so a
    // null from the lookup is passed on unchanged.
    return engine->insertRacks().readings (kind, strip, slot).slot;
}

juce::AudioPluginInstance* InsertSurface::instance (InsertLocationType kind, int strip, int slot) const noexcept
{
    const auto* found = this->slot (kind, strip, slot);
    // Both an address with no slot and a slot whose instance is empty give null. The slot keeps
    // ownership, so the caller only borrows the pointer.
    return found != nullptr ? found->instance.get() : nullptr;
}

const juce::String& InsertSurface::prefix (InsertLocationType kind, int strip, int slot) const noexcept
{
    // The function-local static gives the not-found case a reference that stays valid after
    // return, where a temporary empty string would dangle.
    static const juce::String none;
    const auto* found = engine->insertRacks().readings (kind, strip, slot).prefix;
    return found != nullptr ? *found : none;
}

//==============================================================================
void InsertSurface::createInstanceAsync (const juce::PluginDescription& description,
                                         juce::AudioPluginFormat::PluginCreationCallback callback)
{
    engine->createInsertInstanceAsync (description, std::move (callback));
}

bool InsertSurface::install (InsertLocationType kind, int strip, int slot, const juce::PluginDescription& description,
                             std::unique_ptr<juce::AudioPluginInstance> instance)
{
    return engine->installInsertInstance (kind, strip, slot, description, std::move (instance));
}

void InsertSurface::unload (InsertLocationType kind, int strip, int slot)
{
    engine->unloadInsertPlugin (kind, strip, slot);
}

void InsertSurface::setBypassed (InsertLocationType kind, int strip, int slot, bool bypassed)
{
    // Each location kind has its own engine setter. The master setter takes no strip, so strip is
    // ignored for that kind, and a value outside these four cases does nothing.
    switch (kind)
    {
        case InsertLocationType::channel:   engine->setChannelInsertBypass (strip, slot, bypassed); break;
        case InsertLocationType::bus:       engine->setBusInsertBypass (strip, slot, bypassed); break;
        case InsertLocationType::auxReturn: engine->setAuxInsertBypass (strip, slot, bypassed); break;
        case InsertLocationType::master:    engine->setMasterInsertBypass (slot, bypassed); break;
    }
}

bool InsertSurface::copy (InsertLocationType sourceKind, int sourceStrip, int sourceSlot,
                          InsertLocationType destinationKind, int destinationStrip, int destinationSlot)
{
    // The engine takes the location kinds as plain ints, so both enums are cast here; move does
    // the same.
    return engine->copyInsert ((int) sourceKind, sourceStrip, sourceSlot, (int) destinationKind, destinationStrip, destinationSlot);
}

bool InsertSurface::move (InsertLocationType sourceKind, int sourceStrip, int sourceSlot,
                          InsertLocationType destinationKind, int destinationStrip, int destinationSlot)
{
    return engine->moveInsert ((int) sourceKind, sourceStrip, sourceSlot, (int) destinationKind, destinationStrip, destinationSlot);
}

void InsertSurface::setAboutToUnloadNotice (std::function<void (InsertLocationType, int, int)> notice)
{
    // This replaces the engine's single callback outright, and the previous function is dropped.
    engine->onInsertAboutToUnload = std::move (notice);
}

//==============================================================================
juce::Array<juce::PluginDescription> InsertSurface::knownPlugins() const
{
    return engine->copyKnownPlugins();
}

juce::StringArray InsertSurface::skippedBundles() const
{
    return engine->copySkippedPluginBundles();
}

std::vector<MissingInsert> InsertSurface::missingPlugins() const
{
    return engine->missingInserts();
}

int InsertSurface::restoreMissingPlugins() const
{
    return engine->restoreMissingInserts();
}

juce::String InsertSurface::scanFolder() const
{
    // The String is copied into the return value before the lock is released, so the caller never
    // shares the engine's member while a scan reads it.
    const juce::ScopedLock lock (engine->stateLock);
    return engine->pluginFolder;
}

void InsertSurface::setScanFolder (const juce::String& folder)
{
    // A scan on its worker thread reads the folder under the same lock.
    const juce::ScopedLock lock (engine->stateLock);
    engine->pluginFolder = folder;
}

juce::File InsertSurface::defaultScanFolder() const
{
    // This is read without taking stateLock, unlike the user-chosen folder.
    return engine->defaultPluginFolder;
}

bool InsertSurface::scanStarted() const noexcept
{
    // True if either flag is set. The two atomic loads are separate, not one snapshot.
    return engine->scanned.load() || engine->scanning.load();
}

void InsertSurface::scan (const HelperProcess::Stop* stop) const
{
    // The scan runs on the caller's thread, and stop is passed through unchanged for the engine to
    // check.
    engine->scanPlugins (stop);
}
