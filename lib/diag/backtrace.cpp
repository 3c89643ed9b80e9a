#include "lib/diag/backtrace.h"

#include <stdlib.h>
#include <string.h>

#include "lib/diag/backtrace_internal.h"
#include "lib/diag/coredump.h"
#include "lib/umlib/log.h"

BacktraceState backtraceState;

namespace {

// Sizes both arrays in UMDebugBacktrace; a deeper stack loses its outermost callers.
constexpr uint32_t kMaxFrames = 62;
// SYMOPT_LOAD_LINES is what lets SymGetLineFromAddr64 answer; deferred loading puts off reading a
// module's symbols until an address in it is looked up.
constexpr DWORD kSymbolOptions = SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES;
constexpr size_t kSymbolRecordSize = 4096;
// The name is stored behind the SYMBOL_INFO header in the same record, so header plus this length
// must stay within kSymbolRecordSize.
constexpr ULONG kSymbolMaxNameLen = 2000;
constexpr size_t kSearchPathSize = 4096;
constexpr const char *kRegistryKey = "Software\\Tovari, Inc.\\Tovari QUIL";
constexpr const char *kRegistryValue = "DebugSearchPath";
constexpr const wchar_t *kDbgHelpName = L"\\dbghelp.dll";

// Entry is deduced from the table member, so nothing checks that the export name belongs to it:
// keep each name and member paired.
template <typename Entry>
bool resolveEntryPoint(HMODULE module, const char *name, Entry *entry) {
    *entry = reinterpret_cast<Entry>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    return *entry != nullptr;
}

// Stops at the first missing export, which leaves GetProcAddress's error code for loadOnce to pick
// up. Members after that one stay null while earlier ones are set, so dbgHelpLoaded decides
// whether the table may be used, not its pointers.
bool resolveEntryPoints(HMODULE module, DbgHelpApi *api) {
    return resolveEntryPoint(module, "SymSetOptions", &api->SymSetOptions) &&
           resolveEntryPoint(module, "SymInitialize", &api->SymInitialize) &&
           resolveEntryPoint(module, "SymGetSearchPath", &api->SymGetSearchPath) &&
           resolveEntryPoint(module, "SymSetSearchPath", &api->SymSetSearchPath) &&
           resolveEntryPoint(module, "SymFromAddr", &api->SymFromAddr) &&
           resolveEntryPoint(module, "SymGetLineFromAddr64", &api->SymGetLineFromAddr64) &&
           resolveEntryPoint(module, "SymCleanup", &api->SymCleanup) &&
           resolveEntryPoint(module, "MiniDumpWriteDump", &api->MiniDumpWriteDump);
}

// Only the system directory's copy: a dbghelp.dll beside the driver's executable is not ours to
// load.
HMODULE loadFromSystemDirectory(void) {
    wchar_t path[MAX_PATH];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0) {
        return nullptr;
    }
    // The length excludes the NUL, and the name adds 12 characters: a directory of 247 gives 259
    // and just fits with its NUL, one of 248 is refused. A directory too long for the buffer makes
    // the call answer the size it needs, which is refused here too.
    if (length + wcslen(kDbgHelpName) >= MAX_PATH) {
        // Without this, loadOnce would store whatever error an earlier call had left.
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    wcscpy(path + length, kDbgHelpName);
    return LoadLibraryW(path);
}

BOOL CALLBACK loadOnce(PINIT_ONCE, PVOID, PVOID *) {
    HMODULE module = loadFromSystemDirectory();
    backtraceState.dbgHelpLoaded =
        module != nullptr && resolveEntryPoints(module, &backtraceState.dbgHelp);
    backtraceState.dbgHelpError = backtraceState.dbgHelpLoaded ? 0 : GetLastError();
    // TRUE even after a failed load: it completes the INIT_ONCE, so later callers get the stored
    // error instead of another attempt.
    return TRUE;
}

// The part of a source file name after its last slash or backslash (the whole name without either).
const char *fileNameOf(const char *path) {
    const char *name = path;
    for (const char *position = path; *position != '\0'; position++) {
        if (*position == '/' || *position == '\\') {
            name = position + 1;
        }
    }
    return name;
}

void printSymbol(uint32_t index, uint64_t address, char *symbolRecord) {
    const DbgHelpApi *api = &backtraceState.dbgHelp;
    HANDLE process = GetCurrentProcess();
    void *rip = reinterpret_cast<void *>(address);
    memset(symbolRecord, 0, kSymbolRecordSize);
    SYMBOL_INFO *symbol = reinterpret_cast<SYMBOL_INFO *>(symbolRecord);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = kSymbolMaxNameLen;
    DWORD64 displacement = 0;
    if (!api->SymFromAddr(process, address, &displacement, symbol)) {
        LogWriter_Printf("Backtrace[%2d] rip=%p SymFromAddr failed: %d\n", static_cast<int>(index),
                         rip, static_cast<int>(GetLastError()));
        return;
    }
    IMAGEHLP_LINE64 line = {};
    line.SizeOfStruct = sizeof(IMAGEHLP_LINE64);
    DWORD lineDisplacement = 0;
    unsigned int offset = static_cast<unsigned int>(displacement);
    if (api->SymGetLineFromAddr64(process, address, &lineDisplacement, &line) &&
        line.FileName != nullptr) {
        LogWriter_Printf("Backtrace[%2d] rip=%p %s+%#x %s:%d\n", static_cast<int>(index), rip,
                         symbol->Name, offset, fileNameOf(line.FileName),
                         static_cast<int>(line.LineNumber));
    } else {
        LogWriter_Printf("Backtrace[%2d] rip=%p %s+%#x\n", static_cast<int>(index), rip,
                         symbol->Name, offset);
    }
}

// Removes, in place, each directory longer than MAX_PATH, with one line naming its length: Wine's
// dbghelp copies a directory into a buffer of MAX_PATH unchecked, and the fatal path must not
// depend on a handler that copes.
void dropLongDirectories(char *path, const char *caller) {
    size_t kept = 0;
    bool any = false;
    for (size_t start = 0;; start++) {
        size_t length = strcspn(path + start, ";");
        bool last = path[start + length] == '\0';
        if (length > MAX_PATH) {
            LogWriter_Printf("%s: search path directory of %I64u characters dropped\n", caller,
                             static_cast<unsigned long long>(length));
        } else {
            if (any) {
                path[kept++] = ';';
            }
            memmove(path + kept, path + start, length);
            kept += length;
            any = true;
        }
        if (last) {
            break;
        }
        start += length;
    }
    path[kept] = '\0';
}

// Appends ";" and the registry's directories to the handler's own search path.
bool extendSearchPath(const DbgHelpApi *api, HANDLE process, char *registryPath) {
    static const char *const kFunctionName = "UMDebugInitializeSymbols";
    dropLongDirectories(registryPath, kFunctionName);
    char searchPath[kSearchPathSize];
    if (!api->SymGetSearchPath(process, searchPath, sizeof searchPath)) {
        LogWriter_Printf("%s: SymGetSearchPath failed: %d\n", kFunctionName,
                         static_cast<int>(GetLastError()));
        return false;
    }
    size_t used = strnlen(searchPath, sizeof searchPath);
    size_t added = strlen(registryPath);
    if (used + 1 + added >= sizeof searchPath) {
        // The handler's own path still finds symbols beside the modules; only the extra directories
        // go.
        LogWriter_Printf("%s: search path of %Iu bytes too long, keeping the default\n",
                         kFunctionName, used + 1 + added + 1);
        return true;
    }
    searchPath[used] = ';';
    memcpy(searchPath + used + 1, registryPath, added + 1);
    if (!api->SymSetSearchPath(process, searchPath)) {
        LogWriter_Printf("%s: SymSetSearchPath failed: %d\n", kFunctionName,
                         static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}

// Both queries of the value; the caller owns the open key.
char *readSearchPath(HKEY key) {
    static const char *const kFunctionName = "UMDebugGetSearchPath";
    DWORD type = REG_NONE;
    DWORD size = 0;
    LONG status = RegQueryValueExA(key, kRegistryValue, nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        // A failed query reports no type of its own: print REG_NONE, not whatever it may have left.
        DWORD shownType = status == ERROR_SUCCESS ? type : REG_NONE;
        LogWriter_Printf("%s: RegQueryValueExA failed = %d type = %d,\n", kFunctionName,
                         static_cast<int>(status), static_cast<int>(shownType));
        return nullptr;
    }
    char *text = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (text == nullptr) {
        LogWriter_Printf("%s: malloc failed.\n", kFunctionName);
        return nullptr;
    }
    DWORD stored = size;
    status = RegQueryValueExA(key, kRegistryValue, nullptr, nullptr, reinterpret_cast<BYTE *>(text),
                              &stored);
    if (status != ERROR_SUCCESS) {
        LogWriter_Printf("%s: RegQueryValueExA failed: %d.\n", kFunctionName,
                         static_cast<int>(status));
        free(text);
        return nullptr;
    }
    text[stored] = '\0';
    return text;
}

#if defined(__x86_64__)

// The return addresses from the caller's frame up, found through the unwind tables.
__attribute__((always_inline)) inline WORD captureStack(void **addresses, uint32_t count) {
    return RtlCaptureStackBackTrace(0, count, addresses, nullptr);
}

#else

// The return addresses from the caller's frame up, along the ebp chain that every function of
// ours keeps (-fno-omit-frame-pointer). Not RtlCaptureStackBackTrace: Wine 8's x86 one starts one
// frame higher, at the caller's caller (observed). The walk stops at a link that leaves the
// thread's stack or does not lead upward.
__attribute__((noinline)) WORD captureStack(void **addresses, uint32_t count) {
    const NT_TIB *tib = reinterpret_cast<const NT_TIB *>(NtCurrentTeb());
    auto low = reinterpret_cast<uintptr_t>(tib->StackLimit);
    auto high = reinterpret_cast<uintptr_t>(tib->StackBase);
    auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    WORD captured = 0;
    while (captured < count && frame >= low && frame % sizeof(void *) == 0 &&
           frame + 2 * sizeof(void *) <= high) {
        const void *const *link = reinterpret_cast<const void *const *>(frame);
        if (link[1] == nullptr) {
            break;
        }
        addresses[captured++] = const_cast<void *>(link[1]);
        uintptr_t next = reinterpret_cast<uintptr_t>(link[0]);
        if (next <= frame) {
            break;
        }
        frame = next;
    }
    return captured;
}

#endif

}  // namespace

void UMDebugLoadDbgHelp(void) {
    InitOnceExecuteOnce(&backtraceState.dbgHelpOnce, loadOnce, nullptr, nullptr);
}

const DbgHelpApi *dbgHelpApi(const char *caller) {
    UMDebugLoadDbgHelp();
    if (!backtraceState.dbgHelpLoaded) {
        LogWriter_Printf("%s: dbghelp.dll could not be loaded: %d\n", caller,
                         static_cast<int>(backtraceState.dbgHelpError));
        return nullptr;
    }
    return &backtraceState.dbgHelp;
}

// Kept out of line: the first captured frame must lie in this function and the next in its caller.
__attribute__((noinline)) void UMDebugBacktrace(void) {
    void *addresses[kMaxFrames];
    uint64_t frames[kMaxFrames];
    WORD captured = captureStack(addresses, kMaxFrames);
    for (WORD i = 0; i < captured; i++) {
        frames[i] = reinterpret_cast<uint64_t>(addresses[i]);
    }
    CoreDump_KeepFrames(frames, captured);
    UMDebugPrintFrames(frames, captured);
}

// The symbol handler is shared by the process, so one listing at a time may use it. Another
// thread, or the same thread entering again, finds the flag at 1 and logs bare addresses at once;
// waiting could hang a process that is already failing.
void UMDebugPrintFrames(const uint64_t *frames, uint32_t count) {
    uint8_t expected = 0;
    bool owner = backtraceState.backtraceBusy.compare_exchange_strong(expected, 1);
    // The short circuit keeps a caller without the flag away from the symbol handler.
    bool ready = owner && UMDebugInitializeSymbols();
    char symbolRecord[kSymbolRecordSize] __attribute__((aligned(alignof(SYMBOL_INFO))));
    for (uint32_t i = 0; i < count; i++) {
        if (ready) {
            printSymbol(i, frames[i], symbolRecord);
        } else {
            LogWriter_Printf("Backtrace[%2d] rip=%p\n", static_cast<int>(i),
                             reinterpret_cast<void *>(frames[i]));
        }
    }
    if (owner) {
        if (ready) {
            // Must precede the store below: once the flag is 0, another thread may call
            // SymInitialize.
            backtraceState.dbgHelp.SymCleanup(GetCurrentProcess());
        }
        backtraceState.backtraceBusy.store(0);
    }
}

bool UMDebugInitializeSymbols(void) {
    static const char *const kFunctionName = "UMDebugInitializeSymbols";
    const DbgHelpApi *api = dbgHelpApi(kFunctionName);
    if (api == nullptr) {
        return false;
    }
    HANDLE process = GetCurrentProcess();
    api->SymSetOptions(kSymbolOptions);
    if (!api->SymInitialize(process, nullptr, TRUE)) {
        LogWriter_Printf("%s: SymInitialize returned error : %d %s\n", kFunctionName,
                         static_cast<int>(GetLastError()), "");
        return false;
    }
    char *registryPath = UMDebugGetSearchPath();
    bool ready = registryPath != nullptr && extendSearchPath(api, process, registryPath);
    free(registryPath);
    if (!ready) {
        // Left initialised, the handler would refuse the next backtrace's SymInitialize.
        api->SymCleanup(process);
    }
    return ready;
}

char *UMDebugGetSearchPath(void) {
    HKEY key = nullptr;
    // The 64-bit view for both builds: a 32-bit process would otherwise read Wow6432Node, and one
    // value serves the two DLLs.
    LONG status =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRegistryKey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (status != ERROR_SUCCESS) {
        LogWriter_Printf("%s: Open failed result = %d.\n", "UMDebugGetSearchPath",
                         static_cast<int>(status));
        return nullptr;
    }
    char *text = readSearchPath(key);
    RegCloseKey(key);
    return text;
}
