#include "lib/diag/coredump.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "lib/base/seh.h"
#include "lib/diag/backtrace_internal.h"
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
// A final path as GetFinalPathNameByHandleW gives it: a path of kPathUnits behind the local prefix.
constexpr const wchar_t *kLocalPrefix = L"\\\\?\\";
constexpr DWORD kFinalPathUnits = kPathUnits + 4;
constexpr int32_t kKeptGenerations = 9;
constexpr const wchar_t *kDumpName = L"PLIX";
constexpr const wchar_t *kDumpExtension = L".dmp";
constexpr const char *kRotationName = "FileRotateWDDM";

// The C runtime's bounded formatter leaves the buffer unterminated when the text does not fit (and
// answers -1, or the full count when it fits exactly without the NUL): terminate and report it.
bool formatPath(wchar_t *path, const wchar_t *format, ...) {
    va_list args;
    va_start(args, format);
    int written = _vsnwprintf(path, kPathUnits, format, args);
    va_end(args);
    path[kPathUnits - 1] = L'\0';
    return written >= 0 && static_cast<size_t>(written) < kPathUnits;
}

LONG keepRecord(EXCEPTION_POINTERS *pointers, void *record) {
    *static_cast<EXCEPTION_RECORD *>(record) = *pointers->ExceptionRecord;
    return EXCEPTION_CONTINUE_EXECUTION;
}

void raiseFakeException(void *) {
    LogWriter_Printf("%s: faking exception to get context\n", "CoreDump_CoreDump");
    RaiseException(kFakeExceptionCode, 0, 0, nullptr);
}

// The context of the caller at the call. On x86 RtlCaptureContext reports its caller's caller (it
// reads the caller's ebp frame; observed under Wine 8), so there it runs one call further down.
#if defined(__x86_64__)
__attribute__((always_inline)) inline void captureCallerContext(CONTEXT *context) {
    RtlCaptureContext(context);
}
#else
__attribute__((noinline, disable_tail_calls)) void captureCallerContext(CONTEXT *context) {
    RtlCaptureContext(context);
}
#endif

