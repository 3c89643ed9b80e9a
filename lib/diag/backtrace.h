// Symbolised backtrace of the calling thread, logged line by line, and the one loader of the
// debug-help library that the backtrace and the core dump share.
#pragma once

#include <stdint.h>

#include <atomic>

#include <windows.h>

#include <dbghelp.h>

// The debug-help entry points of the system's dbghelp.dll. The library is loaded at the driver's
// Init (or on first use, when that came first), never linked, so that the DLL imports only
// KERNEL32, ADVAPI32, WINMM and msvcrt.
struct DbgHelpApi {
    decltype(&::SymSetOptions) SymSetOptions;
    decltype(&::SymInitialize) SymInitialize;
    decltype(&::SymGetSearchPath) SymGetSearchPath;
    decltype(&::SymSetSearchPath) SymSetSearchPath;
    decltype(&::SymFromAddr) SymFromAddr;
    decltype(&::SymGetLineFromAddr64) SymGetLineFromAddr64;
    decltype(&::SymCleanup) SymCleanup;
    decltype(&::MiniDumpWriteDump) MiniDumpWriteDump;
};

// Process-wide state of the backtrace module (zero at load).
struct BacktraceState {
    std::atomic<uint8_t> backtraceBusy;  // 1 while a UMDebugPrintFrames holds the symbol handler
    INIT_ONCE dbgHelpOnce;               // completed by the first UMDebugLoadDbgHelp; never reset
    DbgHelpApi dbgHelp;                  // filled by that first call; null when the load failed
    bool dbgHelpLoaded;                  // set by that first call when every entry point was found
    DWORD dbgHelpError;                  // set by that first call: last-error code of a failed load
};

extern BacktraceState backtraceState;

// Loads dbghelp.dll from the system directory and resolves its entry points on the first call
// (thread-safe); later calls do nothing. Made at Init so that the fatal path needs no module load.
void UMDebugLoadDbgHelp(void);

void UMDebugBacktrace(void);
void UMDebugPrintFrames(const uint64_t *frames, uint32_t count);
bool UMDebugInitializeSymbols(void);
char *UMDebugGetSearchPath(void);
