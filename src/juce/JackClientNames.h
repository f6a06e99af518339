#pragma once

/** The names under which this process's JACK clients open: the audio
    device's client, and the short-lived client that lists a server's ports
    when the devices are scanned. JUCE's own names by default ("JUCEJack",
    "JuceJackDummy"), the same in every process.

    libjack names a client's socket after the client and the user only
    (/dev/shm/jack_<client>_<uid>_0), not after the server: two processes of
    one user that open a client of one name, even on two servers, take each
    other's socket, and the later open breaks the earlier client (or fails).
    A process that must never meet another's clients, a test process beside
    the user's own server and consoles, gives its clients names of its own.

    Plain C++, no JUCE: the audio device module is compiled with it. */
namespace JackClientNames
{
    /** From now on, this process's clients take names no other process has
        ("zorv-<pid>" for the device, "zorv-<pid>-scan" to scan). Call before
        any audio device is created. */
    void makeUniqueToThisProcess();

    /** The device client's name. */
    const char* device();

    /** The scanning client's name. */
    const char* scan();
}
