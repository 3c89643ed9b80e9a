#include "lib/umlib/log.h"

#include <windows.h>
#include <mmsystem.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <errno.h>
#include <string.h>

#include "lib/base/seh.h"
#include "lib/lock/lock.h"
#include "lib/string/str.h"
#include "lib/rpc/hostlog.h"
#include "lib/umlib/logtail.h"

LogWriterState logWriterState;

namespace {

constexpr const char *kLogPathFormat = "C:\\plixum_log\\plixum%s_%d-%d.log";
constexpr const char *kLogCapPattern = "C:\\plixum_log\\plixum*.log";
constexpr const char *kLineFormat = "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.4d|%s| Thread ID: %d |%s";
// The 40 fixed characters of kLineFormat, the longest signed 32-bit decimal and the NUL: a thread
// id of any length never cuts the end of the message.
constexpr uint32_t kLineOverhead = 40 + 11 + 1;
constexpr uint32_t kLogLockRank = 0xff000000;
constexpr size_t kModulePathSize = 4096;
// Names tried past a name already on disk before the opener gives up; the cap refuses beyond it.
constexpr uint32_t kNameAttempts = kLogFileCap + 1;

LogWriterState &state = logWriterState;

// Start, stop and the settings call hold it for their whole run, so a settings call never meets the
// log lock or the process name half made or half released, whatever thread it comes from. It lives
// as long as the process (static, nothing to create or destroy); log calls never take it.
SRWLOCK lifecycleLock = SRWLOCK_INIT;

// Base name of the executable without ".exe"; "" when the path cannot be had.
char *processNameFromModulePath(void) {
    char path[kModulePathSize];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        length = 0;
    }
    path[length] = '\0';
    return LogWriter_ProcessNameFromPath(path);
}

// Forwarding is off only for a 32-bit x86 process on an ARM64 machine, whose port calls the host
// cannot take.
void decideHostForwarding(void) {
    HMODULE kernel32 = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    VERIFY(kernel32 != nullptr);
    using IsWow64Process2Fn = BOOL(WINAPI *)(HANDLE, USHORT *, USHORT *);
    auto isWow64Process2 =
        reinterpret_cast<IsWow64Process2Fn>(GetProcAddress(kernel32, "IsWow64Process2"));
    if (isWow64Process2 == nullptr) {
        state.hostForwarding = true;
    } else {
        USHORT processMachine = 0, nativeMachine = 0;
        if (isWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine)) {
            state.hostForwarding = !(processMachine == IMAGE_FILE_MACHINE_I386 &&
                                     nativeMachine == IMAGE_FILE_MACHINE_ARM64);
        }
    }
    FreeLibrary(kernel32);
}

// Puts the new lock and name in place, then releases what an earlier start made (a second start
// without a stop must not leak it). A panic inside the release still finds a lock and a name.
void replaceStartedResources(ExclLock *lock, char *processName) {
    char *oldName = state.processName;
    ExclLock *oldLock = state.logLock;
    state.processName = processName;
    state.logLock = lock;
    free(oldName);
    ULock_DestroyExclLock(oldLock);
}

// Called with the log lock held, or by LogWriter_Stop once the lock is gone.
void closeLogFile(void) {
    fclose(state.logFile);
    state.logFile = nullptr;
}

// Called with the log lock held. Creates logPath only when no file of that name exists, so that a
// name met again in this process (after a dropped file, or after a stop) or in another process
// started in the same millisecond never empties an earlier log. The sequence moves past names
// already taken.
FILE *createNewLogFile(void) {
    for (uint32_t attempt = 0; attempt < kNameAttempts; ++attempt) {
        Crt_Format(state.logPath, sizeof state.logPath, kLogPathFormat, state.logName,
                   static_cast<int32_t>(state.startStamp),
                   static_cast<int32_t>(state.fileSequence));
        int descriptor = _sopen(state.logPath, _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT, _SH_DENYWR,
                                _S_IREAD | _S_IWRITE);
        if (descriptor >= 0) {
            FILE *file = _fdopen(descriptor, "wt");
            if (file == nullptr) {
                _close(descriptor);
                DeleteFileA(state.logPath);
            }
            return file;
        }
        if (errno != EEXIST) {
            return nullptr;
        }
        ++state.fileSequence;
    }
    return nullptr;
}

