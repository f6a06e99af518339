/*
 * Commands from the editor and host name a slot by kind, strip and slot; resolveInsert turns that
 * into an InsertAddress through the racks and points its info at the matching entry of the console
 * model, so each change writes both the live slot record and the model. Loads go through
 * loadInsertAt, which creates the instance, and installInsertAt, which prepares it under a time
 * limit and then swaps it into the slot. Unloading detaches the listener, purges queued values and
 * automation for the slot's prefix, and passes the instance to RemovedInserts for destruction by
 * an async update. The scan fills knownPlugins under stateLock, and copy and move find each
 * plug-in's description there again before reloading it with its saved state.
 */
#include "ConsoleProcessor.h"

#include "inserts/InsertPreparation.h"
#include "inserts/InstancePriming.h"
#include "inserts/PluginScanning.h"
#include "platform/HelperProcess.h"

#include <algorithm>

/*  Insert slots from the engine's side: loading a hosted plug-in into a slot,
    unloading it, its bypass switch, the plug-in scan and copying or moving a
    plug-in between slots.

    A slot changes only while processing is suspended (or while a bulk
    restore keeps the audio away itself), so the block never sees a half-made
    slot. A new instance is created, laid out, prepared and given its state
    before the suspension; a removed one is destroyed later on the message
    thread, after the audio thread has let go of it.

    A plug-in that does not come back from its preparation within
    insertPreparationLimitMs is left out: its slot stays empty, marked as
    faulted under the plug-in's name, and the plug-in is not created again in
    this process.
*/

//==============================================================================
InsertSlotInfo& ConsoleProcessor::insertInfoAt (const InsertAddress& address) noexcept
{
    // Strip and slot are indexed here without a range check; in this file it is only reached with
    // addresses the racks produced, through resolveInsert or forEachAddress.
    switch (address.kind)
    {
        case InsertLocationType::channel:   return consoleModel.channels[address.strip].inserts[address.slot];
        case InsertLocationType::bus:       return consoleModel.buses[address.strip].inserts[address.slot];
        case InsertLocationType::auxReturn: return consoleModel.auxReturns[address.strip].inserts[address.slot];
        case InsertLocationType::master:    break;
    }

    // The master case breaks out to this return, as does any kind outside the four named.
    return consoleModel.master.inserts[address.slot];
}

bool ConsoleProcessor::resolveInsert (InsertLocationType kind, int strip, int slot, InsertAddress& out) noexcept
{
    // Only when the racks resolve the address is info set; on failure the caller must not use out.
    if (! inserts.resolve (kind, strip, slot, out))
        return false;

    out.info = &insertInfoAt (out);
    return true;
}

void ConsoleProcessor::forEachInsertAddress (const std::function<void (const InsertAddress&)>& fn)
{
    // Each address the racks hand over gets its model entry before fn sees it, so fn can use
    // address.info like any resolved address.
    inserts.forEachAddress ([this, &fn] (InsertAddress& address)
    {
        address.info = &insertInfoAt (address);
        fn (address);
    });
}

InsertSlot* ConsoleProcessor::getInsertSlot (InsertLocationType kind, int strip, int slot) noexcept
{
    InsertAddress address;
    // Null for an address the racks cannot resolve, so callers need no range checks of their own.
    return resolveInsert (kind, strip, slot, address) ? address.record : nullptr;
}

InsertSlot& ConsoleProcessor::getChannelInsertSlot (int channel, int slot) noexcept
{
    // Never fails: both indexes are clamped, so channel 40 with slot -1 gives channel 31, slot 0.
    return inserts.channelSlots()[juce::jlimit (0, 31, channel)][juce::jlimit (0, 7, slot)];
}

void ConsoleProcessor::ensurePluginFormat()
{
    // The VST3 format is added once per processor; each load, async creation and scan calls this
    // first, and later calls return here.
    if (pluginFormatRegistered)
        return;

    pluginFormats.addFormat (new juce::VST3PluginFormat());
    pluginFormatRegistered = true;
}

