// Counts the heap calls of a host binary that links plix_allochook (its link wraps malloc, realloc
// and free) and can make the n-th allocation from now on, or every one above a size, fail.
#pragma once

#include <cstddef>

struct AllocHook {
    long allocations;     // successful malloc and realloc calls since AllocHook_Reset
    long live;            // blocks allocated and not yet freed since AllocHook_Reset
    long failAt;          // the allocation (1 = the next one) that returns null; 0 for none
    size_t largestBlock;  // requests above this many bytes return null; 0 for no limit
};

extern AllocHook allocHook;

void AllocHook_Reset(long failAt);
