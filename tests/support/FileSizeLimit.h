#pragma once

#include <csignal>
#include <sys/resource.h>

/** While it lives, no file this process writes may grow past `bytes`, as on
    a disk with that much room left: a write that crosses the limit writes
    the part that fits, the next one fails (EFBIG). SIGXFSZ is ignored
    meanwhile, so the write fails instead of ending the process. */
class FileSizeLimit
{
public:
    explicit FileSizeLimit (rlim_t bytes)
    {
        valid = ::getrlimit (RLIMIT_FSIZE, &saved) == 0;
        previousHandler = std::signal (SIGXFSZ, SIG_IGN);

        rlimit limited = saved;
        limited.rlim_cur = bytes;
        valid = valid && (saved.rlim_max == RLIM_INFINITY || bytes <= saved.rlim_max)
                && ::setrlimit (RLIMIT_FSIZE, &limited) == 0;
    }

    ~FileSizeLimit()
    {
        ::setrlimit (RLIMIT_FSIZE, &saved);
        std::signal (SIGXFSZ, previousHandler);
    }

    /** The limit is in force. */
    bool isValid() const noexcept { return valid; }

private:
    rlimit saved {};
    void (*previousHandler) (int) = nullptr;
    bool valid = false;
};
