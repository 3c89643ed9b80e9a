// Runs one path of the library with its Nth heap allocation failing and reports how it ended:
// "completed" (every allocation before the Nth was enough), "null" (the path returned no string),
// or the process ends in Panic. The failing allocator is put into this program's import table, so
// every call that the statically linked library makes to the C runtime's heap goes through it.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/lock/lock.h"
#include "lib/string/str.h"
#include "lib/umlib/log.h"

namespace {

// 0 while disarmed; otherwise the allocations left before the one that fails.
long allocationsBeforeFailure;

bool NextAllocationFails(void) {
    return allocationsBeforeFailure > 0 && --allocationsBeforeFailure == 0;
}

struct RealHeap {
    void *(*malloc)(size_t);
    void *(*calloc)(size_t, size_t);
    void *(*realloc)(void *, size_t);
    char *(*strdup)(const char *);
} real;

void *FailingMalloc(size_t size) { return NextAllocationFails() ? nullptr : real.malloc(size); }
void *FailingCalloc(size_t count, size_t size) {
    return NextAllocationFails() ? nullptr : real.calloc(count, size);
}
void *FailingRealloc(void *memory, size_t size) {
    return NextAllocationFails() ? nullptr : real.realloc(memory, size);
}
char *FailingStrdup(const char *string) {
    return NextAllocationFails() ? nullptr : real.strdup(string);
}

// Points the import table entry of msvcrt's `name` at `replacement`.
void ReplaceImport(const char *name, void *replacement) {
    auto base = reinterpret_cast<BYTE *>(GetModuleHandleA(nullptr));
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS64 *>(
        base + reinterpret_cast<IMAGE_DOS_HEADER *>(base)->e_lfanew);
    auto descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(
        base + nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress);
    for (; descriptor->Name != 0; ++descriptor) {
        if (_stricmp(reinterpret_cast<char *>(base + descriptor->Name), "msvcrt.dll") != 0) {
            continue;
        }
        auto names = reinterpret_cast<IMAGE_THUNK_DATA64 *>(base + descriptor->OriginalFirstThunk);
        auto slots = reinterpret_cast<IMAGE_THUNK_DATA64 *>(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) {
                continue;
            }
            auto byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<char *>(byName->Name), name) == 0) {
                DWORD protection = 0;
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                               &protection);
                slots->u1.Function = reinterpret_cast<ULONGLONG>(replacement);
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection,
                               &protection);
            }
        }
    }
}

void InstallFailingHeap(void) {
    HMODULE msvcrt = GetModuleHandleA("msvcrt.dll");
    real = {reinterpret_cast<void *(*)(size_t)>(GetProcAddress(msvcrt, "malloc")),
            reinterpret_cast<void *(*)(size_t, size_t)>(GetProcAddress(msvcrt, "calloc")),
            reinterpret_cast<void *(*)(void *, size_t)>(GetProcAddress(msvcrt, "realloc")),
            reinterpret_cast<char *(*)(const char *)>(GetProcAddress(msvcrt, "_strdup"))};
    ReplaceImport("malloc", reinterpret_cast<void *>(FailingMalloc));
    ReplaceImport("calloc", reinterpret_cast<void *>(FailingCalloc));
    ReplaceImport("realloc", reinterpret_cast<void *>(FailingRealloc));
    ReplaceImport("_strdup", reinterpret_cast<void *>(FailingStrdup));
}

}  // namespace

namespace {

// A wide string that needs the conversion's second pass, and a position that needs heap tables.
const wchar_t kWide[] = L"wide text \u20AC\u20AC\u20AC";
#define PLIX_FAULT_FORMAT "%1$s %2$S %3$d%4$d%5$d%6$d%7$d%8$d %9$d"

// The allocating formatter told not to fail hard: a failed allocation gives null.
char *FormatAllocSoft(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = String_FormatAllocV(nullptr, format, args, false);
    va_end(args);
    return text;
}

// Returns what the path ended in when it returned, or null for an unknown path.
const char *RunPath(const char *path) {
    if (strcmp(path, "start") == 0) {
        LogWriter_Start("_glhelper", 3);
        LogWriter_Stop();
    } else if (strcmp(path, "unnamed-lock") == 0) {
        ULock_DestroyExclLock(ULock_CreateExclLock(nullptr, 1));
    } else if (strcmp(path, "named-lock") == 0) {
        ULock_DestroyExclLock(ULock_CreateExclLock("named", 1));
    } else if (strcmp(path, "format-alloc") == 0) {
        free(String_FormatAlloc(nullptr, PLIX_FAULT_FORMAT, "text", kWide, 0, 0, 0, 0, 0, 0, 9));
    } else if (strcmp(path, "format-alloc-soft") == 0) {
        char *text = FormatAllocSoft(PLIX_FAULT_FORMAT, "text", kWide, 0, 0, 0, 0, 0, 0, 9);
        if (text == nullptr) {
            return "null";
        }
        free(text);
    } else {
        return nullptr;
    }
    return "completed";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        return 2;
    }
    InstallFailingHeap();
    allocationsBeforeFailure = atol(argv[2]);
    const char *outcome = RunPath(argv[1]);
    allocationsBeforeFailure = 0;
    if (outcome == nullptr) {
        return 2;
    }
    printf("%s\n", outcome);
    return 0;
}