// Asks for a stereo main input and output with every further bus disabled; a plug-in with a
// side-chain input gets inputs {stereo, disabled}. If the plug-in refuses that layout, it keeps
// its own main buses and only the extra buses are switched off one by one.
void ConsoleProcessor::forceStereoLayout (juce::AudioPluginInstance& instance)
{
    juce::AudioProcessor::BusesLayout stereo;
    const int numInputs = instance.getBusCount (true);
    const int numOutputs = instance.getBusCount (false);

    stereo.inputBuses.add (juce::AudioChannelSet::stereo());
    stereo.outputBuses.add (juce::AudioChannelSet::stereo());

    for (int i = 1; i < numInputs; ++i)
        stereo.inputBuses.add (juce::AudioChannelSet::disabled());

    for (int i = 1; i < numOutputs; ++i)
        stereo.outputBuses.add (juce::AudioChannelSet::disabled());

    if (instance.setBusesLayout (stereo))
        return;

    instance.setBusesLayout (instance.getBusesLayout());

    for (int i = 1; i < numInputs; ++i)
        if (auto* bus = instance.getBus (true, i))
            bus->enable (false);

    for (int i = 1; i < numOutputs; ++i)
        if (auto* bus = instance.getBus (false, i))
            bus->enable (false);
}

//==============================================================================
bool ConsoleProcessor::loadInsertAt (const InsertAddress& address, const juce::PluginDescription& description,
                                     const juce::MemoryBlock* state)
{
    // The slot is emptied first, so a failed creation below leaves it empty rather than holding
    // the old plug-in.
    unloadInsertAt (address);

    // A plug-in that hung in its preparation once is never made again.
    if (InsertPreparation::hasHung (description.createIdentifierString()))
        return installInsertAt (address, description, nullptr, state);

    // Creation is synchronous on the calling thread at the current rate and block size; a failure
    // gives null, which installInsertAt turns into a false result.
    juce::String error;
    auto instance = pluginFormats.createPluginInstance (description, sampleRate, blockSize, error);

    return installInsertAt (address, description, std::move (instance), state);
}

// The slot keeps the plug-in's identifier and name with no instance and faulted set, so it still
// shows which plug-in was left out; faultPending raises the fault for whoever polls it, and the
// event carries the limit in ms.
void ConsoleProcessor::leaveOutInsert (const InsertAddress& address, const juce::PluginDescription& description)
{
    auto& slot = *address.record;
    slot.identifier = description.createIdentifierString();
    slot.name = description.name;
    slot.faulted = true;
    faultPending.store (true);
    diagnosticsEvents.push (PLUGIN_FAULTED, address.stripCode, address.slot, (float) insertPreparationLimitMs);
}

