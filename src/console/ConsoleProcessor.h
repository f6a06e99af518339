#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "files/ChannelFileSlot.h"
#include "files/FileReadAhead.h"
#include "engine/BlockTimings.h"
#include "engine/ConsoleModel.h"
#include "engine/DiagnosticsEvents.h"
#include "engine/RenderStageCounter.h"
#include "engine/RenderStageThread.h"
#include "engine/RenderWorkers.h"
#include "engine/MeterSnapshot.h"
#include "engine/OverrideTable.h"
#include "engine/ParameterCache.h"
#include "engine/ParameterLayout.h"
#include "engine/ParameterUpdateQueue.h"
#include "engine/StandalonePlayHead.h"

#include "automation/ArrangementModel.h"
#include "automation/AutomationManager.h"
#include "automation/DeskSettings.h"
#include "console/AuxReturnSection.h"
#include "console/ChannelSection.h"
#include "console/BusSection.h"
#include "console/MasterSection.h"
#include "dsp/ConsoleEq.h"
#include "dsp/ConsoleUnitCharacter.h"
#include "dsp/DiodeLimiter.h"
#include "dsp/DspBuildingBlocks.h"
#include "dsp/SummingAmp.h"
#include "dsp/TapeMachine.h"
#include "dsp/VariMuCompressor.h"
#include "dsp/VcaCompressor.h"
#include "inserts/InsertTypes.h"
#include "console/InsertRacks.h"
#include "inserts/PluginScanning.h"
#include "session/SessionReading.h"
#include "session/MissingFileEntry.h"
#include "session/OfflineRenderer.h"
#include "session/SessionPrint.h"

#include <array>
#include <atomic>
#include <mutex>
#include <functional>
#include <map>
#include <vector>

class ConsoleProcessor;

/** Who a block is for: the live desk (a device's callback, or blocks a
    caller feeds by hand) or an offline render, on the thread that holds the
    engine for it. Each block carries its kind from its start through every
    stage; the desk changes a render makes for its own time carry it too. */
enum class BlockKind { live, render };


/** Every live engine of the process, for the crash handler. An engine claims
    the first free entry at construction and clears it at destruction. */
extern std::array<std::atomic<ConsoleProcessor*>, 64> processorInstanceTable;

/** What the diagnostics report last wrote of an engine (the report
    writer's: message thread, and the crash handler) and the line that starts
    its run's reports. */
struct DiagnosticsReportRecord
{
    juce::String lastReportText;
    int countAtLastReport = -1;
    juce::String runStartText;
};

