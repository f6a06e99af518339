#pragma once

#include "ArrangementSurface.h"
#include "AutomationSurface.h"
#include "InsertSurface.h"
#include "session/MissingFileEntry.h"
#include "session/OfflineRenderer.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

class ConsoleProcessor;
class ConsoleEditor;
struct ConsoleModel;

namespace juce
{
    class AudioDeviceManager;
    class AudioProcessor;
    class RangedAudioParameter;
}

/** What the engine has told the interface since the interface last asked:
    taken all at once by ConsoleSurface::takeChanges. */
struct ConsoleChanges
{
    bool insertParameterEdited = false;   // a hosted plug-in's parameter moved by hand
    juce::String editedParameterId;       // with insertParameterEdited: which one
    bool insertsChanged = false;          // a plug-in was loaded, moved or unloaded
    bool sessionLoaded = false;           // a session was put on the desk, or failed to be
    bool sessionLoadFailed = false;       // with sessionLoaded: it failed
    bool channelFilesChanged = false;     // files, names or links of channels changed: re-read the strips

    /** Adds what another take found (the editor keeps what a tick left for the next). */
    void include (const ConsoleChanges& later);
};

/** Where the transport stands, read at one moment. */
struct TransportSnapshot
{
    bool playing = false;
    double timeSeconds = 0.0;
    double sessionLengthSeconds = 0.0;   // 0: no end
    bool looping = false;                // the loop range is to be in force (when valid)
    double loopStartSeconds = 0.0, loopEndSeconds = 0.0;
    double bpm = 120.0;
};

/** The levels the interface shows, in dB (-100 for silence), copied at one
    moment; each was published on its own, so they may come from different
    blocks. */
struct MeterReadings
{
    float channelPeakL[32] {};            // after fader and mute, before pan
    float channelTrimPeak[32] {};         // after the input trim, before the preamp
    float busPeakL[8] {}, busPeakR[8] {};
    float auxPeakL[2] {}, auxPeakR[2] {};
    float masterPeakL = 0.0f, masterPeakR = 0.0f, masterRmsL = 0.0f, masterRmsR = 0.0f;
    float tapeTrackPeak[16] {};
    float tapeOutPeakL = 0.0f, tapeOutPeakR = 0.0f;

    // The dynamics' deepest gain change over their last block (0 or below).
    float busCompGainReductionDb[8] {};
    float masterCompGainReductionDb = 0.0f, limiterGainReductionDb = 0.0f;
};

/** The tape machine's controls as the user left them and where the audio
    side last said the reel was, read at one moment. */
struct TapeMachineSnapshot
{
    int speedIndex = 1;               // 0 7.5 IPS, 1 15 IPS, 2 30 IPS
    float trackDriveDb[16] {};        // the active bank's drives
    float outputDriveDb = 0.0f;
    bool reelPlaying = false;         // where the audio side last said the reel was
    double reelPosition = 0.0;
    double reelLength = 60.0;
};

/** The serials of the desk's console and tape units. */
struct UnitSerials
{
    uint64_t console = 0;
    uint64_t tape = 0;
};

/** One channel's file as the interface shows it, copied at one moment. */
struct ChannelFileInfo
{
    bool loaded = false;
    juce::String path, fileName;
    juce::int64 lengthInSamples = 0;   // the length it plays (a damaged file's readable part)
    int numChannels = 0;
    int sourceChannel = -1;            // the file channel it plays; outside 0 .. numChannels - 1 the mix
    juce::String refusalReason;        // why the channel's last load refused its file
    bool loading = false;              // a file is being opened for the channel in the background
    bool unreadable = false;           // a read of the file was refused: it plays silence until opened again
    juce::uint32 readFailures = 0;     // refused reads of the channel's files since the engine began
    int readError = 0;                 // the system error (errno) of the last
};

