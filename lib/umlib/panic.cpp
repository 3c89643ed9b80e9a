#include "lib/umlib/panic.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/diag/backtrace.h"
#include "lib/diag/coredump.h"
#include "lib/umlib/log.h"
#include "lib/umlib/version.h"

// Entries into Panic since load; only grows. Tells the first panic from a nested one.
static volatile LONG panicCount;

namespace {

constexpr size_t kPanicTextSize = 4096;
constexpr char kPanicPrefix[] = "Panic: ";
constexpr char kBanner[] = "Panic: QUIL WDDM Usermode Driver. Version " PLIX_VERSION_STRING
                           ". Build " PLIX_BUILD_STRING ".\n";

void FormatPanicText(char *text, const char *format, va_list args) {
    constexpr size_t prefixLength = sizeof kPanicPrefix - 1;
    memcpy(text, kPanicPrefix, prefixLength);
    Crt_FormatV(text + prefixLength, kPanicTextSize - prefixLength, format, args);
}

void LogFirstPanic(const char *text) {
    LogWriter_Printf("%s", text);
    LogWriter_Printf("%s", kBanner);
    UMDebugBacktrace();
    CoreDump_SetComment(text, kBanner);
    CoreDump_CoreDump();
}

}  // namespace

void Panic(const char *format, ...) {
    LONG entry = InterlockedIncrement(&panicCount);
    if (entry >= 3) {
        FatalExit(1);
    }
    if (entry == 2) {
        LogWriter_Printf("Panic Loop.\n");
    }
    char text[kPanicTextSize];
    va_list args;
    va_start(args, format);
    FormatPanicText(text, format, args);
    va_end(args);
    if (panicCount == 1) {
        LogFirstPanic(text);
    } else {
        LogWriter_Printf("%s", text);
    }
    printf("%s", text);
    // The process ends without the C runtime's exit handlers: a buffered copy would be lost.
    fflush(stdout);
    FatalExit(1);
    __builtin_unreachable();
}

void PanicOutOfMemory(void) { Panic("Unrecoverable memory allocation failure\n"); }

void *CallocOrPanic(size_t count, size_t size) {
    void *memory = calloc(count, size);
    if (memory == nullptr && count != 0 && size != 0) {
        PanicOutOfMemory();
    }
    return memory;
}

void *MallocOrPanic(size_t size) {
    void *memory = malloc(size);
    if (memory == nullptr && size != 0) {
        PanicOutOfMemory();
    }
    return memory;
}

char *StrdupOrPanic(const char *string) {
    if (string == nullptr) {
        return nullptr;
    }
    char *copy = _strdup(string);
    if (copy == nullptr) {
        PanicOutOfMemory();
    }
    return copy;
}
