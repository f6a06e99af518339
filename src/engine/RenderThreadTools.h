#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

#if JUCE_INTEL
 #include <immintrin.h>
#endif

/*  What the render's helper threads share: waiting awake for a moment
    before sleeping, taking the caller's floating-point mode, and the
    processor time a thread has used.
*/
namespace RenderThreadTools
{
    /** How long a waiting thread keeps looking before it goes to sleep: a
        short moment, never a whole block. */
    std::chrono::nanoseconds spinTime() noexcept;

    inline void pause() noexcept
    {
       #if JUCE_INTEL
        _mm_pause();
       #endif
    }

    /** Spins until done() or spinTime has passed; true when done. */
    template <typename Done>
    bool spinUntil (Done&& done) noexcept
    {
        const auto start = std::chrono::steady_clock::now();
        const auto budget = spinTime();

        for (int i = 1;; ++i)
        {
            if (done())
                return true;

            pause();

            if ((i & 63) == 0)
            {
                if (std::chrono::steady_clock::now() - start > budget)
                    return false;

                // On a busy machine the thread we wait for may need this core.
                std::this_thread::yield();
            }
        }
    }

    /** The thread's floating-point mode: rounding, flush-to-zero and
        denormals-are-zero, as juce::ScopedNoDenormals sets them. */
    inline intptr_t floatingPointMode() noexcept
    {
       #if JUCE_INTEL
        return (intptr_t) _mm_getcsr();
       #elif JUCE_ARM && JUCE_64BIT
        intptr_t mode = 0;
        asm volatile ("mrs %0, fpcr" : "=r" (mode));
        return mode;
       #else
        return 0;
       #endif
    }

    inline void setFloatingPointMode (intptr_t mode) noexcept
    {
       #if JUCE_INTEL
        _mm_setcsr ((unsigned int) mode);
       #elif JUCE_ARM && JUCE_64BIT
        asm volatile ("msr fpcr, %0" : : "ri" (mode));
       #else
        juce::ignoreUnused (mode);
       #endif
    }

    /** The processor time the calling thread has used, in seconds. */
    inline double threadCpuSeconds() noexcept
    {
       #if JUCE_LINUX || JUCE_BSD || JUCE_MAC
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
       #else
        return 0.0;
       #endif
    }
}
