// Counts the heap calls of the test binary (linked with --wrap=malloc,realloc,free) and can make
// the n-th allocation from now on fail.
#pragma once

#include <cstddef>

struct AllocHook {
    long allocations;  // successful malloc and realloc calls since AllocHook_Reset
    long live;         // blocks allocated and not yet freed since AllocHook_Reset
    long failAt;       // the allocation (1 = the next one) that returns null; 0 for none
};

extern AllocHook allocHook;

void AllocHook_Reset(long failAt);
