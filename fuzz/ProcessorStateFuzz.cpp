#include "FuzzConsole.h"

/*  Fuzzes restoring the engine's saved state (the block a host or a session
    hands to setStateInformation: the framework's binary header and the
    state document). Each input is restored into the one console, which then
    plays a few blocks at two places of the song, so that whatever the state
    put on the desk (routing, sends, inserts, tape, automation) is run.
*/

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    FuzzConsole::kept<FuzzConsole::Console>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& c = FuzzConsole::kept<FuzzConsole::Console>();
    c.engine.setStateInformation (data, (int) juce::jmin (size, (size_t) std::numeric_limits<int>::max()));
    c.play (0.0, 2, "a state restore");
    c.play (1.0, 1, "a state restore");
    return 0;
}
