#pragma once

#include <ctime>

#include <sys/resource.h>

/** The calling thread's own processor time in seconds: unlike the wall clock
    it leaves out the time the thread waited for a core other processes had. */
inline double threadCpuSeconds() noexcept
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

/** The processor time of every thread of the process so far, in seconds
    (user and system, as the operating system counts them). */
inline double processCpuSeconds() noexcept
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    return (double) usage.ru_utime.tv_sec + 1.0e-6 * (double) usage.ru_utime.tv_usec
         + (double) usage.ru_stime.tv_sec + 1.0e-6 * (double) usage.ru_stime.tv_usec;
}
