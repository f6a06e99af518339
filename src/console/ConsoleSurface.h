#pragma once

#include "InsertSurface.h"

#include <juce_core/juce_core.h>

#include <cstdint>

class ConsoleProcessor;
struct ConsoleModel;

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
    double sessionLengthSeconds = 0.0;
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

private:
    ConsoleProcessor* engine = nullptr;
};