bool ConsoleProcessor::installInsertAt (const InsertAddress& address, const juce::PluginDescription& description,
                                        std::unique_ptr<juce::AudioPluginInstance> instance,
                                        const juce::MemoryBlock* state)
{
    // installInsertInstance reaches this point without going through loadInsertAt, so the slot is
    // emptied here as well.
    unloadInsertAt (address);

    const auto identifier = description.createIdentifierString();

    // No instance: a plug-in on the hung list is marked as left out, a channel slot logs a fault
    // event with 0 ms, and other slots fail without an event.
    if (instance == nullptr)
    {
        if (InsertPreparation::hasHung (identifier))
            leaveOutInsert (address, description);
        else if (address.kind == InsertLocationType::channel)
            diagnosticsEvents.push (PLUGIN_FAULTED, address.stripCode, address.slot, 0.0f);

        return false;
    }

    // The steps keep what they need by value: given up, they may still run
    // on long after this call has returned.
    const auto prepared = InsertPreparation::run (identifier, instance,
        [rate = sampleRate, block = blockSize, head = &transport, offline = isNonRealtime(),
         stateCopy = state != nullptr ? *state : juce::MemoryBlock()] (juce::AudioPluginInstance& hosted,
                                                                        const std::atomic<bool>& givenUp)
        {
            // Layout, offline mode and rate come before prepareToPlay so the plug-in prepares for
            // the format it will get.
            forceStereoLayout (hosted);
            hosted.setNonRealtime (offline);
            hosted.setRateAndBufferSizeDetails (rate, block);
            hosted.prepareToPlay (rate, block);

            // Once the limit has passed, givenUp is set; the steps after a late return skip the
            // play head, priming and state.
            if (givenUp.load())
                return;

            hosted.setPlayHead (head);
            primeHostedInstance (hosted, block);

            // The state goes in before the block can reach the instance.
            if (! givenUp.load() && stateCopy.getSize() > 0)
                hosted.setStateInformation (stateCopy.getData(), (int) stateCopy.getSize());
        },
        insertPreparationLimitMs);

    // Only a timeout leaves the plug-in out; other outcomes go on to installation.
    if (prepared == InsertPreparation::Outcome::timedOut)
    {
        leaveOutInsert (address, description);
        return false;
    }

    // Counted before the instance moves into the slot, for the loaded event below.
    const int numParameters = instance->getParameters().size();

    // During a bulk operation the restore keeps audio away itself, so no suspension is taken and
    // insertsChangedPending is not raised per slot.
    if (! bulkOperationActive)
        suspendProcessing (true);

    // The fault, non-finite and overrun counters start over for the new instance, and an overrun
    // grace period begins.
    auto& slot = *address.record;
    slot.instance = std::move (instance);
    slot.identifier = description.createIdentifierString();
    slot.name = description.name;
    slot.description = description;
    slot.missing = false;
    slot.faulted = false;
    slot.nonFiniteCount = 0;
    slot.nanLogged = false;
    slot.overrunCount = 0;
    slot.startOverrunGrace();

    // The model mirrors the slot; a kept descriptor of a missing plug-in is cleared now that a
    // real instance is there.
    address.info->loaded = true;
    address.info->keptInsertXml.clear();
    address.info->pluginId = slot.identifier;
    address.info->pluginName = slot.name;

    // The listener is attached while processing is still suspended, after the instance is in
    // place.
    inserts.attachListener (address);

    if (! bulkOperationActive)
        suspendProcessing (false);

    // A removed instance kept back because no insert was hosted can now be destroyed, so the
    // pending destruction is triggered again.
    removedInserts.instanceHosted();
    diagnosticsEvents.push (PLUGIN_LOADED, address.stripCode, address.slot, (float) numParameters);

    if (! bulkOperationActive)
        insertsChangedPending.store (true);

    return true;
}

bool ConsoleProcessor::loadInsertPlugin (InsertLocationType kind, int strip, int slot,
                                         const juce::PluginDescription& description, const juce::MemoryBlock* state)
{
    ensurePluginFormat();

    InsertAddress address;

    // A refused name or an unresolved address fails before anything in the slot is touched.
    if (! resolveInsert (kind, strip, slot, address) || isRefusedPluginName (description.name))
        return false;

    return loadInsertAt (address, description, state);
}

bool ConsoleProcessor::installInsertInstance (InsertLocationType kind, int strip, int slot,
                                              const juce::PluginDescription& description,
                                              std::unique_ptr<juce::AudioPluginInstance> instance)
{
    InsertAddress address;

    if (! resolveInsert (kind, strip, slot, address) || isRefusedPluginName (description.name))
        return false;   // the instance, if any, dies here on the message thread

    return installInsertAt (address, description, std::move (instance), nullptr);
}

