#pragma once

#include <cstddef>

/** Counts the heap allocations made on the calling thread while a scope is
    alive. The test binary replaces the global operator new for this. */
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter() noexcept;
    ~ScopedAllocationCounter() noexcept;

    std::size_t count() const noexcept;

private:
    std::size_t startCount;
};
