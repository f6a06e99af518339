#pragma once

#include "console/ConsoleProcessor.h"
#include "support/Polling.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

/*  A real render of the master out on a thread of its own, held at the
    start of its first block (the engine's onRenderBlock hook) until the
    test lets it go: meanwhile the engine is rendering, as it is through
    any render, and the test does what the user or the window would do in
    the middle of one. Let go, the render gives up at the end of that block
    and the engine is its own again, as after any cancelled render.

    The session needs a length; the file is written into `folder`, which
    the test owns. It takes the engine's onRenderBlock for its lifetime.
*/
class HeldRender
{
public:
    HeldRender (ConsoleProcessor& e, const juce::File& folder) : engine (e)
    {
        engine.onRenderBlock = [this] (double)
        {
            std::unique_lock<std::mutex> lock (mutex);
            held = true;
            released.wait (lock, [this] { return letGoAsked.load(); });
        };

        thread = std::thread ([this, output = folder.getChildFile ("held-render.wav")]
        {
            engine.renderMasterOut (RenderFormat { 2, 0.0 }, output, engine.getPreparedSampleRate(),
                                    [this] (double, double) { return ! letGoAsked; });
            returned = true;
        });
    }

    ~HeldRender() { letGo(); }

    /** Waits (with a generous bound) until the render is inside its first
        block; false if it never got there. */
    bool waitUntilHeld()
    {
        return Polling::waitUntil ([this]
        {
            std::lock_guard<std::mutex> lock (mutex);
            return held || returned.load();
        }, std::chrono::seconds (30)) && isHeld();
    }

    bool isHeld()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return held && ! returned.load();
    }

    /** Lets the render go and waits for its thread to return. */
    void letGo()
    {
        if (! thread.joinable())
            return;

        {
            std::lock_guard<std::mutex> lock (mutex);
            letGoAsked.store (true);
        }

        released.notify_all();
        thread.join();
        engine.onRenderBlock = nullptr;
    }

private:
    ConsoleProcessor& engine;
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    std::atomic<bool> letGoAsked { false }, returned { false };
    std::thread thread;
};