HANDLE createDumpFile(const wchar_t *dumpPath) {
    return CreateFileW(dumpPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// A link that the rotation left in place may still hold the current name: the dump then takes the
// first free generation, and the next rotation moves it up like any other.
HANDLE createInFreeGeneration(const wchar_t *base, const wchar_t *dumpPath, wchar_t *candidate) {
    for (int32_t k = 0; k < kKeptGenerations; k++) {
        if (!formatPath(candidate, L"%s-%d%s", base, k, kDumpExtension)) {
            break;
        }
        HANDLE file = createDumpFile(candidate);
        if (file != INVALID_HANDLE_VALUE) {
            LogWriter_Printf("WDDMCoreDump: %S is still there; the dump goes to %S.\n", dumpPath,
                             candidate);
            return file;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    return INVALID_HANDLE_VALUE;
}

HANDLE rotateAndCreate(const wchar_t *tempPath, const wchar_t *dumpPath) {
    // The base name, then room for a generation's name.
    wchar_t *base = static_cast<wchar_t *>(malloc(2 * kPathBytes));
    if (base == nullptr) {
        LogWriter_Printf("WDDMCoreDump: malloc() failed.\n");
        return INVALID_HANDLE_VALUE;
    }
    // Shorter than the dump path, which already fitted.
    formatPath(base, L"%s%s\\%s", tempPath, kDumpName, kDumpName);
    LogWriter_Printf("WDDMCoreDump: Minidump file %S exists. Rotating ...\n", dumpPath);
    FileRotateWDDM(base, kDumpExtension, kKeptGenerations);
    HANDLE file = createDumpFile(dumpPath);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        file = createInFreeGeneration(base, dumpPath, base + kPathUnits);
    }
    free(base);
    if (file == INVALID_HANDLE_VALUE) {
        LogWriter_Printf("WDDMCoreDump: Cannot rotate/open minidump file %S.\n", dumpPath);
    }
    return file;
}

// GetTempPathW answers the length it needs, terminator included, when the buffer is too small.
bool readTempPath(wchar_t *tempPath) {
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

HANDLE openDumpFile(wchar_t *tempPath, wchar_t *dumpPath) {
    if (!readTempPath(tempPath)) {
        return INVALID_HANDLE_VALUE;
    }
    if (!formatPath(dumpPath, L"%s%s", tempPath, kDumpName)) {
        LogWriter_Printf("WDDMCoreDump: path too long under %S.\n", tempPath);
        return INVALID_HANDLE_VALUE;
    }
    if (!DumpFolder_Prepare(dumpPath)) {
        return INVALID_HANDLE_VALUE;
    }
    if (!formatPath(dumpPath, L"%s%s\\%s.dmp", tempPath, kDumpName, kDumpName)) {
        LogWriter_Printf("WDDMCoreDump: path too long under %S.\n", tempPath);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = createDumpFile(dumpPath);
    if (file != INVALID_HANDLE_VALUE) {
        return file;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) {
        LogWriter_Printf("WDDMCoreDump: Cannot open minidump file %S.\n", dumpPath);
        return INVALID_HANDLE_VALUE;
    }
    return rotateAndCreate(tempPath, dumpPath);
}

// The names of one rotation step. The new name is written straight into the rename record.
struct RotationNames {
    wchar_t oldName[kPathUnits];
    wchar_t longName[kPathUnits];
    wchar_t finalName[kFinalPathUnits];
    alignas(FILE_RENAME_INFO) BYTE rename[offsetof(FILE_RENAME_INFO, FileName) + kPathBytes];

    FILE_RENAME_INFO *renameInfo() { return reinterpret_cast<FILE_RENAME_INFO *>(rename); }
    wchar_t *newName() { return renameInfo()->FileName; }
};

// Nobody else may write, rename or delete the generation while this handle acts on it.
HANDLE openGeneration(const wchar_t *name) {
    return CreateFileW(name, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Wine opens a link to a file as its target, a plain file in every attribute: only the final path
// shows where it leads. The opened name is compared in its long form (a temporary path may come in
// short names).
bool isOwnFile(HANDLE handle, RotationNames *names) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return false;
    }
    DWORD finalLength = GetFinalPathNameByHandleW(handle, names->finalName, kFinalPathUnits,
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    DWORD longLength = GetLongPathNameW(names->oldName, names->longName, kPathUnits);
    if (finalLength == 0 || finalLength >= kFinalPathUnits || longLength == 0 ||
        longLength >= kPathUnits) {
        return false;
    }
    const wchar_t *finalName = names->finalName;
    if (wcsncmp(finalName, kLocalPrefix, wcslen(kLocalPrefix)) == 0) {
        finalName += wcslen(kLocalPrefix);
    }
    return CompareStringOrdinal(finalName, -1, names->longName, -1, TRUE) == CSTR_EQUAL;
}

bool deleteThrough(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition);
}

// Never replaces: a name still taken (by a link left in place, say) keeps what it holds.
bool renameThrough(HANDLE handle, RotationNames *names) {
    FILE_RENAME_INFO *info = names->renameInfo();
    size_t nameBytes = wcslen(info->FileName) * sizeof(wchar_t);
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    return SetFileInformationByHandle(
        handle, FileRenameInfo, info,
        static_cast<DWORD>(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t)));
}

void logStepFailure(bool last, RotationNames *names) {
    if (last) {
        LogWriter_Printf(" %s: failed to remove %S\n", kRotationName, names->oldName);
    } else {
        LogWriter_Printf(" %s: failed to rename %S -> %S\n", kRotationName, names->oldName,
                         names->newName());
    }
}

// One step of the rotation: generation i - 1 (or the current file for i = 0) moves to generation i;
// at i = n the generation that would move out is deleted instead. Both act through one handle on
// the file that was checked, never on whatever the name leads to afterwards.
void rotateStep(const wchar_t *base, const wchar_t *extension, int32_t i, int32_t n,
                RotationNames *names) {
    if (i == 0) {
        formatPath(names->oldName, L"%s%s", base, extension);
    } else {
        formatPath(names->oldName, L"%s-%d%s", base, i - 1, extension);
    }
    formatPath(names->newName(), L"%s-%d%s", base, i, extension);
    HANDLE handle = openGeneration(names->oldName);
    if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            logStepFailure(i == n, names);
        }
        return;
    }
    // A link or a folder among the generations is someone else's: only the rotation's own files
    // move or go.
    if (!isOwnFile(handle, names)) {
        LogWriter_Printf(" %s: %S is a link or not a file; left in place\n", kRotationName,
                         names->oldName);
    } else if (!(i == n ? deleteThrough(handle) : renameThrough(handle, names))) {
        logStepFailure(i == n, names);
    }
    CloseHandle(handle);
}

// What the callback logs of one module or thread.
struct DumpNote {
    ULONG type;  // ModuleCallback, ThreadCallback or ThreadExCallback
    ULONG threadId;
    ULONG64 base;
    ULONG size;
    ULONG checkSum;
    ULONG timeDateStamp;
    DWORD fileVersionMS;
    DWORD fileVersionLS;
    uint32_t pathStart;  // a module's image path in DumpNotes::paths
};

constexpr uint32_t kMostNotes = 1024;
constexpr uint32_t kNotePathUnits = 32768;

// The notes of one dump, in the callback's order. While MiniDumpWriteDump runs, every other thread
// is suspended, perhaps inside a log call holding the log lock: the callback only copies into this
// storage (no lock, no allocation, no C runtime); the lines are logged after the dump.
struct DumpNotes {
    uint32_t count;     // notes kept
    uint32_t pathUsed;  // units of paths in use
    uint32_t dropped;   // notes for which there was no room
    DumpNote notes[kMostNotes];
    wchar_t paths[kNotePathUnits];
};

// Filled by one dump at a time (only the first panic writes one) and emptied after it.
DumpNotes dumpNotes;

bool noteFromInput(const MINIDUMP_CALLBACK_INPUT *input, DumpNote *note) {
    *note = {input->CallbackType, 0, 0, 0, 0, 0, 0, 0, 0};
    switch (input->CallbackType) {
        case ModuleCallback:
            note->base = input->Module.BaseOfImage;
            note->size = input->Module.SizeOfImage;
            note->checkSum = input->Module.CheckSum;
            note->timeDateStamp = input->Module.TimeDateStamp;
            note->fileVersionMS = input->Module.VersionInfo.dwFileVersionMS;
            note->fileVersionLS = input->Module.VersionInfo.dwFileVersionLS;
            return true;
        case ThreadCallback:
            note->threadId = input->Thread.ThreadId;
            return true;
        case ThreadExCallback:
            note->threadId = input->ThreadEx.ThreadId;
            return true;
        default:
            return false;
    }
}

void logNote(const DumpNote &note, const wchar_t *path) {
    if (note.type == ThreadCallback || note.type == ThreadExCallback) {
        LogWriter_Printf(note.type == ThreadCallback ? "WDDMCoreDump: Including thread %d\n"
                                                     : "WDDMCoreDump: Including threadex %d\n",
                         static_cast<int>(note.threadId));
        return;
    }
    LogWriter_Printf("WDDMCoreDump: including module base 0x%#010I64x size 0x%#010x\n",
                     static_cast<unsigned long long>(note.base),
                     static_cast<unsigned int>(note.size));
    LogWriter_Printf("  checksum %#010x timestamp %#010x\n",
                     static_cast<unsigned int>(note.checkSum),
                     static_cast<unsigned int>(note.timeDateStamp));
    LogWriter_Printf("  image file %S\n", path);
    LogWriter_Printf("  file version %u.%u.%u.%u\n", HIWORD(note.fileVersionMS),
                     LOWORD(note.fileVersionMS), HIWORD(note.fileVersionLS),
                     LOWORD(note.fileVersionLS));
}

// Copies the path with its NUL into the pool; false when it does not fit.
bool keepPath(DumpNotes *notes, const wchar_t *path, uint32_t *start) {
    uint32_t length = 0;
    while (path != nullptr && path[length] != L'\0' && length < kNotePathUnits) {
        ++length;
    }
    if (length >= kNotePathUnits - notes->pathUsed) {
        return false;
    }
    *start = notes->pathUsed;
    for (uint32_t i = 0; i < length; ++i) {
        notes->paths[*start + i] = path[i];
    }
    notes->paths[*start + length] = L'\0';
    notes->pathUsed += length + 1;
    return true;
}

void keepNote(DumpNotes *notes, DumpNote note, const wchar_t *path) {
    bool room = notes->count < kMostNotes &&
                (note.type != ModuleCallback || keepPath(notes, path, &note.pathStart));
    if (!room) {
        ++notes->dropped;
        return;
    }
    notes->notes[notes->count++] = note;
}

void logKeptNotes(DumpNotes *notes) {
    for (uint32_t i = 0; i < notes->count; ++i) {
        logNote(notes->notes[i], notes->paths + notes->notes[i].pathStart);
    }
    if (notes->dropped != 0) {
        LogWriter_Printf(
            "WDDMCoreDump: %u modules or threads not listed: no room during the dump\n",
            notes->dropped);
    }
    notes->count = 0;
    notes->pathUsed = 0;
    notes->dropped = 0;
}

}  // namespace

void CoreDump_CoreDump(void) {
    EXCEPTION_RECORD record = {};
    CONTEXT context = {};
    Seh_TryCall(raiseFakeException, nullptr, keepRecord, &record);
    captureCallerContext(&context);
    const DbgHelpApi *api = dbgHelpApi("CoreDump_CoreDump");
    if (api == nullptr) {
        return;
    }
    HANDLE file = WDDMCoreDump();
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    EXCEPTION_POINTERS pointers = {&record, &context};
    MINIDUMP_EXCEPTION_INFORMATION exceptionInformation = {GetCurrentThreadId(), &pointers, FALSE};
    MINIDUMP_CALLBACK_INFORMATION callbackInformation = {WDDMCoreDumpCallback, &dumpNotes};
    BOOL written =
        api->MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, kDumpType,
                               &exceptionInformation, fillUserStreams(), &callbackInformation);
    CloseHandle(file);
    logKeptNotes(&dumpNotes);
    if (!written) {
        LogWriter_Printf("WDDMCoreDump: MiniDumpWriteDump() failed.\n");
    }
}

