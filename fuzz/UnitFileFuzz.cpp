#include "FuzzConsole.h"

#include "session/DeskUnits.h"

/*  Fuzzes the desk-unit readers: each input is written as a saved unit file
    and applied, then written as the pinned-unit file and read by every
    check made of it at start-up and recalled. After each applied unit the
    console plays a block with the tolerances its serials gave the stages
    and the tape.
*/

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    FuzzConsole::kept<FuzzConsole::Console>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& c = FuzzConsole::kept<FuzzConsole::Console>();
    static const auto unitFile = FuzzConsole::home().getChildFile ("unit.json");
    static const auto pinned = getPinnedUnitFile();

    if (! unitFile.replaceWithData (data, size))
        std::abort();

    // A refused file changes nothing: only an applied unit is played.
    if (c.engine.loadUnitFile (unitFile))
        c.play (0.0, 1, "applying a unit file");

    pinned.getParentDirectory().createDirectory();

    if (! pinned.replaceWithData (data, size))
        std::abort();

    juce::ignoreUnused (isPinnedUnitAdopted(), hasPinnedUnit());
    const bool recalledValid = c.engine.recallPinnedUnitIfValid();

    if (c.engine.recallPinnedUnit() || recalledValid)
        c.play (0.5, 1, "recalling the pinned unit");
    return 0;
}
