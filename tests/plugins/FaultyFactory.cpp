/*  A VST3 bundle whose factory misbehaves in the process that asks it for
    its plug-ins (every host calls this entry point first to list a bundle's
    plug-ins): it crashes that process (ZORV_FACTORY_CRASHES), never returns
    (ZORV_FACTORY_HANGS), forks a process that stays behind and answers
    (ZORV_FACTORY_FORKS: the forked process writes its id to the file named
    by ZORV_TEST_FORKED_PID_FILE, then sleeps), or answers after 2 s
    (ZORV_FACTORY_SLOW). Built as one bundle each for the scan's tests; no
    JUCE inside, so a bundle costs one small object file. None lists a
    plug-in.
*/

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

// Declared with the type every host calls it through: a call through a
// pointer of another function type is undefined (and caught by UBSan).
namespace Steinberg { class IPluginFactory; }

extern "C" __attribute__ ((visibility ("default"))) Steinberg::IPluginFactory* GetPluginFactory()
{
#if ZORV_FACTORY_CRASHES
    // As a plain crash does, whatever handler the process has (a sanitizer's
    // would report it and abort instead).
    std::signal (SIGSEGV, SIG_DFL);
    std::raise (SIGSEGV);
#elif ZORV_FACTORY_HANGS
    if (const char* path = std::getenv ("ZORV_TEST_HANGING_FILE"))
        if (auto* file = std::fopen (path, "w"))
            std::fclose (file);

    for (;;)
        std::this_thread::sleep_for (std::chrono::hours (1));
#elif ZORV_FACTORY_FORKS
    if (::fork() == 0)
    {
        if (const char* path = std::getenv ("ZORV_TEST_FORKED_PID_FILE"))
        {
            if (auto* file = std::fopen (path, "w"))
            {
                std::fprintf (file, "%d\n", (int) ::getpid());
                std::fclose (file);
            }
        }

        // Long past any test; still ends by itself should nothing end it.
        ::sleep (600);
        ::_exit (0);
    }
#elif ZORV_FACTORY_SLOW
    std::this_thread::sleep_for (std::chrono::seconds (2));
#endif
    return nullptr;
}
