#pragma once

#include "AllocationCounter.h"

#include <gtest/gtest.h>

/*  Checks that code allocated nothing on the calling thread. Sanitizer builds
    cannot count (their runtimes own the allocator: ZORV_COUNT_ALLOCATIONS is
    0 there and every count reads 0), so there this check, and only this
    check, is skipped: the rest of the test still runs under the sanitizers.
*/

#ifndef ZORV_COUNT_ALLOCATIONS
 #define ZORV_COUNT_ALLOCATIONS 1
#endif

/** Expects a count of allocations (from a ScopedAllocationCounter) of 0. */
#define EXPECT_NO_ALLOCATIONS(allocationCount) \
    if (! ZORV_COUNT_ALLOCATIONS) {} else EXPECT_EQ ((allocationCount), 0u) << "allocations on this thread"
