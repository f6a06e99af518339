#include "WakeSignal.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <semaphore.h>

// A POSIX semaphore: sem_post() is safe even in a signal handler, so it
// neither locks nor allocates. A wait drains the posts that piled up, so
// that many signals wake the thread once.
struct WakeSignal::Impl
{
    sem_t semaphore;
};

static_assert (sizeof (sem_t) <= 64, "the semaphore must fit the signal's storage");

WakeSignal::WakeSignal()
{
    new (storage) Impl();
    sem_init (&impl().semaphore, 0, 0);
}

WakeSignal::~WakeSignal()
{
    sem_destroy (&impl().semaphore);
    impl().~Impl();
}

WakeSignal::Impl& WakeSignal::impl() noexcept
{
    return *std::launder (reinterpret_cast<Impl*> (storage));
}

void WakeSignal::signal() noexcept
{
    int value = 0;

    // Enough posts are waiting already: leave the count where it is.
    if (sem_getvalue (&impl().semaphore, &value) == 0 && value > 0)
        return;

    sem_post (&impl().semaphore);
}

bool WakeSignal::wait (int timeoutMs) noexcept
{
    auto& semaphore = impl().semaphore;
    timespec until {};
    clock_gettime (CLOCK_MONOTONIC, &until);
    const long long nanoseconds = (long long) until.tv_nsec + (long long) (timeoutMs > 0 ? timeoutMs : 0) * 1000000LL;
    until.tv_sec += (time_t) (nanoseconds / 1000000000LL);
    until.tv_nsec = (long) (nanoseconds % 1000000000LL);

    int result = 0;

    do
        result = sem_clockwait (&semaphore, CLOCK_MONOTONIC, &until);
    while (result != 0 && errno == EINTR);

    if (result != 0)
        return false;

    while (sem_trywait (&semaphore) == 0) {}

    return true;
}