/** The interface's surface of the engine: what the strips, panels, dialogs
    and the editor read of the console and the commands they change it by.
    A small handle, copied freely; it holds the engine it was made for (or
    none) and hands out values and const views, never a stage, a buffer or
    a field to write.

    Message thread only, like the interface itself.
*/
class ConsoleSurface
{
public:
    ConsoleSurface() noexcept = default;
    explicit ConsoleSurface (ConsoleProcessor& e) noexcept : engine (&e) {}

    /** False for a surface made without an engine. */
    explicit operator bool() const noexcept { return engine != nullptr; }

    //==========================================================================
    /** The desk as the user edits it (names, colours, routes, links, the
        tape system), to read; it changes through the commands below. */
    const ConsoleModel& model() const noexcept;

    void setChannelName (int channel, const juce::String& name);
    void setBusName (int bus, const juce::String& name);
    void setChannelColour (int channel, int colourIndex);
    void setBusColour (int bus, int colourIndex);

    /** Links (or unlinks) a channel pair, logged; unlinking gives the pair's
        upper channel the first colour again. Pairs outside 0..15 are ignored. */
    void setPairLinked (int pair, bool linked);

    /** While the tape machine runs in channel mode, the tape returns (channels
        17-32) carry their sources' names, links and, on a fully linked pair,
        its arming. True when a link changed. */
    bool mirrorTapeReturns();

    //==========================================================================
    /** The transport's state and place now. */
    TransportSnapshot transport() const noexcept;

    /** Stops the transport where it is. */
    void stopTransport() noexcept;

    /** Moves the transport to `seconds`, playing or not. */
    void locate (double seconds) noexcept;

    /** Moves the transport to `seconds` and starts it there (or at the
        start, at the loop start, when that place is the session's or a
        valid loop's very end). */
    void startTransportFrom (double seconds) noexcept;

    /** The tempo reported to plug-ins and automation. */
    void setTempo (double bpm) noexcept;

    /** A loop range shorter than this is ignored, even while looping is set. */
    static const double minimumLoopSeconds;

    /** The VU meters' ballistics: RMS or peak. Toggling also counts the
        change for the meters that follow it. */
    bool vuRmsMode() const noexcept;
    void toggleVuMode() noexcept;

    /** Grows whenever a channel file's whole length became known after its
        attach and changed: what was drawn from the old length is redrawn. */
    int fileLengthRevision() const noexcept;

    /** A hosted plug-in has faulted since the faults were last cleared. */
    bool hasInsertFault() const noexcept;

    /** Logs one of the interface's events (a code of DiagnosticsEvents.h)
        in the engine's diagnostics. */
    void logEvent (uint16_t code, int a, int b, float value = 0.0f) noexcept;

    //==========================================================================
    // The desk's controls and what owns them. The parameters are the engine's
    // own objects with their own thread rules; the automation and the
    // arrangement have surfaces of their own; the meters are copied from
    // what the audio thread publishes.

    /** The console's parameter of that id, or null. */
    juce::RangedAudioParameter* parameter (const juce::String& id) const;

    /** The parameter's raw value, or `fallback` when there is no such id. */
    float parameterValue (const juce::String& id, float fallback) const;

    /** Applies the parameter changes queued for the message thread (a
        section's recall, the tape returns' pans), as automation applying. */
    void applyQueuedParameterUpdates();

    /** The automation passes, the arming and recording, with their own surface. */
    AutomationSurface automation() const noexcept;

    /** The song's dividers and sections, with their own surface. */
    ArrangementSurface arrangement() const noexcept;

    /** The levels now. Any thread. */
    MeterReadings meters() const noexcept;

    /** The channels of the device buffer the last block came in, or while
        none came yet, the engine's own input count. */
    int inputChannelCount() const noexcept;

    /** The rate the engine was last prepared at (by any thread). */
    double sampleRate() const noexcept;

    /** The application's audio devices; null when nothing wired them. */
    juce::AudioDeviceManager* deviceManager() const noexcept;

    /** Every stage's running state back to rest (Reset Engine). */
    void resetEngine();

    /** One channel back to its defaults; its file, links, preamp and EQ stay. */
    void resetChannel (int channel);

    /** The channels shown and played: rounded to 8, 16, 24 or 32. */
    void setEnabledChannelCount (int count);

