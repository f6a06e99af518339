#include "console/ConsoleProcessor.h"
#include "ChildProcessHome.h"
#include "ConsoleProbe.h"

#include <cstdio>
#include <cstdlib>

/*  Writes a session that hosts one plug-in, for the tests of the running
    application:

        zorv_insert_session <home> <target.zorv> <bundle.vst3> <mode> [<named.vst3>]

    The bundle's plug-in goes to master slot 1 with its "mode" parameter (the
    second) at choice <mode> of three: for the slow test plug-in 0 takes a
    second in every block, 1 no time, 2 never returns. With <named.vst3> the
    session names that bundle's plug-in for the slot instead (a copy of the
    same plug-in, which this program then never has to prepare). <home>
    stands in for the user's home (settings, reports).
*/

int main (int argc, char** argv)
{
    if (argc != 5 && argc != 6)
    {
        std::fprintf (stderr, "usage: zorv_insert_session <home> <target.zorv> <bundle.vst3> <mode> [<named.vst3>]\n");
        return 2;
    }

    adoptChildProcessHome (juce::File (juce::String::fromUTF8 (argv[1])));
    juce::ScopedJuceInitialiser_GUI juce;

    ConsoleProcessor engine;
    engine.getAudioFileFormats().registerBasicFormats();
    engine.prepareToPlay (48000.0, 512);

    juce::VST3PluginFormat vst3;
    juce::OwnedArray<juce::PluginDescription> types, named;
    vst3.findAllTypesForFile (types, juce::String::fromUTF8 (argv[3]));

    if (argc == 6)
        vst3.findAllTypesForFile (named, juce::String::fromUTF8 (argv[5]));

    if (types.isEmpty() || (argc == 6 && named.isEmpty()))
    {
        std::fprintf (stderr, "zorv_insert_session: no plug-in in %s\n", argv[argc == 6 && named.isEmpty() ? 5 : 3]);
        return 1;
    }

    // Known, so that the session names the plug-in's bundle.
    ConsoleProbe::knownPlugins (engine).addType (*types[0]);

    if (! engine.loadMasterInsert (1, *types[0]))
    {
        std::fprintf (stderr, "zorv_insert_session: %s could not be hosted\n", argv[3]);
        return 1;
    }

    if (auto* mode = engine.masterInsertSlots()[1].instance->getParameters()[1])
        mode->setValueNotifyingHost ((float) juce::jlimit (0, 2, std::atoi (argv[4])) / 2.0f);

    if (argc == 6)
    {
        ConsoleProbe::knownPlugins (engine).addType (*named[0]);
        engine.masterInsertSlots()[1].identifier = named[0]->createIdentifierString();
        engine.masterInsertSlots()[1].name = named[0]->name;
    }

    return engine.saveSession (juce::File (juce::String::fromUTF8 (argv[2]))) ? 0 : 1;
}
