// Public interface of plixglhelper64.dll and plixglhelper32.dll (its 32-bit sibling for WoW64
// processes) for the display driver: logging, settings and one device constant. Every export uses
// C linkage and the C calling convention (__cdecl), named here so that a consumer built with
// another default (/Gz, /Gv) still calls it correctly.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_MSC_VER) && !defined(__clang__)
#include <sal.h>
#define PLIXGLHELPER_FORMAT_STRING _Printf_format_string_
#define PLIXGLHELPER_PRINTF(formatIndex, firstArg)
#elif defined(__clang__)
// clang on a Windows target checks the C runtime's conventions (%I64u, %Id, %S).
#define PLIXGLHELPER_FORMAT_STRING
#define PLIXGLHELPER_PRINTF(formatIndex, firstArg) \
    __attribute__((format(printf, formatIndex, firstArg)))
#else
#define PLIXGLHELPER_FORMAT_STRING
#define PLIXGLHELPER_PRINTF(formatIndex, firstArg) \
    __attribute__((format(ms_printf, formatIndex, firstArg)))
#endif

// Off Windows the header serves readers of the library's files, which need only its constants.
#if defined(PLIXGLHELPER_BUILDING) || !defined(_WIN32)
#define PLIXGLHELPER_API
#else
#define PLIXGLHELPER_API __declspec(dllimport)
#endif

// __cdecl for the exports and the pointer types; a no-op on x64, where there is one convention.
#if defined(_WIN32)
#define PLIXGLHELPER_CALL __cdecl
#else
#define PLIXGLHELPER_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The driver's logging decision, passed whole to PLIXGLHelperSetLogLevels. Fixed layout: 56 bytes,
// little-endian. One-byte switches are tested for zero or non-zero only.
typedef struct LogSettings {
    uint32_t componentThreshold[6];  // level threshold per driver component; this library is 3
    uint8_t levelFilterOn;           // zero stops every PLIXGLHelperRLog call
    uint8_t reserved0[3];
    uint32_t componentExtra[6];  // one further value per component, stored only
    uint8_t openLogFile;         // open a log file under C:\plixum_log when none is open
    uint8_t noFlushPerMessage;   // leave lines in the stream's buffer instead of flushing each
    uint8_t rotateLogFiles;      // a new file every 2^28 characters, no 2^30 cap
    uint8_t reserved1;
} LogSettings;

// Type of the minidump user stream that holds the log tail (plain text, oldest line first).
#define PLIXGLHELPER_DUMP_LOG_STREAM 0x10001

// Type of the minidump user stream that holds the panicking thread's backtrace: the return
// addresses of the log's Backtrace lines, innermost first. Fixed layout, little-endian, the same in
// 32-bit and 64-bit processes: a 16-byte header, then frameCount 64-bit addresses; the stream ends
// after the last of them. A reader skips a version it does not know. The first libraryFrames
// addresses lie in the library's fatal path (the backtrace routine, then Panic); the frame after
// them is the code that panicked.
#define PLIXGLHELPER_DUMP_BACKTRACE_STREAM 0x10002
#define PLIXGLHELPER_DUMP_BACKTRACE_VERSION 1
#define PLIXGLHELPER_DUMP_BACKTRACE_MAX_FRAMES 62

typedef struct PlixGlHelperDumpBacktrace {
    uint32_t version;        // PLIXGLHELPER_DUMP_BACKTRACE_VERSION
    uint32_t threadId;       // the thread whose backtrace it is
    uint32_t frameCount;     // at most PLIXGLHELPER_DUMP_BACKTRACE_MAX_FRAMES
    uint32_t libraryFrames;  // 2, or frameCount when fewer were captured
    uint64_t frames[PLIXGLHELPER_DUMP_BACKTRACE_MAX_FRAMES];
} PlixGlHelperDumpBacktrace;

