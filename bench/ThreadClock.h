#pragma once

#include <ctime>

/** The calling thread's own processor time in seconds: unlike the wall clock
    it leaves out the time the thread waited for a core other processes had. */
inline double threadCpuSeconds() noexcept
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}
