#include "lib/diag/coredump.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "lib/diag/backtrace.h"
#include "lib/diag/coredump_internal.h"
#include "lib/diag/dumpfolder.h"
#include "lib/umlib/log.h"

namespace {

constexpr DWORD kFakeExceptionCode = 0xCAFEBABE;
constexpr MINIDUMP_TYPE kDumpType = static_cast<MINIDUMP_TYPE>(
    MiniDumpWithDataSegs | MiniDumpWithHandleData | MiniDumpWithPrivateReadWriteMemory |
    MiniDumpWithFullMemoryInfo | MiniDumpWithThreadInfo);
constexpr size_t kPathUnits = 260;
constexpr size_t kPathBytes = kPathUnits * sizeof(wchar_t);
constexpr int32_t kKeptGenerations = 9;
constexpr const wchar_t *kDumpName = L"PLIX";
constexpr const wchar_t *kDumpExtension = L".dmp";

// The C runtime's bounded formatter leaves the buffer unterminated when the text does not fit (and
// answers -1, or the full count when it fits exactly without the NUL): terminate and report it.
bool CoreDumpFormatPath(wchar_t *path, const wchar_t *format, ...) {
    va_list args;
    va_start(args, format);
    int written = _vsnwprintf(path, kPathUnits, format, args);
    va_end(args);
    path[kPathUnits - 1] = L'\0';
    return written >= 0 && static_cast<size_t>(written) < kPathUnits;
}

LONG CoreDumpKeepRecord(const EXCEPTION_POINTERS *pointers, EXCEPTION_RECORD *record) {
    *record = *pointers->ExceptionRecord;
    return EXCEPTION_CONTINUE_EXECUTION;
}

HANDLE CoreDumpCreateFile(const wchar_t *dumpPath) {
    return CreateFileW(dumpPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

HANDLE CoreDumpRotateAndCreate(const wchar_t *tempPath, const wchar_t *dumpPath) {
    wchar_t *base = static_cast<wchar_t *>(malloc(kPathBytes));
    if (base == nullptr) {
        LogWriter_Printf("WDDMCoreDump: malloc() failed.\n");
        return INVALID_HANDLE_VALUE;
    }
    // Shorter than the dump path, which already fitted.
    CoreDumpFormatPath(base, L"%s%s\\%s", tempPath, kDumpName, kDumpName);
    LogWriter_Printf("WDDMCoreDump: Minidump file %S exists. Rotating ...\n", dumpPath);
    FileRotateWDDM(base, kDumpExtension, kKeptGenerations);
    free(base);
    HANDLE file = CoreDumpCreateFile(dumpPath);
    if (file == INVALID_HANDLE_VALUE) {
        LogWriter_Printf("WDDMCoreDump: Cannot rotate/open minidump file %S.\n", dumpPath);
    }
    return file;
}

// GetTempPathW answers the length it needs, terminator included, when the buffer is too small.
bool CoreDumpReadTempPath(wchar_t *tempPath) {
    DWORD length = GetTempPathW(kPathUnits, tempPath);
    if (length == 0) {
        LogWriter_Printf("WDDMCoreDump: GetTempPath() failed.\n");
        return false;
    }
    if (length >= kPathUnits) {
        LogWriter_Printf("WDDMCoreDump: GetTempPath() needs %u characters.\n",
                         static_cast<unsigned int>(length));
        return false;
    }
    return true;
}

HANDLE CoreDumpOpenFile(wchar_t *tempPath, wchar_t *dumpPath) {
    if (!CoreDumpReadTempPath(tempPath)) {
        return INVALID_HANDLE_VALUE;
    }
    if (!CoreDumpFormatPath(dumpPath, L"%s%s", tempPath, kDumpName)) {
        LogWriter_Printf("WDDMCoreDump: path too long under %S.\n", tempPath);
        return INVALID_HANDLE_VALUE;
    }
    if (!DumpFolder_Prepare(dumpPath)) {
        return INVALID_HANDLE_VALUE;
    }
    if (!CoreDumpFormatPath(dumpPath, L"%s%s\\%s.dmp", tempPath, kDumpName, kDumpName)) {
        LogWriter_Printf("WDDMCoreDump: path too long under %S.\n", tempPath);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = CoreDumpCreateFile(dumpPath);
    if (file != INVALID_HANDLE_VALUE) {
        return file;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) {
        LogWriter_Printf("WDDMCoreDump: Cannot open minidump file %S.\n", dumpPath);
        return INVALID_HANDLE_VALUE;
    }
    return CoreDumpRotateAndCreate(tempPath, dumpPath);
}

// One step of the rotation: generation i - 1 (or the current file for i = 0) moves to generation i;
// at i = n the generation that would move out is deleted instead.
void FileRotateStep(const wchar_t *base, const wchar_t *extension, int32_t i, int32_t n,
                    wchar_t *oldName, wchar_t *newName) {
    static const char *const name = "FileRotateWDDM";
    if (i == 0) {
        CoreDumpFormatPath(oldName, L"%s%s", base, extension);
    } else {
        CoreDumpFormatPath(oldName, L"%s-%d%s", base, i - 1, extension);
    }
    CoreDumpFormatPath(newName, L"%s-%d%s", base, i, extension);
    // A link among the generations is someone else's: the rotation moves and deletes only files.
    if (DumpFolder_IsReparsePoint(oldName)) {
        LogWriter_Printf(" %s: %S is a reparse point; left in place\n", name, oldName);
        return;
    }
    if (i == n) {
        if (!DeleteFileW(oldName) && GetLastError() != ERROR_FILE_NOT_FOUND) {
            LogWriter_Printf(" %s: failed to remove %S\n", name, oldName);
        }
    } else if (!MoveFileW(oldName, newName) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        LogWriter_Printf(" %s: failed to rename %S -> %S\n", name, oldName, newName);
    }
}

void CoreDumpLogModule(const MINIDUMP_MODULE_CALLBACK *module) {
    const VS_FIXEDFILEINFO *version = &module->VersionInfo;
    LogWriter_Printf("WDDMCoreDump: including module base 0x%#010I64x size 0x%#010x\n",
                     static_cast<unsigned long long>(module->BaseOfImage),
                     static_cast<unsigned int>(module->SizeOfImage));
    LogWriter_Printf("  checksum %#010x timestamp %#010x\n",
                     static_cast<unsigned int>(module->CheckSum),
                     static_cast<unsigned int>(module->TimeDateStamp));
    LogWriter_Printf("  image file %S\n", module->FullPath);
    LogWriter_Printf("  file version %u.%u.%u.%u\n", HIWORD(version->dwFileVersionMS),
                     LOWORD(version->dwFileVersionMS), HIWORD(version->dwFileVersionLS),
                     LOWORD(version->dwFileVersionLS));
}

}  // namespace

void CoreDump_CoreDump(void) {
    EXCEPTION_RECORD record = {};
    CONTEXT context = {};
    __try {
        LogWriter_Printf("%s: faking exception to get context\n", "CoreDump_CoreDump");
        RaiseException(kFakeExceptionCode, 0, 0, nullptr);
    } __except (CoreDumpKeepRecord(GetExceptionInformation(), &record)) {
    }
    RtlCaptureContext(&context);
    const DbgHelpApi *api = UMDebugGetDbgHelp("CoreDump_CoreDump");
    if (api == nullptr) {
        return;
    }
    HANDLE file = WDDMCoreDump();
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    EXCEPTION_POINTERS pointers = {&record, &context};
    MINIDUMP_EXCEPTION_INFORMATION exceptionInformation = {GetCurrentThreadId(), &pointers, FALSE};
    MINIDUMP_CALLBACK_INFORMATION callbackInformation = {WDDMCoreDumpCallback, nullptr};
    if (!api->MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, kDumpType,
                                &exceptionInformation, CoreDump_UserStreams(),
                                &callbackInformation)) {
        LogWriter_Printf("WDDMCoreDump: MiniDumpWriteDump() failed.\n");
    }
    CloseHandle(file);
}

HANDLE WDDMCoreDump(void) {
    wchar_t *tempPath = static_cast<wchar_t *>(malloc(kPathBytes));
    wchar_t *dumpPath = static_cast<wchar_t *>(malloc(kPathBytes));
    HANDLE file = INVALID_HANDLE_VALUE;
    if (tempPath == nullptr || dumpPath == nullptr) {
        LogWriter_Printf("WDDMCoreDump: malloc() failed.\n");
    } else {
        file = CoreDumpOpenFile(tempPath, dumpPath);
    }
    free(tempPath);
    free(dumpPath);
    return file;
}

void FileRotateWDDM(const wchar_t *base, const wchar_t *extension, int32_t n) {
    static const char *const name = "FileRotateWDDM";
    wchar_t *oldName = static_cast<wchar_t *>(malloc(kPathBytes));
    wchar_t *newName = static_cast<wchar_t *>(malloc(kPathBytes));
    if (oldName == nullptr || newName == nullptr) {
        LogWriter_Printf(" %s: failed to malloc\n", name);
    } else if (!CoreDumpFormatPath(newName, L"%s-%d%s", base, n, extension)) {
        // Generation n has the longest name; a cut name would touch another file.
        LogWriter_Printf(" %s: name too long for %S\n", name, base);
    } else {
        for (int32_t i = n; i >= 0; i--) {
            FileRotateStep(base, extension, i, n, oldName, newName);
        }
    }
    free(oldName);
    free(newName);
}

BOOL CALLBACK WDDMCoreDumpCallback(PVOID, const PMINIDUMP_CALLBACK_INPUT input,
                                   PMINIDUMP_CALLBACK_OUTPUT) {
    switch (input->CallbackType) {
        case ModuleCallback:
            CoreDumpLogModule(&input->Module);
            break;
        case ThreadCallback:
            LogWriter_Printf("WDDMCoreDump: Including thread %d\n",
                             static_cast<int>(input->Thread.ThreadId));
            break;
        case ThreadExCallback:
            LogWriter_Printf("WDDMCoreDump: Including threadex %d\n",
                             static_cast<int>(input->ThreadEx.ThreadId));
            break;
        default:
            break;
    }
    return TRUE;
}
