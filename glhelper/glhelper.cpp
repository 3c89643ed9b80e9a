// The seven exports of plixglhelper64.dll and its entry point.
#define PLIXGLHELPER_BUILDING
#include "glhelper/plixglhelper.h"

#include <windows.h>

#include "glhelper/glhelper_log.h"
#include "lib/diag/backtrace.h"
#include "lib/umlib/lifecycle.h"
#include "lib/umlib/log.h"

namespace {

constexpr int32_t kDevCapMaxCount = 262;

}  // namespace

extern "C" {

// All set-up waits for PLIXGLHelperInit; loading and unloading do nothing.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

void PLIXGLHELPER_CALL PLIXGLHelperCleanup(void) { LogWriter_Stop(); }

// Its filter always refuses: the arguments are never read.
void PLIXGLHELPER_CALL PLIXGLHelperDevLog(uint32_t, const char *, ...) {}

int32_t PLIXGLHELPER_CALL PLIXGLHelperGetDevCapMaxCount(void) { return kDevCapMaxCount; }

int32_t PLIXGLHELPER_CALL PLIXGLHelperInit(void) {
    LogWriter_Start(kGlHelperLogName, kGlHelperComponent);
    // The fatal path must not load a library: a thread inside the loader lock may be waiting on it.
    if (Lifecycle_PanicThread() == 0) {
        UMDebugLoadDbgHelp();
    }
    return 0;
}

void PLIXGLHELPER_CALL PLIXGLHelperLog(const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogWriter_WriteV(format, args);
    va_end(args);
}

void PLIXGLHELPER_CALL PLIXGLHelperRLog(uint32_t level, const char *format, ...) {
    if (!LogSettings_RLogFilter(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    LogWriter_WriteV(format, args);
    va_end(args);
}

void PLIXGLHELPER_CALL PLIXGLHelperSetLogLevels(const LogSettings *settings) {
    if (settings != nullptr) {
        LogSettings_Apply(settings);
    }
}

}  // extern "C"