/** The console's audio engine: one object holds the whole desk by value.

    Constructed and destroyed on the message thread; processBlock runs on the
    audio device thread (or the offline render thread).
*/
class ConsoleProcessor : public juce::AudioProcessor,
                         public juce::Timer,
                         public juce::ChangeListener,
                         public juce::AudioProcessorValueTreeState::Listener
{
public:
    ConsoleProcessor();
    ~ConsoleProcessor() override;

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    /** The console, and every plug-in it hosts, told that blocks run offline
        (a render) or in real time again; plug-ins may switch to the quality
        they keep for offline work. On the thread that prepares them. */
    void setNonRealtime (bool offline) noexcept override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override { return 0.5; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool supportsMPE() const override { return false; }
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** Keeps the audio away from the engine while the message thread rebuilds
        it: raises `audioSuspended`, waits one block period and then until no
        block is left inside processBlock, so that on return every block is
        silent until endAudioHold. Holds nest; message thread only. */
    void beginAudioHold();
    void endAudioHold();

    /** The hold of a quitting program: never dropped, and the wait for the
        blocks already inside processBlock ends after limitMs at the latest.
        False when a block is still inside then (a hosted plug-in holds the
        audio thread and whatever locks it took on its way in). Message
        thread. */
    bool holdAudioForQuit (int limitMs);

    /** Every stage's running state back to rest, the fader ramps at their
        targets and every plug-in fault cleared, inside the audio hold; logs
        ENGINE_RESET. Nothing without a sample rate. */
    void resetEngine();

    /** The whole desk back to a new console: inserts unloaded, console
        parameters at their defaults, records reset, automation gone, tape
        off with flat drives (the tape unit stays), then resetEngine. */
    void resetConsole();

    /** Rounded to 8, 16, 24 or 32; logs SLOT_COUNT. */
    void setEnabledChannelCount (int count);

    /** Pair p (channels 2p, 2p+1) linked or fully linked; false outside 0..15. */
    bool isStereoPairLinked (int pair) const noexcept;
    bool isStereoFullLinked (int pair) const noexcept;

    /** Tape on or off, its routing mode (0 off, 1 channels, 2 buses) and
        speed in one call, going through the routing commands (channel mode
        is switched off before bus mode comes on). */
    void applyTapeSettings (bool on, int mode, int speedIndex);

    void updateTrackProperties (const TrackProperties& properties) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    void timerCallback() override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override {}
    void parameterChanged (const juce::String& parameterID, float newValue) override;

    //==============================================================================
    // Insert slots (ConsoleProcessorInserts.cpp). Message thread, or the
    // editor's worker thread for loads. None throws; indexes out of range do
    // nothing (loads return false).

    /** Loads the plug-in into the slot, replacing what it held. A non-null
        state block is given to the new instance after it is prepared and
        before the block can reach it. False, with the slot empty, when no
        instance could be made; false with the slot untouched for a refused
        name or an address out of range. */
    bool loadChannelInsert (int channel, int slot, const juce::PluginDescription& description,
                            const juce::MemoryBlock* state = nullptr);
    bool loadBusInsert (int bus, int slot, const juce::PluginDescription& description,
                        const juce::MemoryBlock* state = nullptr);
    bool loadAuxInsert (int auxReturn, int slot, const juce::PluginDescription& description,
                        const juce::MemoryBlock* state = nullptr);
    bool loadMasterInsert (int slot, const juce::PluginDescription& description,
                           const juce::MemoryBlock* state = nullptr);
    bool loadInsertPlugin (InsertLocationType kind, int strip, int slot, const juce::PluginDescription& description,
                           const juce::MemoryBlock* state = nullptr);

    /** The second half of a load whose instance was created elsewhere (the
        interface creates it asynchronously on the message thread, because
        JUCE's VST3 hosting needs that thread free while it creates and
        prepares): the slot is unloaded, then the instance is laid out,
        prepared and swapped in. A null instance leaves the slot empty and is
        logged as a failed load; a refused name or an address out of range
        leaves the slot untouched. Message thread. */
    bool installInsertInstance (InsertLocationType kind, int strip, int slot,
                                const juce::PluginDescription& description,
                                std::unique_ptr<juce::AudioPluginInstance> instance);

    void unloadChannelInsert (int channel, int slot);
    void unloadBusInsert (int bus, int slot);
    void unloadAuxInsert (int auxReturn, int slot);
    void unloadMasterInsert (int slot);
    void unloadInsertPlugin (InsertLocationType kind, int strip, int slot);
    void unloadChannelInserts (int channel);
    void unloadAllInserts();

    void setChannelInsertBypass (int channel, int slot, bool bypassed);
    void setBusInsertBypass (int bus, int slot, bool bypassed);
    void setAuxInsertBypass (int auxReturn, int slot, bool bypassed);
    void setMasterInsertBypass (int slot, bool bypassed);

    /** The slot at an address; null out of range or for an unknown kind. */
    InsertSlot* getInsertSlot (InsertLocationType kind, int strip, int slot) noexcept;

    /** The channel slot with both indexes clamped into range. */
    InsertSlot& getChannelInsertSlot (int channel, int slot) noexcept;

    /** Adds the VST3 format to pluginFormats the first time. */
    void ensurePluginFormat();

    /** Called on the message thread before any engine path unloads an
        occupied slot, so that a window showing its plug-in can close first. */
    std::function<void (InsertLocationType kind, int strip, int slot)> onInsertAboutToUnload;

    /** Rebuilds knownPlugins from pluginFolder (when it exists) and then
        defaultPluginFolder: the maker's bundles directly inside each folder,
        each asked for its plug-ins in the scanner process. A bundle that
        crashes the scanner or does not answer within
        pluginScanTimeLimitPerBundleMs is left out and named in the skipped
        list. Once stop is requested the scan ends at once and leaves the
        list as it was. Worker thread. */
    void scanPlugins (const HelperProcess::Stop* stop = nullptr);

    /** A copy of knownPlugins' types. A running scan replaces the list in
        one step when it ends; until then this is the previous scan's. */
    juce::Array<juce::PluginDescription> copyKnownPlugins() const;

    /** The bundles the last scan left out, each as "<file name>: <why>". */
    juce::StringArray copySkippedPluginBundles() const;

    /** The slots without their plug-in, channels first, then buses, aux
        returns and the master. Message thread. */
    std::vector<MissingInsert> missingInserts();

    /** Loads, with its saved settings, each missing plug-in that the plug-in
        list now holds (a scan found its folder); returns how many came
        back. The rest stay missing. Message thread, while no scan runs. */
    int restoreMissingInserts();

    /** Loads a copy of the source slot's plug-in, with its state, into the
        destination. True when the destination was loaded. */
    bool copyInsert (int srcKind, int srcStrip, int srcSlot, int dstKind, int dstStrip, int dstSlot);

    /** Moves the source slot's plug-in, with its state, to the destination;
        a plug-in there goes to the source slot (a swap). True when the
        source's plug-in arrived at the destination; on false both slots
        hold what they held before. */
    bool moveInsert (int srcKind, int srcStrip, int srcSlot, int dstKind, int dstStrip, int dstSlot);

    /** The folder scanned first (the user's choice; empty: none) and the one
        scanned after it (at first the user's VST3 folder). Message thread,
        while no scan runs. */
    void setPluginFolder (const juce::String& folder) { pluginFolder = folder; }
    const juce::String& getPluginFolder() const noexcept { return pluginFolder; }
    void setDefaultPluginFolder (const juce::File& folder) { defaultPluginFolder = folder; }
    const juce::File& getDefaultPluginFolder() const noexcept { return defaultPluginFolder; }

    /** How long the scan waits for one bundle to list its plug-ins. */
    void setPluginScanTimeLimitPerBundleMs (int limitMs) noexcept { pluginScanTimeLimitPerBundleMs = limitMs; }

    /** How long the message thread waits for a new instance's preparation
        (layout, prepareToPlay, a first block, its state). A plug-in that
        takes longer is left out: the slot stays empty, faulted under the
        plug-in's name (PLUGIN_FAULTED with this limit), until the slot is
        used again or the engine is reset, and the plug-in is not made again
        in this process. */
    void setInsertPreparationLimitMs (int limitMs) noexcept { insertPreparationLimitMs = limitMs; }

    //==============================================================================
    // Session files (src/console/ConsoleProcessorSession.cpp), message thread.

    /** Reads a ".zorv" session into the engine. The whole document is checked
        first (its root, the processor state's text and the binary state it
        decodes to); when anything is wrong it logs SESSION_LOAD_FAILED and
        returns false with the engine, missingFileEntries and currentSessionFile as
        they were. Otherwise it stops the transport, rebuilds the desk under
        the audio hold, relinks the channel files (those not found or refused
        are listed in missingFileEntries, and kept: every save writes them back
        until their channel gets a file) and returns true. */
    bool loadSession (const juce::File& file);

    /** loadSession's reading of the file, apart from the desk: the document
        parsed and checked, the passes and sections read, the channel files
        looked for. Touches no engine state, so any thread may read while
        the desk plays on (stateTag: the parameter tree's type, read on the
        message thread). Stops early, refusing, once cancelled is set. */
    SessionReading readSession (const juce::File& file, const juce::String& stateTag,
                                const std::atomic<bool>* cancelled = nullptr) const;

    /** readSession() of the file's bytes, read already. */
    SessionReading readSessionBytes (const juce::File& file, juce::MemoryBlock bytes, const juce::String& stateTag,
                                     const std::atomic<bool>* cancelled = nullptr) const;

    /** loadSession's part on the desk: a reading put there, or its refusal
        reported. What the save questions compare with stays as it was: the
        load that calls this marks the session unchanged. Message thread. */
    bool applySession (SessionReading read);

    /** loadSession without holding up the message thread: the file is read
        on a thread of its own and the compressed audio files it names are
        checked in the file checker meanwhile; then the session is put on
        the desk and onFinished hears loadSession's result, both on the
        message thread. A load already under way is cancelled first.
        Message thread. */
    void loadSessionInBackground (const juce::File& file, std::function<void (bool loaded)> onFinished);

    /** A load of loadSessionInBackground has not reached the desk yet. */
    bool isLoadingSession() const noexcept { return sessionLoad != nullptr; }

    /** Drops a loadSessionInBackground() under way: the desk stays as it
        was and its onFinished is not called. Never waits for a read of a
        file: a thread inside one is left to end by itself. Message thread. */
    void cancelSessionLoad();

    /** relinkMissingFile() that never reads the file on the message thread:
        the file is opened on a thread of its own and relinked once it has
        been; onDone hears on the message thread whether it was (and not
        once the engine has gone, or the channel was loaded or cleared
        meanwhile). Message thread. */
    void relinkMissingFileInBackground (int channel, const juce::File& file, std::function<void (bool relinked)> onDone);

    /** How long a load in the background waits for one read of a channel
        file to return before it lists the file as not answering (its disk
        or share stalled) and keeps it in the session. Any thread. */
    static std::atomic<int> fileAnswerTimeoutMs;

    /** The start-up load of a session named on the command line: the load,
        then sessionLoadedPending (with sessionLoadFailedPending when it
        failed) for the editor, which rebuilds the console and shows what
        an Open shows after it. Returns the load's result. */
    bool loadSessionAtStartUp (const juce::File& file);

    /** Writes the whole desk to a session file through a temporary file
        beside it, so that a failed save leaves any file there as it was.
        True when written; on failure sessionErrorText says why. */
    bool saveSession (const juce::File& file);

    /** saveSession on a thread of its own: the session as it stands now is
        taken here (the desk and the user go on meanwhile, the audio too),
        the file is written there, and onFinished hears on the message
        thread whether it was written. What a save of the desk now records
        (the current session file, the session as saved) it records when it
        lands, for the session it was taken from. One save at a time: a
        second one is refused (false, and onFinished is not called). An
        engine that goes while it writes waits for the file first. Message
        thread. */
    bool saveSessionInBackground (const juce::File& file, std::function<void (bool saved)> onFinished);

    /** A background save has been taken and not yet landed. Message thread. */
    bool isSavingSession() const noexcept { return sessionSave != nullptr; }

    /** Gives the first open missing entry of the channel the chosen file.
        False for a channel out of range, a path that is not a file, no open
        entry, or a file that cannot be opened (the entry then stays open). */
    bool relinkMissingFile (int channel, const juce::File& file);

    /** The channel's files that the last load could not attach are no
        longer the session's (the channel got a file of its own, or was
        emptied): their entries leave missingFileEntries and no save writes them. */
    void forgetUnattachedFiles (int channel);

    /** Some file of the last load is still not attached (missing or refused). */
    bool hasUnattachedFiles() const noexcept;

    /** New Session: channel files unloaded, the whole desk reset
        (resetConsole), the pinned unit recalled when it is adopted or else a
        new unit rolled, the play head at 0, one "Full Song" section, no
        current session file and no missing files. */
    void resetToNewSession();

    /** Why the last session save or load failed; empty after a success. */
    const juce::String& getSessionErrorText() const noexcept { return sessionErrorText; }

    /** The session as a save would write it now, less what a save holds
        that is not the user's work (SessionLeftOuts: the play head, the
        selected section, the plug-in folder, the controls that automation
        or the tape returns set at the play head). Message thread. */
    SessionPrint sessionFingerprint();

    /** The play head sets this parameter where it stands (automation, or
        a tape return's pan following its source): its value is left out
        of the save questions. Message thread. */
    bool isParameterSetByPlayHead (const juce::String& id) const;

    /** The desk as it stands counts as the session as saved: taken at
        construction, by every successful load (applySession alone leaves
        it), by New Session, and by the editor once its first base follow of
        a console built or reloaded has filled the base mix in. A successful
        save records the desk as it was when the save was taken instead.
        Message thread. */
    void markSessionUnchanged();

    /** Something the user would lose has changed since the session was
        started, last saved or opened: what the save prompts ask about.
        Message thread. */
    bool hasUnsavedChanges();

    /** Runs `fill`, which fills the base mix in from the desk (no edit of
        the user's): when nothing was unsaved before it, but for parameter
        values that it makes the recall of the section at the play head,
        nothing is after it. Message thread. */
    void fillBaseMixUnchanged (const std::function<void()>& fill);

    /** Counts the sessions put on the desk (each load and New Session): a
        question about the session on the desk holds on to the count, and
        its answer is no answer for a session that came after it. Message
        thread. */
    uint32_t getSessionGeneration() const noexcept { return sessionGeneration; }

    //==============================================================================
    // Desk units (src/console/ConsoleProcessorUnits.cpp), message thread.

    /** New random console and tape serials, applied under the audio hold;
        logs UNIT_ROLLED. */
    void rollNewUnit();

    /** Applies the non-zero serials under the audio hold (0 leaves that unit
        as it is); logs UNIT_APPLIED. */
    void applyUnitSerials (uint64_t consoleSerial, uint64_t tapeSerial);

    /** Applies a unit file; false, with nothing changed, when the file is no
        unit file or names no serial. */
    bool loadUnitFile (const juce::File& file);

    /** Writes the live serials as a unit file (through a temporary file);
        logs UNIT_SAVED. True when written. */
    bool saveUnitFile (const juce::File& file, const juce::String& name);

    /** Writes the pinned-unit file from the live serials, adopted at start-up. */
    bool pinCurrentUnit();

    /** Applies the pinned unit's serials whatever its file type says; false
        when there is no pinned unit with a serial. */
    bool recallPinnedUnit();

    /** recallPinnedUnit, but only for a file that says it is a console unit. */
    bool recallPinnedUnitIfValid();

    /** Called once by the constructor, before any audio: takes the pinned
        unit's serials when it is to be adopted. */
    void adoptPinnedUnitAtStartup();

    //==============================================================================
    // Offline render (session/ConsoleProcessorRender.cpp).

    /** Renders the whole session (0 to its length) into a stereo file at
        `sampleRate` Hz: the master, bus `index` or channel `index`'s direct
        out, resampled from the engine's rate when they differ by more than
        1 Hz and dithered for integer formats. Runs the live engine on the
        calling thread (never the message or device thread) and blocks until
        done; device blocks are silent meanwhile. The file is written beside
        the target and takes its place only when complete, so a failure or a
        cancel (progress returning false) leaves any old file as it was.
        Afterwards the desk (parameters, routes, sends, links, inserts), the
        transport and the section recall are as the render found them, and
        the engine is prepared again at its own rate. Refused (false)
        without a prepared engine, a session length, a valid target or a
        positive output rate. One render holds the engine at a time: a call
        while another runs (or an abandoned one has not returned yet) is
        refused at once, and leaves that render alone. Whenever it returns
        false, lastRenderStatistics.failureText says why in words for the
        user (except for such a refusal, which leaves the running render's
        statistics alone), and so does *failureText when given. */
    bool renderToFile (RenderTarget target, int index, const RenderFormat& format, const juce::File& output,
                       double sampleRate, std::function<bool (double secondsDone, double totalSeconds)> progress,
                       juce::String* failureText = nullptr);
    bool renderMasterOut (const RenderFormat& format, const juce::File& output, double sampleRate,
                          std::function<bool (double, double)> progress);
    bool renderBusOut (int bus, const RenderFormat& format, const juce::File& output, double sampleRate,
                       std::function<bool (double, double)> progress);
    bool renderDirectOut (int channel, const RenderFormat& format, const juce::File& output, double sampleRate,
                          std::function<bool (double, double)> progress);

    /** An offline render owns the engine. The editor's steps that follow the
        play position (routing automation, tape-return pans, section recall)
        stand aside meanwhile: the render applies them from its own time. */
    bool isRendering() const noexcept { return renderActive.load(); }

    /** Called on the render thread before each rendered block with the
        block's start in session seconds, for what must follow the render's
        time (the arrangement's section recall). Set while no render runs. */
    std::function<void (double seconds)> onRenderBlock;

    /** Cancels a render under way on another thread and returns once it
        has returned (its temporary file gone); every later render is
        refused. The engine's destructor calls it. Not on the render thread. */
    void endRenders() noexcept;

    /** Why a render cannot start now, in words for the user: another holds
        the engine (what it renders into, and the file whose read it has
        been waiting for, if its disk has stopped answering). Empty when
        none runs. Any thread. */
    juce::String renderUnderWayReason() const;

    /** The file whose read the render under way has been waiting for at
        least minWaitMs, in words for the user ("The disk of "kick.wav" has
        not answered for 3 s."); empty when none. Any thread. */
    juce::String renderWaitReason (juce::uint32 minWaitMs = 1000) const;

    /** Gives up the render under way on another thread without waiting for
        it: it stops at the end of the block it is in, whatever that block
        waits for (a read of a disk that has stopped answering), and its
        temporary file is deleted now; its file never replaces the target.
        The engine stays held, and later renders are refused, until its
        thread has returned. False when no render could be given up (none
        runs, or it is already putting its finished file in place). Any
        thread but the render's. */
    bool abandonRender();

    /** How the last render spent its time; written by the render thread,
        read after renderToFile returned. */
    const RenderStatistics& getLastRenderStatistics() const noexcept { return lastRenderStatistics; }

    /** The threads a render runs the engine's blocks on, its own included:
        0 for one per core (at most RenderWorkers::maxThreads, one where there
        is one core), 1 for the render's thread alone. Every count renders
        the same bytes. Set while no render runs. */
    void setRenderThreads (int threads) noexcept { renderThreads = threads; }

    /** The desk at rest at its rate, as a render starts it: every stage's
        running state cleared and every ramp and glide at the target its
        parameters give (found with one quiet block, transport stopped),
        prepared. Only while no other thread runs a block; the calling
        thread's own block must not be silenced (no audio hold). The quiet
        block is a live one; a render's own is of its kind. */
    void bringToRest() { bringToRest (BlockKind::live); }
    void bringToRest (BlockKind);

    /** Routing automation at a session time into the route overrides, as
        the editor does from the play position while playing live. */
    void applyRoutingAutomationAt (double seconds, const juce::String* routeIds);

    //==============================================================================
    /** The parameter's raw value, or `fallback` when the tree has no such id. */
    float rawParameterValue (const juce::String& id, float fallback) const;

    /** The value a parameter has for the audio right now: automation's or the
        section snapshot's while overrides are in use, else its own. */
    float getAutomatedParameterValue (const juce::String& id) const;

    //==============================================================================
    // Channel files (ConsoleProcessorFiles.cpp), message thread. Loading and
    // clearing recompute the session length.

    /** Opens the audio file at an absolute path through audioFileFormats onto the
        channel's slot (0..31), playing file channel sourceChannel (-1: the
        mean of all channels). False, with the slot unchanged, for a channel
        out of range or a file that cannot be opened. */
    bool loadChannelFile (int channel, const juce::String& path, int sourceChannel);

    /** loadChannelFile() that never reads the file on the message thread:
        the file is opened on a thread of its own (a slow disk or a stalled
        share holds up that thread alone) and attached on the message
        thread once it has been; onDone then hears whether it was, and the
        refusal when not (sourceChannel: as loadChannelFile's, or the
        slot's own when none). A later load or clear of the channel drops a
        load still under way, and onDone is not called for it, nor once
        the engine has gone. Message thread. */
    void loadChannelFileInBackground (int channel, const juce::String& path, std::optional<int> sourceChannel,
                                      std::function<void (bool attached, const juce::String& refusal)> onDone);

    /** A loadChannelFileInBackground() of the channel is under way. Message thread. */
    bool isChannelFileLoading (int channel) const noexcept;

    /** Removes the channel's file; a channel out of range is ignored. */
    void clearChannelFile (int channel);

    /** Removes the files of all 32 channels. */
    void clearAllChannelFiles();

    /** Whether any channel from firstChannel to lastChannel (inclusive,
        0-based, clamped to 0..31) has a file attached. */
    bool anyChannelFileLoaded (int firstChannel, int lastChannel) const;

    //==============================================================================
    // Stereo pairs (ConsoleProcessorLinks.cpp), message thread. Pair p joins
    // channels 2p and 2p + 1; a pair out of 0..15 is ignored.

    /** Sets the pair's link flag and logs STEREO_LINK (pair, on). */
    void setStereoLink (int pair, bool on);

    /** Sets the pair's full-link flag and logs STEREO_LINK (pair, 2 x on);
        switching it on pans the even channel hard left and the odd one hard
        right and gives the odd channel the even one's automation arm. */
    void setStereoFullLink (int pair, bool on);

    //==============================================================================
    // Routes (ConsoleProcessorLinks.cpp), message thread. A route word holds
    // the route to the master in bit 0 and the buses in bits 1-8 (bit k + 1:
    // bus k + 1).

    /** The user's route of channel 0..31 or bus 0..7: to the master and to
        the buses of busMask (bit k: bus k + 1). While automation records
        routes the change goes into the pass and the desk keeps its route.
        Logs ROUTING_CHANGED (the strip, bus strips as 100 + b, and the new
        route word) either way. True when the desk's route was set; false
        also for a strip out of range. */
    bool routeChannel (int channel, bool toMaster, int busMask);
    bool routeBus (int bus, bool toMaster, int busMask);

    /** The route word in effect: automation's while it drives the strip's
        route, else the desk's. Any thread. */
    int channelRouteWord (int channel) const noexcept;
    int busRouteWord (int bus) const noexcept;

    /** One channel (0..31) back to its defaults: its parameters, its inserts
        (unloaded), its desk record (name, colour, routes, sends), its
        compressor state and fader ramp; logs CONSOLE_RESET (2, channel). Its
        file, links, preamp and EQ stay. Message thread. */
    void resetChannel (int channel);

    //==============================================================================
    // Transport (ConsoleProcessorTransport.cpp).

    /** Sets the play head's session length to the longest loaded channel file
        (0 when none is loaded). Message thread, after a channel file is
        loaded, unloaded or relinked and after a new or loaded session. */
    void updateSessionLength();

    /** Takes the whole length of every channel file whose scan has ended
        since (an MP3 file's frames are found after its attach), and the
        session length with it; true while a file's length is still being
        found. Message thread. */
    bool settleFileLengths();

    /** After a section's values were set from the message thread (a section
        selected): the next playing block recalls every parameter for where its
        play head is by then, whatever it recalled before. The play head runs
        on from a click's seek while the selection is still at work, and may
        have entered and crossfaded into the next section meanwhile: the
        selection's values (and its discard of the queued ones) must not stay
        on the desk there. Stopped, the request lapses. Message thread. */
    void requestSectionRecall() noexcept { sectionRecallRequests.fetch_add (1); }

    //==============================================================================
    // The engine's parts, for the session and render code, the application,
    // the benchmarks and the tests. Each is the engine's own object: its
    // comment in the class says which thread may touch what.

    /** The transport: position, loop, tempo and the session length. */
    StandalonePlayHead& getTransport() noexcept { return transport; }
    const StandalonePlayHead& getTransport() const noexcept { return transport; }

    /** The desk's records (names, colours, routes, sends, links, tape). */
    ConsoleModel& getConsoleModel() noexcept { return consoleModel; }
    const ConsoleModel& getConsoleModel() const noexcept { return consoleModel; }

    /** The song's sections and their stored mixes. */
    ArrangementModel& getArrangementModel() noexcept { return arrangementModel; }
    const ArrangementModel& getArrangementModel() const noexcept { return arrangementModel; }

    /** The automation passes and their lanes. */
    AutomationManager& getAutomationManager() noexcept { return automationManager; }
    const AutomationManager& getAutomationManager() const noexcept { return automationManager; }

    /** The console's parameters. */
    juce::AudioProcessorValueTreeState& getParameterState() noexcept { return parameterState; }
    const juce::AudioProcessorValueTreeState& getParameterState() const noexcept { return parameterState; }

    /** Values the blocks hand to the parameters; the engine's timer drains
        it on the message thread. */
    ParameterUpdateQueue& getParameterQueue() noexcept { return parameterQueue; }

    /** What the last block published for the meters. */
    MeterSnapshot& getMeterSnapshot() noexcept { return meterSnapshot; }
    const MeterSnapshot& getMeterSnapshot() const noexcept { return meterSnapshot; }

    /** The diagnostics events the engine logs. */
    DiagnosticsEventRing& getDiagnosticsEvents() noexcept { return diagnosticsEvents; }
    const DiagnosticsEventRing& getDiagnosticsEvents() const noexcept { return diagnosticsEvents; }

    /** The live blocks' timings (off until enabled). */
    BlockTimings& getLiveBlockTimings() noexcept { return liveBlockTimings; }

    /** The desk's unit: its serial and the tolerances it gives the stages. */
    ConsoleUnitCharacter& getUnitCharacter() noexcept { return unitCharacter; }
    const ConsoleUnitCharacter& getUnitCharacter() const noexcept { return unitCharacter; }

    /** The 16-track tape machine. */
    TapeMachine& getTapeDeck() noexcept { return tapeDeck; }
    const TapeMachine& getTapeDeck() const noexcept { return tapeDeck; }

    /** The 32 channels' file slots, and the read-ahead that decodes them. */
    auto& getChannelFileSlots() noexcept { return channelFileSlots; }
    const auto& getChannelFileSlots() const noexcept { return channelFileSlots; }
    FileReadAhead& getFileReader() noexcept { return fileReader; }

    /** The formats channel files are opened through; the standalone window
        registers the basic formats in it. */
    juce::AudioFormatManager& getAudioFileFormats() noexcept { return audioFileFormats; }

    /** The insert slots: [channel][slot], [bus][slot], [aux return][slot]
        and [slot]. */
    auto& channelInsertSlots() noexcept { return inserts.channelSlots(); }
    const auto& channelInsertSlots() const noexcept { return inserts.channelSlots(); }
    auto& busInsertSlots() noexcept { return inserts.busSlots(); }
    const auto& busInsertSlots() const noexcept { return inserts.busSlots(); }
    auto& auxInsertSlots() noexcept { return inserts.auxSlots(); }
    const auto& auxInsertSlots() const noexcept { return inserts.auxSlots(); }
    auto& masterInsertSlots() noexcept { return inserts.masterSlots(); }
    const auto& masterInsertSlots() const noexcept { return inserts.masterSlots(); }

    /** The insert racks: every slot with its prefix, lane identifiers,
        bypass crossfade and listener, and their step in the block. */
    InsertRacks& insertRacks() noexcept { return inserts; }
    const InsertRacks& insertRacks() const noexcept { return inserts; }

    /** The channel files the last load or relink could not attach; every
        save writes them back until their channel gets a file. */
    std::vector<MissingFileEntry>& getMissingFileEntries() noexcept { return missingFileEntries; }
    const std::vector<MissingFileEntry>& getMissingFileEntries() const noexcept { return missingFileEntries; }

    /** The session file the desk was last loaded from or saved to (none for
        a new session). */
    const juce::File& getCurrentSessionFile() const noexcept { return currentSessionFile; }
    void setCurrentSessionFile (const juce::File& file) { currentSessionFile = file; }

    /** The application's own desk: the blocks move the transport, and
        channels 17-32 may hold files (which refuses channel-to-tape). */
    void setStandaloneHost (bool isStandalone) noexcept { standaloneHost = isStandalone; }
    bool isStandaloneHost() const noexcept { return standaloneHost; }

    /** The device the window plays the engine through, for the diagnostics
        report (none: null). */
    void setDeviceManager (juce::AudioDeviceManager* manager) noexcept { deviceManager = manager; }
    juce::AudioDeviceManager* getDeviceManager() const noexcept { return deviceManager; }

    /** See blocksFromDevice. */
    void setBlocksFromDevice (bool fromDevice) noexcept { blocksFromDevice.store (fromDevice); }
    bool areBlocksFromDevice() const noexcept { return blocksFromDevice.load(); }

    /** The diagnostics report's record of what it last wrote. */
    DiagnosticsReportRecord& getDiagnosticsReportRecord() noexcept { return diagnosticsReportRecord; }

    /** The rate and block size of the last preparation; any thread. */
    double getPreparedSampleRate() const noexcept { return preparedSampleRate.load(); }
    int getPreparedBlockSize() const noexcept { return preparedBlockSize.load(); }

    /** The lane identifier of a hosted plug-in's parameter; null outside the
        tables. */
    const juce::String* getInsertLaneId (InsertLocationType kind, int strip, int slot, int parameter) const noexcept
    {
        return inserts.laneId (kind, strip, slot, parameter);
    }

    /** The entry of processorInstanceTable this engine holds; -1 none. */
    int getInstanceIndex() const noexcept { return instanceIndex; }


private:
    //==============================================================================
    // Plug-in folders and limits, session and render results (see their
    // functions above).
    juce::String pluginFolder;
    juce::File defaultPluginFolder { juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3") };
    int pluginScanTimeLimitPerBundleMs = 15000;
    int insertPreparationLimitMs = 10000;
    juce::String sessionErrorText;
    RenderStatistics lastRenderStatistics;
    int renderThreads = 0;

    //==============================================================================
    // Hand-over between the audio thread, the editor and the diagnostics.
    std::atomic<int> selectedSectionIndex { -1 };
    MeterSnapshot meterSnapshot;
    bool vuRmsMode = false;
    std::atomic<int> vuModeChangeCount { 0 };
    ParameterUpdateQueue parameterQueue;
    std::atomic<bool> userEditPending { false };
    juce::String lastUserEditId;
    std::atomic<bool> insertsChangedPending { false };
    std::atomic<bool> channelFilesChangedPending { false };
    std::vector<std::pair<juce::String, float>> automationValues;
    DiagnosticsEventRing diagnosticsEvents;

    /** The live blocks' timings, on in the application when the
        environment's ZORV_BLOCK_TIMES names a file: the engine's timer
        appends them to it, a line a block (BlockTimings::describe). */
    BlockTimings liveBlockTimings;
    int instanceIndex = -1;
    DiagnosticsReportRecord diagnosticsReportRecord;
    int lastXRunCount = 0;
    std::atomic<bool> faultPending { false };
    bool bulkOperationActive = false;

    // Desk models, automation, parameters and plug-in hosting.
    ConsoleUnitCharacter unitCharacter;
    TapeMachine tapeDeck;
    bool channelToTapeWarningShown = false;

    AutomationManager automationManager;
    juce::AudioProcessorValueTreeState parameterState;
    juce::AudioPluginFormatManager pluginFormats;
    juce::KnownPluginList knownPlugins;
    std::atomic<bool> scanning { false };
    std::atomic<bool> scanned { false };        // written by the scanning thread
    ConsoleModel consoleModel;
    int appliedChannelCount = 8;
    std::atomic<double> publishedPosition { 0.0 };
    std::atomic<double> publishedReelLength { 60.0 };
    std::atomic<bool> publishedPlaying { false };
    InsertRacks inserts { { automationManager, parameterQueue, diagnosticsEvents, faultPending, userEditPending, lastUserEditId } };

    // The 32 channel strips: their state and stages, their block steps run
    // by the engine around their inserts (ConsoleProcessorChannels.cpp,
    // ConsoleProcessorChannelStrip.cpp).
    ChannelSection channelSection;

    // Buffers and switch/route smoothing, sized by each preparation.
    juce::AudioBuffer<float> tapeTrackBuffer;
    juce::SmoothedValue<float> filePlaybackGain;
    double filePlaybackExpectedPosition = 0.0;   // where this block reads the files, seconds
    double fileReadyPosition = -1.0;        // where a silent block found every file ready for the next; -1 none
    juce::SmoothedValue<float> tapeMixGain;   // audio side: the target comes through the tape hand-over
    float tapeFadeLevels[2] {};
    int requestedRoutingMode = 0;           // message thread: the mode the routing commands asked for
    int activeRoutingMode = 0;
    double inputStageAttackCoeff = 0.0;

    // The buses, the aux returns and the master: their state and stages,
    // their block steps run by the engine around their inserts
    // (ConsoleProcessorBuses.cpp, ConsoleProcessorMaster.cpp).
    BusSection busSection;
    AuxReturnSection auxReturnSection;
    MasterSection masterSection;

    // Rate and block size.
    double sampleRate = 44100.0;
    int blockSize = 512;

    // The rate and block size of the last preparation, for readers on other
    // threads (the diagnostics report): written by whichever thread prepares
    // the engine (the message thread, or a render's own thread).
    std::atomic<double> preparedSampleRate { 44100.0 };
    std::atomic<int> preparedBlockSize { 512 };
    /** What the block's stages read: each entry the tree's own value
        (treeParameterCache), or the value a block gave that parameter while
        it is still on its way to the tree (heldRawValues). */
    ParameterCache parameterCache;
    float overrideValues[OverrideTable::size] {};
    bool overrideActive[OverrideTable::size] {};
    std::map<juce::String, int> overrideIndex;
    bool overridesInUse = false;

    // Session, transport, arrangement and render.
    juce::File currentSessionFile;
    std::vector<MissingFileEntry> missingFileEntries;
    bool standaloneHost = false;

    /** The blocks come from a real-time device's callback, each due at its
        time (set by the window that hands the engine to its device): a
        channel file whose read-ahead falls behind in steady playback is
        then silent until it catches up, never read by the audio thread.
        Blocks fed by hand, faster than they play, leave it off. */
    std::atomic<bool> blocksFromDevice { false };

    /** The section at the play head where the last live block recalled the
        sections' mixes (-1: none): the values of that recall are queued for
        the parameters by the time it is published. */
    std::atomic<int> liveRecalledSection { -1 };
    StandalonePlayHead transport;
    ChannelFileSlot channelFileSlots[32];
    FileReadAhead fileReader;   // decodes the slots' files ahead of the play head; started by prepareToPlay

    ArrangementModel arrangementModel;
    bool renderCaptureActive = false;
    int renderTarget = 2;
    int renderIndex = 0;
    juce::AudioBuffer<float> renderCaptureBuffer;
    /** An offline render holds the engine (set by its thread for the whole
        render): device blocks are silent meanwhile, and the message thread
        asks it through isRendering(). Whether a block is a render's is its
        own BlockContext's to say. */
    std::atomic<bool> renderActive { false };
    std::atomic<bool> audioSuspended { false };
    std::atomic<int> blocksInProgress { 0 };    // counted up and down by the thread running processBlock
    juce::AudioDeviceManager* deviceManager = nullptr;

    /** The formats channel files are opened through; the standalone window
        registers the basic formats in it. Shared with the threads that open
        files in the background, which may outlive the engine. */
    std::shared_ptr<juce::AudioFormatManager> sharedFormats = std::make_shared<juce::AudioFormatManager>();
    juce::AudioFormatManager& audioFileFormats = *sharedFormats;

    /** False once the engine has gone: what a background thread posts to the
        message thread looks at it first. Message thread. */
    std::shared_ptr<bool> engineAlive = std::make_shared<bool> (true);

public:

    //==============================================================================
    /** The override table's value when automation supplies that control of
        that strip this block, else the parameter's own value (0 when unbound). */
    float readOverridableValue (OverrideTable::Control control, int strip) const noexcept;

    //==============================================================================
    // Tape routing (message thread).

    /** Puts the eight buses onto the tape's track pairs, or takes them off.
        Refused while the channels are on tape. */
    void setBusToTape (bool on);

    /** Puts channels 1-16 onto tracks 1-16 with their returns on channels
        17-32, or takes them off. False when refused: channels 17-32 hold
        audio files in the standalone host. */
    bool setChannelToTape (bool on);

    /** The tape panel's and the channel strips' channel-mode control: leaves
        bus mode first. When channel-to-tape would be refused it changes
        nothing (bus-to-tape stays on) and returns false. */
    bool engageChannelToTape();

    /** Channel-to-tape would be refused: channels 17-32 hold audio files in
        the standalone host. */
    bool channelToTapeRefused() const;

    /** A render's thread, in a block: the tape into routing mode 0 (off), 1
        (channels) or 2 (buses) as a section's desk asks, with what the
        commands above change for the sound (returns' pans, links, channel
        count, track and send switches) and nothing else: no names, no
        events, no unit roll (the render rolls one first), no allocation.
        Changes nothing where the commands would refuse. */
    void switchTapeModeForRender (int mode);

    /** 0 7.5 IPS, 1 15 IPS, 2 30 IPS (clamped); the machine crossfades. */
    void setTapeSpeed (int speedIndex);

    /** While the running tape has the channels, the pan of each active
        track's return (channels 17-32) takes its source channel's pan,
        which the returns' aux sends follow. The message thread sets the
        parameters; a render's thread queues them for its block. */
    void followTapeReturnPans() { followTapeReturnPans (BlockKind::live); }

    /** 0 Eco, 1 Studio, 2 Master (clamped); the master output crossfades
        from the last block into the new tier over 10 ms. */
    void setTapeQuality (int qualityTier);

    /** The channel's name, or "Ch n" (after the host track's name, when
        there is one); empty outside 0..31. */
    juce::String getChannelDisplayName (int channel) const;

private:
    //==============================================================================
    // The engine's own state and steps, which nothing outside it reaches.

    static BusesProperties makeBusesProperties();

    /** A "ch<c>_", "bus<b>_", "aux1_", "aux2_" or "master_" parameter. */
    static bool isConsoleParameterId (const juce::String& id);

    /** Makes the editor for an engine. The editor library installs it
        (ConsoleEditor::registerFactory); without one the engine has no editor
        to offer, as in a headless test. */
    using EditorFactory = juce::AudioProcessorEditor* (*) (ConsoleProcessor&);
    static std::atomic<EditorFactory> editorFactory;

    /** Starts creating an instance at the engine's rate and block size; the
        callback runs later on the message thread, with a null instance when
        none could be made. Message thread. */
    void createInsertInstanceAsync (const juce::PluginDescription& description,
                                    juce::AudioPluginFormat::PluginCreationCallback callback);

    /** One stereo input and one stereo output bus, further buses disabled;
        a plug-in that refuses keeps its own layout with its extra buses off. */
    static void forceStereoLayout (juce::AudioPluginInstance& instance);

    /** Hands the console unit's tolerances to every stage that takes them.
        Audio held or not yet running. */
    void distributeUnitCharacter() noexcept;

    /** Prepares the tape machine again at the engine's rate (nothing without
        one); audio held or not yet running. */
    void reprepareTapeMachine();

    /** Why a render now would have nothing to play (no channel file gives
        the session a length), in words for the user; empty when it would.
        Message thread. */
    juce::String nothingToRenderReason() const;

    /** The audio hold's fence: one block period, then until no block is left
        inside processBlock. The caller has raised the flag that silences
        new blocks. */
    void waitForBlocksToLeave();

    /** A pan of channels 17 to 32 while the channels are on tape: it
        follows its tape source, not the user. */
    bool isTapeReturnPan (const juce::String& id) const noexcept;

    /** Settles the file lengths now, and again every few milliseconds while
        any is still being found. Message thread, after an attach. */
    void watchFileLengths();

    /** Waits until every channel file's length is known; true when one was
        not settled yet. Changes nothing the message thread owns: a render calls it
        before it plays, from its own thread. Never the audio thread. */
    bool waitForFileScans() const;

    int lastAutomationRevision = 0;
    double lastStoppedPosition = -1e30;

    std::atomic<bool> sessionLoadedPending { false };
    std::atomic<bool> sessionLoadFailedPending { false };   // with sessionLoadedPending: that load failed

    juce::File blockTimesFile;
    uint64_t blockTimesDropped = 0;   // the dropped records the file already names
    void writeBlockTimes();
    int lastLoggedTapeQuality = -1;

    bool lastTransportPlaying = false;
    double lastTransportPosition = 0.0;
    double lastSessionLength = 0.0;

    bool oversizedBlockLogged = false;
    bool primingStages = false;   // bringToRest's quiet block: every bus runs, silent or not, to take its targets
    bool inputNanLogged = false;

    /** Audio thread: per strip (channels 0-31, buses 32-39, aux returns
        40-41, master 42, tape tracks 43-58), whether its last block was
        silenced for holding a non-finite sample. A run of such blocks logs
        NAN_NUCLEAR_RESET once; preparation clears them. */
    bool stripContained[59] {};

    juce::String storedPluginFolder;    // the folder a restored state named: saved again, never scanned

    juce::StringArray skippedPluginBundles;   // under stateLock
    juce::CriticalSection stateLock;
    bool pluginFormatRegistered = false;

    double filePlaybackNextPosition = 0.0;       // where the block after it reads them, when nothing jumps
    bool filePlaybackJumpPending = false;
    double fileCueWaitSeconds = 0.0;        // how long the files have waited for the read-ahead at a new place

    float tapeMixTarget = 0.0f;             // message thread: where the routing commands sent the tape mix

    double inputStageReleaseCoeff = 0.0;


    std::unique_ptr<RenderWorkers> renderWorkers;   // a render's helpers; its blocks' contexts hand them to their stages

    ParameterCache treeParameterCache;   // the tree's raw-value handles, bound by each preparation

    /** Settles the file lengths while any is being found. Message thread. */
    struct FileLengthWatch : juce::Timer
    {
        explicit FileLengthWatch (ConsoleProcessor& owner) : processor (owner) {}
        void timerCallback() override;
        ConsoleProcessor& processor;
    };

    FileLengthWatch fileLengthWatch { *this };

    /** Attaches a file opened off the message thread to the channel, and
        follows it as loadChannelFile() does. Message thread. */
    bool attachOpenedFile (int channel, std::shared_ptr<ChannelFileSlot::OpenedFile> opened, std::optional<int> sourceChannel);

    /** Follows the channel files' refused reads: logs the first of each
        stretch, and opens a file whose reader has failed again in the
        background (every reopenRetryMs while that fails too), so that it
        plays again once its disk answers. Message thread. */
    void lookAtFileReads();
    void watchFileReads();

    struct FileReadWatch : juce::Timer
    {
        explicit FileReadWatch (ConsoleProcessor& owner) : processor (owner) {}
        void timerCallback() override { processor.lookAtFileReads(); }
        ConsoleProcessor& processor;
    };

    struct FileReadState
    {
        juce::uint32 failures = 0;     // the slot's count at the last look
        bool failing = false;          // logged as failing, not yet opened again
        juce::uint32 lastTryMs = 0;    // the last reopen started
    };

    FileReadWatch fileReadWatch { *this };
    std::array<FileReadState, 32> fileReads {};
    std::array<juce::uint32, 32> channelLoadGeneration {};   // counts the loads and clears of each channel
    std::array<bool, 32> channelFileLoading {};              // a background load of the channel is under way
    std::atomic<int> fileLengthsSettled { 0 };   // counts the settles that changed a length; the editor's overview follows it

    int lastArrangementRevision = 0;
    int lastSectionIndex = -1;
    int lastRecalledForPosition = -1;   // the section at the play head where the last block looked
    bool wasInSectionCrossfade = false;

    std::atomic<bool> rendersEnded { false };     // set once by endRenders(); renders cancel themselves
    std::atomic<int> rendersUnderWay { 0 };       // renderToFile calls that have not returned

    // The render that holds the engine: claimed by renderToFile before it
    // touches any render state, given back as it returns.
    enum RenderPhase : int { renderIdle, renderRunning, renderCommitting, renderAbandoned };
    std::atomic<int> renderPhase { renderIdle };
    mutable std::mutex renderInfoLock;            // the two below: the render thread and whoever asks, for a moment
    juce::File renderPartialFile;                 // the running render's temporary file
    juce::String renderDescription;               // "Master Out into "mix.wav""
    struct RenderHeld;
    double preRenderSampleRate = 0.0;
    int preRenderBlockSize = 0;

    int audioHoldDepth = 0;                     // message thread

    /** The parameter values a block's later stages read: the parameter
        cache and the override table, the engine's own or a copy taken for
        the block. */
    struct ParameterView
    {
        const ParameterCache* cache = nullptr;
        const float* overrideValues = nullptr;   // OverrideTable::size entries
        const bool* overrideActive = nullptr;

        /** The override table's value when automation supplies that control
            of that strip this block, else the parameter's own value (0 when
            unbound). */
        float overridable (OverrideTable::Control control, int strip) const noexcept
        {
            const int entry = OverrideTable::slot (control, strip);

            if (overrideActive[entry])
                return overrideValues[entry];

            return readParameterValue (cache->values[OverrideTable::cacheIndex (control, strip)]);
        }
    };

    ParameterView liveParameters { &parameterCache, overrideValues, overrideActive };

    /** The end of one channel's strip, after its dynamics and EQ: the
        containment of non-finite audio, the section's mute, fader and
        sends, the meters, the tape send, then its pan and routes into the
        buses and the master (a render's tap of the channel between them). */
    void finishChannelStrip (int channel, int numSamples, bool soloActive, bool channelSoloActive, bool busSoloActive,
                             bool* auxActive, float* auxPeakGain) noexcept;

    /** What strip `c` (its settings from parameter channel `e`) follows in
        a block, `open` when it passes sound; its pan stage goes to
        `panSource`'s pan. */
    ChannelSection::StripControls stripControls (int c, int e, bool open, int panSource) const noexcept;

    /** Hand-over of the tape commands' results to the block: the routing
        mode asked for, the tape mix target and the count of quality changes
        (each one restarts the master crossfade). The message thread rewrites
        it whole under a sequence counter (odd while it writes); the block
        takes it whole at the start of its tape step, or leaves a half-written
        change for its next block. */
    struct TapeCommandHandOver
    {
        HandOverSequence sequence;
        std::atomic<int> requestedRoutingMode { 0 };
        std::atomic<float> tapeMixTarget { 0.0f };
        std::atomic<uint32_t> qualityChanges { 0 };
    };

    TapeCommandHandOver tapeCommands;
    uint32_t qualityChangeCount = 0;            // message thread: setTapeQuality calls so far
    uint32_t appliedTapeCommandSequence = 0;    // audio side: the last record taken over
    uint32_t appliedQualityChanges = 0;         // audio side
    int blockRequestedRoutingMode = 0;          // audio side: requestedRoutingMode as the block sees it

    /** Message thread: publishes requestedRoutingMode, tapeMixTarget and
        qualityChangeCount for the next block. */
    void publishTapeCommands() noexcept;

    /** Audio thread, once per block before the tape step: takes over what
        the commands published since the last block. */
    void applyTapeCommands() noexcept;

    /** Preparation, audio stopped: the block's side of the hand-over as if
        everything published so far had been taken over, without starting a
        crossfade. */
    void settleTapeCommands() noexcept;

    /** What one block works out once and hands from stage to stage. */
    struct BlockContext
    {
        BlockKind kind = BlockKind::live;
        bool dueInRealTime = false;   // a live block from a device's callback, due at its time (blocksFromDevice)
        bool handedOn = false;        // a pipelined render's block whose later stages run on a stage thread
        RenderWorkers* helpers = nullptr;   // a render's helper threads, for the stages the render thread runs
        int numSamples = 0;
        int numChannels = 0;
        int numInputs = 0;          // leading channels of the block that carry device inputs
        int enabledChannels = 1;
        bool soloActive = false, channelSoloActive = false, busSoloActive = false;
        bool busSoloSwitch[8] {};
        bool downstreamSolo[8] {};
        float tapeMixStart = 0.0f, tapeMixEnd = 0.0f;
        bool auxActive[2] {};
        float auxPeakGain[2] {};
        float fileGainStart = 0.0f, fileGainEnd = 0.0f;
        bool fileAudible = false;
        ChannelFileSlot::Reading fileReading = ChannelFileSlot::Reading::offline;   // live beside the read-ahead thread

        // What the buses and everything after them read of the block, so
        // that on a pipelined render they can run after the next block has
        // begun: the block's summing buffers, its parameter values, its
        // tape mode and its bus routes and solos.
        juce::AudioBuffer<float>* buses = nullptr;        // eight
        juce::AudioBuffer<float>* master = nullptr;
        juce::AudioBuffer<float>* auxReturns = nullptr;   // two
        juce::AudioBuffer<float>* tapeTracks = nullptr;
        juce::AudioBuffer<float>* capture = nullptr;      // a render's tap of the block's bus or channel out
        const ParameterView* parameters = nullptr;
        int routingMode = 0;                              // the tape's, as activeRoutingMode
        bool tapeModulationAdvanced = false;              // the tape's wow and flutter moved on for the block
        double tapeModulationSeconds = -1.0;              // the song position they stand at; below 0 they run on by the block
        int busRouteMask[8] {};                           // the desk's routes between the buses
        bool busRouteToMaster[8] {};
        int busRouteOverride[8] {};                       // routing automation's word, -1 none
        bool busSoloInEffect[8] {};

        bool rendering() const noexcept { return kind == BlockKind::render; }
    };

    /** Runs task (index, thread) for index 0..count-1 of the block: spread
        over the block's helpers while it has them, else in order on the
        calling thread (thread 0). */
    template <typename Task>
    static void runBlockTasks (const BlockContext& block, int count, Task& task)
    {
        if (block.helpers != nullptr)
            block.helpers->run (count, task);
        else
            for (int i = 0; i < count; ++i)
                task (i, 0);
    }

    /** One block in flight on a pipelined render: its summing buffers, its
        parameter values (the bus, aux-return and master records of the
        cache point at `values`), its context and the floating-point mode
        its stages run under. */
    struct PipelineSlot
    {
        juce::AudioBuffer<float> buses[8], master, auxReturns[2], tapeTracks, capture;
        ParameterCache cache;
        std::atomic<float> values[ParameterCache::size];
        float overrideValues[OverrideTable::size] {};
        bool overrideActive[OverrideTable::size] {};
        ParameterView parameters { &cache, overrideValues, overrideActive };
        BlockContext block;
        intptr_t floatingPointMode = 0;
    };

    /** Receives a pipelined block's finished output (its master, or its tap
        of the bus or channel rendered) on the render thread. */
    using TakeRenderBlock = void (*) (const void* context, const juce::AudioBuffer<float>& output, int numSamples);

    /** A pipelined render (three threads or more, any output): while the
        render thread runs a block's channels with its helpers, one thread
        runs the buses of the blocks handed on before it and another their
        tails (the tape on the buses, the aux returns, the master chain, the
        crossfade and the safety limiter), each stage its blocks in order,
        the plug-ins on the buses, the aux returns and the master with them.
        A stage of a block runs after the same block's earlier stages and
        after the previous block's same stage, as on one thread, so the
        render's bytes do not change. */
    struct RenderPipeline
    {
        static constexpr int numSlots = 4;

        /** A stage thread's whole job: the stage's loop over the blocks. */
        struct StageLoop
        {
            ConsoleProcessor* engine = nullptr;
            void (ConsoleProcessor::*run)() noexcept = nullptr;
            void operator()() const noexcept { (engine->*run)(); }
        };

        PipelineSlot slots[numSlots];        // block i in slot i % numSlots
        RenderStageCounter handed;           // blocks handed on by the render thread
        RenderStageCounter bused;            // blocks through their buses (the bus thread)
        RenderStageCounter tailed;           // blocks through their tail (the tail thread)
        std::atomic<bool> stopping { false };
        int64_t taken = 0;                   // blocks whose output the render took (render thread)
        TakeRenderBlock take = nullptr;
        const void* takeContext = nullptr;
        intptr_t renderFloatingPointMode = 0;   // the render thread's outside its blocks
        StageLoop busLoop, tailLoop;
        RenderStageThread busThread, tailThread;
    };

    std::unique_ptr<RenderPipeline> renderPipeline;

    /** Starts a pipelined render's stage threads, with its buffers sized as
        the engine's; every finished block's output goes to take (context,
        output, numSamples), in block order, on the render thread. */
    void startRenderPipeline (TakeRenderBlock take, const void* context);

    /** Stops the stage threads, leaving any block still waiting unfinished,
        and removes the pipeline. */
    void endRenderPipeline();

    /** The stage threads' loops. */
    void runPipelineBuses() noexcept;
    void runPipelineTails() noexcept;

    /** Processes the block: its channels beside the earlier blocks' later
        stages, which it then hands its own; or, when it cannot overlap, the
        whole block at once after the earlier ones. Render thread, inside
        processBlock. */
    void runPipelinedBlock (const juce::AudioBuffer<float>& input, BlockContext&) noexcept;

    /** The block can leave its buses and tail to the pipeline's threads:
        the tape not on the channels. */
    bool canOverlapBlock (const BlockContext&) const noexcept;

    /** A parameter update waiting in the queue is one of a plug-in hosted
        on a bus, an aux return or the master. Render thread. */
    bool laterStagePlugInUpdatePending() noexcept;

    /** A block's tail, and the master meters from its output. */
    void finishPipelinedBlock (BlockContext&) noexcept;

    /** Hands every block the tail thread has finished to the render. */
    void takeFinishedRenderBlocks() noexcept;

    /** The block's output for the render: its master, or its tap of the bus
        or channel rendered. */
    const juce::AudioBuffer<float>& renderedOutputOf (const BlockContext&) const noexcept;
    void takeRenderBlock (const juce::AudioBuffer<float>& output, int numSamples) noexcept;

    /** Waits until every block handed on is finished, and hands them to the
        render: the stage threads then wait for the next block, and the
        calling thread may change what they would read. Nothing without a
        pipeline. Render thread. */
    void drainRenderPipeline() noexcept;

    bool buffersHold (int numSamples) const noexcept;

    /** The block up to its channels: the guards that end it early (false:
        the buffer holds what the device gets), automation, parameter
        updates, solos, the tape's mode and the context. */
    bool startBlock (juce::AudioBuffer<float>& buffer, BlockContext&) noexcept;

    /** processBlock for a block of either kind: a render runs its blocks
        through here as BlockKind::render. */
    void runBlock (juce::AudioBuffer<float>& buffer, BlockKind);

    /** The channel strips, with the tape on the channels between their two
        passes, and what the aux returns learn from the sends. */
    void runFrontStages (const juce::AudioBuffer<float>& input, BlockContext&) noexcept;

    /** The block after its buses, on its own buffers: the tape on the buses,
        the aux returns, the master chain, the crossfade after a quality
        change and the safety limiter; the crossfade's copy of the block. */
    void finishBlock (BlockContext&) noexcept;

    /** Moves the tape's wow and flutter to the block once, before its first
        tape section: to the song position it plays, or on by its length
        while the transport stands. */
    void moveTapeModulationTo (BlockContext&) noexcept;

    /** Copies a block's stereo output into a render's tap. */
    static void captureForRender (juce::AudioBuffer<float>& capture, const juce::AudioBuffer<float>& source,
                                  int numSamples) noexcept;
    void applyAutomationForBlock (const BlockContext&) noexcept;
    void applyAutomationValue (juce::RangedAudioParameter* parameter, float value) noexcept;
    void prepareAutomation();
    void forgetAutomationValue (size_t position) noexcept;

    void updateSolos (BlockContext&) noexcept;
    void updateTapeRoutingForBlock (BlockContext&) noexcept;
    void updateFilePlaybackForBlock (BlockContext&) noexcept;
    bool cueChannelFiles (double positionSeconds, int numSamples, double leadSeconds,
                          ChannelFileSlot::Reading reading) noexcept;
    void runChannelUnits (const juce::AudioBuffer<float>& input, BlockContext&, bool tapeReturns) noexcept;
    bool loadPairUnit (int channel, const juce::AudioBuffer<float>& input, BlockContext&, bool tapeReturn) noexcept;
    bool loadSingleUnit (int channel, const juce::AudioBuffer<float>& input, BlockContext&, bool tapeReturn) noexcept;
    void fillFromFile (int channel, float* destination, const BlockContext&) noexcept;
    void applyInputTrim (int channel, int trimChannel, float* samples, int numSamples) noexcept;
    bool updateQuietCount (int a, int b, const juce::AudioBuffer<float>&, const BlockContext&) noexcept;
    void skipSilentChannel (int channel, int numSamples) noexcept;
    void setUpPreampStage (int stage, int parameterChannel, const float* samples, int numSamples) noexcept;
    void runChannelInserts (int channel, juce::AudioBuffer<float>&, int numSamples, bool tapeReturn, int thread,
                            const BlockContext&) noexcept;
    int parameterChannelOf (int channel) const noexcept;

    /** The route word a block sends the channel along: automation's while
        it drives the route, else the desk's as the block found it. */
    int routeWordOf (int channel) const noexcept;

    /** The desk a block works with from its start to its end, taken from
        the model once when it begins: each channel's route (whole, one word)
        and the stereo links (a pair's two flags read together), so that a
        change the message thread makes meanwhile reaches the next block
        whole instead of this one in part. Audio side; a pipelined render's
        stage threads do not read it. */
    struct BlockDesk
    {
        int channelRoutes[32] {};
        uint32_t linkedPairs = 0;       // bit p: pair p stereo or fully linked
        uint32_t fullLinkedPairs = 0;   // bit p: pair p fully linked

        bool linked (int channel) const noexcept     { return ((linkedPairs >> (channel / 2)) & 1u) != 0; }
        bool fullLinked (int channel) const noexcept { return ((fullLinkedPairs >> (channel / 2)) & 1u) != 0; }
    };

    BlockDesk blockDesk;
    void takeBlockDesk() noexcept;
    bool isChannelAudible (int c, int e, bool soloActive, bool channelSoloActive, bool busSoloActive) const noexcept;

    void processTapeTracks (BlockContext&) noexcept;
    /** The buses' block: the bus section's steps in waves along the buses'
        order, with each bus's inserts and containment, its meters, a
        render's tap and the tape between them; a wave's stages in groups
        on a render's helpers. */
    void processBuses (BlockContext&) noexcept;
    bool startBus (int bus, BlockContext&) noexcept;
    void finishBus (int bus, BlockContext&) noexcept;
    void processBusStages (const int* buses, int numBuses, BlockContext&) noexcept;
    void runBusInserts (int bus, juce::AudioBuffer<float>&, int numSamples, const BlockContext&) noexcept;
    void runAuxInserts (int aux, juce::AudioBuffer<float>&, int numSamples, const BlockContext&) noexcept;
    void runMasterInserts (juce::AudioBuffer<float>&, int numSamples, const BlockContext&) noexcept;
    /** The aux returns' and the master's blocks: each section's steps,
        with the inserts on it and the containment of non-finite audio
        between them; the returns' meters and their sum into the master. */
    void processAuxReturns (BlockContext&) noexcept;
    void processMasterChain (BlockContext&) noexcept;
    /** The finished block's master meters, with its gain reduction (a live
        block's only: a render's pipeline runs the next block's buses while
        this one's tail is measured). */
    void measureMasterOutput (const juce::AudioBuffer<float>& output, int numSamples, BlockKind) noexcept;

    /** The bus compressors', the master compressor's and the limiter's gain
        reduction into the meter snapshot, where the interface reads it. The
        thread that runs the block, or the message thread while none runs. */
    void publishGainReduction() noexcept;

    /** Containment of a strip whose block came out holding a NaN or an
        infinity: the block is silenced and NAN_NUCLEAR_RESET logged (a = the
        strip code: channel n, aux return 50 + n, bus 100 + n, master 200,
        tape track 300 + n) at the first block of a run. True when the block
        was silenced; the caller then resets the strip's stages, so its next
        block starts clean and no other strip is touched. */
    bool containNonFinite (juce::AudioBuffer<float>& buffer, int numSamples, int stripIndex, int stripCode) noexcept;
    bool containNonFinite (bool blockHeldNonFinite, int stripIndex, int stripCode) noexcept;
    void publishTransport (int numSamples, BlockKind) noexcept;

    void rollTapeUnitIfNone();

    /** The two halves of setChannelToTape: channels 1-16 onto the tape with
        their returns on 17-32, and off again; for a render (BlockKind::render,
        switchTapeModeForRender) on its thread without the names and events. */
    void putChannelsOnTape (BlockKind);
    void takeChannelsOffTape (BlockKind);

    /** A pan the tape routing sets: at once for the live desk (the message
        thread), through the block's own queue for a render. */
    void setPanFromTapeRouting (int channel, float pan, BlockKind);

    /** followTapeReturnPans, for the live desk or a render's own blocks. */
    void followTapeReturnPans (BlockKind);

    void prepareChannels();
    void prepareBusesAndMaster();
    void prepareTape();
    void rebuildOverrideIndex();

    void registerParameterListeners();
    void removeParameterListeners();
    void releaseHostedInserts();

public:
    //==============================================================================
    /** One insert slot in a live block on the calling thread with the desk's
        current values (InsertRacks::runSlot). */
    void runInsertSlot (InsertSite site, int strip, int slot, juce::AudioBuffer<float>& work) noexcept;

private:
    /** What the insert racks take of a block. */
    InsertRacks::BlockRun insertRun (const BlockContext& block) const noexcept;

    friend class InsertSurface;   // the scan folder under the state lock, the scan's flags
    friend struct ConsoleProbe;   // the tests' look inside: stage state, ramps, buffers, flags
    friend class ConsoleSurface;
    friend class ArrangementController;   // takes the hand-over flags on its tick and the section the blocks recalled  // the editor factory, the flags the editor's tick takes, what a render needs

    /** The slot at a place with its session entry; false out of range. */
    InsertSlotInfo& insertInfoAt (const InsertAddress& address) noexcept;
    bool resolveInsert (InsertLocationType kind, int strip, int slot, InsertAddress& out) noexcept;

    /** Every slot's address: the channels' (channel 0 slot 0 first), then
        the buses', the aux returns' and the master's. */
    void forEachInsertAddress (const std::function<void (const InsertAddress&)>& fn);

    bool loadInsertAt (const InsertAddress&, const juce::PluginDescription&, const juce::MemoryBlock* state);
    bool installInsertAt (const InsertAddress&, const juce::PluginDescription&,
                          std::unique_ptr<juce::AudioPluginInstance>, const juce::MemoryBlock* state);
    void unloadInsertAt (const InsertAddress&);

    /** Marks the empty slot with the plug-in that could not be prepared. */
    void leaveOutInsert (const InsertAddress&, const juce::PluginDescription&);

    /** The state resetEngine clears; audio held by the caller. */
    void clearStageStates() noexcept;

    /** The processor state as getStateInformation writes it, before it is
        wrapped; null when the parameter tree gives none. */
    std::unique_ptr<juce::XmlElement> createStateXml (bool withAutomation = true);

    /** The state wrapped in the framework's binary form; logs STATE_SAVED. */
    void writeStateBinary (const juce::XmlElement& state, juce::MemoryBlock& destData);

    struct SessionLoad;
    std::shared_ptr<SessionLoad> sessionLoad;    // message thread
    void finishBackgroundLoad (const std::shared_ptr<SessionLoad>& load);

    // Session saves (ConsoleProcessorSessionSave.cpp).
    struct SessionSave;
    std::shared_ptr<SessionSave> sessionSave;    // message thread: the background save under way

    /** What a save of the desk now writes, taken on the message thread. */
    std::shared_ptr<SessionSave> takeSessionToSave (const juce::File& file);

    /** Records a written (or failed) save on the desk it was taken from. Message thread. */
    bool landSessionSave (SessionSave& save);

    /** A background save still writing is waited for. */
    void finishSessionSave();

    /** The session's own elements as a save writes them ("ChannelFiles",
        "Transport" and "Sections" without its sections) in a "ZorvSession"
        element. Message thread. */
    std::unique_ptr<juce::XmlElement> sessionElements();

    /** The print of the processor state (written without its passes) and
        the session's own elements, hashed into `hash`; the passes and the
        sections follow. Message thread. */
    SessionPrint startSessionPrint (const juce::XmlElement& state, const juce::XmlElement& session, ContentHash& hash);

    /** What the section at the play head recalls (its stored mix and
        text, or the base mix's where it stores none), as the print asks
        about it. Message thread. */
    struct PlayHeadRecall
    {
        int section = -1;    // -1 without sections: nothing is recalled

        /** Whether a parameter's saved value is the recalled one. */
        std::function<bool (const juce::String& id, const juce::String& savedValue)> parameter;

        /** The desk records the recalled text sets (SessionDeskRecords). */
        std::map<juce::String, double> desk;
    };

    PlayHeadRecall sectionRecallAtPlayHead();

    // The desk records the text last asked about sets, kept with the text:
    // the prints ask about the same few texts again and again.
    juce::String recalledDeskText;
    std::map<juce::String, double> recalledDeskRecords;

    SessionPrint unchangedPrint;          // sessionFingerprint when the session was last saved, opened or started
    uint32_t sessionGeneration = 0;
    uint64_t unchangedTapeSerial = 0;     // the tape unit's serial then (0: none yet)

    /** The tape unit's serial as the state writes it. */
    uint64_t sessionTapeSerial() const noexcept;

    /** A child the state writer adds to the parameter tree's element:
        "CHANNEL_", "BUS_", "AUXRETURN_", "MASTER", "AUTOMATION", "TAPE_SYSTEM". */
    static bool isConsoleStateChild (const juce::String& tag);

    // State restore (ConsoleProcessorStateRestore.cpp).

    /** setStateInformation of a state already parsed, with its "AUTOMATION"
        child already read (sizeInBytes: the binary state's, for the log). */
    void restoreState (const juce::XmlElement& state, AutomationManager::Document automationRead, int sizeInBytes);
    bool isRestorablePluginFile (const juce::String& path) const;
    void restoreInsert (InsertLocationType kind, int strip, int slot, const juce::XmlElement& insert);
    void restoreInserts (InsertLocationType kind, int strip, int numSlots, const juce::XmlElement& element);
    void restoreTapeSystem (const juce::XmlElement& tapeSystem);
    void setInsertBypassAt (const InsertAddress&, bool bypassed);

    /** Instances taken out of their slots, destroyed on the message thread
        after the unload returned; what is still here when the engine goes is
        destroyed with it (before the plug-in modules can be unloaded).

        While no slot hosts a plug-in, the newest removed instance is kept
        alive. On Linux every hosted VST3 instance shares one run loop with
        the plug-ins' windows, and the loop dies with the last instance; the
        message loop may already have collected a batch of file-descriptor
        callbacks that still calls into that loop after the message which
        destroyed the instance. Keeping one instance until another is hosted
        (or the engine goes) keeps the loop alive for every such batch. */
    struct RemovedInserts : private juce::AsyncUpdater
    {
        explicit RemovedInserts (const ConsoleProcessor& e) : engine (e) {}
        ~RemovedInserts() override;
        void add (std::unique_ptr<juce::AudioPluginInstance> instance);

        /** A slot has taken a new instance: a kept one may go now. Any thread. */
        void instanceHosted();

        /** Destroys every removed instance, the kept one included. */
        void destroyAll();

        /** How many removed instances are still alive (kept or waiting). */
        int numAlive() const;

    private:
        void handleAsyncUpdate() override;

        const ConsoleProcessor& engine;
        mutable juce::CriticalSection lock;
        std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
    };

    RemovedInserts removedInserts { *this };

    /** What the automation step knows of each parameter of the tree, by its
        index, so that a block with hundreds of lanes compares no strings:
        its override table entry (-1 none), its place in automationValues
        (-1 none), the block that last evaluated it, and whether it is the
        pan of a tape-return channel (17-32). Sized by preparation. */
    struct AutomatedParameterInfo
    {
        int overrideSlot = -1;
        int valuePosition = -1;
        uint32_t evaluatedBlock = 0;
        bool tapeReturnPan = false;
        int cacheIndex = -1;     // its entry in the parameter cache, -1 none
        bool boolean = false;    // an on/off switch, which keeps its 0..1 value as given
    };

    std::vector<AutomatedParameterInfo> automatedParameterInfo;
    /** The parameter of an automationValues entry with its index, kept here
        so that the block's walk over the entries reads no parameter object. */
    struct AutomationValueParameter
    {
        juce::RangedAudioParameter* parameter = nullptr;
        int index = -1;
    };

    std::vector<AutomationValueParameter> automationValueParameters;   // one for each automationValues entry
    uint32_t automationBlockCount = 0;

    // Section recall in the block (ConsoleProcessorSectionRecall.cpp), audio thread.
    const SectionRecallTables* blockRecallTables = nullptr;   // the arrangement's tables for this block
    std::vector<uint32_t> recallAutomatedStamp;               // per parameter index: the recall that found it automated
    std::vector<int> recallAutomatedEntry;                    // per parameter index: its entry in the automation view, when automated
    std::vector<uint32_t> recallTouchedStamp;                 // per parameter index: the recall that found it touched
    std::vector<float> recallSeenNormalised, recallSeenReal;   // per parameter index: its last value read and that value converted

    uint32_t recallCount = 0;
    std::atomic<uint32_t> sectionRecallRequests { 0 };         // counted by the message thread (requestSectionRecall)
    uint32_t blockSectionRecallRequests = 0;                   // the count the block started under
    uint32_t lastSectionRecallRequests = 0;                    // the count the recall last answered
    void limitRecordingToSection() noexcept;
    bool isHeldBySelectedSection (BlockKind) const noexcept;
    void recallSectionsForBlock (AutomationManager::Player player) noexcept;

    /** Forgets where the recall last found the play head, so that the next
        block recalls every parameter for its position. Block's thread. */
    void restartSectionRecall() noexcept;

    /** Applies the parameter update queue on the render thread, inside the
        block that filled it. */
    void applyParameterUpdatesForRender() noexcept;

    // The desk settings of the sections as a render plays them (routes,
    // sends, links, inserts, tape; ConsoleProcessorSectionDesks.cpp). Read
    // from the sections' texts before the render's first block; put on the
    // desk by the render thread at the block where the play head enters a
    // section, as the editor does between live blocks.
    std::vector<DeskSettings> renderDesks;     // the last entry: the desk as the render found it
    std::vector<int> renderDeskOfSection;      // per section: its entry in renderDesks
    int renderDeskSection = -1;                // the section whose desk is on, -1 none

    // The tape routing's notes outside the desk's text, as the render found them.
    struct TapeRoutingNotes
    {
        int32_t lastRoutingMode = 0, preTapeChannelCount = 0, enabledChannels = 8;
        int appliedChannelCount = 8;
        float preTapePan[16] {};
    };

    TapeRoutingNotes tapeNotesAsFound;

    // What a render changes besides the sections' desks and puts back when it
    // ends: every parameter (the engine's and the hosted plug-ins'), the
    // routes automation overrides, the transport and where the section
    // recall stood, so that the next live block goes on from the desk the
    // user left.
    struct RenderFoundDesk
    {
        std::vector<std::pair<juce::AudioProcessorParameter*, float>> parameters;   // normalised values
        int channelRoutes[32] {}, busRoutes[8] {};
        bool playing = false, looping = false;
        double position = 0.0;
        double lastStoppedPosition = 0.0;
        int lastSectionIndex = -1, lastArrangementRevision = 0, lastAutomationRevision = 0;
        bool wasInSectionCrossfade = false;
        uint32_t lastSectionRecallRequests = 0;
    };

    RenderFoundDesk renderFoundDesk;

    /** Render set-up, under the hold, before anything of the render moves the
        desk: applies what the live blocks queued for the parameters and have
        not reached them yet (it is the desk the user heard), then keeps the
        desk and the transport as they are. Allocates. */
    void keepDeskForRender();

    /** Render thread, after the last block and before the engine is prepared
        again: every parameter back at the value the render found. */
    void putParametersBackAfterRender() noexcept;

    /** Render thread, after the parameters are back and with the transport
        stopped: one quiet block through every hosted plug-in. A plug-in
        takes a value set while it was playing only with its next block (the
        VST3 host queues it for the plug-in's processing side, whose state a
        save writes); without a device playing on, a save would write the
        values of the render's last section. Allocates. */
    void handPutBackValuesToPlugIns();

    /** Render thread, after the preparation, still under the hold: the
        automated routes, the transport and the section recall's memory as
        the render found them. */
    void putTransportBackAfterRender() noexcept;

    /** Render set-up, before the first block: decodes every section's text
        (its own with a snapshot, else the base mix's) and the desk as it is.
        A section without a readable text plays on the desk as it is. */
    void prepareSectionDesksForRender();

    /** Render thread, in the block: puts the play head's section's desk on
        when the section changed, and the tape-return pans after their
        sources. Allocates nothing. */
    void followSectionDesksForRender() noexcept;

    /** Render thread, after the last block: the desk back as the render
        found it, so that the same session renders alike again and the
        editor finds the desk it showed. */
    void restoreDeskAfterRender() noexcept;

    /** Why a render of `target` (`index` its bus or channel) into a file at
        `outputRate` cannot start with the engine as it is prepared; empty
        when it can. */
    juce::String renderRequestRefusal (RenderTarget target, int index, double outputRate) const;

    /** Why the render cannot go on when a read of a channel's file has
        been refused (the file then plays silence from there until it is
        attached again), naming the file, the channel, the place
        (`seconds` of the session) and the error; empty when none has. */
    juce::String fileReadFailureAt (double seconds) const;

    /** Render set-up, once the file is open: from here every device block
        is silent and the render thread applies the queued parameter values
        itself; the desk is kept and the helper threads start. True when the
        render pipelines its blocks. Allocates. */
    bool holdEngineForRender (double rate, int block);

    /** Render set-up, last: the desk at rest at the session's start, the
        capture on the target, the transport started. Allocates. */
    void startRenderAtRest (RenderTarget target, int index, double rate, const juce::String* routeIds);

    /** One block of the render, from `seconds` and `numSamples` long: its
        automated routes, then the engine's block into the capture. */
    void renderBlock (juce::AudioBuffer<float>& blockBuffer, double seconds, int numSamples, const juce::String* routeIds);

    /** Render thread, after the last block of a pipelined render: the
        blocks still in the pipeline finish when `drain`, then its threads
        stop. */
    void finishRenderPipeline (bool drain);

    /** Render thread, after the last block: the desk, its parameters and
        the transport as the render found them, the engine prepared again at
        its own rate, then the hold released. */
    void releaseEngineAfterRender();

    juce::RangedAudioParameter* channelPanParameters[32] {};   // "ch<n>_pan", bound at construction
    std::atomic<float>* channelPanValues[32] {};               // their raw values, bound with them
    void recallSectionValues (const SectionRecallTables& tables, double position, double length,
                              AutomationManager::Player player) noexcept;
    void markAutomatedAndTouched (const SectionRecallTables& tables) noexcept;
    void applyRecalledValue (int index, juce::RangedAudioParameter& parameter, float value, float normalised) noexcept;

    // Values the blocks gave parameters of the tree, held until the tree has
    // them (ConsoleProcessorHeldValues.cpp), block's thread.

    /** The last value a block queued for a parameter, as the parameter will
        hold it, and where it stands in the queue's order. While it is on its
        way the blocks read it in place of the tree's value. */
    struct HeldValue
    {
        float normalised = 0.0f;    // what the parameter's getValue() gives once it has the value
        float real = 0.0f;          // the same in the parameter's own units, as the tree's raw value
        uint64_t number = 0;        // ParameterUpdateQueue::getNextPushNumber() at the push; 0 when not held
        uint32_t discards = 0;      // the queue's discards then
        uint32_t outsideChanges = 0;   // the parameter's outsideParameterChanges then
    };

    std::vector<HeldValue> heldValues;     // per parameter index, sized by preparation
    std::vector<int> heldParameters;       // the indices holding a value; capacity reserved by preparation
    std::atomic<float> heldRawValues[ParameterCache::size] {};   // per cache entry: what parameterCache points at while held

    /** Per parameter index: how often the tree's value was changed by anything
        but the update queue's drain (a hand, a recall of the editor's, a
        loaded session). Counted on the thread that changed it. */
    std::atomic<uint32_t> outsideParameterChanges[ParameterCache::size] {};

    /** Preparation: nothing held, every cache entry on the tree's value. */
    void prepareHeldValues();

    /** Block start: lets go of every held value that has reached the tree,
        that a discard dropped or whose parameter was set otherwise since. */
    void settleHeldValues() noexcept;

    /** Queues a normalised value for a parameter of the tree and holds it for
        the blocks until it has landed. False when the queue dropped it. */
    bool queueParameterValue (int index, juce::RangedAudioParameter& parameter, float normalised) noexcept;

    /** The parameter's value as the blocks see it: the held one, else its own. */
    float normalisedInForce (int index, const juce::RangedAudioParameter& parameter) const noexcept;
    float realInForce (int index, const juce::RangedAudioParameter& parameter) const noexcept;

    /** Whether queueing the real value would move the parameter from where
        the blocks see it (compared with the step it would land on). */
    bool wouldMoveParameter (int index, const juce::RangedAudioParameter& parameter, float value) const noexcept;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConsoleProcessor)
};