#ifdef __cplusplus
static_assert(sizeof(LogSettings) == 56, "LogSettings is 56 bytes");
static_assert(offsetof(LogSettings, componentThreshold) == 0, "threshold of component 0 at 0");
static_assert(offsetof(LogSettings, componentThreshold) + 5 * sizeof(uint32_t) == 20,
              "threshold of component 5 at 20");
static_assert(offsetof(LogSettings, levelFilterOn) == 24, "levelFilterOn at 24");
static_assert(offsetof(LogSettings, componentExtra) == 28, "extra value of component 0 at 28");
static_assert(offsetof(LogSettings, componentExtra) + 5 * sizeof(uint32_t) == 48,
              "extra value of component 5 at 48");
static_assert(offsetof(LogSettings, openLogFile) == 52, "openLogFile at 52");
static_assert(offsetof(LogSettings, noFlushPerMessage) == 53, "noFlushPerMessage at 53");
static_assert(offsetof(LogSettings, rotateLogFiles) == 54, "rotateLogFiles at 54");
static_assert(offsetof(PlixGlHelperDumpBacktrace, threadId) == 4, "threadId at 4");
static_assert(offsetof(PlixGlHelperDumpBacktrace, frameCount) == 8, "frameCount at 8");
static_assert(offsetof(PlixGlHelperDumpBacktrace, libraryFrames) == 12, "libraryFrames at 12");
static_assert(offsetof(PlixGlHelperDumpBacktrace, frames) == 16, "frames at 16");
static_assert(sizeof(PlixGlHelperDumpBacktrace) == 16 + 8 * PLIXGLHELPER_DUMP_BACKTRACE_MAX_FRAMES,
              "no padding after the frames");
#endif

// Ordinals 1 to 7, in the alphabetical order of the names.
PLIXGLHELPER_API void PLIXGLHELPER_CALL PLIXGLHelperCleanup(void);
PLIXGLHELPER_API void PLIXGLHELPER_CALL PLIXGLHelperDevLog(
    uint32_t level, PLIXGLHELPER_FORMAT_STRING const char *format, ...) PLIXGLHELPER_PRINTF(2, 3);
PLIXGLHELPER_API int32_t PLIXGLHELPER_CALL PLIXGLHelperGetDevCapMaxCount(void);
PLIXGLHELPER_API int32_t PLIXGLHELPER_CALL PLIXGLHelperInit(void);
PLIXGLHELPER_API void PLIXGLHELPER_CALL
PLIXGLHelperLog(PLIXGLHELPER_FORMAT_STRING const char *format, ...) PLIXGLHELPER_PRINTF(1, 2);
PLIXGLHELPER_API void PLIXGLHELPER_CALL PLIXGLHelperRLog(
    uint32_t level, PLIXGLHELPER_FORMAT_STRING const char *format, ...) PLIXGLHELPER_PRINTF(2, 3);
PLIXGLHELPER_API void PLIXGLHELPER_CALL PLIXGLHelperSetLogLevels(const LogSettings *settings);

// Pointer types for a driver that resolves the exports with GetProcAddress.
typedef void(PLIXGLHELPER_CALL *PFN_PLIXGLHelperCleanup)(void);
typedef void(PLIXGLHELPER_CALL *PFN_PLIXGLHelperDevLog)(uint32_t level, const char *format, ...);
typedef int32_t(PLIXGLHELPER_CALL *PFN_PLIXGLHelperGetDevCapMaxCount)(void);
typedef int32_t(PLIXGLHELPER_CALL *PFN_PLIXGLHelperInit)(void);
typedef void(PLIXGLHELPER_CALL *PFN_PLIXGLHelperLog)(const char *format, ...);
typedef void(PLIXGLHELPER_CALL *PFN_PLIXGLHelperRLog)(uint32_t level, const char *format, ...);
typedef void(PLIXGLHELPER_CALL *PFN_PLIXGLHelperSetLogLevels)(const LogSettings *settings);

#ifdef __cplusplus
}
#endif