void ConsoleProcessor::createInsertInstanceAsync (const juce::PluginDescription& description,
                                                  juce::AudioPluginFormat::PluginCreationCallback callback)
{
    ensurePluginFormat();

    if (InsertPreparation::hasHung (description.createIdentifierString()))
    {
        // A hung plug-in is not created again; the callback still arrives later on the message
        // thread, with null and a reason, as it would for a real creation.
        juce::MessageManager::callAsync ([callback = std::move (callback)]
        {
            callback (nullptr, "the plug-in did not come back from its preparation before");
        });
        return;
    }

    pluginFormats.createPluginInstanceAsync (description, sampleRate, blockSize, std::move (callback));
}

// The per-kind wrappers pass their kind through; the master is always strip 0.
bool ConsoleProcessor::loadChannelInsert (int channel, int slot, const juce::PluginDescription& d, const juce::MemoryBlock* state)
{
    return loadInsertPlugin (InsertLocationType::channel, channel, slot, d, state);
}

bool ConsoleProcessor::loadBusInsert (int bus, int slot, const juce::PluginDescription& d, const juce::MemoryBlock* state)
{
    return loadInsertPlugin (InsertLocationType::bus, bus, slot, d, state);
}

bool ConsoleProcessor::loadAuxInsert (int auxReturn, int slot, const juce::PluginDescription& d, const juce::MemoryBlock* state)
{
    return loadInsertPlugin (InsertLocationType::auxReturn, auxReturn, slot, d, state);
}

bool ConsoleProcessor::loadMasterInsert (int slot, const juce::PluginDescription& d, const juce::MemoryBlock* state)
{
    return loadInsertPlugin (InsertLocationType::master, 0, slot, d, state);
}

//==============================================================================
void ConsoleProcessor::unloadInsertAt (const InsertAddress& address)
{
    // An empty slot may still hold a faulted mark or a kept descriptor; those are cleared and
    // nothing is suspended.
    auto& slot = *address.record;

    if (slot.instance == nullptr)
    {
        // The mark of a plug-in left out of the slot goes with the slot.
        if (slot.faulted || slot.name.isNotEmpty())
            slot.reset();

        // A kept descriptor of a plug-in that was not found goes with the slot.
        if (address.info->keptInsertXml.isNotEmpty())
        {
            address.info->reset();
            // The change is reported only when a kept descriptor was dropped.
            insertsChangedPending.store (true);
        }

        return;
    }

    // The callback runs before suspension, while the instance is still in the slot.
    if (onInsertAboutToUnload != nullptr)
        onInsertAboutToUnload (address.kind, address.strip, address.slot);

    if (! bulkOperationActive)
        suspendProcessing (true);

    // With processing suspended, the listener is detached so nothing more is recorded, values
    // queued for this instance are purged so the queue never applies them to a destroyed plug-in,
    // and its resources are released.
    inserts.detachListener (address, slot.instance.get());
    parameterQueue.purgePlugin (slot.instance.get());
    slot.instance->releaseResources();

    auto removed = std::move (slot.instance);
    slot.reset();
    address.info->reset();

    // Automation moves and pending restores under the slot's prefix go with the plug-in, so a
    // later plug-in in this slot does not get them.
    automationManager.deleteMovesWithPrefix (*address.prefix, false);
    insertsChangedPending.store (true);
    automationManager.dropPendingRestoresWithPrefix (*address.prefix);

    inserts.forgetAppliedValues (address);

    if (! bulkOperationActive)
        suspendProcessing (false);

    // The instance dies on the message thread, after the audio thread left it.
    removedInserts.add (std::move (removed));

    // The event is pushed after processing resumes.
    diagnosticsEvents.push (PLUGIN_REMOVED, address.stripCode, address.slot, 0.0f);
}

// The pending update is cancelled first so handleAsyncUpdate cannot run during destruction;
// destroyAll then ends every instance, including one kept back.
ConsoleProcessor::RemovedInserts::~RemovedInserts()
{
    cancelPendingUpdate();
    destroyAll();
}

