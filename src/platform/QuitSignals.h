#pragma once

#include <functional>

/*  The system's requests to end the process, SIGINT, SIGTERM and SIGHUP (a
    closed terminal, a logout), turned into a call on the message thread, so
    that the program quits the way a closed window quits it (a render under
    way cancelled, the engine shut down in order) instead of dying wherever
    the signal found it.
*/
namespace QuitSignals
{
    /** From now on SIGINT, SIGTERM and SIGHUP call `onQuit` on the message
        thread (the signal handler only writes a byte into a pipe that the
        message loop watches). Message thread, after the message manager
        exists; a second call replaces the callback. */
    void install (std::function<void()> onQuit);
}
