/*
 * Adds up the processor time the calling thread spends inside each timer. A Scope reads the
 * thread's CPU clock when it is built, but only while measuring is switched on. Its destructor
 * adds the time since then to that timer's total, which secondsIn reads and reset sets back to
 * zero.
 */
#include "TimerCost.h"

#include <atomic>
#include <ctime>

namespace TimerCost
{
    namespace
    {
        std::atomic<bool> enabled { false };
        // Indexed by the Timer's value; count sizes it, so each real timer has one slot.
        double spentSeconds[(int) Timer::count] {};

        double threadSeconds() noexcept
        {
            timespec t {};
            clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
            return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
        }
    }

    const char* nameOf (Timer timer) noexcept
    {
        switch (timer)
        {
            case Timer::editorRefresh: return "editor_refresh";
            case Timer::meters:        return "meters";
            case Timer::tapePanel:     return "tape_panel";
            case Timer::transportBar:  return "transport_bar";
            case Timer::engine:        return "engine";
            case Timer::count:         break;
        }

        return "";
    }

    void setEnabled (bool on) noexcept   { enabled.store (on, std::memory_order_relaxed); }
    double secondsIn (Timer timer) noexcept { return spentSeconds[(int) timer]; }

    void reset() noexcept
    {
        for (auto& s : spentSeconds)
            s = 0.0;
    }

    Scope::Scope (Timer t) noexcept : timer (t)
    {
        if (enabled.load (std::memory_order_relaxed))
            startSeconds = threadSeconds();
    }

    Scope::~Scope()
    {
        // The start stays at -1 when measuring was off at construction, so switching on mid-scope
        // adds nothing, while switching off mid-scope still adds.
        if (startSeconds >= 0.0)
            spentSeconds[(int) timer] += threadSeconds() - startSeconds;
    }
}