// Added under the lock from any thread; destruction waits for the async update on the message
// thread.
void ConsoleProcessor::RemovedInserts::add (std::unique_ptr<juce::AudioPluginInstance> instance)
{
    {
        const juce::ScopedLock sl (lock);
        instances.push_back (std::move (instance));
    }

    triggerAsyncUpdate();
}

// Triggers only when instances are waiting, so loads with nothing removed cost no update.
void ConsoleProcessor::RemovedInserts::instanceHosted()
{
    const juce::ScopedLock sl (lock);

    if (! instances.empty())
        triggerAsyncUpdate();
}

// Instances are swapped out under the lock and destroyed after it is released, so a plug-in's
// destructor never runs while add can be blocked. With the last insert removed, one instance waits
// and no insert is hosted, so it stays here until a load calls instanceHosted.
void ConsoleProcessor::RemovedInserts::handleAsyncUpdate()
{
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> dying;

    {
        const juce::ScopedLock sl (lock);
        dying.swap (instances);

        // The newest stays while it is the last instance alive (see above).
        if (! dying.empty() && ! engine.inserts.anyHosted())
        {
            instances.push_back (std::move (dying.back()));
            dying.pop_back();
        }
    }

    dying.clear();
}

// Like handleAsyncUpdate but without keeping the newest one back.
void ConsoleProcessor::RemovedInserts::destroyAll()
{
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> dying;

    {
        const juce::ScopedLock sl (lock);
        dying.swap (instances);
    }

    dying.clear();
}

// Includes an instance kept back because no insert is hosted.
int ConsoleProcessor::RemovedInserts::numAlive() const
{
    const juce::ScopedLock sl (lock);
    return (int) instances.size();
}

void ConsoleProcessor::unloadInsertPlugin (InsertLocationType kind, int strip, int slot)
{
    InsertAddress address;

    if (resolveInsert (kind, strip, slot, address))
        unloadInsertAt (address);
}

void ConsoleProcessor::unloadChannelInsert (int channel, int slot) { unloadInsertPlugin (InsertLocationType::channel, channel, slot); }
void ConsoleProcessor::unloadBusInsert (int bus, int slot)         { unloadInsertPlugin (InsertLocationType::bus, bus, slot); }
void ConsoleProcessor::unloadAuxInsert (int auxReturn, int slot)   { unloadInsertPlugin (InsertLocationType::auxReturn, auxReturn, slot); }
void ConsoleProcessor::unloadMasterInsert (int slot)               { unloadInsertPlugin (InsertLocationType::master, 0, slot); }

void ConsoleProcessor::unloadChannelInserts (int channel)
{
    // The unsigned cast rejects negative channels and those from 32 on; each channel has 8 slots.
    if ((unsigned) channel < 32u)
        for (int s = 0; s < 8; ++s)
            unloadChannelInsert (channel, s);
}

// Covers every slot: 32 channels of 8, 8 buses of 4, 2 aux returns of 4 and 4 master slots, 300 in
// all.
void ConsoleProcessor::unloadAllInserts()
{
    for (int c = 0; c < 32; ++c)
        unloadChannelInserts (c);

    for (int b = 0; b < 8; ++b)
        for (int s = 0; s < 4; ++s)
            unloadBusInsert (b, s);

    for (int a = 0; a < 2; ++a)
        for (int s = 0; s < 4; ++s)
            unloadAuxInsert (a, s);

    for (int s = 0; s < 4; ++s)
        unloadMasterInsert (s);
}

//==============================================================================
void ConsoleProcessor::setInsertBypassAt (const InsertAddress& address, bool bypassed)
{
    // Bypass goes through the slot's tree parameter (prefix + "bypass"), so the host and
    // automation see it; if that parameter is missing, nothing changes.
    if (auto* parameter = parameterState.getParameter (*address.prefix + "bypass"))
        parameter->setValueNotifyingHost (bypassed ? 1.0f : 0.0f);
}

