#pragma once

#include <cstdio>
#include <cstdlib>

/** Lets a sampling profiler see only the timed part of a run. When the
    environment variable ZORV_BENCH_PROFILER_CONTROL names a control FIFO of
    `perf record --control=fifo:<path> -D -1`, profileTimedPart (true) writes
    "enable" to it and profileTimedPart (false) "disable"; otherwise both do
    nothing. Called outside the timed blocks. */
inline void profileTimedPart (bool timed) noexcept
{
    const char* path = std::getenv ("ZORV_BENCH_PROFILER_CONTROL");

    if (path == nullptr || *path == '\0')
        return;

    if (auto* control = std::fopen (path, "w"))
    {
        std::fputs (timed ? "enable\n" : "disable\n", control);
        std::fclose (control);
    }
}
