#include "lib/umlib/log.h"

#include <windows.h>
#include <mmsystem.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <string.h>

#include "lib/base/bytes.h"
#include "lib/base/seh.h"
#include "lib/lock/lock.h"
#include "lib/string/str.h"
#include "lib/rpc/hostlog.h"
#include "lib/umlib/lifecycle.h"
#include "lib/umlib/log_internal.h"
#include "lib/umlib/logline.h"
#include "lib/umlib/logtail.h"

LogWriterState logWriterState;

namespace {

constexpr const char *kLogPathFormat = "C:\\plixum_log\\plixum%s_%d-%d.log";
constexpr const char *kLogCapPattern = "C:\\plixum_log\\plixum*.log";
constexpr uint32_t kLogLockRank = 0xff000000;
constexpr size_t kModulePathSize = 4096;
// A process name comes from a module path: it is shorter than one.
constexpr size_t kNameRoom = kModulePathSize;
// Left before a message for its line's prefix: the stamp, '|', the process name, the thread part.
constexpr size_t kPrefixRoom = kLogStampMax + 1 + kNameRoom + kLogThreadPartMax;
// The longest a log call waits for the log lock while its thread holds the loader lock: the holder
// of the log lock may be waiting for the loader. No wait at all once a panic has begun.
constexpr uint64_t kLoaderLockWaitMs = 1000;
// How often such a wait looks for a panic begun meanwhile.
constexpr uint64_t kPanicCheckMs = 10;
// The longest a stop waits for a log call in progress on another thread.
constexpr uint64_t kStopWaitMs = 2000;

// Names tried past a name already on disk before the opener gives up; the cap refuses beyond it.
constexpr uint32_t kNameAttempts = kLogFileCap + 1;

LogWriterState &state = logWriterState;

// The process name while the writer is not started: a log call that raced a stop reads a name.
char noProcessName[] = "";

// The writer's clock: read with the log lock held, so that stamps follow the order of the lines.
// Its minute's text is made by the first stamp and again whenever the minute changes.
LogClock logClock = {&kSystemClock, UINT64_MAX, 0, {}};

// Set by LogWriter_EnterFatalPath on the threads of a panic; never cleared.
thread_local bool onFatalPath;
// Set when this thread, inside the loader lock, waited for the log lock in vain; cleared when it
// takes it. Its later lines inside the loader lock do not wait again: a DllMain that logs many
// lines must not hold the loader for a wait per line.
thread_local bool loaderWaitFailed;
// Set while this thread's line is on its way to the host: a log call made meanwhile on the same
// thread (an application's vectored handler that logs the port call's fault) must not forward.
thread_local bool insideForwarding;

void releaseProcessName(char *name) {
    if (name != noProcessName) {
        free(name);
    }
}

// Called with the log lock held.
void setProcessName(char *name) {
    size_t length = strlen(name);
    state.processName = name;
    state.processNameLength = length < kNameRoom ? length : kNameRoom;
}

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
// cannot take. A failed query keeps the current decision.
bool decideHostForwarding(bool current) {
    HMODULE kernel32 = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // kernel32 is in every process, so no caller can fail this: VERIFY and not CannotHappen only
    // because a loader that broke it deserves the panic's report, not a silent abort.
    VERIFY(kernel32 != nullptr);
    using IsWow64Process2Fn = BOOL(WINAPI *)(HANDLE, USHORT *, USHORT *);
    auto isWow64Process2 =
        reinterpret_cast<IsWow64Process2Fn>(GetProcAddress(kernel32, "IsWow64Process2"));
    bool forwarding = current;
    if (isWow64Process2 == nullptr) {
        forwarding = true;
    } else {
        USHORT processMachine = 0, nativeMachine = 0;
        if (isWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine)) {
            forwarding = !(processMachine == IMAGE_FILE_MACHINE_I386 &&
                           nativeMachine == IMAGE_FILE_MACHINE_ARM64);
        }
    }
    FreeLibrary(kernel32);
    return forwarding;
}

// Made by the first start and kept for the life of the process: a log call that raced a stop still
// takes a lock that exists. Called inside the lifecycle gate.
ExclLock *theLogLock(void) {
    if (state.logLock == nullptr) {
        __atomic_store_n(&state.logLock, ULock_CreateExclLock("logLock", kLogLockRank),
                         __ATOMIC_RELEASE);
    }
    return state.logLock;
}

