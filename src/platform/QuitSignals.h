#pragma once

#include <functional>

/*  The system's requests to end the process, SIGINT, SIGTERM and SIGHUP (a
    closed terminal, a logout), turned into a call on the message thread, so
    that the program quits the way a closed window quits it (a render under
    way cancelled, the engine shut down in order) instead of dying wherever
    the signal found it.

    A message thread held elsewhere (a hosted plug-in's editor that never
    returns) would never take that call: a watchdog then ends the process
    itself, so that a signal's quit is always bounded (whenQuitIsStuck).
*/
namespace QuitSignals
{
    /** From now on SIGINT, SIGTERM and SIGHUP call `onQuit` on the message
        thread (the signal handler only writes a byte into a pipe that the
        message loop watches). Message thread, after the message manager
        exists; a second call replaces the callback. */
    void install (std::function<void()> onQuit);

    /** Bounds the quit a signal asks for. When the message thread has not
        taken it within takeLimitMs of the signal, or the process has not
        ended finishLimitMs after the message thread took it, `beforeExit`
        runs on the watchdog's own thread (what must not be left half done:
        a partial file removed, the report written) and the process ends at
        once with status 0, as a quit does. Without this call a signal's
        quit waits for the message thread however long it takes.
        Message thread, after install; once armed, a later call changes nothing. */
    void whenQuitIsStuck (std::function<void()> beforeExit, int takeLimitMs, int finishLimitMs);
}