    /** The channel's name, or "Ch n"; empty outside 0..31. */
    juce::String channelDisplayName (int channel) const;

    /** A pair's link and full-link flags alone, each logged; pairs outside
        0..15 are ignored. Full-linking pans the pair hard left and right
        and gives the odd channel the even one's arm. */
    void setStereoLink (int pair, bool on);
    void setStereoFullLink (int pair, bool on);

    //==========================================================================
    // Routes. A route word holds the route to the master in bit 0 and the
    // buses in bits 1-8.

    /** The route in effect: automation's while it drives the strip, else the desk's. */
    int channelRouteWord (int channel) const noexcept;
    int busRouteWord (int bus) const noexcept;

    /** The user's route of a strip, logged; true when the desk's route was
        set (while automation records routes, the pass takes it instead). */
    bool routeChannel (int channel, bool toMaster, int busMask);
    bool routeBus (int bus, bool toMaster, int busMask);

    /** The routes the automation passes give at `seconds` become the routes
        in effect (a strip without a route lane there follows its own). */
    void followRouteAutomation (double seconds);

    //==========================================================================
    // The tape machine.

    /** The machine runs (the tape is on, in a routing mode). Any thread. */
    bool tapeRunning() const noexcept;

    /** Message thread, like the commands that change it. */
    TapeMachineSnapshot tapeMachine() const noexcept;

    /** 0 Eco, 1 Studio, 2 Master; 0 7.5 IPS, 1 15 IPS, 2 30 IPS (clamped). */
    void setTapeQuality (int qualityTier);
    void setTapeSpeed (int speedIndex);

    /** Into the active drive bank: -24..+24 dB a track, -24..+18 dB out. */
    void setTapeTrackDrive (int track, float driveDb);
    void setTapeOutputDrive (float driveDb);

    /** The buses onto the tape's track pairs, or off (refused while the
        channels are on tape). */
    void setBusToTape (bool on);

    /** Channels 1-16 onto the tape, or off; false when refused (channels
        17-32 hold files). */
    bool setChannelToTape (bool on);

    /** Channel mode from wherever the tape is (leaving bus mode first);
        false, with nothing changed, when it would be refused. */
    bool engageChannelToTape();

    /** True once, the first time channel mode is asked for: the notice
        about it is to be shown then. */
    bool takeChannelToTapeNotice() noexcept;

    /** While the channels are on tape, the returns' pans follow their sources. */
    void followTapeReturnPans();

    //==========================================================================
    // Desk units.

    UnitSerials unitSerials() const noexcept;
    void rollNewUnit();
    bool loadUnitFile (const juce::File& file);
    bool saveUnitFile (const juce::File& file, const juce::String& name);
    bool pinCurrentUnit();
    bool recallPinnedUnit();

    //==========================================================================
    /** Everything the engine flagged for the interface since the last take;
        each flag is taken once. */
    ConsoleChanges takeChanges();

    /** Asks the editor to re-read the channel strips (files, names, links). */
    void requestStripResync() noexcept;

    //==========================================================================
    /** The insert slots and the plug-in list, with their own surface. */
    InsertSurface inserts() const noexcept;

    /** Installs what makes the editor of an engine (the editor library's
        registration); without one an engine offers no editor. Any thread. */
    using EditorFactory = juce::AudioProcessorEditor* (*) (ConsoleProcessor&);
    static void setEditorFactory (EditorFactory factory) noexcept;

    //==========================================================================
    /** A channel's file (0..31; nothing out of range). */
    ChannelFileInfo channelFile (int channel) const;

    /** How many live blocks have found the channel's file not there yet (its
        disk or share too slow for it), since the engine began: it only
        grows. 0 out of range. */
    juce::uint32 channelFileBlocksBehind (int channel) const noexcept;

    /** Opens the file at an absolute path on the channel, playing the mix of
        its channels; false, with the channel as it was and the reason in its
        refusalReason, when it cannot. Channels out of range are refused. */
    bool loadChannelFile (int channel, const juce::String& path);

