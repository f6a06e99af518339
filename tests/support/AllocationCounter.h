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

private:
    std::size_t startCount;
};
