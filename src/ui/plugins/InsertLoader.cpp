#include "InsertLoader.h"

#include "inserts/PluginScanning.h"
#include "platform/Platform.h"

InsertLoader::InsertLoader (ConsoleSurface e)
    : engine (e.inserts()), token (std::make_shared<Token>())
{
    token->loader = this;
}

InsertLoader::~InsertLoader()
{
    token->loader = nullptr;
    delayed.cancelAll();

    // A scan under way ends at once when stopped (its scanner is killed);
    // its posted completion then finds no loader.
    if (scanStop != nullptr)
        scanStop->request();

    if (worker.joinable())
        worker.join();
}

bool InsertLoader::isScanPending() const noexcept
{
    if (scanRunning)
        return true;

    for (const auto& task : tasks)
        if (task.isScan)
            return true;

    return false;
}

void InsertLoader::pick (InsertLocationType kind, int strip, int slot, const juce::PluginDescription& description)
{
    Task task;
    task.load = { kind, strip, slot, description };
    task.id = ++lastTaskId;
    task.ready = false;

    // Queued at once, so that loads keep the order they were picked in; it
    // may start once its pause has passed.
    tasks.push_back (std::move (task));

    delayed.callAfterDelay (pickDelayMs, [this, id = lastTaskId]
    {
        for (auto& waiting : tasks)
            if (waiting.id == id)
                waiting.ready = true;

        startNext();
    });
}

void InsertLoader::scan (std::function<void()> finished)
{
    Task task;
    task.isScan = true;
    task.id = ++lastTaskId;
    task.scanFinished = std::move (finished);
    tasks.push_back (std::move (task));
    startNext();
}

void InsertLoader::startNext()
{
    if (running || tasks.empty() || ! tasks.front().ready)
        return;

    auto task = std::move (tasks.front());
    tasks.pop_front();
    running = true;

    if (task.isScan)
        startScan (std::move (task.scanFinished));
    else
        startLoad (task.load);
}

void InsertLoader::startLoad (const Load& load)
{
    auto complete = [weak = std::weak_ptr<Token> (token), load] (std::unique_ptr<juce::AudioPluginInstance> instance)
    {
        auto alive = weak.lock();

        if (alive == nullptr || alive->loader == nullptr)
            return;   // the loader has gone: the instance dies unused, here on the message thread

        auto& self = *alive->loader;
        const bool loaded = self.engine.install (load.kind, load.strip, load.slot,
                                                load.description, std::move (instance));

        if (self.onLoadFinished != nullptr)
            self.onLoadFinished (load, loaded);

        // The callback above may have destroyed the loader.
        if (alive->loader != nullptr)
            alive->loader->finishTask();
    };

    // A plug-in the engine would refuse, or a slot that does not exist, is
    // never instantiated; the load still completes (as a failure).
    if (isRefusedPluginName (load.description.name) || engine.slot (load.kind, load.strip, load.slot) == nullptr)
    {
        juce::MessageManager::callAsync ([complete] { complete (nullptr); });
        return;
    }

    engine.createInstanceAsync (load.description,
        [complete] (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String&)
        {
            complete (std::move (instance));
        });
}

void InsertLoader::startScan (std::function<void()> finished)
{
    // The previous scan's thread posted its completion as its last act.
    if (worker.joinable())
        worker.join();

    scanRunning = true;
    scanStop = std::make_shared<HelperProcess::Stop>();

    worker = std::thread ([scanned = engine, stop = scanStop, weak = std::weak_ptr<Token> (token),
                           finished = std::move (finished)]() mutable
    {
        Platform::useCrashStackOnThisThread();
        scanned.scan (stop.get());

        juce::MessageManager::callAsync ([weak, finished = std::move (finished)]
        {
            auto alive = weak.lock();

            if (alive == nullptr || alive->loader == nullptr)
                return;

            alive->loader->scanRunning = false;

            if (finished != nullptr)
                finished();

            if (alive->loader != nullptr)
                alive->loader->finishTask();
        });
    });
}

void InsertLoader::finishTask()
{
    running = false;
    startNext();
}
