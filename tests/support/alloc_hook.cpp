#include "tests/support/alloc_hook.h"

#include <cstdlib>

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_realloc(void *block, size_t size);
extern "C" void __real_free(void *block);

AllocHook allocHook;

namespace {

long attempts;  // allocation attempts since AllocHook_Reset, for failAt

bool fails(size_t size) {
    bool tooLarge = allocHook.largestBlock != 0 && size > allocHook.largestBlock;
    // Refused requests count as attempts too. Counting starts at 1, so a failAt of 0 matches none.
    return ++attempts == allocHook.failAt || tooLarge;
}

}  // namespace

void AllocHook_Reset(long failAt) {
    // This also lifts largestBlock, so set a size limit after the reset.
    allocHook = AllocHook{0, 0, failAt, 0};
    attempts = 0;
}

extern "C" void *__wrap_malloc(size_t size) {
    if (fails(size)) {
        return nullptr;
    }
    void *block = __real_malloc(size);
    allocHook.allocations++;
    allocHook.live++;
    return block;
}

extern "C" void *__wrap_realloc(void *block, size_t size) {
    if (fails(size)) {
        return nullptr;
    }
    void *grown = __real_realloc(block, size);
    allocHook.allocations++;
    if (block == nullptr) {
        allocHook.live++;
    }
    return grown;
}

extern "C" void __wrap_free(void *block) {
    if (block != nullptr) {
        allocHook.live--;
    }
    __real_free(block);
}
