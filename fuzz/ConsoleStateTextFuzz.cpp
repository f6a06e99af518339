#include "FuzzConsole.h"

#include "console/ConsoleStateText.h"

/*  Fuzzes the console-state text reader: each input is applied as a
    "CONSOLE" text to a console with in-process plug-ins in a slot of every
    strip kind, then the console plays a few blocks. Before each input the
    text of the console as it was set up is applied again, so an input meets
    the same desk whatever came before it.
*/

namespace
{
    struct TextConsole
    {
        TextConsole()
        {
            InProcessPlugin::loadIntoEveryStripKind (c.engine);
            initial = ConsoleStateText::capture (c.engine, {}, {});
        }

        FuzzConsole::Console c;
        juce::String initial;
    };
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    FuzzConsole::kept<TextConsole>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& t = FuzzConsole::kept<TextConsole>();
    ConsoleStateText::apply (t.c.engine, t.initial, 0.0);

    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) juce::jmin (size, (size_t) 1 << 20));
    ConsoleStateText::apply (t.c.engine, text, 0.5);

    t.c.play (0.5, 2, "a console-state text");
    return 0;
}
