#include "AllocationCounter.h"

/*  The counter of sanitizer builds, whose runtimes own malloc and operator
    new: nothing is counted, every count stays at its start, 0. The checks
    that rely on a count skip themselves in these builds (NoAllocationCheck.h).
*/

ScopedAllocationCounter::ScopedAllocationCounter() noexcept : startCount (0) {}

ScopedAllocationCounter::~ScopedAllocationCounter() noexcept = default;

std::size_t ScopedAllocationCounter::count() const noexcept
{
    return startCount;
}

void ScopedAllocationCounter::exemptModuleOf (const void*) noexcept {}
