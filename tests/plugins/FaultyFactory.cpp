/*  A VST3 bundle whose factory never answers: the entry point every host
    calls first to list a bundle's plug-ins either crashes the process that
    calls it (ZORV_FACTORY_CRASHES) or never returns (ZORV_FACTORY_HANGS).
    Built as two bundles for the scan's tests; no JUCE inside, so a bundle
    costs one small object file.
*/

#include <chrono>
#include <csignal>
#include <thread>

extern "C" __attribute__ ((visibility ("default"))) void* GetPluginFactory()
{
#if ZORV_FACTORY_CRASHES
    std::raise (SIGSEGV);
#elif ZORV_FACTORY_HANGS
    for (;;)
        std::this_thread::sleep_for (std::chrono::hours (1));
#endif
    return nullptr;
}
