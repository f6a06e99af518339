#pragma once

#include "session/SafeFileWrite.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

/** Stands in for the system calls of every safe file write while it lives
    (SafeFileWrite::ScopedSystemCalls) and holds each write at its last step:
    the new content is whole in its temporary file, the target not yet
    replaced. The write goes on once released, or after 20 s whatever
    happens (so that a save on the message thread, which nothing can release
    meanwhile, fails a test slowly rather than hanging it). */
class HeldFileWrites final : public SafeFileWrite::SystemCalls
{
public:
    HeldFileWrites() : installed (*this) {}
    ~HeldFileWrites() override
    {
        release();

        while (inside.load() > 0)
            std::this_thread::yield();
    }

    /** A write waits to replace its target. */
    bool isHolding() const noexcept { return holding.load(); }

    /** Writes held (and later ones) go on. */
    void release()
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            released = true;
        }

        wake.notify_all();
    }

    int rename (const char* from, const char* to) override
    {
        ++inside;

        {
            std::unique_lock<std::mutex> hold (lock);
            holding = true;
            wake.wait_for (hold, std::chrono::seconds (20), [this] { return released; });
            holding = false;
        }

        const auto result = SafeFileWrite::SystemCalls::rename (from, to);
        --inside;
        return result;
    }

private:
    std::mutex lock;
    std::condition_variable wake;
    bool released = false;
    std::atomic<bool> holding { false };
    std::atomic<int> inside { 0 };
    SafeFileWrite::ScopedSystemCalls installed;   // last: in place once the rest is ready
};
