// Ends its own process through Panic in the way its argument names; the panic tests read what it
// left in standard output, in the log and in its exit code.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "lib/lock/lock.h"
#include "lib/umlib/log.h"

namespace {

constexpr DWORD kDumpMarker = 0xCAFEBABE;

void StartLoggingToFile(void) {
    LogWriter_Start("_glhelper", 3);
    LogSettings settings = {};
    settings.openLogFile = 1;
    LogSettings_Apply(&settings);
}

// Panics again from inside the first panic's minidump, when it raises its marker exception.
LONG CALLBACK PanicInsideDump(EXCEPTION_POINTERS *exception) {
    if (exception->ExceptionRecord->ExceptionCode == kDumpMarker) {
        Panic("inner %s\n", "panic");
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI SecondPanicThread(void *) { Panic("second thread\n"); }

// Inside the first panic's dump: a second thread panics and waits for the log lock held here, then
// this thread panics a third time.
LONG CALLBACK ThirdPanicInsideDump(EXCEPTION_POINTERS *exception) {
    if (exception->ExceptionRecord->ExceptionCode == kDumpMarker) {
        ULock_EnterExclLock(logWriterState.logLock);
        HANDLE thread = CreateThread(nullptr, 0, SecondPanicThread, nullptr, 0, nullptr);
        WaitForSingleObject(thread, 500);  // lets it reach the lock
        Panic("third\n");
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

int main(int argc, char **argv) {
    std::string scenario = argc > 1 ? argv[1] : "";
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
    } else if (scenario == "verify") {
        VERIFY(argc < 0);
    } else if (scenario == "oom") {
        PanicOutOfMemory();
    }
    fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
}