// Called with the log lock held. Counts the files matching the cap pattern, stopping as soon as the
// count passes the cap. Returns false when the directory search fails.
bool countLogFiles(uint32_t *count) {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(kLogCapPattern, &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    *count = 1;
    while (*count <= kLogFileCap && FindNextFileA(search, &entry)) {
        ++*count;
    }
    FindClose(search);
    return true;
}

// Called with the log lock held.
void adoptLogFile(FILE *file) {
    if (state.logFile != nullptr) {
        closeLogFile();  // the rotation's predecessor: nothing else would ever close it
    }
    state.logFile = file;
    state.fileBytes = 0;
}

// Called with the log lock held. Appends the prefixed line; returns false when the stream failed.
bool writeLine(const char *line) {
    int written = fprintf(state.logFile, "%s", line);
    if (ferror(state.logFile) || written < 0) {
        return false;
    }
    state.bytesWritten += static_cast<uint32_t>(written);
    state.fileBytes += static_cast<uint32_t>(written);
    return true;
}

// Called with the log lock held.
void writeToLogFile(const char *line) {
    if (!writeLine(line)) {
        closeLogFile();
        return;
    }
    if (!state.settings.rotateLogFiles && state.bytesWritten >= kLogSizeCap) {
        closeLogFile();
    } else if (!state.settings.noFlushPerMessage) {
        fflush(state.logFile);
    }
    // Counted apart from fileSequence, which also moves past names already taken.
    if (state.settings.rotateLogFiles &&
        (state.bytesWritten >> kLogRotationShift) > state.rotations) {
        ++state.rotations;
        ++state.fileSequence;
        LogWriter_OpenFile();
    }
}

// Called with the log lock held. Keeps the code and the address of the two faults that mean "no
// host takes port calls here".
LONG forwardFaultFilter(EXCEPTION_POINTERS *pointers, void *) {
    const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
    DWORD code = record->ExceptionCode;
    if (code != EXCEPTION_PRIV_INSTRUCTION && code != EXCEPTION_ACCESS_VIOLATION) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    state.forwardingFault = {true, static_cast<uint32_t>(code), record->ExceptionAddress};
    return EXCEPTION_EXECUTE_HANDLER;
}

// Called with the log lock held. A hypervisor may refuse port calls from user mode; the instruction
// then faults here. The file log goes on, and forwarding stays off for the rest of the run.
void forwardToHost(const char *message) {
    auto forward = [](void *text) {
        HostLog_Printf("%d: %s", static_cast<int>(GetCurrentThreadId()), static_cast<char *>(text));
    };
    if (!Seh_TryCall(forward, const_cast<char *>(message), forwardFaultFilter, nullptr)) {
        state.hostForwarding = false;
    }
}

// Called with the log lock held. Formats the line once for the tail, an attached debugger and the
// file.
void emitLine(const char *message) {
    uint32_t lineSize = LogWriter_LineSize(message);
    char *line = static_cast<char *>(_alloca(lineSize));
    LogTail_Append(line, LogWriter_FormatLine(line, lineSize, message));
    LogTail_MirrorToDebugger(line);
    if (state.logFile != nullptr) {
        writeToLogFile(line);
    }
}

// Called with the log lock held. One line, before the first message that reaches a file after the
// fault, so that the file tells a guest without a hypervisor (EXCEPTION_PRIV_INSTRUCTION at the
// port instruction) from a fault elsewhere.
void reportForwardingFault(void) {
    char note[96];
    Crt_Format(note, sizeof note, "Host log forwarding off: exception 0x%08X at %p\n",
               state.forwardingFault.code, state.forwardingFault.address);
    state.forwardingFault.pending = false;
    emitLine(note);
}

// Set by LogWriter_EnterFatalPath on the threads of a panic; never cleared.
thread_local bool onFatalPath;

// A thread on the fatal path waits only what is left of its budget, and spends what it waited.
bool takeLogLock(ExclLock *lock) {
    if (!onFatalPath) {
        ULock_EnterExclLock(lock);
        return true;
    }
    uint64_t waited = __atomic_load_n(&state.fatalLockWaitMs, __ATOMIC_RELAXED);
    uint64_t start = GetTickCount64();
    uint64_t left = waited < kFatalLockWaitMs ? kFatalLockWaitMs - waited : 0;
    bool taken = ULock_TryEnterExclLockUntil(lock, start + left);
    __atomic_fetch_add(&state.fatalLockWaitMs, GetTickCount64() - start, __ATOMIC_RELAXED);
    return taken;
}

}  // namespace

// The runtime answers -1 both for a cut text (size - 1 characters written) and for a conversion it
// could not make, after which Windows' msvcrt leaves the buffer unterminated at an unknown place:
// the rare failure is formatted again into a cleared buffer, so the NUL follows what it wrote.
int32_t Crt_FormatV(char *buffer, size_t size, const char *format, va_list args) {
    if (size == 0) {
        return -1;
    }
    va_list again;
    va_copy(again, args);
    int count = _vsnprintf(buffer, size - 1, format, args);
    if (count < 0) {
        memset(buffer, 0, size);
        _vsnprintf(buffer, size - 1, format, again);
    }
    va_end(again);
    buffer[count >= 0 ? static_cast<size_t>(count) : size - 1] = '\0';
    return count;
}

int32_t Crt_Format(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int32_t count = Crt_FormatV(buffer, size, format, args);
    va_end(args);
    return count;
}

