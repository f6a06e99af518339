#pragma once

#include <cstddef>

/*  What a thread was doing when it crashed, for the crash report: the
    plug-in it was running and where. Each thread keeps its own record,
    written by itself around each call into a plug-in and read by the crash
    handler, which runs on the thread that crashed. Writing it costs a few
    stores (no allocation, no lock: the audio thread does it every block);
    reading it and describing the crash are safe inside a signal handler.
*/
namespace CrashContext
{
    /** Marks the calling thread as running a plug-in until it goes.
        `threadRole` ("the audio thread"; null: the report tells the message
        thread by itself) and `slot` ("Ch3 Slot 2") must live as long as
        the program (literals, a fixed table); the plug-in's name is copied
        (its first 63 bytes). */
    class PluginCall
    {
    public:
        PluginCall (const char* threadRole, const char* slot, const char* pluginName) noexcept;
        ~PluginCall();

        PluginCall (const PluginCall&) = delete;
        PluginCall& operator= (const PluginCall&) = delete;
    };

    /** Writes what is known of a crash of the calling thread, each line
        ending in LF, into `text` (at most `capacity` bytes, always ended by
        a zero byte):
            "Signal:      SIGSEGV (11)"
            "Thread:      the audio thread (\"JackThread\", id 4242)"
            "Plug-in:     \"Zorv Reverb\" in Ch3 Slot 2"
        or "Plug-in:     none was running on this thread". Returns the
        length written. Safe inside a signal handler. */
    size_t describeCrash (int signalNumber, char* text, size_t capacity) noexcept;

    /** The signal's name ("SIGSEGV"), or "signal" when it is none of the
        usual ones. */
    const char* signalName (int signalNumber) noexcept;
}
