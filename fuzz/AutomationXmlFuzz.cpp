#include "FuzzConsole.h"

#include "engine/XmlReading.h"

/*  Fuzzes the automation store's reader: each input is parsed as the text of
    an "AUTOMATION" element, read into the store of the one console (which
    replaces every pass), written out and read back, and then played at
    places in and around the lanes, so that what was read is also run.
*/

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    FuzzConsole::kept<FuzzConsole::Console>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& c = FuzzConsole::kept<FuzzConsole::Console>();
    // Parsed as the console parses every document it is given.
    const auto element = XmlReading::parse (reinterpret_cast<const char*> (data), size);

    c.engine.getAutomationManager().loadFromXml (element.get());

    // What the store writes of it, it reads again.
    juce::XmlElement root ("STATE");
    c.engine.getAutomationManager().writeToXml (root);
    c.engine.getAutomationManager().loadFromXml (root.getChildByName ("AUTOMATION"));

    c.play (0.0, 2, "an automation read");
    c.play (0.75, 1, "an automation read");
    c.play (-1.0, 1, "an automation read");
    return 0;
}