    /** loadChannelFile() off the message thread (ConsoleProcessor::
        loadChannelFileInBackground): onDone hears on the message thread
        whether the file was attached, and why not. */
    void loadChannelFileInBackground (int channel, const juce::String& path,
                                      std::function<void (bool attached, const juce::String& refusal)> onDone);

    /** Which of its file's channels the channel plays (-1: the mix). */
    void setChannelFileSource (int channel, int sourceChannel) noexcept;

    void clearChannelFile (int channel);

    /** The session's length taken again from the longest channel file:
        after files were loaded or cleared. */
    void updateSessionLength();

    //==========================================================================
    /** The session file the desk was last saved to or opened from; none for
        a new session. */
    juce::File currentSessionFile() const;

    /** Opens a session on a thread of its own; onFinished hears on the
        message thread whether it reached the desk. A load under way is
        cancelled first. */
    void loadSessionInBackground (const juce::File& file, std::function<void (bool loaded)> onFinished);

    /** Drops the load under way, if any: the desk stays as it was. */
    void cancelSessionLoad();

    /** Writes the desk to the file; false, with sessionErrorText saying why,
        when it could not. */
    bool saveSession (const juce::File& file);

    /** Takes the session as it stands now and writes it on a thread of its
        own; onFinished hears on the message thread whether it was written.
        False (and no call) while another save is under way. */
    bool saveSessionInBackground (const juce::File& file, std::function<void (bool saved)> onFinished);

    /** A background save is under way. */
    bool isSavingSession() const noexcept;

    /** Why the last session save or load failed; empty after a success. */
    juce::String sessionErrorText() const;

    /** New Session: the whole desk back to a fresh start. */
    void resetToNewSession();

    /** Something the user would lose has changed since the session was
        started, saved or opened. */
    bool hasUnsavedChanges() const;

    /** Counts the sessions put on the desk: a question's answer is for the
        session of the count it was asked under. */
    uint32_t sessionGeneration() const noexcept;

    /** The files the last load could not attach, in list order (entries
        relinked since are marked resolved). */
    const std::vector<MissingFileEntry>& missingFiles() const noexcept;

    /** Some file of the last load is still not attached. */
    bool hasUnattachedFiles() const noexcept;

    /** Gives the channel's first open missing entry the chosen file; false
        when it cannot be attached (the entry then stays open). */
    bool relinkMissingFile (int channel, const juce::File& file);

    /** The same, with the file opened off the message thread
        (ConsoleProcessor::relinkMissingFileInBackground). */
    void relinkMissingFileInBackground (int channel, const juce::File& file, std::function<void (bool relinked)> onDone);

    //==========================================================================
    /** An offline render owns the engine. Any thread. */
    bool isRendering() const noexcept;

    /** Why a render now would have nothing to play, in words for the user;
        empty when it would. */
    juce::String nothingToRenderReason() const;

    /** Renders the whole session into the file and blocks until done, or
        until progress returns false. On the render's own thread: never the
        message thread, nor the device's. False when nothing was written;
        lastRenderFailure then says why. */
    bool renderToFile (RenderTarget target, int index, const RenderFormat& format, const juce::File& output,
                       double sampleRate, std::function<bool (double secondsDone, double totalSeconds)> progress,
                       juce::String* failureText = nullptr);

    /** Why the last render failed, in words for the user; read after
        renderToFile returned. */
    juce::String lastRenderFailure() const;

    /** Why a render cannot start now (another holds the engine); empty when it can. */
    juce::String renderUnderWayReason() const;

    /** The file whose read the running render has waited for that long, in
        words for the user; empty when none. */
    juce::String renderWaitReason (juce::uint32 minWaitMs) const;

    /** Gives up the running render at once (see ConsoleProcessor::abandonRender). */
    bool abandonRender();

private:
    ConsoleProcessor* engine = nullptr;

    /** The engine as the plug-in framework sees it: what the editor's own
        base is made for, and nothing else of the interface. */
    juce::AudioProcessor& audioProcessor() const noexcept;
    friend class ConsoleEditor;
};
