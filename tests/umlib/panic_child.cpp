// Ends its own process through Panic in the way its argument names; the panic tests read what it
// left in standard output, in the log, in the dump and in its exit code. Texts that other threads
// must be told apart by carry their thread's id.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "lib/lock/lock.h"
#include "lib/umlib/log.h"
#include "tests/hostsim/hostsim.h"
#include "tests/hostsim/hostsim_port.h"

namespace {

constexpr DWORD kDumpMarker = 0xCAFEBABE;
// Long enough for another thread to reach Panic, and to end the process in it if it could.
constexpr DWORD kOtherThreadWaitMs = 1000;

// No host answers in this process unless a scenario installs the simulator: without it the
// forwarding fault's note would open the log.
void StartLoggingToFile(bool forwarding = false) {
    LogWriter_Start("_glhelper", 3);
    logWriterState.hostForwarding = forwarding;
    LogSettings settings = {};
    settings.openLogFile = 1;
    LogSettings_Apply(&settings);
}

HANDLE StartThread(LPTHREAD_START_ROUTINE routine, void *parameter = nullptr) {
    return CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
}

// Panics again from inside the first panic's minidump, when it raises its marker exception.
LONG CALLBACK PanicInsideDump(EXCEPTION_POINTERS *exception) {
    if (exception->ExceptionRecord->ExceptionCode == kDumpMarker) {
        Panic("inner %s\n", "panic");
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// Inside the first panic's dump the second panic turns forwarding on; its "Panic Loop." line then
// faults at the port instruction (no host), and there the same thread panics a third time.
LONG CALLBACK ThirdPanicInsideDump(EXCEPTION_POINTERS *exception) {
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

DWORD WINAPI PanicOnThisThread(void *) { Panic("second thread %lu\n", GetCurrentThreadId()); }

// While the first panic prepares its dump, another thread panics.
LONG CALLBACK OtherThreadPanicsDuringDump(EXCEPTION_POINTERS *exception) {
    if (exception->ExceptionRecord->ExceptionCode == kDumpMarker) {
        HANDLE thread = StartThread(PanicOnThisThread);
        WaitForSingleObject(thread, kOtherThreadWaitMs);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI PanicWhenReleased(void *go) {
    WaitForSingleObject(go, INFINITE);
    Panic("racer %lu\n", GetCurrentThreadId());
}

// Takes the log lock again as soon as it has let go, and holds it each time about as long as a
// line's write; writes nothing, so that the log stays small.
DWORD WINAPI TakeTheLogLockWithoutPause(void *) {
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
LONG CALLBACK SlowDump(EXCEPTION_POINTERS *exception) {
    if (exception->ExceptionRecord->ExceptionCode == kDumpMarker) {
        Sleep(kFatalLockWaitMs + 500);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

int TwoThreadsPanicAtOnce() {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE racers[] = {StartThread(PanicWhenReleased, go), StartThread(PanicWhenReleased, go)};
    Sleep(100);  // both are waiting
    SetEvent(go);
    WaitForMultipleObjects(2, racers, TRUE, 60000);
    return 3;  // neither panic ended the process
}

HANDLE heldInPortCall;

// The host takes the port call and never answers.
void HoldTheCallForever(HostSimPort, PortCallRegs *) {
    SetEvent(heldInPortCall);
    Sleep(INFINITE);
}

DWORD WINAPI LogIntoTheHeldCall(void *) {
    LogWriter_Printf("held inside a port call\n");
    return 0;
}

// Another thread holds the log lock inside a port call that never returns.
[[noreturn]] void PanicWhileTheLogLockIsHeld() {
    heldInPortCall = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HostSimPort_Install();
    HostSim_Reset();
    HostSim_SetRawHandler(HoldTheCallForever);
    StartLoggingToFile(true);
    StartThread(LogIntoTheHeldCall);
    WaitForSingleObject(heldInPortCall, INFINITE);
    Panic("held lock %lu\n", GetCurrentThreadId());
}

}  // namespace

int main(int argc, char **argv) {
    std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "held-lock") {
        PanicWhileTheLogLockIsHeld();
    }
    if (scenario != "before-start") {
        StartLoggingToFile();
    }
    if (scenario == "first" || scenario == "before-start") {
        Panic("first %d\n", 1);
    } else if (scenario == "long") {
        std::string message(5000, 'L');
        Panic("%s", message.c_str());
    } else if (scenario == "nested") {
        AddVectoredExceptionHandler(1, PanicInsideDump);
        Panic("outer\n");
    } else if (scenario == "third") {
        AddVectoredExceptionHandler(1, ThirdPanicInsideDump);
        Panic("outer\n");
    } else if (scenario == "other-thread-during-dump") {
        AddVectoredExceptionHandler(1, OtherThreadPanicsDuringDump);
        Panic("first thread %lu\n", GetCurrentThreadId());
    } else if (scenario == "busy-logger") {
        StartThread(TakeTheLogLockWithoutPause);
        AddVectoredExceptionHandler(1, SlowDump);
        Panic("beside a busy logger %lu\n", GetCurrentThreadId());
    } else if (scenario == "racing") {
        return TwoThreadsPanicAtOnce();
    } else if (scenario == "verify") {
        VERIFY(argc < 0);
    } else if (scenario == "oom") {
        PanicOutOfMemory();
    }
    fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
}