// Called with the log lock held. streamBusy tells a stop at process exit whether a thread ended
// inside the stream (holding the runtime's own lock on it).
void closeLogFile(void) {
    state.streamBusy = true;
    fclose(state.logFile);
    state.streamBusy = false;
    state.logFile = nullptr;
}

// Marks the stream's file for deletion through a handle reopened from the stream's own, never by
// name: only this process's file can go, whatever stands at its name by now. The last close
// removes it. A reader that does not share deletion keeps the file (the reopen is refused).
void markForDeletion(HANDLE stream) {
    HANDLE deleter =
        ReOpenFile(stream, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (deleter == INVALID_HANDLE_VALUE) {
        return;
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(deleter, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(deleter);
}

HANDLE handleOf(FILE *file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

// Called with the log lock held.
bool flushStream(void) {
    state.streamBusy = true;
    bool flushed = fflush(state.logFile) == 0;
    state.streamBusy = false;
    state.streamHoldsBytes = false;
    return flushed;
}

// Called with the log lock held. Closes the current file; it goes when nothing was written to it.
void closeAndDropIfEmpty(void) {
    if (state.fileBytes == 0) {
        markForDeletion(handleOf(state.logFile));
    }
    closeLogFile();
}

// Called with the log lock held. A stream on a file that this call creates at path; null, with the
// system's error, when it cannot be made. Others may read the file, as under the runtime's
// deny-write sharing, and must let it be deleted through its handle.
FILE *createStream(const char *path) {
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_TEXT);
    FILE *file = descriptor >= 0 ? _fdopen(descriptor, "wt") : nullptr;
    if (file == nullptr) {
        markForDeletion(handle);
        if (descriptor >= 0) {
            _close(descriptor);
        } else {
            CloseHandle(handle);
        }
        SetLastError(ERROR_OPEN_FAILED);
    }
    return file;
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
        FILE *file = createStream(state.logPath);
        if (file != nullptr) {
            return file;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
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
    state.streamHoldsBytes = false;
    state.fileBytes = 0;
}

// Called with the log lock held. One runtime call on the stream, which translates and buffers the
// line as it did the formatted line; false when it failed.
bool writeThroughStream(const char *line, size_t length) {
    state.streamBusy = true;
    size_t written = fwrite(line, 1, length, state.logFile);
    state.streamBusy = false;
    state.streamHoldsBytes = true;
    return !ferror(state.logFile) && written == length;
}

// Called with the log lock held. The line of a flushed file straight to the stream's handle, as
// the runtime's flush would hand it on: its buffer is empty (flushed first if an unflushed
// setting left bytes in it), and the one line feed, the last byte, goes out as the text mode's
// "\r\n". A line with more line feeds takes the stream's own translation. The byte after the line,
// its terminator, takes the translation's extra byte: no reader needs the terminator any more.
bool writeThroughHandle(char *line, size_t length) {
    const char *lineFeed = Memory_FindByte(line, length, '\n');
    if (lineFeed != nullptr && lineFeed != line + length - 1) {
        return writeThroughStream(line, length) && flushStream();
    }
    if (state.streamHoldsBytes && !flushStream()) {
        return false;
    }
    size_t bytes = length;
    if (lineFeed != nullptr) {
        line[length - 1] = '\r';
        line[bytes++] = '\n';
    }
    DWORD written = 0;
    return WriteFile(handleOf(state.logFile), line, static_cast<DWORD>(bytes), &written, nullptr) &&
           written == bytes;
}

// Called with the log lock held. Appends the prefixed line of length characters; returns false
// when it failed. The counts are of the line's characters, before the text mode's translation.
bool writeLine(char *line, size_t length) {
    bool written = state.settings.noFlushPerMessage ? writeThroughStream(line, length)
                                                    : writeThroughHandle(line, length);
    if (!written) {
        return false;
    }
    state.bytesWritten += length;
    state.fileBytes += length;
    return true;
}

// Called with the log lock held.
void writeToLogFile(char *line, size_t length) {
    if (!writeLine(line, length)) {
        closeLogFile();
        return;
    }
    if (!state.settings.rotateLogFiles && state.bytesWritten >= kLogSizeCap) {
        closeLogFile();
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
    insideForwarding = true;
    if (!Seh_TryCall(forward, const_cast<char *>(message), forwardFaultFilter, nullptr)) {
        state.hostForwarding = false;
    }
    insideForwarding = false;
}

// From the moment a panic begins only its own thread's lines enter the tail, so that the dump's
// tail holds the whole panic however busy the other threads are.
bool mayEnterTail(void) {
    uint32_t panicThread = Lifecycle_PanicThread();
    return panicThread == 0 || panicThread == GetCurrentThreadId();
}

// A thread's part of its lines, made by its first line: a thread's id never changes.
struct ThreadPart {
    char text[kLogThreadPartMax];
    size_t length;  // 0 until made
};
thread_local ThreadPart threadPart;

const ThreadPart &thisThreadPart(void) {
    if (threadPart.length == 0) {
        threadPart.length = LogLine_WriteThreadPart(threadPart.text, GetCurrentThreadId());
    }
    return threadPart;
}

// A message formatted in place, kPrefixRoom bytes into its buffer, where its line will start.
struct PendingLine {
    char *message;
    // Up to the first NUL (a "%c" of 0 makes one), as the line format's "%s" took it: the bytes of
    // the file and the tail, whose lines cannot hold a NUL.
    size_t textLength;
    const ThreadPart *threadPart;  // the calling thread's
};

// Formats the message once, straight into its line in buffer (kPrefixRoom + size bytes), with the
// 4095 cut of the runtime's bounded formatter.
PendingLine formatMessage(char *buffer, size_t size, const char *format, va_list args) {
    PendingLine line;
    line.message = buffer + kPrefixRoom;
    int32_t count = crtFormatV(line.message, size, format, args);
    size_t terminator = count >= 0 ? static_cast<size_t>(count) : size - 1;
    line.textLength =
        static_cast<size_t>(Memory_FindByte(line.message, terminator + 1, '\0') - line.message);
    line.threadPart = &thisThreadPart();
    return line;
}

PendingLine formatMessageF(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    PendingLine line = formatMessage(buffer, size, format, args);
    va_end(args);
    return line;
}

// Called with the log lock held, which also orders the stamps: the line of the tail, an attached
// debugger and the file, its prefix put in front of the message.
void emitLine(const PendingLine *pending) {
    char *line =
        LogLine_PutPrefix(pending->message, &logClock, state.processName, state.processNameLength,
                          pending->threadPart->text, pending->threadPart->length);
    size_t prefixLength = static_cast<size_t>(pending->message - line);
    if (mayEnterTail()) {
        LogTail_Append(line, static_cast<int32_t>(prefixLength + pending->textLength));
    }
    LogTail_MirrorToDebugger(line);
    if (state.logFile != nullptr) {
        writeToLogFile(line, prefixLength + pending->textLength);
    }
}

// Called with the log lock held. One line, before the first message that reaches a file after the
// fault, so that the file tells a guest without a hypervisor (EXCEPTION_PRIV_INSTRUCTION at the
// port instruction) from a fault elsewhere.
void reportForwardingFault(void) {
    constexpr size_t kNoteSize = 96;
    char buffer[kPrefixRoom + kNoteSize];
    PendingLine note =
        formatMessageF(buffer, kNoteSize, "Host log forwarding off: exception 0x%08X at %p\n",
                       state.forwardingFault.code, state.forwardingFault.address);
    state.forwardingFault.pending = false;
    emitLine(&note);
}

// A thread on the fatal path waits only what is left of its budget, and spends what it waited.
bool takeOnFatalPath(ExclLock *lock) {
    uint64_t waited = __atomic_load_n(&state.fatalLockWaitMs, __ATOMIC_RELAXED);
    uint64_t start = GetTickCount64();
    uint64_t left = waited < kFatalLockWaitMs ? kFatalLockWaitMs - waited : 0;
    bool taken = ULock_TryEnterExclLockUntil(lock, start + left);
    __atomic_fetch_add(&state.fatalLockWaitMs, GetTickCount64() - start, __ATOMIC_RELAXED);
    return taken;
}

enum class Take { kTaken, kGivenUp, kTimedOut };

// Polls for the lock in slices of kPanicCheckMs up to deadline. When giveUp says so, one last try
// that does not wait, then kGivenUp.
Take takeInSlices(ExclLock *lock, uint64_t deadline, bool (*giveUp)(ExclLock *)) {
    for (;;) {
        bool givingUp = giveUp(lock);
        uint64_t slice = GetTickCount64() + kPanicCheckMs;
        uint64_t until = givingUp ? 0 : (slice < deadline ? slice : deadline);
        if (ULock_TryEnterExclLockUntil(lock, until)) {
            return Take::kTaken;
        }
        if (givingUp) {
            return Take::kGivenUp;
        }
        if (until >= deadline) {
            return Take::kTimedOut;
        }
    }
}

bool panicBegun(ExclLock *) { return Lifecycle_PanicThread() != 0; }

// Inside the loader lock a bounded wait: the holder of the log lock may itself wait for the loader
// (a module load, the fatal path's dump), and a line is worth less than the process.
bool takeInsideLoaderLock(ExclLock *lock) {
    uint64_t deadline = GetTickCount64() + (loaderWaitFailed ? 0 : kLoaderLockWaitMs);
    loaderWaitFailed = takeInSlices(lock, deadline, panicBegun) != Take::kTaken;
    return !loaderWaitFailed;
}

bool takeLogLock(ExclLock *lock) {
    if (onFatalPath) {
        return takeOnFatalPath(lock);
    }
    if (Lifecycle_ThreadHoldsLoaderLock()) {
        return takeInsideLoaderLock(lock);
    }
    ULock_EnterExclLock(lock);
    return true;
}

// Called with the log lock held, after a stop may have come in between.
void writeLocked(PendingLine *line) {
    if (!state.initialised) {
        return;
    }
    if (state.hostForwarding && !insideForwarding) {
        forwardToHost(line->message);
    }
    if (state.logFile != nullptr && state.forwardingFault.pending) {
        reportForwardingFault();
    }
    emitLine(line);
}

// Called with the log lock held: the state that a start resets.
void resetStartedState(const char *logName, int32_t componentIndex) {
    state.startStamp = timeGetTime();
    String_FormatChecked(state.logName, sizeof state.logName, "%s", logName);
    state.threshold = 0;
    state.componentExtra = 0;
    state.componentIndex = componentIndex;
    memset(&state.settings, 0, sizeof state.settings);
}

// True when the lock's holder is another thread that has ended: at process exit the system ends
// every other thread, maybe one inside a log call, whose take is then never released.
bool holderEnded(ExclLock *lock) {
    uint32_t holder = ULock_ExclLockHolder(lock);
    if (holder == kULockNoOwner || holder == GetCurrentThreadId()) {
        return false;
    }
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, holder);
    if (thread == nullptr) {
        return true;
    }
    bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

// The stop of a writer whose lock an ended thread holds: the file is closed unless that thread
// ended inside the stream, whose runtime lock it may still hold (the runtime's own exit then
// flushes what it can). Nothing else is released: the process is ending.
void stopAbandoned(void) {
    if (state.logFile != nullptr && !state.streamBusy) {
        fflush(state.logFile);
        closeAndDropIfEmpty();
    }
}

// Called with the log lock held.
void stopLocked(bool exiting) {
    char *name = state.processName;
    setProcessName(noProcessName);
    if (state.logFile != nullptr) {
        // At exit every stream but ours may be held by a thread that the exit ended.
        fflush(exiting ? state.logFile : nullptr);
        closeAndDropIfEmpty();
    }
    releaseProcessName(name);
}

// At process exit the other threads are being ended, not all at once: the lock is waited for
// while its holder lives. A clean exit must never become a panic: a holder that ended holding it
// leaves the writer abandoned, and a wait that runs out leaves it as it is.
void stopAtExit(ExclLock *lock) {
    switch (takeInSlices(lock, GetTickCount64() + kStopWaitMs, holderEnded)) {
        case Take::kTaken:
            stopLocked(true);
            ULock_ExitExclLock(lock);
            break;
        case Take::kGivenUp:
            stopAbandoned();
            break;
        case Take::kTimedOut:
            break;
    }
}

void stopWriter(ExclLock *lock) {
    __atomic_store_n(&state.initialised, false, __ATOMIC_RELEASE);
    if (Lifecycle_ProcessExiting()) {
        stopAtExit(lock);
        return;
    }
    if (!ULock_TryEnterExclLockUntil(lock, GetTickCount64() + kStopWaitMs)) {
        ULockDumpAndPanic(&lock->header, "%s: Destroy of an acquired exclusive lock\n",
                          "LogWriter_Stop");
    }
    stopLocked(false);
    ULock_ExitExclLock(lock);
}

}  // namespace

// The runtime answers -1 both for a cut text (size - 1 characters written) and for a conversion it
// could not make, after which Windows' msvcrt leaves the buffer unterminated at an unknown place:
// the rare failure is formatted again into a cleared buffer, so the NUL follows what it wrote.
int32_t crtFormatV(char *buffer, size_t size, const char *format, va_list args) {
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
    int32_t count = crtFormatV(buffer, size, format, args);
    va_end(args);
    return count;
}

void LogWriter_Start(const char *logName, int32_t componentIndex) {
    if (Lifecycle_PanicThread() != 0) {
        return;
    }
    // Both before the gate: they take the loader lock, which a thread waiting at the gate may hold
    // (a DllMain that starts the library); and an allocation that fails panics with nothing held.
    char *processName = processNameFromModulePath();
    bool forwarding = decideHostForwarding(state.hostForwarding);
    if (!Lifecycle_Enter()) {
        releaseProcessName(processName);
        return;
    }
    ExclLock *lock = theLogLock();
    ULock_EnterExclLock(lock);
    resetStartedState(logName, componentIndex);
    char hostPrefix[32];
    String_FormatChecked(hostPrefix, sizeof hostPrefix, "DXUM%s: ", state.logName);
    HostLog_SetPrefix(hostPrefix);
    state.hostForwarding = forwarding;
    char *oldName = state.processName;
    setProcessName(processName);
    __atomic_store_n(&state.initialised, true, __ATOMIC_RELEASE);
    ULock_ExitExclLock(lock);
    releaseProcessName(oldName);
    Lifecycle_Leave();
}

void LogWriter_Stop(void) {
    if (!Lifecycle_Enter()) {
        return;
    }
    if (state.logLock != nullptr) {
        stopWriter(state.logLock);
    }
    Lifecycle_Leave();
}

void LogSettings_Apply(const LogSettings *settings) {
    if (!Lifecycle_Enter()) {
        return;
    }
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
    Lifecycle_Leave();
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
        markForDeletion(handleOf(file));
        fclose(file);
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

namespace {

// What a log call's locked region needs, and what an exception leaving it must put right.
struct LockedWrite {
    PendingLine *line;
    ExclLock *lock;
    bool forwardingOnEntry;  // insideForwarding as the call found it
};

void writeLockedRegion(void *context) {
    auto *write = static_cast<LockedWrite *>(context);
    writeLocked(write->line);
}

void releaseOnUnwind(void *context) {
    auto *write = static_cast<LockedWrite *>(context);
    insideForwarding = write->forwardingOnEntry;
    ULock_ExitExclLock(write->lock);
}

}  // namespace

// The message is formatted before the lock is taken, straight into its line: a fault inside the
// formatting (a bad pointer from the caller) goes on to the application, which may handle it and
// go on, with no lock taken and nothing written. One later in the locked region (forwarding) must
// not leave the lock taken either.
void LogWriter_WriteV(const char *format, va_list args) {
    if (!__atomic_load_n(&state.initialised, __ATOMIC_ACQUIRE)) {
        return;
    }
    char buffer[kPrefixRoom + kLogMessageSize];
    PendingLine line = formatMessage(buffer, kLogMessageSize, format, args);
    ExclLock *lock = state.logLock;
    if (!takeLogLock(lock)) {
        return;
    }
    LockedWrite write = {&line, lock, insideForwarding};
    Seh_CallUnwinding(writeLockedRegion, &write, releaseOnUnwind, &write);
    ULock_ExitExclLock(lock);
}

void LogWriter_EnterFatalPath(void) {
    onFatalPath = true;
    Lifecycle_BeginPanic();
}

void LogWriter_Printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogWriter_WriteV(format, args);
    va_end(args);
}
