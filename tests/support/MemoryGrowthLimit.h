#pragma once

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

/** While it lives, this process's data (heap and private mappings) may grow
    by at most `bytes` more: an allocation past that fails (std::bad_alloc),
    so a reader that would take memory without end fails its test instead of
    taking the machine's memory. */
class MemoryGrowthLimit
{
public:
    explicit MemoryGrowthLimit (rlim_t bytes)
    {
        unsigned long size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0;

        if (auto* statm = std::fopen ("/proc/self/statm", "r"))
        {
            valid = std::fscanf (statm, "%lu %lu %lu %lu %lu %lu", &size, &resident, &shared, &text, &library, &data) == 6;
            std::fclose (statm);
        }

        valid = valid && ::getrlimit (RLIMIT_DATA, &saved) == 0;

        rlimit limited = saved;
        limited.rlim_cur = (rlim_t) data * (rlim_t) ::sysconf (_SC_PAGESIZE) + bytes;
        valid = valid && (saved.rlim_max == RLIM_INFINITY || limited.rlim_cur <= saved.rlim_max)
                && ::setrlimit (RLIMIT_DATA, &limited) == 0;
    }

    ~MemoryGrowthLimit()
    {
        if (valid)
            ::setrlimit (RLIMIT_DATA, &saved);
    }

    /** The limit is in force. */
    bool isValid() const noexcept { return valid; }

private:
    rlimit saved {};
    bool valid = false;
};
