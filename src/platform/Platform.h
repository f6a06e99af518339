#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** Our own thin layer over what the desktop operating system gives: known
    folders, the millisecond clock, sleeping, the processor name, the
    executable's file time and the native window attributes.

    On Linux the window attributes that only a Windows compositor has
    (cloaking, transition animations, the class background brush) are no-ops
    that report false; everything else is real.
*/
namespace Platform
{
    enum class KnownFolder
    {
        documents,
        userApplicationData,
        desktop,
        music
    };

    /** The user's folder of that kind. When a root was injected with
        setFolderRootForTesting, every kind maps to a sub-folder of that root
        ("Documents", "AppData", "Desktop", "Music") instead. */
    juce::File getKnownFolder (KnownFolder kind);

    /** Redirects every known folder below root; an empty File restores the
        real folders. Used by tests so that they never touch the home folder. */
    void setFolderRootForTesting (const juce::File& root);

    /** A 32-bit millisecond counter, monotonic while the process runs and
        wrapping at 2^32. Safe to call from any thread, the audio thread
        included. */
    juce::uint32 getMillisecondClock() noexcept;

    using ClockFunction = juce::uint32 (*)();

    /** Replaces the millisecond clock (nullptr restores the real one). */
    void setMillisecondClockForTesting (ClockFunction clock) noexcept;

    void sleepMilliseconds (int milliseconds);

    /** The processor's brand string, trimmed; empty when none is known. */
    juce::String getProcessorName();

    /** How many processor cores the calling thread may run on: the cores
        of its affinity (a process pinned with taskset or a container's
        cpuset), else every core of the machine; at least 1. A new thread
        inherits its starter's. */
    int getUsableCoreCount();

    /** Installs handler for the signals a crash raises (as
        juce::SystemStats::setApplicationCrashHandler does: the process is
        killed once it returns) and has it run on a stack of its own, so that
        it also runs after a thread overflowed its stack. Gives the calling
        thread such a stack, and maps the stacks for the threads we do not
        create (useCrashStackOnCallbackThread). Installing it again replaces
        the handler. */
    void setCrashHandler (juce::SystemStats::CrashHandlerFunction handler);

    /** Gives the calling thread a stack of its own for the crash handler,
        kept until the thread ends; a thread that already has one big enough
        keeps it. Every thread we start calls it first: a thread's own stack
        can run out (deeply nested input), and a handler needing that stack
        could not run. Cheap to call again. */
    void useCrashStackOnThisThread();

    /** The same for a thread we do not create (the audio device's), called
        at each of its callbacks: the first call gives the thread one of the
        stacks setCrashHandler mapped in advance (kept until the thread
        ends), every later one returns at once. Real-time safe: it neither
        allocates nor waits. Without setCrashHandler it does nothing. */
    void useCrashStackOnCallbackThread() noexcept;

    /** Maps every page of the program's own code into the process, once per
        process: the first run of a code path (a stage variant the desk has
        not used yet) then takes no page fault on the audio thread. Reads a
        byte of each page of the executable's code; a few milliseconds, on
        the thread that prepares the engine. Where that cannot be done,
        nothing. */
    void mapOwnCode() noexcept;

    /** Last-modification time of the running executable. */
    juce::Time getExecutableFileTime();

    /** Hides or shows a native window from the compositor without unmapping
        it. X11 has no such attribute: always returns false. */
    bool setWindowCloaked (juce::ComponentPeer* peer, bool cloaked);

    /** Turns the compositor's open/close transitions of a window off.
        No such attribute on X11: returns false. */
    bool disableWindowTransitions (juce::ComponentPeer* peer);

    /** Sets the background the native window shows before the first paint.
        X11 windows have none of their own here: returns false. */
    bool setWindowBackground (juce::ComponentPeer* peer, juce::Colour colour);

    /** Gives a native window its icon image. Returns false without a peer or
        with an invalid image. */
    bool setWindowIcon (juce::ComponentPeer* peer, const juce::Image& icon);

    /** Makes owner's native window the owner of window's (on X11 the
        WM_TRANSIENT_FOR property), so that the window manager keeps the
        window above its owner and minimises it with it. Best set before the
        window is first shown. Returns false without both peers or a display. */
    bool setWindowOwner (juce::ComponentPeer* window, juce::ComponentPeer* owner);

    /** The native handle of the window's owner as the window system holds
        it; null when it has none. */
    void* getWindowOwner (juce::ComponentPeer* window);

    /** From now on a lost connection to the X display (the X server ended,
        the connection broke) calls `beforeExit` on the thread that found it
        out (the message thread), then ends the process at once with status
        1: the window system is gone, so nothing can be shown, asked or
        closed in order any more, and without this the window system's
        library ended the process on the spot. Message thread, once the
        windows are open (the framework's own handler is replaced). */
    void whenDisplayIsLost (std::function<void()> beforeExit);
}
