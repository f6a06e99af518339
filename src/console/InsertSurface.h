#pragma once

#include "engine/ConsoleModel.h"
#include "inserts/InsertTypes.h"
#include "platform/HelperProcess.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <vector>

class ConsoleProcessor;

/** The interface's surface of the engine's insert slots and plug-in list:
    the slots to read, the commands that load, unload, bypass, copy and move
    their plug-ins, and the plug-in scan. A small handle, copied freely
    (ConsoleSurface::inserts hands it out); it holds the engine it was made
    for.

    Message thread, except where a member says otherwise. Slots and plug-in
    names are read where the message thread writes them; the marks the
    audio thread sets in a slot (its fault) are relaxed values.
*/
class InsertSurface
{
public:
    explicit InsertSurface (ConsoleProcessor& e) noexcept : engine (&e) {}

    //==========================================================================
    /** The slot at an address, to read; null out of range. */
    const InsertSlot* slot (InsertLocationType kind, int strip, int slot) const noexcept;

    /** The hosted plug-in of a slot, for its own editor window; null for an
        empty slot or an address out of range. */
    juce::AudioPluginInstance* instance (InsertLocationType kind, int strip, int slot) const noexcept;

    /** The parameter prefix of a slot's plug-in ("ch3_ins1_"), as its
        automation lanes are named; empty out of range. */
    const juce::String& prefix (InsertLocationType kind, int strip, int slot) const noexcept;

    //==========================================================================
    /** Starts creating an instance at the engine's rate and block size; the
        callback runs later on the message thread, with a null instance when
        none could be made. */
    void createInstanceAsync (const juce::PluginDescription& description,
                              juce::AudioPluginFormat::PluginCreationCallback callback);

    /** Puts an instance made by createInstanceAsync into the slot, replacing
        what it held. A null instance leaves the slot empty; a refused name
        or an address out of range leaves it untouched. True when loaded. */
    bool install (InsertLocationType kind, int strip, int slot, const juce::PluginDescription& description,
                  std::unique_ptr<juce::AudioPluginInstance> instance);

    void unload (InsertLocationType kind, int strip, int slot);

    /** Bypasses (or brings back) the slot's plug-in; out of range, nothing. */
    void setBypassed (InsertLocationType kind, int strip, int slot, bool bypassed);

    /** A copy of the source slot's plug-in, with its state, into the
        destination. True when the destination was loaded. */
    bool copy (InsertLocationType sourceKind, int sourceStrip, int sourceSlot,
               InsertLocationType destinationKind, int destinationStrip, int destinationSlot);

    /** The source slot's plug-in, with its state, to the destination; a
        plug-in there goes to the source slot. True when the source's
        plug-in arrived; on false both slots hold what they held before. */
    bool move (InsertLocationType sourceKind, int sourceStrip, int sourceSlot,
               InsertLocationType destinationKind, int destinationStrip, int destinationSlot);

    /** Called before any engine path unloads an occupied slot, so that a
        window showing its plug-in can close first; an empty function stops
        the notices. One listener at a time. */
    void setAboutToUnloadNotice (std::function<void (InsertLocationType, int strip, int slot)> notice);

    //==========================================================================
    /** The plug-ins the last scan found. */
    juce::Array<juce::PluginDescription> knownPlugins() const;

    /** The bundles the last scan left out, each as "<file name>: <why>". */
    juce::StringArray skippedBundles() const;

    /** The slots whose plug-in the session holds but this computer could
        not load, with the plug-ins' names. */
    std::vector<MissingInsert> missingPlugins() const;

    /** Loads each missing plug-in the list now holds (after a scan of its
        folder), with its saved settings; how many came back. */
    int restoreMissingPlugins() const;

    /** The folder the user chose to scan (kept in the engine's state; may
        name a folder that no longer exists), and the user's VST3 folder,
        scanned after it. */
    juce::String scanFolder() const;
    void setScanFolder (const juce::String& folder);
    juce::File defaultScanFolder() const;

    /** A scan has started in this run (it may still be running). Any thread. */
    bool scanStarted() const noexcept;

    /** Rebuilds the plug-in list from the folders; ends at once, leaving
        the list as it was, once stop is requested. A worker thread: never
        the message thread, which plug-in hosting needs free. */
    void scan (const HelperProcess::Stop* stop) const;

private:
    ConsoleProcessor* engine;
};
