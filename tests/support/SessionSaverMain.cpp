#include "console/ConsoleProcessor.h"
#include "platform/Platform.h"
#include "ChildProcessHome.h"
#include "LargeSessions.h"

#include <cstdio>
#include <cstdlib>

/*  A process that saves sessions, for the test that kills it while it does.

        zorv_session_saver <home> write <first.zorv> <second.zorv>
            saves the first desk and the second desk once each, then exits;
        zorv_session_saver <home> loop <target.zorv>
            saves the first and the second desk over the target by turns
            until it is killed, writing one byte to its standard output when
            the first save begins and one after each save;
        zorv_session_saver <home> passes <target.zorv> <count>
            saves a desk holding <count> automation passes (a session that
            takes the console a while to open), then exits.

    <home> stands in for the user's home (settings, reports). The two desks
    differ in names, faders and automation, and each carries automation
    lanes long enough that one save takes a few milliseconds, so a kill at a
    random moment lands inside the write as often as between writes.
*/

namespace
{
    void buildDesk (ConsoleProcessor& engine, int which)
    {
        // Fixed serials: a new unit would be rolled at random in every process.
        engine.applyUnitSerials (0x5eed0001ull + (uint64_t) which, 0x7a9e0001ull);
        engine.getConsoleModel().channels[0].name = which == 0 ? "First desk" : "Second desk";
        engine.getConsoleModel().buses[1].name = which == 0 ? "Drums" : "Strings";

        juce::XmlElement automation ("AUTOMATION");
        automation.setAttribute ("numPasses", 1);
        auto* pass = automation.createNewChildElement ("AUTOPASS_0");
        pass->setAttribute ("name", which == 0 ? "Take 1" : "Take 2");

        for (int channel = 0; channel < 16; ++channel)
        {
            juce::StringArray times, values;

            for (int e = 0; e < 1000; ++e)
            {
                times.add (juce::String (0.01 * e, 6));
                values.add (juce::String (0.5 + 0.4 * std::sin (0.01 * e * (channel + 1 + which)), 4));
            }

            auto* lane = pass->createNewChildElement ("LANE");
            lane->setAttribute ("paramId", "ch" + juce::String (channel) + "_fader");
            lane->setAttribute ("numEvents", times.size());
            lane->setAttribute ("times", times.joinIntoString (","));
            lane->setAttribute ("values", values.joinIntoString (","));
        }

        engine.getAutomationManager().loadFromXml (&automation);

        std::vector<ArrangementSection> sections (2);
        sections[0].name = which == 0 ? "Verse" : "Chorus";
        sections[1].name = "Outro";
        engine.getArrangementModel().replaceSections ({ 4.0 }, sections, 0);
        engine.getArrangementModel().crossfadeMode = crossfade50ms;
        engine.getTransport().position = which == 0 ? 1.0 : 2.0;
    }
}

int main (int argc, char** argv)
{
    if (argc < 4)
    {
        std::fprintf (stderr, "usage: zorv_session_saver <home> write <first> <second> | <home> loop <target>"
                              " | <home> passes <target> <count>\n");
        return 2;
    }

    adoptChildProcessHome (juce::File (juce::String::fromUTF8 (argv[1])));

    juce::ScopedJuceInitialiser_GUI juce;
    ConsoleProcessor desks[2];

    for (int d = 0; d < 2; ++d)
    {
        desks[d].getAudioFileFormats().registerBasicFormats();
        desks[d].prepareToPlay (48000.0, 512);
        buildDesk (desks[d], d);
    }

    const juce::String mode (argv[2]);

    if (mode == "passes" && argc == 5)
    {
        auto& desk = desks[0];
        LargeSessions::giveManyPasses (desk, juce::String (argv[4]).getIntValue());
        return desk.saveSession (juce::File (juce::String::fromUTF8 (argv[3]))) ? 0 : 1;
    }

    if (mode == "write" && argc == 5)
    {
        const bool saved = desks[0].saveSession (juce::File (juce::String::fromUTF8 (argv[3])))
                        && desks[1].saveSession (juce::File (juce::String::fromUTF8 (argv[4])));
        return saved ? 0 : 1;
    }

    if (mode == "loop")
    {
        const juce::File target (juce::String::fromUTF8 (argv[3]));
        std::fputc ('s', stdout);
        std::fflush (stdout);

        for (int n = 0;; ++n)
        {
            if (! desks[n % 2].saveSession (target))
                return 1;

            std::fputc ('.', stdout);
            std::fflush (stdout);
        }
    }

    return 2;
}