void ConsoleProcessor::setChannelInsertBypass (int channel, int slot, bool bypassed)
{
    InsertAddress address;
    if (resolveInsert (InsertLocationType::channel, channel, slot, address))
        setInsertBypassAt (address, bypassed);
}

void ConsoleProcessor::setBusInsertBypass (int bus, int slot, bool bypassed)
{
    InsertAddress address;
    if (resolveInsert (InsertLocationType::bus, bus, slot, address))
        setInsertBypassAt (address, bypassed);
}

void ConsoleProcessor::setAuxInsertBypass (int auxReturn, int slot, bool bypassed)
{
    InsertAddress address;
    if (resolveInsert (InsertLocationType::auxReturn, auxReturn, slot, address))
        setInsertBypassAt (address, bypassed);
}

void ConsoleProcessor::setMasterInsertBypass (int slot, bool bypassed)
{
    InsertAddress address;
    if (resolveInsert (InsertLocationType::master, 0, slot, address))
        setInsertBypassAt (address, bypassed);
}

//==============================================================================
void ConsoleProcessor::scanPlugins (const HelperProcess::Stop* stop)
{
    // scanning stays true and scanned false for the whole scan; scannedBefore lets a stopped scan
    // restore the earlier flag.
    ensurePluginFormat();

    const bool scannedBefore = scanned.load();
    scanning.exchange (true);
    diagnosticsEvents.push (SCAN_STARTED, 0, 0, 0.0f);
    scanned.store (false);

    juce::Array<juce::File> folders;

    // The scan runs on a worker thread while the window may name a new
    // folder: it takes the folder of the moment under the state lock.
    const auto userFolder = [this]
    {
        const juce::ScopedLock lock (stateLock);
        return pluginFolder;
    }();

    // A user folder counts only if it is an absolute path to an existing directory; it comes
    // before the default folder, so its entry name wins for a bundle both reach.
    if (userFolder.isNotEmpty() && juce::File::isAbsolutePath (userFolder) && juce::File (userFolder).isDirectory())
        folders.add (juce::File (userFolder));

    folders.add (defaultPluginFolder);

    // A bundle is read once, by its real path, however many of the folders
    // (or links to them) reach it; it is named by the entry that reached it.
    juce::StringArray bundles, entryNames;

    for (const auto& folder : folders)
    {
        if (! folder.isDirectory())
            continue;

        for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*.vst3"))
        {
            // Entries the maker check rejects are left out before their real path is taken.
            if (! isMakerPluginFile (entry.getFullPathName()))
                continue;

            const auto bundle = realPluginPath (entry);

            if (bundles.contains (bundle))
                continue;

            bundles.add (bundle);
            entryNames.add (entry.getFileName());
        }
    }

    // The bundles are asked in the scanner process, without the state lock:
    // a bundle may take its whole time limit, and nothing on the message
    // thread waits that long. The list is replaced in one step afterwards.
    const auto found = scanBundlesInScanner (bundles, pluginScanTimeLimitPerBundleMs, stop);
    // Whether the scan was stopped is read after the scanner returns, so a stop during the last
    // bundle still leaves the old list.
    const bool stopped = stop != nullptr && stop->isRequested();

    if (! stopped)
    {
        const juce::ScopedLock lock (stateLock);
        // Cleared and refilled under one lock, so copyKnownPlugins and copySkippedPluginBundles
        // see the old list or the new, never half of each. The i-th result is named by the i-th
        // entry name.
        knownPlugins.clear();
        skippedPluginBundles.clear();

        for (size_t i = 0; i < found.size(); ++i)
        {
            if (found[i].outcome != BundleScan::Outcome::listed)
                skippedPluginBundles.add (entryNames[(int) i] + ": " + found[i].problem);

            for (const auto& type : found[i].types)
                if (! isRefusedPluginName (type.name))
                    knownPlugins.addType (type);
        }
    }

    // A stopped scan leaves the list, and whether there was one, as they were.
    scanned.store (stopped ? scannedBefore : true);
    // Reports how many types the list holds after the scan, the old count when it was stopped.
    diagnosticsEvents.push (SCAN_FINISHED, knownPlugins.getNumTypes(), 0, 0.0f);
    scanning.exchange (false);
}