HANDLE WDDMCoreDump(void) {
    wchar_t *tempPath = static_cast<wchar_t *>(malloc(kPathBytes));
    wchar_t *dumpPath = static_cast<wchar_t *>(malloc(kPathBytes));
    HANDLE file = INVALID_HANDLE_VALUE;
    if (tempPath == nullptr || dumpPath == nullptr) {
        LogWriter_Printf("WDDMCoreDump: malloc() failed.\n");
    } else {
        file = openDumpFile(tempPath, dumpPath);
    }
    free(tempPath);
    free(dumpPath);
    return file;
}

void FileRotateWDDM(const wchar_t *base, const wchar_t *extension, int32_t n) {
    RotationNames *names = static_cast<RotationNames *>(malloc(sizeof(RotationNames)));
    if (names == nullptr) {
        LogWriter_Printf(" %s: failed to malloc\n", kRotationName);
    } else if (!formatPath(names->newName(), L"%s-%d%s", base, n, extension)) {
        // Generation n has the longest name; a cut name would touch another file.
        LogWriter_Printf(" %s: name too long for %S\n", kRotationName, base);
    } else {
        for (int32_t i = n; i >= 0; i--) {
            rotateStep(base, extension, i, n, names);
        }
    }
    free(names);
}

BOOL CALLBACK WDDMCoreDumpCallback(PVOID parameter, const PMINIDUMP_CALLBACK_INPUT input,
                                   PMINIDUMP_CALLBACK_OUTPUT) {
    DumpNote note;
    if (!noteFromInput(input, &note)) {
        return TRUE;
    }
    const wchar_t *path = note.type == ModuleCallback ? input->Module.FullPath : nullptr;
    if (parameter != nullptr) {
        keepNote(static_cast<DumpNotes *>(parameter), note, path);
    } else {
        logNote(note, path);
    }
    return TRUE;
}
