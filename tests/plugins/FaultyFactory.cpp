/*  A VST3 bundle whose factory never answers: the entry point every host
    calls first to list a bundle's plug-ins either crashes the process that
    calls it (ZORV_FACTORY_CRASHES) or never returns (ZORV_FACTORY_HANGS).
    Built as two bundles for the scan's tests; no JUCE inside, so a bundle
    costs one small object file.
*/

#include <chrono>
#include <csignal>
#include <thread>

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
    for (;;)
        std::this_thread::sleep_for (std::chrono::hours (1));
#endif
    return nullptr;
}
