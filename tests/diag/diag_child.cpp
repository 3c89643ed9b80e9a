// A driver process in miniature for the diagnostics tests: it starts logging into a file,
// optionally loads plixglhelper64.dll, and then panics or prints frames as its first argument says.
// Further arguments: "dll" loads the product and reports on standard error what the check of the
// dump needs (its thread, where CoreDump_CoreDump is); a number becomes the log file's stamp, so
// that the caller knows which file in C:\plixum_log is this child's.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/diag/backtrace.h"
#include "lib/diag/coredump.h"
#include "lib/umlib/log.h"

namespace {

HMODULE LoadProduct(void) {
    HMODULE product = LoadLibraryW(L"plixglhelper64.dll");
    if (product == nullptr) {
        fprintf(stderr, "cannot load plixglhelper64.dll: %lu\n", GetLastError());
        ExitProcess(3);
    }
    return product;
}

}  // namespace

int main(int argc, char **argv) {
    const char *scenario = argc > 1 ? argv[1] : "";
    bool withProduct = false;
    uint32_t stamp = 0;
    for (int i = 2; i < argc; i++) {
        withProduct = withProduct || strcmp(argv[i], "dll") == 0;
        stamp = strcmp(argv[i], "dll") == 0 ? stamp
                                            : static_cast<uint32_t>(strtoul(argv[i], nullptr, 10));
    }
    HMODULE product = withProduct ? LoadProduct() : nullptr;
    LogWriter_Start("_glhelper", 3);
    logWriterState.hostForwarding = false;  // no host here: its fault's note stays out of the log
    if (stamp != 0) {
        logWriterState.startStamp = stamp;
    }
    LogSettings settings = {};
    settings.openLogFile = 1;
    LogSettings_Apply(&settings);
    if (withProduct) {
        fprintf(stderr, "thread %lu\ncoredump %p\n", GetCurrentThreadId(),
                reinterpret_cast<void *>(&CoreDump_CoreDump));
        fflush(stderr);
    }
    if (strcmp(scenario, "panic") == 0) {
        Panic("diag child %d\n", 7);
    }
    if (strcmp(scenario, "product-frame") == 0 && product != nullptr) {
        uint64_t frame =
            reinterpret_cast<uint64_t>(GetProcAddress(product, "PLIXGLHelperGetDevCapMaxCount"));
        UMDebugPrintFrames(&frame, 1);
        LogWriter_Stop();
        return 0;
    }
    fprintf(stderr, "unknown scenario %s\n", scenario);
    return 2;
}
