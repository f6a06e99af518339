#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

/** Ends the test process with a message when a scope that could deadlock
    has not ended within its time, so that a hang fails at once (and says
    where) instead of waiting for the test runner's timeout. */
class Watchdog
{
public:
    Watchdog (const char* what, int seconds)
        : thread ([this, what, seconds]
          {
              std::unique_lock<std::mutex> lock (mutex);

              if (! condition.wait_for (lock, std::chrono::seconds (seconds), [this] { return done; }))
              {
                  std::fprintf (stderr, "watchdog: %s did not end within %d s (deadlock?)\n", what, seconds);
                  std::fflush (stderr);
                  std::_Exit (3);
              }
          })
    {
    }

    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            done = true;
        }

        condition.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    std::thread thread;
};
