// The child of the log writer and panic suites; its scenario says what it does:
// - the panic scenarios end the process through Panic in the way they name; the panic tests read
//   what it left in standard output, in the log, in the dump and in its exit code. Texts that other
//   threads must be told apart by carry their thread's id.
// - alloc-<path> runs one path of the library with its Nth heap allocation failing (N the argument)
//   and reports how it ended: "completed" (every allocation before the Nth was enough), "null" (the
//   path returned no string), or the process ends in Panic. The failing allocator is put into this
//   program's import table, so every call that the statically linked library makes to the C
//   runtime's heap goes through it.
// - disk-full logs into C:\plixum_log while the disk under it is full (disk_full.sh mounts a tiny
//   file system there) and checks from inside the library what the writer promises for a failing
//   disk: the file is dropped, forwarding goes on, and a later settings record never empties that
//   file.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/lock/lock.h"
#include "lib/string/str.h"
#include "lib/umlib/log.h"
#include "tests/hostsim/hostsim.h"
#include "tests/hostsim/hostsim_port.h"
#include "tests/support/import_hook.h"
#include "tests/support/logstart.h"
#include "tests/support/test_child.h"

namespace {

constexpr DWORD kDumpMarker = 0xCAFEBABE;
// Long enough for another thread to reach Panic, and to end the process in it if it could.
constexpr DWORD kOtherThreadWaitMs = 1000;

HANDLE startThread(LPTHREAD_START_ROUTINE routine, void *parameter = nullptr) {
    return CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
}

// Panics again from inside the first panic's minidump, when it raises its marker exception.
LONG CALLBACK panicInsideDump(EXCEPTION_POINTERS *exception) {
    if (exception->ExceptionRecord->ExceptionCode == kDumpMarker) {
        Panic("inner %s\n", "panic");
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// Inside the first panic's dump the second panic turns forwarding on; its "Panic Loop." line then
// faults at the port instruction (no host), and there the same thread panics a third time.
LONG CALLBACK thirdPanicInsideDump(EXCEPTION_POINTERS *exception) {
    DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (code == kDumpMarker) {
        logWriterState.hostForwarding = true;
        Panic("second\n");
    }
    if (code == EXCEPTION_PRIV_INSTRUCTION) {
        Panic("third\n");
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI panicOnThisThread(void *) { Panic("second thread %lu\n", GetCurrentThreadId()); }

// While the first panic prepares its dump, another thread panics.
LONG CALLBACK otherThreadPanicsDuringDump(EXCEPTION_POINTERS *exception) {
    if (exception->ExceptionRecord->ExceptionCode == kDumpMarker) {
        HANDLE thread = startThread(panicOnThisThread);
        WaitForSingleObject(thread, kOtherThreadWaitMs);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI panicWhenReleased(void *go) {
    WaitForSingleObject(go, INFINITE);
    Panic("racer %lu\n", GetCurrentThreadId());
}

// Takes the log lock again as soon as it has let go, and holds it each time about as long as a
// line's write; writes nothing, so that the log stays small.
DWORD WINAPI takeTheLogLockWithoutPause(void *) {
    LARGE_INTEGER frequency, now, until;
    QueryPerformanceFrequency(&frequency);
    for (;;) {
        ULock_EnterExclLock(logWriterState.logLock);
        QueryPerformanceCounter(&until);
        until.QuadPart += frequency.QuadPart / 50000;  // 20 microseconds
        do {
            QueryPerformanceCounter(&now);
        } while (now.QuadPart < until.QuadPart);
        ULock_ExitExclLock(logWriterState.logLock);
    }
}

// The first panic's dump begins only after the fatal path's whole budget of waiting has gone by.
LONG CALLBACK slowDump(EXCEPTION_POINTERS *exception) {
    if (exception->ExceptionRecord->ExceptionCode == kDumpMarker) {
        Sleep(kFatalLockWaitMs + 500);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

int twoThreadsPanicAtOnce() {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE racers[] = {startThread(panicWhenReleased, go), startThread(panicWhenReleased, go)};
    Sleep(100);  // both are waiting
    SetEvent(go);
    WaitForMultipleObjects(2, racers, TRUE, 60000);
    return 3;  // neither panic ended the process
}

HANDLE heldInPortCall;

// The host takes the port call and never answers.
void holdTheCallForever(HostSimPort, PortCallRegs *) {
    SetEvent(heldInPortCall);
    Sleep(INFINITE);
}

DWORD WINAPI logIntoTheHeldCall(void *) {
    LogWriter_Printf("held inside a port call\n");
    return 0;
}

// Another thread holds the log lock inside a port call that never returns.
int panicWhileTheLogLockIsHeld(const TestChildArgs &) {
    heldInPortCall = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HostSimPort_Install();
    HostSim_Reset();
    HostSim_SetRawHandler(holdTheCallForever);
    startWriter();
    LogSettingsBuilder().file().apply();
    startThread(logIntoTheHeldCall);
    WaitForSingleObject(heldInPortCall, INFINITE);
    Panic("held lock %lu\n", GetCurrentThreadId());
}

int panicBeforeStart(const TestChildArgs &) { Panic("first %d\n", 1); }

int panicFirst(const TestChildArgs &) {
    startWriterWithFile();
    Panic("first %d\n", 1);
}

int panicLong(const TestChildArgs &) {
    startWriterWithFile();
    std::string message(5000, 'L');
    Panic("%s", message.c_str());
}

int panicNested(const TestChildArgs &) {
    startWriterWithFile();
    AddVectoredExceptionHandler(1, panicInsideDump);
    Panic("outer\n");
}

int panicThird(const TestChildArgs &) {
    startWriterWithFile();
    AddVectoredExceptionHandler(1, thirdPanicInsideDump);
    Panic("outer\n");
}

int panicWhileOtherThreadPanicsDuringDump(const TestChildArgs &) {
    startWriterWithFile();
    AddVectoredExceptionHandler(1, otherThreadPanicsDuringDump);
    Panic("first thread %lu\n", GetCurrentThreadId());
}

int panicBesideBusyLogger(const TestChildArgs &) {
    startWriterWithFile();
    startThread(takeTheLogLockWithoutPause);
    AddVectoredExceptionHandler(1, slowDump);
    Panic("beside a busy logger %lu\n", GetCurrentThreadId());
}

int panicRacing(const TestChildArgs &) {
    startWriterWithFile();
    return twoThreadsPanicAtOnce();
}

int panicInVerify(const TestChildArgs &args) {
    startWriterWithFile();
    VERIFY(args.count < 0);
    return 2;
}

int panicOutOfMemory(const TestChildArgs &) {
    startWriterWithFile();
    PanicOutOfMemory();
}

// A wide string that needs the conversion's second pass, and a position that needs heap tables.
const wchar_t kWide[] = L"wide text \u20AC\u20AC\u20AC";
#define PLIX_FAULT_FORMAT "%1$s %2$S %3$d%4$d%5$d%6$d%7$d%8$d %9$d"

// The allocating formatter told not to fail hard: a failed allocation gives null.
char *formatAllocSoft(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = String_FormatAllocV(nullptr, format, args, false);
    va_end(args);
    return text;
}

// Runs the path with the allocation that the argument numbers failing; prints how it ended.
int runWithFailingHeap(const TestChildArgs &args, const char *(*path)()) {
    if (args.count != 1) {
        return 2;
    }
    FailingHeap_Install(GetModuleHandleA(nullptr));
    FailingHeap_FailAfter(atol(args.at(0)));
    const char *outcome = path();
    FailingHeap_FailAfter(0);
    printf("%s\n", outcome);
    return 0;
}

int allocStart(const TestChildArgs &args) {
    return runWithFailingHeap(args, [] {
        startWriter();
        LogWriter_Stop();
        return "completed";
    });
}

int allocUnnamedLock(const TestChildArgs &args) {
    return runWithFailingHeap(args, [] {
        ULock_DestroyExclLock(ULock_CreateExclLock(nullptr, 1));
        return "completed";
    });
}

int allocNamedLock(const TestChildArgs &args) {
    return runWithFailingHeap(args, [] {
        ULock_DestroyExclLock(ULock_CreateExclLock("named", 1));
        return "completed";
    });
}

int allocFormat(const TestChildArgs &args) {
    return runWithFailingHeap(args, [] {
        free(String_FormatAlloc(nullptr, PLIX_FAULT_FORMAT, "text", kWide, 0, 0, 0, 0, 0, 0, 9));
        return "completed";
    });
}

int allocFormatSoft(const TestChildArgs &args) {
    return runWithFailingHeap(args, [] {
        char *text = formatAllocSoft(PLIX_FAULT_FORMAT, "text", kWide, 0, 0, 0, 0, 0, 0, 9);
        const char *outcome = text == nullptr ? "null" : "completed";
        free(text);
        return outcome;
    });
}

constexpr int kMostLines = 100000;

int fail(const char *what) {
    printf("FAIL: %s\n", what);
    return 1;
}

long long fileSize(const char *path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
        return -1;
    }
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

int fillTheDisk(const TestChildArgs &) {
    HostSimPort_Install();
    HostSim_Reset();
    HostSim_OfferBlockTransfers(true, true);
    startWriter();
    LogSettingsBuilder().file().apply();
    if (logWriterState.logFile == nullptr) {
        return fail("no file opened on the empty file system");
    }
    char firstPath[sizeof logWriterState.logPath];
    memcpy(firstPath, logWriterState.logPath, sizeof firstPath);
    int lines = 0;
    while (logWriterState.logFile != nullptr && lines < kMostLines) {
        LogWriter_Printf("filling the disk, line %d of text that takes some room\n", lines++);
    }
    if (logWriterState.logFile != nullptr) {
        return fail("the file was never dropped");
    }
    long long keptSize = fileSize(firstPath);
    for (int i = 0; i < 10; ++i) {
        LogWriter_Printf("after the drop %d\n", i);
    }
    LogSettingsBuilder()
        .file()
        .apply();  // the disk is still full: whatever it opens, the first file must stay whole
    LogWriter_Printf("after a new record\n");
    LogWriter_Stop();

    size_t commands = HostSim_Commands().size();
    printf("lines %d, dropped file %s of %lld bytes, host commands %zu\n", lines, firstPath,
           keptSize, commands);
    if (commands != static_cast<size_t>(lines) + 11) {
        return fail("the host did not receive every line");
    }
    if (keptSize <= 0 || fileSize(firstPath) != keptSize) {
        return fail("the dropped file was emptied or changed");
    }
    printf("PASS\n");
    return 0;
}

const TestChildScenario kScenarios[] = {
    {"held-lock", panicWhileTheLogLockIsHeld},
    {"before-start", panicBeforeStart},
    {"first", panicFirst},
    {"long", panicLong},
    {"nested", panicNested},
    {"third", panicThird},
    {"other-thread-during-dump", panicWhileOtherThreadPanicsDuringDump},
    {"busy-logger", panicBesideBusyLogger},
    {"racing", panicRacing},
    {"verify", panicInVerify},
    {"oom", panicOutOfMemory},
    {"alloc-start", allocStart},
    {"alloc-unnamed-lock", allocUnnamedLock},
    {"alloc-named-lock", allocNamedLock},
    {"alloc-format-alloc", allocFormat},
    {"alloc-format-alloc-soft", allocFormatSoft},
    {"disk-full", fillTheDisk},
};

}  // namespace

int main(int argc, char **argv) { return TestChild_Run(kScenarios, argc, argv); }
