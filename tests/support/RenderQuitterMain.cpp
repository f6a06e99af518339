#include "console/ConsoleProcessor.h"
#include "platform/QuitSignals.h"
#include "session/RenderThreads.h"
#include "BundleInsert.h"
#include "ChildProcessHome.h"
#include "RenderJob.h"

#include <cstdio>
#include <cstdlib>

/*  A process that renders until it is asked to quit, for the test that
    interrupts and terminates it in the middle of a render.

        zorv_render_quitter <home> <session audio> <target> [<plug-in bundle>]

    Loads the audio file on channel 1 (and the VST3 plug-in of the bundle, when
    one is named, on the master's first insert: a hosted plug-in that asks for
    the message thread whenever it is prepared), starts rendering the master
    out over
    <target> on a render thread and runs the message loop; writes one byte to
    its standard output once the render is under way. SIGINT or SIGTERM ends
    the loop, and the process then ends as the application does: every render
    cancelled and its thread joined, then the engine. Each rendered block
    takes at least a millisecond, so the render lasts long enough to be
    interrupted. <home> stands in for the user's home (reports).
*/

int main (int argc, char** argv)
{
    if (argc != 4 && argc != 5)
    {
        std::fprintf (stderr, "usage: zorv_render_quitter <home> <session audio> <target> [<plug-in bundle>]\n");
        return 2;
    }

    adoptChildProcessHome (juce::File (juce::String::fromUTF8 (argv[1])));

    juce::ScopedJuceInitialiser_GUI juce;
    QuitSignals::install ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });

    auto engine = std::make_unique<ConsoleProcessor>();
    engine->setStandaloneHost (true);
    engine->setPlayHead (&engine->getTransport());
    engine->getAudioFileFormats().registerBasicFormats();
    engine->prepareToPlay (48000.0, 512);

    if (! engine->loadChannelFile (0, juce::String::fromUTF8 (argv[2]), -1))
        return 3;

    if (argc == 5 && ! loadMasterInsertFromBundle (*engine, juce::File (juce::String::fromUTF8 (argv[4]))))
        return 4;

    auto job = std::make_unique<RenderJob> (*engine, juce::File (juce::String::fromUTF8 (argv[3])));
    job->startThread();

    juce::MessageManager::getInstance()->runDispatchLoop();

    RenderThreads::stopAll();
    job.reset();
    engine.reset();
    return 0;
}
