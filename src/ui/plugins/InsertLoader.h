#pragma once

#include "console/ConsoleSurface.h"
#include "platform/HelperProcess.h"
#include "ui/controls/DelayedCalls.h"

#include <deque>
#include <functional>
#include <memory>
#include <thread>

/*  The interface's plug-in tasks, run one at a time in the order they were
    asked for: loading a chosen plug-in into an insert slot, and the plug-in
    scan.

    JUCE's VST3 hosting creates and prepares an instance through the message
    thread (a creation asked for on another thread is posted there and waited
    for; prepareToPlay takes the message manager's lock). So a load is never
    run on a worker that the message thread might wait for: its instance is
    created asynchronously on the message thread and installed by the
    creation's callback. The scan, which needs no message thread, runs on the
    one worker thread (asking the bundles in the scanner process). A task
    that ends posts the start of the next; nothing on the message thread
    ever waits for a task.

    The owner (the console editor) keeps one loader and calls it on the
    message thread only. Destroying it drops the tasks that have not started;
    a creation under way finishes into nothing (its instance is destroyed
    unused), a scan under way is stopped (its scanner killed, the known list
    left as it was) and no callback of the loader runs afterwards.
*/
class InsertLoader
{
public:
    struct Load
    {
        InsertLocationType kind = InsertLocationType::channel;
        int strip = 0, slot = 0;
        juce::PluginDescription description;
    };

    explicit InsertLoader (ConsoleSurface engine);
    ~InsertLoader();

    /** A plug-in picked for a slot: loaded after a short pause (the menu it
        was picked from has closed by then) and after every task asked for
        before it. */
    void pick (InsertLocationType kind, int strip, int slot, const juce::PluginDescription& description);

    /** A scan of the engine's plug-in folders, after every task asked for
        before it; `finished` runs on the message thread when it has ended. */
    void scan (std::function<void()> finished);

    /** Called on the message thread after every load, whether the plug-in
        could be loaded or not: the place to refresh what shows the slot. */
    std::function<void (const Load&, bool loaded)> onLoadFinished;

    /** No task is running or waiting. */
    bool isIdle() const noexcept { return ! running && tasks.empty(); }

    /** A scan is running or waiting to run. */
    bool isScanPending() const noexcept;

    static constexpr int pickDelayMs = 50;

private:
    struct Task
    {
        bool isScan = false;
        bool ready = true;          // a pick waits out its pause first
        juce::uint64 id = 0;
        Load load;
        std::function<void()> scanFinished;
    };

    /** What posted completions hold: cleared when the loader goes. */
    struct Token { InsertLoader* loader = nullptr; };

    void startNext();
    void startLoad (const Load& load);
    void startScan (std::function<void()> finished);
    void finishTask();

    InsertSurface engine;
    std::deque<Task> tasks;
    bool running = false;
    bool scanRunning = false;
    juce::uint64 lastTaskId = 0;
    std::thread worker;
    std::shared_ptr<HelperProcess::Stop> scanStop;   // the running scan's
    std::shared_ptr<Token> token;
    DelayedCalls delayed;

    JUCE_DECLARE_NON_COPYABLE (InsertLoader)
};
