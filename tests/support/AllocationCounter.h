#pragma once

#include <cstddef>

/** Counts the heap allocations made on the calling thread while a scope is
    alive: malloc, calloc, realloc, the aligned allocations and operator new,
    from our code and from every library (the test binary replaces the C
    allocation functions for this; a sanitizer build leaves it out). */
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter() noexcept;
    ~ScopedAllocationCounter() noexcept;

    std::size_t count() const noexcept;

    /** From now on, on every thread, an allocation made inside the shared
        object that holds `address` (a hosted plug-in, whose own allocations
        the console cannot reach) is not counted. */
    static void exemptModuleOf (const void* address) noexcept;

private:
    std::size_t startCount;
};