juce::StringArray ConsoleProcessor::copySkippedPluginBundles() const
{
    const juce::ScopedLock lock (stateLock);
    return skippedPluginBundles;
}

juce::Array<juce::PluginDescription> ConsoleProcessor::copyKnownPlugins() const
{
    const juce::ScopedLock lock (stateLock);
    return knownPlugins.getTypes();
}

//==============================================================================
namespace
{
    // Returns the first known description whose identifier string matches; false if the plug-in is
    // not in the scanned list.
    bool findKnownDescription (const juce::Array<juce::PluginDescription>& known, const juce::String& identifier,
                               juce::PluginDescription& out)
    {
        for (const auto& description : known)
        {
            if (description.createIdentifierString() == identifier)
            {
                out = description;
                return true;
            }
        }

        return false;
    }
}

// The source stays; its saved state goes into a new instance at the destination, which
// loadInsertPlugin empties first. A plug-in missing from the known list cannot be copied.
bool ConsoleProcessor::copyInsert (int srcKind, int srcStrip, int srcSlot, int dstKind, int dstStrip, int dstSlot)
{
    auto* source = getInsertSlot ((InsertLocationType) srcKind, srcStrip, srcSlot);

    if ((unsigned) srcKind > 3u || source == nullptr || source->instance == nullptr)
        return false;

    const auto state = source->getPluginState();
    juce::PluginDescription description;

    if (! findKnownDescription (copyKnownPlugins(), source->identifier, description) || (unsigned) dstKind > 3u)
        return false;

    return loadInsertPlugin ((InsertLocationType) dstKind, dstStrip, dstSlot, description, &state);
}

bool ConsoleProcessor::moveInsert (int srcKind, int srcStrip, int srcSlot, int dstKind, int dstStrip, int dstSlot)
{
    InsertAddress source, destination;

    // Moving a slot onto itself, or from an empty slot, is refused before anything is unloaded.
    if ((unsigned) srcKind > 3u || (unsigned) dstKind > 3u
        || ! resolveInsert ((InsertLocationType) srcKind, srcStrip, srcSlot, source)
        || ! resolveInsert ((InsertLocationType) dstKind, dstStrip, dstSlot, destination)
        || source.flat == destination.flat
        || source.record->instance == nullptr)
        return false;

    const auto sourceState = source.record->getPluginState();
    juce::PluginDescription sourceDescription;

    if (! findKnownDescription (copyKnownPlugins(), source.record->identifier, sourceDescription))
        return false;

    // A plug-in in the way goes to the source slot. One that cannot be found
    // again could never be put back, so the move is refused.
    const bool destinationHeld = destination.record->instance != nullptr;
    juce::MemoryBlock destinationState;
    juce::PluginDescription destinationDescription;

    if (destinationHeld)
    {
        destinationState = destination.record->getPluginState();

        if (! findKnownDescription (copyKnownPlugins(), destination.record->identifier, destinationDescription))
            return false;
    }

    // Example: A in channel 1 slot 0 moving to channel 2 slot 1, which holds B: both slots are
    // emptied, A loads at the destination with its state, then B loads into channel 1 slot 0.
    unloadInsertAt (source);
    unloadInsertAt (destination);

    if (! loadInsertAt (destination, sourceDescription, &sourceState))
    {
        // Both plug-ins go back where they were, with their settings.
        loadInsertAt (source, sourceDescription, &sourceState);

        if (destinationHeld)
            loadInsertAt (destination, destinationDescription, &destinationState);

        return false;
    }

    // The move reports true once A is in place, whatever this load of B returns.
    if (destinationHeld)
        loadInsertAt (source, destinationDescription, &destinationState);

    return true;
}

