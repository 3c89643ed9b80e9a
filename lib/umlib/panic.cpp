// First of all: once any libstdc++ header is in, the stdio names are MinGW's replacements, and the
// standard-output copy must come from the C runtime that every other line of the library uses.
#include <stdio.h>

#include "lib/umlib/panic.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "lib/diag/backtrace.h"
#include "lib/diag/coredump.h"
#include "lib/umlib/log.h"
#include "lib/umlib/log_internal.h"
#include "lib/umlib/version.h"

namespace {

// The panic module's state: zero at load, never reset.
struct PanicState {
    // Entries into Panic since load, on every thread; only grows. Its first entry names the thread
    // that takes the fatal path.
    volatile LONG panicCount;
    // Thread of the first panic: 0 until that panic has stored it, then fixed.
    volatile DWORD firstPanicThread;
    // Entries into Panic on firstPanicThread; only that thread changes it. Tells the first panic
    // from a nested one.
    LONG firstThreadEntries;
};

PanicState panicState;

constexpr size_t kPanicTextSize = 4096;
constexpr char kPanicPrefix[] = "Panic: ";
constexpr char kBanner[] = "Panic: QUIL WDDM Usermode Driver. Version " PLIX_VERSION_STRING
                           ". Build " PLIX_BUILD_STRING ".\n";

void formatPanicText(char *text, const char *format, va_list args) {
    constexpr size_t kPrefixLength = sizeof kPanicPrefix - 1;
    memcpy(text, kPanicPrefix, kPrefixLength);
    crtFormatV(text + kPrefixLength, kPanicTextSize - kPrefixLength, format, args);
}

// Inlined: the backtrace's second frame must lie in Panic itself.
__attribute__((always_inline)) inline void logFirstPanic(const char *text) {
    LogWriter_Printf("%s", text);
    LogWriter_Printf("%s", kBanner);
    UMDebugBacktrace();
    CoreDump_SetComment(text, kBanner);
    CoreDump_CoreDump();
}

// Counts the entry; true on the thread whose panic came first. A later thread may find
// firstPanicThread still 0, which is never its own id: the first thread stores its id before it can
// panic again.
bool countEntryOnFirstThread(void) {
    DWORD self = GetCurrentThreadId();
    if (InterlockedIncrement(&panicState.panicCount) == 1) {
        __atomic_store_n(&panicState.firstPanicThread, self, __ATOMIC_RELEASE);
    }
    return __atomic_load_n(&panicState.firstPanicThread, __ATOMIC_ACQUIRE) == self;
}

// The first thread's end of the process ends this thread too. Exiting here instead would cut its
// minidump short.
[[noreturn]] void waitForTheProcessToEnd(void) {
    for (;;) {
        Sleep(INFINITE);
    }
}

// Ends the process without running anyone's shutdown code: the exit handlers of other modules would
// meet locks (the heap's among them) held by threads that were ended inside them, and hang. Under a
// debugger FatalExit gives it the break-in first.
[[noreturn]] void endProcess(void) {
    if (IsDebuggerPresent()) {
        FatalExit(1);
    }
    TerminateProcess(GetCurrentProcess(), 1);
    waitForTheProcessToEnd();
}

}  // namespace

void Panic(const char *format, ...) {
    LogWriter_EnterFatalPath();
    bool firstThread = countEntryOnFirstThread();
    LONG entry = firstThread ? ++panicState.firstThreadEntries : 0;
    if (entry >= 3) {
        endProcess();
    }
    if (entry == 2) {
        LogWriter_Printf("Panic Loop.\n");
    }
    char text[kPanicTextSize];
    va_list args;
    va_start(args, format);
    formatPanicText(text, format, args);
    va_end(args);
    if (!firstThread) {
        LogWriter_Printf("%s", text);
        waitForTheProcessToEnd();
    }
    if (entry == 1) {
        logFirstPanic(text);
    } else {
        LogWriter_Printf("%s", text);
    }
    printf("%s", text);
    // The process ends without the C runtime's exit handlers: a buffered copy would be lost.
    fflush(stdout);
    endProcess();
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
