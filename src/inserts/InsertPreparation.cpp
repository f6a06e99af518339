#include "InsertPreparation.h"

#include "platform/Platform.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <dlfcn.h>

namespace InsertPreparation
{
namespace
{
    struct GivenUp
    {
        std::mutex mutex;
        juce::StringArray hungIdentifiers;
        std::vector<juce::AudioPluginInstance*> instances;   // never deleted
    };

    /** Never destroyed: a thread left inside a plug-in may outlive every
        static object, and the instances it holds stay reachable. */
    GivenUp& givenUp()
    {
        static auto* registry = new GivenUp();
        return *registry;
    }

    /** What the waiting message thread and the preparing thread share. */
    struct Job
    {
        std::mutex mutex;
        std::condition_variable ended;
        bool finished = false;                 // under mutex
        std::atomic<bool> givenUp { false };   // set under mutex, read by the steps without it
    };

    /** Keeps the plug-in's own library mapped until the process ends: the
        framework closes the libraries of its plug-ins as it shuts down, and
        a thread left inside one would then run on in unmapped code. The
        library is found through the plug-in's own object behind the
        instance (its first word points into the library). */
    void keepLibraryLoaded (const juce::AudioPluginInstance& instance)
    {
        struct PluginObject final : public juce::ExtensionsVisitor
        {
            void visitVST3Client (const VST3Client& client) override { object = client.getIComponentPtr(); }
            const void* object = nullptr;
        };

        PluginObject plugin;
        instance.getExtensions (plugin);

        if (plugin.object == nullptr)
            return;

        Dl_info found {};

        if (::dladdr (*static_cast<void* const*> (plugin.object), &found) != 0 && found.dli_fname != nullptr)
            ::dlopen (found.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }

    void runHere (juce::AudioPluginInstance& instance, const Steps& steps)
    {
        const std::atomic<bool> never { false };
        steps (instance, never);
    }
}

Outcome run (const juce::String& identifier, std::unique_ptr<juce::AudioPluginInstance>& instance, Steps steps,
             int limitMs)
{
    if (instance == nullptr)
        return Outcome::prepared;

    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

    if (messageManager == nullptr || ! messageManager->isThisTheMessageThread())
    {
        runHere (*instance, steps);
        return Outcome::prepared;
    }

    auto job = std::make_shared<Job>();
    auto* preparing = instance.get();

    try
    {
        std::thread ([job, preparing, messageManager, steps]
        {
            Platform::useCrashStackOnThisThread();

            {
                // A thread that starts after the wait was given up never
                // takes the role.
                const std::lock_guard<std::mutex> lock (job->mutex);

                if (job->givenUp.load())
                    return;

                messageManager->setCurrentThreadAsMessageThread();
            }

            try
            {
                steps (*preparing, job->givenUp);
            }
            catch (...)
            {
            }

            const std::lock_guard<std::mutex> lock (job->mutex);
            job->finished = true;
            job->ended.notify_all();
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to be had: prepared here, as without a limit.
        runHere (*instance, steps);
        return Outcome::prepared;
    }

    bool finished = false;

    {
        std::unique_lock<std::mutex> lock (job->mutex);
        finished = job->ended.wait_for (lock, std::chrono::milliseconds (juce::jmax (0, limitMs)),
                                        [&job] { return job->finished; });

        if (! finished)
            job->givenUp.store (true);

        messageManager->setCurrentThreadAsMessageThread();
    }

    if (finished)
        return Outcome::prepared;

    keepLibraryLoaded (*instance);

    auto& registry = givenUp();
    const std::lock_guard<std::mutex> lock (registry.mutex);
    registry.instances.push_back (instance.release());
    registry.hungIdentifiers.addIfNotAlreadyThere (identifier);
    return Outcome::timedOut;
}

bool hasHung (const juce::String& identifier)
{
    auto& registry = givenUp();
    const std::lock_guard<std::mutex> lock (registry.mutex);
    return registry.hungIdentifiers.contains (identifier);
}

int numGivenUp()
{
    auto& registry = givenUp();
    const std::lock_guard<std::mutex> lock (registry.mutex);
    return (int) registry.instances.size();
}
}
