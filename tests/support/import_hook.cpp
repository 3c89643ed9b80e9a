#include "tests/support/import_hook.h"

#include <stdlib.h>
#include <string.h>

namespace {

// 0 while disarmed; otherwise the allocations left before the one that fails.
long allocationsBeforeFailure;

bool nextAllocationFails() {
    // The first test leaves a disarmed counter at 0, and counting down to 0 disarms it again, so
    // one arming gives one failure. Armed with 3, two calls leave 2 and 1 and pass, the third
    // reaches 0 and fails, and later calls pass.
    return allocationsBeforeFailure > 0 && --allocationsBeforeFailure == 0;
}

// Holds addresses taken from msvcrt's exports. A wrapper that called malloc by name could go
// through the patched import and come back to itself.
struct RealHeap {
    void *(*malloc)(size_t);
    void *(*calloc)(size_t, size_t);
    void *(*realloc)(void *, size_t);
    char *(*strdup)(const char *);
} real;

void *failingMalloc(size_t size) { return nextAllocationFails() ? nullptr : real.malloc(size); }
void *failingCalloc(size_t count, size_t size) {
    return nextAllocationFails() ? nullptr : real.calloc(count, size);
}
void *failingRealloc(void *memory, size_t size) {
    return nextAllocationFails() ? nullptr : real.realloc(memory, size);
}
char *failingStrdup(const char *string) {
    return nextAllocationFails() ? nullptr : real.strdup(string);
}

void replaceSlot(ULONG_PTR *slot, void *replacement) {
    DWORD protection = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
    *slot = reinterpret_cast<ULONG_PTR>(replacement);
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}

bool importedByName(BYTE *base, const IMAGE_THUNK_DATA *name, const char *wanted) {
    if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) {
        return false;
    }
    auto byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + name->u1.AddressOfData);
    return strcmp(reinterpret_cast<char *>(byName->Name), wanted) == 0;
}

}  // namespace

void ImportHook_Replace(HMODULE module, const char *dll, const char *name, void *replacement) {
    auto base = reinterpret_cast<BYTE *>(module);
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS *>(
        base + reinterpret_cast<IMAGE_DOS_HEADER *>(base)->e_lfanew);
    auto descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(
        base + nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress);
    for (; descriptor->Name != 0; ++descriptor) {
        if (_stricmp(reinterpret_cast<char *>(base + descriptor->Name), dll) != 0) {
            continue;
        }
        auto names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + descriptor->OriginalFirstThunk);
        auto slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (importedByName(base, names, name)) {
                replaceSlot(&slots->u1.Function, replacement);
            }
        }
    }
}

void FailingHeap_Install(HMODULE module) {
    HMODULE msvcrt = GetModuleHandleA("msvcrt.dll");
    real = {reinterpret_cast<void *(*)(size_t)>(GetProcAddress(msvcrt, "malloc")),
            reinterpret_cast<void *(*)(size_t, size_t)>(GetProcAddress(msvcrt, "calloc")),
            reinterpret_cast<void *(*)(void *, size_t)>(GetProcAddress(msvcrt, "realloc")),
            reinterpret_cast<char *(*)(const char *)>(GetProcAddress(msvcrt, "_strdup"))};
    ImportHook_Replace(module, "msvcrt.dll", "malloc", reinterpret_cast<void *>(failingMalloc));
    ImportHook_Replace(module, "msvcrt.dll", "calloc", reinterpret_cast<void *>(failingCalloc));
    ImportHook_Replace(module, "msvcrt.dll", "realloc", reinterpret_cast<void *>(failingRealloc));
    ImportHook_Replace(module, "msvcrt.dll", "_strdup", reinterpret_cast<void *>(failingStrdup));
}

void FailingHeap_FailAfter(long n) { allocationsBeforeFailure = n; }