void LogWriter_Start(const char *logName, int32_t componentIndex) {
    AcquireSRWLockExclusive(&lifecycleLock);
    char hostPrefix[32];
    state.startStamp = timeGetTime();
    String_FormatChecked(state.logName, sizeof state.logName, "%s", logName);
    String_FormatChecked(hostPrefix, sizeof hostPrefix, "DXUM%s: ", state.logName);
    state.threshold = 0;
    state.componentExtra = 0;
    state.componentIndex = componentIndex;
    memset(&state.settings, 0, sizeof state.settings);
    // Both are made before anything of an earlier start is released: a panic in between (out of
    // memory) still logs through a lock that exists.
    ExclLock *lock = ULock_CreateExclLock("logLock", kLogLockRank);
    char *processName = processNameFromModulePath();
    replaceStartedResources(lock, processName);
    HostLog_SetPrefix(hostPrefix);
    decideHostForwarding();
    state.initialised = true;
    ReleaseSRWLockExclusive(&lifecycleLock);
}

void LogWriter_Stop(void) {
    AcquireSRWLockExclusive(&lifecycleLock);
    state.initialised = false;
    replaceStartedResources(nullptr, nullptr);
    if (state.logFile != nullptr) {
        fflush(nullptr);
        closeLogFile();
        if (state.fileBytes == 0) {
            DeleteFileA(state.logPath);
        }
    }
    ReleaseSRWLockExclusive(&lifecycleLock);
}

void LogSettings_Apply(const LogSettings *settings) {
    AcquireSRWLockExclusive(&lifecycleLock);
    ExclLock *lock = state.logLock;
    if (lock != nullptr) {
        ULock_EnterExclLock(lock);
    }
    // Only the copy is read: the driver's record may sit at any alignment.
    memcpy(&state.settings, settings, sizeof state.settings);
    bool known = state.componentIndex >= 0 && state.componentIndex < 6;
    state.threshold = known ? state.settings.componentThreshold[state.componentIndex] : 0;
    state.componentExtra = known ? state.settings.componentExtra[state.componentIndex] : 0;
    // Outside the started state nothing would ever write to, close or clean up such a file.
    if (state.initialised && state.settings.openLogFile && state.logFile == nullptr) {
        LogWriter_OpenFile();
    }
    if (lock != nullptr) {
        ULock_ExitExclLock(lock);
    }
    ReleaseSRWLockExclusive(&lifecycleLock);
}

bool LogSettings_RLogFilter(uint32_t level) {
    return state.initialised && state.settings.levelFilterOn && level <= state.threshold;
}

bool LogSettings_DevLogFilter(void) { return false; }

void LogWriter_OpenFile(void) {
    FILE *file = createNewLogFile();
    if (file == nullptr) {
        return;
    }
    uint32_t count = 0;
    if (!countLogFiles(&count) || count > kLogFileCap) {
        fclose(file);
        DeleteFileA(state.logPath);
        return;
    }
    adoptLogFile(file);
}

char *LogWriter_ProcessNameFromPath(const char *path) {
    size_t length = strlen(path);
    const char *lastBackslash = strrchr(path, '\\');
    const char *base = lastBackslash != nullptr ? lastBackslash + 1 : path;
    size_t baseLength = length - static_cast<size_t>(base - path);
    // No backslash can stand among the last four characters, so the base holds all of ".exe".
    if (length >= 4 && path[length - 4] == '.' && _stricmp(path + length - 3, "exe") == 0) {
        baseLength -= 4;
    }
    char *name = static_cast<char *>(MallocOrPanic(baseLength + 1));
    memcpy(name, base, baseLength);
    name[baseLength] = '\0';
    return name;
}

uint32_t LogWriter_LineSize(const char *message) {
    return static_cast<uint32_t>(strlen(state.processName)) +
           static_cast<uint32_t>(strlen(message)) + kLineOverhead;
}

int32_t LogWriter_FormatLineAt(char *buffer, size_t size, const SYSTEMTIME *time, uint32_t threadId,
                               const char *message) {
    return Crt_Format(buffer, size, kLineFormat, time->wYear, time->wMonth, time->wDay, time->wHour,
                      time->wMinute, time->wSecond, time->wMilliseconds, state.processName,
                      static_cast<int>(threadId), message);
}

int32_t LogWriter_FormatLine(char *buffer, size_t size, const char *message) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return LogWriter_FormatLineAt(buffer, size, &now, GetCurrentThreadId(), message);
}

void LogWriter_WriteV(const char *format, va_list args) {
    if (!state.initialised) {
        return;
    }
    ExclLock *lock = state.logLock;
    if (!takeLogLock(lock)) {
        return;
    }
    char message[kLogMessageSize];
    Crt_FormatV(message, sizeof message, format, args);
    if (state.hostForwarding) {
        forwardToHost(message);
    }
    if (state.logFile != nullptr && state.forwardingFault.pending) {
        reportForwardingFault();
    }
    emitLine(message);
    ULock_ExitExclLock(lock);
}

void LogWriter_EnterFatalPath(void) { onFatalPath = true; }

void LogWriter_Printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogWriter_WriteV(format, args);
    va_end(args);
}
