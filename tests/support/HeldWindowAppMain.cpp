#include "app/ZorvConsoleApplication.h"
#include "console/ConsoleProcessor.h"
#include "editor/ConsoleEditor.h"
#include "BundleInsert.h"
#include "ChildProcessHome.h"
#include "RenderJob.h"

#include <cstdio>

/*  The console application whose window a hosted plug-in holds, for the
    test that ends it by a signal then.

        zorv_held_window_app <home> <session audio> <target> <plug-in bundle>

    Starts the application as the program starts it, loads the audio file
    on channel 1 and the bundle's plug-in on the master's first insert,
    starts rendering the master out over <target> and, once the render
    holds the engine (its partial file is there), opens the plug-in's window on the message
    thread. A plug-in that never comes back from making its editor holds
    the message thread from there on. <home> stands in for the user's home
    (settings, reports). Exits with 3 when the set-up failed.
*/

namespace
{
    juce::StringArray arguments;

    class HeldWindowApplication : public ZorvConsoleApplication
    {
    public:
        void initialise (const juce::String&) override
        {
            ZorvConsoleApplication::initialise ({});
            juce::MessageManager::callAsync ([this] { holdTheWindow(); });
        }

        void shutdown() override
        {
            job.reset();
            ZorvConsoleApplication::shutdown();
        }

    private:
        void holdTheWindow()
        {
            MainWindow* window = nullptr;

            for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
                if (auto* main = dynamic_cast<MainWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
                    window = main;

            auto* editor = window != nullptr ? dynamic_cast<ConsoleEditor*> (window->getContentComponent()) : nullptr;

            if (editor == nullptr || ! window->processor->loadChannelFile (0, arguments[1], -1)
                || ! loadMasterInsertFromBundle (*window->processor, juce::File (arguments[3])))
            {
                std::fputs ("zorv_held_window_app: the console could not be set up\n", stderr);
                std::_Exit (3);
            }

            // The render runs on beside the held window; its partial file is
            // what a quit must not leave behind.
            job = std::make_unique<RenderJob> (*window->processor, juce::File (arguments[2]), 2);
            job->startThread();

            for (int waited = 0; ! window->processor->isRendering(); waited += 5)
            {
                if (waited > 60000)
                {
                    std::fputs ("zorv_held_window_app: the render did not start\n", stderr);
                    std::_Exit (3);
                }

                juce::Thread::sleep (5);
            }

            editor->pluginWindows.open (InsertLocationType::master, 0, 0);
        }

        std::unique_ptr<RenderJob> job;
    };
}

int main (int argc, char* argv[])
{
    if (argc != 5)
    {
        std::fprintf (stderr, "usage: zorv_held_window_app <home> <session audio> <target> <plug-in bundle>\n");
        return 2;
    }

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    adoptChildProcessHome (juce::File (arguments[0]));
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return new HeldWindowApplication(); };
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
