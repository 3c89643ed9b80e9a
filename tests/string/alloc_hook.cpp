/*
 * Counts heap traffic for the tests: each wrapped allocation first advances one shared attempt
 * counter, and the attempt whose number equals failAt returns null without reaching the real
 * allocator. The others are forwarded and recorded in allocHook. AllocHook_Reset restarts the
 * numbering, so it has to run before a measured call.
 */
#include "tests/string/alloc_hook.h"

#include <cstdlib>

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_realloc(void *block, size_t size);
extern "C" void __real_free(void *block);

AllocHook allocHook;

namespace {

long attempts;  // allocation attempts since AllocHook_Reset, for failAt

// The counter is raised before the comparison, so the first attempt is 1 and a failAt of 0 matches
// none.
bool AllocHook_Fails() { return ++attempts == allocHook.failAt; }

}  // namespace

void AllocHook_Reset(long failAt) {
    allocHook = AllocHook{0, 0, failAt};
    attempts = 0;
}

extern "C" void *__wrap_malloc(size_t size) {
    if (AllocHook_Fails())
        return nullptr;
    void *block = __real_malloc(size);
    allocHook.allocations++;
    allocHook.live++;
    return block;
}

extern "C" void *__wrap_realloc(void *block, size_t size) {
    if (AllocHook_Fails())
        return nullptr;
    void *grown = __real_realloc(block, size);
    allocHook.allocations++;
    if (block == nullptr)
        allocHook.live++;
    return grown;
}

extern "C" void __wrap_free(void *block) {
    if (block != nullptr)
        allocHook.live--;
    __real_free(block);
}
