// The logging front end: start and stop, the settings record and level filter, the log writer and
// its files. Every message of the library and of the driver ends in LogWriter_WriteV.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "glhelper/plixglhelper.h"
#include "lib/umlib/panic.h"

struct ExclLock;

// The fault that turned host forwarding off, waiting for a log file to be reported in.
struct ForwardingFault {
    bool pending;   // set by the guard under logLock; cleared when its line reaches a file
    uint32_t code;  // the exception code
    void *address;  // where the exception was raised
};

// The one module-wide state of the front end; zero-initialised at load, no constructor work.
struct LogWriterState {
    bool initialised;     // true from the end of LogWriter_Start to the start of LogWriter_Stop
    bool hostForwarding;  // decided by LogWriter_Start; cleared for good when forwarding faults
    ExclLock *logLock;    // created by the first LogWriter_Start; kept for the process's life
    char *processName;    // heap copy while started; "" (static) after a stop; null before
    size_t processNameLength;  // of processName, set with it
    bool streamBusy;           // true while a thread is inside the runtime's calls on logFile
    bool streamHoldsBytes;     // logFile's buffer may hold bytes: an unflushed line went through it
    char logName[32];          // given to LogWriter_Start ("_glhelper")
    uint32_t startStamp;       // timeGetTime() at start; part of every file name
    FILE *logFile;             // the current log file, or null
    char logPath[128];         // path of the most recently attempted log file
    uint32_t fileSequence;     // sequence number of the file name; never reset
    uint32_t rotations;        // 2^kLogRotationShift steps of bytesWritten rotated at; never reset
    uint64_t bytesWritten;     // characters written to log files since load; never reset
    uint64_t fileBytes;      // characters written to the current file; decides its deletion at stop
    LogSettings settings;    // copy of the driver's last record (all zero from start)
    int32_t componentIndex;  // this library's component, set by LogWriter_Start
    uint32_t threshold;      // componentThreshold of componentIndex
    uint32_t componentExtra;  // componentExtra of componentIndex; stored only
    // Set by the forwarding guard; cleared once a log file has its line.
    ForwardingFault forwardingFault;
    // Milliseconds that threads on the fatal path have waited for logLock, all together; grows
    // from the first panic on.
    uint64_t fatalLockWaitMs;
};

extern LogWriterState logWriterState;

// Production limits of the log file. Only the stress build of the library lowers the rotation
// step (PLIX_LOG_ROTATION_SHIFT), so that its files rotate within seconds.
#ifndef PLIX_LOG_ROTATION_SHIFT
#define PLIX_LOG_ROTATION_SHIFT 28
#endif
inline constexpr uint64_t kLogSizeCap = 1ull << 30;  // rotation off: the file closes here
// Rotation on: a new file every 2^kLogRotationShift characters, 2^28 (256 MiB), or 2^16 (64 KiB) in
// the stress build (plix_core_stress).
inline constexpr uint32_t kLogRotationShift = PLIX_LOG_ROTATION_SHIFT;
inline constexpr uint32_t kLogFileCap = 512;  // matching files in the directory
inline constexpr size_t kLogMessageSize = 4096;
// The longest that the fatal path (a panic and the lock dump before one) waits for the log lock,
// over all its lines and threads together.
inline constexpr uint32_t kFatalLockWaitMs = 2000;

// Start, stop and the settings call pass the lifecycle gate one at a time and do nothing once a
// panic has begun. Their changes to what log calls read are made under the log lock.
void LogWriter_Start(const char *logName, int32_t componentIndex);
// Waits a bounded time for a log call in progress on another thread, then panics as destroying a
// held lock does. At process exit a take by a thread that the exit ended is not a holder: the stop
// closes the file and returns.
void LogWriter_Stop(void);

void LogSettings_Apply(const LogSettings *settings);
bool LogSettings_RLogFilter(uint32_t level);
bool LogSettings_DevLogFilter(void);

void LogWriter_WriteV(const char *format, va_list args);
// Puts the calling thread on the fatal path, which must finish whatever the other threads do: from
// now on its log writes wait for the log lock only while the fatal path has waited less than
// kFatalLockWaitMs in all, and a write that cannot have the lock by then is dropped. A holder's
// own writes never wait. The first such thread's panic is the process's: from then on start, stop
// and the settings call do nothing, and only that thread's lines enter the log tail. Never undone.
void LogWriter_EnterFatalPath(void);
void LogWriter_Printf(const char *format, ...) PLIX_PRINTF_FORMAT(1, 2);
// Base name of an executable's path without a final ".exe" (any case); only '\\' separates.
char *LogWriter_ProcessNameFromPath(const char *path);
// Called with the log lock held. Opens the next log file; none when it cannot be made or when it
// would be one past kLogFileCap files in the directory.
void LogWriter_OpenFile(void);

// The C runtime's own bounded formatter in truncating mode: at most size - 1 characters and a NUL
// right after them, also when the runtime stopped at a conversion it could not make. Returns the
// count, or -1 when the text was cut or could not be formatted.
int32_t Crt_Format(char *buffer, size_t size, const char *format, ...) PLIX_PRINTF_FORMAT(3, 4);
